#pragma once

#include "directory/PhonebookNames.h"
#include "directory/QVXPhonebookGroup.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/net/ListReplies.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include "foundation/PooledSerialQueue.h"

#include <atomic>
#include <functional>
#include <vector>
#include <memory>
#include <optional>

namespace tarnel {

class QVXUserProfile;
class ChatContactView;

// "com.corvanta.notification.phonebook-records-fetched": posted on the main thread when a phonebook fetch
// ends, whether it worked or not (object: the manager). Others post the same name after adding records, with
// no object, so observers must not rely on the object.
extern const QString QVXPhonebookRecordsFetchedNotification;

// The signed-in account's server phonebook: the list of records, its cache file, the group hierarchy, and
// every look-up the rest of the program makes (by record identifier, chat user and server, phone number,
// SMS user name, chat contact).
//
// The root manager makes one per sign-in and calls loadRecordsAndFetchWhenEmpty() (load the cache, fetch
// from the server when it holds no local record); the "Phonebook" panel command and the refresh button call
// fetchRecordsFromServer(); a remote wipe makes one for the wiped account and calls clearAllRecords().
//
// Records are shared objects that others edit in place; the manager keeps hash indexes over the fields the
// look-ups match and hears of every change to those fields (QVXPhonebookRecordObserver), so a look-up costs
// one hash probe and always answers what a scan of the list would. Where several records match, the one
// added last wins. An empty key (identifier, user, number) names no record.
//
// Cache files: <data>/phonebook/<server>/<extension>, and the same path + ".hierarchy" for the groups
// (see PhonebookArchive.h), both written atomically. Server and extension are reduced to safe file names.
//
// Main thread only, like the requests whose results it takes.
class QVXPhonebookManager : public QObject, public QVXNetworkRequestDelegate, private QVXPhonebookRecordObserver
{
    Q_OBJECT
public:
    explicit QVXPhonebookManager(std::shared_ptr<const QVXUserProfile> userProfile, QObject *parent = nullptr);
    ~QVXPhonebookManager() override;

    const std::shared_ptr<const QVXUserProfile> &userProfile() const { return m_profile; }
    // The account may see the server phonebook (its "Phonebook" "view" right). Without it the cache is not
    // read, nothing is fetched and no favourite is sent; the fetched notification still follows a fetch
    // asked for, so nobody waits for it.
    bool allowsPhonebook() const;

