#pragma once

#include "directory/ContactStoreProvider.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/LocalContact.h"
#include "foundation/net/QVXRequestRunner.h"

#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel {

class ExitWait;

class ContactOutlineModel;
class QVCorvantaContacts;
class QVKCorporateContacts;
class QVLocalContacts;
class QVXUserProfile;

// The directory's three contact sources, by their raw values.
enum class QVKPhonebookContactType { corvanta = 0, corporate = 1, local = 2 };

// The localisation key of a source's segment label.
QString segmentLabelKey(QVKPhonebookContactType type);
// The sources an account may choose, in segment order: the server phonebook when it may view it, the
// corporate directory when it may view that, and always the address book.
QList<QVKPhonebookContactType> phonebookContactTypes(const QVXUserProfile *profile);

// Places a call; false when it could not be placed (no engine). The screens build it from the session's call
// manager, so nothing here names the SIP library.
using PlaceCall = std::function<bool(const QString &number, const QString &displayName, bool video)>;

// How the list's columns are laid out for a pane width W: with the detail shown, the name and number columns
// each take a quarter of W (the list at least 350, the detail half of W); without it, W / min(n, 4) with n the
// whole number of 250-point columns that fit, at least one, and the e-mail column only when four fit. No layout
// while the width is not positive (the pane is not laid out yet).
struct PhonebookColumnLayout {
    bool valid = false;
    double columnWidth = 0;
    bool showsCompany = false;
    bool showsEmail = false;
    double listMinimum = 0;
    double detailMinimum = 0;
};
PhonebookColumnLayout phonebookColumnLayout(double width, bool showsDetail);

// A source switched to starts without a search: the phonebook's or the address book's list whole, the
// corporate results emptied until the next search.
void clearSourceSearch(QVKPhonebookContactType type, QVCorvantaContacts *corvanta, QVLocalContacts *local,
                       QVKCorporateContacts *corporate);

