// The chat room on a real chat store file: the message window (newest 100, 100 older per page, the message
// kept in place), the list oldest first with its day headers, store changes as exact row changes, read
// marks on opening and for messages that arrive while the room is shown, the draft and the reply target
// restored, the intake rule for files, and text shown as typed.
#include "chatstore/QVChatDatabaseManager.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/common/ScreenServices.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "foundation/QVXMessageSettings.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/StoreEvents.h"
#include "chatstore/StoreQueries.h"
#include "helpers/StoredElsewhere.h"
#include "support/ModelChecks.h"
#include "support/HeldWriter.h"
#include "support/TestKit.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleText.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/room/FloatingDayHeader.h"
#include "ui/chat/room/GrooveCachingStyle.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/common/DateTimeText.h"
#include "ui/common/ScreenEvents.h"

#include <QAccessible>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QListView>
#include <QPlainTextEdit>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QScrollBar>
#include <QAction>
#include <QSignalSpy>
#include <QTest>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>
#include <future>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// Opens the file dialog with opener, types a name into Qt's own dialog's file name field in folder and presses
// Return, as a user picks one file; whether the dialog took it and closed (one it did not close is rejected).
testing::AssertionResult typeIntoFileDialog(QWidget &screen, QAbstractButton *opener, const QString &folder,
                                            const QString &typed)
{
    opener->click();
    auto *dialog = screen.findChild<QFileDialog *>();
    if (!dialog)
        return testing::AssertionFailure() << "the opener showed no file dialog";
    dialog->setDirectory(folder);
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name)
        return testing::AssertionFailure() << "the file dialog has no file name field";
    name->setText(typed);
    QTest::keyClick(name, Qt::Key_Return);
    testing::AssertionResult closed = waitFor(
        "the file dialog shown", [&] { return dialog->isVisible(); }, false);
    if (!closed)
        dialog->reject();
    return closed;
}

class ChatRoomTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("room.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        auto remote = main().insert<QVContact>();
        remote->setUserId(QStringLiteral("2002"));
        remote->setTargetUserIdToSendMsg(QStringLiteral("2002"));
        remote->setNickname(QStringLiteral("Bea"));
        chat = main().insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(remote.get());
    }
    void TearDown() override
    {
        if (chat) {
            chat->setDraftText(QString());
            chat->setDraftReplyToMessageUid(QString());
        }
        room.reset();
        chat.reset();
        database.reset();
        drainEvents();
    }

    Context &main() { return *database->persistenceController()->mainContext(); }
    // Messages uid "m000", "m001", … one minute apart from a local moment, incoming, read.
    void messages(int count, const QDateTime &from = QDateTime(QDate(2026, 3, 10), QTime(12, 0)),
                  const QString &prefix = QStringLiteral("m"))
    {
        for (int i = 0; i < count; ++i)
            message(prefix + QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')), from.addSecs(60 * i));
    }
    QVMessagePtr message(const QString &uid, const QDateTime &time, const QString &text = QStringLiteral("hi"),
                         bool read = true)
    {
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setText(text);
        m->setTime(time);
        m->setIsIncoming(true);
        m->setIsRead(read);
        m->setInConversation(chat.get());
        return m;
    }
    // A text of an unbroken run of 150,000 `fill` characters, then 20,000 lines with characters of two, three and
    // four bytes.
    static QString veryLongText(QChar fill)
    {
        QString whole = QString(150000, fill) + QLatin1Char('\n');
        for (int i = 0; i < 20000; ++i)
            whole += QStringLiteral("\u00E9\u20AC\U0001F600 line %1\n").arg(i);
        return whole;
    }
    // Stores message "long" with that text through another context, as the chat layer stores what arrives: the
    // main context holds none of it.
    void storeFromAnotherContext(const QString &text)
    {
        storeMessageFromAnotherContext(*database, chat->objectID(), QStringLiteral("long"), text,
                                       QDateTime(QDate(2026, 3, 11), QTime(9, 0)), false);
    }
    // The room screen over the store, 500 × 400 and on screen.
    bool showScreen(QVKChatRoomViewController &screen)
    {
        screen.resize(500, 400);
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        screen.setSources(sources);
        screen.show();
        return QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs);
    }
    ChatRoom &open(bool shown = true)
    {
        EXPECT_TRUE(main().save());
        room = std::make_unique<ChatRoom>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.isShown = [this] { return roomShown; };
        room->setSources(sources);
        roomShown = shown;
        room->loadConversation(chat);
        return *room;
    }
    static QStringList uids(const QAbstractItemModel &model)
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out << model.index(row, 0).data(MessageWindowModel::UidRole).toString();
        return out;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr chat;
    std::unique_ptr<ChatRoom> room;
    bool roomShown = true;
};

TEST_F(ChatRoomTest, TheWindowStartsWithTheNewestHundredAndPagesInAHundredOlderKeepingTheOldestBefore)
{
    messages(250);
    ChatRoom &r = open();
    MessageWindowModel &window = *r.window();
    MessageListModel &list = *r.messages();

    struct Step {
        qint64 offset;
        int rows;
        const char *first;  // the oldest listed
        const char *anchor; // the message kept in place by the page that led here
    };
    const Step steps[] = {
        {150, 100, "m150", ""},
        {50, 200, "m050", "m150"},
        {0, 250, "m000", "m050"},
        {0, 250, "m000", ""}, // nothing older: no page, nothing kept
    };
    for (int i = 0; i < int(std::size(steps)); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            const QVMessagePtr anchor = r.loadOlderStoredMessages();
            EXPECT_EQ(anchor ? anchor->uid() : QString(), QString::fromLatin1(steps[i].anchor));
        }
        EXPECT_EQ(window.totalMessageCount(), 250);
        EXPECT_EQ(window.fetchOffset(), steps[i].offset);
        EXPECT_EQ(window.hasMoreMessagesInLocalStorageToFetch(), steps[i].offset > 0);
        ASSERT_EQ(list.rowCount(), steps[i].rows);
        // Oldest at the top, the newest at the bottom.
        EXPECT_EQ(list.index(0, 0).data(MessageWindowModel::UidRole).toString(), QString::fromLatin1(steps[i].first));
        EXPECT_EQ(list.index(list.rowCount() - 1, 0).data(MessageWindowModel::UidRole).toString(), "m249");
        EXPECT_EQ(window.newestMessage()->uid(), "m249");
    }
    // Only what the window holds is found by uid.
    EXPECT_TRUE(window.messageWith("m000"));
}

TEST_F(ChatRoomTest, AShortConversationHasNothingOlderAndAnOlderUidIsNotFound)
{
    messages(40);
    ChatRoom &r = open();
    EXPECT_EQ(r.window()->fetchOffset(), 0);
    EXPECT_FALSE(r.window()->hasMoreMessagesInLocalStorageToFetch());
    EXPECT_EQ(r.messages()->rowCount(), 40);
    EXPECT_EQ(r.loadOlderStoredMessages(), nullptr);
    room.reset();

    messages(100, QDateTime(QDate(2026, 3, 11), QTime(12, 0)), "n"); // 140 in all: m000..m039 now out of the window
    ChatRoom &again = open();
    EXPECT_EQ(again.window()->messageWith("m039"), nullptr);
    EXPECT_EQ(again.window()->fetchOffset(), 40);
}

TEST_F(ChatRoomTest, DayHeadersStandAboveTheFirstMessageOfEachLocalDayAcrossTheYearsEnd)
{
    message("a", QDateTime(QDate(2025, 12, 31), QTime(23, 58)));
    message("b", QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59)));
    message("c", QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
    message("d", QDateTime(QDate(2026, 1, 1), QTime(0, 1)));
    ChatRoom &r = open();
    const MessageListModel &list = *r.messages();
    ASSERT_EQ(uids(list), QStringList({"a", "b", "c", "d"}));
    // Each day in the locale's medium date style, today's and yesterday's too.
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    const auto restore = qScopeGuard([before] { QLocale::setDefault(before); });
    const QStringList expected{"Dec 31, 2025", "", "Jan 1, 2026", ""};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(list.index(row, 0).data(MessageListModel::DayHeaderRole).toString(), expected[row]) << row;

    struct Case {
        const char *locale;
        QString day;
        QString header;
    };
    const QString today = QDate::currentDate().toString("yyyyMMdd");
    for (const Case &c : {Case{"en_US", "20251231", "Dec 31, 2025"}, Case{"en_GB", "20260101", "1 Jan 2026"},
                          Case{"de_DE", "20261213", "13. Dez. 2026"}, Case{"en_US", "20261332", ""},
                          Case{"en_US", "day", ""}})
        EXPECT_EQ(MessageListModel::dayHeaderText(c.day, QLocale(QLatin1String(c.locale))), c.header) << c.day;
    // Today is a date like any other.
    const QString todays = MessageListModel::dayHeaderText(today, QLocale(QStringLiteral("en_US")));
    EXPECT_TRUE(todays.endsWith(QString::number(QDate::currentDate().year()))) << todays.toStdString();
}

TEST_F(ChatRoomTest, AnOlderPageOfTheSameDayTakesTheHeaderFromTheMessageThatHadIt)
{
    messages(150); // one afternoon
    ChatRoom &r = open();
    MessageListModel &list = *r.messages();
    ASSERT_EQ(list.index(0, 0).data(MessageWindowModel::UidRole).toString(), "m050");
    EXPECT_FALSE(list.index(0, 0).data(MessageListModel::DayHeaderRole).toString().isEmpty());
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(r.loadOlderStoredMessages());
    const int was = list.rowOfUid("m050");
    ASSERT_EQ(was, 50);
    EXPECT_EQ(list.index(was, 0).data(MessageListModel::DayHeaderRole).toString(), QString());
    bool told = false;
    for (const auto &args : changed)
        told = told
            || (args[0].toModelIndex().row() <= was && args[1].toModelIndex().row() >= was
                && args[2].value<QList<int>>().contains(MessageListModel::DayHeaderRole));
    EXPECT_TRUE(told);
}

TEST_F(ChatRoomTest, StoreChangesReachTheListAsExactRowChanges)
{
    messages(120);
    ChatRoom &r = open();
    MessageListModel &list = *r.messages();
    ModelChecks checks(&list);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);

    // A new message arrives: one row at the bottom.
    message("new", QDateTime(QDate(2026, 3, 10), QTime(23, 0)), "latest");
    ASSERT_TRUE(main().save());
    drainEvents();
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 100);
    EXPECT_EQ(list.index(100, 0).data().toString(), "latest");
    // A shown message changes: its row only.
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    r.window()->messageWith("m110")->setText("edited");
    ASSERT_TRUE(main().save());
    drainEvents();
    ASSERT_GE(changed.size(), 1);
    const int row = list.rowOfUid("m110");
    EXPECT_EQ(changed[0][0].toModelIndex().row(), row);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), row);
    EXPECT_EQ(list.index(row, 0).data().toString(), "edited");
    // A message goes.
    main().deleteObject(r.window()->messageWith("m115"));
    ASSERT_TRUE(main().save());
    drainEvents();
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(list.rowOfUid("m115"), -1);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(checks.problems(), QStringList());
}

