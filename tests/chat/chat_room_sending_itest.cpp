// The chat room's outgoing messages against prosody, the fake platform server and a real store: text,
// location and reply messages made on the background context and sent from the main context, group sends,
// stored messages sent again, and attachment messages written to their files and uploaded before they go.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVKChatRoomManager.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/HeldThreadPool.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

// Registers one ProsodyEnvironment for the whole test binary. The static pointer exists only so
// that the registration runs during static initialisation, before gtest starts running tests.
// gtest takes ownership of the environment it is given.
static auto *const chatRoomSendingProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// The extension the store is opened for and the only member installed on the fake chat site. The
// tests act as this user, so the local contact of every conversation here belongs to it.
const QString kSendingExtension = QStringLiteral("1001");

// These tests look at what the composer stores and sends; what comes back (the server's acknowledgements
// that mark messages sent) is the stanza parser's business and tested with it, so here nothing is parsed.
class IgnoringParser final : public StanzaParser
{
public:
    // Drops the stanzas but still runs the completion on the main thread. Anything waiting on the
    // parse therefore carries on as though parsing had finished. A null completion is skipped
    // rather than called.
    void parseMessages(const QList<MessageStanza> &, int, Context *, std::function<void()> completion) override
    {
        if (completion)
            runOnMainThread(std::move(completion));
    }
    // Blocking info is ignored as well, since nothing here is parsed.
    void setBlockingInfo(const QVariantMap &) override {}
};

// Each test starts a chat site on a fresh prosody user and opens the store for kSendingExtension.
// Every chat manager it starts uses IgnoringParser, so only what a QVKChatRoomManager composes,
// stores, uploads and sends is observed.
class ChatRoomSendingTest : public ChatSiteTest
{
protected:
    // Each step uses what the one before made. The site is started for a new server user, then
    // given that server's domain and the member before it is installed on the fake platform. The
    // store is then opened for the same member. ASSERT_NO_FATAL_FAILURE ends SetUp at the first
    // helper that failed.
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("crs"))));
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}}};
        site.members = {kSendingExtension};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kSendingExtension));
        // The factory is set on QVChatManager itself, before online() starts a manager, so
        // whichever manager a test starts gets an IgnoringParser. It ignores the object id, store
        // and delegate it is handed.
        QVChatManager::setStanzaParserFactory(
            [](ObjectId, const std::shared_ptr<QVXPersistenceController> &, StanzaParserDelegate *) {
                return std::make_unique<IgnoringParser>();
            });
    }

    // Started, init reply processed, stream online, what it sends recorded.
    QVChatManager &online()
    {
        // The recorder is made only after startOnline returns, so nothing sent before this point
        // appears in sent->sent. Tests that never call online() have no recorder and must not use
        // sentTo.
        QVChatManager &m = startOnline(QStringLiteral("tok-room"));
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    // Every store read and write in these tests goes through the main context. Objects made
    // through it reach the room only after the test saves it.
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    QVConversationPtr conversationWith(const QString &peer)
    {
        // The peer is given as a bare user id. The contact and the one-to-one conversation with
        // the local contact both come from the main context, and the tests save that context
        // before a room is built on the conversation.
        auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
        return QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    }
    // The message stanzas sent to this bare address, in order.
    QList<MessageStanza> sentTo(const QString &to) const
    {
        // Matches on the bare form of each stanza's address, so a resource on the address still
        // counts. The order is the order the recorder saw the stanzas in.
        QList<MessageStanza> out;
        for (const MessageStanza &m : sent->sent)
            if (Jid::parse(m.to()).bare() == to)
                out << m;
        return out;
    }
    // The ids of those stanzas, in order.
    QStringList idsSentTo(const QString &to) const
    {
        // Used with testing::Contains to check that a stored message's uid went out among the
        // stanzas to that address.
        QStringList ids;
        for (const MessageStanza &m : sentTo(to))
            ids << m.elementID();
        return ids;
    }

    // A file to pick, in a folder of its own.
    QUrl pickedFile(const QString &name, const QByteArray &bytes)
    {
        // picked is a QTemporaryDir that lives as long as the fixture, so picked files exist only
        // for the test that made them. Two calls with the same name overwrite one file.
        const QString path = picked.filePath(name);
        QFile f(path);
        // EXPECT rather than ASSERT because the helper returns a value. A failed open or short
        // write is reported, but the URL is still returned and the test goes on.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        return QUrl::fromLocalFile(path);
    }
    // The upload's reply: the file is stored under a server id and a name of the server's, with the size the
    // server received.
    void acceptUploads()
    {
        // Every upload gets the same reply, built from the request. Size and type come from the
        // last part that carries a file name. A request without such a part gives size 0, an empty
        // type and thumbnail 0. For the 6-byte "second" of b.bin the reply says fileSize 6, fid
        // "srv-1" and name "stored.bin", and the tests compare against those two.
        platform.rest("POST", "post/im/attachment/", [](const RecordedRequest &r) {
            // As the platform answers: what it received, and a thumbnail of its own for a picture.
            qint64 size = 0;
            QString type;
            for (const RecordedPart &part : r.parts)
                if (!part.fileName.isEmpty()) {
                    size = part.data.size();
                    type = part.contentType;
                }
            return FakeResponse::json(QJsonObject{
                {"success", true},
                {"meta", QJsonObject{{"fid", "srv-1"},
                                     {"fileName", "stored.bin"},
                                     {"fileSize", size},
                                     {"fileType", type},
                                     {"thumbnail", type.startsWith(QLatin1String("image/")) ? 1 : 0}}}});
        });
    }

    // Holds the files the tests pick, apart from the attachment folders the code writes its own
    // copies into.
    QTemporaryDir picked;
    // Set by online(). Collects every stanza sent after the stream came online, across all the
    // addresses a test sends to.
    std::unique_ptr<StreamRecorder> sent;
};

