// The stanza parser against a real store on disk: batches, classification, duplicates, receipts, server
// acknowledgements, markers, and the group and control stanzas, with the sender checks.
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/ParseXmppBatch.h"
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/Context.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/SqliteStore.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"

#include "chat/helpers/TwoSites.h"

#include <QScopeGuard>
#include <QTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <numeric>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;
using tarnel::test::drainEvents;
using tarnel::test::waitUntil;

namespace {

// What the parser tells the chat manager, recorded.
class ParserCalls final : public StanzaParserDelegate
{
public:
    QString networkTokenForFetchingThumbnail() const override { return QString(); }
    QString networkTokenForDownloadingAttachmentOfType(int) const override { return QString(); }
    void didStartFetchingThumbnail(const QString &) override {}
    void sendReceivedResponseForMessage(const MessageStanza &message) override
    {
        calls << QStringLiteral("receipt:") + message.elementID();
        if (onReceipt)
            onReceipt(message);
    }
    bool hasGroupMessageStateChange() const override { return groupStates; }
    void didReceiveUpdateGroupCommand(const QString &room) override { calls << QStringLiteral("updateGroup:") + room; }
    void didReceiveBeKickedFromGroup(const QString &room) override { calls << QStringLiteral("kicked:") + room; }
    void didReceiveInviteToGroup(const QString &room, const QString &id) override
    {
        calls << QStringLiteral("invite:") + room + QLatin1Char('|') + id;
    }
    void didReceiveLeaveFromGroup(const QString &room) override { calls << QStringLiteral("leave:") + room; }
    void didReceiveMucJoinFromGroup(const QString &room, const QString &id) override
    {
        calls << QStringLiteral("mucJoin:") + room + QLatin1Char('|') + id;
    }
    void didReceiveMucLeaveFromGroup(const QString &room) override { calls << QStringLiteral("mucLeave:") + room; }

    bool groupStates = false;
    QStringList calls;
    std::function<void(const MessageStanza &)> onReceipt;
};

class ParseXmppOperationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        configureTwoSites();
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        main = controller->mainContext();
        local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), main, true);
        ASSERT_TRUE(main->save());
        parser = std::make_unique<QVXParseXmppOperation>(local->objectID(), controller);
        parser->setDelegate(&calls);
        device = QStringLiteral("1001@xmpp.local/") + QVXUUID::UUID();
    }
    void TearDown() override
    {
        parser.reset();
        drainEvents();
        local.reset();
        controller.reset();
        drainEvents();
    }

    static MessageStanza stanza(const QString &xml)
    {
        auto parsed = MessageStanza::parse(xml);
        EXPECT_TRUE(parsed) << xml.toStdString();
        return parsed ? *parsed : MessageStanza();
    }
    // A one-to-one text from `from` to us.
    static MessageStanza chat(const QString &id, const QString &from, const QString &extra = QString())
    {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='chat' id='%1' from='%2' to='1001@xmpp.local'><body>hello</body>%3"
                                     "</message>")
                          .arg(id, from, extra));
    }

    // count chats from 2001 with ids prefix0, prefix1, …, each received by the server a second after the one
    // before.
    static QList<MessageStanza> numberedHistory(const QString &prefix, int count)
    {
        QList<MessageStanza> history;
        for (int i = 0; i < count; ++i)
            history << chat(prefix + QString::number(i), QStringLiteral("2001@xmpp.local/r"),
                            QStringLiteral("<im:receivedByServerTime>%1</im:receivedByServerTime>")
                                .arg(1700000000 + i));
        return history;
    }

    // Parses in the context and waits for the completion (and the main thread's share of the work).
    void parse(const QList<MessageStanza> &stanzas, Context *context = nullptr, int batchSize = 256)
    {
        bool done = false;
        parser->parseMessages(stanzas, batchSize, context ? context : main, [&] { done = true; });
        ASSERT_EVENTUALLY(done, true, 30000);
        drainEvents();
    }
    void parse(const MessageStanza &one) { parse(QList<MessageStanza>{one}); }

    QVMessagePtr message(const QString &uid) { return QVMessage::messageWithUid(uid, local.get(), main); }
    QVContactPtr contactOf(const QString &user, const QString &server = QString())
    {
        return QVContact::contactWithUserId(user, server, main, true);
    }
    QVConversationPtr conversationWith(const QString &user)
    {
        auto remote = QVContact::contactWithUserId(user, QString(), main, false);
        return remote ? QVConversation::conversationWith(local.get(), remote.get(), main, false) : nullptr;
    }
    // A message we sent to `user` (one-to-one), stored and saved.
    QVMessagePtr sentTo(const QString &user, const QString &uid)
    {
        auto conv = QVConversation::conversationWith(local.get(), contactOf(user).get(), main, true);
        auto m = QVMessage::newMessageWithUid(uid, QStringLiteral("out"), nullptr, local.get(), false,
                                              QDateTime::currentDateTimeUtc().addSecs(-60), true, MessageState::New, {},
                                              conv.get(), main, false);
        EXPECT_TRUE(main->save());
        return m;
    }
    // Group "8" of the local site with us, 2001 and 2002.
    QVGroupConversationPtr group8()
    {
        auto g =
            QVGroupConversation::groupConversationWithGroupId(QStringLiteral("8"), QString(), local.get(), main, true);
        g->addParticipant(local.get());
        g->addParticipant(contactOf(QStringLiteral("2001")).get());
        g->addParticipant(contactOf(QStringLiteral("2002")).get());
        EXPECT_TRUE(main->save());
        return g;
    }
    int systemMessagesIn(const QVConversation &conversation)
    {
        int n = 0;
        for (const auto &m : conversation.messages())
            n += std::dynamic_pointer_cast<QVSystemMessage>(m) ? 1 : 0;
        return n;
    }
    QStringList systemTextsIn(const QVConversation &conversation)
    {
        QStringList out;
        for (const auto &m : conversation.messages())
            if (std::dynamic_pointer_cast<QVSystemMessage>(m))
                out << m->text();
        return out;
    }

    std::shared_ptr<QVXPersistenceController> controller;
    Context *main = nullptr;
    QVContactPtr local;
    ParserCalls calls;
    std::unique_ptr<QVXParseXmppOperation> parser;
    QString device; // this device's full JID
};

} // namespace

TEST_F(ParseXmppOperationTest, HistoryIsParsedInBatchesInTheChildAndReachesTheFile)
{
    QList<MessageStanza> history = numberedHistory(QStringLiteral("h"), 256);
    // 257 stanzas: an error stanza among them is skipped; the rest of its batch is stored.
    history.insert(100,
                   stanza(QStringLiteral("<message xmlns='jabber:client' type='error' id='bad' "
                                         "from='2001@xmpp.local/r'><body>x</body></message>")));
    QList<int> batchSizes;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            batchSizes
                << n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>().size();
        });
    parse(history, controller->backgroundContext());
    EXPECT_EQ(batchSizes, (QList<int>{256, 1}));

    // On disk, not only in the main context: a second stack on the same file sees them.
    ASSERT_EVENTUALLY(main->hasChanges(), false);
    auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
    EXPECT_EQ(other->mainContext()->count(QVMessage::fetchRequest()), 256);
    EXPECT_FALSE(message(QStringLiteral("bad")));
    const QVMessagePtr last = message(QStringLiteral("h255"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->time().toSecsSinceEpoch(), 1700000255);
    EXPECT_TRUE(last->isIncoming().boolValue());
    EXPECT_EQ(last->senderContact()->userId(), "2001");

    // No stanzas: no batch, the completion still runs.
    batchSizes.clear();
    parse(QList<MessageStanza>{}, controller->backgroundContext());
    EXPECT_TRUE(batchSizes.isEmpty());
}

