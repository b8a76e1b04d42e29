/*
 * Holds the user's phonebook on the main thread. Records live in slots numbered in growing order,
 * with removed records left as null holes. Hash indexes by identifier, IM user, phone number and
 * external IM name, plus an SMS user-name index built on demand, are kept current by the observer
 * callbacks. The cache file is read at once or on a worker, and it is written by a serial queue
 * from copies taken a slice per event-loop turn; a generation counter lets only the newest write
 * land. A fetch becomes records and a sorted merge plan on workers, and the plan is then applied a
 * budgeted slice per turn, sparing edits made meanwhile.
 */
#include "directory/QVXPhonebookManager.h"

#include "account/QVUtilities.h"
#include "account/QVXUserProfile.h"
#include "directory/ChatContactView.h"
#include "directory/ContactNameOrder.h"
#include "directory/PhonebookArchive.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/SmsFeature.h"
#include "directory/TurnBudget.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>

#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <QTimer>

#include <algorithm>
#include <limits>
#include <numeric>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarnel {

// Posted by postFetched, with the manager attached, after a background load, after a finished
// merge and after any fetch that ended without a merge; announceRecordsChanged posts it with
// nothing attached.
const QString QVXPhonebookRecordsFetchedNotification =
    QStringLiteral("com.corvanta.notification.phonebook-records-fetched");

namespace {

const tarnel::Logger kQVXPhonebookManagerLog("QVXPhonebookManager");

// Unlike QString's ==, this treats a null name and an empty name as different, so a null query
// matches only records whose server is also null.
bool sameServer(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }

// Writes through QSaveFile, so the old file stays whole until commit puts the new one in its
// place. An empty path, a failed open, a short write or a failed commit all answer false.
bool writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    if (path.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Names, numbers and e-mail addresses: a new file each time, made the user's alone.
    file.setPermissions(tarnel::Paths::kPrivateFilePermissions);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The file's bytes; null when it is missing or cannot be read.
QByteArray readFile(const QString &path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Lets the records go on a worker: freeing thousands of them held the main thread for tens of milliseconds.
// Only for records nobody else reads any more (a fetch's copies, whose fields the kept records may share).
void releaseOnWorker(QList<QVXPhonebookRecordPtr> records)
{
    if (records.isEmpty())
        return;
    // The list is moved into a shared box, so the last references are dropped inside the worker's
    // clear() and not when this call returns.
    auto box = std::make_shared<QList<QVXPhonebookRecordPtr>>(std::move(records));
    runOnThreadPool([box] { box->clear(); });
}

} // namespace

// A fetch's merge over several turns (mergeFetchedRecordsInBackground()).
struct QVXPhonebookManager::BackgroundMerge {
    // Each queued turn of this merge carries this number and stops once m_merge holds a different
    // merge or none.
    quint64 generation = 0;
    // The records made from the reply; they are kept to the end because the merge steps refer to
    // them by index.
    QList<QVXPhonebookRecordPtr> fetched;
    QList<QVXPhonebookGroupPtr> groups;
    // The local records' identifiers, listed up to `listedTo` (a record number); only those listed when the
    // merge started (numbered below `endSeq`): one added meanwhile is not the fetch's to remove.
    std::vector<LocalId> local;
    quint64 listedTo = 0;
    quint64 endSeq = 0;
    std::vector<MergeStep> steps; // from the worker
    size_t next = 0;              // the next step to take
    // What others did to the list since the fetch was asked.
    QSet<quint64> changedMeanwhile; // record numbers
    QSet<QString> removedMeanwhile; // record identifiers
    QSet<QString> addedMeanwhile;   // record identifiers
};

// What a background load read: the records numbered from 1 and indexed, and the hierarchy over them.
struct QVXPhonebookManager::LoadedPhonebook {
    // Slots numbered 1, 2, 3 and so on in file order; null records and records met twice are
    // skipped.
    std::vector<Slot> list;
    Index byId;
    Index byImUser;
    Index byPhone;
    Index byExternalIm;
    PhonebookNames::Table names;
    QList<QVXPhonebookGroupPtr> groups;
    // Built on the worker over `list`; the main thread takes it as it is unless a local record was
    // added meanwhile.
    Hierarchy hierarchy;
    qint64 elapsedMs = 0;
};

// A load under way: the worker fills `loaded` and sets `ready`; the main thread takes it from there.
struct QVXPhonebookManager::LoadState {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by `mutex`; `done` wakes the waiters once it is true.
    bool ready = false;
    std::unique_ptr<LoadedPhonebook> loaded;
    bool fetchWhenEmpty = false; // main thread only
};

QVXPhonebookManager::QVXPhonebookManager(std::shared_ptr<const QVXUserProfile> userProfile, QObject *parent)
    : QObject(parent), m_profile(std::move(userProfile))
{
    // Starts with an empty root group, so the hierarchy exists before any load.
    rebuildGroupHierarchy({});
}

QVXPhonebookManager::~QVXPhonebookManager()
{
    // Records added during a load are written with the loaded ones, or not at all.
    if (m_load && m_saveAfterLoad) {
        const std::shared_ptr<LoadState> load = m_load;
        std::unique_lock lock(load->mutex);
        // Blocks until the worker has finished reading, because the main-thread callback would
        // find the manager gone and do nothing.
        load->done.wait(lock, [&load] { return load->ready; });
        lock.unlock();
        m_load.reset();
        // Taken in before the save, so the written list holds the loaded records followed by those
        // added meanwhile.
        takeLoaded(*load->loaded);
        saveRecordsInBackground();
    }
    m_load.reset();
    // A write asked for still lands: the cache is what the next start shows.
    waitForSavedRecords();
    // A record shared elsewhere outlives the manager, so each one stops being observed by it.
    for (const Slot &slot : m_list) {
        if (slot.record)
            slot.record->removeObserver(this);
    }
    kQVXPhonebookManagerLog.debug("QVXPhonebookManager goes away");
}

// With no profile the phonebook is allowed.
bool QVXPhonebookManager::allowsPhonebook() const { return !m_profile || m_profile->allowPhonebook(); }

// --- storage --------------------------------------------------------------------------------------------

QString QVXPhonebookManager::path()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "path");
    // Worked out once and kept; a failure is not kept, so a later call tries again.
    if (!m_path.isEmpty())
        return m_path;
    const QString server = tarnel::Paths::safeFileName(m_profile ? m_profile->server() : QString());
    const QString extension = tarnel::Paths::safeFileName(m_profile ? m_profile->extension() : QString());
    // Without both parts there is no cache file: loads then read nothing and saves fail.
    if (server.isEmpty() || extension.isEmpty()) {
        kQVXPhonebookManagerLog.error("no phonebook cache file: the account has no usable server or extension");
        return {};
    }
    const QString root = tarnel::Paths::dataDir() + QStringLiteral("/phonebook");
    const QString folder = root + QLatin1Char('/') + server;
    // A folder that cannot be made is only logged; the path is still kept, and later writes to it
    // fail.
    if (!tarnel::Paths::makePrivateFolder(folder, root))
        kQVXPhonebookManagerLog.error("cannot make the phonebook folder {}", folder);
    m_path = folder + QLatin1Char('/') + extension;
    // Files an older version left readable by others.
    tarnel::Paths::makePrivateFile(m_path);
    tarnel::Paths::makePrivateFile(m_path + QStringLiteral(".hierarchy"));
    kQVXPhonebookManagerLog.info("phonebook cache file {}", m_path);
    return m_path;
}

QString QVXPhonebookManager::groupsPath()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "groupsPath");
    const QString records = path();
    return records.isEmpty() ? QString() : records + QStringLiteral(".hierarchy");
}

