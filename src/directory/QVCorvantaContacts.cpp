#include "directory/QVCorvantaContacts.h"

#include "directory/ContactNameOrder.h"
#include "directory/LPContactsUtility.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"

#include <QHashFunctions>

#include <algorithm>
#include <utility>

namespace tarnel {
namespace {

// Joins the fields of a record's search text. A keyword holding it (nobody types a non-character) matches
// nothing, so no match can run across two fields.
constexpr char16_t kCorvantaFieldSeparator = u'\uFFFF';

QStringList corvantaNumberLabels()
{
    return {localizedString(QStringLiteral("com.corvanta.contact.detail.direct-number")),
            localizedString(QStringLiteral("com.corvanta.contact.detail.mobile-number")),
            localizedString(QStringLiteral("com.corvanta.contact.detail.other-number"))};
}

QList<PhoneNumberRow> corvantaNumberRows(const QVXPhonebookRecord &r, const QStringList &labels)
{
    QList<PhoneNumberRow> rows;
    if (!r.phoneNum().isEmpty())
        rows.append({labels.at(0), r.phoneNum()});
    if (!r.mobileNumber().isEmpty())
        rows.append({labels.at(1), r.mobileNumber()});
    if (!r.otherNumber().isEmpty())
        rows.append({labels.at(2), r.otherNumber()});
    return rows;
}

size_t corvantaFingerprint(const QVXPhonebookRecord &r)
{
    size_t h = 0;
    for (const QString *f :
         {&r.firstName(), &r.lastName(), &r.firstNamePronunciation(), &r.lastNamePronunciation(), &r.otherName(),
          &r.company(), &r.department(), &r.jobTitle(), &r.nameTitle(), &r.phoneNum(), &r.mobileNumber(),
          &r.smsNumber(), &r.fax(), &r.email(), &r.loc(), &r.otherNumber(), &r.imUser(), &r.recordType()})
        h = qHashMulti(h, *f);
    return h;
}

void appendCorvantaField(QString &haystack, const QString &field)
{
    const qsizetype start = haystack.size();
    LPContactsUtility::appendFolded(haystack, field);
    for (qsizetype i = start; i < haystack.size(); ++i) {
        if (haystack.at(i) == QChar(kCorvantaFieldSeparator))
            haystack[i] = QChar::ReplacementCharacter;
    }
    haystack.append(QChar(kCorvantaFieldSeparator));
}

QVXPhonebookRecord *corvantaRecordOfKey(quintptr key) { return reinterpret_cast<QVXPhonebookRecord *>(key); }

} // namespace

QList<PhoneNumberRow> phoneNumberRows(const QVXPhonebookRecord &record)
{
    return corvantaNumberRows(record, corvantaNumberLabels());
}

QVCorvantaContacts::QVCorvantaContacts(QObject *parent) : ContactOutlineModel(parent) {}

QVCorvantaContacts::~QVCorvantaContacts() = default;

QVXPhonebookManager *QVCorvantaContacts::phonebookManager() const { return m_manager; }

void QVCorvantaContacts::setPhonebookManager(QVXPhonebookManager *manager) { m_manager = manager; }

QVCorvantaContacts::Entry QVCorvantaContacts::entryOf(const QVXPhonebookRecordPtr &record, const QStringList &labels)
{
    return Entry{Key(record.get()), corvantaFingerprint(*record), corvantaNumberRows(*record, labels)};
}

QVCorvantaContacts::Prepared QVCorvantaContacts::prepare(const QVXPhonebookRecordPtr &record, const QStringList &labels)
{
    const QVXPhonebookRecord &r = *record;
    Prepared p;
    p.record = record;
    p.haystack.reserve(160);
    for (const QString *f :
         {&r.firstName(), &r.lastName(), &r.firstNamePronunciation(), &r.lastNamePronunciation(), &r.otherName()})
        appendCorvantaField(p.haystack, *f);
    p.namesEnd = int(p.haystack.size() - 1);
    for (const QString *f : {&r.phoneNum(), &r.mobileNumber(), &r.smsNumber(), &r.fax(), &r.otherNumber()})
        appendCorvantaField(p.haystack, *f);
    p.numbersEnd = int(p.haystack.size() - 1);
    appendCorvantaField(p.haystack, r.email());
    p.emailEnd = int(p.haystack.size() - 1);
    for (const QString *f : {&r.company(), &r.department(), &r.jobTitle(), &r.nameTitle(), &r.loc()})
        appendCorvantaField(p.haystack, *f);
    p.entry = entryOf(record, labels);
    return p;
}

QHash<QString, QList<QVXPhonebookRecordPtr>> QVCorvantaContacts::contactsWithIndex() const
{
    QHash<QString, QList<QVXPhonebookRecordPtr>> map;
    for (const Section &s : sections()) {
        QList<QVXPhonebookRecordPtr> &list = map[s.title];
        list.reserve(s.entries.size());
        for (const Entry &e : s.entries)
            list.append(corvantaRecordOfKey(e.key)->shared_from_this());
    }
    return map;
}

void QVCorvantaContacts::reloadPhonebookRecords()
{
    if (!m_manager)
        return;
    m_contacts = m_manager->allLocalRecord();

    const QStringList labels = corvantaNumberLabels();
    std::vector<Prepared> sorted;
    sorted.reserve(size_t(m_contacts.size()));
    for (const QVXPhonebookRecordPtr &r : std::as_const(m_contacts))
        sorted.push_back(prepare(r, labels));
    // One sort of the whole list: filed in this order, every section and every search result is sorted.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Prepared &a, const Prepared &b) {
        return QVXPhonebookManager::sortsBefore(*a.record, *b.record);
    });

    const int order = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst
        ? ContactNameOrder::SortOrderGivenName
        : ContactNameOrder::SortOrderFamilyName;
    SectionIndexer indexer;
    QList<Section> sectionList;
    QHash<QString, qsizetype> sectionOf;
    for (const Prepared &p : sorted) {
        const QVXPhonebookRecord &r = *p.record;
        const QString key = LPContactsUtility::sortNameKey(order, r.firstName(), r.lastName(),
                                                           r.firstNamePronunciation(), r.lastNamePronunciation());
        const QString title = indexer.titleForName(key);
        if (title.isNull())
            continue;
        auto found = sectionOf.constFind(title);
        if (found == sectionOf.constEnd()) {
            found = sectionOf.insert(title, sectionList.size());
            sectionList.append(Section{title, {}});
        }
        sectionList[*found].entries.append(p.entry);
    }

    // The records of the old list stay alive until the rows that showed them are gone.
    const std::vector<Prepared> previous = std::exchange(m_sorted, std::move(sorted));
    replaceSections(std::move(sectionList));

    if (!m_searchResults.isEmpty()) {
        QList<Entry> entries;
        entries.reserve(m_searchResults.size());
        for (const QVXPhonebookRecordPtr &r : std::as_const(m_searchResults))
            entries.append(entryOf(r, labels));
        replaceResults(std::move(entries));
    }
}

