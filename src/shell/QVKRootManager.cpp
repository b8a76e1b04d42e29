#include "shell/QVKRootManager.h"

#include "account/QVXBaseURL.h"
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "calling/CodecManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/SipAccount.h"
#include "calling/SpokesClient.h"
#include "calling/SpokesEventHandler.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "calling/CallLogging.h"
#include "chatstore/LPContactManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "directory/ContactNameResolver.h"
#include "directory/ContactStoreProvider.h"
#include "directory/ContactStoreLookup.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkConfig.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/QVNumberingPlanDataManager.h"

#include <linphone++/linphone.hh>

#include <utility>

namespace tarnel {

namespace {

const Logger kRootManagerBuildLog("QVKRootManager");

// Never destroyed at exit: quitting does no work of its own, and the session's managers would otherwise be torn
// down after the application object and the notification centre they use are gone. Tests drop it by hand.
QVKRootManager *&sharedSlot()
{
    static QVKRootManager *instance = nullptr;
    return instance;
}

bool hasEnabledAudioCodec(const std::shared_ptr<linphone::Core> &core)
{
    for (const auto &payload : core->getAudioPayloadTypes())
        if (payload && payload->enabled())
            return true;
    return false;
}

} // namespace

std::unique_ptr<ContactStoreLookup> makeDesktopContactStore()
{
    auto provider = std::make_unique<ContactStoreProvider>();
    // Queued until the provider is started.
    provider->loadAllContactsWithCompletion();
    return provider;
}

ContactNameResolverAdapter::ContactNameResolverAdapter(ContactNameResolver *resolver) : m_resolver(resolver) {}

QString ContactNameResolverAdapter::resolve(const QString &number)
{
    return m_resolver ? m_resolver->resolve(number) : QString();
}

namespace {

// The record adoptOpenedRecord() hands the next instance; held only until that instance takes it.
std::shared_ptr<QVXUserProfile> &openedRecordSlot()
{
    static std::shared_ptr<QVXUserProfile> slot;
    return slot;
}

} // namespace

void QVKRootManager::adoptOpenedRecord(std::shared_ptr<QVXUserProfile> record)
{
    if (sharedSlot())
        return;
    openedRecordSlot() = std::move(record);
}

QVKRootManager &QVKRootManager::shared()
{
    QVKRootManager *&slot = sharedSlot();
    if (!slot)
        slot = new QVKRootManager();
    return *slot;
}

void QVKRootManager::resetSharedForTesting()
{
    QVKRootManager *old = std::exchange(sharedSlot(), nullptr);
    delete old;
}

QVKRootManager::QVKRootManager()
{
    // The REST layer and the chat store's transfers ask for the token of whoever is signed in now.
    QVXNetworkTokenRequest::setTokenSource(
        [this] { return m_userProfile ? m_userProfile->networkToken() : QString(); });
    restoreStoredProfile();
}

QVKRootManager::~QVKRootManager()
{
    QVXNetworkTokenRequest::setTokenSource(nullptr);
    removeObservers();
    if (m_expireTokenRequest)
        m_expireTokenRequest->stop();
    stopSessionManagers();
    releaseServices();
    m_databaseManager.reset();
    m_dataManager.reset();
    m_avatarManager.reset();
    m_spokesClient.reset();
}

void QVKRootManager::restoreStoredProfile()
{
    // Each sealed value costs a key derivation to open: a record opened already is not opened again.
    std::shared_ptr<QVXUserProfile> profile = std::exchange(openedRecordSlot(), nullptr);
    if (!profile) {
        profile = std::make_shared<QVXUserProfile>(QVXUserProfile::loadUserProfile());
        profile->loadPasswords();
    }
    m_userProfile = profile;
    if (!profile->isSignedIn())
        return;
    const QUrl base = QVXBaseURL::baseURLWithHost(profile->server(), profile->httpPort());
    QVXNetworkAgent::sharedInstance()->configure(QVXNetworkConfig(base.isValid() ? base : QUrl()));
}

void QVKRootManager::initializeAllInstance(std::shared_ptr<QVXUserProfile> profile, CallEngineStart engine)
{
    if (profile)
        m_userProfile = std::move(profile);
    if (!m_userProfile) {
        kRootManagerBuildLog.info("user profile has not initialized");
        return;
    }
    // A second build (a restore after a sign-out that kept its managers) starts from nothing running, and an
    // earlier sign-out still waiting for the server no longer decides anything.
    if (m_expireTokenRequest) {
        m_expireTokenRequest->stop();
        m_expireTokenRequest.reset();
    }
    removeObservers();
    stopSessionManagers();
    {
        auto keep = m_userProfile;
        releaseServices();
        m_userProfile = keep;
    }
    setProblem({});
    const std::shared_ptr<const QVXUserProfile> account = m_userProfile;

    m_phonebookManager = std::make_unique<QVXPhonebookManager>(account);
    // The cache is read on a worker (a large phonebook held the window for seconds), then fetched when it
    // held no local record. An account without the phonebook right gets neither: its data is not ours.
    if (account->allowPhonebook())
        m_phonebookManager->loadRecordsInBackground(true);
    kRootManagerBuildLog.info("initialized phonebookManager");

    if (m_options.makeContactStore)
        m_contactStoreProvider = m_options.makeContactStore();
    if (auto *provider = dynamic_cast<ContactStoreProvider *>(m_contactStoreProvider.get())) {
        chatstore::LPContactManager::shared().setStoreProvider(provider);
        if (m_contactStoreStarted)
            provider->start();
    }
    kRootManagerBuildLog.info("initialized contactStoreProvider");
    m_contactNameResolver =
        std::make_unique<ContactNameResolver>(m_phonebookManager.get(), m_contactStoreProvider.get());
    kRootManagerBuildLog.info("initialized contactNameResolver");

    makeCallEngine();
    m_callEngineStarting = true;
    m_callEngineInBackground = engine == CallEngineStart::later;
    if (engine == CallEngineStart::now)
        startCallEngine();
    kRootManagerBuildLog.info("initialized callManager");
    m_callCenter = std::make_unique<QVKCallCenter>(
        m_callManager.get(), std::make_shared<ContactNameResolverAdapter>(m_contactNameResolver.get()));
    kRootManagerBuildLog.info("initialized callCenter");

    const QStringList &ids = account->cmsServerIds();
    m_webSocketManager = std::make_unique<QVXWebSocketManager>(
        account->server(), ids.isEmpty() ? QString() : ids.first(), m_options.webSocket);
    m_webSocketManager->openAndAuthenticateWithToken(account->networkToken(), {QStringLiteral("Meetme")});
    kRootManagerBuildLog.info("initialized webSocketManager");

    m_conferenceManager =
        std::make_unique<MMConferenceManager>(m_webSocketManager.get(), m_phonebookManager.get(), account);
    m_conferenceManager->fetchConferenceList();
    kRootManagerBuildLog.info("initialized conferenceManager");

    m_avatarManager =
        std::make_unique<QVKAvatarManager>(account, QVXNetworkAgent::sharedInstance()->currentConfig().baseURL());
    kRootManagerBuildLog.info("initialized avatarManager");

    m_databaseManager = std::make_shared<chatstore::QVChatDatabaseManager>(account->server(), account->extension());
    kRootManagerBuildLog.info("initialized databaseManager");

    m_spokesClient = std::make_unique<SpokesClient>();
    if (m_options.startHeadsets)
        m_spokesClient->start();
    kRootManagerBuildLog.info("initialized spokesClient");

    if (account->allowChat())
        buildChat();

    m_dataManager = QVNumberingPlanDataManager::create(account);
    if (m_dataManager)
        m_dataManager->setServerGmtOffset(account->serverGmtOffset());
    kRootManagerBuildLog.info("initialized dataManager");

    addObservers();
    kRootManagerBuildLog.info("observing commands and token expiry");
    buildServiceMonitor();
    kRootManagerBuildLog.info("initialized serviceMonitorManager");
}

void QVKRootManager::makeCallEngine()
{
    auto manager = std::make_unique<CallManager>(m_userProfile->extension());
    if (m_options.prepareCallManager)
        m_options.prepareCallManager(*manager);
    m_callManager = std::move(manager);
}

void QVKRootManager::startCallEngine()
{
    if (!m_callEngineStarting || !m_callManager || !m_userProfile || m_callManager->isStarting())
        return;
    CallManager &manager = *m_callManager;
    DefaultCallManagerCustomizer customizer(kUserAgent, true, true);
    if (m_options.customizeSipEngine)
        m_options.customizeSipEngine(customizer);
    if (!m_callEngineInBackground) {
        manager.createAndStart(customizer);
        finishCallEngineStart();
        return;
    }
    // The core is made on a thread of its own (a second or more of the library's start); calls wait for it
    // meanwhile (isCallEngineStarting()).
    connect(&manager, &CallManager::coreStarted, this, &QVKRootManager::finishCallEngineStart,
            Qt::SingleShotConnection);
    connect(&manager, &CallManager::coreFailedToStart, this, &QVKRootManager::finishCallEngineStart,
            Qt::SingleShotConnection);
    manager.startInBackground(customizer);
}

void QVKRootManager::finishCallEngineStart()
{
    if (!m_callEngineStarting || !m_callManager || !m_userProfile)
        return;
    m_callEngineStarting = false;
    CallManager &manager = *m_callManager;
    // One of the two single-shot connections fired; the other goes too.
    disconnect(&manager, &CallManager::coreStarted, this, &QVKRootManager::finishCallEngineStart);
    disconnect(&manager, &CallManager::coreFailedToStart, this, &QVKRootManager::finishCallEngineStart);
    const QVXUserProfile &account = *m_userProfile;

    if (!manager.core()) {
        setProblem({SessionProblem::Kind::SipEngineNotStarted,
                    QStringLiteral("Calls are not available: the calling engine could not be started on this "
                                   "computer (secure media may be unavailable).")});
        emit callEngineStarted();
        return;
    }
    CodecManager::sharedManager().setUpCodecs(manager.core());
    if (!hasEnabledAudioCodec(manager.core()))
        setProblem({SessionProblem::Kind::NoAudioCodec,
                    QStringLiteral("Calls would have no sound: none of the audio codecs this site allows "
                                   "is available here.")});
    // The port is the text the sign-in stored ("5060" when there is none, or it is not text).
    const SipAccount sip =
        SipAccount::fromStoredSettings(account.sipUsername(), account.sipPassword(), account.server());
    if (!manager.registerSip(sip) && m_problem.isNone())
        setProblem({SessionProblem::Kind::SipRegistrationRefused,
                    QStringLiteral("Calls are not available: the account's phone settings are not usable.")});
    // The chosen devices and call rate apply to the core only once it has its account; its devices are as it
    // listed them while it started.
    manager.applyUserMediaSettings(CallManager::DeviceLists::asListedAtStart);
    emit callEngineStarted();
}

void QVKRootManager::buildChat()
{
    const QVXUserProfile &account = *m_userProfile;
    m_chatManager = &chat::QVChatManager::sharedManager();
    kRootManagerBuildLog.info("initialized chatManager");
    const quint16 port = m_options.xmppPort.value_or(account.xmppPrimaryPort());
    auto stream = std::make_shared<chat::QVChatStreamManager>(account.xmppUsername(), account.xmppPassword(),
                                                              account.xmppDomain(), account.server(), port,
                                                              account.serverVersion());
    kRootManagerBuildLog.info("initialized streamManager");
    // Older code reads the REST base of the avatars from this object; it also moves an older avatar cache once.
    QVXAvatarManager::sharedInstance().configureWithBaseURL(
        QVXNetworkAgent::sharedInstance()->currentConfig().baseURL());
    m_chatManager->setAvatarManager(m_avatarManager.get());
    m_chatManager->start(m_databaseManager, std::move(stream), m_phonebookManager.get(), m_userProfile);
    kRootManagerBuildLog.info("chat manager called start");
    m_chatManager->sendInitRequest();
    kRootManagerBuildLog.info("chat manager sent init request");
}

void QVKRootManager::buildServiceMonitor()
{
    const QVXUserProfile &account = *m_userProfile;
    const std::optional<QString> backup =
        account.backupServer().isEmpty() ? std::nullopt : std::optional<QString>(account.backupServer());
    const std::optional<QStringList> ids =
        account.cmsServerIds().isEmpty() ? std::nullopt : std::optional<QStringList>(account.cmsServerIds());
    m_serviceMonitorManager =
        std::make_unique<ServiceMonitorManager>(account.server(), backup, ids, m_options.serviceMonitor);
    m_serviceMonitorManager->setDelegate(this);
    m_serviceMonitorManager->addMonitoringServiceType(MonitoringServiceType::sip);
    m_serviceMonitorManager->addMonitoringServiceType(MonitoringServiceType::http);
    if (account.hasMeetMeConference())
        m_serviceMonitorManager->addMonitoringServiceType(MonitoringServiceType::eventDispatcher);
    if (account.allowChat())
        m_serviceMonitorManager->addMonitoringServiceType(MonitoringServiceType::im);
    m_serviceMonitorManager->startMonitoring(false);
}

void QVKRootManager::addObservers()
{
    if (m_observing)
        return;
    m_observing = true;
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(kCommandNotification, this, [this](const Notification &n) { didReceiveCommand(n); });
    center.addObserver(kTokenInvalidNotification, this, [this](const Notification &n) { tokenDidExpire(n); });
    // The headset runtime reports on its own thread; the SIP core is touched on the main thread only.
    center.addObserver(SpokesEventHandler::kDidReceiveMuteEvent, this, [this](const Notification &) {
        runOnMainThread([self = QPointer<QVKRootManager>(this)] {
            if (self)
                self->headsetMuteDidChange();
        });
    });
}

void QVKRootManager::removeObservers()
{
    m_observing = false;
    auto &center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kCommandNotification);
    center.removeObserver(this, kTokenInvalidNotification);
    center.removeObserver(this, SpokesEventHandler::kDidReceiveMuteEvent);
}

