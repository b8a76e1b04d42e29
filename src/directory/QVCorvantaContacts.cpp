#include "directory/QVCorvantaContacts.h"

#include "directory/ContactNameOrder.h"
#include "directory/LPContactsUtility.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/TurnBudget.h"
#include "foundation/HandOver.h"
#include "foundation/Localization.h"
#include "foundation/NotificationCenter.h"

#include <QHashFunctions>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <cstdio>

#include <algorithm>
#include <memory>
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

template<typename Fields> size_t corvantaFingerprint(const Fields &fields)
{
    // One hash over the fields laid end to end (each followed by its length), far cheaper than one per field.
    // On the stack unless the fields are long.
    qsizetype length = 0;
    for (const QString &f : fields)
        length += f.size() + 1;
    char16_t onStack[512] = {}; // zeroed: GCC cannot tell that the loop below writes what is hashed
    std::unique_ptr<char16_t[]> onHeap;
    if (length > qsizetype(std::size(onStack)))
        onHeap = std::make_unique<char16_t[]>(size_t(length));
    char16_t *const buffer = onHeap ? onHeap.get() : onStack;
    char16_t *at = buffer;
    for (const QString &f : fields) {
        std::copy_n(reinterpret_cast<const char16_t *>(f.constData()), f.size(), at);
        at += f.size();
        *at++ = char16_t(f.size());
    }
    return qHashBits(buffer, size_t(length) * sizeof(char16_t));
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

// Where the copied fields hold each sort field (see QVCorvantaContacts::fieldsOf).
int corvantaSortFieldIndex(const QString &name)
{
    static const QHash<QString, int> byName{
        {QStringLiteral("firstName"), 0},
        {QStringLiteral("lastName"), 1},
        {QStringLiteral("firstNamePronunciation"), 2},
        {QStringLiteral("lastNamePronunciation"), 3},
        {QStringLiteral("recordId"), 16},
    };
    return byName.value(name, -1);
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
    return Entry{Key(record.get()), corvantaFingerprint(fieldsOf(*record)),
                 shouldExpandPhoneNumber() ? corvantaNumberRows(*record, labels) : QList<PhoneNumberRow>()};
}

QVCorvantaContacts::RecordFields QVCorvantaContacts::fieldsOf(const QVXPhonebookRecord &r)
{
    return {r.firstName(),   r.lastName(),    r.firstNamePronunciation(), r.lastNamePronunciation(),
            r.otherName(),   r.phoneNum(),    r.mobileNumber(),           r.smsNumber(),
            r.fax(),         r.otherNumber(), r.email(),                  r.company(),
            r.department(),  r.jobTitle(),    r.nameTitle(),              r.loc(),
            r.recordId(),    r.recordType(),  r.imUser()};
}

void QVCorvantaContacts::prepareSearchText(SearchText &t, const RecordFields &f)
{
    QString haystack;
    qsizetype length = 16;
    for (int i = 0; i < kSearchFieldCount; ++i)
        length += f[size_t(i)].size();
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
    const size_t count = size_t(m_prepared.size());
    m_searchTexts.reserve(qsizetype(count));
    size_t made = 0;
    for (; m_searchTextsFrom < count && made < limit; ++m_searchTextsFrom) {
        if (size_t(m_searchTexts.size()) <= m_searchTextsFrom)
            m_searchTexts.emplace_back();
        SearchText &t = m_searchTexts[qsizetype(m_searchTextsFrom)];
        if (!t.haystack.isNull())
            continue;
        prepareSearchText(t, fieldsOf(*corvantaRecordOfKey(m_prepared.at(qsizetype(m_searchTextsFrom)).entry.key)));
        ++made;
    }
    const bool done = m_searchTextsFrom >= count;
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
        std::vector<RecordFields> fields;
        std::vector<SearchText> texts;
    };
    auto job = std::make_shared<Job>();
    const size_t count = size_t(m_prepared.size());
    const size_t slice = std::min(kSearchFieldSlice, count - std::min(from, count));
    job->indexes.reserve(slice);
    job->fields.reserve(slice);
    size_t i = from;
    const TurnBudget budget;
    for (; i < count && job->indexes.size() < kSearchFieldSlice; ++i) {
        if (i < size_t(m_searchTexts.size()) && !m_searchTexts.at(qsizetype(i)).haystack.isNull())
            continue;
        job->indexes.push_back(i);
        job->fields.push_back(fieldsOf(*corvantaRecordOfKey(m_prepared.at(qsizetype(i)).entry.key)));
        if (budget.spent(qsizetype(job->indexes.size()))) {
            ++i;
            break;
        }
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
                    SearchText &t = c.m_searchTexts[qsizetype(job->indexes[k])];
                    if (t.haystack.isNull())
                        t = std::move(job->texts[k]);
                }
                --c.m_searchTextSlicesOut;
                c.finishSearchTexts();
            });
        });
    }
    if (i < count) {
        QTimer::singleShot(kSliceDelayMs, this, [this, number, i] { copySearchFields(number, i); });
        return;
    }
    m_searchTextsCopied = true;
    finishSearchTexts();
}

