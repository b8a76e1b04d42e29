// The chat manager against prosody, the fake platform server and a real store: start and stop, the init
// reply and the stream it keeps or replaces, the group merge, the stanzas it sends, receipts, and what it
// does with request results.
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/ChatStartRetry.h"
#include "chat/QVChatManager.h"
#include "chat/QVXGetGroupRequest.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXParseXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXDownloadAttachmentRequest.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/SizeLimits.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

// Runs the shared chat manager against one Prosody environment registered for the whole test
// program, and every test but two goes through the ChatManagerTest fixture. SetUp signs a new XMPP
// user in, installs the fake chat site with two linked servers and two members, opens the store
// for the manager's extension, empties RecordingParser's static lists and installs a factory so
// each manager start builds a RecordingParser. start() starts the shared manager on the store and
// the user's stream. online() also sends the init request, waits for success and the online stream
// state, then attaches a StreamRecorder kept in `sent`, which sentWithId filters by element id.
// Tests that need the real stanza parser set the factory to null before their own start, and Watch
// and RecordingSynchronizer collect notifications and synchroniser calls for the checks.
static auto *const chatManagerProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// Token every profile of this file is built with; the start test checks that the entity
// environment carries exactly this value while the manager runs, and an empty one after stop.
const QString kManagerToken = QStringLiteral("tok-chat");
// The manager's own extension: the store is opened for it, it is one of the site's two members,
// and it is the local part of every JID the tests address to the manager.
const QString kManagerExtension = QStringLiteral("1001");

// Stands in for the stanza parser: keeps what it is handed and, as the parser does for a new stanza that
// asks for one, has the manager answer every receipt request.
class RecordingParser final : public StanzaParser
{
public:
    // Keeps the delegate, the manager, as a raw pointer it never deletes; it is called back for
    // every receipt request, so it must outlive the parser.
    explicit RecordingParser(StanzaParserDelegate *delegate) : m_delegate(delegate) {}
    // Records each batch in the four static lists at matching indexes, so a test can find a batch
    // by its first id and read its size and context there; receipt answers go out during the call,
    // and only then is the completion, if any, handed to runOnMainThread.
    void parseMessages(const QList<MessageStanza> &stanzas, int batchSize, Context *context,
                       std::function<void()> completion) override
    {
        // Appended, never replaced: parsed() gathers every stanza of every batch of the test,
        // which is why tests compare sizes with at least or clear it themselves.
        parsed() += stanzas;
        batchSizes() << batchSize;
        contexts() << context;
        // An empty batch records a null string, so the four lists keep the same length and
        // firstIds().indexOf never lands on an empty batch.
        firstIds() << (stanzas.isEmpty() ? QString() : stanzas.first().elementID());
        // Each stanza that asks for a receipt is answered, a duplicate id included, which is what
        // lets the receipt test expect an answer for r-dup as well.
        for (const MessageStanza &s : stanzas)
            if (s.hasReceiptRequest())
                m_delegate->sendReceivedResponseForMessage(s);
        if (completion)
            runOnMainThread(completion);
    }
    // Replaced on every call, so it holds only the latest block list the manager passed on; the
    // receipt test reads its keys after both a block and an unblock.
    void setBlockingInfo(const QVariantMap &info) override { blockingInfo() = info; }

    // Function-local statics, shared by every parser instance and every test of the program; SetUp
    // clears each of them before installing the factory, so a test sees only its own batches.
    static QList<MessageStanza> &parsed()
    {
        static QList<MessageStanza> p;
        return p;
    }
    static QList<int> &batchSizes()
    {
        static QList<int> b;
        return b;
    }
    static QList<Context *> &contexts()
    {
        static QList<Context *> c;
        return c;
    }
    // The id of each batch's first stanza ("" for an empty batch), beside its size and context.
    static QStringList &firstIds()
    {
        static QStringList f;
        return f;
    }
    // The last map given to setBlockingInfo; the receipt test looks for the blocked JID among its
    // keys.
    static QVariantMap &blockingInfo()
    {
        static QVariantMap b;
        return b;
    }

private:
    StanzaParserDelegate *m_delegate;
};

// The fetch after connect, as far as the manager drives it.
struct RecordingSynchronizer final : ChatSynchronizer {
    // The three pointers point at variables on the test's own stack: a test sets all three before
    // handing the synchroniser to the manager, since each override dereferences its pointer
    // without a check.
    int *onlinePresences;
    QList<QList<MessageStanza>> *processed;
    QStringList *groupHistory;
    // Counts presences only, with no fetch behind them; the receipt test expects exactly one after
    // a disconnect and a connect.
    void onlinePresenceDidSend() override { ++*onlinePresences; }
    // The optional second argument is ignored; each call appends its whole batch as one entry of
    // the list.
    void processFetchedMessages(const QList<MessageStanza> &stanzas, const std::optional<QVariantList> &) override
    {
        processed->append(stanzas);
    }
    // Joins the three arguments with '|', so an empty server shows as two bars in a row, as in
    // "301||act-9".
    void fetchGroupHistory(const QString &groupId, const QString &server, const QString &messageId) override
    {
        groupHistory->append(groupId + QLatin1Char('|') + server + QLatin1Char('|') + messageId);
    }
};

// Notifications by name, with their user info.
struct Watch {
    // Passed as the observer context of every registration below; the lambdas capture this Watch,
    // so it must live as long as any notification it can be sent.
    QObject context;
    // Every notification of any watched name, in the order it arrived.
    QList<Notification> seen;
    explicit Watch(const QStringList &names)
    {
        for (const QString &name : names)
            NotificationCenter::defaultCenter().addObserver(name, &context,
                                                            [this](const Notification &n) { seen << n; });
    }
    // Filters by name and keeps the arrival order; the result is a new list, so one taken early
    // does not grow when more arrive.
    QList<Notification> named(const QString &name) const
    {
        QList<Notification> out;
        for (const Notification &n : seen)
            if (n.name == name)
                out << n;
        return out;
    }
};

// Tests reach the manager only through QVChatManager::sharedManager(), so every start() and
// online() of one test returns the same object, and a test that starts it more than once stops it
// between runs.
class ChatManagerTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        // Calls ProsodyTest's SetUp, then startChatSite does the chat setup with a user made for
        // this test.
        ProsodyTest::SetUp();
        // A new XMPP user for each test, made from the "cm" prefix; ASSERT_NO_FATAL_FAILURE ends
        // SetUp at once if the site could not start.
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("cm"))));
        // Two linked servers, the local domain named site-a and the other domain named site-b: the
        // merge, invitation and directory tests expect these server names.
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}},
                                        QJsonObject{{"name", "site-b"}, {"xmpp_domain", server().otherDomain()}}};
        // The manager's extension and "2002", the peer most sending tests address.
        site.members = {kManagerExtension, QStringLiteral("2002")};
        // Installed before the store opens, so the first init reply already carries this
        // configuration; a test that changes the site installs it again itself.
        installChatSite(platform, site);
        // The store is opened for the manager's extension, which is the contact local() and
        // context() read.
        ASSERT_NO_FATAL_FAILURE(openStore(kManagerExtension));
        // The parser's lists are static: without these clears a test would read batches left by
        // the one before.
        RecordingParser::parsed().clear();
        RecordingParser::batchSizes().clear();
        RecordingParser::contexts().clear();
        RecordingParser::firstIds().clear();
        RecordingParser::blockingInfo().clear();
        // From here on every start builds a RecordingParser given the manager as delegate; a test
        // that wants the real stanza parser sets the factory to null before its own start.
        QVChatManager::setStanzaParserFactory(
            [](ObjectId, const std::shared_ptr<QVXPersistenceController> &, StanzaParserDelegate *delegate) {
                return std::make_unique<RecordingParser>(delegate);
            });
    }

    // A profile with the fixed token and a server version; the group receipt test passes "5.2" to
    // change what room messages ask for.
    std::shared_ptr<QVXUserProfile> profile(const QString &version = QStringLiteral("5.1")) const
    {
        return chatProfile(kManagerToken, version);
    }
    // The chat stream of the fixture's XMPP user, handed to every start.
    std::shared_ptr<QVChatStreamManager> streamManager() const { return chatStreamOf(user); }
    // Only starts: no init request goes out, so isInitSuccess stays false until the test sends one
    // itself.
    QVChatManager &start(const QString &version = QStringLiteral("5.1"))
    {
        QVChatManager &m = QVChatManager::sharedManager();
        m.start(database, streamManager(), nullptr, profile(version));
        return m;
    }
    // Started, init reply processed, stream online.
    QVChatManager &online(const QString &version = QStringLiteral("5.1"))
    {
        QVChatManager &m = start(version);
        m.sendInitRequest();
        // Both waits are non-fatal: a failure is recorded and online() still attaches the recorder
        // and returns.
        EXPECT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
        // The raw 4 is the value every test here waits for as the stream being online, as the
        // comment above online() says.
        EXPECT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
        // A new recorder on every call, and sentWithId reads only the latest one, so stanzas sent
        // before this point are never counted.
        sent = std::make_unique<StreamRecorder>();
        // Attached after the stream is online, so only stanzas sent from here on are recorded.
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    // The main context of the fixture's persistence controller: tests read stored entities through
    // it, and compare the parser's context with the background one beside it.
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    // A stored outgoing message to a contact of this server, not saved.
    QVMessagePtr outgoing(const QString &peer, const QString &text)
    {
        auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
        auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
        // Outgoing (incoming flag false), dated now, in state New, in the conversation made just
        // above; it is not saved, so a test can still change its state, flags or attachment before
        // saving.
        return QVMessage::newMessageWithUid(QString(), text, nullptr, local().get(), false,
                                            QDateTime::currentDateTimeUtc(), true, MessageState::New, QString(),
                                            conversation.get(), context(), false);
    }
    // Filters the last online() call's recorder by element id, in send order; every copy of one
    // message shares its id, so the count is the number of stanzas sent for that message.
    QList<MessageStanza> sentWithId(const QString &id) const
    {
        QList<MessageStanza> out;
        for (const MessageStanza &m : sent->sent)
            if (m.elementID() == id)
                out << m;
        return out;
    }

    // Set only by online(): a test that only calls start() must not call sentWithId, which
    // dereferences it.
    std::unique_ptr<StreamRecorder> sent;
};

// ---- start, init, stop

