// The chat room in its window: the message list reached from the keyboard alone (the focus comes to the list by
// Tab or Shift+Tab with no message chosen, and what the user then answers with Reply is a message they see), the
// window minimised (what arrives meanwhile is unread until the window is back), and the conversation's row beside
// it following the draft typed or cleared in the composer.
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreQueries.h"
#include "ui/chat/list/ChatList.h"
#include "support/TestKit.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/MessageWindowModel.h"

#include <QApplication>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

class ChatRoomWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("keys.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        Context &main = *database->persistenceController()->mainContext();
        auto remote = main.insert<QVContact>();
        remote->setUserId(QStringLiteral("2002"));
        remote->setTargetUserIdToSendMsg(QStringLiteral("2002"));
        chat = main.insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(remote.get());
        // 60 messages "k000" … "k059", a minute apart: far more than the list shows at once.
        for (int i = 0; i < 60; ++i) {
            auto m = main.insert<QVMessage>();
            m->setUid(QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')));
            m->setText(QStringLiteral("line %1").arg(i));
            m->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)).addSecs(60 * i));
            m->setIsIncoming(true);
            m->setIsRead(true);
            m->setSenderContact(remote.get());
            m->setInConversation(chat.get());
            chat->setLastMessage(m.get());
        }
        ASSERT_TRUE(main.save());
    }
    // The room in a window of its own, active, at the conversation's end.
    testing::AssertionResult show(QVKChatRoomViewController &screen)
    {
        screen.resize(500, 400);
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        screen.setSources(sources);
        screen.show();
        screen.activateWindow();
        if (!QTest::qWaitForWindowActive(&screen, tarnel::test::kStateWaitMs))
            return testing::AssertionFailure() << "the room's window never became active";
        screen.loadConversation(chat);
        QScrollBar *bar = screen.messageOutlineView()->verticalScrollBar();
        return waitFor(
            "the list at its end", [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, true);
    }
    Context &main() { return *database->persistenceController()->mainContext(); }
    // Another conversation of n read messages "<prefix>000" …, with a peer of its own.
    QVConversationPtr conversationWith(const QString &peer, const QString &prefix, int n)
    {
        auto remote = main().insert<QVContact>();
        remote->setUserId(peer);
        remote->setTargetUserIdToSendMsg(peer);
        auto conversation = main().insert<QVConversation>();
        conversation->setLocalContact(database->localContact().get());
        conversation->setRemoteContact(remote.get());
        for (int i = 0; i < n; ++i) {
            auto m = main().insert<QVMessage>();
            m->setUid(prefix + QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')));
            m->setText(QStringLiteral("%1 line %2").arg(prefix).arg(i));
            m->setTime(QDateTime(QDate(2026, 3, 11), QTime(12, 0)).addSecs(60 * i));
            m->setIsIncoming(true);
            m->setIsRead(true);
            m->setSenderContact(remote.get());
            m->setInConversation(conversation.get());
            conversation->setLastMessage(m.get());
        }
        return conversation;
    }
    QVMessagePtr messageWith(const QString &uid)
    {
        for (const auto &m : main().fetchAs<QVMessage>(QVMessage::fetchRequest()))
            if (m->uid() == uid)
                return m;
        return nullptr;
    }
    qint64 unread() { return main().count(queries::unreadMessagesInConversation(chat->objectID())); }

    void TearDown() override
    {
        chat.reset();
        database.reset();
        drainEvents();
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr chat;
};

TEST_F(ChatRoomWindowTest, ARowTheFocusReachedByTabIsNoChoiceAndReplyAnswersWhatIsInView)
{
    QVKChatRoomViewController screen;
    ASSERT_TRUE(show(screen));
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    QAction *reply = nullptr;
    for (QAction *action : list->actions())
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_R))
            reply = action;
    ASSERT_TRUE(reply);

    struct Case {
        const char *name;
        Qt::Key key;                 // pressed until the list has the focus
        QWidget *(*from)(QVKChatRoomViewController &);
    };
    const Case cases[] = {
        {"Tab from the title bar", Qt::Key_Tab,
         [](QVKChatRoomViewController &s) -> QWidget * {
             return s.findChild<QToolButton *>(QStringLiteral("showMediaGallery"));
         }},
        {"Shift+Tab from the composer", Qt::Key_Backtab,
         [](QVKChatRoomViewController &s) -> QWidget * { return s.messageTextView(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget *start = c.from(screen);
        ASSERT_TRUE(start);
        start->setFocus(Qt::OtherFocusReason);
        ASSERT_EVENTUALLY(QApplication::focusWidget() == start, true);
        for (int i = 0; i < 12 && QApplication::focusWidget() != list; ++i)
            QTest::keyClick(QApplication::focusWidget(), c.key);
        ASSERT_EQ(QApplication::focusWidget(), list) << "the keyboard reaches the message list";
        EXPECT_FALSE(list->currentIndex().isValid())
            << "no message chosen, not " << list->currentIndex().data(MessageWindowModel::UidRole).toString().toStdString();
        EXPECT_EQ(bar->value(), bar->maximum()) << "the list stays where the user reads";

        // Ctrl+R with nothing chosen answers nothing.
        QTest::keyClick(list, Qt::Key_R, Qt::ControlModifier);
        EXPECT_EQ(screen.room().replyMessage(), nullptr);

        // Up chooses the newest message in view, and Ctrl+R answers it.
        QTest::keyClick(list, Qt::Key_Up);
        EXPECT_EQ(list->currentIndex().data(MessageWindowModel::UidRole).toString(), QStringLiteral("k059"));
        QTest::keyClick(list, Qt::Key_R, Qt::ControlModifier);
        ASSERT_TRUE(screen.room().replyMessage());
        EXPECT_EQ(screen.room().replyMessage()->uid(), QStringLiteral("k059"));

        // For the next case, nothing chosen again (as a newly opened room has it).
        screen.room().setReplyMessage(nullptr);
        screen.loadConversation(nullptr);
        screen.loadConversation(chat);
        ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum() && !list->currentIndex().isValid(),
                          true);
    }
}

// With nothing chosen, the list's other moves start from what the user sees too: End goes to the newest message,
// never from the oldest loaded row that Qt would start from.
TEST_F(ChatRoomWindowTest, PageKeysHomeAndEndWithNothingChosenMoveFromWhatIsInView)
{
    QVKChatRoomViewController screen;
    ASSERT_TRUE(show(screen));
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    struct Case {
        Qt::Key key;
        const char *chosen; // null: any message in view
        int atEnd;          // -1: wherever the page took the list
    };
    for (const Case &c : {Case{Qt::Key_End, "k059", 1}, Case{Qt::Key_PageDown, nullptr, -1},
                          Case{Qt::Key_PageUp, nullptr, -1}, Case{Qt::Key_Home, "k000", 0}}) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        screen.loadConversation(nullptr);
        screen.loadConversation(chat);
        ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true);
        list->setFocus(Qt::TabFocusReason);
        ASSERT_FALSE(list->currentIndex().isValid());
        QTest::keyClick(list, c.key);
        const QModelIndex current = list->currentIndex();
        ASSERT_TRUE(current.isValid());
        if (c.chosen) {
            EXPECT_EQ(current.data(MessageWindowModel::UidRole).toString(), QString::fromLatin1(c.chosen));
        }
        EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(current))) << "in view";
        if (c.key != Qt::Key_Home) {
            EXPECT_NE(current.data(MessageWindowModel::UidRole).toString(), QStringLiteral("k000")) << "not the oldest";
        }
        if (c.atEnd >= 0) {
            EXPECT_EQ(bar->value() == bar->maximum(), c.atEnd == 1);
        }
    }
}