// The view's rows are the window reversed below the loading row, each row's index made from its number: every
// change of the window reaches them as the same change of the mapped rows (the loading row, an arrival at the
// bottom, an older page at the top, a move, an edit, a removal), never a reset, and each row answers its message.
TEST_F(ChatRoomTest, TheViewsRowsFollowEveryWindowChangeRowForRowBelowTheLoadingRow)
{
    messages(150);
    ChatRoom &r = open();
    MessageRowsModel &rows = *r.rows();
    ModelChecks listChecks(r.messages());
    ModelChecks rowChecks(&rows);
    ModelSignalLog log(&rows);
    // What the rows must show: the loading row (no uid), then the window from its oldest message on.
    const auto expected = [&] {
        QStringList out;
        if (rows.loadingRowShown())
            out << QString();
        for (int row = r.window()->rowCount() - 1; row >= 0; --row)
            out << r.window()->index(row).data(MessageWindowModel::UidRole).toString();
        return out;
    };
    const auto step = [&](const char *name, const std::function<void()> &change, const QStringList &signalled) {
        SCOPED_TRACE(name);
        change();
        drainEvents();
        EXPECT_EQ(log.take(), signalled);
        EXPECT_EQ(uids(rows), expected());
        EXPECT_EQ(rows.rowCount(), r.window()->rowCount() + (rows.loadingRowShown() ? 1 : 0));
    };
    const auto save = [&] { ASSERT_TRUE(main().save()); };
    // The room hides the loading row as the window changes (no server here): it is shown around them.
    step("loading row", [&] { rows.setLoadingRowShown(true); }, {"insert 0-0"});
    EXPECT_TRUE(rows.index(0, 0).data(MessageRowsModel::LoadingRowRole).toBool());
    EXPECT_FALSE(rows.mapToList(rows.index(0, 0)).isValid());
    EXPECT_EQ(rows.mapToList(rows.index(1, 0)), r.messages()->index(0, 0));
    EXPECT_EQ(rows.index(1, 0).data(MessageWindowModel::UidRole).toString(), "m050");
    EXPECT_EQ(rows.rowOfUid("m050"), 1);
    step("loading row gone", [&] { rows.setLoadingRowShown(false); }, {"remove 0-0"});
    step("arrival", [&] {
        message("new", QDateTime(QDate(2026, 3, 10), QTime(23, 0)), "latest");
        save();
    }, {"insert 100-100"});
    // The row that opened the day no longer does: its header changes.
    step("older page", [&] { ASSERT_TRUE(r.loadOlderStoredMessages()); },
         {"insert 0-49", "change 50-50 roles 267"});
    step("moved to the end", [&] {
        r.window()->messageWith("m060")->setTime(QDateTime(QDate(2026, 3, 10), QTime(23, 30)));
        save();
    }, {"move 60 before 151", "change 150-150 roles 258,356"});
    step("edited", [&] {
        r.window()->messageWith("m100")->setText("edited");
        save();
    }, {"change 99-99 roles 0,356"});
    step("removed", [&] {
        main().deleteObject(r.window()->messageWith("m010"));
        save();
    }, {"remove 10-10", "change 10-10 roles 267"});
    step("loading row again", [&] { rows.setLoadingRowShown(true); }, {"insert 0-0"});
    EXPECT_EQ(rows.rowOfUid("m020"), 20);
    EXPECT_EQ(r.messages()->rowOfUid("m020"), 19);
    EXPECT_EQ(rows.index(150, 0).data(MessageWindowModel::UidRole).toString(), "m060");
    EXPECT_FALSE(rows.index(150, 0).flags() == (Qt::ItemIsEnabled | Qt::ItemNeverHasChildren));
    EXPECT_EQ(rows.index(0, 0).flags(), Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
    EXPECT_EQ(listChecks.problems(), QStringList());
    EXPECT_EQ(rowChecks.problems(), QStringList());
}

TEST_F(ChatRoomTest, OpeningMarksTheConversationReadAndAMessageArrivingWhileShownIsReadAtOnce)
{
    message("old1", QDateTime(QDate(2026, 3, 10), QTime(9, 0)), "x", false);
    message("old2", QDateTime(QDate(2026, 3, 10), QTime(9, 1)), "y", false);
    chat->setMessageInitCount(NumberValue(2));
    ChatRoom &r = open();
    for (const char *uid : {"old1", "old2"})
        EXPECT_TRUE(r.window()->messageWith(uid)->isRead().boolValue()) << uid;
    EXPECT_EQ(chat->messageInitCount().intValue(), 0);

    struct Case {
        const char *uid;
        bool shown;
        bool read;
    };
    for (const Case &c : {Case{"while-shown", true, true}, Case{"while-hidden", false, false}}) {
        SCOPED_TRACE(c.uid);
        roomShown = c.shown;
        const QVMessagePtr m = message(c.uid, QDateTime(QDate(2026, 3, 10), QTime(10, 0)), "z", false);
        ASSERT_TRUE(main().save());
        drainEvents();
        EXPECT_EQ(m->isRead().boolValue(), c.read);
    }
    // What the room marked is stored, not only held by the main context.
    auto other = database->persistenceController()->persistentContainer()->newBackgroundContext();
    qint64 unread = -1;
    const ObjectId id = chat->objectID();
    other->performAndWait([&] { unread = other->count(queries::unreadMessagesInConversation(id)); });
    EXPECT_EQ(unread, 1);

    // A show the window system tells late, once the window went away again (minimised at once), shows nothing;
    // the next show does.
    for (const Case &c : {Case{"while-hidden", false, false}, Case{"while-hidden", true, true}}) {
        roomShown = c.shown;
        r.shown();
        drainEvents();
        EXPECT_EQ(r.window()->messageWith(QString::fromLatin1(c.uid))->isRead().boolValue(), c.read)
            << (c.shown ? "shown" : "told shown while gone");
    }
}

// Opening a room whose unread messages another context stored (a catch-up's) marks them read in one step: the
// window lists them as read and reads each listed row once, never looking at the marked messages again.
TEST_F(ChatRoomTest, OpeningARoomWithManyUnreadReadsEachListedRowOnce)
{
    ASSERT_TRUE(main().save());
    const ObjectId chatId = chat->objectID();
    auto other = database->persistenceController()->persistentContainer()->newBackgroundContext();
    other->performAndWait([&] {
        const auto c = other->existing<QVConversation>(chatId);
        for (int i = 0; i < 250; ++i) {
            auto m = other->insert<QVMessage>();
            m->setUid(QStringLiteral("u%1").arg(i, 3, 10, QLatin1Char('0')));
            m->setText(QStringLiteral("caught up"));
            m->setTime(QDateTime(QDate(2026, 3, 10), QTime(8, 0)).addSecs(60 * i));
            m->setIsIncoming(true);
            m->setIsRead(false);
            m->setInConversation(c.get());
        }
        ASSERT_TRUE(other->save());
    });
    drainEvents();
    ChatRoom &r = open();
    drainEvents();
    ASSERT_EQ(r.window()->rowCount(), 100);
    EXPECT_EQ(r.window()->rowsReadCount(), 100);
    for (int row = 0; row < r.window()->rowCount(); ++row)
        EXPECT_TRUE(r.window()->data(r.window()->index(row), MessageWindowModel::IsReadRole).toBool()) << row;
    EXPECT_EQ(uids(*r.window()).front(), "u249");
    qint64 unread = -1;
    other->performAndWait([&] { unread = other->count(queries::unreadMessagesInConversation(chatId)); });
    EXPECT_EQ(unread, 0);
}

// A catch-up's batch comes through a child context and is written on the store's writer thread, seconds later at
// times: the room lists it at once. What a shown room listed is read on disk even when the room closes (or goes)
// before the file has the batch; a room that is not on screen leaves it unread. The writer is held until the
// room is closed (a read of the file waits for the writer meanwhile, so the disk is read only after).
TEST_F(ChatRoomTest, ABatchTheRoomShowedIsReadOnDiskThoughTheRoomClosedBeforeItWasWritten)
{
    const std::shared_ptr<SqliteStore> store = database->persistenceController()->persistentContainer()->store();
    const auto unreadOnDisk = [&] {
        auto other = database->persistenceController()->persistentContainer()->newBackgroundContext();
        qint64 unread = -1;
        other->performAndWait([&, id = chat->objectID()] { unread = other->count(queries::unreadMessagesInConversation(id)); });
        return unread;
    };
    enum class Close { AfterTheListShowedIt, InTheSamePass, RoomGoes };
    struct Case {
        const char *prefix;
        bool shown;
        Close close;
        qint64 unreadAfter;
    };
    for (const Case &c : {Case{"a", true, Close::AfterTheListShowedIt, 0}, Case{"b", true, Close::InTheSamePass, 0},
                          Case{"c", true, Close::RoomGoes, 0}, Case{"d", false, Close::AfterTheListShowedIt, 2}}) {
        SCOPED_TRACE(c.prefix);
        ChatRoom &r = open(c.shown);
        ASSERT_EQ(unreadOnDisk(), 0);

        HeldWriter writer(*store);

        auto child = Context::createChild(main(), QStringLiteral("catch-up"));
        const ObjectId chatId = chat->objectID();
        const QString first = QString::fromLatin1(c.prefix) + QStringLiteral("1");
        const QString second = QString::fromLatin1(c.prefix) + QStringLiteral("2");
        child->performAndWait([&] {
            int minute = 0;
            for (const QString &uid : {first, second}) {
                auto m = child->insert<QVMessage>();
                m->setUid(uid);
                m->setText(QStringLiteral("caught up"));
                m->setTime(QDateTime(QDate(2026, 3, 12), QTime(8, ++minute)));
                m->setIsIncoming(true);
                m->setIsRead(false);
                m->setInConversation(child->existing<QVConversation>(chatId).get());
            }
            ASSERT_TRUE(child->save());
        });
        ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind({}));
        ASSERT_TRUE(store->hasWritesBehind());
        if (c.close == Close::AfterTheListShowedIt) {
            drainEvents();
            EXPECT_THAT(uids(*r.window()), ::testing::IsSupersetOf({first, second}));
        }
        if (c.close == Close::RoomGoes)
            room.reset();
        else
            r.loadConversation(nullptr);
        EXPECT_TRUE(store->hasWritesBehind());

        writer.release();
        ASSERT_EVENTUALLY(store->hasWritesBehind(), false);
        drainEvents();
        ASSERT_EVENTUALLY(store->hasWritesBehind(), false);
        EXPECT_EQ(unreadOnDisk(), c.unreadAfter);
    }
}

TEST_F(ChatRoomTest, TheDraftAndTheStoredReplyTargetComeBackWhenTheReplyIsStillListed)
{
    messages(150);
    struct Case {
        const char *replyUid;
        bool restored;
    };
    for (const Case &c : {Case{"m120", true}, Case{"m010", false}}) {
        SCOPED_TRACE(c.replyUid);
        chat->setDraftText(QStringLiteral("half written"));
        chat->setDraftReplyToMessageUid(QString::fromLatin1(c.replyUid));
        ChatRoom &r = open();
        EXPECT_EQ(r.text(), "half written");
        EXPECT_EQ(r.replyMessage() ? r.replyMessage()->uid() : QString(), c.restored ? c.replyUid : "");
        // The stored reply draft stays either way.
        EXPECT_EQ(chat->draftReplyToMessageUid(), c.replyUid);
    }
    // Typing stores the draft as it pauses; emptying the composer removes it.
    room->setText(QStringLiteral("more"));
    EXPECT_EVENTUALLY(chat->draftText(), QStringLiteral("more"));
    room->setText(QString());
    EXPECT_EVENTUALLY(chat->draftText(), QString());
    // An empty send still drops the reply target and both drafts.
    room->setReplyMessage(room->window()->messageWith("m149"));
    EXPECT_EQ(chat->draftReplyToMessageUid(), "m149");
    EXPECT_FALSE(room->send());
    EXPECT_EQ(room->replyMessage(), nullptr);
    EXPECT_TRUE(chat->draftReplyToMessageUid().isEmpty());
}

