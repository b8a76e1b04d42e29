#include "calling/CallManager.h"

#include "calling/InfoRequestWatch.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/AppInfo.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/SipStackReads.h"
#include "foundation/net/TlsTrust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QSaveFile>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <belle-sip/object.h>
#include <linphone++/linphone.hh>
#include <linphone/core.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace tarnel {
namespace {

const Logger kCallManagerLog("CallManager");

std::string str(const QString &s) { return s.toStdString(); }

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Both files are the user's alone: the library keeps the account's settings in the user file, and the factory
// file lives beside it.
bool writeFileIfChanged(const QString &path, const QByteArray &content)
{
    if (QFile::exists(path) && readFile(path) == content)
        return true;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(Paths::kPrivateFilePermissions);
    f.write(content);
    return f.commit();
}

// "proxy_0", "auth_info_12": sections the library writes per account; "proxy_default_values" is not one.
bool isAccountSection(const std::string &section)
{
    for (const std::string_view prefix : {std::string_view("proxy_"), std::string_view("auth_info_")}) {
        if (section.size() > prefix.size() && section.compare(0, prefix.size(), prefix) == 0
            && std::all_of(section.begin() + qsizetype(prefix.size()), section.end(),
                           [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// The library saves every account it is given into the user file and registers them all again at the next
// start, the earlier users' among them. A sign-in's core starts with none: registerSip() gives it its one.
void forgetStoredAccounts(const std::shared_ptr<linphone::Config> &config)
{
    for (const std::string &section : config->getSectionsNamesList())
        if (isAccountSection(section))
            config->cleanSection(section);
    config->cleanEntry("sip", "default_proxy");
}

// The core's start as the log has always shown it ("Starting up", "Ready", ...): while it is made on another
// thread the delegate, which announces to the main thread's observers, is not listening yet.
class StartLog : public linphone::CoreListener
{
public:
    void onGlobalStateChanged(const std::shared_ptr<linphone::Core> &, linphone::GlobalState,
                              const std::string &message) override
    {
        kCallManagerLog.info("{}", QString::fromStdString(message));
    }
};

// The grammars the SIP library reads some requests and addresses with, from the folder Debian's belr looks in
// (package linphone-common). The library stops the program when it needs one that is missing; what is known
// to need them is declined unread, and a missing one is said once in the log at the first start.
void checkSipGrammars()
{
    static const bool checked = [] {
        const QString folder = QStringLiteral("/usr/share/belr/grammars/");
        QStringList missing;
        for (const char *name : {"identity_grammar", "cpim_grammar", "ics_grammar"})
            if (!QFile::exists(folder + QLatin1String(name)))
                missing << QLatin1String(name);
        if (!missing.isEmpty())
            kCallManagerLog.error("the SIP library's grammars {} are missing from {} (package linphone-common): a "
                                  "SIP request that needs one would stop the program",
                                  missing.join(QStringLiteral(", ")), folder);
        return true;
    }();
    Q_UNUSED(checked);
}

// One core is made at a time in the process: the media library's start (its SRTP library among others) is not
// safe to run twice at once.
std::mutex &coreMaking()
{
    static std::mutex m;
    return m;
}

// The thread that makes the cores started in the background, for the life of the process. The library hands
// the objects it drops to the calling thread's release pool: this thread has one, emptied after each core and
// before the core leaves it, and never ends, so nothing the library left in a pool of this thread is ever
// released from here while the main thread uses the core.
class CoreMaker
{
public:
    using Work = std::function<std::shared_ptr<linphone::Core>()>;
    using Then = std::function<void(std::shared_ptr<linphone::Core>)>;

    static void post(Work work, Then then)
    {
        CoreMaker &maker = instance();
        {
            std::lock_guard lock(maker.m_mutex);
            maker.m_jobs.push_back({std::move(work), std::move(then)});
        }
        maker.m_wake.notify_one();
    }

private:
    struct Job {
        Work work;
        Then then;
    };

    static CoreMaker &instance()
    {
        static CoreMaker *maker = [] {
            auto *m = new CoreMaker; // never freed: its thread outlives every static
            std::thread([m] { m->run(); }).detach();
            // The libraries make statics of their own while the first core is made, after anything registered
            // here: the exit has to wait before any of them goes, so as the application object ends (which is
            // before main() returns), and at exit where a program has none.
            qAddPostRoutine([] { instance().finishAtExit(); });
            std::atexit([] { instance().finishAtExit(); });
            return m;
        }();
        return *maker;
    }

    // A core still being made as the process ends would go on inside the SIP and media libraries while their
    // statics are destroyed under it (a crash at exit after a quick sign-in and quit): the exit waits for it,
    // drops what is queued, and the core made meanwhile is stopped here instead of handed over.
    void finishAtExit()
    {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_jobs.clear();
        m_idle.wait(lock, [this] { return !m_busy; });
    }

    void run()
    {
        belle_sip_object_pool_t *pool = belle_sip_object_pool_push();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_jobs.empty() && !m_closing; });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_busy = true;
            }
            std::shared_ptr<linphone::Core> core = job.work();
            belle_sip_object_pool_clean(pool);
            bool closing = false;
            {
                std::lock_guard lock(m_mutex);
                closing = m_closing;
            }
            if (!closing)
                job.then(std::move(core));
            else if (core)
                core->stop();
            core.reset();
            belle_sip_object_pool_clean(pool);
            {
                std::lock_guard lock(m_mutex);
                m_busy = false;
            }
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_closing = false;
};

} // namespace

CallManager::CallManager(const QString &userIdentifier, QObject *parent)
    : QObject(parent), m_coreDelegate(std::make_shared<AppCoreDelegate>()), m_userIdentifier(userIdentifier),
      m_resourceDir(QStringLiteral(":/calling"))
{
    m_registration = new RegistrationModel(this, this);
}

CallManager::~CallManager() { stop(); }

qint64 CallManager::missedCallsCount() const { return m_core ? m_core->getMissedCallsCount() : 0; }

void CallManager::resetMissedCallsCount()
{
    if (m_core)
        m_core->resetMissedCallsCount();
}

bool CallManager::isNetworkReachable() const { return m_core ? m_core->isNetworkReachable() : true; }

void CallManager::setIterateInterval(int ms) { m_pacer.setFastInterval(ms); }

void CallManager::setIdleIterateInterval(int ms, int activityHoldMs) { m_pacer.setIdleInterval(ms, activityHoldMs); }

CoreSocketSignature CallManager::coreSockets() const
{
    CoreSocketSignature signature;
    if (!m_core)
        return signature;
    if (const auto transports = m_core->getTransportsUsed()) {
        if (transports->getUdpPort() > 0)
            signature.datagramPorts.push_back(quint16(transports->getUdpPort()));
        for (const int port : {transports->getTcpPort(), transports->getTlsPort()})
            if (port > 0)
                signature.streamPorts.push_back(quint16(port));
    }
    if (m_account)
        signature.serverStreamPort = m_account->port.toUShort();
    return signature;
}

void CallManager::followReachability(const QString &host)
{
    if (m_reachability && m_reachability->host() == host)
        return;
    m_reachability = std::make_unique<Reachability>(host);
    m_reachability->setStatusHandler([this](ReachabilityStatus status) { networkStatusChanged(status); });
    m_reachability->start();
}

void CallManager::networkStatusChanged(ReachabilityStatus status)
{
    // Nothing known yet: the core keeps what it has.
    if (!m_core || status == ReachabilityStatus::NotDetermined)
        return;
    const bool reachable = isReachableStatus(status);
    const std::optional<ReachabilityStatus> before = std::exchange(m_networkStatus, status);
    const bool moved = reachable && before && isReachableStatus(*before) && *before != status;
    if (reachable == m_core->isNetworkReachable() && !moved)
        return;
    kCallManagerLog.info("network {} for {}", reachable ? (moved ? "changed" : "reachable") : "unreachable",
                         m_reachability ? m_reachability->host() : QString());
    noteActivity();
    // Another network (from Wi-Fi to a mobile one): the core's sockets and its registration move to it.
    {
        SipDoor::Rebind rebind(m_door);
        if (moved)
            m_core->setNetworkReachable(false);
        m_core->setNetworkReachable(reachable);
    }
    if (reachable)
        m_pacer.rearmKeepAlive();
}

// What the making of a core reads from the program, gathered on the main thread so that the making itself may
// run on any thread.
struct CallManager::StartSettings {
    DefaultCallManagerCustomizer customizer;
    QString resourceDir;
    QString dataDir;
    QString configDir;
    QString callLogsPath;
};

CallManager::StartSettings CallManager::startSettings(const CallManagerCustomizer &customizer) const
{
    StartSettings settings;
    settings.customizer = DefaultCallManagerCustomizer(customizer.userAgent(), customizer.isTLSEnabled(),
                                                       customizer.isSRTPEnabled());
    for (const auto &entry : customizer.configOverrides())
        settings.customizer.addConfigOverride(entry.section, entry.key, entry.value);
    settings.resourceDir = m_resourceDir;
    settings.dataDir = Paths::dataDir();
    settings.configDir = Paths::configDir();
    settings.callLogsPath = Paths::documentsDir() + QLatin1Char('/') + kCallLogDatabaseName;
    // The library's log level and the collection are process-wide switches: set here, never from the thread
    // that makes the core.
    checkSipGrammars();
    QVKLinphoneWrapper::installLogBridge();
    QVKLinphoneWrapper::useProgramMediaPlugins();
    if (SecureSuite().integer(kLoggingSettingsKey) == 0)
        QVKLinphoneWrapper::setUpLogger();
    return settings;
}

QString CallManager::writeCallTone(const StartSettings &settings, const QString &name)
{
    const QByteArray tone = readFile(settings.resourceDir + QStringLiteral("/sounds/") + name);
    if (tone.isEmpty())
        return QString();
    const QString folder = settings.dataDir + QStringLiteral("/sounds");
    const QString path = folder + QLatin1Char('/') + name;
    if (!QDir().mkpath(folder) || !writeFileIfChanged(path, tone)) {
        kCallManagerLog.warn("cannot write {}", path);
        return QString();
    }
    return path;
}

bool CallManager::prepareConfigFiles(const StartSettings &settings, QString *userConfig, QString *factoryConfig)
{
    const QByteArray userTemplate = readFile(settings.resourceDir + QStringLiteral("/linphonerc"));
    const QByteArray factoryTemplate = readFile(settings.resourceDir + QStringLiteral("/linphonerc-factory"));
    if (userTemplate.isEmpty() || factoryTemplate.isEmpty()) {
        console::printLine(
            QStringLiteral("[CallManager] linphonerc or linphonerc-factory not found. Abort creating core."));
        return false;
    }
    *userConfig = settings.configDir + QStringLiteral("/linphonerc");
    *factoryConfig = settings.configDir + QStringLiteral("/linphonerc-factory");
    // The user file is the library's to change from its first copy on; the factory file is ours and follows
    // the program's version.
    if (!QFile::exists(*userConfig)) {
        QByteArray content = userTemplate;
        content.replace("@DATA_DIR@", settings.dataDir.toUtf8());
        if (!writeFileIfChanged(*userConfig, content)) {
            kCallManagerLog.warn("cannot write {}", *userConfig);
            return false;
        }
    }
    if (!writeFileIfChanged(*factoryConfig, factoryTemplate)) {
        kCallManagerLog.warn("cannot write {}", *factoryConfig);
        return false;
    }
    return true;
}

std::shared_ptr<linphone::Core> CallManager::buildCore(const StartSettings &settings)
{
    std::lock_guard making(coreMaking());
    QString userConfig, factoryConfig;
    if (!prepareConfigFiles(settings, &userConfig, &factoryConfig))
        return nullptr;

    auto factory = linphone::Factory::get();
    // The library keeps its own files (ZRTP secrets, its call history) in our folders, never in the user's
    // home. It appends its file names to these as they are, so each ends in a separator.
    factory->setDataDir(str(settings.dataDir + QLatin1Char('/')));
    factory->setConfigDir(str(settings.configDir + QLatin1Char('/')));
    auto config = factory->createConfigWithFactory(str(userConfig), str(factoryConfig));
    std::shared_ptr<linphone::Core> core;
    if (config) {
        // Whatever an older copy of the user file says: the database must be writable or the core never
        // starts, and the SIP password must never be written to the file.
        config->setString("storage", "uri", str(settings.dataDir + QStringLiteral("/linphone.db")));
        config->setInt("sip", "store_auth_info", 0);
        // One owner decides whether the network is there: the program's reachability, which its other
        // services follow too. The library's own monitor takes a machine with only loopback for one without a
        // network, and would drop the registration at a site on loopback.
        config->setInt("sip", "auto_net_state_mon", 0);
        forgetStoredAccounts(config);
        for (const auto &entry : settings.customizer.configOverrides())
            config->setString(str(entry.section), str(entry.key), str(entry.value));
        core = factory->createCoreWithConfig(config, nullptr);
    }
    const auto startLog = std::make_shared<StartLog>();
    if (core)
        core->addListener(startLog);
    if (!core) {
        console::printLine(QStringLiteral("[CallManager] Factory.Instance.createCore(configPath: configPath, "
                                          "factoryConfigPath: factoryConfigPath, systemContext: nil) FAIL"));
        return nullptr;
    }
    if (!configureCore(core, settings))
        return nullptr;
    if (core->start() != 0 || core->getGlobalState() != linphone::GlobalState::On) {
        kCallManagerLog.info("createAnStart throws error: the core did not start (state {})",
                             int(core->getGlobalState()));
        return nullptr;
    }
    core->removeListener(startLog);
    // Only a started core has the database the call logs live in.
    core->setCallLogsDatabasePath(str(settings.callLogsPath));
    // The library makes its files (its user file, databases, ZRTP secrets) 0666 less the umask; our folders
    // keep them from others, and what it made so far (or an older version left) is tightened here.
    Paths::makePrivateFiles(settings.configDir);
    Paths::makePrivateFiles(settings.dataDir);
    Paths::makePrivateFile(settings.callLogsPath);
    return core;
}

void CallManager::createAndStart(const CallManagerCustomizer &customizer)
{
    checkMainThread(kCallManagerLog, "createAndStart");
    if (m_core || m_starting)
        return;
    m_coreMadeOnMainThread = true;
    adoptCore(buildCore(startSettings(customizer)));
}

void CallManager::startInBackground(const CallManagerCustomizer &customizer)
{
    checkMainThread(kCallManagerLog, "startInBackground");
    if (m_core || m_starting)
        return;
    m_starting = true;
    const quint64 attempt = ++m_startAttempt;
    std::weak_ptr<int> alive = m_alive;
    // Where the core was really made, read back on the main thread once the hand-over's queue has passed it.
    auto madeOnMainThread = std::make_shared<bool>(false);
    CoreMaker::post(
        [settings = startSettings(customizer), madeOnMainThread, mainThread = std::this_thread::get_id()] {
            *madeOnMainThread = std::this_thread::get_id() == mainThread;
            return buildCore(settings);
        },
        [this, alive, attempt, madeOnMainThread](std::shared_ptr<linphone::Core> core) {
            // From here on the core is the main thread's alone. A manager gone or stopped meanwhile drops it.
            runOnMainThread([this, alive, attempt, madeOnMainThread, core = std::move(core)]() mutable {
                if (alive.expired() || attempt != m_startAttempt) {
                    if (core)
                        core->stop();
                    return;
                }
                m_starting = false;
                m_coreMadeOnMainThread = *madeOnMainThread;
                adoptCore(std::move(core));
            });
        });
}

void CallManager::adoptCore(std::shared_ptr<linphone::Core> core)
{
    if (!core) {
        emit coreFailedToStart();
        return;
    }
    core->addListener(m_coreDelegate);
    m_coreDelegate->callManager = this;
    // The library's list of logs is filled from the database when first read; a log stored before that would
    // make a list of its own, without the older ones.
    core->getCallLogs();
    // What came in while the core was made is judged like everything after it.
    m_door.guard(core);
    // The answers to the requests sent on calls are heard as the library reads them.
    InfoRequestWatch::listen();
    // The door stands in front of the library only where the loader bound the library's reads to it: another
    // loader order, or a library that binds its own first, would leave it open without a word.
    m_doorBypassed = net::sipStackReadsBypassed(guardedSipLibrary);
    if (m_doorBypassed)
        kCallManagerLog.error("{}: no account will register", *m_doorBypassed);
    {
        SipDoor::Turn turn(m_door);
        core->iterate();
    }
    m_core = core;
    m_pacer.start(core,
                  CorePacer::Owner{
                      [this] {
                          m_door.logDrops();
                          if (InfoRequestWatch::watching())
                              InfoRequestWatch::look();
                          m_ends.sendAnswered();
                          m_holds.sendAnswered();
                      },
                      [this] { return m_ends.waiting() || m_holds.waiting() || InfoRequestWatch::watching(); },
                      [this] { return coreSockets(); },
                      [this](const std::function<void()> &iterate) {
                          m_door.refresh();
                          m_door.iterate(iterate);
                      },
                  });
    followMediaDevices();
    emit coreStarted();
}

QByteArray CallManager::trustedCertificates(const QString &shippedRootCa)
{
    QByteArray pem;
    // The distribution's bundle is the system's trust; Qt's own list is the fallback where it lives elsewhere.
    static const char *const bundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    for (const char *bundle : bundles) {
        pem = readFile(QString::fromLatin1(bundle));
        if (!pem.isEmpty())
            break;
    }
    if (pem.isEmpty())
        for (const QSslCertificate &cert : QSslConfiguration::systemCaCertificates())
            pem += cert.toPem();
    auto append = [&pem](const QByteArray &more) {
        if (!pem.isEmpty() && !pem.endsWith('\n'))
            pem += '\n';
        pem += more;
    };
    if (!shippedRootCa.isEmpty())
        append(readFile(shippedRootCa));
    for (const QSslCertificate &cert : net::trustedExtraCertificates())
        append(cert.toPem());
    return pem;
}

QStringList CallManager::applyEach(const std::vector<ConfigStep> &steps)
{
    QStringList failed;
    for (const ConfigStep &step : steps) {
        bool ok = false;
        QString why;
        try {
            ok = step.apply();
        } catch (const std::exception &e) {
            why = QString::fromUtf8(e.what());
        }
        if (!ok) {
            kCallManagerLog.info("Error when configuring core: {}{}{}", step.name, why.isEmpty() ? "" : ": ", why);
            failed.append(step.name);
        }
    }
    return failed;
}

bool CallManager::configureCore(const std::shared_ptr<linphone::Core> &core, const StartSettings &settings)
{
    auto factory = linphone::Factory::get();
    const CallManagerCustomizer &customizer = settings.customizer;

    const QString shippedCa = settings.resourceDir + QStringLiteral("/rootca.pem");
    const QByteArray trusted = trustedCertificates(QFile::exists(shippedCa) ? shippedCa : QString());
    if (!trusted.isEmpty())
        core->setRootCaData(trusted.toStdString());
    // The SIP server's certificate is checked, its name included: the digest exchange and the SRTP keys in
    // the SDP travel inside this connection.
    core->verifyServerCn(true);
    core->verifyServerCertificates(true);
    core->setUserAgent(str(customizer.userAgent()), str(app::shortVersionString()));
    QVKLinphoneWrapper::customizeCore(core->cPtr());
    core->setMaxCalls(kMaxCalls);

    const bool tls = customizer.isTLSEnabled();
    const bool srtp = customizer.isSRTPEnabled();
    applyEach({
        {QStringLiteral("transports"),
         [&] {
             // The stream transport reaches the proxy over a connection of the core's own, and the answers and
             // requests come back along it: nothing needs to listen (the library's "don't bind" port).
             auto transports = core->getTransports();
             transports->setTcpPort(tls ? 0 : LC_SIP_TRANSPORT_DONTBIND);
             transports->setTlsPort(tls ? LC_SIP_TRANSPORT_DONTBIND : 0);
             return core->setTransports(transports) == 0;
         }},
        {QStringLiteral("SIP messages declined"),
         [&] {
             // The program chats over XMPP. A SIP MESSAGE (a desk phone's text, a meeting invitation) is
             // answered "501 Not Implemented" at once, never read: the library reads some with grammars a
             // system may lack, and stops the program when one is missing.
             core->disableChat(linphone::Reason::NotImplemented);
             return true;
         }},
        {QStringLiteral("video activation policy"),
         [&] {
             auto policy = factory->createVideoActivationPolicy();
             policy->setAutomaticallyAccept(true);
             policy->setAutomaticallyInitiate(true);
             core->setVideoActivationPolicy(policy);
             return true;
         }},
        {QStringLiteral("network reachable"),
         [&] {
             core->setNetworkReachable(true);
             return true;
         }},
        {QStringLiteral("video capture and display"),
         [&] {
             core->enableVideoCapture(true);
             core->enableVideoDisplay(true);
             return true;
         }},
        {QStringLiteral("media port ranges"),
         [&] {
             core->setAudioPortRange(kMediaPortMin, kMediaPortMax);
             core->setVideoPortRange(kMediaPortMin, kMediaPortMax);
             return true;
         }},
        {QStringLiteral("720p video definition"),
         [&] {
             // A library without the definition keeps the configuration's sizes; that is no failure.
             if (auto definition = factory->createVideoDefinitionFromName("720p")) {
                 core->setPreferredVideoDefinition(definition);
                 core->setPreviewVideoDefinition(definition);
             }
             return true;
         }},
        {QStringLiteral("self view and preview window"),
         [&] {
             core->enableSelfView(false);
             core->usePreviewWindow(true);
             return true;
         }},
        {QStringLiteral("media encryption"),
         [&] {
             return core->setMediaEncryption(srtp ? linphone::MediaEncryption::SRTP : linphone::MediaEncryption::None)
                 == 0;
         }},
        {QStringLiteral("echo cancellation"),
         [&] {
             core->enableEchoCancellation(true);
             return true;
         }},
        {QStringLiteral("ringback and hold music"),
         [&] {
             // The library looks for its own tones in a folder no package here installs: the caller would hear
             // silence while the other side rings. Ours ship inside the program and are written out for it.
             const QString ringback = writeCallTone(settings, QStringLiteral("ringback.wav"));
             const QString hold = writeCallTone(settings, QStringLiteral("hold_music.wav"));
             if (!ringback.isEmpty())
                 core->setRingback(str(ringback));
             // An incoming call rings through the program's own player (the user's chosen ringtone). The
             // library's ring would be a second one wherever its sound files are installed, and a missing one
             // logs an error at every call.
             linphone_core_set_ring(core->cPtr(), nullptr);
             if (!hold.isEmpty())
                 core->setPlayFile(str(hold));
             return !ringback.isEmpty() && !hold.isEmpty();
         }},
    });

    if (srtp && core->getMediaEncryption() != linphone::MediaEncryption::SRTP) {
        // Calls without the encryption the user's platform asked for must not go out quietly.
        kCallManagerLog.error("SRTP was asked for and cannot be enabled; the SIP core is not started");
        return false;
    }
    return true;
}

bool CallManager::registerSip(const QString &user, const QString &password, const QString &server, const QString &port,
                              SipConnectionMode mode)
{
    return registerSip(SipAccount{user, password, server, port, mode});
}

bool CallManager::registerSip(const SipAccount &account)
{
    checkMainThread(kCallManagerLog, "registerSip");
    m_accountMove.forget();
    return addAccount(account, true);
}

bool CallManager::addAccount(const SipAccount &account, bool registerNow)
{
    noteActivity();
    if (!m_core) {
        kCallManagerLog.info("Core is nil when calling function registerSip(with:password:server:port:)");
        return false;
    }
    if (m_doorBypassed) {
        kCallManagerLog.error("{}: the account is not registered", *m_doorBypassed);
        return false;
    }
    const auto identity = SipAddresses::identity(account.user, account.server, account.port);
    const auto server = SipAddresses::server(account.server, account.port, account.mode);
    if (!identity || !server) {
        kCallManagerLog.info("Error when setting up registration information: unusable SIP user, server {} or port {}",
                             account.server, account.port);
        return false;
    }

    auto fail = [](const char *step) {
        kCallManagerLog.info("Error when setting up registration information: {}", step);
        return false;
    };
    // One account per sign-in: another one (and its password) never stays registered beside it.
    if (!m_core->getAccountList().empty() || !m_core->getAuthInfoList().empty())
        clearAccounts();
    openDoorFor(account.mode);
    auto params = m_core->createAccountParams();
    if (!params)
        return fail("cannot create the account");
    // Call-quality reports every 10 s; with no collector set the library sends them to the account's server.
    params->enableQualityReporting(true);
    params->setQualityReportingInterval(10);
    if (params->setIdentityAddress(identity) != 0)
        return fail("identity refused");
    if (params->setServerAddress(server) != 0)
        return fail("server address refused");
    if (params->setRoutesAddresses({server->clone()}) != 0)
        return fail("route refused");
    auto auth = linphone::Factory::get()->createAuthInfo(str(account.user), "", str(account.password), "", "",
                                                         str(account.server));
    if (!auth)
        return fail("cannot create the authentication information");
    m_core->addAuthInfo(auth);
    params->enableRegister(registerNow);
    auto sipAccount = m_core->createAccount(params);
    if (!sipAccount || m_core->addAccount(sipAccount) != 0)
        return fail("the core refused the account");
    m_core->setDefaultAccount(sipAccount);
    m_account = account;
    if (account.mode == SipConnectionMode::Udp)
        m_door.admitOnly(SipDatagramGate::Proxy{{}, account.port.toUShort()});
    resolveRegistrar(account.server);
    followReachability(account.server);
    kCallManagerLog.info("registering {} at {}", identity->asStringUriOnly(), server->asStringUriOnly());
    return true;
}

bool CallManager::unregister()
{
    checkMainThread(kCallManagerLog, "unregister");
    noteActivity();
    if (!m_core)
        return false;
    auto account = m_core->getDefaultAccount();
    if (!account || !account->getParams())
        return false;
    // The user's word: a REGISTER held back for a move goes out no more.
    m_accountMove.forget();
    auto params = account->getParams()->clone();
    params->enableRegister(false);
    return account->setParams(params) == 0;
}

void CallManager::noteAccountState(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state)
{
    m_accountMove.noteAccountState(account, state);
}

void CallManager::clearAccounts()
{
    checkMainThread(kCallManagerLog, "clearAccounts");
    if (!m_core)
        return;
    forgetRegistrar();
    m_core->clearAccounts();
    m_core->clearAllAuthInfo();
}

void CallManager::resolveRegistrar(const QString &host)
{
    forgetRegistrar();
    QString name = host;
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    const QHostAddress literal(name);
    if (!literal.isNull()) {
        m_coreDelegate->registrarAddresses = {literal};
        admitRegistrar();
        return;
    }
    m_registrarLookup = QHostInfo::lookupHost(name, this, [this, name](const QHostInfo &info) {
        if (info.lookupId() != m_registrarLookup)
            return;
        m_registrarLookup = -1;
        m_coreDelegate->registrarAddresses = info.addresses();
        admitRegistrar();
        if (info.addresses().isEmpty())
            kCallManagerLog.warn("the registrar {} has no address: voicemail notices are ignored", name);
    });
}

void CallManager::admitRegistrar()
{
    if (auto proxy = m_door.proxy()) {
        proxy->addresses = m_coreDelegate->registrarAddresses;
        m_door.admitOnly(proxy);
    }
}

void CallManager::openDoorFor(SipConnectionMode mode)
{
    auto transports = m_core->getTransports();
    const bool udp = mode == SipConnectionMode::Udp;
    // Over UDP the port that sends is the one that receives: it stays open (on a free port), behind the door.
    if (udp && transports->getUdpPort() == 0)
        transports->setUdpPort(LC_SIP_TRANSPORT_RANDOM);
    else if (!udp)
        transports->setUdpPort(0);
    transports->setTcpPort(0);
    transports->setTlsPort(udp ? 0 : LC_SIP_TRANSPORT_DONTBIND);
    {
        SipDoor::Rebind rebind(m_door);
        if (m_core->setTransports(transports) != 0)
            kCallManagerLog.warn("the SIP core refused its transports for the account");
    }
    // Requests from anyone until the account says who its proxy is (over TLS no one: nothing listens).
    m_door.admitOnly(std::nullopt);
}

void CallManager::forgetRegistrar()
{
    if (m_registrarLookup != -1)
        QHostInfo::abortHostLookup(m_registrarLookup);
    m_registrarLookup = -1;
    m_coreDelegate->registrarAddresses.clear();
}

bool CallManager::reRegister(const QString &host)
{
    checkMainThread(kCallManagerLog, "reRegister");
    kCallManagerLog.info("re-registering on host {}", host);
    if (!m_core || !m_account || !SipAddresses::isValidHost(host))
        return false;
    SipAccount moved = *m_account;
    moved.server = host;
    const auto newServer = SipAddresses::server(host, moved.port, moved.mode);
    if (!newServer)
        return false;
    if (auto current = m_core->getDefaultAccount()) {
        const auto params = current->getParams();
        if (params && params->getServerAddress() && params->getServerAddress()->equal(newServer))
            return true;
    }
    using RS = linphone::RegistrationState;
    const auto left = m_core->getDefaultAccount();
    const RS leftState = left ? left->getState() : RS::None;
    if (!unregister())
        kCallManagerLog.info("Cannot unregister current proxyConfig");
    clearAccounts();
    // Registered, or on the way to it: the host left is sent an un-REGISTER, which the new REGISTER waits for.
    const bool unregistering = left && (leftState == RS::Ok || leftState == RS::Progress);
    if (!addAccount(moved, !unregistering))
        return false;
    if (unregistering)
        m_accountMove.movedAwayFrom(left);
    return true;
}

void CallManager::stop()
{
    checkMainThread(kCallManagerLog, "stop");
    // A core still being made is dropped as it arrives.
    ++m_startAttempt;
    m_starting = false;
    m_pacer.stop();
    m_reachability.reset();
    m_networkStatus.reset();
    forgetRegistrar();
    // The core ends every call as it stops.
    m_ends.clear();
    m_holds.clear();
    m_accountMove.forget();
    NotificationCenter::defaultCenter().removeObserver(this);
    stopFollowingMediaDevices();
    if (!m_core)
        return;
    auto core = std::move(m_core);
    m_core.reset();
    InfoRequestWatch::forgetCallsOf(core);
    core->removeListener(m_coreDelegate);
    {
        // The core runs its loop while it stops (to unregister): what it reads then is judged too.
        SipDoor::Turn turn(m_door);
        core->stop();
    }
    m_door.guard(nullptr);
    m_account.reset();
}

std::shared_ptr<linphone::Call> CallManager::call(const QString &to, const QString &displayName, bool transfer,
                                                  bool withVideo)
{
    checkMainThread(kCallManagerLog, "call");
    noteActivity();
    Q_UNUSED(transfer);
    if (!m_core) {
        kCallManagerLog.info("Core is nil when calling function call(to:displayName:transfer:withVideo:)");
        return nullptr;
    }
    if (!m_core->isNetworkReachable()) {
        kCallManagerLog.info("There is no network connection available");
        return nullptr;
    }
    checkAudioDevicesBeforeCall(0);
    std::shared_ptr<linphone::Call> placed;
    try {
        auto params = m_core->createCallParams(nullptr);
        if (!params)
            throw std::runtime_error("cannot create call parameters");
        params->enableVideo(withVideo);
        auto account = m_core->getDefaultAccount();
        std::shared_ptr<linphone::Address> address = account ? account->normalizeSipUri(str(to)) : nullptr;
        if (address) {
            if (!displayName.isEmpty() && address->setDisplayName(str(displayName)) != 0)
                throw std::runtime_error("display name refused");
            placed = m_core->inviteAddressWithParams(address, params);
        } else {
            placed = m_core->inviteWithParams(str(to), params);
        }
    } catch (const std::exception &e) {
        kCallManagerLog.info("Error when making call: {}", e.what());
        return nullptr;
    }
    // Observers switch to the in-call window on this; without a call nothing would ever follow it.
    if (placed)
        NotificationCenter::defaultCenter().post(kUserDidMakeCall);
    return placed;
}

void CallManager::accept(const std::shared_ptr<linphone::Call> &call, bool isVideo)
{
    checkMainThread(kCallManagerLog, "accept");
    noteActivity();
    if (!call || call->getState() != linphone::Call::State::IncomingReceived)
        return;
    checkAudioDevicesBeforeCall(1);
    if (call->accept() != 0) {
        kCallManagerLog.info("Fail to accept Call");
        return;
    }
    call->enableCamera(isVideo);
    NotificationCenter::defaultCenter().post(kUserDidMakeCall);
}

void CallManager::end(const std::shared_ptr<linphone::Call> &call)
{
    checkMainThread(kCallManagerLog, "end");
    noteActivity();
    m_ends.end(call);
}

bool CallManager::hold(const std::shared_ptr<linphone::Call> &call)
{
    checkMainThread(kCallManagerLog, "hold");
    noteActivity();
    return m_holds.hold(call);
}

bool CallManager::resume(const std::shared_ptr<linphone::Call> &call)
{
    checkMainThread(kCallManagerLog, "resume");
    noteActivity();
    return m_holds.resume(call);
}

bool CallManager::resumePending(const std::shared_ptr<linphone::Call> &call) const
{
    return m_holds.resumePending(call);
}

bool CallManager::holdPending(const std::shared_ptr<linphone::Call> &call) const { return m_holds.holdPending(call); }

bool CallManager::cancelHold(const std::shared_ptr<linphone::Call> &call)
{
    checkMainThread(kCallManagerLog, "cancelHold");
    return m_holds.cancelHold(call);
}

void CallManager::noteCallState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state)
{
    m_holds.noteCallState(call, state);
}

std::vector<std::shared_ptr<linphone::CallLog>> CallManager::callLogs() const
{
    checkMainThread(kCallManagerLog, "callLogs");
    if (!m_core)
        return {};
    const auto all = m_core->getCallLogs();
    return selectUserCallLogs(
        std::vector<std::shared_ptr<linphone::CallLog>>(all.begin(), all.end()), m_userIdentifier,
        [](const auto &log) { return QString::fromStdString(log->getRefKey()); },
        [](const auto &log) { return log->getStartDate(); });
}

size_t CallManager::removeCallLogs(const std::vector<std::shared_ptr<linphone::CallLog>> &logs,
                                  QDeadlineTimer deadline)
{
    checkMainThread(kCallManagerLog, "removeCallLogs");
    if (!m_core || logs.empty())
        return 0;
    size_t removed = 0;
    do {
        m_core->removeCallLog(logs[removed]);
        ++removed;
    } while (removed < logs.size() && !deadline.hasExpired());
    // Read back once the batch is gone, while nothing new was stored: the library refills an empty list from the
    // database. A batch taken in parts leaves the list empty in between, and a reader then gets the database's
    // logs read anew; reading back after every part would read every log left, each time.
    if (removed == logs.size())
        m_core->getCallLogs();
    return removed;
}

namespace {

// Runs a query with the user as its parameter over the call-log database, read only, on a connection of its own,
// handing each row to `row`; false when it cannot (no file, another layout, locked). The library's list may be a
// part of the database: it reads at most its history size, and a log stored while a removal left the list empty
// makes a list alone.
bool queryCallLogDatabase(const std::string &path, const char *sql, const std::string &user,
                          const std::function<void(sqlite3_stmt *)> &row)
{
    if (path.empty())
        return false;
    sqlite3 *db = nullptr;
    bool done = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_bind_text(statement, 1, user.c_str(), int(user.size()), SQLITE_TRANSIENT) == SQLITE_OK) {
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                row(statement);
            done = rc == SQLITE_DONE;
        }
        sqlite3_finalize(statement);
    }
    if (!done)
        kCallManagerLog.warn("cannot read the call-log database: {}", std::string_view(sqlite3_errmsg(db)));
    sqlite3_close(db);
    return done;
}

} // namespace