// A catch-up whose batches come faster than the main thread saves them. The child hands its batches to the
// main context when the main thread asks for them (its first batch at once, then as many as it may hold once the
// main thread has handed the last ones to the store's writer) and parses on meanwhile; one save on the main
// thread writes all it was handed, and its batches are announced in order once the file has them, in a turn of
// the event loop of their own: between two saves' announcements the main thread has had a turn (what was queued
// there meanwhile, such as painting, comes first). A listener that saves the main context on each announcement,
// as the chat manager does, finds nothing new to write. With ParseXmppJob::kMaxReady batches in hand the child
// stops, so a main thread that waits for the child context meanwhile waits only for the batch under way; every
// batch arrives once and in order.
TEST_F(ParseXmppOperationTest, SavesWaitForTheMainThreadWithATurnOfItsLoopBetweenAndTakeWhatWasParsedMeanwhile)
{
    const QList<MessageStanza> history = numberedHistory(QStringLiteral("p"), 12 * 64);
    // Per save of the main context: the messages it wrote.
    QList<int> messagesPerSave;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kContextDidSaveNotification), &observer, [&](const Notification &n) {
            if (n.object != main->notificationObject())
                return;
            const auto inserted = ContextChangesInfo::fromUserInfo(n.userInfo).inserted;
            messagesPerSave << int(std::count_if(inserted.begin(), inserted.end(),
                                                 [](const ObjectId &id) { return id.table == Table::Message; }));
        });
    QStringList firstOfBatch;
    // Per batch: whether what the previous batch's announcement queued on the main thread had run before it.
    QList<bool> turnedBetween;
    bool queuedRan = true;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            firstOfBatch << n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey)
                                .value<QList<MessageStanza>>()
                                .first()
                                .elementID();
            turnedBetween << queuedRan;
            queuedRan = false;
            QMetaObject::invokeMethod(
                &observer, [&] { queuedRan = true; }, Qt::QueuedConnection);
            EXPECT_FALSE(main->hasChanges()) << "at batch " << firstOfBatch.size() - 1;
            controller->save();
        });
    Context *child = controller->backgroundContext();
    bool done = false;
    parser->parseMessages(history, 64, child, [&] { done = true; });

    // The main thread does not come back to its loop until the child has stopped: the first batch was handed
    // over at once, and the child stops with the most batches it may hold, so its queue is free for whoever
    // waits for it. The wait is the child's own queue: the run was queued on it first, so this returns once the
    // run has stopped, however slowly the child's thread went (a child that waited for the main thread would
    // never return).
    bool reached = false;
    child->performAndWait([&] { reached = true; });
    EXPECT_TRUE(reached);
    constexpr int kHeld = ParseXmppJob::kMaxReady;
    static_assert(kHeld > 1 && kHeld < 10);
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), 64);

    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    QStringList expected;
    for (int b = 0; b < 12; ++b)
        expected << QStringLiteral("p%1").arg(b * 64);
    EXPECT_EQ(firstOfBatch, expected);
    // Those parsed while the main thread was away went to the file in one save, after the first batch's; the
    // rest in saves after them. The listener's saves wrote nothing.
    ASSERT_GE(messagesPerSave.size(), 3);
    EXPECT_EQ(messagesPerSave.at(0), 64);
    EXPECT_EQ(messagesPerSave.at(1), kHeld * 64);
    EXPECT_EQ(std::accumulate(messagesPerSave.begin(), messagesPerSave.end(), 0), 12 * 64);
    for (int m : messagesPerSave)
        EXPECT_EQ(m % 64, 0) << "a save wrote part of a batch";
    // Between the announcements of two saves, a turn of the loop.
    QList<int> saveOfBatch;
    for (qsizetype save = 0; save < messagesPerSave.size(); ++save)
        for (int m = 0; m < messagesPerSave.at(save) / 64; ++m)
            saveOfBatch << int(save);
    ASSERT_EQ(saveOfBatch.size(), 12);
    for (qsizetype i = 1; i < firstOfBatch.size(); ++i)
        if (saveOfBatch.at(i) != saveOfBatch.at(i - 1)) {
            EXPECT_TRUE(turnedBetween.at(i)) << "no turn of the loop before the announcements of batch " << i;
        }
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), 12 * 64);
}

// Listeners slower than an announcement's budget (a burst's announcements store, receipt, notify and list each
// message, and more so with an accessibility client listening): the batches of one save are announced in passes
// of their own, so whatever waits on the main thread (an accessibility client's question, input, a paint) comes
// between any two of them, not only after the whole save.
TEST_F(ParseXmppOperationTest, SlowListenersLetTheLoopTurnBetweenAnyTwoBatchesOfASave)
{
    const QList<MessageStanza> history = numberedHistory(QStringLiteral("q"), 12 * 64);
    QList<int> messagesPerSave;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kContextDidSaveNotification), &observer, [&](const Notification &n) {
            if (n.object != main->notificationObject())
                return;
            const auto inserted = ContextChangesInfo::fromUserInfo(n.userInfo).inserted;
            messagesPerSave << int(std::count_if(inserted.begin(), inserted.end(),
                                                 [](const ObjectId &id) { return id.table == Table::Message; }));
        });
    QStringList firstOfBatch;
    // Per batch: whether what the previous batch's announcement queued on the main thread had run before it.
    QList<bool> turnedBetween;
    bool queuedRan = true;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            firstOfBatch << n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey)
                                .value<QList<MessageStanza>>()
                                .first()
                                .elementID();
            turnedBetween << queuedRan;
            queuedRan = false;
            QMetaObject::invokeMethod(
                &observer, [&] { queuedRan = true; }, Qt::QueuedConnection);
            controller->save();
            QThread::msleep(int(ParseXmppJob::kAnnounceBudgetMs) + 5);
        });
    bool done = false;
    Context *child = controller->backgroundContext();
    parser->parseMessages(history, 64, child, [&] { done = true; });
    // The main thread away until the child has stopped holding the most batches it may (its run was queued on
    // its own queue first, so this returns once it has stopped): one save takes them all.
    child->performAndWait([] {});
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();

    QStringList expected;
    for (int b = 0; b < 12; ++b)
        expected << QStringLiteral("q%1").arg(b * 64);
    EXPECT_EQ(firstOfBatch, expected);
    ASSERT_GE(messagesPerSave.size(), 2);
    EXPECT_EQ(messagesPerSave.at(1), ParseXmppJob::kMaxReady * 64) << "a save of several batches";
    ASSERT_EQ(turnedBetween.size(), 12);
    for (qsizetype i = 1; i < turnedBetween.size(); ++i)
        EXPECT_TRUE(turnedBetween.at(i)) << "no turn of the loop before the announcement of batch " << i;
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), 12 * 64);
}

// Batches whose write fails are not stored, so nothing of them is announced, receipted or told: they wait in
// the main context, their save is tried again, and once the file has them they are announced, in order, and
// their receipts go out, each after its message is on disk. (Failed batches were announced as parsed, and their
// receipts sent while the messages were parsed, whether or not they were ever stored.)
TEST_F(ParseXmppOperationTest, BatchesWhoseWriteFailsAreNotAnnouncedNorReceiptedAndAreWrittenAgain)
{
    QList<MessageStanza> live;
    for (int i = 0; i < 3; ++i)
        live << chat(QStringLiteral("f%1").arg(i), QStringLiteral("2001@xmpp.local/r"),
                     QStringLiteral("<request xmlns='urn:xmpp:receipts'/>"));
    QStringList announced;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            for (const MessageStanza &m :
                 n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>())
                announced << m.elementID();
        });
    // Read from the file, not from the main context, which holds the messages whether or not they are written.
    auto onDisk = [this](const QString &uid) {
        auto other = controller->persistentContainer()->newBackgroundContext();
        qint64 n = -1;
        other->performAndWait([&] {
            FetchRequest r = QVMessage::fetchRequest();
            r.where(QStringLiteral("t.\"uid\" = ?"), {uid}, [uid](const ManagedObject &o) {
                const auto *u = std::get_if<QString>(&o.value(MessageCol::uid));
                return u && *u == uid;
            });
            n = other->count(r);
        });
        return n;
    };
    QStringList receiptsOnDisk;
    calls.onReceipt = [&](const MessageStanza &m) {
        if (onDisk(m.elementID()) == 1)
            receiptsOnDisk << m.elementID();
    };

    LogCapture log;
    ASSERT_TRUE(main->store()->execOnWriterForTesting(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    bool done = false;
    parser->parseMessages(live, 1, controller->backgroundContext(), [&] { done = true; });
    // Written and refused twice: tried again after the first failure.
    ASSERT_EVENTUALLY(log.lines().filter(QStringLiteral("were not written")).size() >= 2, true, 30000);
    drainEvents();
    EXPECT_TRUE(announced.isEmpty()) << announced.join(u',').toStdString();
    EXPECT_TRUE(calls.calls.isEmpty()) << calls.calls.join(u',').toStdString();
    EXPECT_FALSE(done);
    EXPECT_EQ(onDisk(QStringLiteral("f0")), 0);
    EXPECT_TRUE(message(QStringLiteral("f0"))) << "held by the main context meanwhile";

    ASSERT_TRUE(main->store()->execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    EXPECT_EQ(announced, (QStringList{"f0", "f1", "f2"}));
    EXPECT_EQ(calls.calls, (QStringList{"receipt:f0", "receipt:f1", "receipt:f2"}));
    EXPECT_EQ(receiptsOnDisk, (QStringList{"f0", "f1", "f2"}));
    for (const QString &uid : {QStringLiteral("f0"), QStringLiteral("f1"), QStringLiteral("f2")})
        EXPECT_EQ(onDisk(uid), 1) << uid.toStdString();
    EXPECT_FALSE(main->hasChanges());
}

// On a main thread whose saves take longer than their budget (a slow machine, or one under load) the child
// hands fewer batches over at a time, down to one: the pass that saves them stays short.
TEST_F(ParseXmppOperationTest, SavesOverTheirBudgetMakeTheHandOversSmaller)
{
    constexpr int kBatches = 24;
    const QList<MessageStanza> history = numberedHistory(QStringLiteral("s"), kBatches * 64);
    // Per save of the main context: the messages it wrote. Every batch it writes takes longer than the whole
    // budget.
    QList<int> messagesPerSave;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kContextDidSaveNotification), &observer, [&](const Notification &n) {
            if (n.object != main->notificationObject())
                return;
            const auto inserted = ContextChangesInfo::fromUserInfo(n.userInfo).inserted;
            const int messages = int(std::count_if(inserted.begin(), inserted.end(),
                                                   [](const ObjectId &id) { return id.table == Table::Message; }));
            messagesPerSave << messages;
            QThread::msleep(messages / 64 * (int(ParseXmppJob::kSaveBudgetMs) + 5));
        });
    bool done = false;
    parser->parseMessages(history, 64, controller->backgroundContext(), [&] { done = true; });
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    // The first save, of the first batch, sets the pace. What the child held before it was heard of goes in
    // the next two saves (the second is asked for while the first is written, at most kMaxReady batches each);
    // from then on each save writes one batch.
    ASSERT_GT(messagesPerSave.size(), 3);
    EXPECT_EQ(messagesPerSave.first(), 64);
    EXPECT_LE(messagesPerSave.at(1), ParseXmppJob::kMaxReady * 64);
    EXPECT_LE(messagesPerSave.at(2), ParseXmppJob::kMaxReady * 64);
    for (qsizetype i = 3; i < messagesPerSave.size(); ++i)
        EXPECT_EQ(messagesPerSave.at(i), 64) << "save " << i;
    EXPECT_GE(messagesPerSave.size(), kBatches - 2 * ParseXmppJob::kMaxReady + 1);
    EXPECT_EQ(std::accumulate(messagesPerSave.begin(), messagesPerSave.end(), 0), kBatches * 64);
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), kBatches * 64);
}

