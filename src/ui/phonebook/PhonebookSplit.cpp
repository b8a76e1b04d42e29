/*
 * Runs the phonebook tab. PhonebookSplit owns the three source models and keeps the shown source,
 * the search keyword, the detail pane and the server edits with their pending bookkeeping.
 * PhonebookTab sits above it: it works out the segments from the profile and turns segment
 * choices, search text and Return into calls on the split. Each add, update or delete marks its
 * record pending before the request starts and unmarks it in both completions. askToEnd and
 * settleEnd hold an exit in ExitWait until nothing is pending. Free functions give segment label
 * keys, the segment list, the column layout, and clear one source's search.
 */
#include "ui/phonebook/PhonebookSplit.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "directory/ContactStoreLookup.h"
#include "directory/DirectoryEvents.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKCorporateContacts.h"
#include "directory/QVLocalContacts.h"
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXDeletePhonebookRecordRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXSetPhonebookRecordRequest.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/net/QVXNetworkError.h"
#include "ui/common/ExitWait.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tarnel {

namespace {
// Every message of this file is logged under this one logger.
const Logger kPhonebookSplitLog("Phonebook");
} // namespace

// Maps each type to its localization key; a value outside the three gives an empty key.
QString segmentLabelKey(QVKPhonebookContactType type)
{
    switch (type) {
    case QVKPhonebookContactType::corvanta: return QStringLiteral("com.corvanta.tarnel.phonebook.contactType.corvanta");
    case QVKPhonebookContactType::corporate:
        return QStringLiteral("com.corvanta.tarnel.phonebook.contactType.corporate");
    case QVKPhonebookContactType::local: return QStringLiteral("com.corvanta.tarnel.phonebook.contactType.phone");
    }
    return QString();
}

// The order is fixed: corvanta if the profile allows the phonebook, corporate if it allows the
// corporate phonebook, and local always last. A null profile gives just local, so the list is
// never empty.
QList<QVKPhonebookContactType> phonebookContactTypes(const QVXUserProfile *profile)
{
    QList<QVKPhonebookContactType> types;
    if (profile && profile->allowPhonebook())
        types.append(QVKPhonebookContactType::corvanta);
    if (profile && profile->allowCorporatePhonebook())
        types.append(QVKPhonebookContactType::corporate);
    types.append(QVKPhonebookContactType::local);
    return types;
}

PhonebookColumnLayout phonebookColumnLayout(double width, bool showsDetail)
{
    PhonebookColumnLayout layout;
    // The negated test also rejects NaN along with zero and negative widths, and the invalid
    // default layout is returned.
    if (!(width > 0))
        return layout;
    layout.valid = true;
    // With the detail shown, the detail takes half the width and each list column a quarter: 1200
    // gives a 600 detail and 300 columns.
    if (showsDetail) {
        layout.listMinimum = 350;
        layout.detailMinimum = width * 0.5;
        layout.columnWidth = width * 0.5 * 0.5;
        return layout;
    }
    // A pane narrower than one 250-point column still gets one column, never a division by zero.
    const int fits = std::max(1, int(std::floor(width / 250)));
    // At most four columns share the width: 900 gives 3 columns of 300 with no e-mail, 1100 gives
    // 4 of 275 with e-mail, and 2000 still divides by 4, giving 500.
    layout.columnWidth = width / std::min(fits, 4);
    layout.showsCompany = true;
    layout.showsEmail = fits > 3;
    return layout;
}

// ---- PhonebookSplit ------------------------------------------------------------------------------------

