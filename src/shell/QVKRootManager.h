#pragma once

#include "account/QVXWebSocketManager.h"
#include "account/ServiceMonitorManager.h"
#include "calling/CallManagerCustomizer.h"
#include "calling/ContactNameResolving.h"
#include "directory/ContactStoreLookup.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkRequest.h"
#include "shell/QVKRootManagerDelegate.h"
#include "shell/URLAction.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

class CallManager;
class ContactNameResolver;
class MMConferenceManager;
class QVKAvatarManager;
class QVKCallCenter;
class QVNumberingPlanDataManager;
class QVXNetworkAgent;
class QVXPhonebookManager;
class QVXUserProfile;
class RollingFileSink;
class SpokesClient;
namespace chat {
class QVChatManager;
class QVChatStreamManager;
} // namespace chat
namespace chatstore {
class QVChatDatabaseManager;
}

// The calling engine reads names through its own small interface; this hands it the directory's resolver of
// the session. It holds the resolver weakly: once the session's resolver is gone, every number is unnamed.
class ContactNameResolverAdapter : public ContactNameResolving
{
public:
    explicit ContactNameResolverAdapter(ContactNameResolver *resolver);
    QString resolve(const QString &number) override;

private:
    QPointer<ContactNameResolver> m_resolver;
};

// The desktop address book of a session: a ContactStoreProvider with its first load asked for. It connects to
// the address-book service only when the root manager starts it (startContactStore()).
std::unique_ptr<ContactStoreLookup> makeDesktopContactStore();

// Seams for what cannot be real in a test (fixed ports of the platform, the sound card) and for the parts
// other layers add later. All defaults are the product's.
struct QVKRootManagerOptions {
    // Makes the desktop address book of a session and asks for its load; the resolver asks it for names. Empty:
    // the session has no address book (the resolver answers from the phonebook alone).
    std::function<std::unique_ptr<ContactStoreLookup>()> makeContactStore = makeDesktopContactStore;
    // Laid over the customizer before the SIP core starts (tests bind the core to loopback).
    std::function<void(DefaultCallManagerCustomizer &)> customizeSipEngine;
    // Called on each new call manager before its core starts (tests give it a media device layer).
    std::function<void(CallManager &)> prepareCallManager;
    WebSocketManagerOptions webSocket;
    ServiceMonitorManagerOptions serviceMonitor;
    // The chat stream's port instead of the account's (the platform's fixed port is not free in a test).
    std::optional<quint16> xmppPort;
    // Start the headset client (the headset runtime is process-wide; tests of other things leave it alone).
    bool startHeadsets = true;
};

// The hub of the signed-in state. It restores the stored account at start, builds every manager of a
// signed-in user in a fixed order, signs out (by the user, on an expired token, on a panel command), wipes
// the account's local data on command, runs the panel server's call and phonebook commands, and moves the
// REST base, the SIP registration, the panel websocket and the chat stream when the service monitor fails
// over to another host. Screens read the managers from it and hear the outcome of sign-outs and the
// session's problems through QVKRootManagerDelegate.
//
// One instance per process (shared()). Main thread only.
class QVKRootManager : public QObject, public ServiceMonitorManagerDelegate, public QVXNetworkRequestDelegate
{
    Q_OBJECT

public:
    static inline const QString kCommandNotification = QStringLiteral("com.corvanta.notification.did.receive.command");
    static inline const QString kCommandUserInfoKey = QStringLiteral("com.corvanta.notification.user-info.key.command");
    static inline const QString kTokenInvalidNotification = QStringLiteral("com.corvanta.notification.token.invalid");
    static inline const QString kUserAgent = QStringLiteral("CorvantaTarnel/macOS");
    static inline const QString kTokenExpiredAlert = QStringLiteral("Token is expired");
    static inline const QString kRemoteWipeAlert = QStringLiteral("Your device is remotely wiped");
    static inline const QString kDeviceTokenKey = QStringLiteral("com.corvanta.zelvo.key.device.token");
    static inline const QString kVoipTokenKey = QStringLiteral("com.corvanta.zelvo.key.voip.token");
    static inline const QString kDisconnectTimestampKey = QStringLiteral("com.corvanta.key.disconnect.timestamp");
    static const QStringList &lastSignedInKeys(); // secure suite, removed by a remote wipe