void QVCorvantaContacts::finishSearchTexts()
{
    if (!m_searchTextsCopied || m_searchTextSlicesOut > 0 || !m_preparingSearch)
        return;
    m_searchTextsFrom = size_t(m_prepared.size());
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

void QVCorvantaContacts::runReload(ReloadWork &w)
{
    const qsizetype n = qsizetype(w.keys.size());
    // Where each record was prepared last time (none when the last reload had other settings). Worked out here
    // rather than kept: the first reload, which shows the list, has nothing to look up.
    QHash<Key, qsizetype> preparedIndexOf;
    preparedIndexOf.reserve(w.previous.size());
    for (qsizetype i = 0; i < w.previous.size(); ++i)
        preparedIndexOf.insert(w.previous.at(i).entry.key, i);
    std::vector<int> sortFields;
    bool sortFieldsKnown = !w.sortDescriptors.isEmpty();
    for (const QString &name : std::as_const(w.sortDescriptors)) {
        const int field = corvantaSortFieldIndex(name);
        if (field < 0)
            sortFieldsKnown = false;
        else
            sortFields.push_back(field);
    }
    SectionIndexer indexer(w.japanese);
    QList<Prepared> fresh(n);
    // Search texts are carried over once some have been made (behind the list or by a search).
    const bool keepTexts = w.makeTexts || !w.previousTexts.isEmpty();
    QList<SearchText> freshTexts(keepTexts ? n : 0);
    std::vector<qsizetype> previousSlot(size_t(w.previous.size()), -1);
    std::vector<qsizetype> order;
    order.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i) {
        Prepared &p = fresh[i];
        const RecordFields &f = w.fields[size_t(i)];
        const size_t fingerprint = corvantaFingerprint(f);
        // The section while the record's names are at hand: looked up later, in sort order, they would be
        // fetched from memory once more for every record.
        p.title = indexer.titleForName(LPContactsUtility::sortNameKey(w.nameOrder, f[0], f[1], f[2], f[3]));
        const Key key = w.keys[size_t(i)];
        const qsizetype before = preparedIndexOf.value(key, -1);
        bool reused = false;
        if (before >= 0 && previousSlot[size_t(before)] < 0) {
            previousSlot[size_t(before)] = i;
            const Prepared &old = w.previous.at(before);
            if (old.entry.fingerprint == fingerprint) {
                if (keepTexts && before < w.previousTexts.size()) {
                    if (w.mayMovePrevious)
                        freshTexts[i] = std::move(w.previousTexts[before]);
                    else
                        freshTexts[i] = w.previousTexts.at(before);
                }
                p.entry = old.entry;
                p.sortKey = old.sortKey;
                p.sortKeyExact = old.sortKeyExact;
                reused = true;
            }
        } else {
            order.push_back(i); // new since the last reload
        }
        if (w.makeTexts && freshTexts.at(i).haystack.isNull())
            prepareSearchText(freshTexts[i], f);
        if (reused)
            continue;
        p.entry.key = key;
        p.entry.fingerprint = fingerprint;
        // Number rows are shown only while expanded (the picker); the tab's list would only carry them around.
        if (w.expand) {
            for (const int k : {5, 6, 9}) { // the direct, mobile and other number
                if (!f[size_t(k)].isEmpty())
                    p.entry.numbers.append({w.labels.at(k == 5 ? 0 : k == 6 ? 1 : 2), f[size_t(k)]});
            }
        }
        // The sort fields joined by U+0000 (exact unless a field holds U+0000 itself).
        qsizetype length = 0;
        for (const int k : sortFields)
            length += f[size_t(k)].size() + 1;
        p.sortKey.reserve(length);
        p.sortKeyExact = sortFieldsKnown;
        for (const int k : sortFields) {
            const QString &field = f[size_t(k)];
            if (field.contains(QChar(0)))
                p.sortKeyExact = false;
            p.sortKey.append(field);
            p.sortKey.append(QChar(0));
        }
    }

    // Phonebook sort order, ties in the manager's order: a total order, so filing the records in it leaves every
    // section and every search result sorted. The last order is the starting point; a refresh that moved
    // nothing needs only the check.
    std::vector<qsizetype> kept;
    kept.reserve(size_t(n));
    for (const qsizetype old : w.previousOrder) {
        if (size_t(old) < previousSlot.size() && previousSlot[size_t(old)] >= 0)
            kept.push_back(previousSlot[size_t(old)]);
    }
    order.insert(order.begin(), kept.begin(), kept.end());
    const bool keysExact = std::all_of(fresh.cbegin(), fresh.cend(), [](const Prepared &p) { return p.sortKeyExact; });
    const auto sortsFirst = [&fresh, &w, &sortFields, keysExact](qsizetype a, qsizetype b) {
        if (keysExact) {
            const int c = QStringView(fresh.at(a).sortKey).compare(QStringView(fresh.at(b).sortKey));
            return c != 0 ? c < 0 : a < b;
        }
        const RecordFields &fa = w.fields[size_t(a)];
        const RecordFields &fb = w.fields[size_t(b)];
        for (const int k : sortFields) {
            const int c = QStringView(fa[size_t(k)]).compare(QStringView(fb[size_t(k)]));
            if (c != 0)
                return c < 0;
        }
        return a < b;
    };
    if (!std::is_sorted(order.begin(), order.end(), sortsFirst))
        std::sort(order.begin(), order.end(), sortsFirst);
    SectionGrouping sections;
    for (const qsizetype i : order) {
        const Prepared &p = fresh.at(i);
        sections.addTitled(p.title, p.entry);
    }
    w.prepared = std::move(fresh);
    w.texts = std::move(freshTexts);
    w.order = std::move(order);
    w.sections = sections.take();
}