// A message chosen before that has since gone out of view (the list moved on: messages came, the user scrolled)
// is no choice either when the keyboard comes back to the list: Up chooses from what is in view, so Ctrl+R never
// answers a message the user cannot see.
TEST_F(ChatRoomWindowTest, AMessageChosenThatWentOutOfViewIsNoChoiceWhenTheKeyboardComesBack)
{
    QVKChatRoomViewController screen;
    ASSERT_TRUE(show(screen));
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    screen.loadConversation(chat);
    ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true);
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Home);
    ASSERT_EQ(list->currentIndex().data(MessageWindowModel::UidRole).toString(), QStringLiteral("k000"));

    // The keyboard goes to the composer, the list back to its newest messages, and the keyboard to the list.
    screen.messageTextView()->setFocus(Qt::TabFocusReason);
    bar->setValue(bar->maximum());
    ASSERT_FALSE(list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
    list->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(list, Qt::Key_Up);
    const QModelIndex chosen = list->currentIndex();
    ASSERT_TRUE(chosen.isValid());
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(chosen)))
        << "Up chose " << chosen.data(MessageWindowModel::UidRole).toString().toStdString() << ", out of view";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the list left where the user reads";
    QTest::keyClick(list, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(screen.room().replyMessage());
    EXPECT_EQ(screen.room().replyMessage()->uid(), chosen.data(MessageWindowModel::UidRole).toString());
}