TEST_F(ChatRoomTest, TypingStoresTheDraftWhenItPausesAndEveryWayOutKeepsTheLastText)
{
    messages(2);
    auto remote = main().insert<QVContact>();
    remote->setUserId(QStringLiteral("3003"));
    remote->setTargetUserIdToSendMsg(QStringLiteral("3003"));
    remote->setNickname(QStringLiteral("Cal"));
    auto other = main().insert<QVConversation>();
    other->setLocalContact(database->localContact().get());
    other->setRemoteContact(remote.get());
    ASSERT_TRUE(main().save());
    const auto cleanUp = qScopeGuard([&] { other->setDraftText(QString()); });
    const QString pasted(200000, QLatin1Char('a'));

    auto screen = std::make_unique<QVKChatRoomViewController>();
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    screen->setSources(sources);
    screen->loadConversation(chat);
    QPlainTextEdit *composer = screen->messageTextView();
    // A paste and a burst of keystrokes: nothing is stored while they come, the last text once they pause.
    composer->insertPlainText(pasted);
    QTest::keyClicks(composer, QStringLiteral("bcd"));
    EXPECT_TRUE(screen->room().text() == pasted + "bcd");
    EXPECT_TRUE(chat->draftText().isNull());
    EXPECT_EVENTUALLY(chat->draftText().isNull(), false);
    EXPECT_TRUE(chat->draftText() == pasted + "bcd");

    // Another conversation at once after a keystroke: the keystroke is in the draft left.
    QTest::keyClick(composer, Qt::Key_E);
    screen->loadConversation(other);
    EXPECT_TRUE(chat->draftText() == pasted + "bcde");
    QTest::keyClicks(composer, QStringLiteral("hello"));
    screen->loadConversation(chat);
    EXPECT_EQ(other->draftText(), "hello");
    // (A paragraph this long is held in several blocks: the text as typed is the input's, not the blocks'.)
    EXPECT_TRUE(screen->messageInputView()->messageText() == pasted + "bcde");
    // The same conversation shown again reads back what was just typed, not the draft stored before it.
    composer->moveCursor(QTextCursor::End);
    QTest::keyClick(composer, Qt::Key_F);
    screen->loadConversation(chat);
    EXPECT_TRUE(screen->messageInputView()->messageText() == pasted + "bcdef");
    // Emptying the composer removes the draft as typing pauses.
    composer->clear();
    EXPECT_FALSE(chat->draftText().isNull());
    EXPECT_EVENTUALLY(chat->draftText().isNull(), true);

    // Other sources (a sign-out) and the room going keep the last keystroke too.
    QTest::keyClicks(composer, QStringLiteral("one"));
    screen->setSources({});
    EXPECT_EQ(chat->draftText(), "one");
    screen->setSources(sources);
    screen->loadConversation(other);
    composer->moveCursor(QTextCursor::End);
    QTest::keyClick(composer, Qt::Key_X);
    screen.reset();
    EXPECT_EQ(other->draftText(), "hellox");
}

// The plain-text layout of the composer's document, counting each time it lays out a block of a paragraph's
// whole length rather than one of the short blocks the composer holds a long paragraph in (those grow a little
// with typing before the cuts move: four times their length is far past that). Its work is the plain layout's:
// it only looks at the block before and after.
class LongBlockLayouts final : public QPlainTextDocumentLayout
{
public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;
    static bool isLong(const QTextBlock &block) { return block.length() > 4 * QVKMessageInputTextView::kBlockChars; }

    QRectF blockBoundingRect(const QTextBlock &block) const override
    {
        // Laid out on demand: a block without lines gets them here.
        const bool had = block.isValid() && block.layout()->lineCount() > 0;
        const QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);
        if (!had && block.isValid() && block.layout()->lineCount() > 0 && isLong(block))
            ++longLayouts;
        return rect;
    }
    mutable int longLayouts = 0;

protected:
    void documentChanged(int from, int removed, int added) override
    {
        // A change within one block laid out already lays that block out again at once.
        const QTextBlock block = document()->findBlock(from);
        if (block.isValid() && block == document()->findBlock(from + added) && block.layout()->lineCount() > 0
            && document()->blockCount() == m_blocks && isLong(block))
            ++longLayouts;
        QPlainTextDocumentLayout::documentChanged(from, removed, added);
        m_blocks = document()->blockCount();
    }

private:
    int m_blocks = 1;
};

TEST_F(ChatRoomTest, AParagraphComingInWholeIsLaidOutWholeAtMostOnceWhateverFollows)
{
    // A 200,000-character paragraph comes into the composer in one piece, the user types on, the draft is stored
    // as typing pauses, they leave for another conversation and come back and type at its end. However busy the
    // machine (however little the cuts between events got done), the whole paragraph is laid out at most once:
    // what the way it came in does itself. Each later layout held the window for seconds, and one per keystroke
    // or per return to the conversation held it for minutes on a loaded machine.
    messages(2);
    auto remote = main().insert<QVContact>();
    remote->setUserId(QStringLiteral("3003"));
    remote->setTargetUserIdToSendMsg(QStringLiteral("3003"));
    auto other = main().insert<QVConversation>();
    other->setLocalContact(database->localContact().get());
    other->setRemoteContact(remote.get());
    ASSERT_TRUE(main().save());
    const QString pasted = QStringLiteral("word ").repeated(40000);
    enum class Way { InsertPlainText, InputMethodCommit, ClipboardPaste };
    struct Case {
        const char *name;
        Way way;
    };
    for (const Case &c : {Case{"insertPlainText", Way::InsertPlainText},
                          Case{"an input method's commit", Way::InputMethodCommit},
                          Case{"Ctrl+V", Way::ClipboardPaste}}) {
        SCOPED_TRACE(c.name);
        const auto cleanUp = qScopeGuard([&] {
            chat->setDraftText(QString());
            other->setDraftText(QString());
        });
        auto screen = std::make_unique<QVKChatRoomViewController>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        screen->setSources(sources);
        screen->loadConversation(chat);
        QPlainTextEdit *composer = screen->messageTextView();
        QTextDocument *document = composer->document();
        auto *layouts = new LongBlockLayouts(document);
        document->setDocumentLayout(layouts);
        composer->setDocument(document);
        QSignalSpy stored(&ScreenEvents::shared(), &ScreenEvents::conversationDraftDidChange);

        switch (c.way) {
        case Way::InsertPlainText: composer->insertPlainText(pasted); break;
        case Way::InputMethodCommit: {
            QInputMethodEvent commit;
            commit.setCommitString(pasted);
            QCoreApplication::sendEvent(composer, &commit);
            break;
        }
        case Way::ClipboardPaste:
            QGuiApplication::clipboard()->setText(pasted);
            QTest::keyClick(composer, Qt::Key_V, Qt::ControlModifier);
            break;
        }
        QTest::keyClicks(composer, QStringLiteral("bcd"));
        ASSERT_TRUE(screen->room().text() == pasted + "bcd");
        // Stored once as typing pauses.
        ASSERT_EVENTUALLY(chat->draftText().isNull(), false);
        EXPECT_TRUE(chat->draftText() == pasted + "bcd");
        EXPECT_EQ(stored.size(), 1);
        QTest::keyClick(composer, Qt::Key_E);
        screen->loadConversation(other);
        EXPECT_EQ(stored.size(), 2);
        screen->loadConversation(chat);
        ASSERT_EQ(composer->document(), document);
        QTest::keyClick(composer, Qt::Key_F);
        EXPECT_TRUE(screen->messageInputView()->messageText() == pasted + "bcdef");
        ASSERT_EVENTUALLY(screen->messageInputView()->isReflowing(), false);
        EXPECT_LE(layouts->longLayouts, 1);
        // Stored again as typing pauses: while the reflow still runs on a slow machine, or after it on a fast one.
        ASSERT_EVENTUALLY(stored.size(), 3);
        EXPECT_TRUE(chat->draftText() == pasted + "bcdef");
        screen.reset();
        EXPECT_TRUE(chat->draftText() == pasted + "bcdef");
    }
}

TEST_F(ChatRoomTest, AtMostTenFilesWaitAndAFileAlreadyWaitingIsNotAddedTwice)
{
    ChatRoom &r = open();
    QSignalSpy notices(&r, &ChatRoom::notice);
    auto files = [](int from, int count) {
        QList<QUrl> out;
        for (int i = from; i < from + count; ++i)
            out << QUrl::fromLocalFile(QStringLiteral("/tmp/f%1.txt").arg(i));
        return out;
    };
    struct Case {
        const char *what;
        QList<QUrl> offer;
        bool accepted;
        int waiting;
    };
    const Case cases[] = {
        {"eight", files(0, 8), true, 8},
        {"three more: eleven", files(8, 3), false, 8},
        {"two more, one waiting already", files(7, 2), true, 9},
        {"one twice in one offer", {files(9, 1)[0], files(9, 1)[0]}, true, 10},
        {"a waiting one again at ten", files(0, 1), true, 10},
        {"one more at ten", files(20, 1), false, 10},
    };
    int expectedNotices = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.addAttachments(c.offer), c.accepted);
        EXPECT_EQ(r.attachmentURLs().size(), c.waiting);
        expectedNotices += c.accepted ? 0 : 1;
        ASSERT_EQ(notices.size(), expectedNotices);
    }
    EXPECT_EQ(notices.last()[0].toString(), "Each time you can only send 10 files");
}

TEST_F(ChatRoomTest, MarkupAndControlCharactersAreShownAsTyped)
{
    const QString text = QStringLiteral("<b>bold</b> <img src=\"x\"> &amp; \x01\x07 <a href=\"javascript:x\">y</a>");
    message("markup", QDateTime(QDate(2026, 3, 10), QTime(9, 0)), text);
    chat->remoteContact()->setNickname(QStringLiteral("<i>Bea</i>"));
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    screen.setSources(sources);
    screen.loadConversation(chat);
    EXPECT_EQ(screen.messageOutlineView()->model()->index(0, 0).data().toString(), text);
    EXPECT_EQ(screen.conversationDisplayNameLabel()->text(), "<i>Bea</i>");
    EXPECT_EQ(screen.conversationDisplayNameLabel()->textFormat(), Qt::PlainText);
}

