// The demo site program (tests/support/site/, what `make demo` starts) signs a client in and serves a whole
// session: started as its own process, as the demo starts it, so the site cannot drift from what the program
// needs without this failing.
// Each case is a CTest entry of its own.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXLoginMaker.h"
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "account/QVXWebSocketManager.h"
#include "calling/AppCoreDelegate.h"
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "calling/CallManager.h"
#include "calling/CodecManager.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXGetMessageRequest.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXCreateGroupRequest.h"
#include "chat/QVXInitRequest.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chat/MessageStanza.h"
#include "chat/ChatStanzas.h"
#include "chat/xmpp/XmppStream.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Jid.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Reachability.h"
#include "foundation/UserDefaults.h"
#include "foundation/XmlElement.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "helpers/CallingTestKit.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/QVDownloadVoicemailRequest.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "pbx/QVXKickParticipantRequest.h"
#include "pbx/QVXMuteUnmuteRequest.h"
#include "pbx/QVVoicemailRecord.h"
#include "shell/QVKRootManager.h"
#include "support/DemoSiteProcess.h"
#include "support/Kamailio.h"
#include "support/ProsodyServer.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QLocalSocket>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <functional>

#include <atomic>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <csignal>

#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

const QString kDemoPassword = DemoSiteProcess::kPassword;

MATCHER_P(SummaryHolding, part, "holds " + testing::PrintToString(part)) { return arg.contains(part); }

class SignInDelegate : public QVXLoginMakerDelegate
{
public:
    void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *, const std::shared_ptr<QVXUserProfile> &p) override
    {
        profile = p;
        done = true;
    }
    void loginDidFailWithError(QVXBaseLoginMaker *, const tarnel::Error &e) override
    {
        error = e;
        done = true;
    }
    bool done = false;
    std::shared_ptr<QVXUserProfile> profile;
    tarnel::Error error;
};

} // namespace

// Prepared for the program (`make demo`): the moment the site says it is ready, the program's home holds its
// settings, and the trusted CA file they name is the home's own copy, still there after the site has stopped.
TEST(DemoSiteClientSettingsTest, TheProgramsHomeTrustsItsOwnCopyOfTheCAAsSoonAsTheSiteIsReady)
{
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    const QString programHome = QDir(home()).filePath(QStringLiteral("program-home"));
    const QString settings = QDir(programHome).filePath(QStringLiteral("config/standard.json"));
    const QString expectedCA = QDir(programHome).filePath(QStringLiteral("config/demo-site-ca.pem"));
    auto trustedCA = [&] {
        const QJsonObject stored = QJsonDocument::fromJson(fileBytes(settings)).object();
        return stored.value(QStringLiteral("values")).toObject().value(net::kTrustedCAFileKey).toString();
    };
    DemoSiteProcess site;
    QString why;
    ASSERT_TRUE(site.start(&why, {QStringLiteral("--configure-client"), QStringLiteral("--no-sip")}, programHome))
        << why.toStdString();
    EXPECT_EQ(trustedCA(), expectedCA);
    EXPECT_EQ(fileBytes(expectedCA), site.info.value("caCertificate").toString().toLatin1());
    // The maps come from the site (never a public tile or geocoding server), the position is fixed.
    const QJsonObject values =
        QJsonDocument::fromJson(fileBytes(settings)).object().value(QStringLiteral("values")).toObject();
    const QString tiles = values.value(QStringLiteral("com.corvanta.tarnel.map.tileURLTemplate")).toString();
    EXPECT_TRUE(tiles.startsWith(QStringLiteral("https://127.0.0.1:"))) << tiles;
    EXPECT_TRUE(tiles.endsWith(QStringLiteral("/maps/tiles/{z}/{x}/{y}.png"))) << tiles;
    const QString geocoder = values.value(QStringLiteral("com.corvanta.tarnel.map.geocoderServer")).toString();
    EXPECT_TRUE(geocoder.startsWith(QStringLiteral("https://127.0.0.1:"))) << geocoder;
    EXPECT_TRUE(geocoder.endsWith(QStringLiteral("/maps/nominatim"))) << geocoder;
    EXPECT_EQ(values.value(QStringLiteral("com.corvanta.tarnel.map.positionSource")).toString(), "52.3731,4.8922");
    ASSERT_TRUE(site.stop());
    EXPECT_EQ(trustedCA(), expectedCA);
    EXPECT_TRUE(QFile::exists(expectedCA));
}

// `--sign-in-client` (the screenshots of signed-in screens, the signed-in start benchmark): the program's home holds
// the demo account's record as after the user's own sign-in, so the program starts at the main window; without it,
// nobody is signed in.
TEST(DemoSiteClientSettingsTest, SignedInLeavesTheDemoAccountSignedInOnlyWhenAsked)
{
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    const struct {
        const char *folder;
        bool signedIn;
    } cases[] = {{"plain-home", false}, {"signed-in-home", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const QString programHome = QDir(home()).filePath(QString::fromLatin1(c.folder));
        QStringList arguments{QStringLiteral("--configure-client"), QStringLiteral("--no-sip")};
        if (c.signedIn)
            arguments << QStringLiteral("--sign-in-client");
        DemoSiteProcess site;
        QString why;
        ASSERT_TRUE(site.start(&why, arguments, programHome)) << why.toStdString();
        const QJsonObject record =
            QJsonDocument::fromJson(
                fileBytes(
                    QDir(programHome).filePath(QStringLiteral("config/group.com.corvanta.inc.corvantaDesktop.json"))))
                .object()
                .value(QStringLiteral("values"))
                .toObject();
        EXPECT_EQ(record.value(QStringLiteral("com.corvanta.user.profile.key.is.signed.in")).toBool(), c.signedIn);
        EXPECT_EQ(record.value(QStringLiteral("username_preference")).toString(),
                  c.signedIn ? QStringLiteral("1000") : QString());
        ASSERT_TRUE(site.stop());
    }
}

class DemoSiteTest : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        QString why;
        ASSERT_TRUE(site.start(&why, siteArguments)) << why.toStdString();
        ASSERT_TRUE(site.trustItsCA());
        // The SIP library's log is not looked at here.
        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
    }

    void TearDown() override
    {
        QVKRootManager::resetSharedForTesting();
        chat::QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        CodecManager::resetSharedForTesting();
        drainEvents();
    }

    // Signs in as the sign-in form does, with what the site printed.
    std::shared_ptr<QVXUserProfile> signIn(const QString &password)
    {
        SignInDelegate delegate;
        QVXLoginMaker maker(std::make_shared<QVKLoginResultProcessor>());
        maker.setDelegate(&delegate);
        maker.loginToHost(site.info.value("host").toString(), site.info.value("httpPort").toInt(),
                          site.info.value("extension").toString(), password, false);
        EXPECT_EVENTUALLY(delegate.done, true, 30000);
        if (!delegate.profile)
            lastError = delegate.error;
        return delegate.profile;
    }

    QVKRootManagerOptions options()
    {
        QVKRootManagerOptions o;
        // The program's panel port is fixed (8443); this site's is a free one.
        o.webSocket.endpoint = QUrl(site.info.value("panelUrl").toString());
        o.startHeadsets = false;
        o.serviceMonitor.reachability = &unreachable;
        o.customizeSipEngine = test::loopbackSipEngine(test::nextMediaPorts());
        return o;
    }

    QStringList siteArguments; // the site's options beyond the defaults
    DemoSiteProcess site;
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    tarnel::Error lastError;
};