// Each case sends one message and waits for one more stanza to the peer. The stored message is
// then found through that stanza's id, so the stanza and the row are compared as a pair.
TEST_F(ChatRoomSendingTest, TextLocationAndReplyMessagesAreStoredAndSentToTheContact)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);

    // Text and location are optional independently. kind is the data type the stored message must
    // end up with.
    struct Case {
        const char *what;
        std::optional<QString> text;
        std::optional<ChatLocation> location;
        QString replyTo;
        bool forwarded;
        int kind;
    };
    // In the second case there is no text but a location, so it is stored as Location with a null
    // text. The fourth has both and is still Location, which shows that a location decides the
    // type even when there is text.
    const QList<Case> cases{
        {"text", QStringLiteral("hello there"), std::nullopt, QString(), false, MessageDataType::Text},
        {"location without text", std::nullopt, ChatLocation{52.37, 4.89}, QString(), false, MessageDataType::Location},
        {"reply", QStringLiteral("yes"), std::nullopt, QStringLiteral("answered-uid"), false, MessageDataType::Text},
        {"location reply, forwarded", QStringLiteral("here"), ChatLocation{-33.9, 151.2}, QStringLiteral("answered-2"),
         true, MessageDataType::Location},
    };
    // The capture spans the whole loop, so the log checks after it cover the logging of every
    // case.
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The count is taken before each send, so each iteration waits only for its own stanza and
        // not for one left from an earlier case.
        const qsizetype before = sentTo(peer.bare()).size();
        room.sendMessage(c.text, c.location, c.replyTo, c.forwarded);
        ASSERT_EVENTUALLY(sentTo(peer.bare()).size() > before, true, kLongWaitMs);
        const MessageStanza stanza = sentTo(peer.bare()).last();
        // Found by the stanza's element id, which shows the stored uid and the sent id are the
        // same.
        const QVMessagePtr message = QVMessage::messageWithUid(stanza.elementID(), local().get(), context());
        ASSERT_TRUE(message);

        EXPECT_EQ(message->dataType(), c.kind);
        EXPECT_EQ(message->text(), c.text.value_or(QString()));
        // Separates null from empty. A case without text must leave the text null, not "", while a
        // case with text stores it as given.
        EXPECT_EQ(message->text().isNull(), !c.text.has_value());
        EXPECT_EQ(message->replyTo(), c.replyTo);
        EXPECT_EQ(message->isForwarded().boolValue(), c.forwarded);
        EXPECT_FALSE(message->isIncoming().boolValue());
        EXPECT_TRUE(message->isRead().boolValue());
        EXPECT_EQ(message->state().intValue(), MessageState::New); // the chat manager's from here on
        EXPECT_EQ(message->senderContact(), local());
        EXPECT_EQ(message->inConversation(), conversation);
        EXPECT_EQ(conversation->lastMessage(), message);
        EXPECT_EQ(message->latitude().hasValue(), c.location.has_value());
        if (c.location) {
            EXPECT_DOUBLE_EQ(message->latitude().doubleValue(), c.location->latitude);
            EXPECT_DOUBLE_EQ(message->longitude().doubleValue(), c.location->longitude);
            // Only the latitude is compared on the stanza. Both coordinates are compared on the
            // stored message above.
            EXPECT_EQ(stanza.latitude(), c.location->latitude);
        }

        // Both the one-to-one type and the fields below are read from the stanza as the recorder
        // captured it, not from the store.
        EXPECT_EQ(stanza.type(), "chat");
        EXPECT_EQ(stanza.body(), c.text.value_or(QString()));
        EXPECT_EQ(stanza.replyToMessageId(), c.replyTo);
        EXPECT_EQ(stanza.isForwarded(), c.forwarded);
    }
    // The peer really received the first text through prosody, and exactly once.
    EXPECT_EVENTUALLY(peer.recorder().countBody(QStringLiteral("hello there")), 1, kLongWaitMs);
    // The contents are the user's: the log names messages by id only.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("hello there"))) << line.toStdString();
        // The first location case's latitude as it would appear in a log line.
        EXPECT_FALSE(line.contains(QStringLiteral("52.37"))) << line.toStdString();
    }
}

TEST_F(ChatRoomSendingTest, AGroupConversationSendsToItsRoom)
{
    online();
    const auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g7"), QString(), local().get(),
                                                                         context(), true);
    // The group and its save are checked together. The room is only made once the group is stored.
    ASSERT_TRUE(group && context()->save());
    const QString roomJid = QStringLiteral("g7@conference.") + server().domain();
    QVKChatRoomManager room(group);
    room.sendMessage(QStringLiteral("to all"), std::nullopt, QString(), false);
    // Waits for the first stanza, then watches for 100 ms so that a late second copy would still
    // be counted.
    ASSERT_EVENTUALLY(sentTo(roomJid).isEmpty(), false, kLongWaitMs);
    tarnel::test::nothingHappensFor(100, "No second copy is sent", [&] { return sentTo(roomJid).size() == 1; });
    const QList<MessageStanza> out = sentTo(roomJid);
    ASSERT_EQ(out.size(), 1);
    // Sent as a group message, unlike the "chat" type of the one-to-one sends.
    EXPECT_EQ(out[0].type(), "groupchat");
    const QVMessagePtr message = QVMessage::messageWithUid(out[0].elementID(), local().get(), context());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->inConversation(), group);
}