std::shared_ptr<QVCorvantaContacts::ReloadWork> QVCorvantaContacts::newReloadWork()
{
    auto w = std::make_shared<ReloadWork>();
    w->labels = corvantaNumberLabels();
    w->expand = shouldExpandPhoneNumber();
    w->sortDescriptors = QVXPhonebookManager::sortDescriptors();
    w->nameOrder = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst
        ? ContactNameOrder::SortOrderGivenName
        : ContactNameOrder::SortOrderFamilyName;
    w->japanese = LPContactsUtility::interfaceIsJapanese();
    // What was prepared last time counts only when made with the same labels, sort fields and number rows.
    if (w->labels == m_numberLabels && w->sortDescriptors == m_sortFields && w->expand == m_preparedNumbers) {
        w->previous = m_prepared;
        w->previousTexts = m_searchTexts;
        w->previousOrder = m_order;
    }
    return w;
}

void QVCorvantaContacts::reloadPhonebookRecords()
{
    if (!m_manager)
        return;
    // A reload under way in the background is older than this one.
    ++m_reloadJob;
    m_pendingReload.reset();
    QList<QVXPhonebookRecordPtr> records = m_manager->allLocalRecord();
    const std::shared_ptr<ReloadWork> w = newReloadWork();
    w->keys.reserve(size_t(records.size()));
    w->fields.reserve(size_t(records.size()));
    for (const QVXPhonebookRecordPtr &r : std::as_const(records)) {
        w->keys.push_back(Key(r.get()));
        w->fields.push_back(fieldsOf(*r));
    }
    // Unless a worker still holds them, the unchanged records' texts are moved over, not copied.
    m_searchTexts = QList<SearchText>();
    w->mayMovePrevious = w->previousTexts.isDetached();
    runReload(*w);
    installReload(std::move(records), *w);
}