void QVXPhonebookManager::loadRecords()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "loadRecords");
    // A background load already under way is finished here, instead of reading the file a second
    // time.
    if (m_load) {
        waitForLoadedRecords();
        return;
    }
    if (!allowsPhonebook()) {
        kQVXPhonebookManagerLog.info("the account may not view the phonebook: its cache is not read");
        return;
    }
    QElapsedTimer timer;
    timer.start();
    const QByteArray bytes = readFile(path());
    if (!bytes.isNull()) {
        if (auto records = tarnel::PhonebookArchive::decodeRecords(bytes)) {
            // Records already listed stay; the cache's records are appended after them, and append
            // numbers, observes and indexes each one and skips any that is listed already.
            m_list.reserve(m_list.size() + size_t(records->size()));
            m_byId.reserve(m_byId.size() + records->size());
            m_byImUser.reserve(m_byImUser.size() + records->size());
            m_byPhone.reserve(m_byPhone.size() + records->size());
            m_byExternalIm.reserve(m_byExternalIm.size() + records->size());
            for (const QVXPhonebookRecordPtr &record : std::as_const(*records))
                append(record);
        } else {
            kQVXPhonebookManagerLog.error("the phonebook cache file cannot be read; it counts as empty");
        }
    }

    QList<QVXPhonebookGroupPtr> groups;
    const QByteArray groupBytes = readFile(groupsPath());
    if (!groupBytes.isNull()) {
        if (auto stored = tarnel::PhonebookArchive::decodeGroups(groupBytes))
            groups = std::move(*stored);
        else
            kQVXPhonebookManagerLog.error("the phonebook groups file cannot be read; it counts as empty");
    }
    // Rebuilt even when the groups file is missing, so records that carry a group id then fall
    // back to the root.
    rebuildGroupHierarchy(groups);
    loadFavContactIds();
    kQVXPhonebookManagerLog.info("loaded {} phonebook records in {} ms", recordCount(), timer.elapsed());
}

bool QVXPhonebookManager::loadRecordsAndFetchWhenEmpty()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "loadRecordsAndFetchWhenEmpty");
    loadRecords();
    // A cache without any isLocal() record counts as empty and a fetch is asked for; the answer
    // tells whether that happened.
    for (const Slot &slot : m_list) {
        if (slot.record && slot.record->isLocal())
            return false;
    }
    fetchRecordsFromServer();
    return true;
}

std::unique_ptr<QVXPhonebookManager::LoadedPhonebook>
QVXPhonebookManager::readCache(const QString &recordsPath, const QString &groupsPath,
                               QVXPhonebookRecordObserver *observer)
{
    // Nobody else can reach these records until the main thread takes them over, so they are numbered and
    // observed here too.
    auto loaded = std::make_unique<LoadedPhonebook>();
    QElapsedTimer timer;
    timer.start();
    const QByteArray bytes = readFile(recordsPath);
    if (!bytes.isNull()) {
        if (auto records = tarnel::PhonebookArchive::decodeRecords(bytes)) {
            const qsizetype count = records->size();
            loaded->list.reserve(size_t(count));
            loaded->byId.reserve(count);
            loaded->byImUser.reserve(count);
            loaded->byPhone.reserve(count);
            loaded->byExternalIm.reserve(count);
            quint64 seq = 0;
            for (const QVXPhonebookRecordPtr &record : std::as_const(*records)) {
                // A record this observer has already tagged (one listed twice in the file) is
                // skipped, as append skips a record that seqOf already finds.
                if (!record || record->observerTag(observer))
                    continue;
                ++seq;
                loaded->list.push_back(Slot{seq, record});
                record->addObserver(observer, seq);
                indexInto(loaded->byId, loaded->byImUser, loaded->byPhone, loaded->byExternalIm, record.get(), seq);
                loaded->names.add(*record, seq);
            }
        } else {
            kQVXPhonebookManagerLog.error("the phonebook cache file cannot be read; it counts as empty");
        }
    }
    const QByteArray groupBytes = readFile(groupsPath);
    if (!groupBytes.isNull()) {
        if (auto stored = tarnel::PhonebookArchive::decodeGroups(groupBytes))
            loaded->groups = std::move(*stored);
        else
            kQVXPhonebookManagerLog.error("the phonebook groups file cannot be read; it counts as empty");
    }
    loaded->hierarchy = buildHierarchy(loaded->list, loaded->groups);
    loaded->elapsedMs = timer.elapsed();
    return loaded;
}

void QVXPhonebookManager::loadRecordsInBackground(bool fetchWhenEmpty)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "loadRecordsInBackground");
    if (m_load) {
        // A second call during a load only widens the request: a fetch follows if either call
        // asked for one.
        m_load->fetchWhenEmpty = m_load->fetchWhenEmpty || fetchWhenEmpty;
        return;
    }
    if (!allowsPhonebook()) {
        kQVXPhonebookManagerLog.info("the account may not view the phonebook: its cache is not read");
        return;
    }
    auto load = std::make_shared<LoadState>();
    load->fetchWhenEmpty = fetchWhenEmpty;
    m_load = load;
    const QString records = path();
    const QString groups = groupsPath();
    QVXPhonebookRecordObserver *observer = this;
    // The worker holds the LoadState, not the manager; the main-thread callback checks the
    // QPointer, so a destroyed manager never gets finishLoad.
    const QPointer<QVXPhonebookManager> self(this);
    runOnThreadPool([self, load, records, groups, observer] {
        std::unique_ptr<LoadedPhonebook> loaded = readCache(records, groups, observer);
        {
            const std::lock_guard lock(load->mutex);
            load->loaded = std::move(loaded);
            load->ready = true;
        }
        // Notified before the main-thread callback is queued, so a waitForLoadedRecords or
        // destructor already blocked on `done` can take the result first; finishLoad then finds
        // m_load changed and returns.
        load->done.notify_all();
        runOnMainThread([self, load] {
            if (self)
                self->finishLoad(load);
        });
    });
}

void QVXPhonebookManager::waitForLoadedRecords()
{
    // Copied into a local, because finishLoad resets m_load.
    if (const std::shared_ptr<LoadState> load = m_load)
        finishLoad(load);
}

void QVXPhonebookManager::finishLoad(const std::shared_ptr<LoadState> &load)
{
    if (m_load != load)
        return; // taken over already, or dropped by a wipe
    std::unique_ptr<LoadedPhonebook> loaded;
    {
        std::unique_lock lock(load->mutex);
        // Blocks the main thread when it is reached before the worker has finished, as from
        // waitForLoadedRecords.
        load->done.wait(lock, [&load] { return load->ready; });
        loaded = std::move(load->loaded);
    }
    m_load.reset();
    takeLoaded(*loaded);
    kQVXPhonebookManagerLog.info("loaded {} phonebook records in {} ms off the main thread", recordCount(),
                                 loaded->elapsedMs);
    // A fetch asked for during the load always runs; otherwise fetchWhenEmpty fetches only when no
    // isLocal() record came in.
    bool fetch = std::exchange(m_fetchAfterLoad, false);
    if (load->fetchWhenEmpty && !fetch) {
        fetch = std::none_of(m_list.cbegin(), m_list.cend(),
                             [](const Slot &slot) { return slot.record && slot.record->isLocal(); });
    }
    // A save asked for during the load writes now, over the loaded list plus the records added
    // meanwhile.
    if (std::exchange(m_saveAfterLoad, false))
        saveRecordsInBackground();
    // The lists and names over the phonebook take the records in as they do a fetch's.
    postFetched();
    if (fetch)
        fetchRecordsFromServer();
}

