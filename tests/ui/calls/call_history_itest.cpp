// The call history over the engine's real call logs: calls between the program's engine (1001) and the parties
// B (2002) and C (2003), registered at kamailio on loopback. The shell's part of every call (the log's reference
// key, the caller's video offer kept for a missed call) is played by the test as the incoming-call handling
// plays it.
#include "calling/AppCoreDelegate.h"
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/CallHistory.h"
#include "ui/calls/CallHistoryWidgets.h"
#include "ui/common/DateTimeText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using tarnel::test::waitForState;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

const QString kHistoryUser = QStringLiteral("1001");
const QString kFlagPrefix = QStringLiteral("com.corvnta.tarnel.missedCallType.prefix.");

bool peerSawIncoming(const test::PeerCore &peer) { return peer.sawState(SipState::IncomingReceived); }

} // namespace

class CallHistoryItest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        bed->peer(kB).autoAccept = false;
        bed->peer(kC).autoAccept = false;
        bed->clientCore()->clearCallLogs();
        // What the shell does for every call the engine lists.
        NotificationCenter::defaultCenter().addObserver(
            AppCoreDelegate::kCallStatsUpdate, &observer, [](const Notification &n) {
                const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
                const auto log = info.call ? info.call->getCallLog() : nullptr;
                if (!log)
                    return;
                if (log->getRefKey().empty())
                    log->setRefKey(kHistoryUser.toStdString());
                if (info.state == SipState::IncomingReceived && info.call->getRemoteParams())
                    StandardDefaults().setBool(kFlagPrefix + QString::fromStdString(log->getCallId()),
                                               info.call->getRemoteParams()->videoEnabled());
            });
        NotificationCenter::defaultCenter().addObserver(CallManager::kUserDidMakeCall, &observer,
                                                        [this](const Notification &) { ++callsMade; });
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        page = std::make_unique<QVKCallHistoryViewController>();
        page->setClock([this] { return now; });
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        page->receiveServices(services);
        page->resize(600, 500);
        page->show();
        tester = std::make_unique<QAbstractItemModelTester>(page->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override
    {
        if (!bed || !bed->started())
            return;
        NotificationCenter::defaultCenter().removeObserver(&observer);
        RegistrarBedTest::TearDown();
        tester.reset();
        page.reset();
        center.reset();
    }

    // B (or C) calls the engine; the engine answers (with or without video), declines, or lets it ring until the
    // caller gives up. Waits until both sides are done.
    enum class Outcome { Answer, AnswerWithVideo, Decline, CallerGivesUp };
    void incomingCall(const QString &from, bool offerVideo, Outcome outcome)
    {
        const auto core = bed->peer(from).core();
        auto params = core->createCallParams(nullptr);
        params->enableVideo(offerVideo);
        const CallPtr atPeer = core->inviteAddressWithParams(core->interpretUrl("sip:1001@127.0.0.1"), params);
        ASSERT_TRUE(atPeer);
        CallPtr atUs;
        const auto incomingAtUs = [&] {
            for (const auto &call : bed->clientCore()->getCalls())
                if (call->getState() == SipState::IncomingReceived)
                    atUs = call;
            return atUs != nullptr;
        };
        ASSERT_EVENTUALLY(incomingAtUs(), true);
        switch (outcome) {
        case Outcome::Answer: bed->client().accept(atUs, false); break;
        case Outcome::AnswerWithVideo: bed->client().accept(atUs, true); break;
        case Outcome::Decline: atUs->decline(linphone::Reason::Declined); break;
        case Outcome::CallerGivesUp: atPeer->terminate(); break;
        }
        if (outcome == Outcome::Answer || outcome == Outcome::AnswerWithVideo) {
            ASSERT_TRUE(waitForState(atUs, SipState::StreamsRunning));
            bed->client().end(atUs);
        }
        ASSERT_TRUE(waitForState(atUs, SipState::Released));
        ASSERT_TRUE(bed->hangUpAll());
    }
    void outgoingCall(const QString &to)
    {
        bed->peer(to).autoAccept = true;
        const CallPtr call = bed->client().call(bed->address(to));
        ASSERT_TRUE(call && waitForState(call, SipState::StreamsRunning));
        bed->client().end(call);
        ASSERT_TRUE(waitForState(call, SipState::Released));
        bed->peer(to).autoAccept = false;
        ASSERT_TRUE(bed->hangUpAll());
    }
    QPoint rowPoint(int row) const { return page->tableView()->visualRect(page->model()->index(row, 0)).center(); }
    // A point of the list below its last row.
    QPoint emptyAreaPoint() const { return QPoint(20, page->tableView()->viewport()->height() - 5); }

    QObject observer;
    QDateTime now = QDateTime::currentDateTime();
    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<QVKCallHistoryViewController> page;
    std::unique_ptr<QAbstractItemModelTester> tester;
    int callsMade = 0;
};