// The site's restricted account (--restricted): signed in, it has neither phonebook right and may not set or
// clear a forward, and its session reads and fetches nothing of the phonebook.
class RestrictedDemoSiteTest : public DemoSiteTest
{
protected:
    void SetUp() override
    {
        siteArguments = {QStringLiteral("--restricted")};
        DemoSiteTest::SetUp();
    }
};

TEST_F(RestrictedDemoSiteTest, TheRestrictedAccountSeesNothingOfThePhonebook)
{
    EXPECT_TRUE(site.info.value("restricted").toBool());
    const std::shared_ptr<QVXUserProfile> profile = signIn(kDemoPassword);
    ASSERT_TRUE(profile) << lastError.localizedDescription.toStdString();
    EXPECT_FALSE(profile->allowPhonebook());
    EXPECT_FALSE(profile->allowCorporatePhonebook());
    EXPECT_FALSE(profile->allowCallForwardingAdd());
    EXPECT_FALSE(profile->allowCallForwardingDelete());
    EXPECT_TRUE(profile->allowChat());

    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(options());
    int fetched = 0;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &observer,
                                                    [&](const Notification &) { ++fetched; });
    root.initializeAllInstance(profile);
    EXPECT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true);
    EXPECT_EVENTUALLY(root.chatManager() && root.chatManager()->streamManager()
                          && root.chatManager()->streamManager()->state() == 4,
                      true, 30000);
    tarnel::test::nothingHappensFor(1000, "No phonebook fetch is started meanwhile", [&] {
        return root.phonebookManager() && root.phonebookManager()->recordCount() == 0
            && !root.phonebookManager()->isLoading() && fetched == 0;
    });
    ASSERT_TRUE(root.phonebookManager());
    EXPECT_EQ(root.phonebookManager()->recordCount(), 0);
    EXPECT_FALSE(root.phonebookManager()->isLoading());
    EXPECT_EQ(fetched, 0) << "no fetch was started";
    NotificationCenter::defaultCenter().removeObserver(&observer);
}