TEST_F(ChatManagerTest, InitReplyWithTheSameCredentialsKeepsTheStreamAndConnects)
{
    // Watched before start, so notifications posted by start itself are counted along with those
    // of the init reply.
    Watch watch({QVChatManager::kDidUpdateXmppInfoNotification, QVChatManager::kFetchMessageDidUpdateNotification});
    QVChatManager &m = start();
    // Raw pointers kept to compare identity: with the same credentials the reply must leave both
    // the stream and the room manager in place.
    QVChatStreamManager *stream = m.streamManager().get();
    QVChatRoomManager *rooms = m.roomManager();
    EXPECT_FALSE(m.isInitSuccess());

    m.sendInitRequest();
    // Still 0 right after the send: the fetch state moves only when the reply is processed.
    EXPECT_EQ(m.fetchMessageState(), 0);
    ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
    EXPECT_EQ(m.streamManager().get(), stream);
    EXPECT_EQ(m.roomManager(), rooms);
    // By the time init succeeds the fetch state is 1, the fetch notification came twice and the
    // XMPP info one once.
    EXPECT_EQ(m.fetchMessageState(), 1);
    EXPECT_EQ(watch.named(QVChatManager::kFetchMessageDidUpdateNotification).size(), 2);
    EXPECT_EQ(watch.named(QVChatManager::kDidUpdateXmppInfoNotification).size(), 1);
    ASSERT_TRUE(m.initRequest());
    // The reply's linked servers configured the domain manager: the local domain is the one SetUp
    // named site-a.
    EXPECT_EQ(QVXXmppDomainManager::sharedInstance().localServerName(), "site-a");
    ASSERT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
    // The store had no message yet: the reply was asked to carry the partners. The connected stream goes on
    // with requests of its own, so the init request is picked by its path, not as the last one to arrive.
    const QList<RecordedRequest> inits =
        platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/user/*/init")));
    ASSERT_EQ(inits.size(), 1);
    // The partners flag travels as the string "1", because the store had no message yet.
    EXPECT_EQ(inits.first().parameter(QStringLiteral("contact")), "1");
}

// A start that fails, for whatever reason, is told where chat shows its state and tried again by itself until
// the site answers; meanwhile chat never just says "Connecting…".
TEST_F(ChatManagerTest, AStartThatFailsIsToldAndTriedAgainUntilTheSiteAnswers)
{
    // The stalled reply ends with the agent's time-out.
    QVXNetworkConfig config = QVXNetworkAgent::sharedInstance()->currentConfig();
    // Short, so the held reply of the second case fails by time-out quickly; it stays set for the
    // later cases, which answer at once.
    config.setTimeoutIntervalMs(1500);
    QVXNetworkAgent::sharedInstance()->configure(config);
    const QString initRoute = QStringLiteral("post/im/user/*/init");
    // Holds the second case's reply until it is released at the end of the test, after every case
    // has run.
    auto stalled = std::make_shared<ReplyGate>();
    QJsonObject beyond = chatInitReply(site, true);
    // 80 KiB of text puts the reply over the 64 KiB account limit the last case sets, while the
    // same reply without it fits.
    beyond.insert("motd", QString(80 * 1024, u'x'));
    const struct {
        const char *what;
        FakeResponse response;
        bool limitsLowered; // to 16 KiB for a list and 64 KiB for the account
    } cases[] = {
        {"a server error", FakeResponse::status(500), false},
        {"a stalled reply", FakeResponse::json(chatInitReply(site, true)).heldBy(stalled), false},
        {"a reply that does not parse", FakeResponse::jsonText("{\"success\": tr"), false},
        {"a refusal", FakeResponse::json(QJsonObject{{"success", false}}), false},
        {"a reply beyond the account's limit", FakeResponse::json(beyond), true},
    };
    // Each case installs a failing init route, starts, sends the init once, and waits for at least
    // three init requests, which shows the manager retries without another sendInitRequest.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.limitsLowered) {
            // Both keys are lowered together, and both are removed again before the site answers,
            // or the retried start would keep failing on size.
            ASSERT_TRUE(StandardDefaults().setInteger(tarnel::net::kLargestRestReplyKey, 16 * 1024));
            ASSERT_TRUE(StandardDefaults().setInteger(tarnel::net::kLargestAccountReplyKey, 64 * 1024));
        }
        // Overrides only the init route; the rest of the installed site still answers as before.
        platform.rest("POST", initRoute, c.response);
        // Cleared so that the count below covers only this case's requests.
        platform.clearRequests();
        // A new run for each case; the last case's run was stopped at the end of its loop body.
        QVChatManager &m = start();
        m.sendInitRequest();
        // Told, and tried again (the pause grows: the first ones are short here, as the agent's retries).
        ASSERT_EVENTUALLY(m.startFailed(), true, kLongWaitMs);
        // Three requests are the first try and two retries; the pauses between them grow, hence
        // the long wait.
        ASSERT_EVENTUALLY(platform.requests(FakePlatformServer::restPath(initRoute)).size() >= 3, true, kLongWaitMs);
        EXPECT_TRUE(m.startFailed());
        EXPECT_FALSE(m.isInitSuccess());
        EXPECT_EQ(m.fetchMessageState(), 0);
        // The stream never reaches the online state while the start keeps failing.
        EXPECT_NE(m.streamManager()->state(), 4);

        // The site answers again: chat starts by itself, and says nothing of the failure any more.
        if (c.limitsLowered) {
            StandardDefaults().remove(tarnel::net::kLargestRestReplyKey);
            StandardDefaults().remove(tarnel::net::kLargestAccountReplyKey);
        }
        // Installing the site again restores a working init route; no sendInitRequest follows, so
        // the success below can only come from the pending retry.
        installChatSite(platform, site);
        ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
        // startFailed clears as soon as a try succeeds.
        EXPECT_FALSE(m.startFailed());
        ASSERT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
        m.stop();
    }
    // Released last, after every run was stopped, so the held response finishes with no run to
    // reach.
    stalled->release();
}

// History fetched in one run whose look-up of known ids ends after that run was stopped and another started: the
// stanzas are not parsed into the next run, and its fetch state stays its own. (The late parse once set the next
// run's state to "fetched" while its start was failing, and handed the last run's stanzas to the next run's parser
// with the last run's store.)
TEST_F(ChatManagerTest, AFetchEndingAfterItsRunWasStoppedLeavesTheNextRunAlone)
{
    // Online with the recording parser, so anything the late batch reaches would show in parsed().
    QVChatManager &m = online();
    ASSERT_TRUE(m.synchronizer());
    // The store's child context held: the fetched stanzas' look-up of known ids waits behind it.
    std::promise<void> hold;
    // Queued first on the background context, this blocks it until the promise is set; the look-up
    // of known ids that processFetchedMessages queues waits behind it.
    controller->backgroundContext()->perform([held = hold.get_future().share()] { held.wait(); });
    // Sets the value if an assertion returns early; it is dismissed below because the test sets
    // the value itself, and a promise can be set only once.
    auto release = qScopeGuard([&] { hold.set_value(); });
    auto fetched = MessageStanza::create(QStringLiteral("chat"), m.xmppStream()->myJID().full(), QStringLiteral("late-1"));
    fetched.addBody(QStringLiteral("fetched in the first run"));
    // Queues the fetched batch's look-up while the context is held, and the run is stopped with
    // that work still pending.
    m.synchronizer()->processFetchedMessages({fetched}, std::nullopt);
    m.stop();

    QVChatManager &next = start();
    // Cleared after the new start, so only what the late look-up hands on is counted.
    RecordingParser::parsed().clear();
    // Read before the release; the first run's late work must leave it as it is.
    const qint64 stateBefore = next.fetchMessageState();
    // Made after the new start, so only notifications from the release onward count.
    Watch watch({QVChatManager::kFetchMessageDidUpdateNotification});
    release.dismiss();
    hold.set_value();
    // Past the first run's look-up: whatever it handed the main thread is there to run.
    std::atomic<bool> passed{false};
    // Queued behind the held block and the first run's look-up, so once it has run both of them
    // have finished.
    controller->backgroundContext()->perform([&] { passed = true; });
    ASSERT_EVENTUALLY(passed.load(), true);
    // Drained twice, so work posted while the first drain runs is also done before the checks.
    drainEvents();
    drainEvents();
    EXPECT_EQ(RecordingParser::parsed().size(), 0);
    EXPECT_EQ(next.fetchMessageState(), stateBefore);
    EXPECT_EQ(watch.named(QVChatManager::kFetchMessageDidUpdateNotification).size(), 0);
    next.stop();
}

// The start reply lists every group with every member: a large account's runs past the limit of a reply of one
// list, and is read whole.
TEST_F(ChatManagerTest, AStartReplyLargerThanAnyOneListIsRead)
{
    // Lowered, to keep the reply small; the default limit is the next case.
    ASSERT_TRUE(StandardDefaults().setInteger(tarnel::net::kLargestRestReplyKey, 16 * 1024));
    // 2001 members: the manager's extension and 2000 numbered from 300000.
    QStringList members{kManagerExtension};
    for (int i = 0; i < 2000; ++i)
        members << QString::number(300000 + i);
    // A single group holding every member makes the init reply larger than the lowered 16 KiB list
    // limit.
    site.groups = QJsonArray{groupJson(QStringLiteral("9"), QStringLiteral("Everyone"), members)};
    installChatSite(platform, site);
    QVChatManager &m = start();
    m.sendInitRequest();
    ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
    EXPECT_FALSE(m.startFailed());
    // One group joined; its members are merged later, hence the eventual check for 2001
    // participants.
    ASSERT_EQ(m.joinedGroup().size(), size_t(1));
    EXPECT_EVENTUALLY(m.joinedGroup().front()->participants().size(), size_t(2001), kLongWaitMs);
    // Removed before the second run, which uses the default limits.
    StandardDefaults().remove(tarnel::net::kLargestRestReplyKey);
    m.stop();

    // Over the default limit of a list (an account in 205 groups sends 37 MB).
    QJsonObject big = chatInitReply(site, true);
    // 1 KiB past the default list limit, so only a larger limit for the init reply can let it be
    // read.
    big.insert("motd", QString(int(tarnel::net::kLargestRestReplyDefault + 1024), u'x'));
    // Overrides only the init route, with the oversized reply.
    platform.rest("POST", "post/im/user/*/init", FakeResponse::json(big));
    big = {};
    // A second run on the shared manager; the first was stopped just above.
    QVChatManager &again = start();
    again.sendInitRequest();
    ASSERT_EVENTUALLY(again.isInitSuccess(), true, kLongWaitMs);
    EXPECT_FALSE(again.startFailed());
}