bool CallManager::holdsOnlyUserCallLogs() const
{
    checkMainThread(kCallManagerLog, "holdsOnlyUserCallLogs");
    if (!m_core || m_userIdentifier.isEmpty())
        return false;
    // The database answers, not the library's list: that may be a part of what it holds.
    std::optional<qint64> others;
    queryCallLogDatabase(m_core->getCallLogsDatabasePath(), "SELECT count(*) FROM call_history WHERE refkey IS NOT ?1",
                         str(m_userIdentifier), [&](sqlite3_stmt *row) { others = sqlite3_column_int64(row, 0); });
    return others == 0;
}

std::unordered_set<std::string> CallManager::storedUserCallIds() const
{
    checkMainThread(kCallManagerLog, "storedUserCallIds");
    std::unordered_set<std::string> ids;
    if (!m_core || m_userIdentifier.isEmpty())
        return ids;
    queryCallLogDatabase(m_core->getCallLogsDatabasePath(),
                         "SELECT call_id FROM call_history WHERE refkey = ?1 AND call_id IS NOT NULL AND call_id <> ''",
                         str(m_userIdentifier), [&](sqlite3_stmt *row) {
                             ids.emplace(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
                         });
    return ids;
}

int CallManager::removeUserCallLogs()
{
    checkMainThread(kCallManagerLog, "removeUserCallLogs");
    int removed = 0;
    QSet<QString> gone;
    // The library lists at most its history size: older logs of the user come up as newer ones go.
    for (auto logs = callLogs(); !logs.empty(); logs = callLogs()) {
        for (const auto &log : logs) {
            if (gone.contains(QString::fromStdString(log->getCallId()))) {
                kCallManagerLog.warn("call logs stay in the database after their removal");
                return removed;
            }
        }
        for (const auto &log : logs)
            gone.insert(QString::fromStdString(log->getCallId()));
        removed += int(removeCallLogs(logs));
    }
    return removed;
}

} // namespace tarnel