    // The instance; the first use creates it (and restores the stored account).
    static QVKRootManager &shared();
    // The stored account's record with its sealed values opened already (the program's front opens them while
    // the session library loads): the instance made next takes it as it is instead of opening them again.
    // Dropped, not kept, when an instance exists already.
    static void adoptOpenedRecord(std::shared_ptr<QVXUserProfile> record);
    // Drops the instance (stopping what it built), so the next shared() starts over. Tests only.
    static void resetSharedForTesting();
    // Seams for the next build (tests replace the peers' addresses and the address book here).
    void setOptions(QVKRootManagerOptions options) { m_options = std::move(options); }
    const QVKRootManagerOptions &options() const { return m_options; }

    // ---- the signed-in state
    // When the build starts the SIP core: at once, or when startCallEngine() is called (a start that paints the
    // main screen first: the core takes a good part of the build, and nothing on the first screen needs it).
    enum class CallEngineStart { now, later };
    // Builds every manager of the account in userProfile() (the callers set it to `profile` first; a null
    // profile builds nothing). Callers use it with a valid signed-in record only. The calling engine's manager
    // and the call centre are made either way; with CallEngineStart::later its core is not started yet, which
    // the screens already take as "no core" (no calls, no logs) until the manager says coreStarted().
    void initializeAllInstance(std::shared_ptr<QVXUserProfile> profile, CallEngineStart engine = CallEngineStart::now);
    // Starts the core of a build made with CallEngineStart::later, registers the account and applies the
    // user's devices; once only, and nothing after a sign-out or a later build. With CallEngineStart::later the
    // core is made on a thread of its own and the rest follows on its arrival (callEngineStarted()).
    void startCallEngine();
    // Between a build with CallEngineStart::later and startCallEngine(): calls wait (the queued call actions).
    bool isCallEngineStarting() const { return m_callEngineStarting; }
    // Whether the managers of a session exist (from the build until a sign-out or wipe releases them).
    bool isBuilt() const { return m_callManager != nullptr; }

    std::shared_ptr<QVXUserProfile> userProfile() const { return m_userProfile; }
    void setUserProfile(std::shared_ptr<QVXUserProfile> profile) { m_userProfile = std::move(profile); }
    QVXPhonebookManager *phonebookManager() const { return m_phonebookManager.get(); }
    QVKCallCenter *callCenter() const { return m_callCenter.get(); }
    ContactStoreLookup *contactStoreProvider() const { return m_contactStoreProvider.get(); }
    ContactNameResolver *contactNameResolver() const { return m_contactNameResolver.get(); }
    MMConferenceManager *conferenceManager() const { return m_conferenceManager.get(); }
    QVXWebSocketManager *webSocketManager() const { return m_webSocketManager.get(); }
    QVKAvatarManager *avatarManager() const { return m_avatarManager.get(); }
    QVKRootManagerDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVKRootManagerDelegate *delegate) { m_delegate = delegate; }
    CallManager *callManager() const { return m_callManager.get(); }
    ServiceMonitorManager *serviceMonitorManager() const { return m_serviceMonitorManager.get(); }
    SpokesClient *spokesClient() const { return m_spokesClient.get(); }
    chat::QVChatManager *chatManager() const { return m_chatManager; }
    std::shared_ptr<chatstore::QVChatDatabaseManager> databaseManager() const { return m_databaseManager; }
    QVNumberingPlanDataManager *dataManager() const { return m_dataManager.get(); }

    // The desktop address book connects from now on: the session's provider now, a later session's at its
    // build. The program's session calls it once it has taken the window over, so the start never waits for
    // the address-book service.
    void startContactStore();
    bool isContactStoreStarted() const { return m_contactStoreStarted; }

    // URL actions waiting for the screen that carries them out, first in first out. A sign-out keeps them
    // (an account switch by URL is a logout, then a login, then perhaps a call); a cancelled one drops them.
    QList<URLAction> &urlActions() { return m_urlActions; }
    const QList<URLAction> &urlActions() const { return m_urlActions; }

    // ---- logging, as the logging switch turns it on and off at run time
    // The rolling log file and, while a SIP engine exists, the SIP library's collection beside it.
    void setUpLogger();
    // Deletes the log files and removes every log sink (the system log included, until the next start).
    void removeLogger();
    // The installed file sink, or none.
    std::shared_ptr<RollingFileSink> fileLogger() const;

    // The session's problem the user must be told of (Kind::None when there is none).
    const SessionProblem &sessionProblem() const { return m_problem; }

    // ---- sign-out, token expiry, wipe, commands
    // Sign-out by the user. On servers from 4 on, with a token, the server is first asked to expire the token
    // while the session keeps running; its answer signs out (signOutToLoginScreen) or reports the failure
    // (showSignOutFailureAlert). Without that request the session ends at once. Nothing happens while
    // nothing is built, or while an earlier request is still out.
    void logout();
    // The failure sheet's "Sign out anyway": ends the session here without the server's word.
    void signOutAnyway();
    // The failure sheet's "Cancel": the session stays as it is, complete and running, and the URL actions
    // queued behind the sign-out are dropped.
    void cancelSignOut();
    // Whether a sign-out waits for the server's answer (signingOutChanged tells when that starts and ends).
    bool isSigningOut() const { return m_expireTokenRequest != nullptr; }
    // Drops the managers of an ended session.
    void releaseServices();
    // Quitting: the chat engine stops and this manager lets go of the chat store, so the store's last
    // connection closes (once the screens are gone too) and SQLite folds its write-ahead log into the file and
    // removes it. Nothing else of the session ends: the account stays signed in for the next start.
    void closeChatStoreAtQuit();
    void tokenDidExpire(const Notification &notification);
    void handleRemoteWipe();
    void didReceiveCommand(const Notification &notification);
    void handleCommand(const QVariantMap &command);
    void handleCallCommand(const QString &key, const QString &callId);
    // Removes the local data of one account of this machine (see the wipe in docs/architecture/shell.md).
    // profileHosts: every host its saved login profiles may be filed under (the primary, the backup, the typed one).
    void wipeLocalData(const QString &server, const QString &extension, const QStringList &profileHosts);
    void clearPhonebookContent(const QString &server, const QString &user);

    // ---- fail-over (ServiceMonitorManagerDelegate)
    void serviceMonitorManager(ServiceMonitorManager *manager, MonitoringServiceType switchServiceType,
                               const QUrl &toURL) override;
    void serviceMonitorManager(ServiceMonitorManager *manager, MonitoringServiceType switchServiceType,
                               const QString &toHost) override;
    void switchHttpService(const QString &host);
    void switchCallService(const QString &host);

    // ---- the expire-token request (QVXNetworkRequestDelegate)
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

    ~QVKRootManager() override;