TEST(ChatStartRetry, ThePauseDoublesWithEachFailureUpToTheLongest)
{
    int started = 0;
    // The callback counts starts: this test only reads the pauses and never waits one out, so it
    // must stay at zero.
    ChatStartRetry retry([&] { ++started; });
    // Shortest pause 1000 ms, longest 5000 ms.
    retry.setPauses(1000, 5000);
    EXPECT_FALSE(retry.hasFailed());
    EXPECT_EQ(retry.pendingPauseMs(), 0);
    // Each failure doubles the pending pause from 1000: 2000, 4000, then 8000 capped to 5000,
    // which repeats.
    for (const int expected : {1000, 2000, 4000, 5000, 5000}) {
        retry.failed();
        EXPECT_TRUE(retry.hasFailed());
        EXPECT_EQ(retry.pendingPauseMs(), expected);
    }
    // A success clears both the failed flag and the pending pause.
    retry.succeeded();
    EXPECT_FALSE(retry.hasFailed());
    EXPECT_EQ(retry.pendingPauseMs(), 0);
    // After a success the doubling starts over at the shortest pause.
    retry.failed();
    EXPECT_EQ(retry.pendingPauseMs(), 1000);
    // reset drops the pending pause as well.
    retry.reset();
    EXPECT_EQ(retry.pendingPauseMs(), 0);
    EXPECT_EQ(started, 0);
}

TEST_F(ChatManagerTest, AnyOtherAccountPasswordOrDomainReplacesTheStreamAndRoomManager)
{
    struct Case {
        const char *what;
        QString account, pin, domain;
    };
    const QString other = server().newUser(QStringLiteral("cm-other"));
    // Each case changes just one of account, password and domain from the working site; the first
    // uses a second real user with its own password.
    const QList<Case> cases{{"account", other, ProsodyServer::passwordOf(other), server().domain()},
                            {"password", user, QStringLiteral("new-secret-pin"), server().domain()},
                            {"domain", user, ProsodyServer::passwordOf(user), server().otherDomain()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the fixture's site with this case's credentials, installed for this run only.
        FakeChatSite changed = site;
        changed.xmppUsername = c.account;
        changed.xmppPin = c.pin;
        changed.xmppDomain = c.domain;
        installChatSite(platform, changed);
        // Started before start(), so the replacement's log lines are captured.
        LogCapture log;
        QVChatManager &m = start();
        // Kept alive by this shared_ptr, so its host, port and delegate can still be read after it
        // is replaced.
        std::shared_ptr<QVChatStreamManager> before = m.streamManager();
        // The QPointer turns null when the old room manager is destroyed, which is how the test
        // sees it replaced and gone.
        QPointer<QVChatRoomManager> rooms = m.roomManager();
        m.sendInitRequest();
        ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
        ASSERT_NE(m.streamManager(), before);
        EXPECT_TRUE(rooms.isNull()); // the old one is gone
        EXPECT_EQ(m.roomManager()->streamManager(), m.streamManager().get());
        EXPECT_EQ(m.streamManager()->xmppAccount(), c.account);
        EXPECT_EQ(m.streamManager()->xmppDomain(), c.domain);
        // Host and port carry over to the new stream; only account, password and domain come from
        // the reply.
        EXPECT_EQ(m.streamManager()->xmppHost(), before->xmppHost());
        EXPECT_EQ(m.streamManager()->port(), before->port());
        EXPECT_EQ(m.streamManager()->delegate(), &m);
        // The old stream no longer has the manager as its delegate; the new one has.
        EXPECT_EQ(before->delegate(), nullptr);
        // The replacement is logged, but never with a password.
        EXPECT_TRUE(log.contains(QStringLiteral("new xmpp info")));
        // Neither this case's password nor the user's original one may appear in any captured
        // line.
        for (const QString &line : log.lines()) {
            EXPECT_FALSE(line.contains(c.pin)) << line.toStdString();
            EXPECT_FALSE(line.contains(ProsodyServer::passwordOf(user))) << line.toStdString();
        }
        m.stop();
    }
}

TEST_F(ChatManagerTest, StartSettlesWhatTheLastRunLeftAndStopClearsEverything)
{
    // The last run: a message the server never acknowledged, one still sending, one received.
    auto acked = outgoing(QStringLiteral("2002"), QStringLiteral("pending"));
    auto sending = outgoing(QStringLiteral("2002"), QStringLiteral("sending"));
    auto received = outgoing(QStringLiteral("2002"), QStringLiteral("in"));
    acked->setState(MessageState::Sent);
    received->setIsIncoming(true);
    ASSERT_TRUE(context()->save());
    auto stream = streamManager();
    // The resend list names only the Sent message; start must settle it and drop the list.
    StandardDefaults().setArray(QStringLiteral("com.corvanta.key.xmpp.resend.messages."), {acked->uid()});
    // Every default-on key is cleared, then only the first is set to false, to show start fills in
    // the missing keys but keeps one already set.
    for (const QString &key : QVChatManager::defaultOnSettingKeys())
        AccountSuite().remove(key);
    AccountSuite().setBool(QVChatManager::defaultOnSettingKeys().first(), false);
    // A login user name and a password preference left behind; stop must remove both.
    AccountSuite().setString(QStringLiteral("com.corvanta.zelvo.login.username"), QStringLiteral("1001"));
    StandardDefaults().setString(QStringLiteral("zelvo_password_preference"), QStringLiteral("pw"));

    QVChatManager &m = QVChatManager::sharedManager();
    // Checked before the manager starts, so whatever makes this key true is not this start.
    EXPECT_TRUE(AccountSuite().boolValue(QVChatManager::kSimRingKey));
    m.start(database, stream, nullptr, profile());
    // The unacknowledged Sent message and the still-New outgoing one both become Failed; the
    // incoming one keeps New.
    EXPECT_EQ(acked->state().intValue(), MessageState::Failed);
    EXPECT_EQ(sending->state().intValue(), MessageState::Failed);
    EXPECT_EQ(received->state().intValue(), MessageState::New);
    EXPECT_FALSE(StandardDefaults().has(QStringLiteral("com.corvanta.key.xmpp.resend.messages.")));
    EXPECT_FALSE(AccountSuite().boolValue(QVChatManager::defaultOnSettingKeys().first())); // kept as set
    for (const QString &key : QVChatManager::defaultOnSettingKeys().mid(1))
        EXPECT_TRUE(AccountSuite().boolValue(key)) << key.toStdString();
    // Start records the XMPP server domain in the account settings, and stop removes it.
    EXPECT_EQ(AccountSuite().string(QVChatManager::kServerDomainKey), server().domain());
    // Start installs the manager as group action sender, stream delegate and attachment upload
    // delegate, and puts the token in the entity environment.
    EXPECT_EQ(GroupActionSender::installed(), &m);
    EXPECT_EQ(stream->delegate(), &m);
    EXPECT_TRUE(m.xmppParser());
    EXPECT_EQ(EntityEnvironment::current()->networkToken(), kManagerToken);
    EXPECT_EQ(EntityEnvironment::current()->attachmentUploadDelegate(), &m);

    // Stop clears each of these; the stream itself lives on in the test's shared_ptr, without a
    // delegate.
    m.stop();
    EXPECT_FALSE(m.localContact());
    EXPECT_FALSE(m.xmppStream());
    EXPECT_FALSE(m.persistenceController());
    EXPECT_TRUE(m.networkToken().isNull());
    EXPECT_TRUE(m.serverVersion().isNull());
    EXPECT_FALSE(m.streamManager());
    EXPECT_FALSE(m.roomManager());
    EXPECT_FALSE(m.databaseManager());
    EXPECT_FALSE(m.currentUserProfile());
    EXPECT_FALSE(m.xmppParser());
    // The upload progress map is cleared too, so no uid has a value.
    EXPECT_FALSE(m.imageUploadProgressForMessageUID(QStringLiteral("x")));
    EXPECT_EQ(stream->delegate(), nullptr);
    EXPECT_EQ(GroupActionSender::installed(), nullptr);
    EXPECT_TRUE(EntityEnvironment::current()->networkToken().isEmpty());
    EXPECT_FALSE(AccountSuite().has(QVChatManager::kServerDomainKey));
    EXPECT_FALSE(AccountSuite().has(QStringLiteral("com.corvanta.zelvo.login.username")));
    EXPECT_FALSE(StandardDefaults().has(QStringLiteral("zelvo_password_preference")));
}

// ---- groups

TEST_F(ChatManagerTest, GroupListIsMergedByTheKeyItIsComparedWith)
{
    // Stored before: a group the user deleted and one the user kept, both no longer listed; a local group
    // "5" the server now lists with its own domain ("5@<domain>" is key "5", which raw order puts after "50").
    auto deleted = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("7"), QString(), local().get(),
                                                                     context(), true);
    // Each stored group has only the local contact as participant before the merge.
    deleted->addParticipant(local().get());
    // Deleted by the user and no longer listed: the merge removes it instead of keeping it.
    deleted->setDeletedByUser(true);
    auto kept = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("8"), QString(), local().get(),
                                                                  context(), true);
    kept->addParticipant(local().get());
    auto five = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("5"), QString(), local().get(),
                                                                  context(), true);
    five->addParticipant(local().get());
    ASSERT_TRUE(context()->save());
    // Object ids kept to find the groups after the merge, whatever it did to them.
    const ObjectId deletedId = deleted->objectID();
    const ObjectId keptId = kept->objectID();
    const ObjectId fiveId = five->objectID();

    // Group 9 is listed twice, to show that a duplicate collapses into one group.
    const QJsonObject nine = groupJson(QStringLiteral("9"), QStringLiteral("Nine"), site.members);
    // Ordered so raw ids and merge keys sort differently: "5@<domain>" keys as "5", before "50",
    // while its raw string sorts after "50"; group 42 is listed for both sites.
    site.groups =
        QJsonArray{nine,
                   groupJson(QStringLiteral("50"), QStringLiteral("Fifty"), site.members),
                   nine,
                   groupJson(QStringLiteral("5@") + server().domain(), QStringLiteral("Five"), site.members),
                   groupJson(QStringLiteral("42@") + server().otherDomain(), QStringLiteral("Far"), site.members),
                   groupJson(QStringLiteral("42"), QStringLiteral("Near"), site.members)};
    installChatSite(platform, site);
    // Conversation-update notifications carry the object ids compared below.
    Watch watch({QLatin1String(kConversationDidUpdateNotification)});

    QVChatManager &m = start();
    m.sendInitRequest();
    ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);

    // Counts stored groups with this id and server name over all groups, so a duplicate would show
    // as more than one.
    auto groupsOf = [&](const QString &id, const QString &server) {
        FetchRequest r(Entity::GroupConversation);
        int n = 0;
        for (const auto &g : context()->fetchAs<QVGroupConversation>(r))
            n += g->groupId() == id && g->inServerName() == server;
        return n;
    };
    EXPECT_EQ(groupsOf(QStringLiteral("9"), QString()), 1); // listed twice, one group
    EXPECT_EQ(groupsOf(QStringLiteral("5"), QString()), 1); // the stored one, updated
    EXPECT_EQ(groupsOf(QStringLiteral("42"), QString()), 1);
    // The other domain's 42 is filed under site-b, the name SetUp gave that domain, apart from the
    // local 42.
    EXPECT_EQ(groupsOf(QStringLiteral("42"), QStringLiteral("site-b")), 1); // the linked site's, filed apart
    EXPECT_FALSE(context()->existing<QVGroupConversation>(deletedId));
    auto stillKept = context()->existing<QVGroupConversation>(keptId);
    ASSERT_TRUE(stillKept);
    // Kept by the user but no longer listed: the group stays, emptied of participants.
    EXPECT_TRUE(stillKept->participants().empty());
    auto updatedFive = context()->existing<QVGroupConversation>(fiveId);
    ASSERT_TRUE(updatedFive);
    EXPECT_EQ(updatedFive->roomName(), "Five");
    // The stored local group 5 is updated in place: renamed from the list and made visible.
    EXPECT_TRUE(updatedFive->isVisible().boolValue());

    QStringList joined;
    for (const auto &g : m.joinedGroup())
        joined << g->groupIdAtServerNameIfNonNil();
    // Joined groups in merge-key order: the site-b entry keys as "42@site-b", which falls between
    // "42" and "5".
    EXPECT_EQ(joined, (QStringList{"42", "42@site-b", "5", "50", "9"}));

    // Six announcements: the five distinct listed groups plus the kept one; the deleted one is
    // never announced.
    ASSERT_EVENTUALLY(watch.seen.size() >= 6, true);
    // 50 ms in which the count stays at six.
    tarnel::test::nothingHappensFor(50, "No seventh announcement follows", [&] { return watch.seen.size() == 6; });
    QList<ObjectId> announced;
    for (const Notification &n : watch.seen)
        announced << n.userInfo.value(QLatin1String(kManagedObjectIdKey)).value<ObjectId>();
    EXPECT_EQ(announced.size(), 6);
    EXPECT_TRUE(announced.contains(keptId));
    EXPECT_FALSE(announced.contains(deletedId));
}

