#pragma once

#include "directory/ContactOutlineModel.h"
#include "directory/QVKMainScreenSearchFilter.h"
#include "directory/QVXPhonebookRecord.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

Q_DECLARE_METATYPE(tarnel::QVXPhonebookRecordPtr)

namespace tarnel {

class QVXPhonebookManager;

// The number rows of a record: the direct, mobile and other number, each only when not empty, labelled with
// the localised texts of "com.corvanta.contact.detail.direct-number", "…mobile-number" and "…other-number".
// The SMS number and the fax are never number rows.
QList<PhoneNumberRow> phoneNumberRows(const QVXPhonebookRecord &record);

// The server phonebook as a list: the local records of the phonebook manager filed into sections ("#",
// "A" to "Z", the kana rows in a Japanese interface), or, while the user searches, the matching records.
//
// Owners (the phonebook split view, the contact picker with number expansion, the main search) set the
// manager, call reloadPhonebookRecords() when the phonebook changes, and set isSearching from whether their
// search text is empty while they search with the same text. The model's rows follow isSearching alone.
//
// A record is filed by the user's display order: given name first files it under the given name's
// pronunciation, else the given name; family name first under the family name's pronunciation, else the
// family name. A record without the given (or family) name is in no section but is still found by the
// searches. Sections and results are in phonebook sort order.
//
// A reload signals what changed (records added, removed, moved, changed), never a reset, so a view keeps its
// selection across a refresh; the search results are left as they are (a record a reload changed is
// signalled there too). Searches read each record's search text, made behind the list after the reload that
// found the record new or changed (or by a search that comes first), so owners reload after every change.
//
// Screens reload in the background (reloadPhonebookRecordsInBackground()): no turn of the event loop then
// holds more than a slice of the records. The records are the main thread's and are changed in place, so a
// worker never reads them: the main thread copies their fields, a slice per turn, and the worker prepares,
// sorts and files those copies and makes their search texts; the main thread swaps the result in at once.
//
// Main thread only.
class QVCorvantaContacts : public ContactOutlineModel
{
    Q_OBJECT
public:
    enum SourceRole {
        RecordRole = FirstSourceRole // QVXPhonebookRecordPtr, record rows
    };

    explicit QVCorvantaContacts(QObject *parent = nullptr);
    ~QVCorvantaContacts() override;

    QVXPhonebookManager *phonebookManager() const;
    void setPhonebookManager(QVXPhonebookManager *manager);

    // Every local record as of the last reload, in the manager's order.
    const QList<QVXPhonebookRecordPtr> &contacts() const { return m_contacts; }
    // The sections: title → records in phonebook sort order.
    QHash<QString, QList<QVXPhonebookRecordPtr>> contactsWithIndex() const;
    // The records of the last search, in phonebook sort order.
    const QList<QVXPhonebookRecordPtr> &searchResults() const { return m_searchResults; }

    bool isSearching() const { return showsResults(); }
    void setIsSearching(bool searching) { setShowsResults(searching); }

    // Takes the manager's local records and files them again, at once. Without a manager nothing changes.
    void reloadPhonebookRecords();
    // The same without a long pass of the main thread: a phonebook of up to kReloadSlice records (chat-only
    // ones counted) is reloaded at once; a larger one's records are taken from the manager and their fields
    // copied up to kReloadSlice records per turn of the event loop (fewer when the turn's time, TurnBudget, is
    // spent first), the first slice at once; a record removed before its slice is left out, one added after
    // the start waits for the next reload. The copies are prepared, sorted,
    // filed and made searchable on a worker, and swapped in in one step. Until then the list, contacts() and
    // the searches answer as the last reload left them, and a search asked meanwhile is made again over the
    // new list when it lands. A newer reload of either kind outdates one under way.
    void reloadPhonebookRecordsInBackground();
    // A reload started in the background has not landed yet.
    bool isReloading() const { return m_pendingReload != nullptr; }
    static constexpr qsizetype kReloadSlice = 2000;
    // Between two slices: a timer, not a posted call. Posted calls one after the other ran before the event
    // loop's timers and input got a turn, so a stretch of slices held it as long as one pass of them all.
    static constexpr int kSliceDelayMs = 1;
    // The list's search, over all sixteen fields. The empty keyword empties the results.
    void searchPhonebookRecords(const QString &keyword);
    // The main window's search: all sixteen fields, the names, the numbers or the e-mail address; the chat
    // filter finds nothing here.
    void searchPhonebookRecords(const QString &keyword, QVKMainScreenSearchFilter filter);

    // Search texts are still being made behind the list (on a worker thread, from a copy of the records'
    // fields taken by the reload); a search that comes first makes the rest at once.
    // A reload under way in the background makes them too.
    bool isPreparingSearch() const { return m_preparingSearch || isReloading(); }

