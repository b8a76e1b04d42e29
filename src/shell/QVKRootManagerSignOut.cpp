// Sign-out, token expiry, the remote wipe and the panel server's commands.
#include "shell/QVKRootManager.h"

#include "account/QVProfileManager.h"
#include "account/QVXExpireTokenRequest.h"
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/SpokesClient.h"
#include "chat/QVChatManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/AvatarCache.h"
#include "directory/ContactNameResolver.h"
#include "directory/ContactStoreLookup.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/MailGreetingFiles.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVVoicemailRecord.h"

#include <QDir>
#include <QFile>

#include <linphone++/linphone.hh>

namespace tarnel {

namespace {

const Logger kRootManagerSignOutLog("QVKRootManager");

void removeFolder(const QString &folder, const char *what)
{
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    if (!QDir(folder).removeRecursively())
        kRootManagerSignOutLog.error("Cannot remove the {} folder", what);
}

} // namespace

const QStringList &QVKRootManager::lastSignedInKeys()
{
    static const QStringList keys{QStringLiteral("lastSignedIn_username_preference"),
                                  QStringLiteral("lastSignedIn_password_preference"),
                                  QStringLiteral("lastSignedIn_zelvo_managerip_preference")};
    return keys;
}

// ---- sign-out by the user

void QVKRootManager::logout()
{
    if (!m_callManager || !m_userProfile)
        return;
    if (m_expireTokenRequest) {
        // The server has not answered the earlier request yet; its answer decides.
        kRootManagerSignOutLog.info("Logout already waiting for the server");
        return;
    }
    const QVXUserProfile &account = *m_userProfile;
    std::shared_ptr<QVXExpireTokenRequest> request;
    if (account.is4OrHigher())
        request = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(account.networkToken(), account.extension());
    if (!request) {
        // Nothing to ask the server (an expired token, an older server): the session ends here.
        emit sessionEnded();
        tearDownSession();
        releaseServices();
        if (m_delegate)
            m_delegate->signOutToLoginScreen();
        return;
    }
    // The token is expired first and the session torn down only once the server has confirmed it, so a
    // refused sign-out that the user cancels leaves the session as it was: complete and running.
    request->setNumberOfAttemptsLeft(1);
    request->setDelegate(this);
    // Its own agent: stopping the chat engine cancels the shared agent's requests. An agent left from a
    // refused attempt may be the one whose answer led here: it goes once that answer is through.
    if (QVXNetworkAgent *previous = m_expireTokenAgent.release())
        previous->deleteLater();
    m_expireTokenAgent = std::make_unique<QVXNetworkAgent>();
    m_expireTokenAgent->configure(QVXNetworkAgent::sharedInstance()->currentConfig());
    m_expireTokenRequest = request;
    request->startWithAgent(m_expireTokenAgent.get());
    emit signingOutChanged(true);
}

void QVKRootManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    if (!m_expireTokenRequest || request != m_expireTokenRequest.get())
        return;
    m_expireTokenRequest.reset();
    kRootManagerSignOutLog.info("Logout success");
    emit signingOutChanged(false);
    emit sessionEnded();
    tearDownSession();
    releaseServices();
    if (m_delegate)
        m_delegate->signOutToLoginScreen();
    // The agent may still be finishing the request that called us: let it go afterwards.
    if (auto *agent = m_expireTokenAgent.release())
        agent->deleteLater();
}

void QVKRootManager::qvxRequestDidFail(QVXNetworkRequest *request)
{
    if (!m_expireTokenRequest || request != m_expireTokenRequest.get())
        return;
    m_expireTokenRequest.reset();
    kRootManagerSignOutLog.info("Logout fail");
    emit signingOutChanged(false);
    if (m_delegate)
        m_delegate->showSignOutFailureAlert();
}

void QVKRootManager::signOutAnyway()
{
    if (m_expireTokenRequest) {
        m_expireTokenRequest->stop();
        m_expireTokenRequest.reset();
        emit signingOutChanged(false);
    }
    emit sessionEnded();
    if (m_callManager)
        tearDownSession();
    releaseServices();
    if (m_delegate)
        m_delegate->signOutToLoginScreen();
}

void QVKRootManager::cancelSignOut()
{
    if (m_expireTokenRequest) {
        m_expireTokenRequest->stop();
        m_expireTokenRequest.reset();
        emit signingOutChanged(false);
    }
    // What a link queued behind the sign-out (signing another account in, a call for it) was meant for the
    // account that was to come; with the sign-out called off it must not happen later, unasked.
    if (!m_urlActions.isEmpty())
        kRootManagerSignOutLog.info("Logout cancelled: dropping the URL actions {}", describeURLActions(m_urlActions));
    m_urlActions.clear();
    kRootManagerSignOutLog.info("Logout cancelled; the session goes on");
}