// A catch-up whose writes wait for the store's writer thread (held here at the start, as a slow disk would):
// the child parses on meanwhile and the batches reach the file in fewer, larger writes than they were parsed
// in. However they are grouped, every message is stored once, the batches are announced in order, each after
// the file has it, and every message keeps its unread state; each conversation ends with its newest message.
TEST_F(ParseXmppOperationTest, BatchesWrittenInOtherGroupsStillStoreEveryMessageOnceInOrderAndUnread)
{
    QList<MessageStanza> history;
    for (int i = 0; i < 10 * 64; ++i)
        history << chat(QStringLiteral("w%1").arg(i), QStringLiteral("%1@xmpp.local/r").arg(2001 + i % 3),
                        QStringLiteral("<im:receivedByServerTime>%1</im:receivedByServerTime>").arg(1700000000 + i));
    history << history.at(5); // the same id again at the end: met in the parser, stored once

    std::promise<void> hold;
    main->store()->writeBehind([held = hold.get_future().share()] { held.wait(); });
    QStringList firstOfBatch;
    QList<qint64> onDiskAtBatch;
    int announced = 0;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            const auto batch =
                n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>();
            firstOfBatch << batch.first().elementID();
            announced += int(batch.size());
            // Announced once the file has it: a second stack on the same file sees at least this many.
            auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
            onDiskAtBatch << other->mainContext()->count(QVMessage::fetchRequest());
        });
    bool done = false;
    ASSERT_TRUE(parser->parseFilteredMessages(history, 64, controller->backgroundContext(),
                                              {local->objectID(), {}}, [&] { done = true; }));
    // The first batch reached the main context; its write waits behind the held one.
    ASSERT_EVENTUALLY(main->count(QVMessage::fetchRequest()) >= 64, true, 30000);
    EXPECT_EQ(firstOfBatch.size(), 0);
    hold.set_value();
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();

    QStringList expected;
    for (int b = 0; b < 10; ++b)
        expected << QStringLiteral("w%1").arg(b * 64);
    expected << QStringLiteral("w5");
    EXPECT_EQ(firstOfBatch, expected);
    EXPECT_EQ(announced, 10 * 64 + 1);
    for (qsizetype b = 0; b < onDiskAtBatch.size(); ++b)
        EXPECT_GE(onDiskAtBatch.at(b), qMin<qint64>((b + 1) * 64, 10 * 64)) << "batch " << b;

    auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
    const auto stored = other->mainContext()->fetchAs<QVMessage>(QVMessage::fetchRequest());
    ASSERT_EQ(stored.size(), std::size_t(10 * 64));
    QSet<QString> uids;
    for (const QVMessagePtr &m : stored) {
        uids.insert(m->uid());
        EXPECT_FALSE(m->isRead().boolValue()) << m->uid().toStdString();
        EXPECT_TRUE(m->isIncoming().boolValue());
    }
    EXPECT_EQ(uids.size(), 10 * 64);
    for (int p = 0; p < 3; ++p) {
        const QVConversationPtr conv = conversationWith(QString::number(2001 + p));
        ASSERT_TRUE(conv);
        // The newest message of each partner: the last index with i % 3 == p below 640.
        const int newest = 639 - ((639 - p) % 3);
        ASSERT_TRUE(conv->lastMessage());
        EXPECT_EQ(conv->lastMessage()->uid(), QStringLiteral("w%1").arg(newest));
    }
}

// The child's next batches are pushed, taken in and handed to the store's writer while the ones before them are
// still being written (the writer held here, as a slow disk would): when the writer is done with one write it
// has the next in hand. It has at most ParseXmppJob::kWritesAhead of them: the child is not asked for more until
// the first is written and announced. Nothing is announced before the file has it, and once the writer goes on
// every message is stored once, the batches announced in order.
TEST_F(ParseXmppOperationTest, TheNextBatchesAreHandedToTheWriterWhileTheOnesBeforeAreWritten)
{
    static_assert(ParseXmppJob::kWritesAhead == 2);
    constexpr int kBatches = 20;
    const QList<MessageStanza> history = numberedHistory(QStringLiteral("n"), kBatches * 64);
    auto onDisk = [] {
        auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        return other->mainContext()->count(QVMessage::fetchRequest());
    };
    QStringList firstOfBatch;
    QList<qint64> onDiskAtBatch;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            firstOfBatch << n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey)
                                .value<QList<MessageStanza>>()
                                .first()
                                .elementID();
            onDiskAtBatch << onDisk();
        });
    std::promise<void> hold;
    main->store()->writeBehind([held = hold.get_future().share()] { held.wait(); });
    auto release = qScopeGuard([&] { hold.set_value(); });
    bool done = false;
    parser->parseMessages(history, 64, controller->backgroundContext(), [&] { done = true; });

    // The first batch is handed to the writer (which waits); the child is asked again meanwhile, and what it
    // held is taken in and handed over too: the main context has nothing left to save.
    constexpr int kTwoWrites = (1 + ParseXmppJob::kMaxReady) * 64;
    ASSERT_EVENTUALLY(main->count(QVMessage::fetchRequest()) == kTwoWrites && !main->hasChanges(), true, 30000);
    // Two writes in the writer's hands.
    tarnel::test::nothingHappensFor(300, "a third write while they wait", [&] {
        return main->count(QVMessage::fetchRequest()) == kTwoWrites && !main->hasChanges() && firstOfBatch.isEmpty()
            && onDisk() == 0;
    });
    drainEvents();
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), kTwoWrites);
    EXPECT_FALSE(main->hasChanges());
    EXPECT_TRUE(firstOfBatch.isEmpty());
    EXPECT_EQ(onDisk(), 0);

    release.dismiss();
    hold.set_value();
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    QStringList expected;
    for (int b = 0; b < kBatches; ++b)
        expected << QStringLiteral("n%1").arg(b * 64);
    EXPECT_EQ(firstOfBatch, expected);
    for (qsizetype b = 0; b < onDiskAtBatch.size(); ++b)
        EXPECT_GE(onDiskAtBatch.at(b), (b + 1) * 64) << "batch " << b;
    auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
    const auto stored = other->mainContext()->fetchAs<QVMessage>(QVMessage::fetchRequest());
    QSet<QString> uids;
    for (const QVMessagePtr &m : stored)
        uids.insert(m->uid());
    EXPECT_EQ(stored.size(), std::size_t(kBatches * 64));
    EXPECT_EQ(uids.size(), kBatches * 64);
}

