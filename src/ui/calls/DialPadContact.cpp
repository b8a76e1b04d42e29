/*
 * Sends a phonebook record made on the dial pad to the server as a single add request through a
 * request runner. On success the server's copy goes into the phonebook manager, which announces
 * the change, and `saved` is emitted; on failure a localized text goes out through `failed`. Both
 * outcomes then pass through `answered`, which ends a pending exit wait once no add is in flight.
 * It lets the exit go on only when no add was refused during that wait. `canAdd` stays false until
 * `setSources` has supplied both a profile and a phonebook manager.
 */
#include "ui/calls/DialPadContact.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/common/ExitWait.h"

#include <QTimer>

#include <utility>

namespace tarnel {
namespace {

const Logger kDialPadContactLog("DialPad");

} // namespace

DialPadContactSaver::DialPadContactSaver(QObject *parent) : QObject(parent), m_endWait(new ExitWait(this)) {}

bool DialPadContactSaver::canAdd() const
{
    const auto &profile = m_sources.userProfile;
    // Both sources must be set and the profile must allow the phonebook and adding to it; with
    // either source null, `save` sends nothing.
    return profile && m_sources.phonebookManager && profile->allowPhonebook() && profile->allowPhonebookAdd();
}

bool DialPadContactSaver::save(const QVXPhonebookRecordPtr &record)
{
    if (!record || !canAdd())
        return false;
    auto request =
        QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(m_sources.userProfile->networkToken(), record);
    if (!request)
        return false;
    request->setNumberOfAttemptsLeft(1);
    // `save` returns the runner's start result, so it is also false when the runner did not take
    // the request.
    return m_requests.start(
        request,
        [this](QVXAddPhonebookRecordRequest &added) {
            // `didAdd` runs before `answered`, so the phonebook holds the server's copy before a
            // waiting exit is released.
            didAdd(added);
            answered(true);
        },
        [this](QVXAddPhonebookRecordRequest &) {
            kDialPadContactLog.info("Fail to save contact");
            emit failed(localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.addContact.failed")));
            answered(false);
        });
}

void DialPadContactSaver::askToEnd(std::function<void(bool proceed)> answer)
{
    if (m_requests.inFlight() == 0) {
        m_endWait->end(false); // an earlier exit still waiting is replaced by this one
        if (answer)
            answer(true);
        return;
    }
    // A fresh wait starts with no refusal; a second `askToEnd` joining an open wait keeps a
    // refusal already recorded.
    if (!m_endWait->isWaiting())
        m_endRefused = false;
    m_endWait->wait(std::move(answer));
}

void DialPadContactSaver::answered(bool taken)
{
    // Answers that arrive while no exit waits record nothing, so a refusal only counts against a
    // wait that is open.
    if (!m_endWait->isWaiting())
        return;
    if (!taken)
        m_endRefused = true;
    // Once the runner has let go of the request that answered, and the refusal's box is open.
    QTimer::singleShot(0, this, [this] {
        // This is checked again after the deferral because another add may have started meanwhile.
        // For example, with two adds in flight, the first refused and the second taken,
        // `m_endRefused` stays true, and after the second the exit ends with false; `exchange`
        // resets it for the next wait.
        if (m_endWait->isWaiting() && m_requests.inFlight() == 0)
            m_endWait->end(!std::exchange(m_endRefused, false));
    });
}

void DialPadContactSaver::didAdd(const QVXAddPhonebookRecordRequest &request)
{
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    if (!manager)
        return;
    const QVXPhonebookRecordPtr created = request.resultPhonebookRecord();
    if (!created) {
        // The server took it without saying what it stored: the next fetch brings it.
        kDialPadContactLog.info("the added record came back without its server copy");
        manager->fetchRecordsFromServer();
        return;
    }
    manager->addRecord(created, true);
    manager->announceRecordsChanged();
    emit saved(created);
}

} // namespace tarnel