void QVCorvantaContacts::reloadPhonebookRecordsInBackground()
{
    if (!m_manager)
        return;
    // Counted with the records that are not local: listing 20,000 records only to count them took
    // milliseconds of the turn that starts the reload.
    if (m_manager->recordCount() <= kReloadSlice) {
        reloadPhonebookRecords();
        return;
    }
    auto pending = std::make_unique<PendingReload>();
    pending->manager = m_manager;
    pending->next = 0;
    pending->end = m_manager->endOfRecords();
    pending->records.reserve(m_manager->recordCount());
    pending->work = std::make_shared<ReloadWork>();
    pending->work->keys.reserve(size_t(m_manager->recordCount()));
    pending->work->fields.reserve(size_t(m_manager->recordCount()));
    m_pendingReload = std::move(pending);
    copyReloadFields(++m_reloadJob);
}

void QVCorvantaContacts::copyReloadFields(quint64 job)
{
    if (job != m_reloadJob || !m_pendingReload)
        return;
    PendingReload &pending = *m_pendingReload;
    if (!m_manager || m_manager != pending.manager) {
        // The manager went (the session ended) or was replaced: nothing of this reload is to be shown.
        m_pendingReload.reset();
        m_searchAgain.reset();
        return;
    }
    // The records stay the main thread's: they are taken from the manager and their fields copied here, a
    // slice per turn of the event loop (taking the 20,000 records at once held the turn that starts the
    // reload for milliseconds). A record removed before its slice is left out; one added after the start
    // comes with the owner's next reload.
    ReloadWork &copied = *pending.work;
    // At most kReloadSlice records, and no more than the turn's time: where fresh memory is slow, copying 2,000
    // records' fields took up to 18 ms.
    const TurnBudget budget;
    qsizetype done = 0;
    pending.next = m_manager->takeLocalRecords(pending.next, pending.end, [&](const QVXPhonebookRecordPtr &r) {
        pending.records.append(r);
        copied.keys.push_back(Key(r.get()));
        copied.fields.push_back(fieldsOf(*r));
        ++done;
        return done < kReloadSlice && !budget.spent(done);
    });
    if (pending.next < pending.end) {
        QTimer::singleShot(kSliceDelayMs, this, [this, job] { copyReloadFields(job); });
        return;
    }
    // The settings and the last reload's results as they are now: the main thread only replaces them, and
    // the lists are shared, so the worker reads them as handed over here.
    std::shared_ptr<ReloadWork> w = newReloadWork();
    w->keys = std::move(copied.keys);
    w->fields = std::move(copied.fields);
    w->makeTexts = true;
    pending.work = w;
    const QPointer<QVCorvantaContacts> self(this);
    runOnThreadPool([self, job, w] {
        runReload(*w);
        // What the main thread does not read of the work is let go here: freeing 20,000 records' copied fields
        // (and the worker's references to the last reload's lists) held the main thread for 10-20 ms.
        w->keys = {};
        w->fields = {};
        w->previous = {};
        w->previousTexts = {};
        w->previousOrder = {};
        runOnMainThread([self, job, w] {
            if (self)
                self->landReload(job, w);
        });
    });
}

void QVCorvantaContacts::landReload(quint64 job, const std::shared_ptr<ReloadWork> &work)
{
    if (job != m_reloadJob || !m_pendingReload || m_pendingReload->work != work)
        return;
    const std::unique_ptr<PendingReload> pending = std::move(m_pendingReload);
    if (work->expand != shouldExpandPhoneNumber() || work->labels != corvantaNumberLabels()) {
        // Number expansion changed under the worker: its rows are not the ones to show.
        reloadPhonebookRecordsInBackground();
        return;
    }
    installReload(std::move(pending->records), *work);
}