void QVXPhonebookManager::takeLoaded(LoadedPhonebook &loaded)
{
    // The loaded records come first; any added while they were read follow them, numbered after them.
    std::vector<Slot> meanwhile = std::exchange(m_list, std::move(loaded.list));
    m_byId = std::move(loaded.byId);
    m_byImUser = std::move(loaded.byImUser);
    m_byPhone = std::move(loaded.byPhone);
    m_byExternalIm = std::move(loaded.byExternalIm);
    m_names->replace(std::move(loaded.names));
    // The loaded list has no holes.
    m_removed = 0;
    // The SMS index, if it was built, covered the old list; the next SMS lookup builds it again.
    dropSmsIndex();
    // Example: after 300 loaded records numbered 1 to 300, two records added meanwhile become 301
    // and 302 and are tagged again under those numbers.
    quint64 next = m_list.empty() ? 1 : m_list.back().seq + 1;
    bool localMeanwhile = false;
    for (Slot &slot : meanwhile) {
        if (!slot.record)
            continue;
        const quint64 seq = next++;
        slot.record->addObserver(this, seq);
        index(slot.record.get(), seq);
        localMeanwhile = localMeanwhile || slot.record->isLocal();
        m_list.push_back(Slot{seq, std::move(slot.record)});
    }
    // Numbering goes on after everything taken in, so later appends never reuse a loaded number.
    m_nextSeq = next;
    // The worker's hierarchy knew only the file's records; when a local record arrived meanwhile,
    // the hierarchy is built again over the whole list.
    if (localMeanwhile) {
        rebuildGroupHierarchy(loaded.groups);
    } else {
        m_root = std::move(loaded.hierarchy.root);
        m_groupMapping = std::move(loaded.hierarchy.mapping);
    }
    loadFavContactIds();
    // A merge planned over the old numbers is planned again over the whole list.
    if (m_merge) {
        std::unique_ptr<BackgroundMerge> merge = std::move(m_merge);
        mergeFetchedRecordsInBackground(std::move(merge->fetched), std::move(merge->groups));
    }
}

bool QVXPhonebookManager::saveRecords()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "saveRecords");
    // The file is written whole: never before the load has read it.
    waitForLoadedRecords();
    // Writes asked for in the background before this one are older: none may land after it.
    if (m_saveGeneration)
        ++*m_saveGeneration;
    // A copy still being sliced is dropped, because its write would be older than this one.
    m_pendingSave.reset();
    // Queued writes finish first; they now carry an old generation, so they return without
    // writing.
    waitForSavedRecords();
    // Written on the calling main thread straight from the listed records, with no copies taken.
    if (!writeFileAtomically(path(), tarnel::PhonebookArchive::encodeRecords(internalRecords()))) {
        kQVXPhonebookManagerLog.error("failed to save records");
        return false;
    }
    return true;
}

void QVXPhonebookManager::saveRecordsInBackground()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "saveRecordsInBackground");
    if (m_load) {
        m_saveAfterLoad = true; // the load's end writes the whole list
        return;
    }
    // Checked before anything is queued, because with no path there is nothing to write to.
    const QString file = path();
    if (file.isEmpty()) {
        kQVXPhonebookManagerLog.error("failed to save records");
        return;
    }
    ensureSaveQueue();
    // A copy still being taken for an older write is dropped: this one is newer.
    auto pending = std::make_unique<PendingSave>();
    pending->file = file;
    // Each background write takes the next generation; a queued write whose generation is no
    // longer the latest skips itself.
    pending->generation = ++*m_saveGeneration;
    pending->records.reserve(qsizetype(m_list.size()) - m_removed);
    for (const Slot &slot : m_list) {
        if (slot.record)
            pending->records.append(slot.record);
    }
    pending->snapshot.reserve(pending->records.size());
    m_pendingSave = std::move(pending);
    // The first slice is copied at once, and the rest follow on later turns.
    copySaveSlice(m_pendingSave->generation, false);
}

void QVXPhonebookManager::ensureSaveQueue()
{
    // Made on the first save; the generation counter is shared with the queued tasks, which
    // compare against it when they run.
    if (!m_saveQueue) {
        m_saveQueue = std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("phonebook cache"));
        m_saveGeneration = std::make_shared<std::atomic<quint64>>(0);
    }
}

void QVXPhonebookManager::copySaveSlice(quint64 generation, bool all)
{
    // A slice queued for a save that a newer save has replaced stops here.
    if (!m_pendingSave || m_pendingSave->generation != generation)
        return;
    // The records are the main thread's and change in place, so the writer gets copies; copying 20,000 at
    // once held the main thread for tens of milliseconds, so a slice is copied per turn of the event loop
    // (2,000 copies took 1 ms on a quiet machine and up to 40 ms where fresh memory was slow: the turn's time
    // bounds it too).
    PendingSave &pending = *m_pendingSave;
    // Example: with a slice of n and 2.5n records, the ends are n, 2n and then 2.5n over at least
    // three turns; with `all`, every remaining record is copied at once.
    const qsizetype end = all ? pending.records.size()
                              : pending.snapshot.size() + std::min(kSaveSlice, pending.records.size() - pending.snapshot.size());
    const TurnBudget budget;
    qsizetype copied = 0;
    while (pending.snapshot.size() < end) {
        pending.snapshot.append(pending.records.at(pending.snapshot.size())->detachedCopy());
        // The budget may stop a turn before `end`; the next turn goes on from the snapshot's size.
        if (!all && budget.spent(++copied))
            break;
    }
    if (pending.snapshot.size() < pending.records.size()) {
        // Goes on in the next turn with the same generation; a newer save, or a wipe through
        // saveRecords, makes the check above stop it.
        QTimer::singleShot(0, this, [this, generation] { copySaveSlice(generation, false); });
        return;
    }
    const std::unique_ptr<PendingSave> done = std::move(m_pendingSave);
    // The task owns its copies and the file name, so the main thread may change the records while
    // the task writes.
    m_saveQueue->async([file = done->file, generation, latest = m_saveGeneration,
                        snapshot = std::move(done->snapshot)] {
        if (latest->load() != generation)
            return; // a newer write follows
        if (!writeFileAtomically(file, tarnel::PhonebookArchive::encodeRecords(snapshot)))
            kQVXPhonebookManagerLog.error("failed to save records");
    });
}

void QVXPhonebookManager::waitForSavedRecords()
{
    // A copy still being taken is finished at once, so its write is among those waited for.
    if (m_pendingSave)
        copySaveSlice(m_pendingSave->generation, true);
    // Waits for every queued task, the background group writes included.
    if (m_saveQueue)
        m_saveQueue->waitForAll();
}

bool QVXPhonebookManager::saveGroups(const QList<QVXPhonebookGroupPtr> &topLevelGroups)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "saveGroups");
    // A groups file still to be written behind is older than this one.
    if (m_saveQueue)
        m_saveQueue->waitForAll();
    // Unlike saveGroupsInBackground, this writes on the calling thread and answers whether the
    // write landed.
    if (!writeFileAtomically(groupsPath(), tarnel::PhonebookArchive::encodeGroups(topLevelGroups))) {
        kQVXPhonebookManagerLog.error("failed to save groups");
        return false;
    }
    return true;
}

void QVXPhonebookManager::saveGroupsInBackground(const QList<QVXPhonebookGroupPtr> &topLevelGroups)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "saveGroupsInBackground");
    const QString file = groupsPath();
    if (file.isEmpty()) {
        kQVXPhonebookManagerLog.error("failed to save groups");
        return;
    }
    ensureSaveQueue();
    // A few groups encode in no time; writing and renaming the file took 4-7 ms of the main thread.
    m_saveQueue->async([file, bytes = tarnel::PhonebookArchive::encodeGroups(topLevelGroups)] {
        if (!writeFileAtomically(file, bytes))
            kQVXPhonebookManagerLog.error("failed to save groups");
    });
}

void QVXPhonebookManager::clearAllRecords()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "clearAllRecords");
    // A fetch still being read or merged brings nothing back into a wiped phonebook.
    ++m_fetchGeneration;
    m_fetches.reset();
    m_merge.reset();
    // Dropping m_load makes the pending finishLoad return early, so the worker's records are never
    // taken in.
    m_load.reset();
    m_saveAfterLoad = false;
    m_fetchAfterLoad = false;
    removeAllRecords();
    // The empty list is written at once, replacing the cache file.
    saveRecords();
    // The group names are the company's too; a wiped account keeps none of its phonebook.
    const QString groups = groupsPath();
    if (!groups.isEmpty() && QFile::exists(groups) && !QFile::remove(groups))
        kQVXPhonebookManagerLog.error("failed to remove groups");
    rebuildGroupHierarchy({});
}