// A write that fails while the writer holds the next one already: the next one's rows reach the file, but it
// announces nothing, its batches neither, since the failed ones before them are not in the file. The failed
// rows are saved again; once the file has them, every batch is announced, in order, each once the file has it,
// and every message is stored once.
TEST_F(ParseXmppOperationTest, AWriteThatFailsWithTheNextUnderWayHoldsBothBackUntilItIsWrittenAgain)
{
    constexpr int kBatches = 20;
    const QList<MessageStanza> history = numberedHistory(QStringLiteral("r"), kBatches * 64);
    auto onDisk = [](const QString &where) {
        auto other = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        FetchRequest r = QVMessage::fetchRequest();
        auto stored = other->mainContext()->fetchAs<QVMessage>(r);
        return std::count_if(stored.begin(), stored.end(), [&](const QVMessagePtr &m) {
            return where.isEmpty() || m->uid() == where;
        });
    };
    QStringList firstOfBatch;
    QList<qint64> onDiskAtBatch;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            firstOfBatch << n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey)
                                .value<QList<MessageStanza>>()
                                .first()
                                .elementID();
            onDiskAtBatch << onDisk(QString());
        });
    // The first batch's write is refused for one of its messages.
    ASSERT_TRUE(main->store()->execOnWriterForTesting(
        QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage WHEN NEW.uid = 'r5' "
                       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    std::promise<void> hold;
    main->store()->writeBehind([held = hold.get_future().share()] { held.wait(); });
    auto release = qScopeGuard([&] { hold.set_value(); });
    bool done = false;
    parser->parseMessages(history, 64, controller->backgroundContext(), [&] { done = true; });
    constexpr int kTwoWrites = (1 + ParseXmppJob::kMaxReady) * 64;
    ASSERT_EVENTUALLY(main->count(QVMessage::fetchRequest()) == kTwoWrites && !main->hasChanges(), true, 30000);

    LogCapture log;
    release.dismiss();
    hold.set_value();
    // The first write fails; the second, handed over before, writes the next batches.
    ASSERT_EVENTUALLY(onDisk(QStringLiteral("r64")) == 1 && log.contains(QStringLiteral("were not written")), true,
                      30000);
    drainEvents();
    EXPECT_TRUE(firstOfBatch.isEmpty()) << firstOfBatch.join(u',').toStdString();
    EXPECT_EQ(onDisk(QStringLiteral("r0")), 0);
    EXPECT_EQ(onDisk(QStringLiteral("r5")), 0);
    EXPECT_FALSE(done);

    ASSERT_TRUE(main->store()->execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    QStringList expected;
    for (int b = 0; b < kBatches; ++b)
        expected << QStringLiteral("r%1").arg(b * 64);
    EXPECT_EQ(firstOfBatch, expected);
    for (qsizetype b = 0; b < onDiskAtBatch.size(); ++b)
        EXPECT_GE(onDiskAtBatch.at(b), (b + 1) * 64) << "batch " << b;
    EXPECT_EQ(onDisk(QString()), kBatches * 64);
    EXPECT_EQ(onDisk(QStringLiteral("r5")), 1);
    EXPECT_EQ(onDisk(QStringLiteral("r64")), 1);
    EXPECT_FALSE(main->hasChanges());
}

// The duplicate filter of fetched history, applied batch by batch as the parser goes, leaves out what filtering
// the whole list before the first batch would: of the stanzas whose id is stored for us or deleted, the last
// with each id. An earlier copy of a stored id still reaches the parser (which marks the stored message
// delivered); an id twice in the list and stored before neither is stored once, its second copy meeting the
// first in the parser; stanzas without an id stay; the batches are cut from what is kept.
TEST_F(ParseXmppOperationTest, AFilteredHistoryLeavesOutWhatTheWholeListsLookUpWould)
{
    auto conv = QVConversation::conversationWith(local.get(), contactOf(QStringLiteral("2001")).get(), main, true);
    const QVMessagePtr known = QVMessage::newMessageWithUid(
        QStringLiteral("known"), QStringLiteral("x"), nullptr, contactOf(QStringLiteral("2001")).get(), true,
        QDateTime::fromSecsSinceEpoch(1690000000), false, MessageState::New, {}, conv.get(), main, false);
    ASSERT_TRUE(main->save());
    ASSERT_FALSE(known->isDelivered().boolValue());

    const QString peer = QStringLiteral("2001@xmpp.local/r");
    const QList<MessageStanza> fetched{chat(QStringLiteral("known"), peer), chat(QString(), peer),
                                       chat(QStringLiteral("gone"), peer),  chat(QStringLiteral("twice"), peer),
                                       chat(QStringLiteral("new-1"), peer), chat(QStringLiteral("known"), peer),
                                       chat(QStringLiteral("twice"), peer), chat(QStringLiteral("new-2"), peer)};
    QList<QStringList> batches;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            QStringList ids;
            for (const MessageStanza &s :
                 n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>())
                ids << s.elementID();
            batches << ids;
        });
    const auto parseFiltered = [&](const QList<MessageStanza> &stanzas) {
        bool done = false;
        EXPECT_TRUE(parser->parseFilteredMessages(stanzas, 3, controller->backgroundContext(),
                                                  {local->objectID(), {QStringLiteral("gone")}}, [&] { done = true; }));
        EXPECT_EVENTUALLY(done, true, 30000);
        drainEvents();
    };
    parseFiltered(fetched);

    EXPECT_EQ(batches, (QList<QStringList>{{"known", "", "twice"}, {"new-1", "twice", "new-2"}}));
    EXPECT_TRUE(message(QStringLiteral("known"))->isDelivered().boolValue()) << "the earlier copy was parsed";
    EXPECT_FALSE(message(QStringLiteral("gone")));
    EXPECT_TRUE(message(QStringLiteral("new-1")));
    EXPECT_TRUE(message(QStringLiteral("new-2")));
    EXPECT_EQ(main->fetch(queries::messagesWithUid(QStringLiteral("twice"))).size(), 1u);

    // Everything left out: no batch, the completion still runs.
    batches.clear();
    parseFiltered({chat(QStringLiteral("new-1"), peer), chat(QStringLiteral("gone"), peer)});
    EXPECT_TRUE(batches.isEmpty());
}

// The look-up of a batch's ids also sees what the main context holds unsaved (a catch-up's earlier batches, whose
// writes are behind): among a thousand unsaved messages, the ones the batch names are found and left out, and
// the rest of the batch is stored once each.
TEST_F(ParseXmppOperationTest, AFilteredBatchLeavesOutIdsTheMainContextHoldsUnsaved)
{
    auto conv = QVConversation::conversationWith(local.get(), contactOf(QStringLiteral("2001")).get(), main, true);
    for (int i = 0; i < 1000; ++i)
        QVMessage::newMessageWithUid(QStringLiteral("unsaved-%1").arg(i), QStringLiteral("x"), nullptr,
                                     contactOf(QStringLiteral("2001")).get(), true,
                                     QDateTime::fromSecsSinceEpoch(1690000000 + i), false, MessageState::New, {},
                                     conv.get(), main, false);
    ASSERT_TRUE(main->hasChanges());
    const QString peer = QStringLiteral("2001@xmpp.local/r");
    const QList<MessageStanza> fetched{chat(QStringLiteral("unsaved-17"), peer), chat(QStringLiteral("new-1"), peer),
                                       chat(QStringLiteral("unsaved-998"), peer), chat(QStringLiteral("new-2"), peer)};
    QStringList parsed;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(
        QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [&](const Notification &n) {
            for (const MessageStanza &s :
                 n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>())
                parsed << s.elementID();
        });
    bool done = false;
    ASSERT_TRUE(parser->parseFilteredMessages(fetched, 2, controller->backgroundContext(), {local->objectID(), {}},
                                              [&] { done = true; }));
    ASSERT_EVENTUALLY(done, true, 30000);
    drainEvents();
    EXPECT_EQ(parsed, (QStringList{"new-1", "new-2"}));
    for (const char *uid : {"unsaved-17", "unsaved-998", "new-1", "new-2"})
        EXPECT_EQ(main->fetch(queries::messagesWithUid(QLatin1String(uid))).size(), 1u) << uid;
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), 1002);
}

// Whoever lets go of the store stack in the completion ends it there, on the main thread: when the completion runs,
// the working context's queue holds nothing of the parse any more, even while that queue is still in the block that
// parsed. Otherwise the stack would end afterwards on that queue: the main context off its thread, and at quit
// while the program's static objects are being destroyed.
TEST_F(ParseXmppOperationTest, NothingOfTheStoreIsHeldOnTheQueueOnceTheCompletionRuns)
{
    // A background context of the same file, held here. A change it makes after the parse's save is announced at
    // the end of the block (after the completion was queued): the queue is held there until the main thread has
    // looked.
    const std::shared_ptr<Context> background = controller->persistentContainer()->newBackgroundContext();
    std::mutex mutex;
    std::condition_variable wake;
    bool looked = false;
    std::atomic<bool> heldInBlock = false;
    bool changedAfterSave = false; // on the queue only
    QObject observer;
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(
        QLatin1String(kContextDidSaveNotification), &observer,
        [&](const Notification &) {
            if (!std::exchange(changedAfterSave, true))
                background->insert<QVContact>()->setUserId(QStringLiteral("after-save"));
        },
        background->notificationObject());
    center.addObserver(
        QLatin1String(kObjectsDidChangeNotification), &observer,
        [&](const Notification &) {
            if (!changedAfterSave)
                return; // the announcement at the start of the save
            heldInBlock = true;
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return looked; });
        },
        background->notificationObject());
    const auto release = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            looked = true;
        }
        wake.notify_all();
        background->performAndWait([] {});
    });

    const std::weak_ptr<QVXPersistenceController> stack = controller;
    bool done = false;
    parser->parseMessages({chat(QStringLiteral("c1"), QStringLiteral("2001@xmpp.local/r"))}, 16, background.get(), [&] {
        // The chat stops and the account signs out.
        parser.reset();
        local.reset();
        main = nullptr;
        controller.reset();
        done = true;
    });
    ASSERT_EVENTUALLY(done && heldInBlock, true);
    EXPECT_TRUE(stack.expired());
}