TEST_F(DemoSiteTest, SignsInAndServesAWholeSession)
{
    EXPECT_EQ(site.info.value("address").toString(),
              QStringLiteral("127.0.0.1:%1").arg(site.info.value("httpPort").toInt()));
    // What the site describes of itself holds no password.
    EXPECT_FALSE(fileBytes(site.statePath()).contains(kDemoPassword.toUtf8()));

    // A wrong password is refused; the right one signs in, and the record points at the site's peers.
    EXPECT_EQ(signIn(QStringLiteral("not-the-password")), nullptr);
    EXPECT_EQ(lastError.httpStatus, 403);
    const std::shared_ptr<QVXUserProfile> profile = signIn(kDemoPassword);
    ASSERT_TRUE(profile) << lastError.localizedDescription.toStdString();
    EXPECT_EQ(profile->server(), "127.0.0.1");
    EXPECT_EQ(profile->extension(), "1000");
    EXPECT_TRUE(profile->allowChat());
    // The chat port the program derives from the server identifier is the one prosody listens on.
    EXPECT_EQ(int(profile->xmppPrimaryPort()), site.info.value("xmppPort").toInt());

    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(options());
    QList<linphone::RegistrationState> registrations;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kRegistrationStateChanged, &observer, [&](const Notification &n) {
            const auto info = RegistrationStateChangedInfo::fromUserInfo(n.userInfo);
            registrations << info.state.value_or(linphone::RegistrationState::None);
        });
    QStringList summaries;
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kNotifyReceived, &observer, [&](const Notification &n) {
            const auto info = NotifyReceivedInfo::fromUserInfo(n.userInfo);
            if (info.notifiedEvent == "message-summary" && info.body)
                summaries << QString::fromStdString(info.body->getUtf8Text());
        });
    root.initializeAllInstance(profile);
    EXPECT_TRUE(root.sessionProblem().isNone()) << root.sessionProblem().reason.toStdString();

    // Registered at the site's registrar, the panel server authenticated the token, the chat stream is up.
    ASSERT_EVENTUALLY(registrations.contains(linphone::RegistrationState::Ok), true, 30000);
    EXPECT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true);
    EXPECT_EVENTUALLY(root.chatManager() && root.chatManager()->streamManager()
                          && root.chatManager()->streamManager()->state() == 4,
                      true, 30000);

    // The phonebook: the demo user, the three named played extensions (1101, 1102, 1105) and the site's people.
    EXPECT_EVENTUALLY(root.phonebookManager()->recordCount(), site.info.value("people").toInt() + 4);

    // The seeded unread chat: 2 + 1 messages from the played extensions and 2 in the team room. The init reply
    // carries each conversation's last one and counts the others (1 + 0 + 1; the menu badge adds both), and the
    // unread history holds all of them as messages the chat engine reads.
    const auto init = root.chatManager()->initRequest();
    ASSERT_TRUE(init);
    qint64 initUnread = 0;
    for (const QJsonValue &entry : init->responseJSON().toObject().value("contact").toArray())
        initUnread += entry.toObject().value("unread").toInteger();
    EXPECT_EQ(initUnread, 2);
    // What the sign-in stored is searchable at once: the README's hint for the chat search ("stand-up") finds
    // the team room's message without the room being opened.
    const auto chatStore = root.chatManager()->databaseManager();
    ASSERT_TRUE(chatStore);
    EXPECT_EVENTUALLY(chatStore->messagesContaining(QStringLiteral("stand-up")).size(), size_t(1));
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "one-to-one");
        auto unread = QVXNetworkTokenRequest::create<chat::QVXGetUnreadMessagesRequest>(
            profile->networkToken(), Jid::make("1000", site.info.value("xmppDomain").toString()),
            profile->serverVersion());
        ASSERT_TRUE(unread);
        unread->setGroupChat(group);
        RecordingRequestDelegate unreadDelegate;
        unread->setDelegate(&unreadDelegate);
        unread->start();
        ASSERT_TRUE(unreadDelegate.waitForOutcomes(1));
        ASSERT_EQ(unreadDelegate.successes(), 1);
        std::atomic<int> converted{-1};
        unread->convertResponseToXmlArray([&](std::optional<chat::QVXGetUnreadMessagesRequest::Stanzas> stanzas) {
            converted = stanzas ? int(stanzas->size()) : 0;
        });
        EXPECT_EVENTUALLY(converted.load(), group ? 2 : 3);
    }

    // Scrolling up Nora's conversation pages in a week of older notes; nothing older for anyone else.
    for (const QString &target : {QStringLiteral("1101"), QStringLiteral("1102")}) {
        SCOPED_TRACE(target.toStdString());
        auto history = QVXNetworkTokenRequest::create<chat::QVXGetMessageRequest>(
            profile->networkToken(), Jid::make("1000", site.info.value("xmppDomain").toString()), false,
            profile->serverVersion());
        ASSERT_TRUE(history);
        history->setTargetUsername(target);
        history->setMessageId(target == QLatin1String("1101") ? QStringLiteral("nora-a1b2c3d4-1")
                                                              : QStringLiteral("x"));
        RecordingRequestDelegate historyDelegate;
        history->setDelegate(&historyDelegate);
        history->start();
        ASSERT_TRUE(historyDelegate.waitForOutcomes(1));
        ASSERT_EQ(historyDelegate.successes(), 1);
        // Nora's: 60 notes, then one picture, PDF, voice note and place.
        const QJsonArray older = history->responseJSON().toObject().value("history").toArray();
        EXPECT_EQ(older.size(), target == QLatin1String("1101") ? 64 : 0);
        QStringList files;
        int places = 0;
        for (const QJsonValue &m : older) {
            // As the program reads them: a body (messages without one are not stored), the file, the place.
            const auto stanza = chat::MessageStanza::parse(m.toObject().value("xml").toString());
            ASSERT_TRUE(stanza);
            EXPECT_FALSE(stanza->body().isEmpty());
            if (const auto attachment = stanza->attachment())
                files << attachment->fileName + QLatin1Char(' ') + attachment->fileType;
            places += stanza->hasLocation() && stanza->latitude() ? 1 : 0;
        }
        const QStringList seeded{"harbour.jpg image/jpeg", "Team agenda.pdf application/pdf",
                                 "voice-note.wav audio/wav"};
        EXPECT_EQ(files, target == QLatin1String("1101") ? seeded : QStringList());
        EXPECT_EQ(places, target == QLatin1String("1101") ? 1 : 0);
        EXPECT_EQ(history->responseJSON().toObject().value("fetchable").toInt(), 0);
    }

    // A played extension answers a chat message (here from a second stream of the demo user's chat account),
    // and lets the user follow its presence, so the chat room can show it online.
    struct Replies : xmpp::XmppStreamDelegate {
        QStringList from;
        QStringList subscribed;
        void xmppStreamDidReceiveMessage(xmpp::XmppStream *, const chat::MessageStanza &m) override
        {
            if (m.type() == QLatin1String("chat") && !m.body().isEmpty())
                from << m.fromJid().user;
        }
        void xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &p) override
        {
            if (p.attribute(u"type") == QLatin1String("subscribed"))
                subscribed << Jid::parse(p.attribute(u"from")).user;
        }
    } replies;
    xmpp::XmppStream me;
    me.addDelegate(&replies);
    me.setHostName(profile->server());
    me.setHostPort(profile->xmppPrimaryPort());
    me.setMyJID(Jid::make(init->xmppUsername(), init->domain(), QStringLiteral("test")));
    ASSERT_TRUE(me.connect(init->xmppPassword()));
    ASSERT_EVENTUALLY(me.isAuthenticated(), true);
    me.sendElement(XmlElement(QStringLiteral("presence"), chat::kJabberClientNamespace));
    chat::MessageStanza hello = chat::MessageStanza::create(
        QStringLiteral("chat"), Jid::make("1101", init->domain()).bare(), xmpp::XmppStream::generateUUID());
    hello.addBody(QStringLiteral("Hello"));
    me.sendMessage(hello);
    EXPECT_EVENTUALLY(replies.from, testing::Contains(QStringLiteral("1101")));
    me.sendElement(*XmlElement::parse(QStringLiteral("<iq xmlns='jabber:client' type='get' id='me-roster'>"
                                                     "<query xmlns='jabber:iq:roster'/></iq>")));
    XmlElement follow(QStringLiteral("presence"), chat::kJabberClientNamespace);
    follow.setAttribute(QStringLiteral("to"), Jid::make("1101", init->domain()).bare());
    follow.setAttribute(QStringLiteral("type"), QStringLiteral("subscribe"));
    me.sendElement(follow);
    EXPECT_EVENTUALLY(replies.subscribed, testing::Contains(QStringLiteral("1101")));
    me.removeDelegate(&replies);
    me.disconnect();

    // The mailbox holds three unread messages (one of them a video) and a read one.
    RecordingRequestDelegate mailboxDelegate;
    auto mailbox =
        QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>(profile->networkToken(), profile->extension());
    ASSERT_TRUE(mailbox);
    mailbox->setDelegate(&mailboxDelegate);
    mailbox->start();
    ASSERT_TRUE(mailboxDelegate.waitForOutcomes(1));
    ASSERT_EQ(mailboxDelegate.successes(), 1);
    int unheard = 0;
    const auto records =
        mailbox->voicemailRecords(QVVoicemailRecord::mailboxFolder(profile->server(), profile->extension()));
    for (const auto &record : records)
        unheard += record.isRead() ? 0 : 1;
    EXPECT_EQ(records.size(), 4);
    EXPECT_EQ(unheard, 3);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto &r) { return r.isVideo(); }), 1);
    // Each message is real audio: a WAV of a few seconds.
    QTemporaryDir downloads;
    RecordingRequestDelegate downloadDelegate;
    auto download = QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
        profile->networkToken(), profile->extension(), QStringLiteral("31"), downloads.filePath("31.wav"), false);
    download->setDelegate(&downloadDelegate);
    download->start();
    ASSERT_TRUE(downloadDelegate.waitForOutcomes(1));
    const QByteArray audio = fileBytes(downloads.filePath("31.wav"));
    EXPECT_TRUE(audio.startsWith("RIFF")) << audio.left(16).toStdString();
    EXPECT_GT(audio.size(), 32000 * 2);
    // The mailbox lists the newest first, and a message's listed length is its clip's own (in whole seconds).
    QStringList times;
    for (const auto &record : records)
        times << record.time();
    QStringList newestFirst = times;
    std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
    EXPECT_EQ(times, newestFirst);
    ASSERT_GE(audio.size(), 44);
    const quint32 byteRate = qFromLittleEndian<quint32>(audio.constData() + 28);
    const quint32 dataBytes = qFromLittleEndian<quint32>(audio.constData() + 40);
    ASSERT_GT(byteRate, 0u);
    const auto miloMessage =
        std::find_if(records.begin(), records.end(), [](const auto &r) { return r.vmId() == QStringLiteral("31"); });
    ASSERT_NE(miloMessage, records.end());
    EXPECT_EQ(miloMessage->duration().toLongLong(), qint64((dataBytes + byteRate / 2) / byteRate));
    // The video message is an MP4 file.
    auto video = QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
        profile->networkToken(), profile->extension(), QStringLiteral("34"), downloads.filePath("34.mp4"), true);
    video->setDelegate(&downloadDelegate);
    video->start();
    ASSERT_TRUE(downloadDelegate.waitForOutcomes(2));
    EXPECT_EQ(fileBytes(downloads.filePath("34.mp4")).mid(4, 4), "ftyp");

    // Room 800 has live callers; muting and kicking one comes back from the panel server.
    MMConferenceManager *meetMe = root.conferenceManager();
    ASSERT_TRUE(meetMe);
    auto callersIn800 = [&] {
        const auto room = meetMe->conferences().value(QStringLiteral("800"));
        return room && room->participants() ? room->participants()->size() : qsizetype(-1);
    };
    EXPECT_EVENTUALLY(callersIn800(), 4);
    RecordingRequestDelegate roomDelegate;
    auto unmute = QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>(profile->networkToken(), QStringLiteral("800"),
                                                                       qint64(0), false, QStringLiteral("33"));
    unmute->setDelegate(&roomDelegate);
    unmute->start();
    EXPECT_EVENTUALLY(meetMe->conferences().value(QStringLiteral("800"))->participants()->at(2)->muted(), false);
    auto kick = QVXNetworkTokenRequest::create<QVXKickParticipantRequest>(
        profile->networkToken(), QStringLiteral("800"), qint64(0), QStringLiteral("32"));
    kick->setDelegate(&roomDelegate);
    kick->start();
    EXPECT_EVENTUALLY(callersIn800(), 3);

    // The calling extension rings the registered user; answered, the call connects.
    auto core = root.callManager()->core();
    ASSERT_EVENTUALLY(core->getCallsNb(), 1, 30000);
    auto incoming = core->getCalls().front();
    EXPECT_EQ(incoming->getRemoteAddress()->getUsername(), "1102");
    EXPECT_EVENTUALLY(incoming->getState(), linphone::Call::State::IncomingReceived);
    // With the user's phone reached, the mailbox server announces the three new messages and the heard one.
    EXPECT_EVENTUALLY(summaries, testing::Contains(SummaryHolding(QStringLiteral("Voice-Message: 3/1"))));
    incoming->accept();
    EXPECT_EVENTUALLY(incoming->getState(), linphone::Call::State::StreamsRunning);
    incoming->terminate();
    EXPECT_EVENTUALLY(core->getCallsNb(), 0);

    // Asked to stop, the site ends cleanly and takes its description away.
    root.logout();
    EXPECT_TRUE(site.stop());
    EXPECT_FALSE(QFile::exists(site.statePath()));
}