// Unlike removeRecord, this notes no change for fetches on their way or for a running merge.
void QVXPhonebookManager::removeAllRecords()
{
    for (const Slot &slot : m_list) {
        if (slot.record)
            slot.record->removeObserver(this);
    }
    m_list.clear();
    m_removed = 0;
    m_byId.clear();
    m_byImUser.clear();
    m_byPhone.clear();
    m_byExternalIm.clear();
    m_names->clear();
    dropSmsIndex();
}

void QVXPhonebookManager::fetchRecordsFromServer()
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "fetchRecordsFromServer");
    if (m_load) {
        // Merged into the cache's records, not into a list still without them.
        m_fetchAfterLoad = true;
        return;
    }
    if (!allowsPhonebook()) {
        kQVXPhonebookManagerLog.info("the account may not view the phonebook: it is not fetched");
        // The notification is posted even when no fetch starts, so listeners hear an end either
        // way.
        postFetched();
        return;
    }
    const QString token = m_profile ? m_profile->networkToken() : QString();
    const bool hierarchy = m_profile && m_profile->hasPhonebookGroupHierarchy();
    auto request = QVXNetworkTokenRequest::create<QVXGetPhonebookRequest>(token, this, hierarchy);
    if (!request) {
        kQVXPhonebookManagerLog.error("no network token: the phonebook is not fetched");
        postFetched();
        return;
    }
    // Each request is stored with what m_fetches.ask() returns; the reply hands it back to
    // m_fetches.take to learn whether a later fetch has already answered.
    m_fetchesOnTheirWay.insert(request.get(), m_fetches.ask());
    // The manager is the delegate, so the reply comes back through qvxRequestDidSuccess or
    // qvxRequestDidFail.
    request->setDelegate(this);
    request->start();
}

void QVXPhonebookManager::postFetched()
{
    tarnel::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(QVXPhonebookRecordsFetchedNotification,
                                                                                 QVariant::fromValue(this));
}

void QVXPhonebookManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "qvxRequestDidSuccess");
    // Favourite uploads share this delegate and are handled first.
    if (finishFavUpload(request, true))
        return;
    // Any other kind of request arriving here is ignored.
    auto *fetch = dynamic_cast<QVXGetPhonebookRequest *>(request);
    if (!fetch)
        return;
    if (!m_fetches.take(m_fetchesOnTheirWay.take(request))) {
        // A fetch asked after this one has answered already: this reply is older than the list it made.
        postFetched();
        return;
    }
    // The records are made from the reply on a worker (20,000 of them are tens of milliseconds); the merge
    // follows over several turns, for the newest fetch only.
    const QList<QVXPhonebookGroupPtr> groups = fetch->groups().value_or(QList<QVXPhonebookGroupPtr>());
    // Bumped here, so the record-making task or the merge of an earlier reply finds the number
    // changed and stops.
    const quint64 generation = ++m_fetchGeneration;
    m_merge.reset(); // an older fetch's
    const QPointer<QVXPhonebookManager> self(this);
    // The raw JSON list is copied into the task, so the worker never touches the request.
    runOnThreadPool([self, generation, groups, list = fetch->recordList()] {
        // Made on the worker; the shared box lets the main-thread task take the records out.
        auto records = std::make_shared<QList<QVXPhonebookRecordPtr>>(QVXGetPhonebookRequest::recordsFromList(list));
        runOnMainThread([self, generation, groups, records] {
            // A wipe or a newer reply changed the generation, so the records made are let go on a
            // worker.
            if (!self || generation != self->m_fetchGeneration) {
                releaseOnWorker(std::exchange(*records, {}));
                return;
            }
            // mergeFetchedInBackground takes a generation of its own, one above this one.
            self->mergeFetchedInBackground(std::exchange(*records, {}), groups);
        });
    });
}

void QVXPhonebookManager::mergeFetchedRecords(const QList<QVXPhonebookRecordPtr> &fetched, bool save)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "mergeFetchedRecords");
    // The synchronous merge, for callers that already hold records: planned and applied in one go
    // on the main thread.
    std::vector<LocalId> local;
    local.reserve(size_t(recordCount()));
    // Only local records enter the plan, so records of any other kind are never removed or updated
    // by it.
    for (const Slot &slot : m_list) {
        if (slot.record && slot.record->isLocal())
            local.push_back(LocalId{slot.seq, slot.record->recordId()});
    }
    const std::vector<MergeStep> steps = planMerge(std::move(local), fetched);
    // The SMS index is dropped for the whole bulk change and built again on the next lookup,
    // instead of being kept current record by record.
    BulkChange bulk(*this);
    const bool applying = std::exchange(m_applyingMerge, true); // the fetch's own changes: none made here
    for (const MergeStep &step : steps)
        takeMergeStep(step, fetched, nullptr);
    // Restored rather than cleared, so a call made while a background merge is applying keeps that
    // merge's flag.
    m_applyingMerge = applying;
    if (save)
        saveRecordsInBackground();
}

void QVXPhonebookManager::mergeFetchedRecordsInBackground(QList<QVXPhonebookRecordPtr> fetched,
                                                           QList<QVXPhonebookGroupPtr> groups)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "mergeFetchedRecordsInBackground");
    // Records handed in count as a list asked now: it knows of everything done to the list so far.
    m_fetches.take(m_fetches.ask());
    mergeFetchedInBackground(std::move(fetched), std::move(groups));
}

void QVXPhonebookManager::mergeFetchedInBackground(QList<QVXPhonebookRecordPtr> fetched,
                                                   QList<QVXPhonebookGroupPtr> groups)
{
    auto merge = std::make_unique<BackgroundMerge>();
    // The newest fetch: whatever was fetched before it is outdated, merged or not.
    merge->generation = ++m_fetchGeneration;
    merge->fetched = std::move(fetched);
    merge->groups = std::move(groups);
    merge->local.reserve(size_t(recordCount()));
    // Records numbered from here on were added after the merge began and are never listed for
    // removal.
    merge->endSeq = m_nextSeq;
    // The reply knows nothing of what was done to the list since it was asked.
    m_fetches.forEachChange([this, &merge](const QString &recordId, const RecordChange &change) {
        if (change.removed)
            merge->removedMeanwhile.insert(recordId);
        if (change.added)
            merge->addedMeanwhile.insert(recordId);
        // An edit counts only for a record that is still listed, because merge steps are compared
        // by record number.
        if (change.edited)
            if (const QVXPhonebookRecordPtr record = recordWithId(recordId))
                if (const std::optional<quint64> seq = seqOf(record.get()))
                    merge->changedMeanwhile.insert(*seq);
    });
    m_merge = std::move(merge);
    // The first slice is listed at once; later slices follow on timer turns.
    listIdsForMerge(m_merge->generation);
}