PhonebookSplit::PhonebookSplit(QObject *parent)
    : QObject(parent), m_corvanta(new QVCorvantaContacts(this)), m_local(new QVLocalContacts(this)),
      m_corporate(new QVKCorporateContacts(QString(), this))
{
    // ExitWait holds the answer askToEnd was given until the pending changes settle.
    m_endWait = new ExitWait(this);
    auto *events = new DirectoryEvents(this);
    connect(events, &DirectoryEvents::localContactsFetched, this, [this] { m_local->reloadLocalContacts(); });
    // A row waiting to be selected after an edit is announced only when the detail still shows
    // that record, corvanta is shown and the reloaded list now holds it; otherwise it keeps
    // waiting.
    connect(m_corvanta, &QVCorvantaContacts::reloaded, this, [this] {
        if (!m_rowToShow || m_detail != Detail::record || m_detailRecord != m_rowToShow
            || m_type != QVKPhonebookContactType::corvanta || !indexOfRecord(m_rowToShow).isValid())
            return;
        m_rowToShow.reset();
        emit detailRowListed();
    });
    // After every fetch the list reloads, and a detail whose record id the manager no longer knows
    // is closed.
    connect(events, &DirectoryEvents::phonebookRecordsFetched, this, [this] {
        m_corvanta->reloadPhonebookRecordsInBackground();
        // A phonebook record the detail shows may be gone after a fetch.
        if (m_detail == Detail::record && m_type == QVKPhonebookContactType::corvanta && m_sources.phonebookManager
            && !m_sources.phonebookManager->recordWithId(m_detailRecord->recordId()))
            closeDetail();
    });
}

PhonebookSplit::~PhonebookSplit() = default; // an exit still waiting goes on without the tab (ExitWait)

void PhonebookSplit::setSources(Sources sources)
{
    m_sources = std::move(sources);
    m_corvanta->setPhonebookManager(m_sources.phonebookManager);
    m_local->setContactStoreProvider(m_sources.contactStoreProvider);
    // The corporate model is replaced only when the account token changed.
    const QString accountToken = token();
    if (m_corporate->token() != accountToken) {
        // This is read before the swap, while m_corporate is still the old model;
        // contactTypeChanged then lets views take the new one before the old is deleted from the
        // event loop.
        const bool shown = currentModel() == m_corporate;
        auto *corporate = new QVKCorporateContacts(accountToken, this);
        std::swap(corporate, m_corporate);
        if (shown)
            emit contactTypeChanged();
        corporate->deleteLater();
    }
    // Both other sources reload on every call, even when the services are the same.
    m_corvanta->reloadPhonebookRecordsInBackground();
    m_local->reloadLocalContacts();
}

QString PhonebookSplit::token() const
{
    // Without a profile the token is empty.
    return m_sources.userProfile ? m_sources.userProfile->networkToken() : QString();
}

ContactOutlineModel *PhonebookSplit::currentModel() const
{
    switch (m_type) {
    case QVKPhonebookContactType::corvanta: return m_corvanta;
    case QVKPhonebookContactType::corporate: return m_corporate;
    case QVKPhonebookContactType::local: return m_local;
    }
    // Reached only for a value outside the three cases.
    return m_local;
}

void PhonebookSplit::setContactType(QVKPhonebookContactType type)
{
    // The detail and the corporate spinner belong to the old source, so they are cleared before
    // the type changes.
    closeDetail();
    setCorporateSearching(false);
    m_type = type;
    clearSourceSearch(type, m_corvanta, m_local, m_corporate);
    // Only the corporate source shows a hint until it is searched; any other source clears the
    // message.
    setMessage(type == QVKPhonebookContactType::corporate
                   ? localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.corporate.hint"))
                   : QString());
    emit contactTypeChanged();
}

void PhonebookSplit::setMessage(const QString &text)
{
    // Both setters emit only on a real change.
    if (m_message == text)
        return;
    m_message = text;
    emit messageChanged();
}

void PhonebookSplit::setCorporateSearching(bool searching)
{
    if (m_corporateSearching == searching)
        return;
    m_corporateSearching = searching;
    emit corporateSearchingChanged(searching);
}

void PhonebookSplit::setSearchingKeyword(const QString &keyword)
{
    // The keyword is kept so afterEdit can run the same search again.
    m_keyword = keyword;
    switch (m_type) {
    case QVKPhonebookContactType::corvanta:
        m_corvanta->setIsSearching(!keyword.isEmpty());
        m_corvanta->searchPhonebookRecords(keyword);
        break;
    case QVKPhonebookContactType::local:
        m_local->setIsSearching(!keyword.isEmpty());
        m_local->searchLocalContacts(keyword);
        break;
    case QVKPhonebookContactType::corporate: break;
    }
    // The list scrolls to the top for every keyword, including the corporate case where nothing is
    // filtered.
    emit scrollToTopRequested();
}

