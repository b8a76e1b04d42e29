// Text a peer or a server chose, in every place where Qt (or the desktop's notification server) decides by
// itself whether a text is markup: tooltips, item models' tooltips, a message box's informative text, a
// notification's body. Each place must show the text exactly as it came: `<img src="…">` there would load a
// local file (a FIFO blocks the window in open()), `<b>` would change what the user reads.
//
// What a user sees is read the way the widget reads it: a tooltip and an automatic label take a text for rich
// text when Qt::mightBeRichText says so; a notification server that lists "body-markup" always does.
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "support/RecordingNotificationServer.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "ui/chat/common/ConversationRowText.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/details/ChatDetails.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/PlainText.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// A picture on disk that a rich reading would load, markup, an entity and a character Qt escapes.
QString hostileText(const QString &picture)
{
    return QStringLiteral("<img src=\"%1\"> <b>bold</b> &amp; \"q\" a<br>b").arg(picture);
}

// What a reader of `text` shows when it reads markup.
QString shownAsMarkup(const QString &text)
{
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// What a tooltip (or a label in Qt::AutoText) shows for `text`.
QString shownByGuessing(const QString &text)
{
    return Qt::mightBeRichText(text) ? shownAsMarkup(text) : text;
}

// What a label shows, by its format.
QString shownByLabel(const QLabel *label)
{
    switch (label->textFormat()) {
    case Qt::PlainText: return label->text();
    case Qt::RichText: return shownAsMarkup(label->text());
    default: return shownByGuessing(label->text());
    }
}

// The labels of a message box that show text (the icon's label shows a picture).
QStringList shownByBox(const QMessageBox *box)
{
    QStringList out;
    for (const QLabel *label : box->findChildren<QLabel *>())
        if (label->pixmap().isNull() && !label->text().isEmpty())
            out << shownByLabel(label);
    return out;
}

class PeerTextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        picture = QDir(folder.path()).filePath(QStringLiteral("p.png"));
        hostile = hostileText(picture);
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("peer.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
    }
    void TearDown() override
    {
        database.reset();
        drainEvents();
    }
    Context &main() { return *database->persistenceController()->mainContext(); }

    QTemporaryDir folder;
    QString picture;
    QString hostile;
    std::shared_ptr<QVChatDatabaseManager> database;
};

