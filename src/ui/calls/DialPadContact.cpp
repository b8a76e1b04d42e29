#include "ui/calls/DialPadContact.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"

#include <algorithm>

namespace tarnel {
namespace {

const Logger kDialPadContactLog("DialPad");

} // namespace

bool DialPadContactSaver::canAdd() const
{
    const auto &profile = m_sources.userProfile;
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
    request->setDelegate(this);
    m_requests.push_back(request);
    request->start();
    return true;
}

bool DialPadContactSaver::take(QVXNetworkRequest *request)
{
    const auto found = std::find_if(m_requests.begin(), m_requests.end(),
                                    [&](const std::shared_ptr<QVXNetworkRequest> &r) { return r.get() == request; });
    if (found == m_requests.end())
        return false;
    m_requests.erase(found);
    return true;
}

void DialPadContactSaver::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // The request stays alive until this callback returns: the caller holds it.
    if (!take(request))
        return;
    auto *add = dynamic_cast<QVXAddPhonebookRecordRequest *>(request);
    QVXPhonebookManager *manager = m_sources.phonebookManager;
    if (!add || !manager)
        return;
    const QVXPhonebookRecordPtr created = add->resultPhonebookRecord();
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

void DialPadContactSaver::qvxRequestDidFail(QVXNetworkRequest *request)
{
    if (!take(request))
        return;
    kDialPadContactLog.info("Fail to save contact");
    emit failed(localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.addContact.failed")));
}

} // namespace tarnel