    // --- storage ------------------------------------------------------------------------------------------
    // The records cache file; empty when the profile's server or extension cannot name a file. Computed once
    // (its folder is made then).
    QString path();
    QString groupsPath();
    // Appends the records of the cache file (none when it is missing or unreadable) and builds the group
    // hierarchy from the groups file.
    void loadRecords();
    // Sign-in: loadRecords(), then fetchRecordsFromServer() when no local record came from the cache.
    // Answers whether a fetch was started.
    bool loadRecordsAndFetchWhenEmpty();
    // The same without holding the main thread: the files are read and decoded, the records numbered and
    // indexed and the groups built on a worker (a 20,000-person cache held the window for up to 2 s), and
    // the result is taken over in one step on the main thread, followed by the fetched notification so the
    // lists and names over the phonebook take it in. When the cache held no local record, a fetch follows.
    // Meanwhile the list answers with what was added since (those records then follow the loaded ones);
    // saves and fetches asked meanwhile wait for the load, so the cache file is never written before it is
    // read. A wipe drops a load under way.
    void loadRecordsInBackground(bool fetchWhenEmpty);
    bool isLoading() const { return m_load != nullptr; }
    // Blocks until a load under way has been read, and takes it over (tests; the manager's end).
    void waitForLoadedRecords();
    // Writes the whole list; false (and the log line "failed to save records") when that fails. Waits for
    // the background writes asked before, so the file ends as this one writes it.
    bool saveRecords();
    // The same write off the main thread: the records are copied up to kSaveSlice per turn of the event loop,
    // and no more than a turn's time (TurnBudget) allows (from
    // this call on; so no turn holds the main thread long), then encoded and written in the background, one
    // write after the other; a write that a newer one has overtaken before it started is skipped. Edits and
    // fetches save this way.
    void saveRecordsInBackground();
    // Blocks until the background writes asked so far are done (tests, and the manager's end); a copy still
    // being taken is finished at once.
    void waitForSavedRecords();
    static constexpr qsizetype kSaveSlice = 2000;
    // A background write's copy of the records is still being taken (a slice per turn).
    bool isCopyingForSave() const { return m_pendingSave != nullptr; }
    // Remote wipe: an empty list, saved; the stored group hierarchy goes too.
    void clearAllRecords();
    // Starts a phonebook fetch with the profile's token; the hierarchy form from server 5.2 on. Without a
    // token nothing is sent, and the fetched notification still follows so nobody waits for it.
    void fetchRecordsFromServer();
    // A fetch's records merged into the list (as QVXGetPhonebookRequest::merge does) without a long pass of the
    // main thread: the local records' identifiers are listed a turn's time at a time, the merge is worked out
    // from them on a worker, and its steps are taken a turn's time at a time; then the groups are rebuilt, the
    // cache and the groups file written behind and the fetched notification posted. Meanwhile the list is partly
    // merged, and what others do to it wins over the fetch: a record changed meanwhile keeps its change, one
    // removed meanwhile is not brought back, one added meanwhile stays. So does what was done to the list since
    // the fetch was asked (the reply describes the phonebook before it), until a fetch asked after that comes.
    // A newer fetch (or a wipe) outdates a merge under way: it stops where it is and posts nothing; fetches are
    // numbered as sent, and the reply to one that a later fetch's reply overtook is dropped (the fetched
    // notification still follows). Every successful fetch goes this way; records handed in here count as a fetch
    // asked now.
    void mergeFetchedRecordsInBackground(QList<QVXPhonebookRecordPtr> fetched, QList<QVXPhonebookGroupPtr> groups);
    // A fetch's merge is under way.
    bool isMerging() const { return m_merge != nullptr; }
    // The merge of QVXGetPhonebookRequest::merge, at once.
    void mergeFetchedRecords(const QList<QVXPhonebookRecordPtr> &fetched, bool save);

    // --- editing ------------------------------------------------------------------------------------------
    // Appends the record (a record already in the list stays where it is); saves when asked.
    void addRecord(const QVXPhonebookRecordPtr &record, bool save);
    // Tells the lists over the records that they changed (QVXPhonebookRecordsFetchedNotification, now): a
    // record added by hand rather than by a fetch.
    void announceRecordsChanged();
    // With the check, a record whose chat user (or, without one, whose SMS user name) a local record
    // already has is not added ("Skip adding existing record with IM user = ..."). Answers whether it was.
    bool addRecord(const QVXPhonebookRecordPtr &record, bool save, bool checkDuplicate);
    void removeRecord(const QVXPhonebookRecordPtr &record, bool save);

    // --- lists --------------------------------------------------------------------------------------------
    // Every record, in list order.
    QList<QVXPhonebookRecordPtr> internalRecords() const;
    qsizetype recordCount() const { return qsizetype(m_list.size()) - m_removed; }
    // The local records (not chat-only, no linked server), in list order.
    QList<QVXPhonebookRecordPtr> allLocalRecord() const;
    // The same a piece at a time, for lists taken over several turns of the event loop: hands `take` the
    // local records numbered from `from` up to (not including) `end`, in list order, until it answers false,
    // and answers the number to go on from (`end` once every one was handed). Records are numbered in the
    // order they were added (a record added later has a number from endOfRecords() on); a removed one is
    // skipped.
    quint64 takeLocalRecords(quint64 from, quint64 end,
                             const std::function<bool(const QVXPhonebookRecordPtr &)> &take) const;
    quint64 endOfRecords() const { return m_nextSeq; }
    // Records a chat can be started with: local records with a chat user; with the SMS feature on, also
    // every record that is not chat-only and has an SMS, phone, mobile or other number.
    QList<QVXPhonebookRecordPtr> localImRecords() const;
    // The sort keys of phonebook lists, fixed at first use for the life of the process: the pronunciation
    // and name fields in the user's sort order, then "recordId"; ascending, plain text comparison.
    static const QStringList &sortDescriptors();
    static bool sortsBefore(const QVXPhonebookRecord &a, const QVXPhonebookRecord &b);
    static void sortRecords(QList<QVXPhonebookRecordPtr> &records);
    static void resetSortDescriptorsForTesting();