TEST_F(ChatManagerTest, AReplyWithoutAGroupListLeavesTheGroupsAndStillConnects)
{
    QVChatManager &m = start();
    // Called directly with a null group list, without the network: a success with no list still
    // counts as initialised.
    m.processInitializeResponse(QVariantMap{{"success", true}, {"groupchat", QVariant()}});
    EXPECT_TRUE(m.isInitSuccess());
    EXPECT_TRUE(m.joinedGroup().empty());
    // The stream still connects after such a reply.
    EXPECT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
}

TEST(ChatManagerGroupKeys, ServerEntriesAreKeyedByIdAndServerName)
{
    // Configures the domain manager directly, with xmpp.local as the local domain and xmpp.b as
    // site-b's.
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(
        QStringLiteral("xmpp.local"),
        {{QStringLiteral("site-a"), QStringLiteral("xmpp.local")},
         {QStringLiteral("site-b"), QStringLiteral("xmpp.b")}});
    // A bare or local-domain id keys to the id, a linked domain or its conference subdomain to
    // id@site-name, an unknown domain to id@ with an empty name, and a number or a null gets no
    // key at all.
    const QList<std::pair<QVariant, std::optional<QString>>> cases{
        {QStringLiteral("12"), QStringLiteral("12")},
        {QStringLiteral("12@xmpp.local"), QStringLiteral("12")},
        {QStringLiteral("12@xmpp.b"), QStringLiteral("12@site-b")},
        {QStringLiteral("12@conference.xmpp.b"), QStringLiteral("12@site-b")},
        {QStringLiteral("12@unknown.example"), QStringLiteral("12@")},
        {QVariant(12), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto &[id, key] : cases)
        EXPECT_EQ(QVChatManager::groupMergeKey({{"unique_id", id}}), key) << id.toString().toStdString();
    // Participant limits for the two flag values: 10 and 50, with 5 and 45 shown.
    EXPECT_EQ(QVChatManager::groupParticipantsLimit(true), 10);
    EXPECT_EQ(QVChatManager::groupParticipantsLimit(false), 50);
    EXPECT_EQ(QVChatManager::groupParticipantsCountToShowLimit(true), 5);
    EXPECT_EQ(QVChatManager::groupParticipantsCountToShowLimit(false), 45);
}

// ---- the stream's events

TEST_F(ChatManagerTest, EveryReceivedMessageThatAsksForAReceiptGetsOne)
{
    QVChatManager &m = online();
    int presences = 0;
    QList<QList<MessageStanza>> processed;
    QStringList history;
    // Replaces the synchroniser, so presences after a reconnection are counted without a real
    // fetch.
    auto sync = std::make_unique<RecordingSynchronizer>();
    sync->onlinePresences = &presences;
    sync->processed = &processed;
    sync->groupHistory = &history;
    m.setSynchronizer(std::move(sync));

    // A second real XMPP client that sends to the manager's full JID.
    TestClient peer(server().newUser(QStringLiteral("peer")));
    ASSERT_TRUE(peer.connectAndWait());
    ASSERT_TRUE(peer.goOnline());
    const QString me = m.xmppStream()->myJID().full();
    QStringList asking;
    // Three chats asking for a receipt, ids r-0 to r-2.
    for (int i = 0; i < 3; ++i) {
        auto s = MessageStanza::create(kChat, me, QStringLiteral("r-%1").arg(i));
        s.addBody(QStringLiteral("hello %1").arg(i));
        s.addReceiptRequest();
        peer.stream().sendMessage(s);
        asking << s.elementID();
    }
    // A stanza with duplicateId's form of "r-dup" that also asks; the receipt is still expected
    // under "r-dup".
    auto duplicate = MessageStanza::create(kChat, me, duplicateId(QStringLiteral("r-dup")));
    duplicate.addReceiptRequest();
    peer.stream().sendMessage(duplicate);
    // A plain chat asking for no receipt, the control case.
    peer.sendChat(me, QStringLiteral("no receipt wanted"), QStringLiteral("r-none"));

    // Five stanzas: the three, the duplicate and the plain one, each reaching RecordingParser,
    // which answers receipt requests through the manager.
    ASSERT_EVENTUALLY(RecordingParser::parsed().size() >= 5, true, kLongWaitMs);
    for (const QString &id : asking)
        EXPECT_EVENTUALLY(peer.recorder().hasReceiptFrom(user, id), true, kLongWaitMs)
            << id.toStdString();
    EXPECT_EVENTUALLY(peer.recorder().hasReceiptFrom(user, QStringLiteral("r-dup")), true, kLongWaitMs);
    // 200 ms without a receipt for r-none.
    tarnel::test::nothingHappensFor(200, "No receipt comes later for the message that asked for none",
                                    [&] { return !peer.recorder().hasReceiptFrom(user, QStringLiteral("r-none")); });
    EXPECT_FALSE(peer.recorder().hasReceiptFrom(user, QStringLiteral("r-none")));
    // Every live stanza is marked as coming from the socket.
    for (const MessageStanza &s : RecordingParser::parsed())
        EXPECT_EQ(s.source(), MessageSourceType::Socket);
    // The live messages are parsed off the main thread, in the store's child context, in batches as a catch-up's
    // are. (The synchronisation that ran when the stream came online may have parsed its own batch, empty or not,
    // in the same context before them.)
    const qsizetype live = RecordingParser::firstIds().indexOf(asking.first());
    ASSERT_GE(live, 0);
    EXPECT_EQ(RecordingParser::batchSizes().at(live), QVChatManager::kParseBatchSize);
    EXPECT_EQ(RecordingParser::contexts().at(live), controller->backgroundContext());
    // Receipts are answered to the sender's bare JID.
    for (const MessageStanza &r : sent->sent) {
        if (r.hasReceiptResponse()) {
            EXPECT_EQ(r.to(), peer.bare());
        }
    }

    // The parser learns every change of the block list.
    const QString blocked = QStringLiteral("spammer@") + server().domain();
    // A block and an unblock on the stream's list each reach the parser through setBlockingInfo.
    m.streamManager()->blocking()->blockJID(blocked);
    EXPECT_EVENTUALLY(RecordingParser::blockingInfo().contains(blocked), true, kLongWaitMs);
    m.streamManager()->blocking()->unblockJID(blocked);
    EXPECT_EVENTUALLY(RecordingParser::blockingInfo().contains(blocked), false, kLongWaitMs);

    // A reconnection's own presence starts the synchronisation.
    m.streamManager()->disconnect();
    ASSERT_TRUE(m.streamManager()->connect());
    EXPECT_EVENTUALLY(presences, 1, kLongWaitMs);
}

// ---- sending

TEST_F(ChatManagerTest, WithoutAFactoryLiveMessagesAreStoredByTheStanzaParser)
{
    // A null factory: this start builds the real stanza parser, which stores messages.
    QVChatManager::setStanzaParserFactory(nullptr);
    QVChatManager &m = online();
    // The cast checks the manager holds the real parser type.
    ASSERT_TRUE(dynamic_cast<QVXParseXmppOperation *>(m.xmppParser()));
    Watch watch({QVChatManager::kMessageThroughSocketParsedNotification});
    auto live =
        MessageStanza::create(kChat, kManagerExtension + QStringLiteral("@") + server().domain(), QStringLiteral("live-1"));
    // From 2002's full JID; the stored sender is the user id 2002.
    live.setFrom(QStringLiteral("2002@") + server().domain() + QStringLiteral("/r"));
    live.addBody(QStringLiteral("hello"));
    // Handed straight to the manager's stream delegate method, not over the network.
    m.didReceiveMessage(m.streamManager().get(), live);
    ASSERT_EVENTUALLY(watch.seen.isEmpty(), false, kLongWaitMs);
    // The notification's object is the stored message.
    const QVMessagePtr stored = watch.seen.first().object.value<QVMessagePtr>();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->uid(), "live-1");
    EXPECT_EQ(stored->senderContact()->userId(), "2002");
    EXPECT_EQ(QVMessage::messageWithUid(QStringLiteral("live-1"), local().get(), context()), stored);
    // The main context holds nothing unsaved: the message was saved with its batch, not left as a
    // pending change.
    EXPECT_FALSE(context()->hasChanges()) << "saved with its batch";
}