TEST_F(ParseXmppOperationTest, BlockedSenderAgainstServerTime)
{
    parser->setBlockingInfo({{QStringLiteral("2001@xmpp.local"), QDateTime::fromSecsSinceEpoch(1000)}});
    struct Case {
        const char *id;
        const char *serverTime; // none when null
        bool stored;
    };
    const Case cases[] = {{"after", "2000", false}, {"before", "500", true}, {"untimed", nullptr, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const QString extra = c.serverTime
            ? QStringLiteral("<im:receivedByServerTime>%1</im:receivedByServerTime>").arg(c.serverTime)
            : QString();
        parse(chat(c.id, QStringLiteral("2001@xmpp.local/r"), extra));
        EXPECT_EQ(bool(message(c.id)), c.stored);
    }
    // Someone else is not blocked.
    parse(chat("other", QStringLiteral("2002@xmpp.local/r"),
               QStringLiteral("<im:receivedByServerTime>2000</im:receivedByServerTime>")));
    EXPECT_TRUE(message("other"));
}

TEST_F(ParseXmppOperationTest, RepeatedIdsFromTheOwnAccountAndFromThePartner)
{
    parse(chat("d1", QStringLiteral("2001@xmpp.local/r")));
    ASSERT_TRUE(message("d1"));
    EXPECT_FALSE(message("d1")->isDelivered().hasValue());

    // The partner repeating an id only marks the stored message.
    parse(chat("d1", QStringLiteral("2001@xmpp.local/r")));
    EXPECT_TRUE(message("d1")->isDelivered().boolValue());
    // Somebody else repeating it changes nothing.
    auto m2 = sentTo(QStringLiteral("2002"), QStringLiteral("d2"));
    parse(chat("d2", QStringLiteral("2003@xmpp.local/r")));
    EXPECT_FALSE(m2->isDelivered().hasValue());

    // The own account (another device) without "outgoing": kept under the prefix, once.
    parse(chat("d1", QStringLiteral("1001@xmpp.local/laptop")));
    ASSERT_TRUE(message("DUPLICATE-d1"));
    const qint64 before = main->count(QVMessage::fetchRequest());
    parse(chat("d1", QStringLiteral("1001@xmpp.local/laptop")));
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), before);
}

TEST_F(ParseXmppOperationTest, ServerAcknowledgementOnlyFromTheTargetDomain)
{
    auto toLocal = sentTo(QStringLiteral("2001"), QStringLiteral("a1"));
    auto group = group8();
    auto groupMessage = QVMessage::newMessageWithUid(QStringLiteral("g1"), QStringLiteral("out"), nullptr, local.get(),
                                                     false, QDateTime::currentDateTimeUtc(), true, MessageState::New,
                                                     {}, group.get(), main, false);
    ASSERT_TRUE(main->save());
    auto ack = [](const QString &id, const QString &from) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' id='%1' from='%2' to='1001@xmpp.local'>"
                                     "<received xmlns='urn:xmpp:receipts' id='%3'/></message>")
                          .arg(QStringLiteral("ack-") + id + from, from, id));
    };
    parse(ack("a1", QStringLiteral("serverAck@xmpp.b")));
    EXPECT_EQ(toLocal->state().intValue(), MessageState::New);
    parse(ack("a1", QStringLiteral("SERVERACK@xmpp.local")));
    EXPECT_EQ(toLocal->state().intValue(), MessageState::Sent);

    parse(ack("g1", QStringLiteral("serverAck@conference.xmpp.b")));
    EXPECT_EQ(groupMessage->state().intValue(), MessageState::New);
    parse(ack("g1", QStringLiteral("serverAck@conference.xmpp.local")));
    EXPECT_EQ(groupMessage->state().intValue(), MessageState::Sent);
}

TEST_F(ParseXmppOperationTest, UserReceiptsChangeOnlyWhatWeSentToThatSender)
{
    calls.groupStates = true;
    auto ours = sentTo(QStringLiteral("2001"), QStringLiteral("r1"));
    parse(chat("in1", QStringLiteral("2001@xmpp.local/r")));
    auto receipt = [](const QString &id, const QString &from, const QString &type = QStringLiteral("chat")) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' type='%4' id='%1' from='%2' "
                                     "to='1001@xmpp.local'><received xmlns='urn:xmpp:receipts' id='%3'/></message>")
                          .arg(QStringLiteral("rc-") + id + from, from, id, type));
    };
    const qint64 rows = main->count(QVMessage::fetchRequest());
    parse(receipt("never-sent", QStringLiteral("2001@xmpp.local/r")));
    parse(receipt("in1", QStringLiteral("2001@xmpp.local/r")));
    parse(receipt("r1", QStringLiteral("2002@xmpp.local/r")));
    EXPECT_EQ(main->count(QVMessage::fetchRequest()), rows);
    EXPECT_FALSE(message("in1")->isDelivered().hasValue());
    EXPECT_FALSE(ours->isDelivered().hasValue());
    parse(receipt("r1", QStringLiteral("2001@xmpp.local/r")));
    EXPECT_TRUE(ours->isDelivered().boolValue());
    EXPECT_TRUE(ours->storedReceivedTime().contains("2001"));

    // A group message is delivered once every other member (participants - 1) confirmed, through the room.
    auto group = group8();
    auto g = QVMessage::newMessageWithUid(QStringLiteral("g2"), QStringLiteral("out"), nullptr, local.get(), false,
                                          QDateTime::currentDateTimeUtc(), true, MessageState::Sent, {}, group.get(),
                                          main, false);
    ASSERT_TRUE(main->save());
    parse(receipt("g2", QStringLiteral("2001@xmpp.local/r"), QStringLiteral("groupchat")));
    EXPECT_TRUE(g->storedReceivedTime().isEmpty()) << "not relayed by the room";
    parse(receipt("g2", QStringLiteral("8@conference.xmpp.local/2001@xmpp.local/r"), QStringLiteral("groupchat")));
    EXPECT_FALSE(g->isDelivered().boolValue());
    EXPECT_EQ(g->storedReceivedTime().size(), 1);
    parse(receipt("g2", QStringLiteral("8@conference.xmpp.local/2002@xmpp.local/r"), QStringLiteral("groupchat")));
    EXPECT_TRUE(g->isDelivered().boolValue());
}

// A room text asking for a receipt is receipted when it is stored and only then: one from a member whose room
// nickname is no address is thrown away, and its sender must not be told it arrived.
TEST_F(ParseXmppOperationTest, GroupTextsAreReceiptedOnlyWhenStored)
{
    calls.groupStates = true;
    group8();
    ASSERT_TRUE(main->save());
    struct Case {
        const char *nickname;
        bool stored;
    };
    const Case cases[] = {
        {"2001@xmpp.local/r", true},
        {"2002@xmpp.local", true},
        {"@xmpp.local", false},
        {"a@b@c", true},
        {"", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nickname);
        const QString id = QStringLiteral("rq-%1").arg(++n);
        calls.calls.clear();
        parse(stanza(QStringLiteral("<message xmlns='jabber:client' type='groupchat' id='%1' "
                                    "from='8@conference.xmpp.local/%2' to='1001@xmpp.local'><body>hi</body>"
                                    "<request xmlns='urn:xmpp:receipts'/></message>")
                         .arg(id, QString::fromUtf8(c.nickname))));
        EXPECT_EQ(message(id) != nullptr, c.stored);
        EXPECT_EQ(calls.calls.contains(QStringLiteral("receipt:") + id), c.stored) << calls.calls.join(u' ').toStdString();
    }
}

TEST_F(ParseXmppOperationTest, OutgoingCopiesCountOnlyFromTheOwnAccount)
{
    const QString outgoing = QStringLiteral("<im:outgoing>2002@xmpp.local</im:outgoing>"
                                            "<im:receivedByServerTime>1700000000</im:receivedByServerTime>");
    // Forged by 2001: stored as 2001's message to us, never as ours to 2002.
    parse(chat("f1", QStringLiteral("2001@xmpp.local/r"), outgoing));
    const QVMessagePtr forged = message("f1");
    ASSERT_TRUE(forged);
    EXPECT_TRUE(forged->isIncoming().boolValue());
    EXPECT_EQ(forged->senderContact()->userId(), "2001");
    EXPECT_EQ(forged->inConversation()->remoteContact()->userId(), "2001");
    EXPECT_FALSE(conversationWith(QStringLiteral("2002")));

    // Our other device's copy: ours, sent, read, in the conversation with 2002.
    parse(chat("o1", QStringLiteral("1001@xmpp.local/laptop"), outgoing));
    const QVMessagePtr copy = message("o1");
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->isIncoming().boolValue());
    EXPECT_EQ(copy->senderContact()->objectID(), local->objectID());
    EXPECT_EQ(copy->state().intValue(), MessageState::Sent);
    EXPECT_TRUE(copy->isRead().boolValue());
    EXPECT_EQ(copy->inConversation()->remoteContact()->userId(), "2002");

    // This device's own copy coming back without server time is not stored twice.
    parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' type='chat' "
                                "id='o2' from='%1' to='1001@xmpp.local'><body>x</body>"
                                "<im:outgoing>2002@xmpp.local</im:outgoing></message>")
                     .arg(device)));
    EXPECT_FALSE(message("o2"));
}