void PhonebookSplit::searchCorporateContacts(const QString &keyword)
{
    // Return does nothing outside the corporate source.
    if (m_type != QVKPhonebookContactType::corporate)
        return;
    // The hint goes away as soon as a search is asked for.
    setMessage(QString());
    setCorporateSearching(true);
    const QPointer<PhonebookSplit> self(this);
    // A null keyword is sent as an empty string.
    m_corporate->search(keyword.isNull() ? QStringLiteral("") : keyword, [self] {
        if (self)
            self->setCorporateSearching(false);
    });
    // Without a token nothing is sent and no completion will come.
    if (!m_corporate->isLoading())
        setCorporateSearching(false);
}

void PhonebookSplit::loadNextCorporatePage()
{
    // No second page while one is loading or when the server reported no more results.
    if (m_type != QVKPhonebookContactType::corporate || m_corporate->isLoading() || !m_corporate->hasMoreResults())
        return;
    m_corporate->loadNextPage([] {});
}

// ---- Detail ---------------------------------------------------------------------------------------------

void PhonebookSplit::showRecordDetail(const QVXPhonebookRecordPtr &record)
{
    // A null record leaves the detail as it was.
    if (!record)
        return;
    m_detail = Detail::record;
    m_detailRecord = record;
    m_detailContact.reset();
    // A row waiting to be selected is dropped once the detail shows a different record.
    if (m_rowToShow != record)
        m_rowToShow.reset();
    emit detailChanged();
}

void PhonebookSplit::showLocalContactDetail(const LocalContact &contact)
{
    m_detail = Detail::localContact;
    m_detailRecord.reset();
    m_detailContact = contact;
    emit detailChanged();
}

void PhonebookSplit::closeDetail()
{
    // No signal when no detail is shown.
    if (m_detail == Detail::none)
        return;
    m_detail = Detail::none;
    m_detailRecord.reset();
    m_detailContact.reset();
    emit detailChanged();
}

bool PhonebookSplit::activate(const QModelIndex &index)
{
    // Only person rows of the shown model open a detail; sections, numbers and show-more rows
    // return false.
    if (!index.isValid() || index.model() != currentModel())
        return false;
    if (currentModel()->itemKind(index) != ContactOutlineModel::PersonItem)
        return false;
    if (m_type == QVKPhonebookContactType::local) {
        if (const auto contact = m_local->contactAt(index)) {
            showLocalContactDetail(*contact);
            return true;
        }
        return false;
    }
    // Phonebook and corporate rows both resolve to a phonebook record; a row that does not resolve
    // returns false.
    const QVXPhonebookRecordPtr record =
        m_type == QVKPhonebookContactType::corvanta ? m_corvanta->recordAt(index) : m_corporate->recordAt(index);
    if (!record)
        return false;
    showRecordDetail(record);
    return true;
}

namespace {
// The first person row of `model` for which `matches` holds, walking sections and results alike.
template<typename Match> QModelIndex findPerson(const ContactOutlineModel *model, Match &&matches)
{
    // The search goes two levels deep: person rows at the top and every child of a section row.
    // Rows of other kinds are skipped.
    const int top = model->rowCount();
    for (int r = 0; r < top; ++r) {
        const QModelIndex row = model->index(r, 0);
        switch (model->itemKind(row)) {
        case ContactOutlineModel::PersonItem:
            if (matches(row))
                return row;
            break;
        case ContactOutlineModel::SectionItem:
            for (int c = 0, n = model->rowCount(row); c < n; ++c) {
                const QModelIndex child = model->index(c, 0, row);
                if (matches(child))
                    return child;
            }
            break;
        default: break;
        }
    }
    return {};
}
} // namespace

QModelIndex PhonebookSplit::indexOfRecord(const QVXPhonebookRecordPtr &record) const
{
    // Address-book rows hold no phonebook records, so the local source never matches.
    if (!record || m_type == QVKPhonebookContactType::local)
        return {};
    if (m_type == QVKPhonebookContactType::corvanta)
        return m_corvanta->indexOfRecord(record.get());
    // Corporate rows are compared by shared pointer, one row after another.
    return findPerson(m_corporate, [&](const QModelIndex &i) { return m_corporate->recordAt(i) == record; });
}