// A text sent into a room the user is not in (removed from it): the server takes it (its acknowledgement marks it
// sent), the room refuses it with an error of its id, and it shows as not sent. A text to a person stays sent.
TEST_F(ChatManagerTest, ATextTheRoomRefusesIsNotSent)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    QVChatManager &m = online();
    // A room on the MUC domain the user never joined.
    const QString room = QStringLiteral("gone@") + server().mucDomain();
    // Made from the room JID and saved with the messages, so the first one belongs to a group
    // conversation.
    auto group = QVGroupConversation::groupConversationWithRoomJIDString(room, local().get(), context(), true);
    ASSERT_TRUE(group);
    auto toRoom = QVMessage::newMessageWithUid(QString(), QStringLiteral("anyone there?"), nullptr, local().get(), false,
                                               QDateTime::currentDateTimeUtc(), true, MessageState::New, QString(),
                                               group.get(), context(), false);
    auto toPerson = outgoing(QStringLiteral("2002"), QStringLiteral("hello"));
    ASSERT_TRUE(context()->save());

    // Kind 1 to the room and kind 0 to the person.
    m.sendMessageWithQVMessage(toRoom.get(), {room}, 1);
    m.sendMessageWithQVMessage(toPerson.get(), {QStringLiteral("2002@") + server().domain()}, 0);
    // The server acknowledges both; the room's message then turns Failed when the room's error
    // naming its id arrives.
    ASSERT_EVENTUALLY(toPerson->state().integerValue(), qint64(MessageState::Sent), kLongWaitMs);
    ASSERT_EVENTUALLY(toRoom->state().integerValue(), qint64(MessageState::Failed), kLongWaitMs);
    // The derived delivery state agrees with the stored one.
    EXPECT_EQ(toRoom->messageState(), DeliveryState::Failed);
    EXPECT_EQ(toPerson->state().integerValue(), qint64(MessageState::Sent));
}

// A peer's voice clip downloads by itself, but only what a clip can be: one that says it is larger waits for
// the user without a request, and one that says less than it is (its length announced, or not) is cut off at
// the bound. Nothing of the larger ones is left on disk.
TEST_F(ChatManagerTest, APeersVoiceClipDownloadsByItselfOnlyAsFarAsAClipCanBe)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    QVChatManager &m = online();
    // 3000 bytes, well under the clip bound.
    const QByteArray clip(3000, 'a');
    // One byte over kLargestVoiceClipBytes.
    const QByteArray huge(int(kLargestVoiceClipBytes) + 1, 'h');
    platform.rest("GET", "get/im/attachment/clip-small", FakeResponse::file(clip, "audio/mp4"));
    platform.rest("GET", "get/im/attachment/clip-said-huge", FakeResponse::file(clip, "audio/mp4"));
    platform.rest("GET", "get/im/attachment/clip-announced", FakeResponse::file(huge, "audio/mp4"));
    // Served in chunks, so this download carries no announced length and is cut off only as it
    // runs past the bound.
    platform.rest("GET", "get/im/attachment/clip-chunked", FakeResponse::file(huge, "audio/mp4").inChunks());
    const struct {
        const char *fid;
        qint64 saidSize;
        bool downloaded;
        int requests;
    } cases[] = {
        {"clip-small", 3000, true, 1},
        {"clip-said-huge", 500LL * 1024 * 1024, false, 0},
        {"clip-announced", 3000, false, 1},
        {"clip-chunked", 3000, false, 1},
    };
    // Captures the refusal lines checked below.
    LogCapture log;
    for (const auto &c : cases) {
        UserMessageContent content;
        content.text = QStringLiteral("Voice message");
        // Each message carries an audio-clip attachment with the case's fid and announced size,
        // and the fid is also the message uid.
        content.attachment = AttachmentElement{QString::fromLatin1(c.fid), QStringLiteral("voice.m4a"),
                                               QStringLiteral("audio/mp4"), c.saidSize, false, AttachmentType::AudioClip};
        auto live = userMessage(kChat, kManagerExtension + QStringLiteral("@") + server().domain(),
                                QString::fromLatin1(c.fid), content);
        live.setFrom(QStringLiteral("2002@") + server().domain() + QStringLiteral("/r"));
        m.didReceiveMessage(m.streamManager().get(), live);
    }
    // Every message is stored, downloaded or not.
    for (const auto &c : cases)
        ASSERT_EVENTUALLY(bool(QVMessage::messageWithUid(QString::fromLatin1(c.fid), local().get(), context())), true,
                          kLongWaitMs)
            << c.fid;
    ASSERT_EVENTUALLY(QFile::exists(QVAttachment::attachmentFilePath(QStringLiteral("clip-small"), "voice.m4a")), true,
                      kLongWaitMs);
    // Both oversized downloads are refused with a log line naming their route.
    for (const char *refused : {"clip-announced", "clip-chunked"})
        ASSERT_EVENTUALLY(log.contains(QStringLiteral("get/im/attachment/%1: the file is larger").arg(refused)), true,
                          kLongWaitMs)
            << refused;
    // 300 ms with the request count unchanged: no retry, nothing further downloaded.
    tarnel::test::nothingHappensFor(300, "a clip asked for again, or anything more downloaded",
                                    [&] { return platform.requests().size(); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fid);
        const QString uid = QString::fromLatin1(c.fid);
        const QVMessagePtr stored = QVMessage::messageWithUid(uid, local().get(), context());
        ASSERT_TRUE(stored && stored->attachment());
        // Only the small clip has a local file.
        EXPECT_EQ(stored->attachment()->hasLocalFile(), c.downloaded);
        EXPECT_EQ(platform.requests(FakePlatformServer::restPath(QStringLiteral("get/im/attachment/") + uid)).size(),
                  c.requests);
        const QDir folder = QFileInfo(QVAttachment::attachmentFilePath(uid, "voice.m4a")).dir();
        // Each refused clip's folder ends empty, hidden and system files included, so no partial
        // file is left.
        EXPECT_EVENTUALLY(folder.entryList(QDir::Files | QDir::Hidden | QDir::System),
                          c.downloaded ? QStringList{"voice.m4a"} : QStringList(), kLongWaitMs);
    }
    // The downloaded clip is whole, 3000 bytes.
    EXPECT_EQ(QFile(QVAttachment::attachmentFilePath(QStringLiteral("clip-small"), "voice.m4a")).size(), clip.size());
}

// First sign-in on a fresh profile: the domain mapping comes with the init reply, after chat started. Our own
// copy of a message sent from another device must still be stored as ours, to its recipient.
TEST_F(ChatManagerTest, OnAFreshProfileOurOtherDevicesCopiesAreStoredAsOurs)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    // A precondition: no local domain yet, so the mapping can only come from the init reply, after
    // start.
    ASSERT_TRUE(QVXXmppDomainManager::sharedInstance().localServerDomain().isEmpty()) << "a fresh profile";
    QVChatManager &m = online();
    Watch watch({QVChatManager::kMessageThroughSocketParsedNotification});
    auto copy =
        MessageStanza::create(kChat, kManagerExtension + QStringLiteral("@") + server().domain(), QStringLiteral("copy-1"));
    // From our own extension at another resource: a copy sent from another device.
    copy.setFrom(kManagerExtension + QStringLiteral("@") + server().domain() + QStringLiteral("/laptop"));
    copy.addBody(QStringLiteral("sent from the laptop"));
    // The outgoing element names the real recipient, 2002.
    XmlElement outgoing(QStringLiteral("outgoing"), imNamespace());
    outgoing.setText(QStringLiteral("2002@") + server().domain());
    copy.addChild(outgoing);
    m.didReceiveMessage(m.streamManager().get(), copy);
    ASSERT_EVENTUALLY(watch.seen.isEmpty(), false, kLongWaitMs);
    const QVMessagePtr stored = QVMessage::messageWithUid(QStringLiteral("copy-1"), local().get(), context());
    ASSERT_TRUE(stored);
    // Stored as outgoing, sent by the local contact, in the conversation with 2002.
    EXPECT_FALSE(stored->isIncoming().boolValue());
    EXPECT_EQ(stored->senderContact()->objectID(), local()->objectID());
    ASSERT_TRUE(stored->inConversation() && stored->inConversation()->remoteContact());
    EXPECT_EQ(stored->inConversation()->remoteContact()->userId(), "2002");
}

