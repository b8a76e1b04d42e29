// The call history's texts and rules without a SIP core: icons, date texts against a set clock (a translated
// day word with an apostrophe included), durations, call types, the details' lines, and the page's actions
// with no row to act on.
#include "calling/CallLogModel.h"
#include "foundation/Localization.h"
#include "support/TestKit.h"
#include "ui/calls/CallHistory.h"
#include "ui/calls/CallHistoryWidgets.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryFile>

#include <gtest/gtest.h>

using namespace tarnel;
using Dir = CallLogEntry::Direction;
using Status = CallLogEntry::Status;

namespace {

// Builds a log that differs only in direction, status and video. The remote user is fixed at
// "2002" and the duration defaults to 0, so the icon and type checks rest on those three fields
// alone.
CallLogEntry historyLog(Dir dir, Status status, bool video, int duration = 0)
{
    CallLogEntry log;
    log.direction = dir;
    log.status = status;
    log.videoEnabled = video;
    log.duration = duration;
    log.remoteUser = QStringLiteral("2002");
    return log;
}

// QDateTime(QDate, QTime) is in local time, so these seconds depend on the machine's zone. The
// date text compares them with a local "now", so "Today" and "Yesterday" come out the same in any
// zone.
qint64 localSeconds(int y, int m, int d, int h, int min)
{
    return QDateTime(QDate(y, m, d), QTime(h, min)).toSecsSinceEpoch();
}

} // namespace

// Missed calls show the Missed icon, and for them the medium follows the missedWithVideo flag, not
// the log's videoEnabled. For example, Missed with video false and the flag true gives "Video Call
// Missed". Every other status keeps the log's medium, ignores the flag and picks the icon by
// direction. That includes Declined, DeclinedElsewhere and AcceptedElsewhere, which count as
// incoming.
TEST(CallHistoryTest, IconByStatusDirectionMediaAndMissedFlag)
{
    const struct {
        Dir dir;
        Status status;
        bool video;
        bool missedWithVideo;
        const char *icon;
    } cases[] = {
        {Dir::Incoming, Status::Missed, false, true, "Video Call Missed"},
        {Dir::Incoming, Status::Missed, true, false, "Audio Call Missed"},
        {Dir::Incoming, Status::Success, true, false, "Video Call Incoming"},
        {Dir::Incoming, Status::Success, false, true, "Audio Call Incoming"},
        {Dir::Incoming, Status::Declined, false, false, "Audio Call Incoming"},
        {Dir::Incoming, Status::DeclinedElsewhere, true, false, "Video Call Incoming"},
        {Dir::Incoming, Status::AcceptedElsewhere, false, true, "Audio Call Incoming"},
        {Dir::Outgoing, Status::Success, true, false, "Video Call Outgoing"},
        {Dir::Outgoing, Status::Aborted, false, false, "Audio Call Outgoing"},
        {Dir::Outgoing, Status::EarlyAborted, true, true, "Video Call Outgoing"},
    };
    // On a failure the message shows the status as its number, plus the video field and the flag,
    // so a failing row can be told apart.
    for (const auto &c : cases)
        EXPECT_EQ(callHistoryIconName(callHistoryIcon(historyLog(c.dir, c.status, c.video), c.missedWithVideo)),
                  QString::fromLatin1(c.icon))
            << int(c.status) << " video " << c.video << " flag " << c.missedWithVideo;
}