QModelIndex PhonebookSplit::indexOfLocalContact(const QString &identifier) const
{
    if (m_type != QVKPhonebookContactType::local)
        return {};
    // Address-book contacts are matched by identifier, so a fresh copy of the same contact is
    // still found.
    return findPerson(m_local, [&](const QModelIndex &i) {
        const auto contact = m_local->contactAt(i);
        return contact && contact->identifier == identifier;
    });
}

// ---- Edits ----------------------------------------------------------------------------------------------

bool PhonebookSplit::canAdd() const
{
    const auto &profile = m_sources.userProfile;
    // Adding needs a profile and a phonebook manager, and the profile must allow both the
    // phonebook and adding.
    return profile && m_sources.phonebookManager && profile->allowPhonebook() && profile->allowPhonebookAdd();
}

bool PhonebookSplit::isOwnPersonalRecord(const QVXPhonebookRecord &record) const
{
    // Only the phonebook's own entries: a corporate match of the same type is not the user's to change.
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    // The manager's record for that id must be this very object, compared by address, so a copy
    // with the same id does not count.
    return manager && record.recordType() == u"User" && record.isLocal()
        && manager->recordWithId(record.recordId()).get() == &record;
}

bool PhonebookSplit::canEdit(const QVXPhonebookRecord &record) const
{
    const auto &profile = m_sources.userProfile;
    // Editing and deleting need the matching profile permission on top of the record being the
    // user's own.
    return profile && profile->allowPhonebook() && profile->allowPhonebookEdit() && isOwnPersonalRecord(record);
}

bool PhonebookSplit::canDelete(const QVXPhonebookRecord &record) const
{
    const auto &profile = m_sources.userProfile;
    return profile && profile->allowPhonebook() && profile->allowPhonebookDelete() && isOwnPersonalRecord(record);
}

PhonebookSplit::PendingChange PhonebookSplit::pendingChange(const QVXPhonebookRecordPtr &record) const
{
    // A linear scan; a null record is never pending.
    for (const auto &[pending, change] : m_pending)
        if (record && pending == record)
            return change;
    return PendingChange::none;
}

void PhonebookSplit::setPending(const QVXPhonebookRecordPtr &record, PendingChange change)
{
    if (!record) {
        // Adds have no record, so they are counted: +1 when one starts, -1 when it ends, and never
        // below 0.
        m_pendingAdds = std::max(0, m_pendingAdds + (change == PendingChange::none ? -1 : 1));
    } else {
        // A record has at most one entry; a new change replaces the old one and none removes it.
        std::erase_if(m_pending, [&](const auto &entry) { return entry.first == record; });
        if (change != PendingChange::none)
            m_pending.emplace_back(record, change);
    }
    emit pendingChangesChanged();
    // An exit waiting for the answers goes on once the answer's own handling (a failure told) is done.
    if (change == PendingChange::none && m_endWait->isWaiting())
        QTimer::singleShot(0, this, &PhonebookSplit::settleEnd);
}

void PhonebookSplit::askToEnd(std::function<void(bool proceed)> answer)
{
    // With nothing pending the answer is yes at once, and any exit still waiting is ended with no.
    if (m_pending.empty() && m_pendingAdds == 0) {
        m_endWait->end(false); // an earlier exit still waiting is replaced by this one
        if (answer)
            answer(true);
        return;
    }
    // The refusal flag is reset only when a new wait starts, so a failure during an ongoing wait
    // still counts.
    if (!m_endWait->isWaiting())
        m_endRefused = false;
    m_endWait->wait(std::move(answer));
}

void PhonebookSplit::settleEnd()
{
    // It waits until both the record changes and the adds are gone.
    if (!m_endWait->isWaiting() || !m_pending.empty() || m_pendingAdds > 0)
        return;
    // The exit goes ahead only if no change failed during the wait, and the flag is reset for the
    // next one.
    m_endWait->end(!std::exchange(m_endRefused, false));
}

void PhonebookSplit::showEditContact(const QVXPhonebookRecordPtr &record)
{
    // With a record, the edit needs canEdit and no change pending on it; without one, the add
    // needs canAdd and no add pending.
    if (record ? !canEdit(*record) || pendingChange(record) != PendingChange::none : !canAdd() || isAddPending())
        return;
    emit editContactRequested(record);
}