namespace {

// Whether this process sees a network other than loopback.
bool hasNetworkBeyondLoopback()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        if (!i.flags().testFlag(QNetworkInterface::IsLoopBack) && i.flags().testFlag(QNetworkInterface::IsUp))
            return true;
    return false;
}

} // namespace

// The site on a machine with only loopback (a laptop offline). Where this machine has a network, the test runs
// itself again in a network namespace of its own that has only loopback (scripts/loopback-only.sh), and the
// site starts there.
class LoopbackOnlyDemoSiteTest : public DemoSiteTest
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        if (!hasNetworkBeyondLoopback())
            DemoSiteTest::SetUp();
    }
};

// Offline, the site's extensions stay registered: 1102 still rings a user who signs in well after the site
// started, and the mailbox's announcement follows.
TEST_F(LoopbackOnlyDemoSiteTest, OnAMachineWithOnlyLoopback1102CallsAUserWhoSignsInLate)
{
    if (hasNetworkBeyondLoopback()) {
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(sourcePath(QStringLiteral("../scripts/loopback-only.sh")),
                    {QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
        ASSERT_TRUE(child.waitForFinished(300000));
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    // The SIP library looks at the machine's network every few seconds: the user signs in after it has. A pause,
    // not a wait for a state: the library does this on its own clock and tells nobody.
    tarnel::test::processEventsFor(12000);
    const std::shared_ptr<QVXUserProfile> profile = signIn(kDemoPassword);
    ASSERT_TRUE(profile) << lastError.localizedDescription.toStdString();
    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(options());
    QStringList summaries;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kNotifyReceived, &observer, [&](const Notification &n) {
            const auto info = NotifyReceivedInfo::fromUserInfo(n.userInfo);
            if (info.notifiedEvent == "message-summary" && info.body)
                summaries << QString::fromStdString(info.body->getUtf8Text());
        });
    root.initializeAllInstance(profile);
    auto core = root.callManager()->core();
    ASSERT_EVENTUALLY(core->getCallsNb(), 1, 30000);
    EXPECT_EQ(core->getCalls().front()->getRemoteAddress()->getUsername(), "1102");
    EXPECT_EVENTUALLY(summaries, testing::Contains(SummaryHolding(QStringLiteral("Voice-Message: 3/1"))));
    core->terminateAllCalls();
    EXPECT_EVENTUALLY(core->getCallsNb(), 0);
    root.logout();
}

// The site's other extensions: 1103 answers, and a call to 1101 merged with one to 1103 is bridged as the PBX
// bridges it (1103's leg ends, 1101's call carries the conference); the meet-me rooms answer their
// "Conference-<room>" calls.
TEST_F(DemoSiteTest, Plays1103BridgesAMergeWith1101AndAnswersTheMeetMeRooms)
{
    const std::shared_ptr<QVXUserProfile> profile = signIn(kDemoPassword);
    ASSERT_TRUE(profile) << lastError.localizedDescription.toStdString();
    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(options());
    root.initializeAllInstance(profile);
    CallManager *calls = root.callManager();
    ASSERT_TRUE(calls && calls->core());
    const auto core = calls->core();
    ASSERT_EVENTUALLY(core->getDefaultAccount()
                          && core->getDefaultAccount()->getState() == linphone::RegistrationState::Ok,
                      true, 30000);
    // 1102's greeting call comes first; declined, it leaves the line free.
    ASSERT_EVENTUALLY(core->getCallsNb(), 1, 30000);
    core->getCalls().front()->decline(linphone::Reason::Declined);
    ASSERT_EVENTUALLY(core->getCallsNb(), 0);

    using State = linphone::Call::State;
    const auto to1101 = calls->call(QStringLiteral("1101"));
    ASSERT_TRUE(to1101);
    ASSERT_EVENTUALLY(to1101->getState(), State::StreamsRunning);
    ASSERT_EQ(to1101->pause(), 0);
    ASSERT_EVENTUALLY(to1101->getState(), State::Paused);
    const auto to1103 = calls->call(QStringLiteral("1103"));
    ASSERT_TRUE(to1103);
    ASSERT_EVENTUALLY(to1103->getState(), State::StreamsRunning);

    CallListModel list(root.callCenter());
    ASSERT_EVENTUALLY(list.rowCount(), 2);
    int row1101 = -1;
    for (int row = 0; row < list.rowCount(); ++row)
        row1101 = list.callAt(row)->sipCall() == to1101 ? row : row1101;
    ASSERT_GE(row1101, 0);
    // The screens make the streaming call current; the held one merges into it.
    root.callCenter()->setCurrentCall(to1103);
    ASSERT_TRUE(list.merge(row1101));
    EXPECT_EVENTUALLY(to1103->getState(), State::Released);
    EXPECT_EVENTUALLY(list.conferenceConfirmed(), true);
    EXPECT_EQ(to1101->getState(), State::StreamsRunning);
    list.hangUpConference();
    EXPECT_EVENTUALLY(core->getCallsNb(), 0);

    // Joining a meet-me room from its list dials "Conference-<room>": it is answered, not "Not Found".
    for (const char *room : {"Conference-800", "Conference-801"}) {
        SCOPED_TRACE(room);
        const auto toRoom = calls->call(QString::fromLatin1(room));
        ASSERT_TRUE(toRoom);
        EXPECT_EVENTUALLY(toRoom->getState(), State::StreamsRunning);
        toRoom->terminate();
        EXPECT_EVENTUALLY(core->getCallsNb(), 0);
    }
    root.logout();
}

// Two calls ringing at once: 1105 declines a call and calls back, later than 1102 does, and never calls first;
// the user who calls 1105 and then 1102 is rung by both at the same time, each call-back from the one called.
TEST_F(DemoSiteTest, Called1105And1102BothCallBackAndRingAtOnce)
{
    const std::shared_ptr<QVXUserProfile> profile = signIn(kDemoPassword);
    ASSERT_TRUE(profile) << lastError.localizedDescription.toStdString();
    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(options());
    root.initializeAllInstance(profile);
    CallManager *calls = root.callManager();
    ASSERT_TRUE(calls && calls->core());
    const auto core = calls->core();
    // 1102's greeting call alone rings at sign-in (1105 stays quiet); declined, it leaves the line free.
    ASSERT_EVENTUALLY(core->getCallsNb(), 1, 30000);
    EXPECT_EQ(core->getCalls().front()->getRemoteAddress()->getUsername(), "1102");
    core->getCalls().front()->decline(linphone::Reason::Declined);
    ASSERT_EVENTUALLY(core->getCallsNb(), 0);

    using State = linphone::Call::State;
    for (const char *extension : {"1105", "1102"}) {
        SCOPED_TRACE(extension);
        const auto out = calls->call(QString::fromLatin1(extension));
        ASSERT_TRUE(out);
        EXPECT_EVENTUALLY(out->getState(), State::Released);
        EXPECT_EQ(out->getReason(), linphone::Reason::Busy);
    }
    const auto ringing = [&] {
        QStringList from;
        for (const auto &call : core->getCalls())
            if (call->getState() == State::IncomingReceived)
                from << QString::fromStdString(call->getRemoteAddress()->getUsername());
        from.sort();
        return from;
    };
    ASSERT_EVENTUALLY(ringing(), QStringList({"1102", "1105"}));
    // 1105's call-back is a call like any other: answered, it connects.
    std::shared_ptr<linphone::Call> fromIris;
    for (const auto &call : core->getCalls())
        if (call->getRemoteAddress()->getUsername() == "1105")
            fromIris = call;
    ASSERT_TRUE(fromIris);
    fromIris->accept();
    EXPECT_EVENTUALLY(fromIris->getState(), State::StreamsRunning);
    core->terminateAllCalls();
    EXPECT_EVENTUALLY(core->getCallsNb(), 0);
    root.logout();
}

// The site's registrar passes a caller's requests within a call on in the order they were sent, as the PBX
// takes them: a played extension refuses a request of a call that overtook the call's ACK (491), and the merge
// INFO the program sends right after a call's ACK would then never be bridged. Calls' ACKs alternate with
// INFOs, each call's pair sent back to back from one socket (a registrar with two readers of its socket lets
// the INFO overtake here), each routed through the registrar to a socket of the test's. That socket is read on
// this thread, not while it sends: all 300 requests sent in one burst, with the registrar's copies of the
// unanswered INFOs, overflowed its receive buffer under load, and an ACK is never sent again. So the pairs go
// out a window at a time, the next once the last has arrived, and each INFO is answered.
TEST(DemoSiteSipTest, TheRegistrarPassesACallersRequestsOnInTheOrderSent)
{
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
    DemoSiteProcess site;
    QString why;
    ASSERT_TRUE(site.start(&why, {QStringLiteral("--no-chat")})) << why.toStdString();
    const int sipPort = site.info.value("sipPort").toInt();
    ASSERT_GT(sipPort, 0);

    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    QUdpSocket sender;
    ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
    QStringList arrived; // "<CSeq number> <method>", the first copy of each (the registrar retransmits INFOs)
    QObject::connect(&receiver, &QUdpSocket::readyRead, [&] {
        while (receiver.hasPendingDatagrams()) {
            const QString text = QString::fromLatin1(receiver.receiveDatagram().data());
            static const QRegularExpression cseq(QStringLiteral("\\r\\nCSeq: *([0-9]+ [A-Z]+)\\r\\n"));
            const auto match = cseq.match(text);
            if (!match.hasMatch())
                continue;
            if (!arrived.contains(match.captured(1)))
                arrived << match.captured(1);
            // Each INFO is answered, so the registrar stops sending it again: its copies of 150 INFOs would
            // crowd this socket while the test sends.
            if (match.captured(1).endsWith(QLatin1String(" INFO"))) {
                QByteArray ok = "SIP/2.0 200 OK\r\n";
                for (const QString &line : text.split(QStringLiteral("\r\n")))
                    for (const char *header : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
                        if (line.startsWith(QLatin1String(header)))
                            ok += line.toLatin1() + "\r\n";
                ok += "Content-Length: 0\r\n\r\n";
                receiver.writeDatagram(ok, QHostAddress::LocalHost, quint16(sipPort));
            }
        }
    });

    constexpr int kCalls = 150;
    constexpr int kWindow = 10; // calls whose pairs are under way at once
    QStringList sent;
    const auto missing = [&] {
        QStringList gone;
        for (const QString &request : sent)
            if (!arrived.contains(request))
                gone << request;
        return gone.join(QStringLiteral(", ")).toStdString();
    };
    for (int first = 0; first < kCalls; first += kWindow) {
        for (int call = first; call < first + kWindow; ++call) {
            for (const char *method : {"ACK", "INFO"}) {
                const int number = 2 * call + (qstrcmp(method, "ACK") == 0 ? 1 : 2);
                const QString request =
                    QStringLiteral("%1 sip:1103@127.0.0.1:%2 SIP/2.0\r\n"
                                   "Via: SIP/2.0/UDP 127.0.0.1:%3;branch=z9hG4bK-order-%4;rport\r\n"
                                   "Route: <sip:127.0.0.1:%5;lr>\r\n"
                                   "Max-Forwards: 70\r\n"
                                   "From: <sip:1000@127.0.0.1>;tag=caller-%6\r\n"
                                   "To: <sip:1103@127.0.0.1>;tag=callee-%6\r\n"
                                   "Call-ID: order-%6@127.0.0.1\r\n"
                                   "CSeq: %4 %1\r\n"
                                   "Content-Length: 0\r\n\r\n")
                        .arg(QString::fromLatin1(method))
                        .arg(receiver.localPort())
                        .arg(sender.localPort())
                        .arg(number)
                        .arg(sipPort)
                        .arg(call);
                ASSERT_GT(sender.writeDatagram(request.toLatin1(), QHostAddress::LocalHost, quint16(sipPort)), 0);
                sent << QStringLiteral("%1 %2").arg(number).arg(QString::fromLatin1(method));
            }
        }
        ASSERT_EVENTUALLY(arrived.size(), sent.size()) << "; missing: " << missing();
    }
    EXPECT_EQ(arrived, sent);
}

// The site's control (--control, the calls walk's): the played extensions call the demo user and hang up when asked
// there, and say their calls' states as the SIP core has them; the socket is its owner's alone, and a stranger's
// words are answered as such.
TEST(DemoSiteControlTest, ThePlayedExtensionsCallHangUpAndSayTheirCallsStatesWhenAsked)
{
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("control"));
    DemoSiteProcess site;
    QString why;
    ASSERT_TRUE(site.start(&why, {QStringLiteral("--no-chat"), QStringLiteral("--control"), path}))
        << why.toStdString();
    EXPECT_EQ(QFileInfo(path).permissions()
                  & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());

    QLocalSocket control;
    control.connectToServer(path);
    ASSERT_EVENTUALLY(control.state(), QLocalSocket::ConnectedState);
    QByteArray received;
    QObject::connect(&control, &QLocalSocket::readyRead, [&] { received += control.readAll(); });
    const auto ask = [&](const QByteArray &line) -> QByteArray {
        received.clear();
        control.write(line + '\n');
        const auto answered = [&] { return received.endsWith('\n'); };
        EXPECT_EVENTUALLY(answered(), true) << line.toStdString() << " was not answered";
        return received.trimmed();
    };
    const std::vector<std::pair<QByteArray, QByteArray>> answers = {
        {"state 1101", "none"},
        {"state 9999", "no such extension"},
        {"call 9999", "no such extension"},
        {"dance 1101", "unknown command"},
        {"state", "unknown command"},
        {"call 1101 now", "unknown command"},
    };
    for (const auto &[line, answer] : answers)
        EXPECT_EQ(ask(line), answer) << line.toStdString();

    // Nobody is registered as the demo user: 1103's call is under way, then refused by the registrar.
    EXPECT_EQ(ask("call 1103"), "ok");
    EXPECT_EVENTUALLY(ask("state 1103"), "none");
    // Asked again while it rings out, and hung up: it ends at once.
    EXPECT_EQ(ask("call 1103"), "ok");
    EXPECT_EQ(ask("hangup 1103"), "ok");
    EXPECT_EVENTUALLY(ask("state 1103"), "none");

    // A line longer than any command: the connection is closed rather than read on.
    control.write(QByteArray(4096, 'x'));
    EXPECT_EVENTUALLY(control.state(), QLocalSocket::UnconnectedState);
    EXPECT_TRUE(site.stop());
}

// The demo site with 120 more messages in each room, the demo account signed in with the program's own login.
class DemoSiteRoomsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        QString why;
        ASSERT_TRUE(
            site.start(&why, {QStringLiteral("--no-sip"), QStringLiteral("--room-messages"), QStringLiteral("120")}))
            << why.toStdString();
        ASSERT_TRUE(site.trustItsCA());
        maker.setDelegate(&signedIn);
        maker.loginToHost(site.info.value("host").toString(), site.info.value("httpPort").toInt(),
                          site.info.value("extension").toString(), kDemoPassword, false);
        ASSERT_EVENTUALLY(signedIn.done, true, 30000);
        ASSERT_TRUE(signedIn.profile);
        profile = signedIn.profile;
    }

    DemoSiteProcess site;
    SignInDelegate signedIn;
    QVXLoginMaker maker{std::make_shared<QVKLoginResultProcessor>()};
    std::shared_ptr<QVXUserProfile> profile;
};