// Both messages are made directly in the Failed state with an empty uid argument. Whatever uid the
// stored row holds is the one the resend must use, and no new one may be made.
TEST_F(ChatRoomSendingTest, StoredFailedMessagesAreSentAgainUnderTheirOwnIds)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-again")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    QList<QVMessagePtr> failed;
    for (const QString &text : {QStringLiteral("first try"), QStringLiteral("second try")}) {
        failed << QVMessage::newMessageWithUid(QString(), text, nullptr, local().get(), false,
                                               QDateTime::currentDateTimeUtc(), true, MessageState::Failed, QString(),
                                               conversation.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    // Sent in list order. The comparison below relies on the stanzas leaving in the same order.
    for (const QVMessagePtr &message : failed)
        room.sendStoredMessage(message.get());
    // Waits for exactly two stanzas, one for each stored message.
    ASSERT_EVENTUALLY(sentTo(peer.bare()).size(), 2, kLongWaitMs);
    const QList<MessageStanza> out = sentTo(peer.bare());
    // The first stanza carries the first message's uid and the second the second's.
    EXPECT_EQ(out[0].elementID(), failed[0]->uid());
    EXPECT_EQ(out[1].elementID(), failed[1]->uid());
    EXPECT_EVENTUALLY(peer.recorder().countBody(QStringLiteral("second try")), 1, kLongWaitMs);
    // Checked after the second text has arrived, so by then the first has had its chance to arrive
    // twice and is still counted once.
    EXPECT_EQ(peer.recorder().countBody(QStringLiteral("first try")), 1);
}

// No online() here, so no chat manager is running and sent is never set. The test only counts
// stored messages.
TEST_F(ChatRoomSendingTest, WithoutARunningChatManagerNothingIsCreated)
{
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    bool called = false;
    // Starts as a non-empty id, so the later check that it is empty shows the callback handed over
    // an empty id, not that the id was never written.
    ObjectId id(Table::Message, 7);
    room.createMessage(QStringLiteral("nobody hears"), std::nullopt, QString(), false, [&](ObjectId created) {
        called = true;
        id = created;
    });
    EXPECT_TRUE(called); // at once, on this thread
    EXPECT_FALSE(id);
    room.sendMessage(QStringLiteral("nobody hears"), std::nullopt, QString(), false);
    // Watches for 100 ms that sendMessage, too, stores nothing later without a running manager.
    tarnel::test::nothingHappensFor(100, "Nothing is stored later for a message nobody hears",
                                    [&] { return context()->count(QVMessage::fetchRequest()) == 0; });
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), 0);
}

// With a manager running, createMessage stores a Location message and hands back its id. Nothing
// is sent.
TEST_F(ChatRoomSendingTest, CreatedMessagesAreHandedOverByIdWithoutBeingSent)
{
    online();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    // Polled by ASSERT_EVENTUALLY. It is atomic so that a write from whichever thread runs the
    // callback is seen here.
    std::atomic<bool> done = false;
    ObjectId id;
    room.createMessage(std::nullopt, ChatLocation{1.5, 2.5}, QString(), false, [&](ObjectId created) {
        id = created;
        done = true;
    });
    ASSERT_EVENTUALLY(done.load(), true, kLongWaitMs);
    ASSERT_TRUE(id);
    // 100 ms in which a send, if one were started, would have reached the recorder.
    tarnel::test::nothingHappensFor(100, "Nothing is sent of a message only created",
                                    [&] { return sentTo(QStringLiteral("2002@") + server().domain()).isEmpty(); });
    // Loads the row by the handed-over id in the main context, which shows the message was stored
    // and not only made.
    const auto message = context()->existing<QVMessage>(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dataType(), MessageDataType::Location);
    EXPECT_TRUE(sentTo(QStringLiteral("2002@") + server().domain()).isEmpty());
}