// A sender of a linked site missing from the phonebook is looked up in the directory, whose search also answers
// partial matches: only the user asked for is added (the last entry of exactly that user), saved once, and
// announced; the next batch from the same sender adds nothing.
TEST_F(ChatManagerTest, ALinkedSendersLookUpAddsOnlyThatUserOnceAndAnnouncesIt)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    // The directory answers four entries: two exact matches of 3001, of which the later must win,
    // one longer id starting with 3001 and one ending with it.
    platform.rest("GET", "get/im/user/*/contact",
                  FakeResponse::json(QJsonObject{
                      {"list",
                       QJsonArray{QJsonObject{{"firstname", "Ann"}, {"lastname", "Early"}, {"username", "3001"}},
                                  QJsonObject{{"firstname", "Partial"}, {"username", "30012"}},
                                  QJsonObject{{"firstname", "Ann"}, {"lastname", "Later"}, {"username", "3001"}},
                                  QJsonObject{{"firstname", "Other"}, {"username", "13001"}}}}}));
    // A profile with a server and the extension, so the phonebook manager can query the directory.
    auto account = chatProfile(kManagerToken, QStringLiteral("5.1"));
    account->setServer(QStringLiteral("pbx.example.com"));
    account->setExtension(kManagerExtension);
    // A real phonebook manager handed to start; it holds what the look-up adds.
    QVXPhonebookManager phonebook(account);
    Watch watch({QVXPhonebookRecordsFetchedNotification, QVChatManager::kMessageThroughSocketParsedNotification});

    QVChatManager &m = QVChatManager::sharedManager();
    m.start(database, streamManager(), &phonebook, account);
    m.sendInitRequest();
    ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
    // A sender on the other domain, linked as site-b in SetUp and not yet in the phonebook.
    const QString sender = QStringLiteral("3001@") + server().otherDomain() + QStringLiteral("/r");
    auto liveFrom = [&](const QString &id) {
        auto live = MessageStanza::create(kChat, kManagerExtension + QStringLiteral("@") + server().domain(), id);
        live.setFrom(sender);
        live.addBody(QStringLiteral("hello"));
        m.didReceiveMessage(m.streamManager().get(), live);
    };
    // The second message is sent only after the phonebook's fetch notification came for the first.
    liveFrom(QStringLiteral("far-1"));
    ASSERT_EVENTUALLY(watch.named(QVXPhonebookRecordsFetchedNotification).isEmpty(), false, kLongWaitMs);
    liveFrom(QStringLiteral("far-2"));
    ASSERT_EVENTUALLY(watch.named(QVChatManager::kMessageThroughSocketParsedNotification).size(), 2, kLongWaitMs);
    // 300 ms in which the phonebook stays at one record.
    tarnel::test::nothingHappensFor(300, "The second message asks nothing more: no second fetch, no second record",
                                    [&] { return phonebook.recordCount() == 1; });

    ASSERT_EQ(phonebook.recordCount(), 1);
    const QVXPhonebookRecordPtr record = phonebook.internalRecords().first();
    EXPECT_EQ(record->imUser(), "3001");
    EXPECT_EQ(record->inServerName(), "site-b");
    // The later of the two exact matches was kept.
    EXPECT_EQ(record->lastName(), "Later");
    EXPECT_EQ(watch.named(QVXPhonebookRecordsFetchedNotification).size(), 1);
    // Announced once, with no object.
    EXPECT_TRUE(watch.named(QVXPhonebookRecordsFetchedNotification).first().object.isNull());
    // One directory request for both messages.
    EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/get/im/user/*/contact")).size(), 1);
    // It is on disk: the next sign-in's phonebook has it.
    QVXPhonebookManager next(account);
    next.loadRecords();
    ASSERT_EQ(next.recordCount(), 1);
    EXPECT_EQ(next.internalRecords().first()->imUser(), "3001");
}

TEST_F(ChatManagerTest, AOneToOneMessageGoesToOurOtherDevicesFirstThenToEachRecipient)
{
    QVChatManager &m = online();
    TestClient first(server().newUser(QStringLiteral("to1")));
    TestClient second(server().newUser(QStringLiteral("to2")));
    ASSERT_TRUE(first.connectAndWait() && first.goOnline());
    ASSERT_TRUE(second.connectAndWait() && second.goOnline());
    // Addressed to the first client's user; both clients get the text.
    auto message = outgoing(first.jid().user, QStringLiteral("hi both"));
    LogCapture log;
    // Trace level so every log line is captured; the check below that the text never appears
    // covers all levels.
    logging::setLevel(spdlog::level::trace); // every line, the capture puts the level back

    // Kind 0 to two recipients.
    m.sendMessageWithQVMessage(message.get(), {first.bare(), second.bare()}, 0);
    // Four stanzas: for each recipient, first a copy to our own bare JID, then the message itself.
    ASSERT_EVENTUALLY(sentWithId(message->uid()).size(), 4, kLongWaitMs);
    const QList<MessageStanza> out = sentWithId(message->uid());
    const QString own = m.xmppStream()->myJID().bare();
    const QStringList to{out[0].to(), out[1].to(), out[2].to(), out[3].to()};
    EXPECT_EQ(to, (QStringList{own, first.bare(), own, second.bare()}));
    // Each own copy names its recipient as its outgoing value.
    EXPECT_EQ(out[0].outgoingMessageValue(), first.bare());
    EXPECT_EQ(out[2].outgoingMessageValue(), second.bare());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].type(), "chat");
        EXPECT_EQ(out[i].body(), "hi both");
        // Only the recipients' stanzas, at odd positions, ask for receipts.
        EXPECT_EQ(out[i].hasReceiptRequest(), i % 2 == 1) << i;
    }
    EXPECT_EVENTUALLY(first.recorder().countBody(QStringLiteral("hi both")), 1, kLongWaitMs);
    EXPECT_EVENTUALLY(second.recorder().countBody(QStringLiteral("hi both")), 1, kLongWaitMs);
    // The state is still New after the send.
    EXPECT_TRUE(message->state().intValue() == MessageState::New); // the send itself changes no state
    // The text is the user's: the log names the message by id and kind only.
    EXPECT_TRUE(log.contains(message->uid()));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("hi both"))) << line.toStdString();
}

TEST_F(ChatManagerTest, KindsDecideTypeContentCopiesAndReceiptRequests)
{
    QVChatManager &m = online();
    const QString own = m.xmppStream()->myJID().bare();
    const QString a = QStringLiteral("a@") + server().domain(), b = QStringLiteral("b@") + server().domain(),
                  c = QStringLiteral("c@") + server().domain();
    auto message = outgoing(QStringLiteral("a"), QStringLiteral("text"));
    // Latitude alone: the stanzas must carry no location until longitude is set as well.
    message->setLatitude(1.5); // no longitude: no location
    // An empty reply-to, so no stanza carries a reply id.
    message->setReplyTo(QString());

    struct Case {
        int kind;
        QStringList to;
        QStringList expectedTo;
        QString type;
    };
    // Kinds 2 and 3 send no body; 2 sends one own copy ahead of all recipients, 3 one ahead of
    // each; 4 goes only to the recipient as a normal call in dialing state; 6 adds an own copy; 9
    // goes to the room as groupchat in conferencing state.
    const QList<Case> cases{
        {2, {a, b, c}, {own, a, b, c}, "chat"},
        {3, {a, b}, {own, a, own, b}, "chat"},
        {4, {a}, {a}, "normal"},
        {6, {a}, {own, a}, "normal"},
        {9,
         {QStringLiteral("g@conference.") + server().domain()},
         {QStringLiteral("g@conference.") + server().domain()},
         "groupchat"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        // A fresh uid for each case, so sentWithId counts only this case's stanzas.
        message->setUid(QVMessage::newMessageUID());
        m.sendMessageWithQVMessage(message.get(), k.to, k.kind);
        ASSERT_EVENTUALLY(sentWithId(message->uid()).size(), k.expectedTo.size(), kLongWaitMs);
        QStringList to;
        for (const MessageStanza &s : sentWithId(message->uid())) {
            to << s.to();
            EXPECT_EQ(s.type(), k.type);
            // No kind of these asks for a receipt.
            EXPECT_FALSE(s.hasReceiptRequest());
            EXPECT_FALSE(s.hasLocation());
            EXPECT_TRUE(s.replyToMessageId().isNull());
            if (k.kind == 2 || k.kind == 3) {
                EXPECT_TRUE(s.body().isNull());
            }
            if (k.kind == 4) {
                EXPECT_TRUE(s.isCallMessageWithStateDialing());
            }
            if (k.kind == 9) {
                EXPECT_EQ(s.groupCallState(), "conferencing");
            }
        }
        EXPECT_EQ(to, k.expectedTo);
    }

    // Now both coordinates and a reply id; kind 0 to one recipient gives an own copy and the
    // message.
    message->setLongitude(2.5);
    message->setReplyTo(QStringLiteral("older-id"));
    message->setUid(QVMessage::newMessageUID());
    m.sendMessageWithQVMessage(message.get(), {a}, 0);
    ASSERT_EVENTUALLY(sentWithId(message->uid()).size(), 2, kLongWaitMs);
    // The last stanza is the recipient's, and it carries the location and the reply id.
    const MessageStanza toA = sentWithId(message->uid()).last();
    EXPECT_EQ(toA.latitude(), 1.5);
    EXPECT_EQ(toA.longitude(), 2.5);
    EXPECT_EQ(toA.replyToMessageId(), "older-id");
}

TEST_F(ChatManagerTest, GroupMessagesAskForReceiptsOnlyFromServer52AndAreNeverCopied)
{
    // A server 5.1 profile against a 5.2 one: only 5.2 makes room messages ask for receipts.
    for (const auto &[version, asks] : QList<std::pair<QString, bool>>{{"5.1", false}, {"5.2", true}}) {
        SCOPED_TRACE(version.toStdString());
        QVChatManager &m = online(version);
        auto message = outgoing(QStringLiteral("2002"), QStringLiteral("to the room"));
        // Kind 1 to a room.
        m.sendMessageWithQVMessage(message.get(), {QStringLiteral("g1@conference.") + server().domain()}, 1);
        ASSERT_EVENTUALLY(sentWithId(message->uid()).size(), 1, kLongWaitMs);
        // 100 ms showing no own copy follows for a room message.
        tarnel::test::nothingHappensFor(100, "No second copy is sent",
                                        [&] { return sentWithId(message->uid()).size() == 1; });
        const QList<MessageStanza> out = sentWithId(message->uid());
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].type(), "groupchat");
        EXPECT_EQ(out[0].hasReceiptRequest(), asks);
        // The recorder is detached before stop; the next online() attaches a new one.
        m.streamManager()->removeStreamDelegate(sent.get());
        m.stop();
    }
}

TEST_F(ChatManagerTest, CommandsGroupActionsInvitationsAndSubjects)
{
    QVChatManager &m = online();
    const QString own = m.xmppStream()->myJID().bare();
    const QString room = QStringLiteral("77@conference.") + server().domain();
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("77"), QString(), local().get(),
                                                                   context(), true);
    auto member = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), context(), true);
    auto linked = QVContact::contactWithUserId(QStringLiteral("3003"), QStringLiteral("site-b"), context(), true);
    // The local contact is made admin, so the admin check below holds.
    group->addAdmin(local().get());

    // Stanzas from here on are the ones checked.
    const int before = int(sent->sent.size());
    m.sendCommandWithType(1, room, QString());
    m.sendCommandWithType(8, own, QStringLiteral("x"));
    m.sendGroupActionMessageWithElementId(QStringLiteral("act-1"), QStringLiteral("kick"), group.get());
    m.xmppInviteContacts({member, linked}, room, true);
    m.changeRoomSubject(QStringLiteral("New name"), group.get());
    // Two commands, one group action, an invitation to the room with one message to each invited
    // contact and a join note to ourselves, and one subject change: eight stanzas.
    const int expected = 2 + 1 + (1 + 2 + 1) + 1;
    ASSERT_EVENTUALLY(int(sent->sent.size()) - before, expected, kLongWaitMs);
    const QList<MessageStanza> out = sent->sent.mid(before);

    EXPECT_EQ(out[0].type(), "groupchat");
    // Type 1 is the update-group command, sent to the room as groupchat with an empty string.
    EXPECT_EQ(out[0].commandType(), CommandType::UpdateGroup);
    EXPECT_TRUE(out[0].commandStringValue().isEmpty());
    EXPECT_EQ(out[1].type(), "normal");
    EXPECT_EQ(out[1].commandStringValue(), "x");
    EXPECT_EQ(out[2].elementID(), "act-1");
    EXPECT_EQ(out[2].groupActionString(), "kick");
    // The sender's server name is site-a because linked servers are configured.
    EXPECT_EQ(out[2].fromServerName(), "site-a"); // linked servers are configured
    const MessageStanza invitation = out[3];
    EXPECT_EQ(invitation.to(), room);
    EXPECT_EQ(invitation.groupActionString(), "invite");
    const auto members = invitation.groupActionContacts();
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2);
    // The linked contact is named with its site-b server name.
    EXPECT_EQ((*members)[1].serverName, "site-b");
    // Each invited contact gets a message at its own domain naming the invitation's id.
    EXPECT_EQ(out[4].to(), QStringLiteral("2002@") + server().domain());
    EXPECT_EQ(out[4].groupActionMsgId(), invitation.elementID());
    EXPECT_EQ(out[5].to(), QStringLiteral("3003@") + server().otherDomain());
    // The join note goes to our own bare JID and names the invitation too.
    EXPECT_EQ(out[6].to(), own);
    EXPECT_EQ(out[6].mucAction(), "join");
    EXPECT_EQ(out[6].mucActionMessageId(), invitation.elementID());
    EXPECT_EQ(out[7].groupTitle(), "New name");
    EXPECT_TRUE(m.isLocalContactAdminOfGroupConversation(group.get()));
    // True for the room used above, false for one never made.
    EXPECT_TRUE(m.isRoomExists(room));
    EXPECT_FALSE(m.isRoomExists(QStringLiteral("78@conference.") + server().domain()));
}

// Leaves and commands of a group each ask for the group again: the asks that come while a refresh of that group
// is in flight join it as one more, so a burst of them costs two refreshes, not one each. Every reply is merged
// off the main thread into the file the screens read, at sign-in too.
TEST_F(ChatManagerTest, AskedRefreshesOfAGroupJoinTheOneInFlight)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    // Nine members: the extension and 2100 to 2107.
    QStringList members{kManagerExtension};
    for (int i = 0; i < 8; ++i)
        members << QString::number(2100 + i);
    // The refreshed list leaves out 2105.
    QStringList later = members;
    later.removeAll(QStringLiteral("2105"));
    site.groups = QJsonArray{groupJson(QStringLiteral("31"), QStringLiteral("Thirty-one"), members)};
    installChatSite(platform, site);
    // Group fetches answer in turn: first the original name and list, then the renamed, shorter
    // one.
    platform.restSequence("GET", "get/im/group/*/",
                          {FakeResponse::json(groupJson(QStringLiteral("31"), QStringLiteral("Thirty-one"), members)),
                           FakeResponse::json(groupJson(QStringLiteral("31"), QStringLiteral("Renamed"), later))});
    QVChatManager &m = online();
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("31"), QString(), local().get(),
                                                                   context(), false);
    ASSERT_TRUE(group);
    // Nine participants from the sign-in merge.
    ASSERT_EVENTUALLY(group->participants().size(), size_t(9), kLongWaitMs);
    EXPECT_TRUE(group->hasParticipant(local().get()));
    EXPECT_EQ(m.joinedGroup().size(), size_t(1));

    const QString domain = server().domain();
    const QString room = QStringLiteral("31@conference.") + domain;
    // Each notice comes from a room occupant whose nick is the member's full JID, addressed to the
    // manager.
    auto fromMember = [&](MessageStanza stanza, int member) {
        stanza.setFrom(room + QStringLiteral("/%1@%2/r").arg(member).arg(domain));
        stanza.setTo(kManagerExtension + u'@' + domain);
        return stanza;
    };
    QList<MessageStanza> notices;
    // Five leaves from members 2100 to 2104, then an update-group command from 2106.
    for (int i = 0; i < 5; ++i)
        notices << fromMember(groupActionMessage(room, QStringLiteral("leave-%1").arg(i), QStringLiteral("leave"),
                                                 QString()),
                              2100 + i);
    notices << fromMember(commandMessage(CommandType::UpdateGroup, room, QStringLiteral("update-1")), 2106);
    for (const MessageStanza &notice : notices)
        m.didReceiveMessage(m.streamManager().get(), notice);

    // The group ends in the second reply's state: renamed, with eight participants.
    ASSERT_EVENTUALLY(group->roomName() == QStringLiteral("Renamed") && group->participants().size() == 8, true,
                      kLongWaitMs);
    const QString route = FakePlatformServer::restPath(QStringLiteral("get/im/group/*/"));
    // Six asks cost two fetches: one in flight, and one that all the later asks joined.
    EXPECT_EQ(platform.requests(route).size(), 2);
    // The last leave was also stored as a message.
    EXPECT_TRUE(QVMessage::messageWithUid(QStringLiteral("leave-4"), local().get(), context()));
}