void QVCorvantaContacts::searchPhonebookRecords(const QString &keyword)
{
    search(keyword, QVKMainScreenSearchFilter::all);
}

void QVCorvantaContacts::searchPhonebookRecords(const QString &keyword, QVKMainScreenSearchFilter filter)
{
    search(keyword, filter);
}

void QVCorvantaContacts::search(const QString &keyword, QVKMainScreenSearchFilter filter)
{
    QList<QVXPhonebookRecordPtr> found;
    QList<Entry> entries;
    const QString folded = LPContactsUtility::foldForSearch(keyword);
    if (!keyword.isEmpty() && filter != QVKMainScreenSearchFilter::chat && !folded.isEmpty()
        && !folded.contains(QChar(kCorvantaFieldSeparator))) {
        const QStringView needle(folded);
        for (const Prepared &p : m_sorted) {
            const QStringView all(p.haystack);
            QStringView part;
            switch (filter) {
            case QVKMainScreenSearchFilter::name: part = all.first(p.namesEnd); break;
            case QVKMainScreenSearchFilter::number:
                part = all.sliced(p.namesEnd + 1, p.numbersEnd - p.namesEnd - 1);
                break;
            case QVKMainScreenSearchFilter::email:
                part = all.sliced(p.numbersEnd + 1, p.emailEnd - p.numbersEnd - 1);
                break;
            default: part = all; break;
            }
            if (part.contains(needle)) {
                found.append(p.record);
                entries.append(p.entry);
            }
        }
    }
    publishResults(std::move(found), std::move(entries));
}

void QVCorvantaContacts::publishResults(QList<QVXPhonebookRecordPtr> results, QList<Entry> entries)
{
    // The records leaving the results stay alive until their rows are gone.
    const QList<QVXPhonebookRecordPtr> previous = std::exchange(m_searchResults, std::move(results));
    replaceResults(std::move(entries));
}

QVXPhonebookRecordPtr QVCorvantaContacts::recordAt(const QModelIndex &index) const
{
    const Key key = keyAt(index);
    return key ? corvantaRecordOfKey(key)->shared_from_this() : nullptr;
}

QVariant QVCorvantaContacts::personData(Key key, int role) const
{
    QVXPhonebookRecord *record = corvantaRecordOfKey(key);
    switch (role) {
    case Qt::DisplayRole: return record->displayName();
    case RecordRole: return QVariant::fromValue(record->shared_from_this());
    default: return {};
    }
}

} // namespace tarnel