// The stall bench's rooms (--room-messages): the first unread replies bring that many more messages in Nora's
// conversation and in the team room, with pictures, files and one of 200,000 characters; later replies hold the
// seeded unread messages alone, as a server does once the program has fetched them.
TEST_F(DemoSiteRoomsTest, TheFirstUnreadRepliesBringTheRoomsMessagesAndLaterOnesNot)
{

    struct Reply {
        int messages = 0;
        QStringList files;
        int longest = 0;
    };
    auto fetch = [&](bool group) {
        Reply reply;
        auto unread = QVXNetworkTokenRequest::create<chat::QVXGetUnreadMessagesRequest>(
            profile->networkToken(), Jid::make("1000", site.info.value("xmppDomain").toString()),
            profile->serverVersion());
        EXPECT_TRUE(unread);
        if (!unread)
            return reply;
        unread->setGroupChat(group);
        RecordingRequestDelegate delegate;
        unread->setDelegate(&delegate);
        unread->start();
        EXPECT_TRUE(delegate.waitForOutcomes(1));
        for (const QJsonValue &m : unread->responseJSON().toObject().value("messages").toArray()) {
            const auto stanza = chat::MessageStanza::parse(m.toObject().value("xml").toString());
            EXPECT_TRUE(stanza);
            if (!stanza)
                continue;
            ++reply.messages;
            reply.longest = std::max(reply.longest, int(stanza->body().size()));
            if (const auto attachment = stanza->attachment())
                reply.files << attachment->fileName;
        }
        return reply;
    };
    // Every 50th message from the 26th a picture, every 200th from the 111th a PDF; the long one is the third
    // from the end of Nora's.
    const QStringList files{"picture 25.jpg", "picture 75.jpg", "minutes 110.pdf"};
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "one-to-one");
        const Reply first = fetch(group);
        EXPECT_EQ(first.messages, 120 + (group ? 2 : 3));
        EXPECT_EQ(first.files, files);
        // The room's longest is the seeded "Stand-up moved to 10:30.".
        EXPECT_EQ(first.longest, group ? 24 : 200000);
        const Reply again = fetch(group);
        EXPECT_EQ(again.messages, group ? 2 : 3);
        EXPECT_EQ(again.files, QStringList());
    }
    QVXNetworkAgent::resetSharedForTesting();
    EXPECT_TRUE(site.stop());
}

