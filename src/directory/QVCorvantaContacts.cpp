#include "directory/QVCorvantaContacts.h"

#include "directory/ContactNameOrder.h"
#include "directory/LPContactsUtility.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/HandOver.h"
#include "foundation/Localization.h"
#include "foundation/NotificationCenter.h"

#include <QHashFunctions>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QVarLengthArray>

#include <cstdio>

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
    // One hash over the fields laid end to end (each followed by its length), far cheaper than one per field.
    QVarLengthArray<char16_t, 512> buffer;
    for (const QString *f : {&r.firstName(), &r.lastName(), &r.firstNamePronunciation(), &r.lastNamePronunciation(),
                             &r.otherName(), &r.company(), &r.department(), &r.jobTitle(), &r.nameTitle(),
                             &r.phoneNum(), &r.mobileNumber(), &r.smsNumber(), &r.fax(), &r.email(), &r.loc(),
                             &r.otherNumber(), &r.imUser(), &r.recordType(), &r.recordId()}) {
        buffer.append(reinterpret_cast<const char16_t *>(f->constData()), f->size());
        buffer.append(char16_t(f->size()));
    }
    return qHashBits(buffer.constData(), size_t(buffer.size()) * sizeof(char16_t));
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

using CorvantaTextGetter = const QString &(QVXPhonebookRecord::*)() const;

// The getters of the phonebook's sort fields, in order; empty when a field is not one of them.
QList<CorvantaTextGetter> corvantaSortGetters()
{
    static const QHash<QString, CorvantaTextGetter> byName{
        {QStringLiteral("firstNamePronunciation"), &QVXPhonebookRecord::firstNamePronunciation},
        {QStringLiteral("firstName"), &QVXPhonebookRecord::firstName},
        {QStringLiteral("lastNamePronunciation"), &QVXPhonebookRecord::lastNamePronunciation},
        {QStringLiteral("lastName"), &QVXPhonebookRecord::lastName},
        {QStringLiteral("recordId"), &QVXPhonebookRecord::recordId},
    };
    QList<CorvantaTextGetter> getters;
    for (const QString &name : QVXPhonebookManager::sortDescriptors()) {
        const CorvantaTextGetter get = byName.value(name);
        if (!get)
            return {};
        getters.append(get);
    }
    return getters;
}