TEST_F(ChatRoomTest, TheScreenShowsTheConversationAndItsDraftAndEmptiesForNone)
{
    messages(3);
    chat->setDraftText(QStringLiteral("draft"));
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    screen.setSources(sources);
    screen.loadConversation(chat);
    EXPECT_EQ(screen.conversationDisplayNameLabel()->text(), "Bea");
    EXPECT_EQ(screen.messageOutlineView()->model()->rowCount(), 3);
    // What the view's rows hand the bubble painter is each message's own content, oldest first.
    for (int row = 0; row < 3; ++row) {
        const auto content = screen.messageOutlineView()
                                 ->model()
                                 ->index(row, 0)
                                 .data(bubbles::kBubbleContentRole)
                                 .value<bubbles::BubbleContent>();
        EXPECT_EQ(content.uid, QStringLiteral("m%1").arg(row, 3, 10, QLatin1Char('0')));
    }
    // Read through the view as the accessibility bus reads it, each row says its bubble (the first also the
    // day it opens): the text and the time it draws.
    {
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(screen.messageOutlineView());
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(rows->childCount(), 3);
        const QString day = MessageListModel::dayHeaderText(QStringLiteral("20260310"));
        const QLocale here;
        EXPECT_EQ(rows->child(0)->text(QAccessible::Name),
                  day + ", hi, " + here.toString(QTime(12, 0), shortTimeFormat(here)));
        EXPECT_EQ(rows->child(2)->text(QAccessible::Name), "hi, " + here.toString(QTime(12, 2), shortTimeFormat(here)));
    }
    EXPECT_EQ(screen.messageTextView()->toPlainText(), "draft");
    screen.messageTextView()->setPlainText(QStringLiteral("typed"));
    EXPECT_EVENTUALLY(chat->draftText(), QStringLiteral("typed"));
    // The selected message's Reply action makes it the reply target, stored as the reply draft.
    QListView *list = screen.messageOutlineView();
    list->setCurrentIndex(list->model()->index(1, 0));
    // Reply first, then Forward, then the media gallery, then the message's links.
    ASSERT_EQ(list->actions().size(), 4);
    EXPECT_EQ(list->actions().at(2)->text(), "Media gallery");
    EXPECT_EQ(list->actions().at(3), screen.bubbleParts().openLink);
    list->actions().first()->trigger();
    ASSERT_TRUE(screen.room().replyMessage());
    EXPECT_EQ(screen.room().replyMessage()->uid(), "m001");
    EXPECT_EQ(chat->draftReplyToMessageUid(), "m001");
    // Shift+Return breaks the line; Return sends and empties the composer.
    screen.messageTextView()->moveCursor(QTextCursor::End);
    QTest::keyClick(screen.messageTextView(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(screen.messageTextView()->toPlainText(), "typed\n");
    QTest::keyClick(screen.messageTextView(), Qt::Key_Return);
    EXPECT_EQ(screen.messageTextView()->toPlainText(), QString());
    EXPECT_EQ(screen.room().replyMessage(), nullptr);
    EXPECT_TRUE(chat->draftText().isEmpty());
    screen.loadConversation(nullptr);
    EXPECT_EQ(screen.messageOutlineView()->model(), nullptr);
    EXPECT_EQ(screen.conversationDisplayNameLabel()->text(), QString());
}

TEST_F(ChatRoomTest, TypingInADraftPutBackGoesOnAfterItsEnd)
{
    messages(2);
    const auto cleanUp = qScopeGuard([&] { chat->setDraftText(QString()); });
    struct Case {
        const char *name;
        QString draft;
    };
    // A short draft, and one whose long paragraph the composer holds in several blocks.
    for (const Case &c : {Case{"short", QStringLiteral("half a thought")},
                          Case{"long", QString(6000, QLatin1Char('a')) + QStringLiteral("\nlast line")}}) {
        SCOPED_TRACE(c.name);
        chat->setDraftText(c.draft);
        ASSERT_TRUE(main().save());
        QVKChatRoomViewController screen;
        ASSERT_TRUE(showScreen(screen));
        screen.loadConversation(chat);
        QTest::keyClicks(screen.messageTextView(), QStringLiteral(" more"));
        EXPECT_TRUE(screen.room().text() == c.draft + QStringLiteral(" more"));
        EXPECT_TRUE(screen.messageInputView()->messageText() == c.draft + QStringLiteral(" more"));
    }
}

TEST_F(ChatRoomTest, TheComposerGrowsWithItsLinesAndScrollsOnlyPastItsHighest)
{
    messages(2);
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    QPlainTextEdit *composer = screen.messageTextView();
    // Its scroll bar shows only once the text is taller than the composer may grow.
    struct Case {
        const char *name;
        QString text;
        bool scrolls;
    };
    for (const Case &c : {Case{"empty", QString(), false}, Case{"one line", QStringLiteral("hello"), false},
                          Case{"two lines", QStringLiteral("hello\nthere"), false},
                          Case{"four lines", QStringLiteral("a\nb\nc\nd"), false},
                          Case{"a line that wraps", QStringLiteral("word ").repeated(40), false},
                          Case{"twenty lines", QStringLiteral("line\n").repeated(19) + QStringLiteral("end"), true}}) {
        SCOPED_TRACE(c.name);
        composer->setPlainText(c.text);
        // Once the room has laid the composer out at the height it asked for.
        ASSERT_EVENTUALLY(composer->maximumHeight() - composer->height(), 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(composer->verticalScrollBar()->isVisible(), c.scrolls);
        EXPECT_EQ(composer->verticalScrollBar()->maximum() > 0, c.scrolls);
    }
}

// A room opened before it was ever shown (a conversation clicked while a sheet covered the empty pane) puts its
// one-line draft back at the narrow width a hidden view has: once shown at its width, the composer is one line
// high, not the most it may grow to (100).
TEST_F(ChatRoomTest, ADraftPutBackWhileTheRoomWasHiddenFitsTheComposerOnceShown)
{
    messages(2);
    chat->setDraftText(QStringLiteral("see you at ten"));
    ASSERT_TRUE(main().save());
    // As in the chat tab: the room a page of the pane, behind the empty room on show.
    QStackedWidget pane;
    auto *empty = new QLabel(QStringLiteral("No conversation open"));
    auto *screen = new QVKChatRoomViewController;
    pane.addWidget(empty);
    pane.addWidget(screen);
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    screen->setSources(sources);
    pane.resize(900, 600);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, tarnel::test::kStateWaitMs));
    screen->loadConversation(chat);
    QPlainTextEdit *composer = screen->messageTextView();
    ASSERT_EQ(composer->toPlainText(), "see you at ten");
    pane.setCurrentWidget(screen);
    ASSERT_EVENTUALLY(composer->isVisible() && composer->width() > 300, true);
    EXPECT_EVENTUALLY(composer->height() < 50, true);
    // As tall as the same line typed into a composer that was on show all along.
    QVKChatRoomViewController shown;
    ASSERT_TRUE(showScreen(shown));
    shown.loadConversation(chat);
    EXPECT_EVENTUALLY(composer->height(), shown.messageTextView()->height());
}

TEST_F(ChatRoomTest, AnOlderPageScrolledInFromTheTopMeasuresOnlyItsRowsAndKeepsTheReadingPosition)
{
    messages(250); // one afternoon: the page takes the day header from the message that had it
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    // The rows' first layout gives the list its length and puts it at its end; until then there is nothing to
    // scroll (the bar's range is empty).
    ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true)
        << "the bar at " << bar->value() << " of " << bar->maximum();
    ASSERT_EQ(screen.room().window()->rowCount(), 100);
    const auto rowOf = [&](const char *uid) {
        return list->model()->index(screen.room().rows()->rowOfUid(QString::fromLatin1(uid)), 0);
    };
    // Just below the top zone, nothing pages in yet; m150 is the oldest listed, with the day's header.
    bar->setValue(QVKChatRoomViewController::kTopZone);
    ASSERT_EQ(screen.room().window()->rowCount(), 100);
    ASSERT_FALSE(rowOf("m150").data(MessageListModel::DayHeaderRole).toString().isEmpty());
    const int bottomAtTop = list->visualRect(rowOf("m150")).bottom() + QVKChatRoomViewController::kTopZone;
    screen.bubbleParts().delegate->takeMeasuredRows();

    bar->setValue(0); // into the top zone: the next page joins above
    ASSERT_EQ(screen.room().window()->rowCount(), 200);
    // The hundred new rows and the one below them, which gave its day header to the page.
    EXPECT_EQ(screen.bubbleParts().delegate->takeMeasuredRows(), 101);
    EXPECT_EQ(rowOf("m150").data(MessageListModel::DayHeaderRole).toString(), QString());
    EXPECT_FALSE(rowOf("m050").data(MessageListModel::DayHeaderRole).toString().isEmpty());
    EXPECT_EQ(list->visualRect(rowOf("m150")).height(), list->visualRect(rowOf("m151")).height());
    // What the user read stays where it was on screen.
    EXPECT_EQ(list->visualRect(rowOf("m150")).bottom(), bottomAtTop);
    EXPECT_GT(bar->value(), 0);
    tarnel::test::nothingHappensFor(50, "Nothing moves it later", [&] {
        return list->visualRect(rowOf("m150")).bottom() == bottomAtTop
            && list->visualRect(rowOf("m150")).height() == list->visualRect(rowOf("m151")).height();
    });
    EXPECT_EQ(list->visualRect(rowOf("m150")).bottom(), bottomAtTop);
    EXPECT_EQ(list->visualRect(rowOf("m150")).height(), list->visualRect(rowOf("m151")).height());
}

TEST_F(ChatRoomTest, OpeningARoomMeasuresEachRowOnceAtTheWidthItKeeps)
{
    messages(150); // more than a screen: the list scrolls
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    QListView *list = screen.messageOutlineView();
    const int width = list->viewport()->width();
    screen.bubbleParts().delegate->takeMeasuredRows();
    screen.loadConversation(chat);
    ASSERT_EQ(screen.room().window()->rowCount(), 100);
    ASSERT_EVENTUALLY(list->verticalScrollBar()->maximum() > 0, true);
    int measured = 0;
    tarnel::test::nothingHappensFor(
        300,
        "The view's delayed relayout after a resize (a tenth of a second) comes and goes: no row is measured again",
        [&] {
            measured += screen.bubbleParts().delegate->takeMeasuredRows();
            return list->viewport()->width() == width && measured <= list->model()->rowCount();
        });
    // Each row's text laid out once: a scroll bar appearing under the first layout narrowed the rows and had
    // them all measured again.
    EXPECT_EQ(list->viewport()->width(), width);
    EXPECT_EQ(measured + screen.bubbleParts().delegate->takeMeasuredRows(), list->model()->rowCount());
}

TEST_F(ChatRoomTest, OpeningARoomReadsItsRowsAtOnceAndMeasuresThemAtTheFirstPaintAtItsEnd)
{
    messages(150);
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    QListView *list = screen.messageOutlineView();
    screen.bubbleParts().delegate->takeMeasuredRows();
    screen.loadConversation(chat);
    // The opening's turn reads the rows; laying out their texts is left to the first paint, a turn later, so
    // one turn never holds both.
    ASSERT_EQ(screen.room().window()->rowCount(), 100);
    EXPECT_EQ(screen.bubbleParts().delegate->takeMeasuredRows(), 0);
    int measured = 0;
    ASSERT_EVENTUALLY((measured += screen.bubbleParts().delegate->takeMeasuredRows()) > 0, true);
    tarnel::test::nothingHappensFor(20, "No row is measured again later", [&] {
        measured += screen.bubbleParts().delegate->takeMeasuredRows();
        return measured <= 100;
    });
    EXPECT_EQ(measured + screen.bubbleParts().delegate->takeMeasuredRows(), 100);
    // That layout leaves the list at its newest message, as the opening used to.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(list->model()->index(list->model()->rowCount() - 1, 0))));
}