// A home whose first catch-up brought Nora's backlog before her conversation was opened asks for the older page
// from the backlog's first message: the same earlier notes and files must sit above it as above the welcome, or
// that home's conversation would end at the backlog and hold fewer rows than one opened before the catch-up.
TEST_F(DemoSiteRoomsTest, TheBacklogsFirstMessageLeadsToTheSameEarlierNotes)
{
    const Jid me = Jid::make("1000", site.info.value("xmppDomain").toString());

    // The catch-up: the backlog's first message, as the program reads it.
    auto unread = QVXNetworkTokenRequest::create<chat::QVXGetUnreadMessagesRequest>(profile->networkToken(), me,
                                                                                    profile->serverVersion());
    ASSERT_TRUE(unread);
    RecordingRequestDelegate unreadDelegate;
    unread->setDelegate(&unreadDelegate);
    unread->start();
    ASSERT_TRUE(unreadDelegate.waitForOutcomes(1));
    QString firstOfBacklog;
    for (const QJsonValue &m : unread->responseJSON().toObject().value("messages").toArray()) {
        const auto stanza = chat::MessageStanza::parse(m.toObject().value("xml").toString());
        ASSERT_TRUE(stanza);
        if (stanza->body() == QLatin1String("Note 1 of 120."))
            firstOfBacklog = stanza->elementID();
    }
    ASSERT_FALSE(firstOfBacklog.isEmpty());

    auto history = QVXNetworkTokenRequest::create<chat::QVXGetMessageRequest>(profile->networkToken(), me, false,
                                                                              profile->serverVersion());
    ASSERT_TRUE(history);
    history->setTargetUsername(QStringLiteral("1101"));
    history->setMessageId(firstOfBacklog);
    RecordingRequestDelegate historyDelegate;
    history->setDelegate(&historyDelegate);
    history->start();
    ASSERT_TRUE(historyDelegate.waitForOutcomes(1));
    ASSERT_EQ(historyDelegate.successes(), 1);
    // The 60 earlier notes, then one picture, PDF, voice note and place.
    const QJsonArray older = history->responseJSON().toObject().value("history").toArray();
    ASSERT_EQ(older.size(), 64);
    QStringList bodies;
    QStringList files;
    for (const QJsonValue &m : older) {
        const auto stanza = chat::MessageStanza::parse(m.toObject().value("xml").toString());
        ASSERT_TRUE(stanza);
        bodies << stanza->body();
        if (const auto attachment = stanza->attachment())
            files << attachment->fileName;
    }
    EXPECT_EQ(bodies.first(), QStringLiteral("Earlier note 1 from Nora"));
    EXPECT_EQ(bodies.at(59), QStringLiteral("Earlier note 60 to Nora"));
    EXPECT_EQ(files, (QStringList{"harbour.jpg", "Team agenda.pdf", "voice-note.wav"}));
    EXPECT_EQ(history->responseJSON().toObject().value("fetchable").toInt(), 0);
    QVXNetworkAgent::resetSharedForTesting();
    EXPECT_TRUE(site.stop());
}