TEST_F(PeerTextTest, EveryPlaceShowsPeerTextAsItCame)
{
    // What a place shows, read as the widget reads it, beside the text the peer sent.
    using Shown = std::vector<std::pair<QString, QString>>;
    struct Place {
        const char *name;
        std::function<Shown()> shown;
    };
    const auto sent = [&](const QStringList &shown) {
        Shown out;
        for (const QString &text : shown)
            out.emplace_back(text, hostile);
        return out;
    };
    const std::vector<Place> places{
        {"the reply panel's tooltip (a quoted message)",
         [&] {
             auto peer = main().insert<QVContact>();
             peer->setUserId(QStringLiteral("2002"));
             peer->setTargetUserIdToSendMsg(QStringLiteral("2002"));
             peer->setNickname(QStringLiteral("Bea"));
             auto chat = main().insert<QVConversation>();
             chat->setLocalContact(database->localContact().get());
             chat->setRemoteContact(peer.get());
             auto m = main().insert<QVMessage>();
             m->setUid(QStringLiteral("quoted"));
             m->setText(hostile);
             m->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)));
             m->setIsIncoming(true);
             m->setIsRead(true);
             m->setSenderContact(peer.get());
             m->setInConversation(chat.get());
             EXPECT_TRUE(main().save());
             QVKChatRoomViewController screen;
             screen.resize(500, 400);
             ChatRoom::Sources sources;
             sources.databaseManager = database;
             screen.setSources(sources);
             screen.show();
             EXPECT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
             screen.loadConversation(chat);
             screen.room().setReplyMessage(screen.room().window()->messageWith(QStringLiteral("quoted")));
             const Shown out = sent({shownByGuessing(screen.replyMessageLabel()->toolTip()),
                                     shownByLabel(screen.replyMessageLabel())});
             // The draft keeps the reply target: leave none behind for the next start.
             chat->setDraftReplyToMessageUid(QString());
             return out;
         }},
        {"a group member's tooltip (the member's id)",
         [&] {
             auto member = QVContact::contactWithUserId(hostile, QString(), &main(), true);
             auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g1"), QString(),
                                                                            database->localContact().get(), &main(), true);
             group->setRoomName(QStringLiteral("Crew"));
             group->setParticipants({member});
             EXPECT_TRUE(main().save());
             ChatDetails details;
             GroupMemberModel members(&details);
             ChatDetails::Sources sources;
             sources.databaseManager = database;
             details.setSources(sources);
             details.setConversation(group);
             EXPECT_EVENTUALLY(members.rowCount(), 1);
             return sent({shownByGuessing(members.index(0).data(Qt::ToolTipRole).toString())});
         }},
        {"a pending attachment's tooltip (a file a peer named)",
         [&] {
             // A file name cannot hold "/": the peer's markup without it.
             const QString name = QStringLiteral("<img src=p.png> <b>bold &amp; a<br>b.txt");
             PendingAttachmentModel model;
             model.setURLs({QUrl::fromLocalFile(QDir(folder.path()).filePath(name))});
             return Shown{{shownByGuessing(model.index(0).data(Qt::ToolTipRole).toString()), name}};
         }},
        {"the sign-in failure's reason (a server's message)",
         [&] {
             QVKLoginViewController screen;
             emit screen.form().failed(hostile);
             QMessageBox *box = screen.openAlert();
             EXPECT_NE(box, nullptr);
             QStringList out = box ? shownByBox(box) : QStringList();
             out.removeAll(QStringLiteral("Login Fail"));
             if (box)
                 box->done(0);
             return sent(out);
         }},
    };
    // The picture a rich reading would load: present, so loading it would show as an object in the text.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture, "PNG"));
    for (const Place &place : places) {
        SCOPED_TRACE(place.name);
        const Shown shown = place.shown();
        ASSERT_FALSE(shown.empty());
        for (const auto &[text, expected] : shown)
            EXPECT_EQ(text, expected);
    }
}

// Text a peer chose that reorders (a U+202E, a right-to-left name) reads as a whole of its own wherever it is set
// among the program's words, as in its bubble: a preview's "📎", a group preview's "name: ", a title made of names,
// a notification. It is isolated (U+2068 … U+2069); a file's name loses its reordering characters, as its bubble
// shows it ("report\u202Efdp.sh" is a ".sh", never "reporths.pdf").
TEST_F(PeerTextTest, PeerTextAmongTheProgramsOwnWordsIsIsolated)
{
    const QString override = QStringLiteral("abc\u202Edef");
    const QString overridden = QStringLiteral("\u2068abc\u202Edef\u2069");
    auto peer = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main(), true);
    peer->setNickname(QStringLiteral("Bea\u202E"));
    auto cai = QVContact::contactWithUserId(QStringLiteral("2003"), QString(), &main(), true);
    cai->setNickname(QStringLiteral("Cai"));
    auto person = main().insert<QVConversation>();
    person->setLocalContact(database->localContact().get());
    person->setRemoteContact(peer.get());
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g-bidi"), QString(),
                                                                   database->localContact().get(), &main(), true);
    group->setParticipants({peer, cai});
    int n = 0;
    // A message of the peer into a conversation; a file's when `file` is set (its body is its name).
    const auto says = [&](const QVConversationPtr &in, const QString &text, bool file) {
        auto m = main().insert<QVMessage>();
        m->setUid(QStringLiteral("bidi-%1").arg(++n));
        m->setText(text);
        m->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)).addSecs(n));
        m->setIsIncoming(true);
        m->setSenderContact(peer.get());
        m->setInConversation(in.get());
        if (file) {
            auto a = QVAttachment::attachmentWithFileName(text, "application/octet-stream", 0, &main());
            a->setAttachmentType(AttachmentType::File);
            m->setAttachment(a.get());
        }
        in->setLastMessage(m.get());
        EXPECT_TRUE(main().save());
        return m;
    };
    struct Place {
        const char *name;
        std::function<QString()> shown;
        QString expected;
    };
    const std::vector<Place> places{
        {"the conversation list's preview of a file",
         [&] {
             says(person, QStringLiteral("report\u202Efdp.sh"), true);
             return chatlist::rowPreviewText(*person);
         },
         QStringLiteral("📎reportfdp.sh")},
        {"the conversation list's preview of a text",
         [&] {
             says(person, override, false);
             return chatlist::rowPreviewText(*person);
         },
         overridden},
        {"the conversation list's preview of a location with a text",
         [&] {
             auto m = says(person, override, false);
             m->setLatitude(52.1);
             m->setLongitude(4.3);
             EXPECT_TRUE(main().save());
             return chatlist::rowPreviewText(*person);
         },
         QStringLiteral("📍") + overridden},
        {"a group's preview: the sender's name and the text",
         [&] {
             says(group, override, false);
             return chatlist::rowPreviewText(*group);
         },
         QStringLiteral("\u2068Bea\u202E\u2069: ") + overridden},
        {"a group's detail text (the main search, a notification)",
         [&] {
             says(group, override, false);
             return group->detailText();
         },
         QStringLiteral("\u2068Bea\u202E\u2069: ") + overridden},
        {"a group's title made of its members' names", [&] { return group->displayGroupName(); },
         QStringLiteral("\u2068Bea\u202E\u2069, Cai")},
        {"a notification's body for a group",
         [&] {
             const auto m = says(group, override, false);
             const auto note = ChatNotifications::notificationFor(*m);
             return note ? note->subtitle : QStringLiteral("no notification");
         },
         QStringLiteral("\u2068Bea\u202E\u2069: ") + overridden},
        {"a notification's title for a group without a name",
         [&] {
             const auto m = says(group, override, false);
             const auto note = ChatNotifications::notificationFor(*m);
             return note ? note->title : QStringLiteral("no notification");
         },
         QStringLiteral("\u2068Bea\u202E\u2069, Cai")},
        {"a notification's body for a file",
         [&] {
             const auto m = says(person, QStringLiteral("report\u202Efdp.sh"), true);
             const auto note = ChatNotifications::notificationFor(*m);
             return note ? note->subtitle : QStringLiteral("no notification");
         },
         QStringLiteral("📎reportfdp.sh")},
    };
    for (const Place &place : places) {
        SCOPED_TRACE(place.name);
        EXPECT_EQ(place.shown(), place.expected);
    }
}

