// tarnel_demo_site: the demo platform site on loopback (see DemoSite.h). It runs until SIGINT, SIGTERM or
// SIGHUP, or until the process that started it ends, and every peer it started ends with it.
//
//   tarnel_demo_site [--state-file FILE] [--configure-client] [--sign-in-client] [--panel-port N] [--no-sip]
//                    [--no-chat] [--people N] [--restricted] [--sip-tls] [--room-messages N] [--call-logs N] [--burst N]
//                    [--group-members N] [--extra-groups COUNTxSIZE,…] [--init-failures WHAT,…] [--control SOCKET]
//
// --state-file: where the site's JSON description (address, ports, extension, CA; no password) is written once it is
//   ready, readable by the user alone; removed when the site stops.
// --configure-client: prepares the settings of the home this process runs with (HOME and the XDG folders, or
//   TARNEL_HOME) for the program: the site's CA as the "trusted CA file", the demo account as the default
//   saved profile with its password, and no signed-in record of an earlier demo site.
// --sign-in-client: the same, and then signs the demo account in there as the program's sign-in screen does, so
//   the program's next start in that home goes straight to the main screen (the start-up benchmark's signed-in
//   start). The state file is written once that is done.
// --people: how many people the phonebook holds besides the demo user and the played extensions (300; at least
//   50); 20000 tries the phonebook at the size it must stay smooth with.
// --sip-tls: the demo account's SIP goes over TLS to kamailio instead of UDP.
// --restricted: the demo account signs in without the phonebook's rights and may not change the call forward.
// --room-messages: messages the first catch-up brings in Nora's conversation and in the team room each, with
//   pictures, files and one of 200,000 characters (0; the stall bench uses 10000).
// --call-logs: with --sign-in-client, that many call logs of the demo account written to the home's call history
//   (0).
// --burst: each SIGUSR1 makes Nora (1101) send that many texts to the demo user as fast as she can, each asking for
//   a receipt (0: SIGUSR1 does nothing); once the program has receipted them all (it stores a message before its
//   receipt) the site prints a line "burst receipted: <count> messages in <ms> ms" (the stall bench's burst step).
// --group-members: a further group, "All staff", of that many members, nearly all of them new to the program's
//   store (0: none); 32 of its members sit in its room. SIGRTMIN+1 has one send an `updateGroup` command,
//   SIGRTMIN+2 20 of them a leave notice each, SIGRTMIN+3 one blank the group's name and then 10 others a text
//   each, SIGRTMIN+4 nothing; after each, Nora sends the demo user a text asking for a receipt, and the site prints
//   "group <step>: text receipted in <ms> ms" once the program has receipted it (stored it).
// --extra-groups: further groups the demo user is in, "200x2000,4x40000" (200 groups of 2,000 members and 4 of
//   40,000): the demo user and the played extensions, then generated people no store knows yet.
// --init-failures: what the first chat start (init) requests get, in order, "500" or another status, or "stall"
//   (never answered); the site prints "start request <n>: <what>", and "start request <n>: answered" for the first
//   one it answers after them.
// --control: a local socket (the user's alone) where a script makes the played extensions call the demo user, hang
//   up, and say their calls' states (DemoSiteControl.h; the calls walk, scripts/demo-walk-calls.sh).
// SIGUSR2: from then on the platform refuses the demo account's token (every REST request is answered 401), as a
//   platform does whose token has expired, and the panel asks for a phonebook fetch so that a request comes at
//   once; the site prints "token refused".
// Without it the site keeps its own settings in a temporary folder unless TARNEL_HOME names one.
// The demo account's password is TARNEL_DEMO_PASSWORD when set, else a random one.
#include "support/site/DemoSite.h"
#include "support/site/DemoSiteControl.h"