namespace {

// The demo site with a burst of four asked for, the demo account signed in with the program's own login.
class DemoSiteBurstTest : public DemoSiteRoomsTest
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        QString why;
        ASSERT_TRUE(site.start(&why, {QStringLiteral("--no-sip"), QStringLiteral("--burst"), QStringLiteral("4")}))
            << why.toStdString();
        ASSERT_TRUE(site.trustItsCA());
        maker.setDelegate(&signedIn);
        maker.loginToHost(site.info.value("host").toString(), site.info.value("httpPort").toInt(),
                          site.info.value("extension").toString(), kDemoPassword, false);
        ASSERT_EVENTUALLY(signedIn.done, true, 30000);
        ASSERT_TRUE(signedIn.profile);
        profile = signedIn.profile;
    }
};

} // namespace

// The site's "burst receipted" line (the stall bench's burst step waits for it) counts the demo user's receipts
// only: the chat server's acknowledgement of each message, which comes whether or not any program of the user
// stored it, is none. Here a stream of the demo user's own takes the burst and receipts it by hand.
TEST_F(DemoSiteBurstTest, TheBurstIsReceiptedOnlyByTheUsersOwnReceipts)
{
    auto init = QVXNetworkTokenRequest::create<chat::QVXInitRequest>(profile->networkToken(), profile->extension(),
                                                                     profile->serverVersion());
    ASSERT_TRUE(init);
    RecordingRequestDelegate initDelegate;
    init->setDelegate(&initDelegate);
    init->start();
    ASSERT_TRUE(initDelegate.waitForOutcomes(1));
    ASSERT_EQ(initDelegate.successes(), 1);

    struct Inbox : xmpp::XmppStreamDelegate {
        QList<chat::MessageStanza> burst;
        QStringList receiptsFromNora;
        void xmppStreamDidReceiveMessage(xmpp::XmppStream *, const chat::MessageStanza &m) override
        {
            if (m.fromJid().user != QLatin1String("1101"))
                return;
            if (m.hasReceiptResponse())
                receiptsFromNora << m.receiptResponseID();
            else if (m.body().startsWith(QLatin1String("Burst message ")))
                burst << m;
        }
    } inbox;
    xmpp::XmppStream me;
    me.addDelegate(&inbox);
    me.setHostName(profile->server());
    me.setHostPort(profile->xmppPrimaryPort());
    me.setMyJID(Jid::make(init->xmppUsername(), init->domain(), QStringLiteral("test")));
    ASSERT_TRUE(me.connect(init->xmppPassword()));
    ASSERT_EVENTUALLY(me.isAuthenticated(), true);
    me.sendElement(XmlElement(QStringLiteral("presence"), chat::kJabberClientNamespace));
    // Nora's receipt of a message sent now comes after whatever reached her before it (the server's
    // acknowledgements of the burst, and the receipts below): once it is here, she has heard them. (The first
    // also says the server has our presence, so the burst comes to this stream.)
    auto afterNoraHeardAll = [&] {
        chat::MessageStanza hello = chat::MessageStanza::create(
            QStringLiteral("chat"), Jid::make("1101", init->domain()).bare(), xmpp::XmppStream::generateUUID());
        hello.addBody(QStringLiteral("Still there?"));
        hello.addReceiptRequest();
        me.sendMessage(hello);
        EXPECT_EVENTUALLY(inbox.receiptsFromNora, testing::Contains(hello.elementID()));
        processEventsFor(200); // what she printed on the way reaches this process
    };
    afterNoraHeardAll();

    QString printed;
    auto output = [&] { return printed += site.output(); };
    // The server takes and acknowledges every message of the burst at once; the user has yet to receipt any.
    ASSERT_EQ(::kill(pid_t(site.processId()), SIGUSR1), 0);
    ASSERT_EVENTUALLY(inbox.burst.size(), 4);
    afterNoraHeardAll();
    EXPECT_FALSE(output().contains(QLatin1String("burst receipted"))) << printed.toStdString();

    // Three of the four receipted: still not the whole burst.
    for (int i = 0; i < 3; ++i)
        me.sendMessage(chat::receiptFor(inbox.burst.at(i), xmpp::XmppStream::generateUUID()));
    afterNoraHeardAll();
    EXPECT_FALSE(output().contains(QLatin1String("burst receipted"))) << printed.toStdString();

    me.sendMessage(chat::receiptFor(inbox.burst.at(3), xmpp::XmppStream::generateUUID()));
    EXPECT_EVENTUALLY(output().contains(QLatin1String("burst receipted: 4 messages in ")), true)
        << printed.toStdString();
    me.removeDelegate(&inbox);
    me.disconnect();
    QVXNetworkAgent::resetSharedForTesting();
    EXPECT_TRUE(site.stop());
}