bool PhonebookSplit::saveContact(const QVXPhonebookRecordPtr &edited, const QVXPhonebookRecordPtr &original)
{
    if (!edited || (original ? !canEdit(*original) : !canAdd()))
        return false;
    // One press, one request: a record whose change is still on its way takes no other.
    if (original ? pendingChange(original) != PendingChange::none : isAddPending())
        return false;
    if (original) {
        // The form's copy carries the identifier of the record it edits.
        edited->setRecordId(original->recordId());
        auto request = QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>(token(), edited);
        // When no request can be built, nothing is marked pending and the save reports false.
        if (!request)
            return false;
        // One attempt only, so a failure is reported rather than retried.
        request->setNumberOfAttemptsLeft(1);
        // Marked before the request starts, so the form and the exit see it at once; it is
        // unmarked again if the start fails.
        setPending(original, PendingChange::update);
        const bool started = m_requests.start(
            request,
            [this, original](QVXSetPhonebookRecordRequest &set) {
                // The mark is lifted before the result is applied, so the detail shown afterwards
                // is editable again.
                setPending(original, PendingChange::none);
                didUpdate(original, *set.record());
            },
            [this, original](QVXSetPhonebookRecordRequest &set) {
                setPending(original, PendingChange::none);
                editFailed(QStringLiteral("com.corvanta.tarnel.phonebook.editContact.failed"), set);
            });
        if (!started)
            setPending(original, PendingChange::none);
        return started;
    }
    auto request = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(token(), edited);
    if (!request)
        return false;
    request->setNumberOfAttemptsLeft(1);
    // The add counter rises before the start and falls in either completion or when the start
    // fails.
    setPending(nullptr, PendingChange::update);
    const bool started = m_requests.start(
        request,
        [this](QVXAddPhonebookRecordRequest &add) {
            setPending(nullptr, PendingChange::none);
            didAdd(add.resultPhonebookRecord());
        },
        [this](QVXAddPhonebookRecordRequest &add) {
            setPending(nullptr, PendingChange::none);
            editFailed(QStringLiteral("com.corvanta.tarnel.phonebook.addContact.failed"), add);
        });
    if (!started)
        setPending(nullptr, PendingChange::none);
    return started;
}

void PhonebookSplit::confirmDeleteContact(const QVXPhonebookRecordPtr &record)
{
    // The same checks as deleteContact, so no confirmation is asked for a delete that would be
    // refused.
    if (record && canDelete(*record) && pendingChange(record) == PendingChange::none)
        emit deleteConfirmationRequested(record);
}

bool PhonebookSplit::deleteContact(const QVXPhonebookRecordPtr &record)
{
    // A delete needs the permission, the record as the user's own, and no change already on its
    // way for it.
    if (!record || !canDelete(*record) || pendingChange(record) != PendingChange::none)
        return false;
    auto request = QVXNetworkTokenRequest::create<QVXDeletePhonebookRecordRequest>(token(), record);
    if (!request)
        return false;
    // Marked pending before the request starts, so a second press finds it busy.
    setPending(record, PendingChange::deletion);
    const bool started = m_requests.start(
        request,
        [this, record](QVXDeletePhonebookRecordRequest &del) {
            setPending(record, PendingChange::none);
            didDelete(del.record());
        },
        [this, record](QVXDeletePhonebookRecordRequest &del) {
            setPending(record, PendingChange::none);
            editFailed(QStringLiteral("com.corvanta.tarnel.phonebook.deleteContact.failed"), del);
        });
    if (!started)
        setPending(record, PendingChange::none);
    // The favourite mark goes at once: the entry is on its way out whatever the server answers.
    if (QVXPhonebookManager *manager = m_sources.phonebookManager) {
        // This happens whether or not the request started.
        if (manager->localFavContactIds().contains(record->recordId())) {
            manager->removeContactIdFromFav(record->recordId());
            manager->uploadFavContactIdsWithCompletion([](bool ok) {
                kPhonebookSplitLog.info("favourites uploaded after a deletion: {}", ok ? "success" : "failed");
            });
        }
    }
    return true;
}