TEST_F(ChatRoomTest, AnOpeningLetsTheLoopRunWhatCameDueBeforeItsRowsAreMeasured)
{
    messages(150);
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    bubbles::QVKMessageBubbleView *delegate = screen.bubbleParts().delegate;
    // Opened by the test's own code, and from an event the loop delivers (as a click in the chat list is).
    for (const bool fromTheLoop : {false, true}) {
        SCOPED_TRACE(fromTheLoop);
        screen.loadConversation(nullptr);
        processEventsFor(20);
        delegate->takeMeasuredRows();
        // A timer due while the room opens runs before the rows are measured: the opening's read and the rows'
        // first layout never hold the main thread as one.
        int measuredWhenTheTimerRan = -1;
        QTimer due;
        due.setSingleShot(true);
        QObject::connect(&due, &QTimer::timeout, [&] { measuredWhenTheTimerRan = delegate->takeMeasuredRows(); });
        const auto openIt = [&] {
            due.start(0);
            screen.loadConversation(chat);
        };
        if (fromTheLoop)
            QMetaObject::invokeMethod(&screen, openIt, Qt::QueuedConnection);
        else
            openIt();
        ASSERT_EVENTUALLY(measuredWhenTheTimerRan, testing::Ge(0));
        EXPECT_EQ(measuredWhenTheTimerRan, 0);
        // Then the rows are laid out, each measured once, and the list is at its newest message.
        ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true)
        << "the bar at " << bar->value() << " of " << bar->maximum();
        int measured = 0;
        tarnel::test::nothingHappensFor(20, "No row is measured again later, and the list stays at its end", [&] {
            measured += delegate->takeMeasuredRows();
            return measured <= 100 && bar->value() == bar->maximum();
        });
        EXPECT_EQ(measured + delegate->takeMeasuredRows(), 100);
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_TRUE(list->viewport()->rect().intersects(
            list->visualRect(list->model()->index(list->model()->rowCount() - 1, 0))));
    }
}

TEST_F(ChatRoomTest, WhatTheRoomShowsAfterNewMessagesIsWhatAFreshPaintShows)
{
    // New rows are laid out and followed to the end by the loop alone (no paint forced): what is then on screen
    // is exactly what a paint of the whole list shows, whether rows were only appended or an older row changed
    // with them. (It caught a repaint of the new rows alone that left the scrolled pixels behind.)
    messages(40);
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    QListView *list = screen.messageOutlineView();
    QScrollBar *bar = list->verticalScrollBar();
    ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true)
        << "the bar at " << bar->value() << " of " << bar->maximum();
    drainEvents();
    const auto onScreen = [&] {
        const QPoint at = list->viewport()->mapTo(&screen, QPoint(0, 0));
        const QRect area(at, list->viewport()->size());
        return screen.screen()->grabWindow(screen.winId(), area.x(), area.y(), area.width(), area.height()).toImage();
    };
    const auto freshPaint = [&] { return list->viewport()->grab().toImage(); };
    struct Case {
        const char *what;
        bool changeAnOlderRow;
    };
    int n = 0;
    // (Reading above the end is left out: a fresh paint and the screen differ there by two pixels at the top
    // edge after any scroll up, with or without a new message.)
    for (const Case c : {Case{"appended", false}, Case{"appended with an older row changed", true},
                         Case{"appended again", false}}) {
        SCOPED_TRACE(c.what);
        const int rows = list->model()->rowCount();
        const int maximum = bar->maximum();
        ++n;
        message(QStringLiteral("new%1").arg(n), QDateTime(QDate(2026, 3, 10), QTime(14, n)),
                QStringLiteral("a new message\nof two lines"));
        if (c.changeAnOlderRow)
            screen.room().window()->messageAt(1)->setText(QStringLiteral("an older message, now\nof two lines"));
        ASSERT_TRUE(main().save());
        ASSERT_EVENTUALLY(list->model()->rowCount() == rows + 1 && bar->maximum() > maximum, true)
            << list->model()->rowCount() << " rows, the bar up to " << bar->maximum();
        ASSERT_EVENTUALLY(bar->maximum() - bar->value(), 0);
        ASSERT_EQ(onScreen().size(), freshPaint().size());
        // Once the loop has repainted what moved.
        const auto rgb = [](const QImage &image) { return image.convertToFormat(QImage::Format_RGB32); };
        EXPECT_EVENTUALLY(rgb(onScreen()) == rgb(freshPaint()), true);
    }
}

TEST_F(ChatRoomTest, TheListsScrollBarDrawsItsGrooveOnceAndLooksTheSame)
{
    QScrollBar bar(Qt::Vertical);
    ASSERT_TRUE(GrooveCachingStyle::install(&bar));
    const auto *cached = static_cast<const GrooveCachingStyle *>(bar.style());
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette dark;
    for (const auto &[role, colour] : {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2b)},
                                       std::pair{QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
                                       std::pair{QPalette::Button, QColor(0x35, 0x35, 0x35)},
                                       std::pair{QPalette::WindowText, QColor(0xee, 0xee, 0xee)}})
        dark.setColor(role, colour);
    struct Case {
        const char *what;
        QPalette palette;
        qreal ratio;
    };
    for (const Case &c : {Case{"light", fusion->standardPalette(), 1}, Case{"dark", dark, 1},
                          Case{"light at twice the pixels", fusion->standardPalette(), 2},
                          Case{"dark at twice the pixels", dark, 2}}) {
        SCOPED_TRACE(c.what);
        const int before = cached->grooveDrawings();
        for (const int maximum : {0, 400, 5000, 5200}) {
            QStyleOptionSlider option;
            option.initFrom(&bar);
            option.palette = c.palette;
            option.state |= QStyle::State_Enabled;
            option.rect = QRect(0, 0, 15, 300);
            option.orientation = Qt::Vertical;
            option.minimum = 0;
            option.maximum = maximum;
            option.pageStep = 300;
            option.singleStep = 20;
            option.sliderPosition = option.sliderValue = maximum;
            option.subControls = QStyle::SC_All;
            const auto draw = [&](const QStyle &style) {
                QImage image(QSize(15, 300) * c.ratio, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(c.ratio);
                image.fill(c.palette.color(QPalette::Window));
                QPainter painter(&image);
                style.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
                return image;
            };
            EXPECT_TRUE(draw(*cached) == draw(*fusion)) << maximum;
        }
        // One groove for the look, however the range moved.
        EXPECT_EQ(cached->grooveDrawings() - before, 1);
    }
}

TEST_F(ChatRoomTest, ATargetMessageIsPagedInShownAndMarkedAndOneOfAnotherConversationIsNot)
{
    messages(250);
    auto other = main().insert<QVConversation>();
    other->setLocalContact(database->localContact().get());
    const QDateTime at(QDate(2026, 3, 9), QTime(8, 0));
    auto stranger = main().insert<QVMessage>();
    stranger->setUid(QStringLiteral("elsewhere"));
    stranger->setTime(at);
    stranger->setInConversation(other.get());
    ASSERT_TRUE(main().save());
    ChatRoom &r = open();
    const auto byUid = [&](const QString &uid) {
        for (const auto &m : main().fetchAs<QVMessage>(QVMessage::fetchRequest()))
            if (m->uid() == uid)
                return m;
        return QVMessagePtr();
    };

    struct Case {
        const char *target;
        int rows;        // the window after the load
        const char *uid; // the target as the room keeps it
    };
    for (const Case &c : {Case{"m240", 100, "m240"}, Case{"m120", 200, "m120"}, Case{"m010", 250, "m010"},
                          Case{"elsewhere", 100, ""}}) {
        SCOPED_TRACE(c.target);
        r.loadConversation(chat, byUid(QString::fromLatin1(c.target)));
        EXPECT_EQ(r.window()->rowCount(), c.rows);
        EXPECT_EQ(r.targetMessageUid(), QString::fromLatin1(c.uid));
    }

    // On screen: the target is the current row, in view, and the list is not at its end.
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat, byUid(QStringLiteral("m120")));
    QListView *list = screen.messageOutlineView();
    // Placed by the rows' first layout.
    ASSERT_EVENTUALLY(list->currentIndex().data(MessageWindowModel::UidRole).toString(), QStringLiteral("m120"));
    ASSERT_EVENTUALLY(screen.room().targetMessageUid(), QString());
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
    EXPECT_LT(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    // Without a target the room opens at its end.
    screen.loadConversation(chat);
    EXPECT_EVENTUALLY(list->verticalScrollBar()->maximum() - list->verticalScrollBar()->value(), 0);
}

TEST_F(ChatRoomTest, ThePaperClipAttachesWhatIsChosenInQtsOwnFileDialog)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char *name : {"agenda.pdf", "notes.txt"}) {
        QFile f(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("content") == 7);
    }
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    ChatRoom &r = screen.room();

    // A name typed into the dialog and Return, as a user picks one file.
    const auto choose = [&](const QString &typed) {
        return typeIntoFileDialog(screen, screen.attachmentButton(), folder.path(), typed);
    };
    ASSERT_TRUE(choose(QStringLiteral("agenda.pdf")));
    EXPECT_EQ(r.attachmentURLs(), QList<QUrl>({QUrl::fromLocalFile(folder.filePath("agenda.pdf"))}));
    EXPECT_TRUE(screen.attachmentCollectionView()->isVisibleTo(&screen));
    drainEvents(); // the first dialog goes

    // Two at once, as a multiple selection gives them; the one already waiting is not added twice.
    ASSERT_TRUE(choose(QStringLiteral("\"agenda.pdf\" \"notes.txt\"")));
    EXPECT_EQ(r.attachmentURLs(), QList<QUrl>({QUrl::fromLocalFile(folder.filePath("agenda.pdf")),
                                               QUrl::fromLocalFile(folder.filePath("notes.txt"))}));
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
}

TEST_F(ChatRoomTest, AConversationDeletedWhileOpenClosesTheRoomWithANoticeAndTakesNothingMore)
{
    messages(3);
    ChatRoom &r = open();
    QSignalSpy closed(&r, &ChatRoom::conversationClosed);
    r.setText(QStringLiteral("typed before it went"));
    // Another device, a wipe or the details sheet deleted it: the store says so.
    main().deleteObject(chat);
    // Before the room hears of it, nothing typed goes anywhere.
    EXPECT_FALSE(r.send());
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(closed.size(), 1);
    EXPECT_EQ(closed.at(0).at(0).toString(), "This conversation was deleted.");
    EXPECT_FALSE(r.conversation());
    EXPECT_FALSE(r.window());
    EXPECT_EQ(r.title(), QString());
    r.setText(QStringLiteral("after"));
    EXPECT_FALSE(r.send());
    chat.reset();

    // The chat screens show the empty pane in the room's place, saying why.
    auto remote = main().insert<QVContact>();
    remote->setUserId(QStringLiteral("2003"));
    chat = main().insert<QVConversation>();
    chat->setLocalContact(database->localContact().get());
    chat->setRemoteContact(remote.get());
    ASSERT_TRUE(main().save());
    QVKChatSplitViewController split;
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    split.chatRoomVC()->setSources(sources);
    split.loadConversation(chat, nullptr);
    EXPECT_EQ(split.roomPane(), split.chatRoomVC());
    main().deleteObject(chat);
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(split.roomPane() == split.emptyRoomVC(), true);
    EXPECT_EQ(split.emptyRoomVC()->notice(), "This conversation was deleted.");
    chat.reset();
}