    // --- look-ups (null when none) ------------------------------------------------------------------------
    // Main thread only: called from another thread they answer null without reading the list (and report the
    // call). Another thread reaches the names through names().
    //
    // The names of the records by chat user and SMS user name, kept in step with every change of the list and
    // of each record, readable from any thread (and after the manager has gone).
    std::shared_ptr<const PhonebookNames> names() const { return m_names; }
    // The last record of any kind with this identifier.
    QVXPhonebookRecordPtr recordWithId(const QString &recordId) const;
    // The last record of any kind with this chat user on this server (a null server matches only records
    // of the user's own server).
    QVXPhonebookRecordPtr recordWithImUser(const QString &imUser, const QString &server) const;
    // The last local record whose phone number is exactly this text.
    QVXPhonebookRecordPtr recordWithPhoneNumber(const QString &number) const;
    // The last local record with this SMS user name of its own; failing that, externalRecordWithUsername().
    QVXPhonebookRecordPtr externalRecordWithImUsername(const QString &username) const;
    // The last local record whose chat user is the name, or one of whose SMS, mobile, other or phone
    // numbers has it as SMS user name.
    QVXPhonebookRecordPtr externalRecordWithUsername(const QString &username) const;
    // The record of a chat contact: by the contact's phonebook identifier, then by SMS user name or chat
    // user and server. An SMS contact the phonebook does not know gets a chat-only record (first name and
    // SMS number "+" and its digits), added and saved; asked again, the same record answers.
    QVXPhonebookRecordPtr recordForContact(const tarnel::ChatContactView &contact);

    // --- SMS user names -----------------------------------------------------------------------------------
    // "sms_" and the digits of the number's E.164 form; "" for an absent number or one that does not format.
    static QString getUsernameForNumber(const QString &number);
    // The record's own text of the number the SMS user name stands for (chat user, SMS, phone, mobile,
    // other number, in that order); otherwise its default chat target, or "".
    static QString getNumberForExternalUsername(const QString &username, const QVXPhonebookRecordPtr &record);
    // Every chat target of the record: the chat user, then the SMS user names of the SMS, mobile and other
    // numbers, and of the phone number when it differs from the chat user. Each only when there is one.
    static QStringList allExternalUsernamesForRecord(const QVXPhonebookRecordPtr &record);
    static int numbersCountForRecord(const QVXPhonebookRecordPtr &record) { return record ? record->numberCount() : 0; }

    // --- groups -------------------------------------------------------------------------------------------
    // The root of the hierarchy (identifier -1, no name): the top-level groups as subgroups, and the local
    // records that belong to no known group.
    const QVXPhonebookGroupPtr &allLocalRecordsWithGroup() const { return m_root; }
    // Every group of the hierarchy at every depth, by identifier (a later group replaces an earlier one).
    const QHash<qint64, QVXPhonebookGroupPtr> &groupHierarchyMapping() const { return m_groupMapping; }
    void rebuildGroupHierarchy(const QList<QVXPhonebookGroupPtr> &topLevelGroups);
    bool saveGroups(const QList<QVXPhonebookGroupPtr> &topLevelGroups);
    // The same file written by the background writer, after the writes asked before it (encoded here).
    void saveGroupsInBackground(const QList<QVXPhonebookGroupPtr> &topLevelGroups);