#include "account/QVKLoginResultProcessor.h"
#include "calling/CallManager.h"
#include "helpers/CallingTestKit.h"
#include "account/QVProfileManager.h"
#include "account/QVXLoginMaker.h"
#include "account/QVXUserProfile.h"
#include "foundation/Paths.h"
#include "support/TestKit.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"
#include "ui/maps/MapSettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <linphone++/linphone.hh>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

int g_signalPipe[2] = {-1, -1};

constexpr char kStopSignal = 1;
constexpr char kBurstSignal = 2;
constexpr char kRefuseTokenSignal = 3;
// Then one for each of the big group's steps, in DemoSite::GroupStep's order.
constexpr char kFirstGroupSignal = 4;

void onSignal(int)
{
    const char c = kStopSignal;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

void onBurstSignal(int)
{
    const char c = kBurstSignal;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

void onRefuseTokenSignal(int)
{
    const char c = kRefuseTokenSignal;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

void onGroupSignal(int sig)
{
    const char c = char(kFirstGroupSignal + (sig - SIGRTMIN - 1));
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return file.write(bytes) == bytes.size() && file.commit();
}

// The program's settings in this process's home: trust the site's CA (at caPath, where a site that plays chat
// has put it already), offer the demo account in the sign-in form, forget what an earlier demo site left (its
// profiles name another port). Everything is on disk when this returns: the program may start at once.
bool configureClient(const DemoSite &site, const QString &caPath)
{
    if (StandardDefaults().string(net::kTrustedCAFileKey) != caPath || !QFile::exists(caPath)) {
        if (!writePrivateFile(caPath, site.caCertificatePem()))
            return false;
        StandardDefaults().setString(net::kTrustedCAFileKey, caPath);
    }

    QVProfileManager profiles;
    const QVSavedProfiles saved = profiles.savedProfiles();
    for (auto server = saved.begin(); server != saved.end(); ++server)
        if (server.key().startsWith(QStringLiteral("127.0.0.1:")))
            for (auto user = server.value().begin(); user != server.value().end(); ++user)
                profiles.removeProfile(server.key(), user.key());
    QVXUserProfile::loadUserProfile().clearAndSave();
    profiles.saveProfile(site.address(), site.extension(), site.password(), false);
    profiles.setDefaultProfile(site.extension() + QLatin1Char('@') + site.address());

    // Maps from the site, never from a public server, and a fixed position to start the picker at.
    maps::MapSettings mapSettings;
    mapSettings.tileUrlTemplate = mapSiteTileTemplate(site.platform());
    mapSettings.tileAttribution = QStringLiteral("Demo tiles");
    mapSettings.geocoderServer = mapSiteGeocoderServer(site.platform());
    mapSettings.positionSource =
        QStringLiteral("%1,%2").arg(FakeMapSite::kDemoLatitude).arg(FakeMapSite::kDemoLongitude);
    mapSettings.store();
    return profiles.password(site.address(), site.extension()).has_value() && UserDefaults::flushAll();
}

// Signs the demo account in with the account layer, as the sign-in screen does, and keeps the signed-in record
// as the window does after it (passwords sealed, the record saved).
bool signInClient(const DemoSite &site)
{
    net::prepareTrustedCertificates();
    struct Outcome : QVXLoginMakerDelegate {
        QEventLoop loop;
        std::shared_ptr<QVXUserProfile> profile;
        QString error;
        void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *, const std::shared_ptr<QVXUserProfile> &p) override
        {
            profile = p;
            loop.quit();
        }
        void loginDidFailWithError(QVXBaseLoginMaker *, const tarnel::Error &e) override
        {
            error = e.toString();
            loop.quit();
        }
    } outcome;
    const QUrl url(QStringLiteral("https://") + site.address());
    QVXLoginMaker maker(std::make_shared<QVKLoginResultProcessor>());
    maker.setDelegate(&outcome);
    maker.loginToHost(url.host(), url.port(), site.extension(), site.password(), false);
    outcome.loop.exec();
    if (!outcome.profile) {
        std::fprintf(stderr, "demo site: the client's sign-in failed: %s\n", qPrintable(outcome.error));
        return false;
    }
    outcome.profile->setLoginServerText(site.address());
    outcome.profile->savePasswords();
    outcome.profile->saveUserProfile();
    return UserDefaults::flushAll();
}

// Writes `count` call logs of the demo account (the refkey the program reads its own by) into this home's call
// history, through a SIP core of the site's own: calls in and out over the last weeks, every seventh missed.
bool writeCallLogs(const DemoSite &site, int count)
{
    const QString user = site.extension();
    test::PeerCore peer(test::PeerCore::Options{user, false, false});
    if (!peer.start())
        return false;
    const auto core = peer.core();
    core->setCallLogsDatabasePath(
        (Paths::documentsDir() + QLatin1Char('/') + CallManager::kCallLogDatabaseName).toStdString());
    const auto local = core->createAddress("sip:" + user.toStdString() + "@127.0.0.1");
    const time_t first = time(nullptr) - 20 * 60 * qint64(count);
    for (int i = 0; i < count; ++i) {
        const auto remote = core->createAddress(QStringLiteral("sip:%1@127.0.0.1").arg(2001 + i % 500).toStdString());
        const bool incoming = i % 3 != 0;
        const auto status = i % 7 == 0 ? linphone::Call::Status::Missed : linphone::Call::Status::Success;
        const time_t start = first + 20 * 60 * time_t(i);
        const auto log = core->createCallLog(incoming ? remote : local, incoming ? local : remote,
                                             incoming ? linphone::Call::Dir::Incoming : linphone::Call::Dir::Outgoing,
                                             status == linphone::Call::Status::Missed ? 0 : 30 + i % 600, start, start,
                                             status, false, 4.0f);
        if (!log)
            return false;
    }
    peer.stop();
    // The library stores a log as it makes it, before a key can be set on it: the key (and a call id, as a real
    // call has) is set in the file.
    sqlite3 *db = nullptr;
    const QByteArray path = (Paths::documentsDir() + QLatin1Char('/') + CallManager::kCallLogDatabaseName).toUtf8();
    bool keyed = sqlite3_open(path.constData(), &db) == SQLITE_OK;
    sqlite3_stmt *statement = nullptr;
    keyed = keyed
        && sqlite3_prepare_v2(db,
                              "UPDATE call_history SET refkey = ?, call_id = 'demo-' || id "
                              "WHERE refkey IS NULL OR refkey = ''",
                              -1, &statement, nullptr)
            == SQLITE_OK;
    const QByteArray key = user.toUtf8();
    keyed = keyed && sqlite3_bind_text(statement, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return keyed;
}

} // namespace

int main(int argc, char **argv)
{
    // The process of the demo ends with whoever started it (the demo script, a test).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnel_demo_site"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption stateFile(QStringLiteral("state-file"), QStringLiteral("Where to describe the site."),
                                       QStringLiteral("file"));
    const QCommandLineOption configure(QStringLiteral("configure-client"),
                                       QStringLiteral("Prepare the program's settings of this home for the site."));
    const QCommandLineOption panelPort(QStringLiteral("panel-port"),
                                       QStringLiteral("The panel server's port (8443; 0: a free one)."),
                                       QStringLiteral("port"), QStringLiteral("8443"));
    const QCommandLineOption noSip(QStringLiteral("no-sip"), QStringLiteral("Without kamailio and played extensions."));
    const QCommandLineOption noChat(QStringLiteral("no-chat"), QStringLiteral("Without prosody."));
    const QCommandLineOption signIn(QStringLiteral("sign-in-client"),
                                    QStringLiteral("Prepare this home and sign the demo account in there."));
    const QCommandLineOption people(QStringLiteral("people"),
                                    QStringLiteral("People in the phonebook (300; 20000 for a large phonebook)."),
                                    QStringLiteral("count"), QString::number(DemoSite::kPeople));
    const QCommandLineOption sipTls(QStringLiteral("sip-tls"),
                                    QStringLiteral("The demo account's SIP over TLS instead of UDP."));
    const QCommandLineOption restricted(
        QStringLiteral("restricted"),
        QStringLiteral("Sign the demo account in without the phonebook's rights or the forward's add and delete."));
    const QCommandLineOption roomMessages(QStringLiteral("room-messages"),
                                          QStringLiteral("Messages the first catch-up brings in two rooms (0)."),
                                          QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption callLogs(QStringLiteral("call-logs"),
                                      QStringLiteral("Call logs written to the signed-in home (0)."),
                                      QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption burst(QStringLiteral("burst"),
                                   QStringLiteral("Texts a peer sends the demo user at once on each SIGUSR1 (0)."),
                                   QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption control(QStringLiteral("control"),
                                     QStringLiteral("A local socket where a script moves the played extensions."),
                                     QStringLiteral("socket"));
    const QCommandLineOption groupMembers(
        QStringLiteral("group-members"),
        QStringLiteral("Members of a further group, nearly all new to the program's store (0: none)."),
        QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption extraGroups(QStringLiteral("extra-groups"),
                                         QStringLiteral("Further groups, as COUNTxSIZE pairs separated by commas."),
                                         QStringLiteral("groups"));
    const QCommandLineOption initFailures(QStringLiteral("init-failures"),
                                          QStringLiteral("What the first chat start requests get (500, stall)."),
                                          QStringLiteral("list"));
    parser.addOptions({stateFile, configure, signIn, panelPort, noSip, noChat, people, restricted, sipTls, roomMessages,
                       callLogs, burst, groupMembers, extraGroups, initFailures, control});
    parser.process(app);
    const bool configuring = parser.isSet(configure) || parser.isSet(signIn);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return 1;
    // The site once it runs: a burst asked for before then is not sent.
    DemoSite *running = nullptr;
    const int burstSize = parser.value(burst).toInt();
    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&running, burstSize] {
        char c = 0;
        const bool read = ::read(g_signalPipe[0], &c, 1) == 1;
        if (read && c == kRefuseTokenSignal) {
            if (running) {
                running->refuseToken();
                std::printf("token refused\n");
                std::fflush(stdout);
            }
            return;
        }
        if (read && c >= kFirstGroupSignal && c < kFirstGroupSignal + 4) {
            static const char *const names[] = {"updateGroup", "20 leaves", "blanked title and 10 texts", "text alone"};
            const char *name = names[c - kFirstGroupSignal];
            const bool sent = running
                && running->sendGroupStep(DemoSite::GroupStep(c - kFirstGroupSignal), [name](qint64 ms) {
                       std::printf("group %s: text receipted in %lld ms\n", name, static_cast<long long>(ms));
                       std::fflush(stdout);
                   });
            if (!sent)
                std::fprintf(stderr, "demo site: no group step: the big group's speakers are not in its room\n");
            return;
        }
        if (read && c == kBurstSignal) {
            if (burstSize <= 0)
                return;
            const bool sent = running && running->sendBurst(burstSize, [](int count, qint64 ms) {
                std::printf("burst receipted: %d messages in %lld ms\n", count, static_cast<long long>(ms));
                std::fflush(stdout);
            });
            if (!sent)
                std::fprintf(stderr, "demo site: no burst: the chat peer is not online\n");
            return;
        }
        QCoreApplication::quit();
    });
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, onSignal);
    std::signal(SIGUSR1, onBurstSignal);
    std::signal(SIGUSR2, onRefuseTokenSignal);
    for (int i = 1; i <= 4; ++i)
        std::signal(SIGRTMIN + i, onGroupSignal);

    // Without a home to prepare, the site's own settings (its chat partners' trust in its CA) stay in a folder
    // of its own, never in the user's.
    QTemporaryDir privateHome;
    if (!configuring && qEnvironmentVariableIsEmpty("TARNEL_HOME"))
        qputenv("TARNEL_HOME", privateHome.path().toLocal8Bit());

    DemoSite::Options options;
    options.password = qEnvironmentVariable("TARNEL_DEMO_PASSWORD");
    options.panelPort = quint16(parser.value(panelPort).toUInt());
    options.sip = !parser.isSet(noSip);
    options.chat = !parser.isSet(noChat);
    options.people = parser.value(people).toInt();
    options.restricted = parser.isSet(restricted);
    options.sipOverTls = parser.isSet(sipTls);
    options.roomMessages = parser.value(roomMessages).toInt();
    options.groupMembers = parser.value(groupMembers).toInt();
    for (const QString &pair : parser.value(extraGroups).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(QLatin1Char('x'));
        if (parts.size() == 2 && parts[0].toInt() > 0 && parts[1].toInt() >= 3)
            options.extraGroups.append({parts[0].toInt(), parts[1].toInt()});
    }
    options.initFailures = parser.value(initFailures).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The program's home gets one trusted CA file, its own copy, which outlives the site's temporary folder.
    if (configuring)
        options.trustedCAFile = QDir(Paths::configDir()).filePath(QStringLiteral("demo-site-ca.pem"));

    DemoSite site;
    QString error;
    if (!site.start(options, &error)) {
        std::fprintf(stderr, "demo site: %s\n", qPrintable(error));
        return 1;
    }
    if (configuring && !configureClient(site, options.trustedCAFile)) {
        std::fprintf(stderr, "demo site: cannot write the program's settings in %s\n", qPrintable(Paths::configDir()));
        return 1;
    }
    if (parser.isSet(signIn) && !signInClient(site))
        return 1;
    if (parser.isSet(signIn) && parser.value(callLogs).toInt() > 0
        && !writeCallLogs(site, parser.value(callLogs).toInt())) {
        std::fprintf(stderr, "demo site: cannot write the call logs\n");
        return 1;
    }
    DemoSiteControl siteControl(site);
    if (parser.isSet(control) && !siteControl.listen(parser.value(control))) {
        std::fprintf(stderr, "demo site: cannot listen at %s\n", qPrintable(parser.value(control)));
        return 1;
    }
    const QString statePath = parser.value(stateFile);
    // With the site's process, for whoever signals it (the big group's walk).
    QJsonObject state = site.info();
    state.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    if (!statePath.isEmpty() && !writePrivateFile(statePath, QJsonDocument(state).toJson())) {
        std::fprintf(stderr, "demo site: cannot write %s\n", qPrintable(statePath));
        return 1;
    }

    // The demo account is made for this run of a site on loopback: showing its password is the point.
    std::printf("Demo site ready at https://%s/\n"
                "  sign in with  server: %s   extension: %s   password: %s\n"
                "  extensions %s and %s answer every call (transfer to %s, or merge the two into a conference);\n"
                "  %s calls you once you are registered and calls back whoever calls it; %s calls back whoever\n"
                "  calls it ten seconds later (call it, then %s: both ring at once); %d people in the phonebook.\n",
                qPrintable(site.address()), qPrintable(site.address()), qPrintable(site.extension()),
                qPrintable(site.password()), qPrintable(DemoSite::kAnsweringExtension),
                qPrintable(DemoSite::kSecondAnsweringExtension), qPrintable(DemoSite::kSecondAnsweringExtension),
                qPrintable(DemoSite::kCallingExtension), qPrintable(DemoSite::kReturningExtension),
                qPrintable(DemoSite::kCallingExtension), site.info().value(QStringLiteral("people")).toInt());
    std::fflush(stdout);

    running = &site;
    const int rc = app.exec();
    site.stop();
    if (!statePath.isEmpty())
        QFile::remove(statePath);
    return rc;
}