// Qt calls a minimised window visible: what arrives while it is minimised is unread (and badged) until the window
// comes back.
TEST_F(ChatRoomWindowTest, WhatArrivesWhileTheWindowIsMinimisedIsReadWhenItComesBack)
{
    QVKChatRoomViewController screen;
    ASSERT_TRUE(show(screen));
    screen.showMinimized();
    ASSERT_TRUE(screen.isMinimized());
    const QVContactPtr remote = chat->remoteContact();
    for (int i = 0; i < 3; ++i) {
        auto m = main().insert<QVMessage>();
        m->setUid(QStringLiteral("away-%1").arg(i));
        m->setText(QStringLiteral("while minimised"));
        m->setTime(QDateTime(QDate(2026, 3, 11), QTime(9, i)));
        m->setIsIncoming(true);
        m->setIsRead(false);
        m->setSenderContact(remote.get());
        m->setInConversation(chat.get());
    }
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(screen.room().messages()->rowCount(), 63);
    // The marks would come in the pass after the store announced the messages.
    drainEvents();
    drainEvents();
    EXPECT_EQ(unread(), 3) << "nothing was seen in the minimised window";

    screen.showNormal();
    EXPECT_EVENTUALLY(unread(), 0) << "read once the window is back";
}

// A room opened and left in the same pass of the loop (the user clicks the conversation, then another tab, and
// both clicks are handled at once because the loop was busy a moment) is placed as a room opened in view is: at
// its end, or at the message it was opened at. The list still held the place of the conversation shown before
// (scrolled up) when the room went out of view, before its first layout.
TEST_F(ChatRoomWindowTest, ARoomLeftBeforeItsFirstLayoutIsAtItsEndOrItsTargetWhenTheUserComesBack)
{
    const QVConversationPtr second = conversationWith(QStringLiteral("2003"), QStringLiteral("s"), 80);
    const QVConversationPtr third = conversationWith(QStringLiteral("2004"), QStringLiteral("t"), 70);
    ASSERT_TRUE(main().save());

    // The room and another tab in one window, as the main window holds them.
    QStackedWidget window;
    auto *screen = new QVKChatRoomViewController;
    auto *history = new QWidget;
    window.addWidget(screen);
    window.addWidget(history);
    window.resize(500, 400);
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    screen->setSources(sources);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kStateWaitMs));
    QListView *list = screen->messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();

    enum class Away { tab, minimised, tray, details, anotherAtOnce };
    struct Case {
        const char *name;
        Away away;
        const char *target;  // the message the room is opened at (none: its end)
        const char *current; // what the user finds current when back (none: the list at its end)
        const char *shown;   // the conversation's first message uid letter the user finds listed
    };
    const Case cases[] = {
        {"another tab", Away::tab, nullptr, nullptr, "s"},
        {"another tab, opened at a hit", Away::tab, "s020", "s020", "s"},
        {"the window minimised", Away::minimised, nullptr, nullptr, "s"},
        {"the window minimised, opened at a hit", Away::minimised, "s020", "s020", "s"},
        {"the window closed to the tray", Away::tray, nullptr, nullptr, "s"},
        {"the window closed to the tray, opened at a hit", Away::tray, "s020", "s020", "s"},
        {"the details over it", Away::details, nullptr, nullptr, "s"},
        {"the details over it, opened at a hit", Away::details, "s020", "s020", "s"},
        {"another conversation opened at once", Away::anotherAtOnce, nullptr, nullptr, "t"},
        {"another conversation opened at once, the first at a hit", Away::anotherAtOnce, "s020", nullptr, "t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Before: the first conversation, the reader well above its end.
        screen->loadConversation(chat);
        ASSERT_EVENTUALLY(bar->maximum() > 400 && bar->value() == bar->maximum(), true)
            << "the bar at " << bar->value() << " of " << bar->maximum();
        bar->setValue(bar->maximum() / 3);
        ASSERT_LT(bar->value(), bar->maximum() - 400);
        drainEvents();

        // One pass: the room opened, and out of view at once.
        screen->loadConversation(second, c.target ? messageWith(QString::fromLatin1(c.target)) : nullptr);
        switch (c.away) {
        case Away::tab: window.setCurrentWidget(history); break;
        case Away::minimised: window.showMinimized(); break;
        case Away::tray: window.hide(); break;
        case Away::details: screen->presentDetails(); break;
        case Away::anotherAtOnce: screen->loadConversation(third); break;
        }
        // Away: what the opening queued runs meanwhile.
        ASSERT_EVENTUALLY(screen->room().rows() && screen->room().rows()->rowCount() > 60, true);
        drainEvents();
        drainEvents();

        switch (c.away) {
        case Away::tab: window.setCurrentWidget(screen); break;
        case Away::minimised:
        case Away::tray:
            window.showNormal();
            window.activateWindow();
            break;
        case Away::details: {
            QPointer<QWidget> sheet = screen->presentedSheet();
            ASSERT_TRUE(sheet);
            QTest::keyClick(sheet->focusWidget() ? sheet->focusWidget() : sheet.data(), Qt::Key_Escape);
            ASSERT_EVENTUALLY(sheet.isNull(), true) << "Esc closes the details";
            break;
        }
        case Away::anotherAtOnce: break;
        }
        ASSERT_TRUE(list->isVisible());
        ASSERT_EQ(list->model()->index(list->model()->rowCount() - 1, 0).data(MessageWindowModel::UidRole)
                      .toString()
                      .left(1),
                  c.shown);
        if (c.current) {
            EXPECT_EVENTUALLY(list->currentIndex().data(MessageWindowModel::UidRole).toString(),
                              QString::fromLatin1(c.current))
                << "the hit the room was opened at";
            EXPECT_EVENTUALLY(list->viewport()->rect().contains(list->visualRect(list->currentIndex())), true)
                << "the hit in view";
            EXPECT_EQ(screen->room().targetMessageUid(), QString()) << "shown: held no longer";
        } else {
            EXPECT_EVENTUALLY(bar->maximum() > 400 && bar->value() == bar->maximum(), true)
                << "the end, as a room opened in view; the bar at " << bar->value() << " of " << bar->maximum();
        }
        tarnel::test::nothingHappensFor(100, "Nothing moves the list from there later", [&] {
            return c.current ? list->viewport()->rect().contains(list->visualRect(list->currentIndex()))
                             : bar->value() == bar->maximum();
        });
        if (c.current) {
            EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(list->currentIndex())))
                << "the hit still in view";
        } else {
            EXPECT_EQ(bar->value(), bar->maximum()) << "still at the end";
        }
    }
}

