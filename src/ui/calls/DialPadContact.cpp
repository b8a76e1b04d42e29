#include "ui/calls/DialPadContact.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"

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
    return m_requests.start(
        request, [this](QVXAddPhonebookRecordRequest &added) { didAdd(added); },
        [this](QVXAddPhonebookRecordRequest &) {
            kDialPadContactLog.info("Fail to save contact");
            emit failed(localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.addContact.failed")));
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
