#include "directory/QVLocalContacts.h"

#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "directory/LPContactsUtility.h"
#include "directory/TurnBudget.h"

#include <QCollator>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

namespace tarnel {
namespace {

// Ends every name and number of a contact's search texts. A keyword holding it (nobody types a non-character)
// matches nothing, so no match can run across two names or two numbers.
constexpr char16_t kLocalFieldSeparator = u'\uFFFF';

void appendLocalField(QString &haystack, const QString &field, bool fold)
{
    const qsizetype start = haystack.size();
    if (fold)
        LPContactsUtility::appendFolded(haystack, field);
    else
        haystack.append(field);
    for (qsizetype i = start; i < haystack.size(); ++i) {
        if (haystack.at(i) == QChar(kLocalFieldSeparator))
            haystack[i] = QChar::ReplacementCharacter;
    }
    haystack.append(QChar(kLocalFieldSeparator));
}

// Address books write some labels as "_$!<Mobile>!$_"; the row shows the word alone.
QString cleanNumberLabel(const QString &label)
{
    QString cleaned;
    cleaned.reserve(label.size());
    for (const QChar c : label) {
        if (c != QLatin1Char('_') && c != QLatin1Char('$') && c != QLatin1Char('!') && c != QLatin1Char('<')
            && c != QLatin1Char('>'))
            cleaned.append(c);
    }
    return cleaned;
}

bool isDecimalDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

QList<PhoneNumberRow> phoneNumberRows(const LocalContact &contact)
{
    QList<PhoneNumberRow> rows;
    rows.reserve(contact.phoneNumbers.size());
    for (const LocalContactPhoneNumber &n : contact.phoneNumbers)
        rows.append({cleanNumberLabel(n.label), n.value});
    return rows;
}

// One contact as the list knows it. Its address is the key of its rows, and it stays the same object for as
// long as the address book keeps the contact (a changed card is updated in place and counted in the
// fingerprint), so a view sees a change as dataChanged rather than as a row that went and came back.
struct QVLocalContacts::Person {
    LocalContact contact;
    // The folded names (given, family and their pronunciations) and the digits of every number, each ended by
    // the separator.
    QString names;
    QString digits;
    Entry entry; // fingerprint: a count of the changes seen
    // The sort fields as collation keys, made for `sortOrder`.
    int sortOrder = 0;
    std::optional<QCollatorSortKey> firstKey;
    std::optional<QCollatorSortKey> secondKey;
};

QVLocalContacts::QVLocalContacts(QObject *parent) : ContactOutlineModel(parent) {}

QVLocalContacts::~QVLocalContacts() = default;

ContactStoreProvider *QVLocalContacts::contactStoreProvider() const { return m_provider; }

void QVLocalContacts::setContactStoreProvider(ContactStoreProvider *provider) { m_provider = provider; }

void QVLocalContacts::prepare(Person &p) const
{
    const LocalContact &c = p.contact;
    p.names.clear();
    p.names.reserve(c.givenName.size() + c.familyName.size() + c.phoneticGivenName.size() + c.phoneticFamilyName.size()
                    + 4);
    for (const QString *name : {&c.givenName, &c.familyName, &c.phoneticGivenName, &c.phoneticFamilyName})
        appendLocalField(p.names, *name, true);
    p.digits.clear();
    for (const LocalContactPhoneNumber &n : c.phoneNumbers)
        appendLocalField(p.digits, LPContactsUtility::digitsOnly(n.value), false);
    p.entry.key = Key(&p);
    p.entry.numbers = phoneNumberRows(c);
    p.sortOrder = 0; // the sort keys are made once the order is known
}

void QVLocalContacts::makeSortKeys(Person &p, int sortOrder) const
{
    const LocalContact &c = p.contact;
    const auto spoken = [](const QString &phonetic, const QString &name) -> const QString & {
        return phonetic.isEmpty() ? name : phonetic;
    };
    const bool givenFirst = sortOrder == ContactNameOrder::SortOrderGivenName;
    QString first = givenFirst ? spoken(c.phoneticGivenName, c.givenName) : spoken(c.phoneticFamilyName, c.familyName);
    QString second = givenFirst ? spoken(c.phoneticFamilyName, c.familyName) : spoken(c.phoneticGivenName, c.givenName);
    // A contact lacking the name the order starts with sorts by the name it has, and a card without names
    // (a company's) by what the address book calls it.
    if (first.isEmpty())
        std::swap(first, second);
    if (first.isEmpty())
        first = !c.fullName.trimmed().isEmpty() ? c.fullName : c.organization;
    p.firstKey = m_collator->sortKey(first);
    p.secondKey = m_collator->sortKey(second);
    p.sortOrder = sortOrder;
}

void QVLocalContacts::sortByName(std::vector<PersonPtr> &people, int sortOrder) const
{
    for (const PersonPtr &p : people) {
        if (p->sortOrder != sortOrder)
            makeSortKeys(*p, sortOrder);
    }
    // Stable: contacts of the same names keep the provider's order, so a refresh does not swap them.
    const auto before = [](const PersonPtr &a, const PersonPtr &b) {
        if (const int c = a->firstKey->compare(*b->firstKey))
            return c < 0;
        if (const int c = a->secondKey->compare(*b->secondKey))
            return c < 0;
        return a->contact.identifier < b->contact.identifier;
    };
    if (!std::is_sorted(people.begin(), people.end(), before))
        std::stable_sort(people.begin(), people.end(), before);
}

void QVLocalContacts::reloadLocalContacts()
{
    if (!m_provider)
        return;
    reloadLocalContacts(m_provider->contacts());
}

void QVLocalContacts::useCollatorOfLanguage()
{
    // Names are compared as the user's language orders them: a change of language makes every key again.
    const QString language = QLocale().name();
    if (!m_collator || language != m_collatorLocale) {
        m_collator = std::make_unique<QCollator>(QLocale());
        m_collator->setCaseSensitivity(Qt::CaseInsensitive);
        m_collatorLocale = language;
        for (const PersonPtr &p : m_people)
            p->sortOrder = 0;
    }
}

// A reload in slices: the cards, and a person made for each of those done so far.
struct QVLocalContacts::PendingReload {
    LocalContactList contacts;
    int sortOrder = 0;
    std::vector<PersonPtr> made;
};

void QVLocalContacts::reloadLocalContacts(const LocalContactList &contacts)
{
    ++m_reloadJob;
    m_pendingReload.reset();
    useCollatorOfLanguage();
    install(contacts, ContactNameOrder::userSortOrder(), nullptr);
}

void QVLocalContacts::reloadLocalContactsInSlices(const LocalContactList &contacts)
{
    useCollatorOfLanguage();
    auto pending = std::make_unique<PendingReload>();
    pending->contacts = contacts;
    pending->sortOrder = ContactNameOrder::userSortOrder();
    pending->made.reserve(size_t(contacts.size()));
    m_pendingReload = std::move(pending);
    makeSlice(++m_reloadJob);
}

void QVLocalContacts::makeSlice(quint64 job)
{
    if (job != m_reloadJob || !m_pendingReload)
        return;
    // 5,000 cards made and filed in one turn held the main thread for 5-18 ms, most of it the folding and the
    // collation keys: those are made here, as many per turn as its time allows.
    PendingReload &pending = *m_pendingReload;
    const TurnBudget budget;
    qsizetype done = 0;
    while (pending.made.size() < size_t(pending.contacts.size()) && !budget.spent(done)) {
        auto person = std::make_shared<Person>();
        person->contact = pending.contacts.at(qsizetype(pending.made.size()));
        prepare(*person);
        makeSortKeys(*person, pending.sortOrder);
        pending.made.push_back(std::move(person));
        ++done;
    }
    // The filing in a turn of its own. A timer, not a posted call: posted calls one after the other run
    // before the event loop's other sources (input, timers) get a turn.
    QTimer::singleShot(1, this, [this, job, last = pending.made.size() == size_t(pending.contacts.size())] {
        if (!last) {
            makeSlice(job);
        } else if (job == m_reloadJob && m_pendingReload) {
            finishReload();
        }
    });
}

void QVLocalContacts::finishReload()
{
    if (!m_pendingReload)
        return;
    const std::unique_ptr<PendingReload> pending = std::move(m_pendingReload);
    ++m_reloadJob;
    // The language or the order changed meanwhile: the keys made are not the ones to sort by.
    if (QLocale().name() != m_collatorLocale || pending->sortOrder != ContactNameOrder::userSortOrder()) {
        reloadLocalContacts(pending->contacts);
    } else {
        // What is left of the cards is made now.
        while (pending->made.size() < size_t(pending->contacts.size())) {
            auto person = std::make_shared<Person>();
            person->contact = pending->contacts.at(qsizetype(pending->made.size()));
            prepare(*person);
            makeSortKeys(*person, pending->sortOrder);
            pending->made.push_back(std::move(person));
        }
        install(pending->contacts, pending->sortOrder, &pending->made);
    }
    emit reloaded();
}

void QVLocalContacts::install(const LocalContactList &contacts, int sortOrder, std::vector<PersonPtr> *made)
{

    // Each contact of the list finds the person that showed it before by its identifier (a card listed twice
    // takes the earlier persons in turn).
    QHash<QString, qsizetype> firstOld;
    firstOld.reserve(qsizetype(m_people.size()));
    std::vector<qsizetype> nextOld(m_people.size(), -1);
    for (qsizetype i = qsizetype(m_people.size()) - 1; i >= 0; --i) {
        auto it = firstOld.find(m_people[size_t(i)]->contact.identifier);
        if (it == firstOld.end()) {
            firstOld.insert(m_people[size_t(i)]->contact.identifier, i);
        } else {
            nextOld[size_t(i)] = *it;
            *it = i;
        }
    }
    std::vector<PersonPtr> fresh;
    fresh.reserve(size_t(contacts.size()));
    for (qsizetype i = 0; i < contacts.size(); ++i) {
        const LocalContact &c = contacts.at(i);
        PersonPtr person;
        auto it = firstOld.find(c.identifier);
        if (it != firstOld.end() && *it >= 0) {
            person = m_people[size_t(*it)];
            *it = nextOld[size_t(*it)];
            if (made) {
                // The person that showed the card before stays (its rows are keyed by it) and takes what was
                // made for the card.
                Person &ready = *(*made)[size_t(i)];
                const bool changed = !(person->contact == c);
                if (changed) {
                    person->contact = c;
                    person->names = std::move(ready.names);
                    person->digits = std::move(ready.digits);
                    person->entry.numbers = std::move(ready.entry.numbers);
                    ++person->entry.fingerprint;
                }
                person->firstKey = std::move(ready.firstKey);
                person->secondKey = std::move(ready.secondKey);
                person->sortOrder = ready.sortOrder;
            } else if (!(person->contact == c)) {
                person->contact = c;
                prepare(*person);
                ++person->entry.fingerprint;
            }
        } else if (made) {
            person = (*made)[size_t(i)];
        } else {
            person = std::make_shared<Person>();
            person->contact = c;
            prepare(*person);
        }
        fresh.push_back(std::move(person));
    }

    std::vector<PersonPtr> sorted = fresh;
    sortByName(sorted, sortOrder);

    SectionGrouping sections;
    for (const PersonPtr &p : sorted) {
        const LocalContact &c = p->contact;
        sections.add(LPContactsUtility::sortNameKey(sortOrder, c.givenName, c.familyName, c.phoneticGivenName,
                                                    c.phoneticFamilyName),
                     p->entry);
    }

    // The people of the old list stay alive until the rows that showed them are gone.
    const std::vector<PersonPtr> previous = std::exchange(m_people, std::move(fresh));
    m_sorted = std::move(sorted);
    m_sortOrder = sortOrder;
    m_contacts = contacts;
    replaceSections(sections.take());

    if (!m_searchResults.empty()) {
        QList<Entry> entries;
        entries.reserve(qsizetype(m_searchResults.size()));
        for (const PersonPtr &p : m_searchResults)
            entries.append(p->entry);
        replaceResults(std::move(entries));
    }
}

void QVLocalContacts::searchLocalContacts(const QString &keyword)
{
    searchLocalContacts(keyword, QVKMainScreenSearchFilter::all);
}

void QVLocalContacts::searchLocalContacts(const QString &keyword, QVKMainScreenSearchFilter filter)
{
    const bool byName = filter == QVKMainScreenSearchFilter::all || filter == QVKMainScreenSearchFilter::name;
    const bool byNumber = filter == QVKMainScreenSearchFilter::all || filter == QVKMainScreenSearchFilter::number;
    std::vector<PersonPtr> found;
    QList<Entry> entries;
    if (!keyword.isEmpty() && (byName || byNumber)) {
        // The results follow the sort order as it is now, even when it changed since the last reload.
        const int sortOrder = ContactNameOrder::userSortOrder();
        if (sortOrder != m_sortOrder && m_collator) {
            sortByName(m_sorted, sortOrder);
            m_sortOrder = sortOrder;
        }
        const QString folded = LPContactsUtility::foldForSearch(keyword);
        const bool names = byName && !folded.isEmpty() && !folded.contains(QChar(kLocalFieldSeparator));
        // A number's digits hold nothing but 0-9: a keyword with anything else (a blank, a plus sign) finds no
        // number.
        const bool numbers = byNumber && isDecimalDigits(keyword);
        for (const PersonPtr &p : m_sorted) {
            if ((names && QStringView(p->names).contains(folded)) || (numbers && p->digits.contains(keyword))) {
                found.push_back(p);
                entries.append(p->entry);
            }
        }
    }
    // The people leaving the results stay alive until their rows are gone.
    const std::vector<PersonPtr> previous = std::exchange(m_searchResults, std::move(found));
    replaceResults(std::move(entries));
}

QHash<QString, LocalContactList> QVLocalContacts::contactsWithIndex() const
{
    QHash<QString, LocalContactList> map;
    for (const Section &s : sections()) {
        LocalContactList &list = map[s.title];
        list.reserve(s.entries.size());
        for (const Entry &e : s.entries)
            list.append(reinterpret_cast<const Person *>(e.key)->contact);
    }
    return map;
}

LocalContactList QVLocalContacts::searchResults() const
{
    LocalContactList list;
    list.reserve(qsizetype(m_searchResults.size()));
    for (const PersonPtr &p : m_searchResults)
        list.append(p->contact);
    return list;
}

std::optional<LocalContact> QVLocalContacts::contactAt(const QModelIndex &index) const
{
    const Key key = keyAt(index);
    if (!key)
        return std::nullopt;
    return reinterpret_cast<const Person *>(key)->contact;
}

QVariant QVLocalContacts::personData(Key key, int role) const
{
    const Person *person = reinterpret_cast<const Person *>(key);
    switch (role) {
    case Qt::DisplayRole: {
        const QString name = ContactStoreProvider::shownFullName(person->contact);
        return name.isNull() ? QStringLiteral("") : name;
    }
    case ContactRole: return QVariant::fromValue(person->contact);
    default: return {};
    }
}

} // namespace tarnel