// The original has text, a coordinate and a reply id, and it is in another conversation. The copy
// keeps the first two, is marked forwarded, and answers nothing.
TEST_F(ChatRoomSendingTest, AForwardedLocationKeepsItsTextAndCoordinateButAnswersNothing)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-fwd")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(peer.jid().user);
    const QVMessagePtr original = QVMessage::newMessageWithUid(
        QString(), QStringLiteral("meet here"), nullptr, local().get(), false, QDateTime::currentDateTimeUtc(), true,
        MessageState::Sent, QStringLiteral("earlier"), from.get(), context(), false);
    original->setLatitude(48.85);
    original->setLongitude(2.35);
    ASSERT_TRUE(context()->save());
    // Setting coordinates is what makes this text message a Location message. The copy's type is
    // compared against it below.
    ASSERT_EQ(original->dataType(), MessageDataType::Location);

    QVKChatRoomManager room(to);
    room.forwardMessage(original.get());
    ASSERT_EVENTUALLY(sentTo(peer.bare()).isEmpty(), false, kLongWaitMs);
    const MessageStanza stanza = sentTo(peer.bare()).first();
    // The forward is a new message with a new id. The original's uid is not sent again.
    EXPECT_NE(stanza.elementID(), original->uid());
    EXPECT_TRUE(stanza.isForwarded());
    EXPECT_EQ(stanza.body(), "meet here");
    EXPECT_EQ(stanza.latitude(), 48.85);
    // The copy is found by the new id and must belong to the target conversation.
    const QVMessagePtr copy = QVMessage::messageWithUid(stanza.elementID(), local().get(), context());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->inConversation(), to);
    EXPECT_TRUE(copy->isForwarded().boolValue());
    EXPECT_TRUE(copy->replyTo().isEmpty());
    EXPECT_EQ(copy->dataType(), MessageDataType::Location);
    EXPECT_DOUBLE_EQ(copy->longitude().doubleValue(), 2.35);
}

// Forwarding a file that was never downloaded sends nothing and says why; plain text has no file to miss.
TEST_F(ChatRoomSendingTest, ForwardingWhatIsNotOnThisMachineSendsNothingAndSaysWhy)
{
    online();
    // Two conversations, so the originals sit apart from where the forwards would be stored.
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(QStringLiteral("2003"));
    struct Case {
        const char *what;
        QString fileName, mimeType;
        bool hasAttachment;
        int kind;
    };
    const QList<Case> cases{
        {"file never downloaded", QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), true,
         MessageDataType::File},
        {"image never downloaded", QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), true,
         MessageDataType::Image},
        {"plain text", QString(), QString(), false, MessageDataType::Text},
    };
    QList<QVMessagePtr> originals;
    for (const Case &c : cases) {
        const QVAttachmentPtr attachment =
            c.hasAttachment ? QVAttachment::attachmentWithFileName(c.fileName, c.mimeType, 0, context()) : nullptr;
        if (attachment)
            attachment->setHasThumbnail(c.kind == MessageDataType::Image);
        originals << QVMessage::newMessageWithUid(QString(), QStringLiteral("see this"), attachment.get(),
                                                  local().get(), true, QDateTime::currentDateTimeUtc(), true,
                                                  MessageState::New, QString(), from.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    // The count before forwarding. Any stored forward, failed or not, would raise it.
    const qint64 stored = context()->count(QVMessage::fetchRequest());
    LogCapture log;
    QVKChatRoomManager room(to);
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(originals[i]->dataType(), cases[i].kind);
        // Checks the precondition: no case has a local file. No file is written for the
        // attachments, and the text case has no attachment.
        ASSERT_FALSE(originals[i]->attachment() && originals[i]->attachment()->hasLocalFile());
        // A file that is not here is refused with the reason the user is shown, as an over-limit one is.
        QString refusal;
        // All three cases return false, and nothing is stored or sent afterwards. Only the two
        // cases with an attachment fill in the reason, and the text case leaves it empty.
        EXPECT_FALSE(room.forwardMessage(originals[i].get(), &refusal));
        EXPECT_EQ(refusal, cases[i].hasAttachment ? "This file is not on this computer, so it cannot be forwarded. "
                                                    "Download it first, then forward it."
                                                  : "");
    }
    // 200 ms in which a forward would have been stored or sent if one had started.
    tarnel::test::nothingHappensFor(200, "nothing is to happen: a send would be stored by now", [&] {
        return context()->count(QVMessage::fetchRequest()) == stored && sent->sent.isEmpty();
    });
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), stored);
    EXPECT_TRUE(sent->sent.isEmpty());
    // The file name is the user's as well, so it must not reach the log.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("report.pdf"))) << line.toStdString();
}

// A 40 x 30 picture encoded as JPEG.
QByteArray jpegBytes()
{
    // One solid colour at 40 × 30, written by Qt's JPEG writer. The tests use it both as a real
    // picture and to check that the stored copy keeps these dimensions.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return out;
}

QByteArray formatOf(const QString &path)
{
    // The format Qt detects for the file, or an empty name if it finds none.
    QImageReader reader(path);
    return reader.format();
}