// The phonebook tab's body without a window: the three sources, which one is shown, the searches, what the
// detail pane shows, and the add, update and delete requests of the server phonebook with their results.
//
// Edits never touch the shared record before the server agrees: the form hands over a copy, and only a
// successful update copies its values into the phonebook's record and saves the cache; a rejected or failed
// request leaves record and cache as they were and is told through requestFailed(). Add, edit and delete are
// offered only where the account's permissions allow them (the server still judges each request).
//
// Main thread only.
class PhonebookSplit : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<const QVXUserProfile> userProfile;
        QPointer<QVXPhonebookManager> phonebookManager;
        QPointer<ContactStoreProvider> contactStoreProvider;
        QPointer<QVKAvatarManager> avatarManager;
        PlaceCall placeCall;
    };

    // What the detail pane shows.
    enum class Detail { none, record, localContact };

    explicit PhonebookSplit(QObject *parent = nullptr);
    ~PhonebookSplit() override;

    // Hands the sources over (the corporate directory is made anew with the account's token) and loads the
    // server phonebook and the address book.
    void setSources(Sources sources);
    const Sources &sources() const { return m_sources; }

    QVCorvantaContacts *corvantaContacts() const { return m_corvanta; }
    QVLocalContacts *localContacts() const { return m_local; }
    QVKCorporateContacts *corporateContacts() const { return m_corporate; }

    // The source shown and its list.
    QVKPhonebookContactType contactType() const { return m_type; }
    ContactOutlineModel *currentModel() const;
    // Shows another source: the detail closes, that source's search is emptied and its list shown unfiltered.
    void setContactType(QVKPhonebookContactType type);

    // The corporate hint while the corporate directory is shown and no search has been started; else empty.
    QString messageText() const { return m_message; }
    // A corporate search is running.
    bool isSearchingCorporate() const { return m_corporateSearching; }

    bool isSearching() const { return m_isSearching; }
    void setIsSearching(bool searching) { m_isSearching = searching; }
    // Filters the server phonebook or the address book as the user types; the corporate directory waits for
    // Return.
    void setSearchingKeyword(const QString &keyword);
    // Return in the search field: searches the corporate directory while it is shown, else nothing.
    void searchCorporateContacts(const QString &keyword);
    // Asks for the corporate directory's next page (the "show more" row came into view).
    void loadNextCorporatePage();

    // ---- The detail pane.
    Detail detail() const { return m_detail; }
    const QVXPhonebookRecordPtr &detailRecord() const { return m_detailRecord; }
    const std::optional<LocalContact> &detailContact() const { return m_detailContact; }
    void showRecordDetail(const QVXPhonebookRecordPtr &record);
    void showLocalContactDetail(const LocalContact &contact);
    void closeDetail();
    // A click on a row: a record or an address-book contact opens its detail; sections, number rows and the
    // "show more" row open nothing. True when something opened.
    bool activate(const QModelIndex &index);
    // Where a record or contact is in the shown list (invalid when it is not listed).
    QModelIndex indexOfRecord(const QVXPhonebookRecordPtr &record) const;
    QModelIndex indexOfLocalContact(const QString &identifier) const;

    // ---- Edits of the server phonebook (its own personal records, type "User").
    bool canAdd() const;
    bool canEdit(const QVXPhonebookRecord &record) const;
    bool canDelete(const QVXPhonebookRecord &record) const;
    // Asks the screen for the edit form: a null record for a new entry.
    void showEditContact(const QVXPhonebookRecordPtr &record);
    // The form's save: `edited` is the form's own copy; `original` the phonebook's record it edits (null for a
    // new entry). Sends the add or update request. False when nothing was sent (no token, not allowed).
    bool saveContact(const QVXPhonebookRecordPtr &edited, const QVXPhonebookRecordPtr &original);
    // Asks the screen to confirm a deletion.
    void confirmDeleteContact(const QVXPhonebookRecordPtr &record);
    // The confirmed deletion: sends the request and takes the record out of the favourites at once.
    bool deleteContact(const QVXPhonebookRecordPtr &record);
    // Requests sent and not answered yet.
    int requestsInFlight() const { return m_requests.inFlight(); }
    // A change of a record sent and not answered yet (up to the network's time-out). While one runs the
    // record takes no other edit or deletion, and while an add runs no other add: one press, one request.
    enum class PendingChange { none, update, deletion };
    PendingChange pendingChange(const QVXPhonebookRecordPtr &record) const;
    bool isAddPending() const { return m_pendingAdds > 0; }
    // An app-wide exit (quit, sign-out) while the user's changes are on their way waits for their answers:
    // `answer(true)` at once when none is, else once the last is answered, if every one was taken; a change
    // that failed or got no answer in time has been told (requestFailed) and the exit stops there
    // (`answer(false)`), so nothing typed goes without a word. The wait is bounded and the user may leave it
    // (exitWait(): the exit then goes on without the answer) or stay. A newer exit joins the wait under way.
    void askToEnd(std::function<void(bool proceed)> answer);
    ExitWait &exitWait() { return *m_endWait; }

    // ---- Favourites and calls.
    bool isFavorite(const QVXPhonebookRecord &record) const;
    // A phonebook entry (it has an identifier) of an account that may view the phonebook: favourites are
    // phonebook data the server keeps for it.
    bool canFavorite(const QVXPhonebookRecord &record) const;
    void setFavorite(const QVXPhonebookRecord &record, bool favorite);
    // A call from a number of a list row: named by the row's record when there is one.
    bool callNumber(const QString &number, const QVXPhonebookRecordPtr &record, bool video) const;