void QVXPhonebookManager::listIdsForMerge(quint64 generation)
{
    // A merge that was replaced or wiped after this turn was queued stops here.
    if (!m_merge || m_merge->generation != generation)
        return;
    BackgroundMerge &merge = *m_merge;
    // The identifiers are copied a turn's time at a time, from where the last turn stopped (records added
    // meanwhile come after it: the list is in the order of their numbers).
    auto at = std::lower_bound(m_list.cbegin(), m_list.cend(), merge.listedTo,
                               [](const Slot &slot, quint64 seq) { return slot.seq < seq; });
    const TurnBudget budget;
    qsizetype done = 0;
    for (; at != m_list.cend() && at->seq < merge.endSeq; ++at) {
        if (at->record && at->record->isLocal())
            merge.local.push_back(LocalId{at->seq, at->record->recordId()});
        // Keeping the next number lets a later turn go on from here, even if records before it
        // were removed and the holes closed.
        merge.listedTo = at->seq + 1;
        // A turn breaks only while records remain to be listed, so the last record never costs an
        // extra turn.
        if (budget.spent(++done) && std::next(at) != m_list.cend() && std::next(at)->seq < merge.endSeq) {
            QTimer::singleShot(0, this, [this, generation] { listIdsForMerge(generation); });
            return;
        }
    }
    // The fetched records are nobody else's until the merge adds them, so the worker may read them; the
    // identifiers are its own copies.
    struct Plan {
        std::vector<LocalId> local;
        QList<QVXPhonebookRecordPtr> fetched;
        std::vector<MergeStep> steps;
    };
    auto plan = std::make_shared<Plan>();
    plan->local = std::move(merge.local);
    // A copy of the list that shares the records; merge.fetched stays for applying the steps.
    plan->fetched = merge.fetched;
    const QPointer<QVXPhonebookManager> self(this);
    runOnThreadPool([self, generation, plan] {
        plan->steps = planMerge(std::move(plan->local), plan->fetched);
        // The inputs are let go on the worker; only the steps travel back to the main thread.
        plan->local = {};
        plan->fetched = {};
        runOnMainThread([self, generation, plan] {
            // The merge may have been replaced, wiped or finished meanwhile; its plan is then
            // dropped.
            if (!self || !self->m_merge || self->m_merge->generation != generation)
                return;
            self->m_merge->steps = std::move(plan->steps);
            self->applyMerge(generation);
        });
    });
}

void QVXPhonebookManager::applyMerge(quint64 generation)
{
    if (!m_merge || m_merge->generation != generation)
        return;
    BackgroundMerge &merge = *m_merge;
    {
        // Each turn opens its own BulkChange, so the SMS index is dropped in each turn that
        // applies steps.
        const BulkChange bulk(*this);
        const TurnBudget budget;
        qsizetype done = 0;
        // Changes made by the steps themselves are not recorded as edits, removals or additions
        // made meanwhile.
        m_applyingMerge = true;
        while (merge.next < merge.steps.size()) {
            takeMergeStep(merge.steps[merge.next++], merge.fetched, &merge);
            // Checked after each step, so every turn takes at least one step.
            if (budget.spent(++done))
                break;
        }
        m_applyingMerge = false;
    }
    if (merge.next < merge.steps.size()) {
        QTimer::singleShot(0, this, [this, generation] { applyMerge(generation); });
        return;
    }
    finishMerge();
}

void QVXPhonebookManager::finishMerge()
{
    // Taken out first, so any turn of this merge still queued finds no merge and stops.
    const std::unique_ptr<BackgroundMerge> merge = std::move(m_merge);
    saveRecordsInBackground();
    // The groups are built over the merged list and saved; a plain-form reply gives an empty group
    // list, which then replaces the stored groups.
    rebuildGroupHierarchy(merge->groups);
    saveGroupsInBackground(merge->groups);
    // The fetched copies of records that were already listed: the kept ones may share their texts.
    releaseOnWorker(std::exchange(merge->fetched, {}));
    postFetched();
}

void QVXPhonebookManager::takeMergeStep(const MergeStep &step, const QList<QVXPhonebookRecordPtr> &fetched,
                                        const BackgroundMerge *merge)
{
    // Number 0 marks a fetched record with no local match; it is appended unless it was removed
    // meanwhile.
    if (step.seq == 0) {
        const QVXPhonebookRecordPtr &record = fetched.at(step.fetched);
        if (merge && merge->removedMeanwhile.contains(record->recordId()))
            return; // the user deleted it while the fetch was merged
        append(record);
        return;
    }
    // Looked up by number, because the list may have been edited since the plan was made.
    const QVXPhonebookRecordPtr local = recordWithSeq(step.seq);
    if (!local)
        return; // removed meanwhile
    // A negative index marks a local record the server no longer lists. Otherwise the local record
    // takes the fetched fields in place, unless it was edited meanwhile.
    if (step.fetched < 0) {
        if (merge && merge->addedMeanwhile.contains(local->recordId()))
            return; // added after the fetch was asked
        // Removed without saving; the caller saves once at the end.
        removeRecord(local, false);
    }
    else if (!merge || !merge->changedMeanwhile.contains(step.seq))
        local->updateAllFieldsFromRecord(*fetched.at(step.fetched));
}

std::vector<QVXPhonebookManager::MergeStep> QVXPhonebookManager::planMerge(std::vector<LocalId> local,
                                                                           const QList<QVXPhonebookRecordPtr> &fetched)
{
    // Both sorted by identifier (plain text order), ties in list and reply order, and walked side by side.
    std::vector<qsizetype> order(size_t(fetched.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    // stable_sort keeps reply order among equal identifiers, so duplicates pair with local
    // duplicates first to first.
    std::stable_sort(order.begin(), order.end(), [&fetched](qsizetype a, qsizetype b) {
        return QStringView(fetched.at(a)->recordId()).compare(QStringView(fetched.at(b)->recordId())) < 0;
    });
    std::stable_sort(local.begin(), local.end(), [](const LocalId &a, const LocalId &b) {
        return QStringView(a.recordId).compare(QStringView(b.recordId)) < 0;
    });
    std::vector<MergeStep> steps;
    steps.reserve(std::max(order.size(), local.size()));
    size_t f = 0;
    size_t l = 0;
    // Example: local a and c against fetched c and b (sorted b, c) give: a removed, b added, c
    // updated, in that order.
    while (f < order.size() || l < local.size()) {
        // Once one side is used up, the rest of the other side is all additions or all removals.
        const int cmp = f >= order.size() ? 1
            : l >= local.size()           ? -1
                                          : QStringView(fetched.at(order[f])->recordId()).compare(QStringView(local[l].recordId));
        if (cmp < 0)
            steps.push_back(MergeStep{0, order[f++]});
        else if (cmp > 0)
            steps.push_back(MergeStep{local[l++].seq, -1});
        else
            steps.push_back(MergeStep{local[l++].seq, order[f++]});
    }
    return steps;
}

// Binary search works because numbers only grow along the list, holes included.
QVXPhonebookRecordPtr QVXPhonebookManager::recordWithSeq(quint64 seq) const
{
    const auto at = std::lower_bound(m_list.cbegin(), m_list.cend(), seq,
                                     [](const Slot &slot, quint64 s) { return slot.seq < s; });
    return at != m_list.cend() && at->seq == seq ? at->record : nullptr;
}

void QVXPhonebookManager::qvxRequestDidFail(QVXNetworkRequest *request)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "qvxRequestDidFail");
    if (finishFavUpload(request, false))
        return;
    // A failed fetch drops its entry; listeners still get the notification.
    m_fetchesOnTheirWay.remove(request);
    if (dynamic_cast<QVXGetPhonebookRequest *>(request))
        postFetched();
}

// --- editing --------------------------------------------------------------------------------------------

void QVXPhonebookManager::append(const QVXPhonebookRecordPtr &record)
{
    // A record this manager has already numbered is not added twice.
    if (!record || seqOf(record.get()))
        return;
    // Numbers are never reused, so a removed record's number never goes to another record.
    const quint64 seq = m_nextSeq++;
    m_list.push_back(Slot{seq, record});
    record->addObserver(this, seq);
    index(record.get(), seq);
}

void QVXPhonebookManager::addRecord(const QVXPhonebookRecordPtr &record, bool save)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "addRecord");
    // Noted for fetches on their way, so merging an older reply neither removes this record nor
    // skips it as deleted; a record without an identifier is not noted.
    if (record && !record->recordId().isEmpty()) {
        RecordChange &change = m_fetches.changedHere(record->recordId());
        change.added = true;
        change.removed = false;
    }
    append(record);
    if (save)
        saveRecordsInBackground();
}

void QVXPhonebookManager::announceRecordsChanged()
{
    tarnel::NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification);
}