// A start on now's calendar day reads "Today" and one on the day before reads "Yesterday".
// Anything earlier gets dd-MMM-yyyy. The time is 12-hour with a zero-padded hour, so midnight
// reads "12:00 AM".
TEST(CallHistoryTest, DateTextsTodayYesterdayAndEarlier)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Only now's calendar day decides the word. For example, 14:05 on 8 March is two days before
    // 10 March, so it gets the full date "08-Mar-2026".
    const QDateTime now(QDate(2026, 3, 10), QTime(18, 30));
    const struct {
        qint64 start;
        const char *text;
    } cases[] = {
        {localSeconds(2026, 3, 10, 14, 5), "Today 02:05 PM"},
        {localSeconds(2026, 3, 10, 0, 0), "Today 12:00 AM"},
        {localSeconds(2026, 3, 9, 23, 59), "Yesterday 11:59 PM"},
        {localSeconds(2026, 3, 9, 9, 7), "Yesterday 09:07 AM"},
        {localSeconds(2026, 3, 8, 14, 5), "08-Mar-2026 02:05 PM"},
        {localSeconds(2025, 12, 31, 11, 0), "31-Dec-2025 11:00 AM"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(callHistoryDateText(c.start, now, english), QString::fromLatin1(c.text)) << c.text;
    // Over New Year: the last day of the year is yesterday.
    EXPECT_EQ(
        callHistoryDateText(localSeconds(2025, 12, 31, 13, 0), QDateTime(QDate(2026, 1, 1), QTime(8, 0)), english),
        QStringLiteral("Yesterday 01:00 PM"));
}

// In a Qt date format pattern an apostrophe opens a quoted literal. The day words here carry one,
// and the expected texts keep it exactly as the table spells it.
TEST(CallHistoryTest, TranslatedDayWordWithAnApostropheStaysLiteral)
{
    QTemporaryFile table;
    ASSERT_TRUE(table.open());
    table.write(R"({"com.corvanta.tarnel.date.today": "Aujourd'hui", "com.corvanta.tarnel.date.yesterday": "D'hier"})");
    // The write is closed before loading so its bytes are in the file. The file itself stays on
    // disk until the QTemporaryFile is destroyed at the end of the test.
    table.close();
    ASSERT_TRUE(loadStringTable("Localizable", table.fileName()));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDateTime now(QDate(2026, 3, 10), QTime(18, 30));
    const QString today = callHistoryDateText(localSeconds(2026, 3, 10, 14, 5), now, english);
    const QString yesterday = callHistoryDateText(localSeconds(2026, 3, 9, 14, 5), now, english);
    // The bundled table is loaded back before any check. A failing expectation therefore still
    // leaves later tests with the standard strings, and both texts were already built under the
    // test table.
    ASSERT_TRUE(loadStringTable("Localizable", ":/strings/Localizable.json"));
    EXPECT_EQ(today, QStringLiteral("Aujourd'hui 02:05 PM"));
    EXPECT_EQ(yesterday, QStringLiteral("D'hier 02:05 PM"));
}

// Durations read as two-digit minutes and seconds, and the minutes never roll into hours: 4500 s
// is 75 min, so "75:00". A negative duration reads "00:00".
TEST(CallHistoryTest, DurationAndTypeTexts)
{
    const struct {
        int seconds;
        const char *text;
    } durations[] = {{0, "00:00"}, {65, "01:05"}, {59, "00:59"}, {600, "10:00"}, {4500, "75:00"}, {-3, "00:00"}};
    for (const auto &c : durations)
        EXPECT_EQ(callDurationText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;

    // Aborted and EarlyAborted add "(aborted)". Missed, and AcceptedElsewhere even on an outgoing
    // call, add "(missed)". Both declined statuses add "(declined)", and Success adds nothing.
    const struct {
        Dir dir;
        Status status;
        const char *text;
    } types[] = {
        {Dir::Incoming, Status::Success, "Incoming call"},
        {Dir::Outgoing, Status::Success, "Outgoing call"},
        {Dir::Outgoing, Status::Aborted, "Outgoing call (aborted)"},
        {Dir::Incoming, Status::EarlyAborted, "Incoming call (aborted)"},
        {Dir::Incoming, Status::Missed, "Incoming call (missed)"},
        {Dir::Outgoing, Status::AcceptedElsewhere, "Outgoing call (missed)"},
        {Dir::Incoming, Status::Declined, "Incoming call (declined)"},
        {Dir::Incoming, Status::DeclinedElsewhere, "Incoming call (declined)"},
    };
    for (const auto &c : types)
        EXPECT_EQ(callTypeText(historyLog(c.dir, c.status, false)), QString::fromLatin1(c.text)) << c.text;
}

// With a display name, the name label shows the name and the number label shows the number.
TEST(CallHistoryTest, DetailsLinesWithAndWithoutADisplayName)
{
    QVKCallHistoryDetailsViewController popover;
    CallHistoryDetails named{QStringLiteral("Bob"), QStringLiteral("2002"), QStringLiteral("Today 02:05 PM"),
                             QStringLiteral("01:05"), QStringLiteral("Incoming call")};
    popover.configure(named);
    EXPECT_EQ(popover.usernameLabel()->text(), QStringLiteral("Bob"));
    EXPECT_EQ(popover.phoneNumberLabel()->text(), QStringLiteral("2002"));
    EXPECT_FALSE(popover.phoneNumberLabel()->isHidden());
    EXPECT_EQ(popover.fieldDetailLabel(0)->text(), QStringLiteral("Today 02:05 PM"));
    EXPECT_EQ(popover.fieldDetailLabel(1)->text(), QStringLiteral("01:05"));
    EXPECT_EQ(popover.fieldDetailLabel(2)->text(), QStringLiteral("Incoming call"));

    // The same popover is configured again. Configure must therefore hide the number label itself,
    // and the name label falls back to the number.
    CallHistoryDetails unnamed = named;
    unnamed.username.clear();
    popover.configure(unnamed);
    EXPECT_EQ(popover.usernameLabel()->text(), QStringLiteral("2002"));
    EXPECT_TRUE(popover.phoneNumberLabel()->isHidden());

    // The spy records callToRecord in click order. Argument 1 is the video flag: the video button
    // sends true and the audio button false.
    QSignalSpy calls(&popover, &QVKCallHistoryDetailsViewController::callToRecord);
    popover.videoButton()->click();
    popover.audioButton()->click();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls.at(0).at(1).toBool());
    EXPECT_FALSE(calls.at(1).at(1).toBool());
}

// The details open with the focus on Audio Call: Enter (either key) presses the button with the focus, as
// Space does.
TEST(CallHistoryTest, EnterPressesTheDetailsButtonWithTheFocus)
{
    // The cases cover Return, the keypad's Enter, Space as the reference key, and the focus on the
    // video button instead of audio.
    const struct {
        bool video;
        Qt::Key key;
    } cases[] = {{false, Qt::Key_Return}, {false, Qt::Key_Enter}, {true, Qt::Key_Return}, {false, Qt::Key_Space}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "video " << c.video << ", key " << c.key);
        // The popover is on the heap and watched by a QPointer because it may delete itself once a
        // call back starts. delete of a null pointer does nothing, so the cleanup holds either
        // way.
        auto *popover = new QVKCallHistoryDetailsViewController;
        const QPointer<QVKCallHistoryDetailsViewController> alive = popover;
        popover->configure({QStringLiteral("Bob"), QStringLiteral("2002"), QStringLiteral("Today 02:05 PM"),
                            QStringLiteral("01:05"), QStringLiteral("Incoming call")});
        QSignalSpy calls(popover, &QVKCallHistoryDetailsViewController::callToRecord);
        popover->show();
        popover->activateWindow();
        // Key clicks reach the focused button only once the window is active. Without this wait
        // the focus checks could fail at random.
        ASSERT_TRUE(QTest::qWaitForWindowActive(popover, tarnel::test::kStateWaitMs));
        QPushButton *focused = c.video ? popover->videoButton() : popover->audioButton();
        focused->setFocus();
        ASSERT_TRUE(focused->hasFocus());
        QTest::keyClick(focused, c.key);
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.at(0).at(1).toBool(), c.video);
        // The call back started: the details have done their part.
        EXPECT_TRUE(alive.isNull() || !alive->isVisible());
        delete alive.data();
    }
}