// Two picked files with one text and one reply make exactly two attachment messages. Each carries
// the whole text and the reply id, and each is uploaded before its stanza is sent.
TEST_F(ChatRoomSendingTest, EveryFileIsOneAttachmentMessageCarryingTheWholeTextSentAfterItsUpload)
{
    online();
    acceptUploads();
    TestClient peer(server().newUser(QStringLiteral("crs-files")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    const QVMessagePtr answered = QVMessage::newMessageWithUid(
        QString(), QStringLiteral("question"), nullptr, local().get(), true, QDateTime::currentDateTimeUtc(), true,
        MessageState::Sent, QString(), conversation.get(), context(), false);
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);

    LogCapture log;
    room.sendMessage(QStringLiteral("both of these"),
                     {pickedFile(QStringLiteral("a.txt"), "first file"), pickedFile(QStringLiteral("b.bin"), "second")},
                     answered.get());
    // Read and written off the main thread, then stored.
    ASSERT_EVENTUALLY(conversation->messages().size(), 3, kLongWaitMs);
    std::vector<QVMessagePtr> made;
    for (const QVMessagePtr &m : conversation->messages())
        if (m != answered)
            made.push_back(m);
    ASSERT_EQ(made.size(), 2u); // and no text message
    // Sorted by size because the order in which they are stored is not checked here. "second" has
    // 6 bytes and "first file" has 10, so made[0] is b.bin and made[1] is a.txt, matching
    // contents.
    std::sort(made.begin(), made.end(),
              [](const QVMessagePtr &a, const QVMessagePtr &b) { return a->fileSize() < b->fileSize(); });
    const QList<QByteArray> contents{"second", "first file"};
    for (size_t i = 0; i < made.size(); ++i) {
        const QVMessagePtr &m = made[i];
        EXPECT_EQ(m->text(), "both of these");
        EXPECT_EQ(m->replyTo(), answered->uid());
        EXPECT_FALSE(m->isForwarded().boolValue());
        EXPECT_EQ(m->dataType(), MessageDataType::File);
        ASSERT_TRUE(m->attachment());
        // The attachment's size is that of the bytes picked, and the file at its local URL holds
        // exactly those bytes.
        EXPECT_EQ(m->attachment()->fileSize(), NumberValue(contents[int(i)].size()));
        QFile f(m->attachment()->localFileURL());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), contents[int(i)]);
    }

    // Uploaded, then sent by the chat manager under their own ids.
    ASSERT_EVENTUALLY(sentTo(peer.bare()).size(), 2, kLongWaitMs);
    QStringList sentIds;
    for (const MessageStanza &stanza : sentTo(peer.bare())) {
        sentIds << stanza.elementID();
        EXPECT_EQ(stanza.body(), "both of these");
        ASSERT_TRUE(stanza.attachment());
        // Every upload gets "srv-1" from acceptUploads, so this shows the stanza takes the id from
        // the upload reply.
        EXPECT_EQ(stanza.attachment()->fid, "srv-1");
        EXPECT_EQ(stanza.attachment()->fileName, "stored.bin"); // the name the server knows it by
    }
    // Both stored uids went out, in either order.
    EXPECT_TRUE(sentIds.contains(made[0]->uid()) && sentIds.contains(made[1]->uid()));
    // One upload request for each file.
    EXPECT_EQ(platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).size(), 2);
    for (const QVMessagePtr &m : made) {
        // The server id is written back onto the stored attachment, not only into the stanza.
        EXPECT_EQ(m->attachment()->fid(), "srv-1");
        EXPECT_TRUE(m->attachment()->hasLocalFile()); // the server's name does not move the sent file away
    }
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("both of these"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("a.txt"))) << line.toStdString();
    }
}

// Forwarding files that are on this machine makes new messages whose attachments are uploaded
// again. No new message reuses an original uid.
TEST_F(ChatRoomSendingTest, ForwardedFilesAndImagesOnThisMachineAreSentAgainAsNewAttachments)
{
    online();
    acceptUploads();
    TestClient peer(server().newUser(QStringLiteral("crs-forward")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(peer.jid().user);
    // Holds each original's name, type, bytes and the data type its message should have.
    struct Original {
        QString fileName, mimeType;
        QByteArray bytes;
        int kind;
    };
    const QList<Original> originals{
        {QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), QByteArray("%PDF-1.4 forwarded"),
         MessageDataType::File},
        {QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), jpegBytes(), MessageDataType::Image},
    };
    QList<QVMessagePtr> stored;
    for (const Original &o : originals) {
        const QVAttachmentPtr attachment = QVAttachment::attachmentWithFileName(o.fileName, o.mimeType, 0, context());
        attachment->setHasThumbnail(o.kind == MessageDataType::Image);
        stored << QVMessage::newMessageWithUid(QString(), QStringLiteral("look"), attachment.get(), local().get(),
                                               false, QDateTime::currentDateTimeUtc(), true, MessageState::New,
                                               QString(), from.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    for (int i = 0; i < originals.size(); ++i) {
        // Written after the save to the path each stored attachment gives for its local copy, so
        // hasLocalFile holds for both originals.
        QFile f(stored[i]->attachment()->localFileURL());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(originals[i].bytes) == originals[i].bytes.size());
    }

    QVKChatRoomManager room(to);
    for (const QVMessagePtr &m : stored)
        room.forwardMessage(m.get());
    ASSERT_EVENTUALLY(sentTo(peer.bare()).size(), 2, kLongWaitMs);
    // The target conversation holds exactly the two forwards and nothing else.
    const auto made = to->messages();
    ASSERT_EQ(made.size(), 2u);
    for (const QVMessagePtr &m : made) {
        SCOPED_TRACE(m->dataType());
        EXPECT_TRUE(m->isForwarded().boolValue());
        EXPECT_EQ(m->text(), "look");
        EXPECT_TRUE(m->replyTo().isEmpty());
        ASSERT_TRUE(m->attachment());
        EXPECT_TRUE(m->attachment()->hasLocalFile());
        // Each copy has a uid of its own, different from both originals.
        EXPECT_NE(m->uid(), stored[0]->uid());
        EXPECT_NE(m->uid(), stored[1]->uid());
    }
    for (const MessageStanza &stanza : sentTo(peer.bare())) {
        EXPECT_TRUE(stanza.isForwarded());
        EXPECT_EQ(stanza.body(), "look");
        EXPECT_TRUE(stanza.attachment());
    }
    // Both forwards are uploaded again, one request each.
    EXPECT_EQ(platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).size(), 2);
}