bool QVXPhonebookManager::addRecord(const QVXPhonebookRecordPtr &record, bool save, bool checkDuplicate)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "addRecord");
    if (!record)
        return false;
    // Only one field is checked: the IM user when it is set, otherwise the external IM name, and
    // the IM user is matched only among records with a null server. A record with neither field is
    // never a duplicate.
    if (checkDuplicate) {
        bool duplicate = false;
        if (!record->imUser().isEmpty())
            duplicate = recordWithImUser(record->imUser(), QString()) != nullptr;
        else if (!record->externalImUsername().isEmpty())
            duplicate = externalRecordWithImUsername(record->externalImUsername()) != nullptr;
        if (duplicate) {
            kQVXPhonebookManagerLog.info("Skip adding existing record with IM user = {}", record->imUser());
            return false;
        }
    }
    addRecord(record, save);
    return true;
}

void QVXPhonebookManager::removeRecord(const QVXPhonebookRecordPtr &record, bool save)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "removeRecord");
    // A record that is not listed still triggers the save when one is asked for.
    if (const std::optional<quint64> seq = record ? seqOf(record.get()) : std::nullopt) {
        // Recorded only for removals from outside a merge, so a running background merge will not
        // bring the record back.
        if (m_merge && !m_applyingMerge && !record->recordId().isEmpty())
            m_merge->removedMeanwhile.insert(record->recordId());
        if (!m_applyingMerge && !record->recordId().isEmpty())
            m_fetches.changedHere(record->recordId()) = RecordChange{false, true, false};
        unindex(record.get());
        record->removeObserver(this);
        const auto at = std::lower_bound(m_list.begin(), m_list.end(), *seq,
                                         [](const Slot &slot, quint64 s) { return slot.seq < s; });
        if (at != m_list.end() && at->seq == *seq) {
            // The slot stays as a hole, so the numbers and the binary searches keep working.
            at->record.reset();
            ++m_removed;
        }
        // Close the holes once they are many, so walking the list stays proportional to its records.
        if (m_removed > 64 && m_removed * 2 > qsizetype(m_list.size())) {
            // Example: 100 slots with 65 holes are compacted; 100 slots with 50 holes are not (not
            // over half), nor are 60 slots with 40 holes (not over 64).
            std::erase_if(m_list, [](const Slot &slot) { return !slot.record; });
            m_removed = 0;
        }
    }
    if (save)
        saveRecordsInBackground();
}

// --- indexes --------------------------------------------------------------------------------------------

void QVXPhonebookManager::insertInto(Index &index, const QString &key, QVXPhonebookRecord *record, quint64 seq)
{
    // Empty keys are never indexed, so a lookup of an empty text finds nothing.
    if (!key.isEmpty())
        index[key].append(Entry{seq, record});
}

void QVXPhonebookManager::removeFrom(Index &index, const QString &key, QVXPhonebookRecord *record)
{
    if (key.isEmpty())
        return;
    const auto it = index.find(key);
    if (it == index.end())
        return;
    Bucket &bucket = it.value();
    for (qsizetype i = 0; i < bucket.size(); ++i) {
        // Only the first entry for the record is removed, matched by pointer and not by number.
        if (bucket[i].record == record) {
            bucket.remove(i);
            break;
        }
    }
    if (bucket.isEmpty())
        index.erase(it);
}

void QVXPhonebookManager::indexInto(Index &byId, Index &byImUser, Index &byPhone, Index &byExternalIm,
                                    QVXPhonebookRecord *record, quint64 seq)
{
    insertInto(byId, record->recordId(), record, seq);
    insertInto(byImUser, record->imUser(), record, seq);
    insertInto(byPhone, record->phoneNum(), record, seq);
    insertInto(byExternalIm, record->externalImUsername(), record, seq);
}

void QVXPhonebookManager::index(QVXPhonebookRecord *record, quint64 seq)
{
    indexInto(m_byId, m_byImUser, m_byPhone, m_byExternalIm, record, seq);
    m_names->add(*record, seq);
    if (m_bySmsUsername) {
        // During a bulk change the SMS index is dropped rather than kept up record by record; the
        // next lookup builds it again.
        if (m_bulk > 0) {
            dropSmsIndex();
        } else {
            QStringList keys = smsMatchKeys(*record);
            for (const QString &key : std::as_const(keys))
                insertInto(*m_bySmsUsername, key, record, seq);
            // The keys are kept so that unindex removes exactly what was inserted.
            m_smsKeysOf.insert(record, std::move(keys));
        }
    }
}

void QVXPhonebookManager::unindex(QVXPhonebookRecord *record)
{
    // Uses the record's current fields, so it must run before those fields change, which
    // phonebookRecordWillChange makes sure of.
    removeFrom(m_byId, record->recordId(), record);
    removeFrom(m_byImUser, record->imUser(), record);
    removeFrom(m_byPhone, record->phoneNum(), record);
    removeFrom(m_byExternalIm, record->externalImUsername(), record);
    if (const std::optional<quint64> seq = seqOf(record))
        m_names->remove(*record, *seq);
    if (m_bySmsUsername) {
        const QStringList keys = m_smsKeysOf.take(record);
        for (const QString &key : keys)
            removeFrom(*m_bySmsUsername, key, record);
    }
}

// The record leaves every index before its fields change and is put back under the new fields
// afterwards.
void QVXPhonebookManager::phonebookRecordWillChange(QVXPhonebookRecord *record) { unindex(record); }

void QVXPhonebookManager::phonebookRecordDidChange(QVXPhonebookRecord *record)
{
    // A record that is no longer listed stays out of the indexes.
    if (const std::optional<quint64> seq = seqOf(record)) {
        index(record, *seq);
        // Edits from outside a merge are recorded for the running merge and for fetches on their
        // way, so neither overwrites them.
        if (m_merge && !m_applyingMerge)
            m_merge->changedMeanwhile.insert(*seq);
        if (!m_applyingMerge && !record->recordId().isEmpty())
            m_fetches.changedHere(record->recordId()).edited = true;
    }
}

template<typename Accept>
QVXPhonebookRecord *QVXPhonebookManager::lastIn(const Index &index, const QString &key, Accept &&accept)
{
    if (key.isEmpty())
        return nullptr;
    const auto it = index.constFind(key);
    if (it == index.constEnd())
        return nullptr;
    // The highest-numbered accepted entry wins, so the most recently added match is found.
    // Example: entries numbered 3 and 7, both accepted, give 7.
    QVXPhonebookRecord *best = nullptr;
    quint64 bestSeq = 0;
    for (const Entry &e : it.value()) {
        if (e.seq > bestSeq && accept(*e.record)) {
            best = e.record;
            bestSeq = e.seq;
        }
    }
    return best;
}

QVXPhonebookRecordPtr QVXPhonebookManager::shared(QVXPhonebookRecord *record)
{
    // Every record in the list is owned by a shared pointer (the list holds one).
    return record ? record->shared_from_this() : nullptr;
}

// The IM user is a key as it stands; each number becomes an SMS user name, with repeats and
// numbers that do not format left out.
QStringList QVXPhonebookManager::smsMatchKeys(const QVXPhonebookRecord &record)
{
    QStringList keys;
    if (!record.imUser().isEmpty())
        keys.append(record.imUser());
    for (const QString *number :
         {&record.smsNumber(), &record.mobileNumber(), &record.otherNumber(), &record.phoneNum()}) {
        if (number->isEmpty())
            continue;
        QString username = getUsernameForNumber(*number);
        if (!username.isEmpty() && !keys.contains(username))
            keys.append(std::move(username));
    }
    return keys;
}

void QVXPhonebookManager::ensureSmsIndex() const
{
    // Built lazily on the first SMS lookup over every listed record, then kept current by index
    // and unindex until a bulk change or a load drops it.
    if (m_bySmsUsername)
        return;
    QElapsedTimer timer;
    timer.start();
    Index index;
    index.reserve(recordCount());
    m_smsKeysOf.reserve(recordCount());
    for (const Slot &slot : m_list) {
        if (!slot.record)
            continue;
        QStringList keys = smsMatchKeys(*slot.record);
        for (const QString &key : std::as_const(keys))
            insertInto(index, key, slot.record.get(), slot.seq);
        m_smsKeysOf.insert(slot.record.get(), std::move(keys));
    }
    m_bySmsUsername = std::move(index);
    kQVXPhonebookManagerLog.debug("SMS user-name index of {} records in {} ms", recordCount(), timer.elapsed());
}