void QVKRootManager::tearDownSession()
{
    removeObservers();
    stopSessionManagers();
    if (m_userProfile)
        m_userProfile->clearAndSave();
    UserDefaults::flushAll();
}

void QVKRootManager::stopSessionManagers()
{
    // A core not started yet is never started for a session that ends.
    m_callEngineStarting = false;
    if (m_callManager) {
        if (const auto core = m_callManager->core())
            core->terminateAllCalls();
    }
    if (m_webSocketManager)
        m_webSocketManager->close();
    if (m_callManager) {
        m_callManager->unregister();
        m_callManager->clearAccounts();
        // The core goes with its timer and observers, so the next sign-in runs exactly one.
        m_callManager->stop();
    }
    if (m_serviceMonitorManager) {
        m_serviceMonitorManager->stopMonitoring();
        m_serviceMonitorManager->removeAllMonitoringService();
    }
    if (m_chatManager) {
        m_chatManager->stop();
        m_chatManager = nullptr;
    }
    // The screens still up until the login screen replaces them may ask for pictures: nothing more goes out.
    if (m_avatarManager)
        m_avatarManager->stopDownloads();
}

void QVKRootManager::releaseServices()
{
    // Dependants go before what they point at (the call list at the engine, meet-me at the websocket, the
    // resolver at the phonebook and the address book).
    m_conferenceManager.reset();
    // A panel command may end the session from inside the websocket's own handler: it goes once that returns.
    if (QVXWebSocketManager *webSocket = m_webSocketManager.release())
        webSocket->deleteLater();
    m_serviceMonitorManager.reset();
    m_chatManager = nullptr;
    m_callCenter.reset();
    m_callManager.reset();
    m_contactNameResolver.reset();
    m_phonebookManager.reset();
    m_userProfile.reset();
    releaseContactStore();
}

void QVKRootManager::closeChatStoreAtQuit()
{
    if (m_chatManager && m_chatManager->isRunning())
        m_chatManager->stop();
    m_chatManager = nullptr;
    m_databaseManager.reset();
}

// ---- token expiry

void QVKRootManager::tokenDidExpire(const Notification &)
{
    // A sign-out waiting for the server ends here: a 401 to the expiry request itself means the token is
    // already gone, and the user sees one sign-out, not a failure sheet after it.
    m_expireTokenRequest.reset();
    emit sessionEnded();
    if (m_userProfile) {
        m_userProfile->setNetworkToken(QString());
        m_userProfile->saveUserProfile();
    }
    QVXMessageSettings::removeObjectForKey(kDeviceTokenKey);
    QVXMessageSettings::removeObjectForKey(kVoipTokenKey);
    // No token: logout() sends nothing and ends the session at once. Its own call to the delegate is not
    // wanted here (the alert goes first), so the session is ended directly.
    if (m_callManager && m_userProfile)
        tearDownSession();
    removeObservers();
    signOutWithAlert(kTokenExpiredAlert);
}

void QVKRootManager::signOutWithAlert(const QString &alertText)
{
    if (!m_delegate)
        return;
    m_delegate->setSignoutAlert(SignOutAlert{alertText});
    m_delegate->signOutToLoginScreen();
}

// ---- remote wipe

void QVKRootManager::handleRemoteWipe()
{
    emit sessionEnded();
    UserDefaults::secureSuite().remove(lastSignedInKeys());
    const auto account = m_userProfile;

    // The call history lives in the SIP core, so it goes before the core stops.
    if (m_callManager)
        m_callManager->removeUserCallLogs();
    // The device is signed out first: nothing may write into the store or register again afterwards, and
    // the next start must not find a signed-in record.
    if (m_callManager)
        stopSessionManagers();
    removeObservers();
    if (account) {
        account->clearAndSave();
        // The sealed passwords of the wiped account go too.
        UserDefaults::secureSuite().remove(QStringList{QString::fromLatin1(QVXUserProfileKey::pin),
                                                       QString::fromLatin1(QVXUserProfileKey::sipPassword),
                                                       QString::fromLatin1(QVXUserProfileKey::xmppPassword),
                                                       QString::fromLatin1(QVXUserProfileKey::passwordsAccount)});
        // The login form files a profile under the server text as typed, which may be either host of the
        // account (the reply can swap them) and may carry a port.
        wipeLocalData(account->server(), account->extension(),
                      {account->server(), account->backupServer(),
                       QVProfileManager::hostOfServerText(account->loginServerText())});
    }
    releaseServices();
    m_databaseManager.reset();
    m_dataManager.reset();
    m_avatarManager.reset();
    UserDefaults::flushAll();
    signOutWithAlert(kRemoteWipeAlert);
}