    // --- favourites ---------------------------------------------------------------------------------------
    // The identifiers of the user's favourite records, per account: the standard store keeps them under
    // favoriteContactsKey() as a list of texts. loadRecords() reads them; each change writes the whole set.
    // Identifiers of records a fetch removed stay in the set but yield no record.
    QString favoriteContactsKey() const;
    QSet<QString> localFavContactIds() const { return m_internalFavContactIds; }
    void addContactIdToLocalFav(const QString &recordId);
    void removeContactIdFromFav(const QString &recordId);
    // The local records whose identifier is a favourite, in list order.
    QList<QVXPhonebookRecordPtr> allFavoriteLocalRecord() const;
    // Sends allFavoriteLocalRecord() to the server. The completion hears whether the server took it; there is
    // one slot, so a completion still waiting is replaced (the earlier upload's answer then calls the newer
    // completion, and the later answer finds the slot empty).
    void uploadFavContactIdsWithCompletion(std::function<void(bool)> completion);

    // --- request results ----------------------------------------------------------------------------------
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

    // While one is alive, the SMS user-name index is dropped rather than kept up record by record (the fetch
    // merge changes thousands of records at once); the next look-up that needs it builds it again.
    class BulkChange
    {
    public:
        explicit BulkChange(QVXPhonebookManager &m);
        ~BulkChange();
        BulkChange(const BulkChange &) = delete;
        BulkChange &operator=(const BulkChange &) = delete;

    private:
        QVXPhonebookManager &m_manager;
    };

private:
    struct Entry {
        quint64 seq;
        QVXPhonebookRecord *record;
    };
    using Bucket = QVarLengthArray<Entry, 1>;
    using Index = QHash<QString, Bucket>;

    void phonebookRecordWillChange(QVXPhonebookRecord *record) override;
    void phonebookRecordDidChange(QVXPhonebookRecord *record) override;

    void append(const QVXPhonebookRecordPtr &record);
    void index(QVXPhonebookRecord *record, quint64 seq);
    void unindex(QVXPhonebookRecord *record);
    static void insertInto(Index &index, const QString &key, QVXPhonebookRecord *record, quint64 seq);
    static void removeFrom(Index &index, const QString &key, QVXPhonebookRecord *record);
    template<typename Accept>
    static QVXPhonebookRecord *lastIn(const Index &index, const QString &key, Accept &&accept);
    static QVXPhonebookRecordPtr shared(QVXPhonebookRecord *record);
    std::optional<quint64> seqOf(const QVXPhonebookRecord *record) const { return record->observerTag(this); }

    // The SMS user names a record answers to under the match rule.
    static QStringList smsMatchKeys(const QVXPhonebookRecord &record);
    void ensureSmsIndex() const;
    void dropSmsIndex() const;

    void postFetched();
    void removeAllRecords();
    struct LoadedPhonebook;
    struct LoadState;
    static std::unique_ptr<LoadedPhonebook> readCache(const QString &recordsPath, const QString &groupsPath,
                                                      QVXPhonebookRecordObserver *observer);
    void finishLoad(const std::shared_ptr<LoadState> &load);
    void takeLoaded(LoadedPhonebook &loaded);
    std::shared_ptr<LoadState> m_load;
    bool m_saveAfterLoad = false;
    bool m_fetchAfterLoad = false;
    // The root of a hierarchy over these records and the mapping of its groups (rebuildGroupHierarchy()).
    struct Hierarchy {
        QVXPhonebookGroupPtr root;
        QHash<qint64, QVXPhonebookGroupPtr> mapping;
    };
    struct Slot;
    static Hierarchy buildHierarchy(const std::vector<Slot> &list, const QList<QVXPhonebookGroupPtr> &topLevelGroups);
    static void indexInto(Index &byId, Index &byImUser, Index &byPhone, Index &byExternalIm,
                          QVXPhonebookRecord *record, quint64 seq);
    void loadFavContactIds();
    void storeFavContactIds();
    // Answers whether the request was a favourites upload (and then hands its outcome to the completion).
    bool finishFavUpload(QVXNetworkRequest *request, bool success);