void QVXPhonebookManager::dropSmsIndex() const
{
    m_bySmsUsername.reset();
    m_smsKeysOf.clear();
}

// Only the outermost BulkChange drops the index; nested ones only add to the count.
QVXPhonebookManager::BulkChange::BulkChange(QVXPhonebookManager &m) : m_manager(m)
{
    if (m_manager.m_bulk++ == 0)
        m_manager.dropSmsIndex();
}

QVXPhonebookManager::BulkChange::~BulkChange() { --m_manager.m_bulk; }

// --- lists ----------------------------------------------------------------------------------------------

QList<QVXPhonebookRecordPtr> QVXPhonebookManager::internalRecords() const
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "internalRecords");
    QList<QVXPhonebookRecordPtr> out;
    // Every listed record in number order with the holes skipped: this is what the cache file
    // holds.
    out.reserve(recordCount());
    for (const Slot &slot : m_list) {
        if (slot.record)
            out.append(slot.record);
    }
    return out;
}

QList<QVXPhonebookRecordPtr> QVXPhonebookManager::allLocalRecord() const
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "allLocalRecord");
    QList<QVXPhonebookRecordPtr> out;
    out.reserve(recordCount());
    for (const Slot &slot : m_list) {
        if (slot.record && slot.record->isLocal())
            out.append(slot.record);
    }
    return out;
}

// Hands the local records numbered in [from, end) to `take` until it answers false. The answer is
// where to go on: the next listed number below end, or end when all were taken. Example: for
// numbers 1 to 5, a refusal at 3 answers 4.
quint64 QVXPhonebookManager::takeLocalRecords(quint64 from, quint64 end,
                                              const std::function<bool(const QVXPhonebookRecordPtr &)> &take) const
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "takeLocalRecords");
    auto at = std::lower_bound(m_list.cbegin(), m_list.cend(), from,
                               [](const Slot &slot, quint64 seq) { return slot.seq < seq; });
    for (; at != m_list.cend() && at->seq < end; ++at) {
        if (at->record && at->record->isLocal() && !take(at->record)) {
            ++at;
            return at != m_list.cend() && at->seq < end ? at->seq : end;
        }
    }
    return end;
}

QList<QVXPhonebookRecordPtr> QVXPhonebookManager::localImRecords() const
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "localImRecords");
    const bool sms = tarnel::SmsFeature::isOn();
    QList<QVXPhonebookRecordPtr> out;
    for (const Slot &slot : m_list) {
        if (!slot.record)
            continue;
        const QVXPhonebookRecord &r = *slot.record;
        // A local record with an IM user always counts; with SMS on, so does any record that is
        // not chat-only and has some number.
        bool chat = !r.imUser().isEmpty() && r.isLocal();
        if (!chat && sms && !r.isIMOnlyRecord())
            chat = !r.smsNumber().isEmpty() || !r.phoneNum().isEmpty() || !r.mobileNumber().isEmpty()
                || !r.otherNumber().isEmpty();
        if (chat)
            out.append(slot.record);
    }
    return out;
}

namespace {

using TextGetter = const QString &(QVXPhonebookRecord::*)() const;
// `keys` name the fields for callers; `getters` read the same fields in the same order.
struct SortOrder {
    QStringList keys;
    QList<TextGetter> getters;
};
std::mutex g_sortMutex;
// Published once and never freed, so the references handed out stay valid.
std::atomic<const SortOrder *> g_sortOrder{nullptr};

// Double-checked: the first call, under the lock, reads the user's name order once and publishes
// it; later calls read the pointer without locking.
const SortOrder &sortOrder()
{
    if (const SortOrder *order = g_sortOrder.load(std::memory_order_acquire))
        return *order;
    std::lock_guard lock(g_sortMutex);
    if (const SortOrder *order = g_sortOrder.load(std::memory_order_relaxed))
        return *order;
    auto *order = new SortOrder;
    // Given name first, or family name first for any other setting; each pronunciation sorts
    // before its name, and the identifier breaks ties.
    if (tarnel::ContactNameOrder::userSortOrder() == tarnel::ContactNameOrder::SortOrderGivenName) {
        order->keys = {QStringLiteral("firstNamePronunciation"), QStringLiteral("firstName"),
                       QStringLiteral("lastNamePronunciation"), QStringLiteral("lastName")};
        order->getters = {&QVXPhonebookRecord::firstNamePronunciation, &QVXPhonebookRecord::firstName,
                          &QVXPhonebookRecord::lastNamePronunciation, &QVXPhonebookRecord::lastName};
    } else {
        order->keys = {QStringLiteral("lastNamePronunciation"), QStringLiteral("lastName"),
                       QStringLiteral("firstNamePronunciation"), QStringLiteral("firstName")};
        order->getters = {&QVXPhonebookRecord::lastNamePronunciation, &QVXPhonebookRecord::lastName,
                          &QVXPhonebookRecord::firstNamePronunciation, &QVXPhonebookRecord::firstName};
    }
    order->keys.append(QStringLiteral("recordId"));
    order->getters.append(&QVXPhonebookRecord::recordId);
    g_sortOrder.store(order, std::memory_order_release);
    return *order;
}

} // namespace

const QStringList &QVXPhonebookManager::sortDescriptors() { return sortOrder().keys; }

// Compares the fields in order by UTF-16 code units and not by locale, so "Z" sorts before "a".
bool QVXPhonebookManager::sortsBefore(const QVXPhonebookRecord &a, const QVXPhonebookRecord &b)
{
    for (const TextGetter get : sortOrder().getters) {
        const int c = QStringView((a.*get)()).compare(QStringView((b.*get)()));
        if (c != 0)
            return c < 0;
    }
    return false;
}

void QVXPhonebookManager::sortRecords(QList<QVXPhonebookRecordPtr> &records)
{
    std::stable_sort(
        records.begin(), records.end(),
        [](const QVXPhonebookRecordPtr &a, const QVXPhonebookRecordPtr &b) { return sortsBefore(*a, *b); });
}

void QVXPhonebookManager::resetSortDescriptorsForTesting()
{
    // The old order is left allocated: a reference handed out earlier may still be read.
    std::lock_guard lock(g_sortMutex);
    g_sortOrder.store(nullptr, std::memory_order_release);
}

// --- look-ups -------------------------------------------------------------------------------------------

QVXPhonebookRecordPtr QVXPhonebookManager::recordWithId(const QString &recordId) const
{
    // Off the main thread this logs and answers null rather than reading the indexes.
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "recordWithId"))
        return nullptr;
    return shared(lastIn(m_byId, recordId, [](const QVXPhonebookRecord &) { return true; }));
}

QVXPhonebookRecordPtr QVXPhonebookManager::recordWithImUser(const QString &imUser, const QString &server) const
{
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "recordWithImUser"))
        return nullptr;
    // Only records whose server matches exactly count, null against null.
    return shared(lastIn(m_byImUser, imUser,
                         [&server](const QVXPhonebookRecord &r) { return sameServer(r.inServerName(), server); }));
}

QVXPhonebookRecordPtr QVXPhonebookManager::recordWithPhoneNumber(const QString &number) const
{
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "recordWithPhoneNumber"))
        return nullptr;
    // Among records sharing a number, only local ones count.
    return shared(lastIn(m_byPhone, number, [](const QVXPhonebookRecord &r) { return r.isLocal(); }));
}