void QVCorvantaContacts::installReload(QList<QVXPhonebookRecordPtr> records, ReloadWork &w)
{
    // The records of the old list stay alive until the rows that showed them are gone.
    const QList<QVXPhonebookRecordPtr> previousContacts = std::exchange(m_contacts, std::move(records));
    m_numberLabels = w.labels;
    m_sortFields = w.sortDescriptors;
    m_preparedNumbers = w.expand;
    // The last reload's lists are freed on a worker (nothing in them refers to the main thread's objects).
    struct Leftovers {
        QList<Prepared> prepared;
        QList<SearchText> texts;
        std::vector<qsizetype> order;
    };
    auto leftovers = std::make_shared<Leftovers>();
    leftovers->prepared = std::exchange(m_prepared, std::move(w.prepared));
    leftovers->texts = std::exchange(m_searchTexts, std::move(w.texts));
    leftovers->order = std::exchange(m_order, std::move(w.order));
    runOnThreadPool([leftovers] { *leftovers = Leftovers(); });
    if (w.makeTexts) {
        // Every text came with the reload; a job still making texts for the last one is outdated.
        ++m_searchTextJob;
        m_searchTextsFrom = size_t(m_prepared.size());
        m_preparingSearch = false;
    } else {
        m_searchTextsFrom = 0;
        startSearchTexts();
    }
    replaceSections(std::move(w.sections));

    if (m_searchAgain) {
        const auto [keyword, filter] = *std::exchange(m_searchAgain, std::nullopt);
        search(keyword, filter);
        emit reloaded();
        return;
    }
    if (m_searchResults.isEmpty()) {
        emit reloaded();
        return;
    }
    // The results stay; their rows take what the reload prepared (a record no longer listed, afresh).
    QHash<Key, qsizetype> resultAt;
    resultAt.reserve(m_searchResults.size());
    for (qsizetype i = 0; i < m_searchResults.size(); ++i)
        resultAt.insert(Key(m_searchResults.at(i).get()), i);
    QList<Entry> entries(m_searchResults.size());
    std::vector<bool> found(size_t(m_searchResults.size()), false);
    for (const Prepared &p : std::as_const(m_prepared)) {
        const auto at = resultAt.constFind(p.entry.key);
        if (at != resultAt.constEnd()) {
            entries[*at] = p.entry;
            found[size_t(*at)] = true;
        }
    }
    for (qsizetype i = 0; i < m_searchResults.size(); ++i) {
        if (!found[size_t(i)])
            entries[i] = entryOf(m_searchResults.at(i), m_numberLabels);
    }
    replaceResults(std::move(entries));
    emit reloaded();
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
    if (m_pendingReload)
        m_searchAgain.emplace(keyword, filter);
    QList<QVXPhonebookRecordPtr> found;
    QList<Entry> entries;
    const QString folded = LPContactsUtility::foldForSearch(keyword);
    if (!keyword.isEmpty() && filter != QVKMainScreenSearchFilter::chat && !folded.isEmpty()
        && !folded.contains(QChar(kCorvantaFieldSeparator))) {
        makeSearchTexts(size_t(m_prepared.size()));
        // A short keyword finds most of the phonebook: room for every record, not growth step by step.
        found.reserve(m_order.size());
        entries.reserve(m_order.size());
        const QStringView needle(folded);
        for (const qsizetype i : m_order) {
            const Prepared &p = m_prepared.at(i);
            const SearchText &t = m_searchTexts.at(i);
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

QModelIndex QVCorvantaContacts::indexOfRecord(const QVXPhonebookRecord *record) const
{
    // Keys compared, not records: asking every row for its record cost milliseconds over 20,000 rows.
    if (!record)
        return {};
    const Key key = Key(record);
    if (isSearching()) {
        const QList<Entry> &rows = results();
        for (qsizetype r = 0; r < rows.size(); ++r) {
            if (rows.at(r).key == key)
                return index(int(r), 0);
        }
        return {};
    }
    const QList<Section> &all = sections();
    for (qsizetype s = 0; s < all.size(); ++s) {
        const QList<Entry> &entries = all.at(s).entries;
        for (qsizetype p = 0; p < entries.size(); ++p) {
            if (entries.at(p).key == key)
                return index(int(p), 0, index(int(s), 0));
        }
    }
    return {};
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
    case Qt::DisplayRole: return record->shownName();
    case RecordRole: return QVariant::fromValue(record->shared_from_this());
    default: return {};
    }
}

} // namespace tarnel