TEST_F(ChatRoomTest, AFileAboveTheUploadLimitIsRefusedAtOnceWithoutBeingRead)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto file = [&](const char *name, qint64 bytes) {
        QFile f(folder.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(bytes));
        return QUrl::fromLocalFile(f.fileName());
    };
    const QUrl small = file("small.bin", 1024);
    const QUrl large = file("large.bin", 3 * 1048576 + 1); // sparse: nothing of it is written or read
    QVXMessageSettings::setString(QStringLiteral("3"), kMaxUploadFileSizeKey);
    ChatRoom &r = open();
    QSignalSpy notices(&r, &ChatRoom::notice);
    EXPECT_TRUE(r.addAttachments({large, small}));
    EXPECT_EQ(r.attachmentURLs(), QList<QUrl>{small});
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), "This file is too large to send. Files can be up to 3 MB.");
    QVXMessageSettings::removeObjectForKey(kMaxUploadFileSizeKey);
}

// A very long message on the room's first page is listed by its start (read without the rest of it), shows as
// it would from the whole text, and Show more opens the whole, intact, read off the main thread.
TEST_F(ChatRoomTest, AVeryLongMessageIsListedByItsStartAndShowMoreOpensTheWholeIntact)
{
    messages(3);
    ASSERT_TRUE(main().save());
    const QString whole = veryLongText(QLatin1Char('x'));
    storeFromAnotherContext(whole);

    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    MessageWindowModel &window = *screen.room().window();
    ASSERT_EQ(window.index(0).data(MessageWindowModel::UidRole).toString(), "long");
    const auto content = window.index(0).data(MessageWindowModel::BubbleRole).value<bubbles::BubbleContent>();
    ASSERT_TRUE(content.wholeText);
    EXPECT_TRUE(content.text == QString(chatstore::kBoundedTextBytes, QLatin1Char('x')));
    EXPECT_EQ(window.index(0).data(Qt::DisplayRole).toString().size(), chatstore::kBoundedTextBytes);
    EXPECT_TRUE(bubbles::shownText(content.text).text == bubbles::shownText(whole).text);
    EXPECT_TRUE(bubbles::shownText(content.text).cut);

    QListView *list = screen.messageOutlineView();
    auto *delegate = dynamic_cast<bubbles::QVKMessageBubbleView *>(list->itemDelegate());
    ASSERT_TRUE(delegate);
    const int row = screen.room().rows()->rowOfUid(QStringLiteral("long"));
    ASSERT_GE(row, 0);
    delegate->showWholeText(list->model()->index(row, 0));
    ASSERT_EVENTUALLY(delegate->wholeTextViewer() != nullptr, true);
    ASSERT_EVENTUALLY(delegate->wholeTextViewer()->isFilled(), true);
    EXPECT_TRUE(delegate->wholeTextViewer()->heldText() == whole);
    delegate->wholeTextViewer()->close();
}

// The whole text of a message belongs to its conversation: it closes when the room shows another one (or none,
// as when the conversation is cleared), and stays while the same one is shown again.
TEST_F(ChatRoomTest, TheWholeTextOfAMessageClosesWhenTheRoomShowsAnotherConversation)
{
    messages(3);
    auto remote = main().insert<QVContact>();
    remote->setUserId(QStringLiteral("3004"));
    remote->setTargetUserIdToSendMsg(QStringLiteral("3004"));
    remote->setNickname(QStringLiteral("Dee"));
    auto other = main().insert<QVConversation>();
    other->setLocalContact(database->localContact().get());
    other->setRemoteContact(remote.get());
    ASSERT_TRUE(main().save());

    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    QListView *list = screen.messageOutlineView();
    auto *delegate = dynamic_cast<bubbles::QVKMessageBubbleView *>(list->itemDelegate());
    ASSERT_TRUE(delegate);
    const auto openWhole = [&] {
        delegate->showWholeText(list->model()->index(screen.room().rows()->rowOfUid(QStringLiteral("m001")), 0));
        return delegate->wholeTextViewer() && delegate->wholeTextViewer()->isVisible();
    };
    struct Case {
        const char *name;
        std::function<void()> next;
        bool stays;
    };
    for (const Case &c : {Case{"the same conversation again", [&] { screen.loadConversation(chat); }, true},
                          Case{"another conversation", [&] { screen.loadConversation(other); }, false},
                          Case{"none", [&] { screen.loadConversation(nullptr); }, false}}) {
        SCOPED_TRACE(c.name);
        screen.loadConversation(chat);
        ASSERT_TRUE(openWhole());
        QPointer<bubbles::WholeTextViewer> viewer = delegate->wholeTextViewer();
        c.next();
        EXPECT_EQ(viewer && viewer->isVisible(), c.stays);
        if (viewer)
            viewer->close();
    }
}

TEST_F(ChatRoomTest, CopyingAVeryLongMessageCopiesItWholeOnceReadAndAShortOneAtOnce)
{
    messages(3);
    ASSERT_TRUE(main().save());
    const QString whole = veryLongText(QLatin1Char('y'));
    storeFromAnotherContext(whole);

    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    QListView *list = screen.messageOutlineView();
    const auto rowOf = [&](const char *uid) {
        return list->model()->index(screen.room().rows()->rowOfUid(QString::fromLatin1(uid)), 0);
    };
    ASSERT_TRUE(rowOf("long").isValid());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    list->setFocus();
    list->setCurrentIndex(rowOf("m001"));
    QTest::keySequence(list, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hi"));

    list->setCurrentIndex(rowOf("long"));
    QTest::keySequence(list, QKeySequence::Copy);
    ASSERT_EVENTUALLY(QGuiApplication::clipboard()->text().size(), whole.size());
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == whole);
}

} // namespace

TEST_F(ChatRoomTest, TheComposersReplyPanelShowsTheAuthorTheLineByKindAndAPicture)
{
    auto bea = chat->remoteContact();
    int minute = 0;
    const auto add = [&](const QString &uid, bool incoming, const QString &text) {
        auto m = message(uid, QDateTime(QDate(2026, 3, 10), QTime(12, 0)).addSecs(60 * minute++), text);
        m->setIsIncoming(incoming);
        if (incoming)
            m->setSenderContact(bea.get());
        return m;
    };
    add("question", true, "the question");
    add("own", false, "my words");
    auto place = add("place", false, "[Location]");
    place->setLatitude(NumberValue(52.37));
    place->setLongitude(NumberValue(4.89));
    auto clip = add("clip", true, "voice.m4a");
    auto clipFile = main().insert<QVAttachment>();
    clipFile->setFileName("voice.m4a");
    clipFile->setMimeType("audio/mp4");
    clipFile->setAttachmentType(1);
    clip->setAttachment(clipFile.get());
    auto picture = add("picture", true, QString());
    auto pictureFile = main().insert<QVAttachment>();
    pictureFile->setFileName("view.png");
    pictureFile->setMimeType("image/png");
    pictureFile->setHasThumbnail(true);
    picture->setAttachment(pictureFile.get());
    const QString thumbnail = QVAttachment::thumbnailFilePath("picture", "view.png");
    QDir().mkpath(QFileInfo(thumbnail).path());
    QImage blue(40, 30, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    ASSERT_TRUE(blue.save(thumbnail, "PNG"));
    auto report = add("report", true, "report.pdf");
    auto reportFile = main().insert<QVAttachment>();
    reportFile->setFileName("report.pdf");
    reportFile->setMimeType("application/pdf");
    report->setAttachment(reportFile.get());
    add("anonymous", true, "who said this?")->setSenderContact(nullptr);
    ASSERT_TRUE(main().save());

    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    EXPECT_FALSE(screen.replyPanelView()->isVisibleTo(&screen));
    const QString pin = QString::fromUtf8("\xF0\x9F\x93\x8D");
    const struct Case {
        const char *uid;
        QString name, text;
        bool picture;
    } cases[] = {
        {"question", "Bea:", "the question", false},
        {"own", "You:", "my words", false},
        {"place", "You:", pin + "Location", false},
        {"clip", "Bea:", "Audio clip", false},
        {"picture", "Bea:", "view.png", true},
        {"report", "Bea:", "report.pdf", true}, // the file's type picture
        {"anonymous", "", "", false},           // no author known: neither label says anything
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        screen.room().setReplyMessage(screen.room().window()->messageWith(QLatin1String(c.uid)));
        EXPECT_TRUE(screen.replyPanelView()->isVisibleTo(&screen));
        EXPECT_EQ(screen.replyUsernameLabel()->text(), c.name);
        EXPECT_EQ(screen.replyMessageLabel()->text(), c.text);
        // A picture's thumbnail is decoded off the main thread and shows when it comes.
        EXPECT_EVENTUALLY(screen.replyMessageImageView()->isVisibleTo(&screen), c.picture);
    }
    // The picture's own pixels, not a stand-in.
    screen.room().setReplyMessage(screen.room().window()->messageWith("picture"));
    ASSERT_EVENTUALLY(screen.replyMessageImageView()->pixmap().isNull(), false);
    EXPECT_EQ(screen.replyMessageImageView()->pixmap().toImage().pixelColor(10, 10), QColor(Qt::blue));
    EXPECT_FALSE(screen.replyPanelView()->accessibleName().isEmpty());
    screen.room().setReplyMessage(nullptr);
    EXPECT_FALSE(screen.replyPanelView()->isVisibleTo(&screen));
}

// The attachment choosers open in the user's home, not in the folder the program was started from, and then in
// the folder the user last took files from, while it is there.
TEST_F(ChatRoomTest, TheChoosersOpenInTheHomeFolderThenInTheFolderLastUsed)
{
    QTemporaryDir started, pictures, documents;
    ASSERT_TRUE(started.isValid() && pictures.isValid() && documents.isValid());
    for (const auto &[folder, name] : {std::pair{&pictures, "harbour.png"}, std::pair{&documents, "notes.txt"}}) {
        QFile f(folder->filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("content") == 7);
    }
    const QString wasCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(started.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(wasCurrent); });
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const auto native = qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    const auto opensIn = [&](QToolButton *button) {
        button->click();
        auto *dialog = screen.findChild<QFileDialog *>();
        if (!dialog)
            return QStringLiteral("no dialog");
        const QString folder = dialog->directory().absolutePath();
        dialog->reject();
        drainEvents();
        return folder;
    };
    const QString home = QDir(QDir::homePath()).absolutePath();
    ASSERT_NE(home, QDir(started.path()).absolutePath());
    struct Step {
        const char *what;
        std::function<void()> before;
        QString folder;
    };
    const Step steps[] = {
        {"at first", [] {}, home},
        {"after a picture", [&] { ASSERT_TRUE(typeIntoFileDialog(screen, screen.pictureAttachmentButton(),
                                                                 pictures.path(), QStringLiteral("harbour.png"))); },
         QDir(pictures.path()).absolutePath()},
        {"after a document", [&] { ASSERT_TRUE(typeIntoFileDialog(screen, screen.attachmentButton(), documents.path(),
                                                                  QStringLiteral("notes.txt"))); },
         QDir(documents.path()).absolutePath()},
        {"a cancelled chooser changes nothing", [&] { opensIn(screen.attachmentButton()); },
         QDir(documents.path()).absolutePath()},
        {"once that folder is gone", [&] { ASSERT_TRUE(documents.remove()); }, home},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        drainEvents();
        EXPECT_EQ(opensIn(screen.attachmentButton()), step.folder);
        EXPECT_EQ(opensIn(screen.pictureAttachmentButton()), step.folder);
    }
}