// Two groups of the same people new to the store, refreshed at once: each merge finds or makes every member's
// contact, and one person stays one contact whichever merge came first.
TEST_F(ChatManagerTest, TwoMergesOfTheSamePeopleAtOnceMakeOneContactEach)
{
    QStringList members{kManagerExtension};
    // 3001 members, all but the extension new to the store.
    for (int i = 0; i < 3000; ++i)
        members << QString::number(500000 + i);
    // The first site lists both groups with only the extension, so the members are unknown when
    // online() returns.
    site.groups = QJsonArray{groupJson(QStringLiteral("41"), QStringLiteral("Forty-one"), {kManagerExtension}),
                             groupJson(QStringLiteral("42"), QStringLiteral("Forty-two"), {kManagerExtension})};
    installChatSite(platform, site);
    QVChatManager &m = online();
    // Installed again with the full lists for the refreshes below.
    site.groups = QJsonArray{groupJson(QStringLiteral("41"), QStringLiteral("Forty-one"), members),
                             groupJson(QStringLiteral("42"), QStringLiteral("Forty-two"), members)};
    installChatSite(platform, site);
    Watch watch({QLatin1String(kConversationDidUpdateNotification)});
    const QString domain = server().domain();
    // Two update commands straight to the manager, so both group merges run at once.
    m.didReceiveUpdateGroupCommand(QStringLiteral("41@conference.") + domain);
    m.didReceiveUpdateGroupCommand(QStringLiteral("42@conference.") + domain);
    // Both groups announced.
    ASSERT_EVENTUALLY(watch.seen.size() >= 2, true, kLongWaitMs);

    QHash<QString, int> contactsOf;
    // Counts contacts by user id over the whole store.
    for (const QVContactPtr &c : context()->fetchAs<QVContact>(FetchRequest(Entity::Contact)))
        ++contactsOf[c->userId()];
    int twice = 0;
    for (const QString &member : members)
        twice += contactsOf.value(member) > 1;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(contactsOf.value(members.last()), 1);
    for (const QString &id : {QStringLiteral("41"), QStringLiteral("42")}) {
        auto group = QVGroupConversation::groupConversationWithGroupId(id, QString(), local().get(), context(), false);
        ASSERT_TRUE(group);
        // Each group has every member, the extension included.
        EXPECT_EQ(group->participants().size(), size_t(members.size())) << id.toStdString();
    }
    // Both groups name the same contact of a member.
    auto first = QVGroupConversation::groupConversationWithGroupId("41", QString(), local().get(), context(), false);
    auto second = QVGroupConversation::groupConversationWithGroupId("42", QString(), local().get(), context(), false);
    const QVContactPtr someone = QVContact::contactWithUserId(members.last(), QString(), context(), false);
    ASSERT_TRUE(someone);
    EXPECT_TRUE(first->hasParticipant(someone.get()));
    EXPECT_TRUE(second->hasParticipant(someone.get()));
}

// Sign-in's merge of a group's member list counts as a refresh of the group in flight: an `updateGroup` that
// comes while it runs asks for the group once it is merged, so the two merges never run at once on two contexts (the
// older list, saved last, would otherwise stay). Shown by the site: it is asked for the group only after the
// sign-in merge announced the group, and the list that stays is the refreshed one.
TEST_F(ChatManagerTest, ARefreshAskedDuringSignInsMergeWaitsForIt)
{
    QVChatManager::setStanzaParserFactory(nullptr);
    // Big enough that the merge, members new to the store, is still running when the command comes.
    QStringList members{kManagerExtension};
    // 20001 members, enough to keep sign-in's merge running when the command arrives.
    for (int i = 0; i < 20000; ++i)
        members << QString::number(200000 + i);
    QStringList later = members;
    // The refreshed list leaves out 200003.
    later.removeAll(QStringLiteral("200003"));
    site.groups = QJsonArray{groupJson(QStringLiteral("32"), QStringLiteral("Thirty-two"), members)};
    installChatSite(platform, site);
    platform.rest("GET", "get/im/group/*/",
                  FakeResponse::json(groupJson(QStringLiteral("32"), QStringLiteral("Thirty-two"), later)));
    const QString route = FakePlatformServer::restPath(QStringLiteral("get/im/group/*/"));

    // Set at the first group announcement to the number of group fetches made by then.
    std::optional<qsizetype> askedWhenMerged;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kConversationDidUpdateNotification), &observer, [&](const Notification &) {
            if (!askedWhenMerged)
                askedWhenMerged = platform.requests(route).size();
        });

    QVChatManager &m = start();
    m.sendInitRequest();
    ASSERT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
    // The init reply is handled: the group is stored and its member list is being merged off the main thread.
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("32"), QString(), local().get(),
                                                                   context(), false);
    ASSERT_TRUE(group);
    const QString domain = server().domain();
    const QString room = QStringLiteral("32@conference.") + domain;
    // An update-group command from a room occupant while the merge still runs.
    MessageStanza update = commandMessage(CommandType::UpdateGroup, room, QStringLiteral("update-32"));
    update.setFrom(room + QStringLiteral("/200001@%1/r").arg(domain));
    update.setTo(kManagerExtension + u'@' + domain);
    m.didReceiveMessage(m.streamManager().get(), update);

    // Exactly one group fetch.
    ASSERT_EVENTUALLY(platform.requests(route).size(), qsizetype(1), kLongWaitMs);
    ASSERT_TRUE(askedWhenMerged.has_value());
    // Zero at the first announcement: the fetch waited for sign-in's merge.
    EXPECT_EQ(*askedWhenMerged, 0) << "the group was asked for while sign-in's merge of it ran";
    const auto leaver = QVContact::contactWithUserId(QStringLiteral("200003"), QString(), context(), false);
    ASSERT_TRUE(leaver);
    // The refreshed list wins, without 200003.
    ASSERT_EVENTUALLY(group->hasParticipant(leaver.get()), false, kLongWaitMs);
    // Exactly 20000 participant links remain: the 20001 less the leaver.
    EXPECT_EQ(context()->linkedIds(Link::GroupParticipants, group->objectID()).size(), size_t(20000));
    // Still one fetch.
    EXPECT_EQ(platform.requests(route).size(), 1);
}