QVXPhonebookRecordPtr QVXPhonebookManager::externalRecordWithImUsername(const QString &username) const
{
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "externalRecordWithImUsername"))
        return nullptr;
    if (QVXPhonebookRecord *r =
            lastIn(m_byExternalIm, username, [](const QVXPhonebookRecord &x) { return x.isLocal(); }))
        return shared(r);
    if (username.isEmpty())
        return nullptr;
    // Falls back to SMS user names built from the records' numbers.
    return externalRecordWithUsername(username);
}

QVXPhonebookRecordPtr QVXPhonebookManager::externalRecordWithUsername(const QString &username) const
{
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "externalRecordWithUsername"))
        return nullptr;
    if (username.isEmpty())
        return nullptr;
    ensureSmsIndex();
    return shared(lastIn(*m_bySmsUsername, username, [](const QVXPhonebookRecord &r) { return r.isLocal(); }));
}

QVXPhonebookRecordPtr QVXPhonebookManager::recordForContact(const tarnel::ChatContactView &contact)
{
    if (!tarnel::checkMainThread(kQVXPhonebookManagerLog, "recordForContact"))
        return nullptr;
    const QString externalIdentifier = contact.externalIdentifier();
    // When externalIdentifier is set, the record whose identifier is externalConactId is tried
    // first.
    if (!externalIdentifier.isEmpty()) {
        if (auto record = recordWithId(contact.externalConactId()))
            return record;
    }
    const QString userId = contact.userId();
    const bool external = contact.isExternal();
    if (auto record =
            external ? externalRecordWithImUsername(userId) : recordWithImUser(userId, contact.inServerName()))
        return record;
    // A contact of this server that no record matches gets no record; only external contacts go
    // on.
    if (!external)
        return nullptr;

    // The first userPrefixForSMS().size() characters are cut off whatever they are, and a plus is
    // put in front.
    const QString number = QLatin1Char('+') + userId.mid(QVUtilities::userPrefixForSMS().size());
    // The chat-only record made for this SMS user earlier, rather than one more on every call.
    const QString username = QVXPhonebookRecord::smsUsernameOfDigits(number);
    if (QVXPhonebookRecord *earlier = lastIn(m_byExternalIm, username, [](const QVXPhonebookRecord &r) {
            return r.isIMOnlyRecord() && r.inServerName().isNull();
        }))
        return shared(earlier);

    // A new chat-only record named by its number, added with the duplicate check and saved in the
    // background; if that check finds an existing record, the new one is returned unlisted.
    auto record = QVXPhonebookRecord::create();
    record->setIsIMOnlyRecord(true);
    record->setSmsNumber(number);
    record->setFirstName(number);
    addRecord(record, true, true);
    return record;
}

// --- SMS user names -------------------------------------------------------------------------------------

QString QVXPhonebookManager::getUsernameForNumber(const QString &number)
{
    // A null number answers an empty, non-null string.
    if (number.isNull())
        return QStringLiteral("");
    // Only the digits of the formatted number follow the prefix. Example: if the formatted text
    // were "+1 555-0100", the user name would be the prefix followed by 15550100.
    const QString formatted = QVUtilities::formatNumber(number);
    QString username = QVUtilities::userPrefixForSMS();
    const qsizetype prefix = username.size();
    for (const QChar c : formatted) {
        if (c >= u'0' && c <= u'9')
            username.append(c);
    }
    // A number that does not format has no SMS user; a bare prefix would match every such number.
    return username.size() == prefix ? QStringLiteral("") : username;
}

QString QVXPhonebookManager::getNumberForExternalUsername(const QString &username, const QVXPhonebookRecordPtr &record)
{
    if (!record)
        return QStringLiteral("");
    // The IM user is answered when it equals the name; otherwise the numbers are tried in the
    // order SMS, phone, mobile, other, and the first whose user name matches is answered.
    if (!username.isEmpty()) {
        if (record->imUser() == username)
            return record->imUser();
        for (const QString *number :
             {&record->smsNumber(), &record->phoneNum(), &record->mobileNumber(), &record->otherNumber()}) {
            if (!number->isEmpty() && getUsernameForNumber(*number) == username)
                return *number;
        }
    }
    // With no match, or no name, the record's selected number is answered, with null turned into
    // an empty string.
    const QString selected = record->getSelectedNumber();
    return selected.isNull() ? QStringLiteral("") : selected;
}

QStringList QVXPhonebookManager::allExternalUsernamesForRecord(const QVXPhonebookRecordPtr &record)
{
    QStringList out;
    if (!record)
        return out;
    if (!record->imUser().isEmpty())
        out.append(record->imUser());
    auto add = [&out](const QString &number) {
        if (number.isEmpty())
            return;
        const QString username = getUsernameForNumber(number);
        if (!username.isEmpty())
            out.append(username);
    };
    add(record->smsNumber());
    add(record->mobileNumber());
    add(record->otherNumber());
    // Unlike smsMatchKeys, repeated user names are kept here; the phone number is skipped only
    // when its text equals the IM user.
    if (record->phoneNum() != record->imUser())
        add(record->phoneNum());
    return out;
}

// --- groups ---------------------------------------------------------------------------------------------

void QVXPhonebookManager::rebuildGroupHierarchy(const QList<QVXPhonebookGroupPtr> &topLevelGroups)
{
    tarnel::checkMainThread(kQVXPhonebookManagerLog, "rebuildGroupHierarchy");
    Hierarchy built = buildHierarchy(m_list, topLevelGroups);
    m_root = std::move(built.root);
    m_groupMapping = std::move(built.mapping);
}

QVXPhonebookManager::Hierarchy QVXPhonebookManager::buildHierarchy(const std::vector<Slot> &list,
                                                                   const QList<QVXPhonebookGroupPtr> &topLevelGroups)
{
    kQVXPhonebookManagerLog.debug("rebuildGroupHierarchy start");
    QElapsedTimer timer;
    timer.start();

    // The root has id -1 and holds the top-level groups and every local record whose group is
    // unset or unknown.
    auto root = QVXPhonebookGroup::create();
    root->setGroupId(-1);
    root->setSubgroups(topLevelGroups);
    root->setRecords(QList<QVXPhonebookRecordPtr>());

    QHash<qint64, QVXPhonebookGroupPtr> mapping;
    // Depth first, each group before its subgroups; an explicit stack, so no server tree can exhaust ours.
    QList<QVXPhonebookGroupPtr> stack;
    // Pushed in reverse, so they come off the stack in list order.
    for (auto it = topLevelGroups.crbegin(); it != topLevelGroups.crend(); ++it)
        stack.append(*it);
    QSet<const QVXPhonebookGroup *> seen;
    while (!stack.isEmpty()) {
        const QVXPhonebookGroupPtr group = stack.takeLast();
        // A group met twice, whether shared or in a cycle, is visited once, so a cyclic tree
        // cannot loop forever.
        if (!group || seen.contains(group.get()))
            continue;
        seen.insert(group.get());
        // When identifiers repeat, the last group visited keeps the mapping.
        mapping.insert(group->groupId(), group);
        if (group->subgroups()) {
            for (auto it = group->subgroups()->crbegin(); it != group->subgroups()->crend(); ++it)
                stack.append(*it);
        }
    }

    QHash<qint64, QList<QVXPhonebookRecordPtr>> byGroup;
    QList<QVXPhonebookRecordPtr> rootRecords;
    for (const Slot &slot : list) {
        // Only local records are placed in groups.
        if (!slot.record || !slot.record->isLocal())
            continue;
        const std::optional<qint64> groupId = slot.record->groupId();
        if (groupId && mapping.contains(*groupId))
            byGroup[*groupId].append(slot.record);
        else
            rootRecords.append(slot.record);
    }
    for (auto it = byGroup.begin(); it != byGroup.end(); ++it)
        mapping.value(it.key())->setRecords(std::move(it.value()));
    root->setRecords(std::move(rootRecords));

    kQVXPhonebookManagerLog.debug("rebuildGroupHierarchy end. Time cost {:f}", double(timer.nsecsElapsed()) / 1e9);
    return Hierarchy{std::move(root), std::move(mapping)};
}

} // namespace tarnel