signals:
    void contactTypeChanged();
    void messageChanged();
    void corporateSearchingChanged(bool searching);
    void detailChanged();
    // The record the detail shows after an add or an edit is now listed (a large phonebook lists it a moment
    // after the detail opens): its row can be selected and scrolled to.
    void detailRowListed();
    void editContactRequested(const tarnel::QVXPhonebookRecordPtr &record);
    void deleteConfirmationRequested(const tarnel::QVXPhonebookRecordPtr &record);
    // A request the server refused or that failed; the text tells the user.
    void requestFailed(const QString &message);
    // An edit, add or deletion was sent or got its answer.
    void pendingChangesChanged();
    // The outline should scroll to the top (a new search text).
    void scrollToTopRequested();

private:
    void didAdd(const QVXPhonebookRecordPtr &created);
    void didUpdate(const QVXPhonebookRecordPtr &original, const QVXPhonebookRecord &updated);
    void didDelete(const QVXPhonebookRecordPtr &record);
    // A refusal: the text under `key` tells the user; a request that got no answer in time says so instead.
    void editFailed(const QString &key, const QVXNetworkRequest &request);
    void setPending(const QVXPhonebookRecordPtr &record, PendingChange change);
    bool isOwnPersonalRecord(const QVXPhonebookRecord &record) const;
    void reloadCorvanta();
    void afterEdit();
    void setMessage(const QString &text);
    void setCorporateSearching(bool searching);
    QString token() const;

    Sources m_sources;
    QVCorvantaContacts *m_corvanta = nullptr;
    QVLocalContacts *m_local = nullptr;
    QVKCorporateContacts *m_corporate = nullptr;
    QVKPhonebookContactType m_type = QVKPhonebookContactType::local;
    QString m_message;
    bool m_corporateSearching = false;
    bool m_isSearching = false;
    QString m_keyword;
    Detail m_detail = Detail::none;
    QVXPhonebookRecordPtr m_detailRecord;
    // An added or edited record shown before the list has it: its row is selected once a reload lists it.
    QVXPhonebookRecordPtr m_rowToShow;
    std::optional<LocalContact> m_detailContact;
    std::vector<std::pair<QVXPhonebookRecordPtr, PendingChange>> m_pending;
    int m_pendingAdds = 0;
    // The exit waiting for the changes on their way, and whether one of them failed meanwhile.
    ExitWait *m_endWait = nullptr;
    bool m_endRefused = false;
    void settleEnd();
    QVXRequestRunner m_requests;
};

// The phonebook tab's toolbar without a window: the segments the account allows, the search field's text and
// search mode, and the add and refresh buttons, over the split view's logic.
class PhonebookTab : public QObject
{
    Q_OBJECT
public:
    explicit PhonebookTab(QObject *parent = nullptr);

    PhonebookSplit &split() { return *m_split; }
    // Builds the segments from the account and shows the first.
    void setSources(PhonebookSplit::Sources sources);

    const QList<QVKPhonebookContactType> &contactTypes() const { return m_types; }
    int selectedSegment() const { return m_selected; }
    // Segment change: empties the search text, leaves search mode and shows that segment's source.
    void selectSegment(int index);
    // Add and refresh: only while the server phonebook is shown (add also needs the add permission).
    bool showsAddButton() const;
    bool showsRefreshButton() const;

    QString searchText() const { return m_text; }
    void setSearchText(const QString &text);
    // Return in the search field: the corporate search with the text (even an empty one) while the corporate
    // directory is shown; the key is always consumed.
    void returnPressed();
    void refresh();
    // The add button: an empty edit form while the server phonebook is shown.
    void addNewContact();

    // The main search's hits: the hit's segment (when the account has it), then its detail.
    void showPhonebookRecord(const QVXPhonebookRecordPtr &record);
    void showLocalContact(const LocalContact &contact);

signals:
    void segmentsChanged();
    void selectedSegmentChanged(int index);
    void searchTextChanged(const QString &text);

private:
    void showType(QVKPhonebookContactType type);

    PhonebookSplit *m_split;
    QList<QVKPhonebookContactType> m_types;
    int m_selected = 0;
    QString m_text;
};

} // namespace tarnel