TEST_F(ChatRoomTest, ThePictureChooserOffersAndTakesOnlyPictures)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char *name : {"harbour.png", "notes.txt", "scan.TIFF"}) {
        QFile f(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("content") == 7);
    }
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const auto native = qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    EXPECT_FALSE(screen.pictureAttachmentButton()->accessibleName().isEmpty());

    // What each chooser lists of the folder (Qt's own dialog: its file list).
    const auto listed = [&](QToolButton *button) -> QStringList {
        button->click();
        auto *dialog = screen.findChild<QFileDialog *>();
        if (!dialog)
            return {QStringLiteral("no dialog")};
        dialog->setDirectory(folder.path());
        auto *files = dialog->findChild<QListView *>(QStringLiteral("listView"));
        QStringList names;
        waitUntil([&] {
            names.clear();
            for (int row = 0; files && row < files->model()->rowCount(files->rootIndex()); ++row)
                names << files->model()->index(row, 0, files->rootIndex()).data().toString();
            return names.contains("harbour.png");
        });
        processEventsFor(100);
        names.clear();
        for (int row = 0; files && row < files->model()->rowCount(files->rootIndex()); ++row)
            names << files->model()->index(row, 0, files->rootIndex()).data().toString();
        names.sort();
        dialog->reject();
        drainEvents();
        return names;
    };
    EXPECT_EQ(listed(screen.pictureAttachmentButton()), QStringList({"harbour.png", "scan.TIFF"}));
    EXPECT_EQ(listed(screen.attachmentButton()), QStringList({"harbour.png", "notes.txt", "scan.TIFF"}));

    // Chosen by name: a picture joins the pending files; a name typed past the filter does not.
    const auto choose = [&](const QString &typed) {
        const bool closed = typeIntoFileDialog(screen, screen.pictureAttachmentButton(), folder.path(), typed);
        drainEvents();
        return closed;
    };
    ASSERT_TRUE(choose(QStringLiteral("harbour.png")));
    EXPECT_EQ(screen.room().attachmentURLs(), QList<QUrl>({QUrl::fromLocalFile(folder.filePath("harbour.png"))}));
    choose(QStringLiteral("notes.txt"));
    EXPECT_EQ(screen.room().attachmentURLs(), QList<QUrl>({QUrl::fromLocalFile(folder.filePath("harbour.png"))}));
}

TEST_F(ChatRoomTest, TheDayFloatsOverTheListWhileTheUserScrollsAndGoesAMomentAfter)
{
    messages(30, QDateTime(QDate(2026, 3, 9), QTime(12, 0)), "a");
    messages(30, QDateTime(QDate(2026, 3, 10), QTime(12, 0)), "b");
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    FloatingDayHeader *header = screen.floatingDayHeader();
    auto *label = screen.messageOutlineView()->findChild<QLabel *>(QStringLiteral("floatingDayHeader"));
    ASSERT_TRUE(label);
    QScrollBar *bar = screen.messageOutlineView()->verticalScrollBar();
    // The first layout puts the list at its end.
    ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true);
    // The list scrolling itself (to its end, to a message) floats nothing.
    bar->setValue(bar->maximum() / 2);
    tarnel::test::nothingHappensFor(20, "Nothing floats meanwhile",
                                    [&] { return !header->isShown() && !label->isVisible(); });
    EXPECT_FALSE(header->isShown());
    EXPECT_FALSE(label->isVisible());

    // The wheel: the top row's day floats.
    header->hideTimer().setInterval(60 * 1000); // held while the test looks
    const auto wheel = [&](int steps) {
        QWidget *viewport = screen.messageOutlineView()->viewport();
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &event);
    };
    bar->setValue(bar->maximum());
    wheel(1);
    ASSERT_EVENTUALLY(header->isShown(), true);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), MessageListModel::dayHeaderText("20260310"));
    // Up to the first day: the header follows.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_EVENTUALLY(header->text(), MessageListModel::dayHeaderText("20260309"));
    EXPECT_EQ(label->text(), MessageListModel::dayHeaderText("20260309"));
    EXPECT_FALSE(label->accessibleName().isEmpty());
    // A moment after the last scroll it goes; each scroll starts the moment again.
    header->hideTimer().setInterval(FloatingDayHeader::kHideDelayMs);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    ASSERT_EVENTUALLY(header->hideTimer().isActive(), true);
    EXPECT_GT(header->hideTimer().remainingTime(), 0);
    ASSERT_EVENTUALLY(header->isShown(), false);
    EXPECT_FALSE(label->isVisible());
    // Keys that scroll the list float it too.
    screen.messageOutlineView()->setFocus();
    header->hideTimer().setInterval(60 * 1000);
    QTest::keyClick(screen.messageOutlineView(), Qt::Key_End);
    ASSERT_EVENTUALLY(header->isShown(), true);
    EXPECT_EQ(header->text(), MessageListModel::dayHeaderText("20260310"));
    // Another conversation drops it.
    screen.loadConversation(nullptr);
    EXPECT_FALSE(header->isShown());
}

TEST_F(ChatRoomTest, TheFloatingDayStaysAtTheTopWhileTheScrollBarsArrowMovesTheRows)
{
    messages(40, QDateTime(QDate(2026, 3, 9), QTime(12, 0)), "a");
    messages(40, QDateTime(QDate(2026, 3, 10), QTime(12, 0)), "b");
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    FloatingDayHeader *header = screen.floatingDayHeader();
    header->hideTimer().setInterval(60 * 1000); // held while the test looks
    auto *label = screen.messageOutlineView()->findChild<QLabel *>(QStringLiteral("floatingDayHeader"));
    ASSERT_TRUE(label);
    QWidget *viewport = screen.messageOutlineView()->viewport();
    QScrollBar *bar = screen.messageOutlineView()->verticalScrollBar();
    // The first layout puts the list at its end.
    ASSERT_EVENTUALLY(bar->maximum() > 0 && bar->value() == bar->maximum(), true);
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    ASSERT_EVENTUALLY(header->isShown(), true);
    ASSERT_TRUE(label->isVisible());
    const auto topInViewport = [&] { return label->mapTo(screen.messageOutlineView(), QPoint(0, 0)).y()
                                            - viewport->geometry().top(); };
    EXPECT_EQ(topInViewport(), 6);
    // Held down: the arrow steps the rows again and again; the day stays put over them.
    for (int step = 0; step < 12; ++step) {
        const int before = bar->value();
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        tarnel::test::nothingHappensFor(5, "The day does not move meanwhile",
                                        [&] { return bar->value() != before && topInViewport() == 6; });
        ASSERT_NE(bar->value(), before);
        EXPECT_EQ(topInViewport(), 6) << "after step " << step;
    }
    EXPECT_TRUE(label->isVisible());
    EXPECT_LE(std::abs(label->geometry().center().x() - viewport->geometry().left() - viewport->width() / 2), 1);
}

TEST(FloatingDayHeaderTest, ShowsOnEachScrollWithTheDayAndHidesOnceTheMomentPasses)
{
    FloatingDayHeader header;
    QSignalSpy changed(&header, &FloatingDayHeader::changed);
    EXPECT_FALSE(header.isShown());
    EXPECT_EQ(header.hideTimer().interval(), 200);
    header.scrolled("Mar 9, 2026");
    EXPECT_TRUE(header.isShown());
    EXPECT_EQ(header.text(), "Mar 9, 2026");
    EXPECT_TRUE(header.hideTimer().isActive());
    header.scrolled("Mar 9, 2026"); // the same day: shown still, nothing to redraw
    EXPECT_EQ(changed.size(), 1);
    header.scrolled("Mar 10, 2026");
    EXPECT_EQ(changed.size(), 2);
    header.scrolled(QString()); // a row without a day: nothing floats
    EXPECT_FALSE(header.isShown());
    EXPECT_FALSE(header.hideTimer().isActive());
    header.scrolled("Mar 10, 2026");
    header.hideTimer().setInterval(10);
    header.scrolled("Mar 10, 2026");
    ASSERT_EVENTUALLY(header.isShown(), false);
}

TEST_F(ChatRoomTest, AQuotedAuthorsAvatarComesFromTheCacheOffTheMainThreadAndOutlivesTheManager)
{
    QTemporaryDir cacheFolder;
    ASSERT_TRUE(cacheFolder.isValid());
    QVKAvatarManager::setScreenScaleForTesting(1);
    const auto unpin = qScopeGuard([] { QVKAvatarManager::setScreenScaleForTesting(0); });
    auto avatars = std::make_unique<QVKAvatarManager>(nullptr, QUrl("https://pbx.example.com/api/"),
                                                      std::make_shared<AvatarCache>(cacheFolder.path()));
    QImage green(16, 16, QImage::Format_RGB32);
    green.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && green.save(&buffer, "PNG"));
    ASSERT_TRUE(avatars->cache().store(QVKAvatarManager::cacheKey(avatars->avatarURL("2002", false, false)), png));
    QVKChatRoomViewController screen;
    SessionServices services;
    services.avatarManager = avatars.get();
    screen.receiveServices(services);
    bubbles::BubbleMedia *media = screen.bubbleParts().media;
    QSignalSpy ready(media, &bubbles::BubbleMedia::avatarReady);
    EXPECT_TRUE(media->avatar("2002").isNull()); // read off the main thread: later
    ASSERT_EVENTUALLY(ready.isEmpty(), false);
    EXPECT_EQ(media->avatar("2002").pixelColor(8, 8), QColor(Qt::green));
    // The manager goes (signing out) while a picture is being read: the read still ends well, with none.
    EXPECT_TRUE(media->avatar("3003").isNull());
    avatars.reset();
    ASSERT_EVENTUALLY(ready.size(), 2);
    EXPECT_TRUE(media->avatar("3003").isNull());
    EXPECT_EQ(media->pending(), 0);
}

TEST_F(ChatRoomTest, TheTitleBarOpensTheGalleryBelowItAndStaysUsableWhileItShows)
{
    messages(2);
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    auto *galleryButton = screen.findChild<QToolButton *>(QStringLiteral("showMediaGallery"));
    ASSERT_NE(galleryButton, nullptr);
    EXPECT_FALSE(galleryButton->accessibleName().isEmpty());
    QToolButton *details = nullptr;
    for (QToolButton *b : screen.findChildren<QToolButton *>())
        if (b->accessibleName() == "Conversation details")
            details = b;
    ASSERT_NE(details, nullptr);

    // The gallery hangs 60 below the top, 400 wide; the title bar above it still takes clicks.
    QTest::mouseClick(galleryButton, Qt::LeftButton);
    QVKMediaGalleryViewController *gallery = RoomBubbleActions::of(screen).gallery();
    ASSERT_NE(gallery, nullptr);
    EXPECT_EQ(gallery->geometry(), QRect(100, 60, 400, 340));
    EXPECT_TRUE(details->isEnabled());
    EXPECT_TRUE(galleryButton->isEnabled());
    EXPECT_FALSE(screen.messageOutlineView()->isEnabled());

    // So the details open over it: a one-to-one card 400 by 162 below the title bar.
    QTest::mouseClick(details, Qt::LeftButton);
    ASSERT_NE(screen.presentedSheet(), nullptr);
    EXPECT_EQ(screen.presentedSheet()->geometry(), QRect(100, 60, 400, 162));
}