// The conversation's row follows the draft: typed, it shows once typing pauses; cleared, the row shows the last
// message again, without waiting for some other change of the store.
TEST_F(ChatRoomWindowTest, TheRowShowsTheDraftTypedAndTheLastMessageOnceItIsCleared)
{
    chat->setDraftText(QStringLiteral("left unsent"));
    ASSERT_TRUE(main().save());
    ChatList list;
    ChatList::Sources listed;
    listed.databaseManager = database;
    list.setSources(listed);
    list.reloadConversations();
    ASSERT_TRUE(list.conversations());
    ASSERT_EQ(list.conversations()->rowCount(), 1);
    const auto preview = [&] {
        return list.conversations()->index(0).data(ConversationListModel::PreviewRole).toString();
    };
    EXPECT_TRUE(preview().contains(QStringLiteral("left unsent")));

    QVKChatRoomViewController screen;
    ASSERT_TRUE(show(screen));
    QPlainTextEdit *composer = screen.messageTextView();
    ASSERT_EQ(composer->toPlainText(), QStringLiteral("left unsent"));
    composer->clear();
    EXPECT_EVENTUALLY(preview(), QStringLiteral("line 59")) << "the draft cleared";

    composer->setFocus();
    QTest::keyClicks(composer, QStringLiteral("second thoughts"));
    EXPECT_EVENTUALLY(preview().contains(QStringLiteral("second thoughts")), true) << "a new draft";
}

} // namespace