// The messages are received live and stored by the parser as they come: no delivered flag is set on them.
TEST_F(ParseXmppOperationTest, ViewMarkersOnlyFromTheOwnAccount)
{
    for (const char *id : {"v1", "v2"}) {
        MessageStanza live =
            chat(QLatin1String(id), QStringLiteral("2001@xmpp.local/r"),
                 QStringLiteral("<im:receivedByServerTime>%1</im:receivedByServerTime>").arg(id[1] == '1' ? 1 : 2));
        live.addSourceWithType(MessageSourceType::Socket);
        parse(live);
    }
    ASSERT_TRUE(message("v1"));
    ASSERT_FALSE(message("v1")->isDelivered().hasValue());
    ASSERT_FALSE(message("v1")->isRead().boolValue());
    auto view = [](const QString &id, const QString &from) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='normal' id='%1' from='%2' to='1001@xmpp.local'><im:view-conversation>"
                                     "<im:target>2001@xmpp.local</im:target><im:lastMsgId>v1</im:lastMsgId>"
                                     "<im:isGroup>0</im:isGroup></im:view-conversation></message>")
                          .arg(id, from));
    };
    for (const QString &from : {QStringLiteral("2001@xmpp.local/r"), device}) {
        parse(view(QStringLiteral("mk-") + from, from));
        EXPECT_FALSE(message("v1")->isRead().boolValue()) << from.toStdString();
    }
    parse(view(QStringLiteral("mk-laptop"), QStringLiteral("1001@xmpp.local/laptop")));
    EXPECT_TRUE(message("v1")->isRead().boolValue());
    EXPECT_FALSE(message("v2")->isRead().boolValue()) << "later than the marker's message";
}

// The init reply's unread count stands for the messages before the last one it carried: each of them that
// arrives later, unread, takes its place in the count; nothing else changes it.
TEST_F(ParseXmppOperationTest, OlderUnreadMessagesTakeThePlaceOfTheInitCount)
{
    const QString at = QStringLiteral("<im:receivedByServerTime>%1</im:receivedByServerTime>");
    MessageStanza carried = chat("ic-last", QStringLiteral("2001@xmpp.local/r"), at.arg(1700000100));
    carried.addSourceWithType(MessageSourceType::New);
    parse(carried);
    const QVConversationPtr conv = conversationWith(QStringLiteral("2001"));
    ASSERT_TRUE(conv);
    conv->setMessageInitCount(NumberValue(2));
    ASSERT_TRUE(main->save());
    struct Case {
        const char *id;
        const char *from;
        int time;
        const char *extra;
        qint64 initCount; // after the stanza
    };
    const Case cases[] = {
        {"ic-newer", "2001@xmpp.local/r", 1700000200, "", 2},
        {"ic-read", "2001@xmpp.local/r", 1700000010, "<im:isReadElsewhere>1</im:isReadElsewhere>", 2},
        {"ic-mine", "1001@xmpp.local/laptop", 1700000020, "<im:outgoing>2001@xmpp.local</im:outgoing>", 2},
        {"ic-older-1", "2001@xmpp.local/r", 1700000030, "", 1},
        {"ic-older-2", "2001@xmpp.local/r", 1700000040, "", 0},
        {"ic-older-3", "2001@xmpp.local/r", 1700000050, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        MessageStanza history =
            chat(QLatin1String(c.id), QLatin1String(c.from), at.arg(c.time) + QLatin1String(c.extra));
        history.addSourceWithType(MessageSourceType::New);
        parse(history);
        ASSERT_TRUE(message(c.id));
        EXPECT_EQ(conv->messageInitCount().integerValue(), c.initCount);
    }
    EXPECT_EQ(conv->unreadMessageCount(), 5) << "the carried one, the newer one and the three older ones";
}

TEST_F(ParseXmppOperationTest, CommandsFromThisDeviceOrOtherThanUpdateGroupChangeNothing)
{
    group8();
    auto command = [](const QString &id, const QString &occupant, const QString &type) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='groupchat' id='%1' from='8@conference.xmpp.local/%2' "
                                     "to='1001@xmpp.local'><im:command type='%3'/></message>")
                          .arg(id, occupant, type));
    };
    parse(command("c1", device, "updateGroup"));
    parse(command("c2", "2001@xmpp.local/r", "updatePhonebook"));
    MessageStanza old = command("c3", "2001@xmpp.local/r", "updateGroup");
    old.addSourceWithType(MessageSourceType::Old);
    parse(old);
    drainEvents();
    EXPECT_TRUE(calls.calls.isEmpty()) << calls.calls.join(", ").toStdString();
    parse(command("c4", "2001@xmpp.local/r", "updateGroup"));
    EXPECT_EQ(calls.calls, QStringList{"updateGroup:8@conference.xmpp.local"});
}

TEST_F(ParseXmppOperationTest, OneAutomaticReplyPerMessageAndOnlyFromItsPartner)
{
    sentTo(QStringLiteral("2001"), QStringLiteral("b1"));
    auto reply = [](const QString &id, const QString &from) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='chat' id='%1' from='%2' to='1001@xmpp.local'>"
                                     "<im:block blockedmid='b1'>away</im:block></message>")
                          .arg(id, from));
    };
    parse(reply("ar0", QStringLiteral("2002@xmpp.local/r")));
    EXPECT_FALSE(message("b1")->hasReceivedBlockMessage().boolValue());
    parse(reply("ar1", QStringLiteral("2001@xmpp.local/r")));
    parse(reply("ar2", QStringLiteral("2001@xmpp.local/r")));
    EXPECT_TRUE(message("b1")->hasReceivedBlockMessage().boolValue());
    const auto conv = conversationWith(QStringLiteral("2001"));
    EXPECT_EQ(systemTextsIn(*conv), QStringList{"(auto reply) away"});
}

TEST_F(ParseXmppOperationTest, GroupInvitationKickAndKickedNotice)
{
    // The inviter's "fromServerName" naming our own site puts the inviter on the local server.
    MessageStanza invitation = groupInvitation(
        QStringLiteral("8@conference.xmpp.local"), QStringLiteral("inv1"),
        {{QStringLiteral("1001@xmpp.local"), QString()}, {QStringLiteral("3001@xmpp.b"), QStringLiteral("site-b")}},
        QStringLiteral("site-a"), 1700000000000);
    invitation.setFrom(QStringLiteral("8@conference.xmpp.local/2001@xmpp.local/r"));
    invitation.setTo(QStringLiteral("1001@xmpp.local"));
    parse(invitation);
    auto group = QVGroupConversation::groupConversationWithRoomJIDString(QStringLiteral("8@conference.xmpp.local"),
                                                                         local.get(), main, false);
    ASSERT_TRUE(group);
    QStringList members;
    for (const auto &p : group->participants())
        members << p->userIdAtServerNameIfNonNil();
    members.sort();
    EXPECT_EQ(members, (QStringList{"1001", "3001@site-b"}));
    EXPECT_TRUE(QVContact::contactWithUserId(QStringLiteral("2001"), QString(), main, false));
    const QVMessagePtr note = message("inv1");
    ASSERT_TRUE(note);
    EXPECT_TRUE(std::dynamic_pointer_cast<QVSystemMessage>(note));
    EXPECT_EQ(note->time().toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(note->text(), "2001 added you, 3001");

    // A kick naming the own account changes nothing, in either form.
    for (const QString &self : {QStringLiteral("1001@xmpp.local"), QStringLiteral("1001")}) {
        parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                    "type='groupchat' id='ks-%1' from='8@conference.xmpp.local/2001@xmpp.local/r' "
                                    "to='1001@xmpp.local'><im:kick>%1</im:kick></message>")
                         .arg(self)));
        EXPECT_FALSE(message(QStringLiteral("ks-") + self));
    }
    members.clear();
    for (const auto &p : group->participants())
        members << p->userIdAtServerNameIfNonNil();
    EXPECT_TRUE(members.contains("1001"));

    // A kick naming a member without "@" looks on "localhost", our own site.
    group->addParticipant(contactOf(QStringLiteral("2002")).get());
    ASSERT_TRUE(main->save());
    parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                "type='groupchat' id='k1' from='8@conference.xmpp.local/2001@xmpp.local/r' "
                                "to='1001@xmpp.local'><im:kick>2002</im:kick></message>")));
    members.clear();
    for (const auto &p : group->participants())
        members << p->userIdAtServerNameIfNonNil();
    EXPECT_FALSE(members.contains("2002"));
    ASSERT_TRUE(message("k1"));
    EXPECT_EQ(message("k1")->text(), "2002 was removed from the group");

    // "kicked": ignored from another user, honoured from the room's service.
    auto kicked = [](const QString &id, const QString &from) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='normal' id='%1' from='%2' to='1001@xmpp.local'>"
                                     "<im:kicked>8@conference.xmpp.local</im:kicked></message>")
                          .arg(id, from));
    };
    auto isMember = [&](const QString &user) {
        for (const auto &p : group->participants())
            if (p->userIdAtServerNameIfNonNil() == user)
                return true;
        return false;
    };
    parse(kicked("kd1", QStringLiteral("2001@xmpp.local/r")));
    EXPECT_FALSE(message("kd1"));
    EXPECT_TRUE(isMember("1001"));
    parse(kicked("kd2", QStringLiteral("conference.xmpp.local")));
    ASSERT_TRUE(message("kd2"));
    EXPECT_EQ(message("kd2")->text(), "You were removed from the group");
    EXPECT_FALSE(isMember("1001"));
    EXPECT_EQ(calls.calls, QStringList{"kicked:8@conference.xmpp.local"});
}