// With no engine behind the page, nothing may happen. The model is empty, the clear button stays
// hidden, and a menu opened at a point finds no row. Triggering any row action neither calls nor
// opens details.
TEST(CallHistoryTest, WithoutAnEngineTheListIsEmptyAndActionsDoNothing)
{
    QVKCallHistoryViewController page;
    page.show();
    EXPECT_EQ(page.model()->rowCount(), 0);
    EXPECT_TRUE(page.clearButton()->isHidden());
    page.openRowMenuAt(QPoint(5, 5), false);
    EXPECT_EQ(page.clickedRow(), -1);
    for (QAction *action : {page.videoCallAction(), page.audioCallAction(), page.infoAction(), page.deleteAction()})
        action->trigger();
    EXPECT_EQ(page.detailsPopover(), nullptr);
    // The logic refuses row -1 for call back and remove. It also gives no details for row 0 when
    // the list is empty.
    EXPECT_FALSE(page.logic()->callBack(-1, false));
    EXPECT_FALSE(page.logic()->remove(-1));
    EXPECT_FALSE(page.logic()->details(0).has_value());
    // The menu lists its items in order, a separator before delete.
    const QList<QAction *> items = page.rowMenu()->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], page.videoCallAction());
    EXPECT_EQ(items[1], page.audioCallAction());
    EXPECT_EQ(items[2], page.infoAction());
    EXPECT_TRUE(items[3]->isSeparator());
    EXPECT_EQ(items[4], page.deleteAction());
    EXPECT_EQ(page.videoCallAction()->text(), QStringLiteral("Video Call"));
}