// A forward of a file over the platform's limit is refused as the composer refuses it: with its "too large"
// text, and nothing stored, uploaded or sent (no failed copy without a reason). A file within it still goes.
TEST_F(ChatRoomSendingTest, ForwardingAFileOverTheUploadLimitIsRefusedWithTheComposersReason)
{
    online();
    acceptUploads();
    // With "1" the limit is the 1 MB named in the refusal below. The Reset object removes the
    // setting when the test ends, also after a failed assertion.
    QVXMessageSettings::setString(QStringLiteral("1"), kMaxUploadFileSizeKey);
    struct Reset {
        ~Reset() { QVXMessageSettings::removeObjectForKey(kMaxUploadFileSizeKey); }
    } reset;
    TestClient peer(server().newUser(QStringLiteral("crs-toolarge")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(peer.jid().user);
    struct Original {
        QString fileName, mimeType;
        qint64 size;
    };
    const QList<Original> originals{
        {QStringLiteral("big.bin"), QStringLiteral("application/octet-stream"), 1024 * 1024 + 1},
        {QStringLiteral("small.bin"), QStringLiteral("application/octet-stream"), 1024 * 1024},
    };
    QList<QVMessagePtr> stored;
    for (const Original &o : originals) {
        const QVAttachmentPtr attachment = QVAttachment::attachmentWithFileName(o.fileName, o.mimeType, 0, context());
        stored << QVMessage::newMessageWithUid(QString(), QStringLiteral("take this"), attachment.get(), local().get(),
                                               false, QDateTime::currentDateTimeUtc(), true, MessageState::New,
                                               QString(), from.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    for (int i = 0; i < originals.size(); ++i) {
        QFile f(stored[i]->attachment()->localFileURL());
        // resize makes the file that long without writing any bytes.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(originals[i].size));
    }

    QVKChatRoomManager room(to);
    QString refusal;
    // Refused at once with the composer's text, as the return value and the reason show before
    // anything is waited for.
    EXPECT_FALSE(room.forwardMessage(stored[0].get(), &refusal));
    EXPECT_EQ(refusal, "This file is too large to send. Files can be up to 1 MB.");
    // 300 ms in which a stored, uploaded or sent forward would have shown up.
    tarnel::test::nothingHappensFor(300, "Nothing is stored, sent or uploaded of the refused forward", [&] {
        return to->messages().empty() && sentTo(peer.bare()).isEmpty()
            && platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).isEmpty();
    });
    EXPECT_TRUE(to->messages().empty());
    EXPECT_TRUE(sentTo(peer.bare()).isEmpty());
    EXPECT_TRUE(platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).isEmpty());

    // Cleared so that a reason left over from the first call cannot hide one set by this call.
    refusal.clear();
    EXPECT_TRUE(room.forwardMessage(stored[1].get(), &refusal));
    EXPECT_TRUE(refusal.isEmpty());
    ASSERT_EVENTUALLY(sentTo(peer.bare()).size(), 1, kLongWaitMs);
    // Only the second forward is stored, and it is marked forwarded.
    ASSERT_EQ(to->messages().size(), 1u);
    EXPECT_TRUE(to->messages().front()->isForwarded().boolValue());
}

// A file goes as an image only when its extension is an exact lower-case image extension and its
// bytes decode. Everything else goes as a file, unchanged and without a thumbnail.
TEST_F(ChatRoomSendingTest, OnlyExactImageExtensionsThatDecodeAreSentAsImages)
{
    online();
    const QByteArray jpeg = jpegBytes();
    const QByteArray notAnImage("this is no picture at all");
    struct Case {
        const char *what;
        QString fileName;
        QByteArray bytes;
        bool asImage;
    };
    const QList<Case> cases{
        {"upper-case extension", QStringLiteral("photo.JPG"), jpeg, false},
        {"lower-case extension", QStringLiteral("photo.jpg"), jpeg, true},
        {"png that does not decode", QStringLiteral("fake.png"), notAnImage, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh conversation per case ("300", "301", "302"), so each case's single message is
        // the only one in it.
        const QVConversationPtr conversation = conversationWith(QStringLiteral("30%1").arg(n++));
        ASSERT_TRUE(context()->save());
        QVKChatRoomManager room(conversation);
        // An empty but not null text. The stored text is "" rather than null, unlike the null text
        // of a location sent without text.
        room.sendMessage(QString(), {pickedFile(c.fileName, c.bytes)}, nullptr);
        ASSERT_EVENTUALLY(conversation->messages().size(), 1, kLongWaitMs);
        const auto messages = conversation->messages();
        ASSERT_EQ(messages.size(), 1u);
        const QVMessagePtr &m = messages.front();
        EXPECT_EQ(m->text(), QString(""));
        EXPECT_FALSE(m->text().isNull());
        const QVAttachmentPtr a = m->attachment();
        ASSERT_TRUE(a);
        EXPECT_EQ(m->dataType(), c.asImage ? MessageDataType::Image : MessageDataType::File);
        EXPECT_EQ(a->hasThumbnail(), NumberValue(c.asImage));
        EXPECT_EQ(a->attachmentType(), NumberValue(AttachmentType::File));
        EXPECT_EQ(a->fileName(), c.fileName);
        QFile full(a->localFileURL());
        ASSERT_TRUE(full.open(QIODevice::ReadOnly));
        const QByteArray stored = full.readAll();
        // The recorded size is that of the stored copy, whether that copy was written as an image
        // or as a file.
        EXPECT_EQ(a->fileSize(), NumberValue(stored.size()));
        // Both JPEG cases, including photo.JPG sent as a file, get their type from the bytes. The
        // fake .png has no such check.
        if (c.bytes == jpeg) {
            EXPECT_EQ(a->mimeType(), "image/jpeg"); // sniffed from the bytes, whatever the name says
        }
        if (c.asImage) {
            EXPECT_EQ(formatOf(a->localFileURL()), "jpeg");
            const QImage image(a->localFileURL());
            EXPECT_EQ(image.size(), QSize(40, 30));
            const QImage thumbnail(a->thumbnailFileURL());
            // A 200 × 200 thumbnail is made from the 40 × 30 picture, so its size does not follow
            // the source's.
            EXPECT_EQ(thumbnail.size(), QSize(200, 200));
            EXPECT_EQ(formatOf(a->thumbnailFileURL()), "jpeg");
        } else {
            // A file that is not sent as an image is stored byte for byte and gets no thumbnail
            // file.
            EXPECT_EQ(stored, c.bytes); // unchanged
            EXPECT_FALSE(QFile::exists(a->thumbnailFileURL()));
        }
    }
}

// If the attachment folders cannot be made, the message is still stored, then set to Failed and
// saved. Nothing is uploaded or sent for it.
TEST_F(ChatRoomSendingTest, AFileThatCannotBeWrittenLeavesItsMessageFailedAndNothingUploaded)
{
    online();
    acceptUploads();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    // A plain file where the attachment folders belong: no message folder can be made below it.
    const QString root = QVAttachment::attachmentRootDirectory();
    // Clears whatever earlier tests left there, so that the plain file can take the path.
    QDir(root).removeRecursively();
    // Makes sure the parent exists, so the plain file can be created at the root's own path.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(root).path()));
    // An empty plain file at the root path. Making any folder below it fails.
    QFile blocker(root);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    LogCapture log;
    QVKChatRoomManager room(conversation);
    room.sendMessage(QStringLiteral("lost"), {pickedFile(QStringLiteral("doc.txt"), "content")}, nullptr);
    ASSERT_EVENTUALLY(conversation->messages().size(), 1, kLongWaitMs);
    const auto messages = conversation->messages();
    ASSERT_EQ(messages.size(), 1u);
    // The message is stored first and fails afterwards, so its state is waited for separately.
    ASSERT_EVENTUALLY(messages.front()->state().intValue(), MessageState::Failed, kLongWaitMs);
    // The failure is logged under this text, without the file's content or name being checked
    // here.
    EXPECT_TRUE(log.contains(QStringLiteral("save file fail")));
    tarnel::test::nothingHappensFor(200, "Nothing is uploaded or sent of the failed message", [&] {
        return platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).isEmpty()
            && sent->sent.isEmpty() && !context()->hasChanges();
    });
    EXPECT_TRUE(platform.requests(FakePlatformServer::restPath(QStringLiteral("post/im/attachment/"))).isEmpty());
    EXPECT_TRUE(sent->sent.isEmpty());
    // Saved as failed, not only in memory.
    EXPECT_FALSE(context()->hasChanges());
}

// A file of many megabytes, no two neighbouring pieces alike.
QByteArray largeFileBytes(int mebibytes)
{
    // The length is mebibytes shifted by 20, so 24 gives 25,165,824 bytes. The cast to qsizetype
    // comes before the shift, so the shift is done in that type.
    QByteArray out(qsizetype(mebibytes) << 20, Qt::Uninitialized);
    // A nonzero 32-bit state. A xorshift step never turns it into zero, so the bytes never settle
    // into a run of zeros.
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // One xorshift32 step with shifts 13, 17 and 5 for every byte.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Each byte is the low byte of the new state.
        out[i] = char(x);
    }
    return out;
}

// While the worker pool is held, sending three files and then a text stores nothing. Once it is
// released, the four messages are stored in the order they were sent.
TEST_F(ChatRoomSendingTest, PickedFilesAreReadOffTheMainThreadAndStoredInTheOrderTheyWereSent)
{
    online();
    acceptUploads();
    TestClient peer(server().newUser(QStringLiteral("crs-large")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    ASSERT_TRUE(context()->save());
    const QByteArray large = largeFileBytes(24);
    const QUrl big = pickedFile(QStringLiteral("archive.bin"), large);
    const QUrl small = pickedFile(QStringLiteral("note.txt"), "small one");
    const QUrl picture = pickedFile(QStringLiteral("photo.jpg"), jpegBytes());
    QVKChatRoomManager room(conversation);
    {
        // Holds the pool's workers until release(). holding() confirms they are blocked before
        // anything is sent.
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        room.sendMessage(QStringLiteral("files"), {big, small, picture}, nullptr);
        // Sent after the files. The check below shows it is not stored ahead of them while they
        // are still unread.
        room.sendMessage(QStringLiteral("after the files"), std::nullopt, QString(), false);
        // Nothing was read on this thread: no message and no file yet, and the text waits behind the files.
        EXPECT_TRUE(conversation->messages().empty());
        EXPECT_EQ(context()->count(QVMessage::fetchRequest()), 0);
        // Released inside the scope. The held object still ends with the scope.
        held.release();
    }
    // Four messages: one for each file and one for the text.
    ASSERT_EVENTUALLY(conversation->messages().size(), 4, kLongWaitMs);
    const auto stored = conversation->messages();
    std::vector<QVMessagePtr> made(stored.begin(), stored.end());
    // Stored in the order they were sent: ids are handed out as rows are made.
    std::sort(made.begin(), made.end(),
              [](const QVMessagePtr &a, const QVMessagePtr &b) { return a->objectID().row < b->objectID().row; });
    // The first three rows have attachments in picking order, and the fourth is the plain text.
    ASSERT_TRUE(made[0]->attachment() && made[1]->attachment() && made[2]->attachment());
    EXPECT_EQ(made[0]->attachment()->fileName(), "archive.bin");
    EXPECT_EQ(made[1]->attachment()->fileName(), "note.txt");
    EXPECT_EQ(made[2]->attachment()->fileName(), "photo.jpg");
    EXPECT_EQ(made[2]->dataType(), MessageDataType::Image);
    EXPECT_EQ(made[3]->text(), "after the files");
    EXPECT_FALSE(made[3]->attachment());

    // 24 << 20 is 25,165,824 bytes, the length of large.
    EXPECT_EQ(made[0]->attachment()->fileSize(), NumberValue(24 << 20));
    // Arbitrary bytes named .bin are stored as application/octet-stream.
    EXPECT_EQ(made[0]->attachment()->mimeType(), "application/octet-stream");
    QFile copy(made[0]->attachment()->localFileURL());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // Compared with == inside EXPECT_TRUE, so a failure prints the short message and not 24 MiB of
    // bytes on both sides.
    EXPECT_TRUE(copy.readAll() == large) << "the copy differs from the picked file";
    // The picture among the files still gets its 200 × 200 thumbnail after the large file is read.
    EXPECT_EQ(QImage(made[2]->attachment()->thumbnailFileURL()).size(), QSize(200, 200));
    // The text goes out too, once stored after the files.
    EXPECT_EVENTUALLY(idsSentTo(peer.bare()), testing::Contains(made[3]->uid()), kLongWaitMs);
}

// Destroying the room and removing the picked file while the pool is held still lets the file be
// sent. The stored copy holds the original bytes.
TEST_F(ChatRoomSendingTest, AFileSentAsTheRoomClosesAndRemovedAtOnceStillGoesWithItsContent)
{
    online();
    acceptUploads();
    TestClient peer(server().newUser(QStringLiteral("crs-closed")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    ASSERT_TRUE(context()->save());
    const QByteArray bytes = largeFileBytes(2);
    const QUrl file = pickedFile(QStringLiteral("pasted.png"), bytes); // no picture: goes as a file
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        // Held in a unique_ptr so that the room can be destroyed in the middle of the scope,
        // before the pool is released.
        auto room = std::make_unique<QVKChatRoomManager>(conversation);
        room->sendMessage(QStringLiteral("bye"), {file}, nullptr);
        // The room goes and the composer removes what it pasted, before a worker reads a byte.
        room.reset();
        // The picked file must still exist at this point. Its removal is asserted, and only then
        // are the workers let go.
        ASSERT_TRUE(QFile::remove(file.toLocalFile()));
        held.release();
    }
    // One stanza arrives for the file even though the room is gone.
    ASSERT_EVENTUALLY(sentTo(peer.bare()).size(), 1, kLongWaitMs);
    ASSERT_EQ(conversation->messages().size(), 1u);
    const QVAttachmentPtr attachment = conversation->messages().front()->attachment();
    ASSERT_TRUE(attachment);
    // 2 MiB, that is 2,097,152 bytes, the length of bytes.
    EXPECT_EQ(attachment->fileSize(), NumberValue(bytes.size()));
    QFile copy(attachment->localFileURL());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll() == bytes);
}

// If the chat manager is stopped before a worker reads the picked file, no message is stored and
// no message folder is left in the attachment root.
TEST_F(ChatRoomSendingTest, AFileReadAfterTheChatManagerStoppedStoresNothingAndLeavesNoFile)
{
    QVChatManager &manager = online();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    // The message count before the send. It must be the same afterwards.
    const qint64 before = context()->count(QVMessage::fetchRequest());
    const QString root = QVAttachment::attachmentRootDirectory();
    // The folder names before the send. Any folder made for the late send must be gone again
    // afterwards.
    const QStringList foldersBefore = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        QVKChatRoomManager room(conversation);
        room.sendMessage(QStringLiteral("too late"), {pickedFile(QStringLiteral("late.txt"), "late")}, nullptr);
        // Stopped while the pool is still held, so the worker reads the file only after the
        // manager has stopped.
        manager.stop();
        held.release();
    }
    // Waits until the folders match the earlier list again, since a folder made for the send may
    // be removed later.
    EXPECT_EVENTUALLY(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot), foldersBefore, kLongWaitMs);
    // 200 ms in which a late store of the abandoned message would still be counted.
    tarnel::test::nothingHappensFor(200, "Nothing is stored of the abandoned send",
                                    [&] { return context()->count(QVMessage::fetchRequest()) == before; });
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), before);
}

} // namespace