namespace {

// The groups an init reply lists, by identifier.
QStringList initGroups(const std::shared_ptr<QVXUserProfile> &profile)
{
    auto init = QVXNetworkTokenRequest::create<chat::QVXInitRequest>(profile->networkToken(), profile->extension(),
                                                                     profile->serverVersion());
    EXPECT_TRUE(init);
    if (!init)
        return {};
    RecordingRequestDelegate delegate;
    init->setDelegate(&delegate);
    init->start();
    EXPECT_TRUE(delegate.waitForOutcomes(1));
    QStringList ids;
    for (const QJsonValue &g : init->responseJSON().toObject().value("groupchat").toArray())
        ids << g.toObject().value("unique_id").toString();
    return ids;
}

} // namespace

// A group made in the program is the user's at the next sign-in: the init reply lists it after the seeded room
// (a reply of the seeded groups alone had the program count it as left).
TEST_F(DemoSiteRoomsTest, AGroupMadeInTheProgramIsListedByTheNextInitReply)
{
    const QStringList seeded = initGroups(profile);
    ASSERT_EQ(seeded.size(), 1);
    auto store = std::make_shared<chatstore::QVChatDatabaseManager>(profile->server(), profile->extension());
    ASSERT_TRUE(store->localContact());
    auto member = QVXPhonebookRecord::create();
    member->setImUser(QStringLiteral("1101"));
    auto create = QVXNetworkTokenRequest::create<chat::QVXCreateGroupRequest>(
        profile->networkToken(), profile->extension(), std::vector<QVXPhonebookRecordPtr>{member},
        QStringLiteral("Made here"), site.info.value("xmppDomain").toString(), store->localContact()->objectID(),
        store->persistenceController());
    ASSERT_TRUE(create);
    RecordingRequestDelegate created;
    create->setDelegate(&created);
    create->start();
    ASSERT_TRUE(created.waitForOutcomes(1));
    ASSERT_EQ(created.successes(), 1);
    EXPECT_EQ(initGroups(profile), QStringList({seeded.front(), create->uniqueGroupId()}));
    QVXNetworkAgent::resetSharedForTesting();
    EXPECT_TRUE(site.stop());
}