    std::shared_ptr<const QVXUserProfile> m_profile;
    QString m_path;
    // The background writes of the cache, and the number of the newest one asked for.
    std::unique_ptr<tarnel::PooledSerialQueue> m_saveQueue;
    // The newest background write while its copy is being taken: the records, and their copies so far.
    struct PendingSave {
        QString file;
        quint64 generation = 0;
        QList<QVXPhonebookRecordPtr> records;
        QList<QVXPhonebookRecordPtr> snapshot;
    };
    std::unique_ptr<PendingSave> m_pendingSave;
    void copySaveSlice(quint64 generation, bool all);
    void ensureSaveQueue();
    quint64 m_fetchGeneration = 0; // the newest fetch whose records are being made
    std::shared_ptr<std::atomic<quint64>> m_saveGeneration;

    // The list, in the order records were added: each has a growing sequence number (also kept with the
    // record as its observer tag), so "added last" is the larger number. A removed record leaves a hole that
    // is closed once holes are many; the numbers never change.
    struct Slot {
        quint64 seq;
        QVXPhonebookRecordPtr record; // null: removed
    };
    std::vector<Slot> m_list;
    qsizetype m_removed = 0;
    quint64 m_nextSeq = 1;
    QVXPhonebookRecordPtr recordWithSeq(quint64 seq) const;

    // A merge is worked out from the local records' identifiers alone (any thread) as steps: `seq` 0 adds
    // fetched[`fetched`]; `fetched` -1 removes the record numbered `seq`; both: updates it from the fetched one.
    struct LocalId {
        quint64 seq;
        QString recordId;
    };
    struct MergeStep {
        quint64 seq;
        qsizetype fetched;
    };
    static std::vector<MergeStep> planMerge(std::vector<LocalId> local, const QList<QVXPhonebookRecordPtr> &fetched);
    struct BackgroundMerge;
    // The merge of the fetch taken last (what was done to the list since it was asked stays).
    void mergeFetchedInBackground(QList<QVXPhonebookRecordPtr> fetched, QList<QVXPhonebookGroupPtr> groups);
    // Takes a step; `merge` (when the merge is one over turns) holds what others did to the list meanwhile.
    void takeMergeStep(const MergeStep &step, const QList<QVXPhonebookRecordPtr> &fetched,
                       const BackgroundMerge *merge);
    void listIdsForMerge(quint64 generation);
    void applyMerge(quint64 generation);
    void finishMerge();
    std::unique_ptr<BackgroundMerge> m_merge;
    bool m_applyingMerge = false; // the record changes heard now are the merge's own
    // What was done to the list other than by a fetch, by record identifier, since the fetches on their way
    // were asked.
    struct RecordChange {
        bool added = false;
        bool removed = false;
        bool edited = false;
    };
    ListReplies<QString, RecordChange> m_fetches;
    QHash<const QVXNetworkRequest *, quint64> m_fetchesOnTheirWay; // by the number they were sent as

    Index m_byId;         // recordId, any record
    Index m_byImUser;     // imUser, any record
    Index m_byPhone;      // phoneNum, any record (look-ups take local ones)
    Index m_byExternalIm; // externalImUsername, any record
    std::shared_ptr<PhonebookNames> m_names = std::make_shared<PhonebookNames>(); // for other threads
    // Built on first need: formatting every number of a large phonebook costs far more than loading it.
    mutable std::optional<Index> m_bySmsUsername;
    mutable QHash<const QVXPhonebookRecord *, QStringList> m_smsKeysOf;
    int m_bulk = 0;

    QSet<QString> m_internalFavContactIds;
    std::function<void(bool)> m_uploadFavContactCompletion;

    QVXPhonebookGroupPtr m_root;
    QHash<qint64, QVXPhonebookGroupPtr> m_groupMapping;
};

} // namespace tarnel