void PhonebookSplit::reloadCorvanta() { m_corvanta->reloadPhonebookRecordsInBackground(); }

void PhonebookSplit::afterEdit()
{
    // Every list over the phonebook hears of the user's edit as it hears of a fetch: the main search, the names
    // shown in chat and call history, and this tab's own list, which the same notice reloads.
    if (m_sources.phonebookManager)
        m_sources.phonebookManager->announceRecordsChanged();
    else
        reloadCorvanta();
    // Re-running the kept keyword shows the edit in a filtered list as well.
    if (m_isSearching && m_type == QVKPhonebookContactType::corvanta)
        m_corvanta->searchPhonebookRecords(m_keyword);
}

void PhonebookSplit::didAdd(const QVXPhonebookRecordPtr &created)
{
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    // Without a manager there is nowhere to store the result, and nothing else happens.
    if (!manager)
        return;
    if (!created) {
        // The server took it without saying what it stored: the next fetch brings it.
        kPhonebookSplitLog.info("the added record came back without its server copy");
        manager->fetchRecordsFromServer();
        return;
    }
    // The new record joins the manager, the lists hear of it, and the detail shows it.
    manager->addRecord(created, true);
    afterEdit();
    showRecordDetail(created);
    // When the list does not hold it yet, it is kept as the row to select once the reload handler
    // finds it.
    if (!indexOfRecord(created).isValid())
        m_rowToShow = created;
}

void PhonebookSplit::didUpdate(const QVXPhonebookRecordPtr &original, const QVXPhonebookRecord &updated)
{
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    if (!manager)
        return;
    // Only now do the shared record and the cache take the new values.
    if (original && manager->recordWithId(original->recordId()) == original) {
        original->updateAllFieldsFromRecord(updated);
        manager->saveRecordsInBackground();
    }
    afterEdit();
    if (original) {
        showRecordDetail(original);
        // Its row may move (a changed name files it elsewhere): selected again once the reload lands.
        if (m_corvanta->isReloading())
            m_rowToShow = original;
    }
}

void PhonebookSplit::didDelete(const QVXPhonebookRecordPtr &record)
{
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    if (!manager)
        return;
    manager->removeRecord(record, true);
    // A detail showing the deleted record is closed before the lists reload.
    if (m_detailRecord == record)
        closeDetail();
    afterEdit();
}