void QVKRootManager::headsetMuteDidChange()
{
    if (!m_callManager || !m_callManager->core() || !m_spokesClient)
        return;
    const bool muted = m_spokesClient->isHeadSetMuted();
    kRootManagerBuildLog.debug("headset mute {}", muted);
    m_callManager->core()->enableMic(!muted);
}

void QVKRootManager::startContactStore()
{
    if (!m_contactStoreStarted)
        kRootManagerBuildLog.info("the address book may connect now");
    m_contactStoreStarted = true;
    if (auto *provider = dynamic_cast<ContactStoreProvider *>(m_contactStoreProvider.get()))
        provider->start();
}

void QVKRootManager::releaseContactStore()
{
    // The chat store's contact look-ups must not reach a provider that is gone.
    if (auto *provider = dynamic_cast<ContactStoreProvider *>(m_contactStoreProvider.get()))
        chatstore::LPContactManager::shared().releaseStoreProvider(provider);
    m_contactStoreProvider.reset();
}

void QVKRootManager::setUpLogger() { CallLogging::setUpLogger(m_callManager != nullptr); }

void QVKRootManager::removeLogger() { CallLogging::removeLogger(); }

std::shared_ptr<RollingFileSink> QVKRootManager::fileLogger() const { return logging::fileLogger(); }

void QVKRootManager::setProblem(const SessionProblem &problem)
{
    if (m_problem == problem)
        return;
    m_problem = problem;
    if (!problem.isNone())
        kRootManagerBuildLog.warn("session problem: {}", problem.reason);
    if (m_delegate)
        m_delegate->sessionProblemDidChange(problem);
}

} // namespace tarnel