// Each call the engine logs while the page is shown goes on top, and its row carries the icon of its direction,
// media and outcome.
TEST_F(CallHistoryItest, RealCallsAreListedOnTopWithTheirIcons)
{
    EXPECT_EQ(page->model()->rowCount(), 0);
    EXPECT_TRUE(page->clearButton()->isHidden());
    QSignalSpy inserted(page->model(), &QAbstractItemModel::rowsInserted);

    outgoingCall(kB);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    // A new log shows the clear button even on a list that was empty.
    EXPECT_FALSE(page->clearButton()->isHidden());
    incomingCall(kC, true, Outcome::CallerGivesUp);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 2);
    incomingCall(kB, true, Outcome::AnswerWithVideo);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 3);
    incomingCall(kC, false, Outcome::Decline);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 4);
    incomingCall(kB, false, Outcome::CallerGivesUp);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 5);

    // Every log came in on top, one row at a time.
    ASSERT_EQ(inserted.size(), 5);
    for (const auto &args : inserted) {
        EXPECT_EQ(args.at(1).toInt(), 0);
        EXPECT_EQ(args.at(2).toInt(), 0);
    }
    const struct {
        const char *number;
        const char *icon;
    } expected[] = {
        {"2002", "Audio Call Missed"}, {"2003", "Audio Call Incoming"}, {"2002", "Video Call Incoming"},
        {"2003", "Video Call Missed"}, {"2002", "Audio Call Outgoing"},
    };
    for (int row = 0; row < 5; ++row) {
        const CallHistoryRow shown = page->logic()->rowAt(row);
        EXPECT_EQ(shown.number, QString::fromLatin1(expected[row].number)) << row;
        EXPECT_EQ(shown.name, QString::fromLatin1(expected[row].number)) << row;
        EXPECT_EQ(callHistoryIconName(shown.icon), QString::fromLatin1(expected[row].icon)) << row;
    }
    // Read anew from the engine, the list is the same, newest first.
    const QString top = page->model()->entryAt(0).callId;
    page->logic()->willAppear();
    ASSERT_EQ(page->model()->rowCount(), 5);
    EXPECT_EQ(page->model()->entryAt(0).callId, top);
    for (int row = 1; row < 5; ++row)
        EXPECT_GE(page->model()->entryAt(row - 1).startDate, page->model()->entryAt(row).startDate);
}

// The date text follows the page's clock: the same log is today's, yesterday's, then a full date.
TEST_F(CallHistoryItest, DateTextOfARealLogFollowsTheClock)
{
    outgoingCall(kB);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(page->model()->entryAt(0).startDate);
    const QLocale locale;
    now = start;
    EXPECT_EQ(page->logic()->rowAt(0).time,
              QStringLiteral("Today ") + locale.toString(start, fixedPatternTimeFormat(locale)));
    now = start.addDays(1);
    EXPECT_EQ(page->logic()->rowAt(0).time,
              QStringLiteral("Yesterday ") + locale.toString(start, fixedPatternTimeFormat(locale)));
    now = start.addDays(2);
    const QString earlier = QStringLiteral("dd-MMM-yyyy ") + fixedPatternTimeFormat(locale);
    EXPECT_EQ(page->logic()->rowAt(0).time, locale.toString(start, earlier));
    // The details carry the same text, the duration and the type.
    const auto details = page->logic()->details(0);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->dateText, locale.toString(start, earlier));
    EXPECT_EQ(details->typeText, QStringLiteral("Outgoing call"));
    EXPECT_EQ(details->extensionNumber, kB);
}