// Starts are kept newest first. The result is the first row whose start is not later than the new
// one. Tracing {500, 400, 400, 300}: 400 gives 1, ahead of both existing 400s; 350 gives 3; 100
// gives 4, the end. An empty list gives 0.
TEST(CallHistoryTest, InsertionRowKeepsNewestFirstAndPutsTheNewLogFirstAmongEquals)
{
    const std::vector<qint64> starts{500, 400, 400, 300};
    EXPECT_EQ(CallLogModel::insertionRow({}, 100), 0);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 600), 0);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 500), 0);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 450), 1);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 400), 1);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 350), 3);
    EXPECT_EQ(CallLogModel::insertionRow(starts, 100), 4);
}

// What a screen reader says of a row: what the row draws, in reading order, the number said once when it is
// the name, the direction and medium drawn by the icon, and "missed" for a missed call.
TEST(CallHistoryTest, ARowsAccessibleTextSaysWhoTheNumberWhenTheDirectionAndMissed)
{
    // The text follows the row's reading order: the name, then the number only when it differs
    // from the name, then the date, the icon's direction and medium, and "missed" last. Both
    // missed icons are said as incoming.
    const struct {
        CallHistoryRow row;
        const char *said;
    } cases[] = {
        {{"Bob Builder", "2002", "Today 02:05 PM", CallHistoryIcon::AudioMissed},
         "Bob Builder, 2002, Today 02:05 PM, incoming audio call, missed"},
        {{"2003", "2003", "Yesterday 11:00 AM", CallHistoryIcon::VideoMissed},
         "2003, Yesterday 11:00 AM, incoming video call, missed"},
        {{"Bob Builder", "2002", "01-Dec-2026 09:15 AM", CallHistoryIcon::AudioIncoming},
         "Bob Builder, 2002, 01-Dec-2026 09:15 AM, incoming audio call"},
        {{"Carol", "2003", "Today 08:00 AM", CallHistoryIcon::VideoIncoming},
         "Carol, 2003, Today 08:00 AM, incoming video call"},
        {{"2004", "2004", "Today 08:01 AM", CallHistoryIcon::AudioOutgoing}, "2004, Today 08:01 AM, outgoing audio call"},
        {{"Dan", "2005", "Today 08:02 AM", CallHistoryIcon::VideoOutgoing},
         "Dan, 2005, Today 08:02 AM, outgoing video call"},
    };
    // The expected text is read as UTF-8.
    for (const auto &c : cases)
        EXPECT_EQ(callHistoryAccessibleText(c.row), QString::fromUtf8(c.said)) << c.said;
}