signals:
    void signingOutChanged(bool signingOut);
    // The session ends now (a sign-out the server confirmed or that needs no word of it, the failure sheet's
    // "Sign out anyway", an expired or refused token, the remote wipe), before anything of it is torn down:
    // nothing of it may be sent from here on, and what the windows hold of it goes unsent.
    void sessionEnded();
    // The start of the calling engine is over (with a core or with a session problem saying why not).
    void callEngineStarted();

private:
    QVKRootManager();
    void restoreStoredProfile();
    void makeCallEngine();
    void finishCallEngineStart();
    void buildChat();
    void buildServiceMonitor();
    void addObservers();
    void removeObservers();
    // Everything that talks to the platform stops and the stored account goes; the managers stay referenced.
    void tearDownSession();
    void stopSessionManagers();
    void setProblem(const SessionProblem &problem);
    void headsetMuteDidChange();
    void signOutWithAlert(const QString &alertText);
    void releaseContactStore();

    QVKRootManagerOptions m_options;
    std::shared_ptr<QVXUserProfile> m_userProfile;
    std::unique_ptr<QVXPhonebookManager> m_phonebookManager;
    std::unique_ptr<ContactStoreLookup> m_contactStoreProvider;
    std::unique_ptr<ContactNameResolver> m_contactNameResolver;
    std::unique_ptr<CallManager> m_callManager;
    std::unique_ptr<QVKCallCenter> m_callCenter;
    std::unique_ptr<QVXWebSocketManager> m_webSocketManager;
    std::unique_ptr<MMConferenceManager> m_conferenceManager;
    std::unique_ptr<QVKAvatarManager> m_avatarManager;
    std::shared_ptr<chatstore::QVChatDatabaseManager> m_databaseManager;
    std::unique_ptr<SpokesClient> m_spokesClient;
    chat::QVChatManager *m_chatManager = nullptr;
    std::unique_ptr<QVNumberingPlanDataManager> m_dataManager;
    std::unique_ptr<ServiceMonitorManager> m_serviceMonitorManager;
    std::unique_ptr<QVXNetworkAgent> m_expireTokenAgent;
    std::shared_ptr<QVXNetworkRequest> m_expireTokenRequest;
    QVKRootManagerDelegate *m_delegate = nullptr;
    SessionProblem m_problem;
    bool m_callEngineStarting = false;
    bool m_callEngineInBackground = false;
    bool m_observing = false;
    bool m_contactStoreStarted = false;
    QList<URLAction> m_urlActions;
};

} // namespace tarnel