// The row menu opened below the last row has no row: none of its items does anything. On a row, delete takes the
// log out of the engine too, and deleting the last one hides the clear button and resets the badge.
TEST_F(CallHistoryItest, MenuOnTheEmptyAreaDoesNothing_DeletingTheLastRowHidesClear)
{
    outgoingCall(kB);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    callsMade = 0;

    // A menu opened on the row before, then one on the empty area: the second has no row.
    page->openRowMenuAt(rowPoint(0), false);
    EXPECT_EQ(page->clickedRow(), 0);
    page->openRowMenuAt(emptyAreaPoint(), false);
    EXPECT_EQ(page->clickedRow(), -1);
    for (QAction *action : {page->videoCallAction(), page->audioCallAction(), page->infoAction(), page->deleteAction()})
        action->trigger();
    EXPECT_EQ(page->model()->rowCount(), 1);
    EXPECT_EQ(bed->client().callLogs().size(), 1u);
    EXPECT_EQ(page->detailsPopover(), nullptr);
    EXPECT_EQ(callsMade, 0);
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);

    QSignalSpy badge(page.get(), &QVKCallHistoryViewController::historyBadgeReset);
    page->openRowMenuAt(rowPoint(0), false);
    EXPECT_EQ(page->clickedRow(), 0);
    page->deleteAction()->trigger();
    EXPECT_EQ(page->model()->rowCount(), 0);
    EXPECT_TRUE(bed->client().callLogs().empty());
    EXPECT_TRUE(page->clearButton()->isHidden());
    EXPECT_EQ(badge.size(), 1);
}

// Call back from a row: the party's number, audio or video, through the dial pad's path; the announcement is
// what brings up the in-call window.
TEST_F(CallHistoryItest, CallBackFromARowRingsTheParty)
{
    outgoingCall(kC);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    callsMade = 0;

    page->openRowMenuAt(rowPoint(0), false);
    page->videoCallAction()->trigger();
    EXPECT_EQ(callsMade, 1);
    ASSERT_EVENTUALLY(peerSawIncoming(bed->peer(kC)), true);
    ASSERT_TRUE(bed->peer(kC).lastCall && bed->peer(kC).lastCall->getRemoteParams());
    EXPECT_TRUE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
    EXPECT_FALSE(peerSawIncoming(bed->peer(kB)));
    ASSERT_TRUE(bed->hangUpAll());

    // From the details popover, audio.
    ASSERT_EVENTUALLY(page->model()->rowCount(), 2);
    page->openRowMenuAt(rowPoint(0), false);
    page->infoAction()->trigger();
    ASSERT_TRUE(page->detailsPopover());
    EXPECT_EQ(page->detailsPopover()->usernameLabel()->text(), kC);
    EXPECT_TRUE(page->detailsPopover()->phoneNumberLabel()->isHidden());
    page->detailsPopover()->audioButton()->click();
    EXPECT_EQ(callsMade, 2);
    ASSERT_EVENTUALLY(peerSawIncoming(bed->peer(kC)), true);
    EXPECT_FALSE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
}