// A member's removal is sent by the kicking member's own client: "kicked" counts from a stored admin or owner
// of that group, or from the room's service, and from nobody else.
TEST_F(ParseXmppOperationTest, KickedNoticeCountsFromTheRoomServiceOrAStoredAdminOfThatGroup)
{
    auto group = group8();
    group->addAdmin(contactOf(QStringLiteral("2001")).get());
    auto other =
        QVGroupConversation::groupConversationWithGroupId(QStringLiteral("9"), QString(), local.get(), main, true);
    other->addParticipant(local.get());
    other->addAdmin(contactOf(QStringLiteral("2002")).get());
    ASSERT_TRUE(main->save());
    struct Case {
        const char *id;
        const char *from;
        bool honoured;
    };
    const Case cases[] = {
        {"kx-member", "2002@xmpp.local/r", false},                           // a member of 8, admin of 9 only
        {"kx-stranger", "3003@xmpp.local/r", false},                         // nobody the store knows
        {"kx-other-site", "2001@xmpp.b/r", false},                           // the admin's user id on another site
        {"kx-occupant", "8@conference.xmpp.local/2002@xmpp.local/r", false}, // a member through the room
        {"kx-server", "xmpp.local", false},                                  // neither the room nor an admin
        {"kx-admin", "2001@xmpp.local/phone", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        calls.calls.clear();
        parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                    "type='normal' id='%1' from='%2' to='1001@xmpp.local'>"
                                    "<im:kicked>8@conference.xmpp.local</im:kicked></message>")
                         .arg(QLatin1String(c.id), QLatin1String(c.from))));
        EXPECT_EQ(bool(message(c.id)), c.honoured);
        bool member = false;
        for (const auto &p : group->participants())
            member = member || p->objectID() == local->objectID();
        EXPECT_EQ(member, !c.honoured);
        EXPECT_EQ(calls.calls, c.honoured ? QStringList{"kicked:8@conference.xmpp.local"} : QStringList{});
    }
    // The room itself speaks for its service.
    group->addParticipant(local.get());
    ASSERT_TRUE(main->save());
    calls.calls.clear();
    parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' type='normal' "
                                "id='kx-room' from='8@conference.xmpp.local' to='1001@xmpp.local'>"
                                "<im:kicked>8@conference.xmpp.local</im:kicked></message>")));
    EXPECT_TRUE(message("kx-room"));
    EXPECT_EQ(calls.calls, QStringList{"kicked:8@conference.xmpp.local"});
}

TEST_F(ParseXmppOperationTest, NotesOfOtherDevicesAndPersonalInvitations)
{
    auto note = [](const QString &id, const QString &from, const QString &action) {
        return stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                     "type='normal' id='%1' from='%2' to='1001@xmpp.local'><im:muc action='%3'>"
                                     "<im:jid>8@conference.xmpp.local</im:jid><im:msgId>m9</im:msgId></im:muc>"
                                     "</message>")
                          .arg(id, from, action));
    };
    parse(note("n1", QStringLiteral("2001@xmpp.local/r"), QStringLiteral("leave")));
    parse(note("n2", device, QStringLiteral("leave")));
    drainEvents();
    EXPECT_TRUE(calls.calls.isEmpty()) << calls.calls.join(", ").toStdString();
    parse(note("n3", QStringLiteral("1001@xmpp.local/laptop"), QStringLiteral("join")));
    parse(note("n4", QStringLiteral("1001@xmpp.local/laptop"), QStringLiteral("leave")));
    EXPECT_EQ(calls.calls, (QStringList{"mucJoin:8@conference.xmpp.local|m9", "mucLeave:8@conference.xmpp.local"}));

    calls.calls.clear();
    parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                "type='normal' id='pi1' from='2001@xmpp.local/r' to='1001@xmpp.local'>"
                                "<im:group action='invite'><im:jid>9@conference.xmpp.local</im:jid>"
                                "<im:msgId>inv9</im:msgId></im:group></message>")));
    EXPECT_EQ(calls.calls, QStringList{"invite:9@conference.xmpp.local|inv9"});
}

TEST_F(ParseXmppOperationTest, TitleAvatarAndLeaveInARoom)
{
    auto group = group8();
    const QString room = QStringLiteral("8@conference.xmpp.local");
    auto fromMember = [&](MessageStanza m, const QString &member) {
        m.setFrom(room + QLatin1Char('/') + member);
        m.setTo(QStringLiteral("1001@xmpp.local"));
        return m;
    };
    parse(fromMember(titleChange(room, QStringLiteral("t1"), QStringLiteral("Team"), QString(), 1700000001000),
                     QStringLiteral("2001@xmpp.local/r")));
    EXPECT_EQ(group->roomName(), "Team");
    ASSERT_TRUE(message("t1"));
    EXPECT_EQ(message("t1")->text(), "2001 changed the group name to \"Team\"");
    EXPECT_EQ(message("t1")->time().toSecsSinceEpoch(), 1700000001);

    parse(fromMember(avatarChange(room, QStringLiteral("av1"), QString()), device));
    ASSERT_TRUE(message("av1"));
    EXPECT_EQ(message("av1")->text(), "You changed the group picture");

    // A current member leaving is reported; this device's own leave is not stored at all.
    parse(fromMember(groupActionMessage(room, QStringLiteral("l1"), QStringLiteral("leave"), QString()),
                     QStringLiteral("2002@xmpp.local/r")));
    parse(fromMember(groupActionMessage(room, QStringLiteral("l2"), QStringLiteral("leave"), QString()), device));
    ASSERT_TRUE(message("l1"));
    EXPECT_EQ(message("l1")->text(), "2002 left the group");
    EXPECT_FALSE(message("l2"));
    EXPECT_EQ(calls.calls, QStringList{"leave:8@conference.xmpp.local"});
}

// A peer's name or title in a notice is isolated (U+2068 … U+2069) when it holds what reorders text: a U+202E in
// a new group name reversed the notice's own closing quote. Names that read left to right stay as they are.
TEST_F(ParseXmppOperationTest, APeersNameOrTitleInANoticeReordersNoneOfItsWords)
{
    auto group = group8();
    contactOf(QStringLiteral("2001"))->setNickname(QStringLiteral("Bea\u202E"));
    ASSERT_TRUE(main->save());
    const QString room = QStringLiteral("8@conference.xmpp.local");
    auto fromMember = [&](MessageStanza m, const QString &member) {
        m.setFrom(room + QLatin1Char('/') + member);
        m.setTo(QStringLiteral("1001@xmpp.local"));
        return m;
    };
    const QString bea = QStringLiteral("\u2068Bea\u202E\u2069");
    struct Case {
        const char *id;
        MessageStanza stanza;
        QString notice;
    };
    const Case cases[] = {
        {"t1",
         fromMember(titleChange(room, QStringLiteral("t1"), QStringLiteral("\u0641\u0631\u064A\u0642"), QString(),
                                1700000001000),
                    QStringLiteral("2002@xmpp.local/r")),
         QStringLiteral("2002 changed the group name to \"\u2068\u0641\u0631\u064A\u0642\u2069\"")},
        {"t2",
         fromMember(titleChange(room, QStringLiteral("t2"), QStringLiteral("x\u202Ey"), QString(), 1700000002000),
                    QStringLiteral("2002@xmpp.local/r")),
         QStringLiteral("2002 changed the group name to \"\u2068x\u202Ey\u2069\"")},
        {"t3",
         fromMember(titleChange(room, QStringLiteral("t3"), QStringLiteral("Team"), QString(), 1700000003000),
                    QStringLiteral("2001@xmpp.local/r")),
         bea + QStringLiteral(" changed the group name to \"Team\"")},
        {"av1", fromMember(avatarChange(room, QStringLiteral("av1"), QString()), QStringLiteral("2001@xmpp.local/r")),
         bea + QStringLiteral(" changed the group picture")},
        {"l1",
         fromMember(groupActionMessage(room, QStringLiteral("l1"), QStringLiteral("leave"), QString()),
                    QStringLiteral("2001@xmpp.local/r")),
         bea + QStringLiteral(" left the group")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        parse(c.stanza);
        const QVMessagePtr notice = message(QString::fromLatin1(c.id));
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->text(), c.notice);
    }
    EXPECT_EQ(group->roomName(), "Team") << "the stored name stays as it came";
}