// The record's sort fields joined by U+0000 (exact unless a field holds U+0000 itself).
QString corvantaSortKey(const QVXPhonebookRecord &r, const QList<CorvantaTextGetter> &getters, bool &exact)
{
    QString key;
    qsizetype length = 0;
    for (const CorvantaTextGetter get : getters)
        length += (r.*get)().size() + 1;
    key.reserve(length);
    exact = !getters.isEmpty();
    for (const CorvantaTextGetter get : getters) {
        const QString &field = (r.*get)();
        if (field.contains(QChar(0)))
            exact = false;
        key.append(field);
        key.append(QChar(0));
    }
    return key;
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

QVCorvantaContacts::Entry QVCorvantaContacts::entryOf(const QVXPhonebookRecordPtr &record,
                                                      const QStringList &labels) const
{
    return Entry{Key(record.get()), corvantaFingerprint(*record),
                 shouldExpandPhoneNumber() ? corvantaNumberRows(*record, labels) : QList<PhoneNumberRow>()};
}

void QVCorvantaContacts::prepare(Prepared &p, const QStringList &labels) const
{
    // Number rows are shown only while expanded (the picker); the tab's list would only carry them around.
    if (shouldExpandPhoneNumber())
        p.entry.numbers = corvantaNumberRows(*corvantaRecordOfKey(p.entry.key), labels);
}

QVCorvantaContacts::SearchFields QVCorvantaContacts::searchFieldsOf(const QVXPhonebookRecord &r)
{
    return {r.firstName(),   r.lastName(),   r.firstNamePronunciation(), r.lastNamePronunciation(),
            r.otherName(),   r.phoneNum(),   r.mobileNumber(),           r.smsNumber(),
            r.fax(),         r.otherNumber(), r.email(),                 r.company(),
            r.department(),  r.jobTitle(),   r.nameTitle(),              r.loc()};
}

void QVCorvantaContacts::prepareSearchText(SearchText &t, const SearchFields &f)
{
    QString haystack;
    qsizetype length = 16;
    for (const QString &field : f)
        length += field.size();
    haystack.reserve(length);
    for (int i = 0; i < 5; ++i)
        appendCorvantaField(haystack, f[size_t(i)]);
    t.namesEnd = int(haystack.size() - 1);
    for (int i = 5; i < 10; ++i)
        appendCorvantaField(haystack, f[size_t(i)]);
    t.numbersEnd = int(haystack.size() - 1);
    appendCorvantaField(haystack, f[10]);
    t.emailEnd = int(haystack.size() - 1);
    for (int i = 11; i < kSearchFieldCount; ++i)
        appendCorvantaField(haystack, f[size_t(i)]);
    t.haystack = std::move(haystack);
}

bool QVCorvantaContacts::makeSearchTexts(size_t limit)
{
    m_searchTexts.reserve(m_prepared.size());
    size_t made = 0;
    for (; m_searchTextsFrom < m_prepared.size() && made < limit; ++m_searchTextsFrom) {
        if (m_searchTexts.size() <= m_searchTextsFrom)
            m_searchTexts.emplace_back();
        SearchText &t = m_searchTexts[m_searchTextsFrom];
        if (!t.haystack.isNull())
            continue;
        prepareSearchText(t, searchFieldsOf(*corvantaRecordOfKey(m_prepared[m_searchTextsFrom].entry.key)));
        ++made;
    }
    const bool done = m_searchTextsFrom >= m_prepared.size();
    if (done && m_preparingSearch) {
        // Made here: whatever the worker still brings is not needed any more.
        m_preparingSearch = false;
        ++m_searchTextJob;
    }
    return done;
}

void QVCorvantaContacts::startSearchTexts()
{
    m_searchTextsCopied = false;
    m_searchTextSlicesOut = 0;
    m_preparingSearch = true;
    copySearchFields(++m_searchTextJob, 0);
}

void QVCorvantaContacts::copySearchFields(quint64 number, size_t from)
{
    if (number != m_searchTextJob)
        return; // a newer reload, or a search that made them first
    // The fields are copied here (the records stay the main thread's), a slice of records per turn of the event
    // loop: copying every record's sixteen fields at once held the main thread as long as the reload itself.
    // Folding them is the worker's.
    struct Job {
        std::vector<size_t> indexes;
        std::vector<SearchFields> fields;
        std::vector<SearchText> texts;
    };
    auto job = std::make_shared<Job>();
    const size_t slice = std::min(kSearchFieldSlice, m_prepared.size() - std::min(from, m_prepared.size()));
    job->indexes.reserve(slice);
    job->fields.reserve(slice);
    size_t i = from;
    for (; i < m_prepared.size() && job->indexes.size() < kSearchFieldSlice; ++i) {
        if (i < m_searchTexts.size() && !m_searchTexts[i].haystack.isNull())
            continue;
        job->indexes.push_back(i);
        job->fields.push_back(searchFieldsOf(*corvantaRecordOfKey(m_prepared[i].entry.key)));
    }
    if (!job->indexes.empty()) {
        ++m_searchTextSlicesOut;
        const QPointer<QVCorvantaContacts> self(this);
        runOnThreadPool([self, number, job] {
            job->texts.resize(job->fields.size());
            for (size_t k = 0; k < job->fields.size(); ++k)
                prepareSearchText(job->texts[k], job->fields[k]);
            job->fields.clear();
            runOnMainThread([self, number, job] {
                if (!self || number != self->m_searchTextJob)
                    return;
                QVCorvantaContacts &c = *self;
                if (c.m_searchTexts.size() < c.m_prepared.size())
                    c.m_searchTexts.resize(c.m_prepared.size());
                for (size_t k = 0; k < job->indexes.size(); ++k) {
                    SearchText &t = c.m_searchTexts[job->indexes[k]];
                    if (t.haystack.isNull())
                        t = std::move(job->texts[k]);
                }
                --c.m_searchTextSlicesOut;
                c.finishSearchTexts();
            });
        });
    }
    if (i < m_prepared.size()) {
        QTimer::singleShot(0, this, [this, number, i] { copySearchFields(number, i); });
        return;
    }
    m_searchTextsCopied = true;
    finishSearchTexts();
}

void QVCorvantaContacts::finishSearchTexts()
{
    if (!m_searchTextsCopied || m_searchTextSlicesOut > 0 || !m_preparingSearch)
        return;
    m_searchTextsFrom = m_prepared.size();
    m_preparingSearch = false;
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
    // The records of the old list stay alive until the rows that showed them are gone.
    const QList<QVXPhonebookRecordPtr> previousContacts = std::exchange(m_contacts, m_manager->allLocalRecord());
    const qsizetype n = m_contacts.size();

    // Each record prepared, in the manager's order; a record unchanged since the last reload keeps what was
    // prepared for it then, its search text included.
    const QStringList labels = corvantaNumberLabels();
    const QStringList sortFields = QVXPhonebookManager::sortDescriptors();
    // Where each record was prepared last time, unless that has the old labels or sort fields, or lacks the
    // number rows now expanded. Worked out here rather than kept: the first reload, which shows the list, has
    // nothing to look up.
    QHash<const QVXPhonebookRecord *, qsizetype> preparedIndexOf;
    if (labels != m_numberLabels || sortFields != m_sortFields || m_preparedNumbers != shouldExpandPhoneNumber()) {
        m_numberLabels = labels;
        m_sortFields = sortFields;
        m_preparedNumbers = shouldExpandPhoneNumber();
    } else {
        preparedIndexOf.reserve(qsizetype(m_prepared.size()));
        for (size_t i = 0; i < m_prepared.size(); ++i)
            preparedIndexOf.insert(corvantaRecordOfKey(m_prepared[i].entry.key), qsizetype(i));
    }
    const QList<CorvantaTextGetter> getters = corvantaSortGetters();
    const int nameOrder = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst
        ? ContactNameOrder::SortOrderGivenName
        : ContactNameOrder::SortOrderFamilyName;
    SectionIndexer indexer;
    std::vector<Prepared> fresh(static_cast<size_t>(n));
    // Search texts are carried over once some have been made (behind the list or by a search).
    std::vector<SearchText> freshTexts(m_searchTexts.empty() ? 0 : size_t(n));
    std::vector<qsizetype> previousSlot(m_prepared.size(), -1);
    std::vector<qsizetype> order;
    order.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i) {
        Prepared &p = fresh[size_t(i)];
        const QVXPhonebookRecord &r = *m_contacts.at(i);
        const size_t fingerprint = corvantaFingerprint(r);
        // The section while the record's names are at hand: looked up later, in sort order, they would be
        // fetched from memory once more for every record.
        p.title = indexer.titleForName(LPContactsUtility::sortNameKey(
            nameOrder, r.firstName(), r.lastName(), r.firstNamePronunciation(), r.lastNamePronunciation()));
        const qsizetype before = preparedIndexOf.value(&r, -1);
        if (before >= 0 && previousSlot[size_t(before)] < 0) {
            previousSlot[size_t(before)] = i;
            const Prepared &old = m_prepared[size_t(before)];
            if (old.entry.fingerprint == fingerprint) {
                if (!freshTexts.empty() && size_t(before) < m_searchTexts.size())
                    freshTexts[size_t(i)] = std::move(m_searchTexts[size_t(before)]);
                p.entry = old.entry;
                p.sortKey = old.sortKey;
                p.sortKeyExact = old.sortKeyExact;
                continue;
            }
        } else {
            order.push_back(i); // new since the last reload
        }
        p.entry.key = Key(&r);
        p.entry.fingerprint = fingerprint;
        prepare(p, labels);
        p.sortKey = corvantaSortKey(r, getters, p.sortKeyExact);
    }

    // Phonebook sort order, ties in the manager's order: a total order, so filing the records in it leaves every
    // section and every search result sorted. The last order is the starting point; a refresh that moved
    // nothing needs only the check.
    std::vector<qsizetype> kept;
    kept.reserve(size_t(n));
    for (const qsizetype old : m_order) {
        if (previousSlot[size_t(old)] >= 0)
            kept.push_back(previousSlot[size_t(old)]);
    }
    order.insert(order.begin(), kept.begin(), kept.end());
    const bool keysExact = std::all_of(fresh.begin(), fresh.end(), [](const Prepared &p) { return p.sortKeyExact; });
    const auto sortsFirst = [&fresh, keysExact](qsizetype a, qsizetype b) {
        const Prepared &pa = fresh[size_t(a)];
        const Prepared &pb = fresh[size_t(b)];
        if (keysExact) {
            const int c = QStringView(pa.sortKey).compare(QStringView(pb.sortKey));
            return c != 0 ? c < 0 : a < b;
        }
        const QVXPhonebookRecord &ra = *corvantaRecordOfKey(pa.entry.key);
        const QVXPhonebookRecord &rb = *corvantaRecordOfKey(pb.entry.key);
        if (QVXPhonebookManager::sortsBefore(ra, rb))
            return true;
        if (QVXPhonebookManager::sortsBefore(rb, ra))
            return false;
        return a < b;
    };
    if (!std::is_sorted(order.begin(), order.end(), sortsFirst))
        std::sort(order.begin(), order.end(), sortsFirst);
    SectionGrouping sections;
    for (const qsizetype i : order) {
        const Prepared &p = fresh[size_t(i)];
        sections.addTitled(p.title, p.entry);
    }

    m_prepared = std::move(fresh);
    m_searchTexts = std::move(freshTexts);
    m_searchTextsFrom = 0;
    startSearchTexts();
    m_order = std::move(order);
    replaceSections(sections.take());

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
        makeSearchTexts(m_prepared.size());
        const QStringView needle(folded);
        for (const qsizetype i : m_order) {
            const Prepared &p = m_prepared[size_t(i)];
            const SearchText &t = m_searchTexts[size_t(i)];
            const QStringView all(t.haystack);
            QStringView part;
            switch (filter) {
            case QVKMainScreenSearchFilter::name: part = all.first(t.namesEnd); break;
            case QVKMainScreenSearchFilter::number:
                part = all.sliced(t.namesEnd + 1, t.numbersEnd - t.namesEnd - 1);
                break;
            case QVKMainScreenSearchFilter::email:
                part = all.sliced(t.numbersEnd + 1, t.emailEnd - t.numbersEnd - 1);
                break;
            default: part = all; break;
            }
            if (part.contains(needle)) {
                found.append(m_contacts.at(i));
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

QList<PhoneNumberRow> QVCorvantaContacts::numberRowsOf(Key key) const
{
    return corvantaNumberRows(*corvantaRecordOfKey(key),
                              m_numberLabels.size() == 3 ? m_numberLabels : corvantaNumberLabels());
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