TEST_F(ChatManagerTest, UploadResultsSendTheMessageOrMarkItFailed)
{
    QVChatManager &m = online();
    TestClient peer(server().newUser(QStringLiteral("up")));
    ASSERT_TRUE(peer.connectAndWait());
    ASSERT_TRUE(peer.goOnline());
    QVXMessageSettings::setString(QStringLiteral("5"), kMaxUploadFileSizeKey);
    struct Upload {
        QVMessagePtr message;
        std::shared_ptr<QVAttachment> file;
    };
    // Each call makes an outgoing message with a saved png attachment, writes its bytes, and
    // records half-done progress for it, which the upload's result must clear.
    auto withFile = [&](const QString &text) {
        auto message = outgoing(peer.jid().user, text);
        auto attachment = QVAttachment::attachmentWithFileName(QStringLiteral("photo.png"), QStringLiteral("image/png"),
                                                               AttachmentType::File, context());
        message->setAttachment(attachment.get());
        EXPECT_TRUE(context()->save());
        QFile f(attachment->localFileURL());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("png bytes");
        m.setImageUploadProgress(0.5, message->uid());
        return Upload{message, attachment};
    };
    Watch watch({kAttachmentUploadDidFailNotification, kAttachmentUploadDidSuccessNotification,
                 kAttachmentUploadUpdateProgressNotification});

    // Refused: the server's error code and reason, and the message failed.
    platform.rest("POST", "post/im/attachment/",
                  FakeResponse::json(QJsonObject{
                      {"success", false}, {"error", QJsonObject{{"code", 4013}, {"reason", "quota exceeded"}}}}));
    // The server refuses with code 4013 and a reason.
    const Upload refused = withFile(QStringLiteral("refused"));
    refused.file->uploadToServer();
    ASSERT_EVENTUALLY(refused.message->state().intValue(), MessageState::Failed, kLongWaitMs);
    const Notification failure = watch.named(kAttachmentUploadDidFailNotification).first();
    // The error carries the manager's domain, the server's code, and its reason as description.
    const Error error = failure.userInfo.value(kAttachmentErrorKey).value<Error>();
    EXPECT_EQ(error.domain, QVChatManager::kErrorDomain);
    EXPECT_EQ(error.code, 4013);
    EXPECT_EQ(error.localizedDescription, "quota exceeded");
    // The progress entry is removed on failure.
    EXPECT_FALSE(m.imageUploadProgressForMessageUID(refused.message->uid()));

    // Accepted: the message goes out with the server's file id, and its progress entry goes.
    platform.rest("POST", "post/im/attachment/",
                  FakeResponse::json(QJsonObject{{"success", true},
                                                 {"meta",
                                                  QJsonObject{{"fid", "F-1"},
                                                              {"fileSize", 9},
                                                              {"fileName", "photo.png"},
                                                              {"fileType", "image/png"},
                                                              {"thumbnail", false}}}}));
    // The server accepts, with meta naming file id F-1.
    const Upload accepted = withFile(QStringLiteral("accepted"));
    accepted.file->uploadToServer();
    // Two stanzas: the own copy and the message; the last carries the server's file id.
    ASSERT_EVENTUALLY(sentWithId(accepted.message->uid()).size(), 2, kLongWaitMs);
    const MessageStanza out = sentWithId(accepted.message->uid()).last();
    EXPECT_EQ(out.to(), peer.bare());
    ASSERT_TRUE(out.attachment());
    EXPECT_EQ(out.attachment()->fid, "F-1");
    EXPECT_FALSE(m.imageUploadProgressForMessageUID(accepted.message->uid()));
    // At least one progress update was announced.
    EXPECT_FALSE(watch.named(kAttachmentUploadUpdateProgressNotification).isEmpty());
    EXPECT_NE(accepted.message->state().intValue(), MessageState::Failed);
}

// ---- request results

TEST_F(ChatManagerTest, RetryingEndsOnceTheTokenIsGone)
{
    QVChatManager &m = start();
    // An unread-messages request and a group request built with the manager's token.
    auto unread = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kManagerToken, Jid::parse("1001@x"), "5.1");
    auto group =
        QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kManagerToken, "1", QString(), ObjectId(), "x", controller);
    // While started, a group request keeps retrying and leaves the fetch state alone.
    EXPECT_TRUE(m.qvxRequestShouldContinueToRetry(group.get()));
    EXPECT_EQ(m.fetchMessageState(), 0);
    // An unread-messages request retrying sets the fetch state to 5.
    EXPECT_TRUE(m.qvxRequestShouldContinueToRetry(unread.get()));
    EXPECT_EQ(m.fetchMessageState(), 5);
    // After stop the token is gone, and neither request retries.
    m.stop();
    EXPECT_FALSE(m.qvxRequestShouldContinueToRetry(unread.get()));
    EXPECT_FALSE(m.qvxRequestShouldContinueToRetry(group.get()));
}

TEST_F(ChatManagerTest, ThumbnailsAndDownloadsAreAnnounced)
{
    QVChatManager &m = start();
    Watch watch({kAttachmentThumbnailDidFetchNotification, kAttachmentThumbnailDidFailNotification,
                 kAttachmentDownloadDidSuccessNotification, QVChatManager::kMessageDidReceiveNotification});
    const QString folder = QDir(home()).filePath(QStringLiteral("thumbs"));
    QDir().mkpath(folder);

    // A writable target and one inside folders that do not exist.
    const struct {
        QString target;
        bool fetched;
    } cases[] = {{QDir(folder).filePath(QStringLiteral("t.png")), true},
                 {QDir(folder).filePath(QStringLiteral("missing/dir/t.png")), false}};
    for (const auto &c : cases) {
        auto r = QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>(kManagerToken, QStringLiteral("fid-1"), QString(),
                                                                          c.target, QStringLiteral("m-1"));
        // Marked as fetching before start; the result clears it, success or failure.
        m.addFileIdOfFetchingThumbnail(QStringLiteral("fid-1"));
        r->setDelegate(&m);
        r->start();
        ASSERT_EVENTUALLY(m.isFileIdFetchingThumbnail(QStringLiteral("fid-1")), false, kLongWaitMs);
        const QString name =
            c.fetched ? kAttachmentThumbnailDidFetchNotification : kAttachmentThumbnailDidFailNotification;
        ASSERT_EVENTUALLY(watch.named(name).size(), 1, kLongWaitMs);
        EXPECT_EQ(QFile::exists(c.target), c.fetched);
        EXPECT_EQ(watch.named(name).first().userInfo.value(kAttachmentMessageUidKey), "m-1");
        // Only a failure carries an error.
        EXPECT_EQ(watch.named(name).first().userInfo.contains(kAttachmentErrorKey), !c.fetched);
    }
    // The written thumbnail has the fake's bytes for fid-1.
    if (QFile::exists(cases[0].target)) {
        EXPECT_EQ(QFile(cases[0].target).size(), thumbnailBytes(QStringLiteral("fid-1")).size());
    }

    // Downloads: an attachment of a history message is announced, but not as a new message.
    auto message = outgoing(QStringLiteral("2002"), QString());
    auto attachment = QVAttachment::attachmentWithFileName(QStringLiteral("a.m4a"), QStringLiteral("audio/mp4"),
                                                           AttachmentType::AudioClip, context());
    message->setAttachment(attachment.get());
    ASSERT_TRUE(context()->save());
    platform.rest("GET", "get/im/attachment/*", FakeResponse::file("audio", "audio/mp4"));
    // A history download first, then a new one: successes reach 1 then 2, message-received
    // notifications 0 then 1.
    for (bool old : {true, false}) {
        auto r = QVXNetworkTokenRequest::create<QVXDownloadAttachmentRequest>(
            kManagerToken, QStringLiteral("fid-2"), QStringLiteral("a.m4a"), QString(), QDir(folder).filePath("a.m4a"),
            message->uid());
        r->setIsOldMessage(old);
        r->setDelegate(&m);
        r->start();
        const int n = old ? 1 : 2;
        ASSERT_EVENTUALLY(watch.named(kAttachmentDownloadDidSuccessNotification).size(), n, kLongWaitMs);
        // A history message's download is not announced as a new message (a new one's is).
        processEventsFor(50);
        EXPECT_EVENTUALLY(watch.named(QVChatManager::kMessageDidReceiveNotification).size(), old ? 0 : 1, kLongWaitMs);
    }
}

TEST_F(ChatManagerTest, AGroupFetchedForAnActionWithUsAsMemberIsJoinedAndItsHistoryFetched)
{
    QVChatManager &m = online();
    int presences = 0;
    QList<QList<MessageStanza>> processed;
    QStringList history;
    auto sync = std::make_unique<RecordingSynchronizer>();
    sync->onlinePresences = &presences;
    sync->processed = &processed;
    sync->groupHistory = &history;
    m.setSynchronizer(std::move(sync));
    Watch watch({QLatin1String(kConversationDidUpdateNotification), QVChatRoomManager::kRoomDidJoinNotification,
                 QVChatRoomManager::kRoomDidCreateNotification});

    auto fetch = [&](const QString &groupId, const QString &actionId) {
        auto r = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kManagerToken, groupId, QString(), local()->objectID(),
                                                                    server().domain(), controller);
        // An empty action id marks a fetch that is not for an action.
        r->setGroupActionMessageId(actionId);
        r->setDelegate(&m);
        r->start();
    };
    fetch(QStringLiteral("300"), QString()); // no action: only stored and announced
    ASSERT_EVENTUALLY(watch.named(kConversationDidUpdateNotification).size(), 1, kLongWaitMs);
    EXPECT_TRUE(m.joinedGroup().empty());
    EXPECT_TRUE(history.isEmpty());

    fetch(QStringLiteral("301"), QStringLiteral("act-9"));
    ASSERT_EVENTUALLY(history.size(), 1, kLongWaitMs);
    // History asked with the group id, an empty server and the action id.
    EXPECT_EQ(history.first(), "301||act-9");
    // Joined because the action came with us as a member.
    ASSERT_EQ(m.joinedGroup().size(), 1u);
    EXPECT_EQ(m.joinedGroup().front()->groupId(), "301");
    // The room did not exist yet: the join creates it, and the group gets its "created" note.
    EXPECT_EVENTUALLY(watch.named(QVChatRoomManager::kRoomDidCreateNotification).isEmpty(), false, kLongWaitMs);
}

} // namespace