// The body of a notification: a server that reads markup gets the text escaped, one that does not gets it as
// it is (escaped, it would show "&lt;").
TEST_F(PeerTextTest, ANotificationBodyShowsAsItCameWhetherTheServerReadsMarkupOrNot)
{
    TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "dbus-daemon");
    SecretServiceSession session;
    ASSERT_TRUE(session.start(SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
    const struct Case {
        bool markup;
    } cases[] = {{true}, {false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.markup ? "body-markup" : "plain bodies");
        const QString connection = QStringLiteral("tarnel-peer-text-%1").arg(n++);
        {
            QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), connection);
            ASSERT_TRUE(bus.isConnected());
            QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
            if (c.markup)
                capabilities << QStringLiteral("body-markup");
            RecordingNotificationServer desktop(session.busAddress(), capabilities);
            ASSERT_TRUE(desktop.isServing());
            DesktopNotifications notifications(bus);
            notifications.setApplicationActive([] { return true; });
            DesktopNotification note;
            note.identifier = QStringLiteral("n1");
            note.title = QStringLiteral("Bea");
            note.subtitle = hostile;
            notifications.add(note);
            ASSERT_EVENTUALLY(desktop.shown().size(), 1u);
            const QString body = desktop.shown().front().body;
            EXPECT_EQ(c.markup ? shownAsMarkup(body) : body, hostile);
        }
        QDBusConnection::disconnectFromBus(connection);
    }
}

// The tooltip form: the text character for character, lines kept, and no tooltip for no text.
TEST(PlainTextToolTip, KeepsTheTextAndItsLines)
{
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {QStringLiteral("a < b"), QStringLiteral("a < b")},
        {QStringLiteral("<qt>x</qt>"), QStringLiteral("<qt>x</qt>")},
        {QStringLiteral("one\ntwo"), QStringLiteral("one\ntwo")},
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString tip = PlainText::toolTip(c.text);
        EXPECT_EQ(c.text.isEmpty() ? tip : shownByGuessing(tip), c.shown);
    }
}

} // namespace