// Clear all asks first: "No" keeps every row, "Delete" empties the engine's history.
TEST_F(CallHistoryItest, ClearAllOnlyAfterDelete)
{
    outgoingCall(kB);
    outgoingCall(kC);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 2);

    page->clearButton()->click();
    QMessageBox *question = page->clearQuestion();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), QStringLiteral("Do you want to delete all call history?"));
    ASSERT_EQ(question->buttons().size(), 2);
    QAbstractButton *no = nullptr;
    QAbstractButton *remove = nullptr;
    for (QAbstractButton *b : question->buttons())
        (question->buttonRole(b) == QMessageBox::RejectRole ? no : remove) = b;
    ASSERT_TRUE(no && remove);
    EXPECT_EQ(remove->text(), QStringLiteral("Delete"));
    EXPECT_EQ(no->text(), QStringLiteral("No"));
    no->click();
    EXPECT_EQ(page->model()->rowCount(), 2);
    EXPECT_EQ(bed->client().callLogs().size(), 2u);
    EXPECT_FALSE(page->clearButton()->isHidden());

    ASSERT_EVENTUALLY(page->clearQuestion() == nullptr, true);
    page->clearButton()->click();
    ASSERT_TRUE(page->clearQuestion());
    for (QAbstractButton *b : page->clearQuestion()->buttons())
        if (page->clearQuestion()->buttonRole(b) == QMessageBox::AcceptRole) {
            b->click();
            break;
        }
    EXPECT_EQ(page->model()->rowCount(), 0);
    EXPECT_TRUE(bed->client().callLogs().empty());
    EXPECT_TRUE(page->clearButton()->isHidden());
}

// The main screen's History pane is this page: deleting a log there puts the side menu's history badge to 0.
TEST_F(CallHistoryItest, DeletingALogResetsTheSideMenusHistoryBadge)
{
    registerCallHistoryScreens(ScreenRegistry::shared());
    DesktopRootViewController root;
    SideMenuState &menu = root.menuVC()->state();
    menu.updateHistoryBadge(3);
    auto *pane = qobject_cast<QVKCallHistoryViewController *>(root.contentFor(SideMenuState::MenuItem::history));
    ASSERT_TRUE(pane);
    SessionServices services;
    services.callManager = &bed->client();
    pane->receiveServices(services);
    outgoingCall(kB);
    ASSERT_EVENTUALLY(pane->model()->rowCount(), 1);
    menu.updateHistoryBadge(3);
    pane->logic()->remove(0);
    EXPECT_EQ(menu.badge(SideMenuState::MenuItem::history), 0);
}

// The engine lists its logs only after the page was made (a start paints the main screen first): the clear-all
// button follows that listing instead of waiting for the next new log.
TEST_F(CallHistoryItest, ClearAllShowsOnceTheEngineListsItsLogsAfterTheStart)
{
    ASSERT_EQ(page->model()->rowCount(), 0);
    EXPECT_TRUE(page->clearButton()->isHidden());
    // A log the page does not hear of as it is written, as before the engine's start.
    NotificationCenter::defaultCenter().removeObserver(page->model());
    outgoingCall(kB);
    EXPECT_EQ(page->model()->rowCount(), 0);
    emit bed->client().coreStarted();
    EXPECT_EQ(page->model()->rowCount(), 1);
    EXPECT_FALSE(page->clearButton()->isHidden());
}

// The row menu acts on the log under the mouse when it opened, also when a new log came in on top meanwhile.
TEST_F(CallHistoryItest, TheRowMenuActsOnTheLogItWasOpenedOnAfterANewLogShiftedTheRows)
{
    outgoingCall(kB);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    page->openRowMenuAt(rowPoint(0), false);
    ASSERT_EQ(page->clickedRow(), 0);
    // While the menu is open, a new call's log goes on top: B's log is row 1 now.
    outgoingCall(kC);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 2);
    ASSERT_EQ(page->model()->entryAt(0).remoteUser, kC);
    EXPECT_EQ(page->clickedRow(), 1);
    page->deleteAction()->trigger();
    ASSERT_EQ(page->model()->rowCount(), 1);
    EXPECT_EQ(page->model()->entryAt(0).remoteUser, kC);
    ASSERT_EQ(bed->client().callLogs().size(), 1u);
    EXPECT_EQ(bed->client().callLogs().front()->getToAddress()->getUsername(), kC.toStdString());

    // The row the menu was opened on is gone: its actions do nothing.
    callsMade = 0;
    page->openRowMenuAt(rowPoint(0), false);
    page->model()->removeLog(0);
    EXPECT_EQ(page->clickedRow(), -1);
    page->audioCallAction()->trigger();
    EXPECT_EQ(callsMade, 0);
}