TEST_F(ParseXmppOperationTest, ALocationOffTheEarthIsKeptAsItsTextNotAsAPlace)
{
    struct Case {
        const char *id;
        const char *attributes; // of the location element
        bool place;
        double latitude;
        double longitude;
    };
    const Case cases[] = {
        {"valid", "latitude='52.3731' longitude='4.8922'", true, 52.3731, 4.8922},
        {"north pole, date line", "latitude='90' longitude='180'", true, 90, 180},
        {"south pole, date line west", "latitude='-90' longitude='-180'", true, -90, -180},
        {"latitude 91", "latitude='91' longitude='4.8922'", false, 0, 0},
        {"latitude -90.5", "latitude='-90.5' longitude='4.8922'", false, 0, 0},
        {"longitude 181", "latitude='52.3731' longitude='181'", false, 0, 0},
        {"longitude -180.01", "latitude='52.3731' longitude='-180.01'", false, 0, 0},
        {"far out", "latitude='1e300' longitude='-1e300'", false, 0, 0},
        {"latitude only", "latitude='52.3731'", false, 0, 0},
        {"words", "latitude='abc' longitude='abc'", false, 0, 0},
        {"not a number", "latitude='NaN' longitude='NaN'", false, 0, 0},
        {"infinity", "latitude='Infinity' longitude='-inf'", false, 0, 0},
        {"beyond a double", "latitude='1e400' longitude='1e400'", false, 0, 0},
        {"one coordinate a word", "latitude='52.3731' longitude='east'", false, 0, 0},
        {"empty", "latitude='' longitude=''", false, 0, 0},
        // A number's start is no number: never 0,0 for hexadecimal or a word after digits.
        {"hexadecimal", "latitude='0x10' longitude='0x10'", false, 0, 0},
        {"digits then a word", "latitude='52abc' longitude='4.8922'", false, 0, 0},
        {"white space around", "latitude=' 52.3731 ' longitude='4.8922'", true, 52.3731, 4.8922},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        parse(chat(QString::fromLatin1(c.id), QStringLiteral("2001@xmpp.local/r"),
                   QStringLiteral("<im:location %1/>").arg(QString::fromLatin1(c.attributes))));
        const QVMessagePtr m = message(QString::fromLatin1(c.id));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text(), "hello");
        EXPECT_EQ(m->latitude().hasValue(), c.place);
        EXPECT_EQ(m->longitude().hasValue(), c.place);
        EXPECT_EQ(m->dataType(), c.place ? MessageDataType::Location : MessageDataType::Text);
        if (c.place) {
            EXPECT_DOUBLE_EQ(m->latitude().doubleValue(), c.latitude);
            EXPECT_DOUBLE_EQ(m->longitude().doubleValue(), c.longitude);
        }
    }
}

namespace {

// The session's phonebook as the chat engine hands it to the store's entities.
class PhonebookEnvironment final : public EntityEnvironment
{
public:
    explicit PhonebookEnvironment(QVXPhonebookManager *book) : m_book(book) {}
    std::shared_ptr<const PhonebookNames> phonebookNames() const override { return m_book->names(); }

protected:
    QVXPhonebookManager *mainThreadPhonebook() const override { return m_book; }

private:
    QVXPhonebookManager *m_book;
};

} // namespace

// Group notices parsed on the store's worker name members by the phonebook, read from its names for other
// threads while the main thread refreshes the phonebook (records renamed, added and removed): no phonebook
// look-up is made off the main thread.
TEST_F(ParseXmppOperationTest, GroupNoticesOnTheWorkerNameMembersByThePhonebookWhileItChanges)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("pbx.example.com"));
    profile->setExtension(QStringLiteral("1001"));
    QVXPhonebookManager book(profile);
    for (const auto &[user, first, last] : {std::tuple{"2001", "Ann", "Lee"}, {"2002", "Bea", "Ray"}, {"2003", "Cai", "Ng"}}) {
        auto r = QVXPhonebookRecord::create();
        r->setRecordId(QString::fromLatin1(user));
        r->setImUser(QString::fromLatin1(user));
        r->setFirstName(QString::fromLatin1(first));
        r->setLastName(QString::fromLatin1(last));
        book.addRecord(r, false);
    }
    EntityEnvironment::install(std::make_shared<PhonebookEnvironment>(&book));
    const auto uninstall = qScopeGuard([] { EntityEnvironment::install(nullptr); });
    group8();

    // The phonebook refreshing on the main thread all along.
    int refreshes = 0;
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] {
        const QVXPhonebookRecordPtr cai = book.recordWithImUser(QStringLiteral("2003"), QString());
        cai->setFirstName(QStringLiteral("Cai %1").arg(++refreshes));
        auto extra = QVXPhonebookRecord::create();
        extra->setImUser(QStringLiteral("4%1").arg(refreshes % 50));
        extra->setFirstName(QStringLiteral("Extra"));
        book.addRecord(extra, false);
        if (refreshes % 3 == 0)
            book.removeRecord(extra, false);
    });
    refresh.start(0);

    LogCapture log;
    MessageStanza invitation = groupInvitation(QStringLiteral("8@conference.xmpp.local"), QStringLiteral("ph-inv"),
                                               {{QStringLiteral("1001@xmpp.local"), QString()},
                                                {QStringLiteral("2002@xmpp.local"), QString()}},
                                               QStringLiteral("site-a"), 1700000000000);
    invitation.setFrom(QStringLiteral("8@conference.xmpp.local/2001@xmpp.local/r"));
    invitation.setTo(QStringLiteral("1001@xmpp.local"));
    MessageStanza title = titleChange(QStringLiteral("8@conference.xmpp.local"), QStringLiteral("ph-title"),
                                      QStringLiteral("Launch"), QString(), 1700000001000);
    title.setFrom(QStringLiteral("8@conference.xmpp.local/2002@xmpp.local/r"));
    title.setTo(QStringLiteral("1001@xmpp.local"));
    QList<MessageStanza> stanzas{invitation, title};
    // More of the same, so the worker parses while the main thread changes the phonebook.
    for (int i = 0; i < 40; ++i) {
        MessageStanza again = invitation;
        again.setElementID(QStringLiteral("ph-inv-%1").arg(i));
        stanzas << again;
    }
    parse(stanzas, controller->backgroundContext(), 4);
    refresh.stop();
    EXPECT_GT(refreshes, 0);

    ASSERT_TRUE(message(QStringLiteral("ph-inv")));
    EXPECT_EQ(message(QStringLiteral("ph-inv"))->text(), "Ann Lee added you, Bea Ray");
    ASSERT_TRUE(message(QStringLiteral("ph-title")));
    EXPECT_EQ(message(QStringLiteral("ph-title"))->text(), "Bea Ray changed the group name to \"Launch\"");
    ASSERT_TRUE(message(QStringLiteral("ph-inv-39")));
    EXPECT_EQ(message(QStringLiteral("ph-inv-39"))->text(), "Ann Lee added you, Bea Ray");
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("called off the main thread"))) << line.toStdString();
}

// An invitation naming many members adds them as one set: every member lands once, whether stored before,
// already a member, named twice, new or on another server; one contact each, none made twice. The same
// invitation again changes nothing, and a removal after it takes out only its member.
TEST_F(ParseXmppOperationTest, AnInvitationOfManyMembersAddsEachOnceAsOneSet)
{
    group8();
    contactOf(QStringLiteral("2003")); // stored, not a member
    ASSERT_TRUE(main->save());
    QList<InvitedMember> invited{{QStringLiteral("1001@xmpp.local"), QString()},
                                 {QStringLiteral("2001@xmpp.local"), QString()},
                                 {QStringLiteral("2003@xmpp.local"), QString()},
                                 {QStringLiteral("3001@xmpp.b"), QStringLiteral("site-b")},
                                 {QStringLiteral("2003@xmpp.local"), QString()}};
    QStringList expected{"1001", "2001", "2002", "2003", "3001@site-b"};
    for (int i = 0; i < 300; ++i) {
        invited.append({QStringLiteral("%1@xmpp.local").arg(40000 + i), QString()});
        expected << QString::number(40000 + i);
    }
    expected.sort();
    const auto invitation = [&](const QString &id) {
        MessageStanza m =
            groupInvitation(QStringLiteral("8@conference.xmpp.local"), id, invited, QStringLiteral("site-a"), 1700000000000);
        m.setFrom(QStringLiteral("8@conference.xmpp.local/2001@xmpp.local/r"));
        m.setTo(QStringLiteral("1001@xmpp.local"));
        return m;
    };
    const auto members = [&] {
        auto group = QVGroupConversation::groupConversationWithRoomJIDString(QStringLiteral("8@conference.xmpp.local"),
                                                                             local.get(), main, false);
        QStringList out;
        if (group)
            for (const auto &p : group->participants())
                out << p->userIdAtServerNameIfNonNil();
        out.sort();
        return out;
    };
    const auto contactsNamed = [&](const QString &user) {
        return main->count(queries::contactsWithUserIds({user}));
    };

    parse({invitation(QStringLiteral("many-1"))}, controller->backgroundContext());
    EXPECT_EQ(members(), expected);
    for (const QString &user : {QStringLiteral("2001"), QStringLiteral("2003"), QStringLiteral("3001"),
                                QStringLiteral("40000"), QStringLiteral("40299")})
        EXPECT_EQ(contactsNamed(user), 1) << user.toStdString();
    ASSERT_TRUE(message(QStringLiteral("many-1")));

    parse({invitation(QStringLiteral("many-2"))}, controller->backgroundContext());
    EXPECT_EQ(members(), expected);
    EXPECT_EQ(contactsNamed(QStringLiteral("40123")), 1);

    parse(stanza(QStringLiteral("<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im' "
                                "type='groupchat' id='many-k' from='8@conference.xmpp.local/2001@xmpp.local/r' "
                                "to='1001@xmpp.local'><im:kick>40123@xmpp.local</im:kick></message>")));
    expected.removeOne(QStringLiteral("40123"));
    EXPECT_EQ(members(), expected);
}