    // The record of a record row; null for any other row.
    QVXPhonebookRecordPtr recordAt(const QModelIndex &index) const;
    // The first row of the record in the shape shown (sections or results); invalid when it has none.
    QModelIndex indexOfRecord(const QVXPhonebookRecord *record) const;

signals:
    // A reload has landed (at once or from the background); a search asked while it was under way has been made
    // again over the new list.
    void reloaded();

protected:
    QVariant personData(Key key, int role) const override;
    bool numberRowsOnlyWhenExpanded() const override { return true; }
    QList<PhoneNumberRow> numberRowsOf(Key key) const override;

private:
    // What a reload keeps of a record: its row and its sort key (the record is the row's key; m_contacts holds
    // it at the same index).
    struct Prepared {
        Entry entry; // what a row of the record holds (number rows only while they are expanded)
        // The phonebook sort fields joined by U+0000: one comparison of keys orders two records as comparing
        // field by field does (when no field holds U+0000 itself).
        QString sortKey;
        bool sortKeyExact = true;
        QString title; // its section's, worked out afresh by every reload
    };
    // A record's search text: the folded fields joined by a separator no keyword holds, grouped so that each
    // filter reads one stretch of it (names, numbers, e-mail, the rest). Made behind the list (a slice of
    // records per turn of the event loop), by a search that comes first, or by a background reload; null
    // until then.
    struct SearchText {
        QString haystack;
        int namesEnd = 0;
        int numbersEnd = 0;
        int emailEnd = 0;
    };
    // The fields a reload reads of a record, copied (another thread may read the copies): first the sixteen
    // searched ones in haystack order (the five names, the five numbers, the e-mail address and the five
    // others), then the identifier, the record type and the chat user, which only the fingerprint reads.
    static constexpr int kSearchFieldCount = 16;
    static constexpr int kRecordFieldCount = 19;
    using RecordFields = std::array<QString, kRecordFieldCount>;
    static RecordFields fieldsOf(const QVXPhonebookRecord &r);
    static void prepareSearchText(SearchText &t, const RecordFields &fields);

    // One reload's work, from the copied fields to the filed sections; it reads no record, so it runs on a
    // worker as well as on the main thread.
    struct ReloadWork {
        std::vector<Key> keys; // the records, in the manager's order
        std::vector<RecordFields> fields;
        // The last reload's, where the settings below are the ones it was made with (otherwise empty).
        QList<Prepared> previous;
        QList<SearchText> previousTexts;
        std::vector<qsizetype> previousOrder;
        bool mayMovePrevious = false; // nobody else holds previousTexts
        QStringList labels;           // the texts of the direct, mobile and other number
        bool expand = false;          // number rows are made
        QStringList sortDescriptors;
        int nameOrder = 0;
        bool japanese = false;
        bool makeTexts = false; // every search text is made (otherwise only carried over)

        QList<Prepared> prepared;
        QList<SearchText> texts;
        std::vector<qsizetype> order; // prepared's indexes in phonebook sort order
        QList<Section> sections;
    };
    static void runReload(ReloadWork &work);
    // The work's settings and the last reload's results, read on the main thread.
    std::shared_ptr<ReloadWork> newReloadWork();
    // Takes over a finished reload of `records`.
    void installReload(QList<QVXPhonebookRecordPtr> records, ReloadWork &work);
    void copyReloadFields(quint64 job);
    void landReload(quint64 job, const std::shared_ptr<ReloadWork> &work);

    // Hands the records without a search text to a worker thread, up to kSearchFieldSlice records (and a turn's
    // time) per turn of the
    // event loop; their texts come back on the main thread.
    void startSearchTexts();
    void copySearchFields(quint64 job, size_t from);
    void finishSearchTexts();
    static constexpr size_t kSearchFieldSlice = 2000;
    // Makes the search text of the records that have none yet, at most `limit` of them; true when every record
    // has one.
    bool makeSearchTexts(size_t limit);
    Entry entryOf(const QVXPhonebookRecordPtr &record, const QStringList &labels) const;
    void search(const QString &keyword, QVKMainScreenSearchFilter filter);
    void publishResults(QList<QVXPhonebookRecordPtr> results, QList<Entry> entries);

    QPointer<QVXPhonebookManager> m_manager;
    QList<QVXPhonebookRecordPtr> m_contacts;
    // The local records, in the manager's order (implicitly shared: a background reload reads them while the
    // main thread goes on).
    QList<Prepared> m_prepared;
    // Their search texts, index for index (empty until the first is made), and where the slices go on from.
    QList<SearchText> m_searchTexts;
    size_t m_searchTextsFrom = 0;
    bool m_preparingSearch = false;
    quint64 m_searchTextJob = 0; // the worker's job whose texts are awaited; a newer reload outdates it
    bool m_searchTextsCopied = false; // every slice of the job's fields is handed to the worker
    int m_searchTextSlicesOut = 0;    // slices handed over whose texts have not come back
    // m_prepared's indexes in phonebook sort order. A refresh reuses what was prepared for a record that did
    // not change, and starts from this order, which is usually still sorted.
    std::vector<qsizetype> m_order;
    QStringList m_numberLabels;
    QStringList m_sortFields;
    bool m_preparedNumbers = false; // number rows were prepared (they were expanded)
    QList<QVXPhonebookRecordPtr> m_searchResults;

    // The background reload under way: the records taken so far (their fields copied), the manager's record
    // numbers still to take (from `next` up to `end`), and its work.
    struct PendingReload {
        QPointer<QVXPhonebookManager> manager;
        QList<QVXPhonebookRecordPtr> records;
        quint64 next = 0;
        quint64 end = 0;
        std::shared_ptr<ReloadWork> work;
    };
    std::unique_ptr<PendingReload> m_pendingReload;
    quint64 m_reloadJob = 0; // the newest reload; a background one that is not it is dropped
    // The last search asked while a background reload was under way, made again when it lands.
    std::optional<std::pair<QString, QVKMainScreenSearchFilter>> m_searchAgain;
};

} // namespace tarnel