// Clearing all empties the list in one step; the engine drops the logs in one pass when they are all the user's,
// and keeps another user's.
TEST_F(CallHistoryItest, ClearAllEmptiesTheListOnceAndKeepsAnotherUsersLogs)
{
    outgoingCall(kB);
    outgoingCall(kC);
    outgoingCall(kB);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 3);
    QSignalSpy removed(page->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(page->model(), &QAbstractItemModel::modelReset);
    page->logic()->clearAll(true);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(page->model()->rowCount(), 0);
    EXPECT_FALSE(page->model()->removingLogs());
    EXPECT_TRUE(bed->clientCore()->getCallLogs().empty());

    // Another user's log shares the engine's database: it stays, the user's go (a few per turn of the loop).
    bed->peer(kB).autoAccept = true;
    const CallPtr other = bed->client().call(bed->address(kB));
    ASSERT_TRUE(other);
    other->getCallLog()->setRefKey("someone-else");
    ASSERT_TRUE(waitForState(other, SipState::StreamsRunning));
    bed->client().end(other);
    ASSERT_TRUE(waitForState(other, SipState::Released));
    bed->peer(kB).autoAccept = false;
    ASSERT_TRUE(bed->hangUpAll());
    outgoingCall(kC);
    ASSERT_EVENTUALLY(bed->clientCore()->getCallLogs().size(), 2u);
    page->logic()->willAppear();
    ASSERT_EQ(page->model()->rowCount(), 1);
    removed.clear();
    page->logic()->clearAll(true);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(page->model()->rowCount(), 0);
    ASSERT_EVENTUALLY(page->model()->removingLogs(), false);
    const auto left = bed->clientCore()->getCallLogs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front()->getRefKey(), "someone-else");
    page->logic()->willAppear();
    EXPECT_EQ(page->model()->rowCount(), 0);
}

// The details popover's call back starts the call and closes the popover.
TEST_F(CallHistoryItest, TheDetailsPopoverClosesWhenItsCallBackStarts)
{
    outgoingCall(kC);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 1);
    callsMade = 0;
    page->openRowMenuAt(rowPoint(0), false);
    page->infoAction()->trigger();
    ASSERT_TRUE(page->detailsPopover());
    QPointer<QVKCallHistoryDetailsViewController> popover = page->detailsPopover();
    popover->audioButton()->click();
    EXPECT_EQ(callsMade, 1);
    EXPECT_TRUE(popover.isNull() || !popover->isVisible());
    ASSERT_EVENTUALLY(peerSawIncoming(bed->peer(kC)), true);
}

// A real log's row says to a screen reader what it draws: the number (the name here), when, the direction.
TEST_F(CallHistoryItest, ARealRowsAccessibleNameSaysWhatItDraws)
{
    outgoingCall(kB);
    incomingCall(kC, false, Outcome::CallerGivesUp);
    ASSERT_EVENTUALLY(page->model()->rowCount(), 2);
    const QDateTime first = QDateTime::fromSecsSinceEpoch(page->model()->entryAt(1).startDate);
    const QDateTime second = QDateTime::fromSecsSinceEpoch(page->model()->entryAt(0).startDate);
    now = first;
    const QLocale locale;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(page->tableView());
    ASSERT_NE(list, nullptr);
    QStringList names;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface *row = list->child(i); row && row->role() != QAccessible::ColumnHeader)
            names << row->text(QAccessible::Name);
    const QString clock = fixedPatternTimeFormat(locale);
    EXPECT_EQ(names, (QStringList{QStringLiteral("2003, Today ") + locale.toString(second, clock)
                                      + QStringLiteral(", incoming audio call, missed"),
                                  QStringLiteral("2002, Today ") + locale.toString(first, clock)
                                      + QStringLiteral(", outgoing audio call")}));
}