void QVKRootManager::wipeLocalData(const QString &server, const QString &extension, const QStringList &profileHosts)
{
    if (server.isEmpty() || extension.isEmpty())
        return;
    StandardDefaults().remove(kDisconnectTimestampKey);
    clearPhonebookContent(server, extension);

    // The session's own store when it is this account's, so one store file is never opened twice.
    std::shared_ptr<chatstore::QVChatDatabaseManager> store = m_databaseManager;
    if (!store || !store->localContact() || store->localContact()->userId() != extension || !m_userProfile
        || m_userProfile->server() != server)
        store = std::make_shared<chatstore::QVChatDatabaseManager>(server, extension);
    if (store->localContact() && store->persistenceController())
        store->deleteAllContentOf(store->localContact().get(), store->persistenceController()->mainContext());

    QVProfileManager().removeProfilesOfHosts(profileHosts, extension);

    removeFolder(QVVoicemailRecord::mailboxFolder(server, extension), "voicemail");
    removeFolder(MailGreetingFiles::folder(server, extension), "greeting");
    // Avatars are cached by address for every account of the machine alike; a wipe leaves none.
    AvatarCache(AvatarCache::defaultFolder()).clear();
}

void QVKRootManager::clearPhonebookContent(const QString &server, const QString &user)
{
    auto account = std::make_shared<QVXUserProfile>(m_userProfile ? *m_userProfile : QVXUserProfile());
    account->setServer(server);
    account->setExtension(user);
    QVXPhonebookManager phonebook(account);
    phonebook.clearAllRecords();
    // clearAllRecords keeps an empty records file and the favourites; a wiped account keeps neither.
    const QString records = phonebook.path();
    if (!records.isEmpty() && QFile::exists(records) && !QFile::remove(records))
        kRootManagerSignOutLog.info("Cannot clear phonebook record");
    StandardDefaults().remove(phonebook.favoriteContactsKey());
}

// ---- commands of the panel server

void QVKRootManager::didReceiveCommand(const Notification &notification)
{
    const QVariant value = notification.userInfo.value(kCommandUserInfoKey);
    bool wellFormed = value.typeId() == QMetaType::QVariantList;
    const QVariantList list = value.toList();
    // The panel server's reload carries any JSON value as the argument; a value that is no text counts as
    // none (so it never names this device or a call).
    for (const QVariant &entry : list)
        if (entry.typeId() != QMetaType::QVariantMap)
            wellFormed = false;
    if (!wellFormed) {
        // The description names the notification only: a command's argument is not for the log.
        kRootManagerSignOutLog.info("cannot find command in notification {}", notification.name);
        return;
    }
    for (const QVariant &entry : list) {
        // A command may end the session (a wipe, a sign-out); later ones then find nothing built.
        handleCommand(entry.toMap());
    }
}

void QVKRootManager::handleCommand(const QVariantMap &command)
{
    if (command.isEmpty())
        return;
    const QString name = command.firstKey();
    const QVariant value = command.first();
    const QString argument = value.typeId() == QMetaType::QString ? value.toString() : QString();
    if (name == QLatin1String("AppLogout")) {
        if (!argument.isEmpty() && argument == QVXUUID::UUID())
            tokenDidExpire(Notification{});
    } else if (name == QLatin1String("AppLogoutWipe")) {
        handleRemoteWipe();
    } else if (name == QLatin1String("Phonebook")) {
        if (m_phonebookManager)
            m_phonebookManager->fetchRecordsFromServer();
    } else if (name == QLatin1String("AppAnswerCall") || name == QLatin1String("AppHoldCall")
               || name == QLatin1String("AppResumeCall")) {
        handleCallCommand(name, argument);
    }
}

void QVKRootManager::handleCallCommand(const QString &key, const QString &callId)
{
    if (callId.isEmpty()) {
        kRootManagerSignOutLog.error("handleCallCommand(key:callId:) with empty callId. Return.");
        return;
    }
    std::shared_ptr<linphone::Call> match;
    if (m_callManager && m_callManager->core()) {
        const std::string wanted = callId.toStdString();
        for (const auto &call : m_callManager->core()->getCalls()) {
            const auto log = call ? call->getCallLog() : nullptr;
            if (log && log->getCallId() == wanted)
                match = call;
        }
    }
    if (!match) {
        kRootManagerSignOutLog.error("handleCallCommand(key:callId:) cannot find call with callId {}.", callId);
        return;
    }
    if (key == QLatin1String("AppAnswerCall")) {
        m_callManager->accept(match, false);
    } else if (key == QLatin1String("AppHoldCall")) {
        // Through the engine, which sends it once the call's merge request no longer stands in its way.
        m_callManager->hold(match);
    } else if (key == QLatin1String("AppResumeCall")) {
        m_callManager->resume(match);
        match->enableCamera(false);
    }
}

} // namespace tarnel