void PhonebookSplit::editFailed(const QString &key, const QVXNetworkRequest &request)
{
    // Any failure while an exit waits makes that exit end with no.
    if (m_endWait->isWaiting())
        m_endRefused = true;
    // No answer is not a refusal: the server may have made the change.
    if (request.responseError().is(QVXNetworkRequestErrorDomain, QVXNetworkErrorTimedOut)) {
        kPhonebookSplitLog.info("a phonebook change got no answer in time");
        emit requestFailed(localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.change.timedOut")));
        return;
    }
    kPhonebookSplitLog.info("a phonebook change was not accepted");
    emit requestFailed(localizedString(key));
}

// ---- Favourites and calls -------------------------------------------------------------------------------

bool PhonebookSplit::isFavorite(const QVXPhonebookRecord &record) const
{
    // False without a manager.
    return m_sources.phonebookManager && m_sources.phonebookManager->localFavContactIds().contains(record.recordId());
}

bool PhonebookSplit::canFavorite(const QVXPhonebookRecord &record) const
{
    const auto &profile = m_sources.userProfile;
    // A record without an id cannot be marked.
    return profile && profile->allowPhonebook() && m_sources.phonebookManager && !record.recordId().isEmpty();
}

void PhonebookSplit::setFavorite(const QVXPhonebookRecord &record, bool favorite)
{
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    if (!manager || !canFavorite(record))
        return;
    // The mark changes locally first, is then uploaded, and the list reloads without waiting for
    // the upload.
    if (favorite)
        manager->addContactIdToLocalFav(record.recordId());
    else
        manager->removeContactIdFromFav(record.recordId());
    manager->uploadFavContactIdsWithCompletion(
        [](bool ok) { kPhonebookSplitLog.info("favourites uploaded: {}", ok ? "success" : "failed"); });
    reloadCorvanta();
}

bool PhonebookSplit::callNumber(const QString &number, const QVXPhonebookRecordPtr &record, bool video) const
{
    // No call without a number or a way to place it.
    if (number.isEmpty() || !m_sources.placeCall)
        return false;
    // A call without a record goes out with an empty display name.
    return m_sources.placeCall(number, record ? record->displayName() : QString(), video);
}

// ---- PhonebookTab ---------------------------------------------------------------------------------------

PhonebookTab::PhonebookTab(QObject *parent) : QObject(parent), m_split(new PhonebookSplit(this))
{
    // Before any sources the only type is local, so the split starts on the address book.
    m_types = phonebookContactTypes(nullptr);
    m_split->setContactType(m_types.first());
}

void PhonebookTab::setSources(PhonebookSplit::Sources sources)
{
    // The types are read from the profile before the sources are moved into the split.
    const QList<QVKPhonebookContactType> types = phonebookContactTypes(sources.userProfile.get());
    m_split->setSources(std::move(sources));
    // The selection goes back to the first segment only when the segment list changed; otherwise
    // the current segment stays.
    if (types != m_types) {
        m_types = types;
        emit segmentsChanged();
        selectSegment(0);
    }
}

void PhonebookTab::selectSegment(int index)
{
    if (index < 0 || index >= m_types.size())
        return;
    m_selected = index;
    // This clears the split's search before the type changes; setSearchText does nothing when the
    // text is already empty.
    setSearchText(QString());
    m_split->setIsSearching(false);
    // setContactType also closes the detail and clears the new source's search.
    m_split->setContactType(m_types[index]);
    emit selectedSegmentChanged(index);
}

bool PhonebookTab::showsAddButton() const
{
    return m_types.value(m_selected) == QVKPhonebookContactType::corvanta && m_split->canAdd();
}

bool PhonebookTab::showsRefreshButton() const { return m_types.value(m_selected) == QVKPhonebookContactType::corvanta; }

void PhonebookTab::setSearchText(const QString &text)
{
    // Setting the same text again does not search again.
    if (m_text == text)
        return;
    m_text = text;
    m_split->setIsSearching(!text.isEmpty());
    m_split->setSearchingKeyword(text);
    emit searchTextChanged(text);
}

// A null text is sent as an empty string; the split ignores it unless the corporate source is
// shown.
void PhonebookTab::returnPressed() { m_split->searchCorporateContacts(m_text.isNull() ? QStringLiteral("") : m_text); }

void PhonebookTab::refresh()
{
    if (QVXPhonebookManager *manager = m_split->sources().phonebookManager)
        manager->fetchRecordsFromServer();
}

void PhonebookTab::addNewContact()
{
    // The add form opens only on the corvanta segment with adding allowed.
    if (showsAddButton())
        m_split->showEditContact(nullptr);
}

void PhonebookTab::showType(QVKPhonebookContactType type)
{
    const int index = int(m_types.indexOf(type));
    // A type that is not among the segments selects the current segment again, which still clears
    // the text and the detail.
    selectSegment(index >= 0 ? index : m_selected);
}

void PhonebookTab::showPhonebookRecord(const QVXPhonebookRecordPtr &record)
{
    // The segment must change first, because setContactType closes any detail.
    showType(QVKPhonebookContactType::corvanta);
    m_split->showRecordDetail(record);
}

void PhonebookTab::showLocalContact(const LocalContact &contact)
{
    // The same order as for records: switch to the address book, then show the contact.
    showType(QVKPhonebookContactType::local);
    m_split->showLocalContactDetail(contact);
}

void clearSourceSearch(QVKPhonebookContactType type, QVCorvantaContacts *corvanta, QVLocalContacts *local,
                       QVKCorporateContacts *corporate)
{
    // The phonebook and the address book are searched with a null text and their searching state
    // turned off; the corporate directory only has its results cleared.
    switch (type) {
    case QVKPhonebookContactType::corvanta:
        corvanta->searchPhonebookRecords(QString());
        corvanta->setIsSearching(false);
        break;
    case QVKPhonebookContactType::local:
        local->searchLocalContacts(QString());
        local->setIsSearching(false);
        break;
    case QVKPhonebookContactType::corporate: corporate->clearResults(); break;
    }
}

} // namespace tarnel