// The room and another tab in one stack, as the main window holds them: the room comes into view again when the
// user comes back from the other.
struct RoomBesideAnotherTab {
    QStackedWidget tabs;
    QWidget *other = new QWidget;
    QVKChatRoomViewController *screen = new QVKChatRoomViewController;

    bool show(const std::shared_ptr<QVChatDatabaseManager> &database)
    {
        tabs.addWidget(screen);
        tabs.addWidget(other);
        tabs.resize(500, 400);
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        screen->setSources(sources);
        tabs.show();
        return QTest::qWaitForWindowExposed(&tabs, tarnel::test::kStateWaitMs);
    }
    void leave() { tabs.setCurrentWidget(other); }
    void comeBack() { tabs.setCurrentWidget(screen); }
    QScrollBar *bar() const { return screen->messageOutlineView()->verticalScrollBar(); }
};

// What arrived while the user was on another tab is on screen once they come back: it is marked read then, on
// disk, and the badges hear of it when the file has the marks (they count what the file holds).
TEST_F(ChatRoomTest, WhatArrivedWhileTheRoomWasHiddenIsReadWhenItComesBackIntoView)
{
    messages(5);
    ASSERT_TRUE(main().save());
    RoomBesideAnotherTab window;
    ASSERT_TRUE(window.show(database));
    window.screen->loadConversation(chat);
    window.leave();
    for (int i = 0; i < 3; ++i)
        message(QStringLiteral("away-%1").arg(i), QDateTime(QDate(2026, 3, 11), QTime(9, i)),
                QStringLiteral("while you were away"), false);
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(window.screen->room().messages()->rowCount(), 8);
    const ObjectId id = chat->objectID();
    const auto unreadOnDisk = [&] {
        auto reader = database->persistenceController()->persistentContainer()->newBackgroundContext();
        qint64 unread = -1;
        reader->performAndWait([&] { unread = reader->count(queries::unreadMessagesInConversation(id)); });
        return unread;
    };
    drainEvents();
    EXPECT_EQ(unreadOnDisk(), 3) << "nothing of it was seen while the room was hidden";

    StoreEvents store;
    QSignalSpy announced(&store, &StoreEvents::readStatusDidUpdate);
    window.comeBack();
    EXPECT_EVENTUALLY(unreadOnDisk(), 0);
    EXPECT_EVENTUALLY(announced.count() > 0, true);
    EXPECT_EQ(chat->unreadMessageCount(), 0);
}

// Coming back to the room keeps the reader's place, or the end when they were at the end (also when a message
// came meanwhile); a search hit shown once is not shown again; and nothing scrolls later by itself, so a user who
// scrolls up the moment the room is back stays where they scrolled to.
TEST_F(ChatRoomTest, ComingBackKeepsTheReadersPlaceOrTheEndAndNeverAnOldHit)
{
    messages(120);
    ASSERT_TRUE(main().save());
    const auto byUid = [&](const QString &uid) {
        for (const auto &m : main().fetchAs<QVMessage>(QVMessage::fetchRequest()))
            if (m->uid() == uid)
                return m;
        return QVMessagePtr();
    };
    RoomBesideAnotherTab window;
    ASSERT_TRUE(window.show(database));
    QListView *list = window.screen->messageOutlineView();
    QScrollBar *bar = window.bar();

    enum class Before { atEnd, scrolledUp, hitThenEnd, hitThenUp };
    struct Case {
        const char *name;
        Before before;
        bool arrival; // a message comes while the room is hidden
        bool atEnd;   // where the list is once back: the end, else the place left
    };
    const Case cases[] = {
        {"at the end", Before::atEnd, false, true},
        {"at the end, a message came meanwhile", Before::atEnd, true, true},
        {"scrolled up", Before::scrolledUp, false, false},
        {"scrolled up, a message came meanwhile", Before::scrolledUp, true, false},
        {"a search hit, then the end", Before::hitThenEnd, false, true},
        {"a search hit, then a place above it", Before::hitThenUp, false, false},
    };
    int arrived = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool hit = c.before == Before::hitThenEnd || c.before == Before::hitThenUp;
        window.screen->loadConversation(chat, hit ? byUid(QStringLiteral("m110")) : nullptr);
        // The rows' first layout places the list: the hit current and shown, or the end.
        if (hit) {
            ASSERT_EVENTUALLY(window.screen->room().targetMessageUid(), QString()) << "shown: held no longer";
            ASSERT_EQ(list->currentIndex().data(MessageWindowModel::UidRole).toString(), "m110");
        } else {
            ASSERT_EVENTUALLY(bar->maximum() > 400 && bar->value() == bar->maximum(), true)
                << "the bar at " << bar->value() << " of " << bar->maximum();
        }
        ASSERT_GT(bar->maximum(), 400);
        switch (c.before) {
        case Before::atEnd: break;
        case Before::hitThenEnd: bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
        case Before::scrolledUp:
        case Before::hitThenUp: bar->setValue(bar->maximum() / 3); break;
        }
        const int place = bar->value();

        window.leave();
        if (c.arrival) {
            ++arrived;
            message(QStringLiteral("later-%1").arg(arrived), QDateTime(QDate(2026, 3, 12), QTime(9, arrived)));
            ASSERT_TRUE(main().save());
            drainEvents();
        }
        window.comeBack();
        if (c.atEnd) {
            EXPECT_EVENTUALLY(bar->maximum() - bar->value(), 0) << "the end, where the reader was";
        }
        tarnel::test::nothingHappensFor(100, "Nothing moves the list from there later",
                                        [&] { return bar->value() == (c.atEnd ? bar->maximum() : place); });
        if (c.atEnd)
            EXPECT_EQ(bar->value(), bar->maximum()) << "the end, where the reader was";
        else
            EXPECT_EQ(bar->value(), place) << "the reader's place";

        // Away and back once more, and the user scrolls up at once: nothing throws them back.
        window.leave();
        window.comeBack();
        bar->setValue(bar->maximum() / 4);
        const int scrolled = bar->value();
        tarnel::test::nothingHappensFor(100, "Nothing throws the list back later",
                                        [&] { return bar->value() == scrolled; });
        EXPECT_EQ(bar->value(), scrolled) << "thrown back after the user scrolled";
    }
}

// With no message chosen, Up starts from the newest message in view, not from the oldest one loaded far above;
// so Reply (Ctrl+R) answers what the user sees.
TEST_F(ChatRoomTest, UpWithNoMessageChosenStartsFromTheNewestInViewNotTheOldestLoaded)
{
    messages(60);
    ASSERT_TRUE(main().save());
    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(chat);
    QListView *list = screen.messageOutlineView();
    ASSERT_EVENTUALLY(list->verticalScrollBar()->maximum() > 0
                          && list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum(),
                      true);
    QAction *reply = nullptr;
    for (QAction *action : list->actions())
        if (action->text() == chatText(QStringLiteral("com.corvanta.chat.room.reply")))
            reply = action;
    ASSERT_TRUE(reply);

    struct Case {
        Qt::Key key;
        const char *chosen;
    };
    for (const Case &c : {Case{Qt::Key_Up, "m059"}, Case{Qt::Key_Down, nullptr}}) {
        SCOPED_TRACE(c.key == Qt::Key_Up ? "Up" : "Down");
        list->setFocus();
        list->selectionModel()->clear();
        list->setCurrentIndex(QModelIndex());
        QTest::keyClick(list, c.key);
        const QModelIndex current = list->currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(current))) << "in view";
        EXPECT_NE(current.data(MessageWindowModel::UidRole).toString(), "m000");
        if (c.chosen) {
            EXPECT_EQ(current.data(MessageWindowModel::UidRole).toString(), c.chosen);
        }
        reply->trigger();
        ASSERT_TRUE(screen.room().replyMessage());
        EXPECT_EQ(screen.room().replyMessage()->uid(), current.data(MessageWindowModel::UidRole).toString());
        screen.room().setReplyMessage(nullptr);
    }
}

// In a group the user was removed from, the composer is hidden: no reply is offered there (menu, Ctrl+R, the
// hover toolbar), none is taken, and one stored from before is not put back.
TEST_F(ChatRoomTest, InAGroupTheUserWasRemovedFromNoReplyIsOffered)
{
    auto group = main().insert<QVGroupConversation>();
    group->setLocalContact(database->localContact().get());
    group->setGroupId(QStringLiteral("left-behind"));
    group->setRoomName(QStringLiteral("Left behind"));
    auto other = main().insert<QVContact>();
    other->setUserId(QStringLiteral("2003"));
    group->addParticipant(other.get());
    auto said = main().insert<QVMessage>();
    said->setUid(QStringLiteral("said-before"));
    said->setText(QStringLiteral("before you left"));
    said->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)));
    said->setIsIncoming(true);
    said->setIsRead(true);
    said->setSenderContact(other.get());
    said->setInConversation(group.get());
    group->setDraftReplyToMessageUid(QStringLiteral("said-before"));
    ASSERT_TRUE(main().save());
    const auto forget = qScopeGuard([&] { group->setDraftReplyToMessageUid(QString()); });

    QVKChatRoomViewController screen;
    ASSERT_TRUE(showScreen(screen));
    screen.loadConversation(group);
    ASSERT_TRUE(screen.room().noMessageInput());
    EXPECT_FALSE(screen.messageTextView()->isVisible());
    EXPECT_EQ(screen.room().replyMessage(), nullptr) << "the reply stored before the user left";

    QListView *list = screen.messageOutlineView();
    QAction *reply = nullptr;
    for (QAction *action : list->actions())
        if (action->text() == chatText(QStringLiteral("com.corvanta.chat.room.reply")))
            reply = action;
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->isVisible()) << "in the context menu";
    EXPECT_FALSE(reply->isEnabled()) << "Ctrl+R";
    EXPECT_FALSE(screen.bubbleParts().toolbar->replyButton()->isVisibleTo(screen.bubbleParts().toolbar));
    list->setCurrentIndex(screen.room().rows()->index(screen.room().rows()->rowOfUid("said-before"), 0));
    reply->trigger();
    EXPECT_EQ(screen.room().replyMessage(), nullptr);
    screen.room().setReplyMessage(screen.room().window()->messageWith(QStringLiteral("said-before")));
    EXPECT_EQ(screen.room().replyMessage(), nullptr);

    // A conversation the user may write in offers it again.
    screen.loadConversation(chat);
    EXPECT_TRUE(reply->isVisible());
    EXPECT_TRUE(screen.bubbleParts().toolbar->replyButton()->isVisibleTo(screen.bubbleParts().toolbar));
}