// The details are a window of their own among the program's windows as a screen reader lists them, named, and
// each value read with its caption.
TEST(CallHistoryTest, TheDetailsAreATopLevelAccessibleWindowThatSaysItsValues)
{
    // The popover is heap-made and watched, since Escape may close it by deleting it.
    auto *popover = new QVKCallHistoryDetailsViewController;
    const QPointer<QVKCallHistoryDetailsViewController> alive = popover;
    popover->configure({QStringLiteral("Bob"), QStringLiteral("2002"), QStringLiteral("Today 02:05 PM"),
                        QStringLiteral("01:05"), QStringLiteral("Incoming call")});
    popover->show();
    // The application's accessible children are its top-level windows. The popover must be one of
    // them to count as a window of its own.
    QAccessibleInterface *app = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(app, nullptr);
    QAccessibleInterface *window = nullptr;
    for (int i = 0; i < app->childCount(); ++i)
        if (QAccessibleInterface *child = app->child(i); child && child->object() == popover)
            window = child;
    ASSERT_NE(window, nullptr) << "the details are not among the program's windows";
    EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Call details"));
    // The description joins the name and the number with a comma.
    EXPECT_EQ(window->text(QAccessible::Description), QStringLiteral("Bob, 2002"));
    const QStringList expected{QStringLiteral("Date: Today 02:05 PM"), QStringLiteral("Duration: 01:05"),
                               QStringLiteral("Type: Incoming call")};
    // Field labels 0, 1 and 2 say Date, Duration and Type, each caption followed by its value.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(QAccessible::queryAccessibleInterface(popover->fieldDetailLabel(i))->text(QAccessible::Name),
                  expected[i]);
    // Escape closes it, as it closed the popup.
    QTest::keyClick(popover, Qt::Key_Escape);
    EXPECT_TRUE(alive.isNull() || !alive->isVisible());
}

// A screen reader (or voice control) chooses a row menu item through its accessible "Press", which triggers
// the item without a click: the menu closes as it does after a click, whichever item was chosen.
TEST(CallHistoryTest, TheRowMenuClosesWhenAnItemIsPressedThroughItsAccessibleAction)
{
    // This page has no engine either, so the menu is checked on its own, with no row behind it.
    QVKCallHistoryViewController page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, tarnel::test::kStateWaitMs));
    QMenu *menu = page.rowMenu();
    // Each item gets a freshly opened menu, and delete comes first so that the order of the list
    // is not what makes the menu close.
    for (QAction *item : {page.deleteAction(), page.infoAction(), page.audioCallAction(), page.videoCallAction()}) {
        SCOPED_TRACE(item->text().toStdString());
        // The page's row-menu state is set as a right-click would set it. The test then pops the
        // menu up itself at the same point.
        page.openRowMenuAt(QPoint(5, 5), false);
        menu->popup(page.mapToGlobal(QPoint(5, 5)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, tarnel::test::kStateWaitMs));
        QAccessibleInterface *menuFace = QAccessible::queryAccessibleInterface(menu);
        ASSERT_NE(menuFace, nullptr);
        QAccessibleInterface *itemFace = nullptr;
        // The item's interface is found by matching its accessible name to the action's text.
        for (int i = 0; i < menuFace->childCount(); ++i)
            if (QAccessibleInterface *child = menuFace->child(i); child && child->text(QAccessible::Name) == item->text())
                itemFace = child;
        ASSERT_NE(itemFace, nullptr);
        ASSERT_NE(itemFace->actionInterface(), nullptr);
        ASSERT_TRUE(itemFace->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        QSignalSpy triggered(item, &QAction::triggered);
        // Press triggers the action without a click. It must fire exactly once and leave the menu
        // closed.
        itemFace->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(triggered.count(), 1);
        EXPECT_FALSE(menu->isVisible());
        // Hiding here starts the next item from a closed menu, even when the expectation above
        // failed.
        menu->hide();
    }
}
