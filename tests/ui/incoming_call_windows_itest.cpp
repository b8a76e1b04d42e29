// The incoming-call windows against real SIP cores: the program's engine (1001) registered at kamailio on
// loopback with the call windows attached as the main window attaches them (real windows), two callers, B (2002)
// and C (2003), and the missed-call notifications going to a notification server on a private session bus.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKJabraDeviceManager.h"
#include "calling/SpokesClient.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "foundation/headset/JabraKit.h"
#include "foundation/headset/SpokesSdk.h"
#include "helpers/LoopbackBed.h"
#include "support/RecordingNotificationServer.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "support/headset/JabraKitDriver.h"
#include "support/headset/SpokesDriver.h"
#include "ui/calls/CallListPane.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::test;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

const QString kCallerB = QStringLiteral("2002");
const QString kCallerC = QStringLiteral("2003");
const QString kCarol = QStringLiteral("Carol");
constexpr int kSip = tarnel::test::kStateWaitMs; // deadline of every wait on the SIP cores

class Contacts : public ContactNameResolving
{
public:
    QString resolve(const QString &number) override { return number == kCallerC ? kCarol : QString(); }
};

bool ended(const CallPtr &call)
{
    const SipState s = call->getState();
    return s == SipState::End || s == SipState::Released || s == SipState::Error;
}

class IncomingCallWindowsITest : public testing::Test
{
protected:
    static void SetUpTestSuite() { bed = new LoopbackBed({kCallerB, kCallerC}, /*viaRegistrar*/ true); }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }

    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(!bed->registrarMissing(), "kamailio");
        TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "dbus-daemon");
        ASSERT_TRUE(bed->started()) << bed->failure().toStdString();
        ASSERT_TRUE(session.start(SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
        server = std::make_unique<RecordingNotificationServer>(session.busAddress());
        ASSERT_TRUE(server->isServing());
        connectionName = QStringLiteral("tarnel-call-windows-%1").arg(quintptr(this));
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(session.busAddress(), connectionName));
        ASSERT_TRUE(bus->isConnected());
        notifications = std::make_unique<DesktopNotifications>(*bus);

        SpokesClient::resetForTesting();
        spokes::SpokesDriver::reset();
        jabra::JabraKitDriver::reset();
        center = std::make_unique<QVKCallCenter>(&bed->client(), std::make_shared<Contacts>());
        // As the main window's controller attaches them.
        windows = std::make_unique<IncomingCallWindows>();
        windows->setNotifications(notifications.get());
        auto contacts = std::make_shared<Contacts>();
        QVKIncomingScreenViewController::install(*windows,
                                       [contacts](const QString &number) { return contacts->resolve(number); });
        calls = std::make_unique<CallListModel>(center.get());
        // The windows know each call by its model: which model each SIP call had, kept after it went.
        QObject::connect(calls.get(), &QAbstractItemModel::rowsInserted, calls.get(),
                         [this](const QModelIndex &, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 modelOf.insert(calls->callAt(row)->sipCall().get(), calls->callAt(row));
                         });
        windows->attach(calls.get(), QStringLiteral("1001"), [this] { return headset && headset->isHeadSetMuted(); });
        missed = std::make_unique<QSignalSpy>(windows.get(), &IncomingCallWindows::missedCallAnnounced);
    }

    void TearDown() override
    {
        EXPECT_TRUE(bed->hangUpAll());
        missed.reset();
        windows.reset();
        calls.reset();
        center.reset();
        jabraManager.reset();
        headset.reset();
        SpokesClient::resetForTesting();
        spokes::SpokesDriver::reset();
        jabra::JabraKitDriver::reset();
        notifications.reset();
        bus.reset();
        QDBusConnection::disconnectFromBus(connectionName);
        server.reset();
    }

    // The peer calls the program; answers the program's side of the call once it rings.
    CallPtr ringFrom(const QString &peer)
    {
        const auto core = bed->peer(peer).core();
        const CallPtr outgoing = core->invite("sip:1001@127.0.0.1");
        EXPECT_TRUE(outgoing);
        return waitForIncoming(peer);
    }

    CallPtr waitForIncoming(const QString &peer)
    {
        CallPtr found;
        const bool ok = waitUntil(
            [&] {
                for (const auto &call : bed->clientCore()->getCalls())
                    if (call->getRemoteAddress()->getUsername() == peer.toStdString()
                        && call->getState() == SipState::IncomingReceived && windowFor(call)) {
                        found = call;
                        return true;
                    }
                return false;
            },
            kSip);
        EXPECT_TRUE(ok) << "no ringing call with a window from " << peer.toStdString();
        return found;
    }

    QWidget *windowFor(const CallPtr &call) const { return windows->windowFor(modelOf.value(call.get())); }

    QVKIncomingScreenViewController *windowOf(const CallPtr &call) const
    {
        return qobject_cast<QVKIncomingScreenViewController *>(windowFor(call));
    }

    // The peer's only call.
    static CallPtr peerCall(const QString &peer)
    {
        const auto calls = bed->peer(peer).core()->getCalls();
        return calls.size() == 1 ? calls.front() : nullptr;
    }

    static std::optional<bool> flag(const QString &callId)
    {
        const QVariant v = StandardDefaults().object(IncomingCallWindows::kMissedCallTypePrefix + callId);
        return v.isNull() ? std::nullopt : std::optional<bool>(v.toBool());
    }

    // The call id of the program's last call log with the peer.
    static QString loggedCallId(const QString &peer)
    {
        for (const auto &log : bed->clientCore()->getCallLogs())
            if (log->getFromAddress() && log->getFromAddress()->getUsername() == peer.toStdString())
                return QString::fromStdString(log->getCallId());
        return {};
    }

    // The titles of every notification shown so far. A marker is sent after them and awaited: the
    // notifications of one connection arrive in order, so nothing sent before it is still on its way.
    std::vector<QString> shownTitles()
    {
        const QString marker = QStringLiteral("marker %1").arg(++markers);
        DesktopNotification note;
        note.identifier = marker;
        note.title = marker;
        notifications->add(note);
        EXPECT_EVENTUALLY(!server->shown().empty() && server->shown().back().summary == marker, true, kSip);
        std::vector<QString> titles;
        for (const auto &shown : server->shown())
            if (!shown.summary.startsWith(QStringLiteral("marker ")))
                titles.push_back(shown.summary);
        return titles;
    }

    static LoopbackBed *bed;
    SecretServiceSession session;
    std::unique_ptr<RecordingNotificationServer> server;
    QString connectionName;
    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<DesktopNotifications> notifications;
    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<CallListModel> calls;
    QHash<const void *, const void *> modelOf;
    std::unique_ptr<IncomingCallWindows> windows;
    std::unique_ptr<QSignalSpy> missed;
    std::unique_ptr<SpokesClient> headset;
    std::unique_ptr<QVKJabraDeviceManager> jabraManager;
    int markers = 0;
};

LoopbackBed *IncomingCallWindowsITest::bed = nullptr;

TEST_F(IncomingCallWindowsITest, EachRingingCallHasItsWindowClosedByItsOwnCall)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    const CallPtr fromB = ringFrom(kCallerB);
    ASSERT_TRUE(fromB);
    QPointer<QVKIncomingScreenViewController> windowB = windowOf(fromB);
    ASSERT_TRUE(windowB);
    EXPECT_TRUE(windowB->isVisible());
    EXPECT_EQ(windowB->nameLabel()->text(), kCallerB);
    ASSERT_TRUE(windowB->answerButton());
    EXPECT_FALSE(windowB->holdAndAnswerButton());
    const QString idB = QString::fromStdString(fromB->getCallLog()->getCallId());
    EXPECT_EQ(flag(idB), std::optional<bool>(false));
    EXPECT_EQ(fromB->getCallLog()->getRefKey(), "1001");

    // With call waiting on, a second caller gets a window of its own with the second-call choices.
    const CallPtr fromC = ringFrom(kCallerC);
    ASSERT_TRUE(fromC);
    QPointer<QVKIncomingScreenViewController> windowC = windowOf(fromC);
    ASSERT_TRUE(windowC);
    EXPECT_NE(windowC, windowB);
    EXPECT_EQ(windowC->nameLabel()->text(), kCarol);
    EXPECT_FALSE(windowC->answerButton());
    EXPECT_TRUE(windowC->holdAndAnswerButton());
    EXPECT_TRUE(windowC->endAndAnswerButton());
    const QString idC = QString::fromStdString(fromC->getCallLog()->getCallId());
    EXPECT_EQ(flag(idC), std::optional<bool>(false));
    EXPECT_EQ(windows->openWindowCount(), 2);

    // B is answered from its window: its window goes when it connects, and its flag with it.
    windowB->answerButton()->click();
    ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));
    ASSERT_TRUE(waitForState(peerCall(kCallerB), SipState::StreamsRunning, kSip));
    EXPECT_FALSE(windowFor(fromB));
    EXPECT_TRUE(!windowB || !windowB->isVisible());
    EXPECT_EQ(flag(idB), std::nullopt);
    ASSERT_TRUE(windowC);
    EXPECT_TRUE(windowC->isVisible());

    // C gives up: its window goes, it is announced as missed once, and its flag stays for the call history.
    bed->peer(kCallerC).core()->terminateAllCalls();
    ASSERT_EVENTUALLY(ended(fromC), true, kSip);
    EXPECT_FALSE(windowFor(fromC));
    EXPECT_TRUE(!windowC || !windowC->isVisible());
    EXPECT_EQ(shownTitles(), std::vector<QString>{QStringLiteral("Missed call from Carol")});
    EXPECT_EQ(missed->size(), 1);
    EXPECT_EQ(flag(idC), std::optional<bool>(false));
    EXPECT_EQ(fromB->getState(), SipState::StreamsRunning);

    // The answered call ends later: it was not missed.
    bed->client().end(fromB);
    ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
    EXPECT_EQ(shownTitles().size(), 1u);
    EXPECT_EQ(windows->openWindowCount(), 0);
}

// A caller's video offer is what the missed-call flag keeps; a caller without a contact is named by number.
TEST_F(IncomingCallWindowsITest, TheRingWindowsAnswerAndDeclineKeysReachItFromTheMainWindow)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    // The main window: a chat composer where the user types, and the keypad's Add to Phonebook on Alt+A.
    QWidget mainWindow;
    auto *composer = new QLineEdit(&mainWindow);
    auto *addContact = new QPushButton(localizedString(QStringLiteral("com.corvanta.tarnel.keypad.addContact")));
    auto *layout = new QVBoxLayout(&mainWindow);
    layout->addWidget(composer);
    layout->addWidget(addContact);
    QSignalSpy addContactPressed(addContact, &QPushButton::clicked);
    QSignalSpy sent(composer, &QLineEdit::returnPressed);
    QVKIncomingScreenViewController::routeKeysFrom(*windows, &mainWindow);
    mainWindow.show();
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow, tarnel::test::kStateWaitMs));
    composer->setFocus();

    // No call rings: Alt+A is Add to Phonebook's (a mnemonic's click comes after its animation).
    QTest::keyClick(composer, Qt::Key_A, Qt::AltModifier);
    ASSERT_EVENTUALLY(addContactPressed.size(), 1);

    const CallPtr fromB = ringFrom(kCallerB);
    ASSERT_TRUE(fromB);
    const CallPtr fromC = ringFrom(kCallerC);
    ASSERT_TRUE(fromC);
    // Typed text and its Return stay in the composer and answer nothing.
    QTest::keyClicks(composer, QStringLiteral("ok"));
    QTest::keyClick(composer, Qt::Key_Return);
    EXPECT_EQ(composer->text(), QStringLiteral("ok"));
    EXPECT_EQ(sent.size(), 1);
    test::drainEvents();
    EXPECT_EQ(fromB->getState(), SipState::IncomingReceived);
    EXPECT_EQ(fromC->getState(), SipState::IncomingReceived);

    // Alt+A answers the newest ringing call, C; B rings on, and Add to Phonebook yields.
    QTest::keyClick(composer, Qt::Key_A, Qt::AltModifier);
    ASSERT_TRUE(waitForState(fromC, SipState::StreamsRunning, kSip));
    EXPECT_EQ(fromB->getState(), SipState::IncomingReceived);
    ASSERT_TRUE(windowOf(fromB));
    EXPECT_TRUE(windowOf(fromB)->isVisible());

    // Alt+D declines B, which rings beside the call with C, from a form the main window opened (a screen's
    // Add to Phonebook form), the keyboard in the field the user was typing into: the key is the call's, not a
    // letter for the field.
    auto *form = new QDialog(composer);
    auto *formField = new QLineEdit(form);
    (new QVBoxLayout(form))->addWidget(formField);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form, tarnel::test::kStateWaitMs));
    formField->setFocus();
    QTest::keyClicks(formField, QStringLiteral("Ines"));
    QTest::keyClick(formField, Qt::Key_D, Qt::AltModifier);
    ASSERT_EVENTUALLY(ended(fromB), true, kSip);
    EXPECT_EQ(formField->text(), QStringLiteral("Ines"));
    EXPECT_EQ(fromC->getState(), SipState::StreamsRunning);
    EXPECT_EQ(windows->openWindowCount(), 0);
    form->close();
    // Add to Phonebook had neither key while the calls rang (its animated click would have come by now).
    EXPECT_EQ(addContactPressed.size(), 1);

    // Nothing rings any more: Alt+A is Add to Phonebook's again (in its window once more: a ring window shown
    // here may have taken the activation).
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow, tarnel::test::kStateWaitMs));
    QTest::keyClick(composer, Qt::Key_A, Qt::AltModifier);
    EXPECT_EVENTUALLY(addContactPressed.size(), 2);
    EXPECT_EQ(composer->text(), QStringLiteral("ok"));
}

TEST_F(IncomingCallWindowsITest, AVideoCallerWhoGivesUpLeavesAVideoFlag)
{
    const auto core = bed->peer(kCallerB).core();
    auto params = core->createCallParams(nullptr);
    params->enableVideo(true);
    ASSERT_TRUE(core->inviteAddressWithParams(core->interpretUrl("sip:1001@127.0.0.1"), params));
    const CallPtr fromB = waitForIncoming(kCallerB);
    ASSERT_TRUE(fromB);
    ASSERT_TRUE(fromB->getRemoteParams() && fromB->getRemoteParams()->videoEnabled());
    QPointer<QVKIncomingScreenViewController> window = windowOf(fromB);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->nameLabel()->text(), kCallerB);
    const QString id = QString::fromStdString(fromB->getCallLog()->getCallId());
    EXPECT_EQ(flag(id), std::optional<bool>(true));

    core->terminateAllCalls();
    ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
    EXPECT_TRUE(!window || !window->isVisible());
    EXPECT_EQ(shownTitles(), std::vector<QString>{QStringLiteral("Missed call from 2002")});
    EXPECT_EQ(flag(id), std::optional<bool>(true));
}

// Answer keeps the camera off, also for a caller who offers video; answering with video is a choice of its own,
// offered only to a call that can carry video.
TEST_F(IncomingCallWindowsITest, AnswerIsAudioAndAnsweringWithVideoIsItsOwnChoice)
{
    struct Case {
        const char *what;
        bool callerOffersVideo;
        bool withVideoButton; // the window offers the answer with video
        bool pressVideo;      // the user answers with video
        bool cameraOn;        // the program's camera once the call runs
    };
    const Case cases[] = {
        {"audio caller, answered", false, false, false, false},
        {"video caller, answered", true, true, false, false},
        {"video caller, answered with video", true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto core = bed->peer(kCallerB).core();
        auto params = core->createCallParams(nullptr);
        params->enableVideo(c.callerOffersVideo);
        ASSERT_TRUE(core->inviteAddressWithParams(core->interpretUrl("sip:1001@127.0.0.1"), params));
        const CallPtr fromB = waitForIncoming(kCallerB);
        ASSERT_TRUE(fromB);
        QPointer<QVKIncomingScreenViewController> window = windowOf(fromB);
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->answerButton());
        EXPECT_EQ(window->answerWithVideoButton() != nullptr, c.withVideoButton);
        if (c.pressVideo)
            window->answerWithVideoButton()->click();
        else
            window->answerButton()->click();
        ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));
        EXPECT_EQ(fromB->cameraEnabled(), c.cameraOn);
        EXPECT_TRUE(!window || !window->isVisible());
        ASSERT_TRUE(bed->hangUpAll());
    }
}

// Once the call runs, its own parameters say the video it really has: a video call the other side takes without
// video is no video call for the in-call screen or for the next offer.
TEST_F(IncomingCallWindowsITest, RunningCallsParametersFollowTheVideoAgreed)
{
    // The program calls with video; B's core has no video at all, so it answers (at once) without.
    const CallPtr toB = bed->client().call(bed->address(kCallerB), QString(), false, /*withVideo*/ true);
    ASSERT_TRUE(toB);
    ASSERT_TRUE(toB->getParams()->videoEnabled());
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning, kSip));
    ASSERT_FALSE(toB->getCurrentParams()->videoEnabled());
    EXPECT_FALSE(toB->getParams()->videoEnabled());
}

TEST_F(IncomingCallWindowsITest, SecondCallChoicesHoldOrEndTheCallInProgress)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    struct Case {
        const char *choice;
        QPushButton *(QVKIncomingScreenViewController::*button)() const;
        SipState callInProgress; // what becomes of it
    };
    const Case cases[] = {
        {"hold and answer", &QVKIncomingScreenViewController::holdAndAnswerButton, SipState::Paused},
        {"end and answer", &QVKIncomingScreenViewController::endAndAnswerButton, SipState::Released},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.choice);
        const CallPtr fromB = ringFrom(kCallerB);
        ASSERT_TRUE(fromB);
        windowOf(fromB)->answerButton()->click();
        ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));
        ASSERT_EQ(center->currentCall(), fromB);

        const CallPtr fromC = ringFrom(kCallerC);
        ASSERT_TRUE(fromC);
        QPointer<QVKIncomingScreenViewController> window = windowOf(fromC);
        const QString idC = QString::fromStdString(fromC->getCallLog()->getCallId());
        (window->*c.button)()->click();
        ASSERT_TRUE(waitForState(fromC, SipState::StreamsRunning, kSip));
        ASSERT_TRUE(waitForState(fromB, c.callInProgress, kSip));
        EXPECT_FALSE(windowFor(fromC));
        EXPECT_TRUE(!window || !window->isVisible());
        EXPECT_EQ(flag(idC), std::nullopt);
        ASSERT_TRUE(bed->hangUpAll());
    }
    EXPECT_TRUE(shownTitles().empty());
}

TEST_F(IncomingCallWindowsITest, WithCallWaitingOffASecondCallerGetsBusy)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, false);
    const CallPtr fromB = ringFrom(kCallerB);
    ASSERT_TRUE(fromB);
    windowOf(fromB)->answerButton()->click();
    ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));

    const CallPtr toClient = bed->peer(kCallerC).core()->invite("sip:1001@127.0.0.1");
    ASSERT_TRUE(toClient);
    ASSERT_EVENTUALLY(ended(toClient), true, kSip) << "state " << int(toClient->getState());
    EXPECT_EQ(toClient->getReason(), linphone::Reason::Busy);
    ASSERT_TRUE(toClient->getErrorInfo());
    EXPECT_EQ(toClient->getErrorInfo()->getProtocolCode(), 486);

    const QString idC = loggedCallId(kCallerC);
    ASSERT_FALSE(idC.isEmpty());
    EXPECT_EQ(flag(idC), std::nullopt);
    EXPECT_EQ(windows->openWindowCount(), 0);
    EXPECT_TRUE(shownTitles().empty());
    EXPECT_EQ(fromB->getState(), SipState::StreamsRunning);
}

// Declined by the user, from the ring window or from the call list's row of the ringing call (its Hang Up):
// the call ends, its window goes, and it is not announced as missed.
TEST_F(IncomingCallWindowsITest, DeclineEndsTheCallWithoutAMissedCallNotification)
{
    // The in-call window's call list, with its own rows as the program's has them.
    CallListModel listed(center.get());
    QVKCallListTableViewController list;
    list.setSources(&listed, [] { return QStringLiteral("5.1"); });
    const struct {
        const char *how;
        std::function<void(QVKIncomingScreenViewController *)> decline;
    } ways[] = {
        {"the ring window's Decline",
         [](QVKIncomingScreenViewController *window) { window->declineButton()->click(); }},
        {"the call list's Hang Up",
         [&](QVKIncomingScreenViewController *) {
             ASSERT_EQ(listed.rowCount(), 1);
             list.outlineView()->setCurrentIndex(listed.index(0));
             ASSERT_TRUE(list.hangUpButton()->isEnabled());
             list.hangUpButton()->click();
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        missed->clear();
        CallPtr fromB = ringFrom(kCallerB);
        ASSERT_TRUE(fromB);
        QPointer<QVKIncomingScreenViewController> window = windowOf(fromB);
        ASSERT_TRUE(window && window->declineButton());
        const CallPtr atB = peerCall(kCallerB);
        ASSERT_TRUE(atB);
        way.decline(window);
        ASSERT_EVENTUALLY(ended(atB), true, kSip) << "state " << int(atB->getState());
        EXPECT_EQ(atB->getReason(), linphone::Reason::Declined);
        ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
        EXPECT_TRUE(!window || !window->isVisible());
        EXPECT_EQ(windows->openWindowCount(), 0);
        EXPECT_TRUE(shownTitles().empty());
        EXPECT_EQ(missed->size(), 0);

        // Once released, the call is not held on to.
        const std::weak_ptr<linphone::Call> released = fromB;
        fromB.reset();
        EXPECT_EVENTUALLY(released.expired(), true, kSip);
    }
}

// The headset's call button, pressed on each maker's headset through the stand-in runtimes.
TEST_F(IncomingCallWindowsITest, HeadsetCallButtonAnswersThenHangsUpOnlyAfterThreeSeconds)
{
    struct Case {
        const char *headset;
        std::function<void()> press;
    };
    headset = std::make_unique<SpokesClient>();
    spokes::SpokesDriver::attachHeadset();
    headset->start();
    ASSERT_TRUE(SpokesClient::hasAttachedHeadset());
    jabraManager = std::make_unique<QVKJabraDeviceManager>();
    const int jabraId = jabra::JabraKitDriver::connectHeadset();
    ASSERT_GE(jabraId, 0);
    const std::vector<Case> cases = {
        {"Plantronics call button", [] { spokes::SpokesDriver::pressHeadsetButton(spokes::HeadsetButtonTalk); }},
        {"Jabra off-hook", [&] { jabra::JabraKitDriver::sendHidInput(jabraId, jabra::JabraHidInput::OffHook, true); }},
    };
    // Every headset event has been queued for the main thread when the driver returns; the handler moves its
    // work to the main thread once more. Two markers queued after it run after that work.
    auto settle = [] {
        bool done = false;
        runOnMainThread([&done] { runOnMainThread([&done] { done = true; }); });
        return test::waitFor("the second marker ran", [&] { return done; }, true, kSip);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headset);
        const CallPtr fromB = ringFrom(kCallerB);
        ASSERT_TRUE(fromB);
        QPointer<QVKIncomingScreenViewController> window = windowOf(fromB);
        c.press();
        ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));
        EXPECT_FALSE(windowFor(fromB));
        EXPECT_TRUE(!window || !window->isVisible());

        // Pressed again at once (a double press): the call just answered goes on.
        c.press();
        ASSERT_TRUE(settle());
        if (fromB->getDuration() <= 2) {
            EXPECT_EQ(fromB->getState(), SipState::StreamsRunning);
        }

        // Once it has lasted 3 seconds, the button hangs up.
        ASSERT_EVENTUALLY(fromB->getDuration() >= 3, true, kSip);
        c.press();
        ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
        EXPECT_TRUE(shownTitles().empty());
        ASSERT_TRUE(bed->hangUpAll());
    }
}

TEST_F(IncomingCallWindowsITest, HeadsetMuteButtonMutesTheMicrophone)
{
    headset = std::make_unique<SpokesClient>();
    spokes::SpokesDriver::attachHeadset();
    headset->start();
    ASSERT_TRUE(SpokesClient::hasAttachedHeadset());
    QSignalSpy refreshes(windows.get(), &IncomingCallWindows::inCallViewNeedsUpdate);
    const CallPtr fromB = ringFrom(kCallerB);
    ASSERT_TRUE(fromB);
    windowOf(fromB)->answerButton()->click();
    ASSERT_TRUE(waitForState(fromB, SipState::StreamsRunning, kSip));
    ASSERT_TRUE(bed->clientCore()->micEnabled());

    spokes::SpokesDriver::pressMuteButtonOnHeadset();
    ASSERT_TRUE(headset->isHeadSetMuted());
    ASSERT_EVENTUALLY(bed->clientCore()->micEnabled(), false, kSip);
    spokes::SpokesDriver::pressMuteButtonOnHeadset();
    ASSERT_EVENTUALLY(bed->clientCore()->micEnabled(), true, kSip);
    EXPECT_EQ(refreshes.size(), 2);
}

TEST_F(IncomingCallWindowsITest, ACallerAskingForAutomaticAnswerIsAnsweredAtOnce)
{
    const auto core = bed->peer(kCallerB).core();
    auto params = core->createCallParams(nullptr);
    params->addCustomHeader("Call-Info", "<sip:127.0.0.1>;answer-after=0");
    const CallPtr atB = core->inviteAddressWithParams(core->interpretUrl("sip:1001@127.0.0.1"), params);
    ASSERT_TRUE(atB);
    ASSERT_TRUE(waitForState(atB, SipState::StreamsRunning, kSip));
    const auto calls = bed->clientCore()->getCalls();
    ASSERT_EQ(calls.size(), 1u);
    const CallPtr fromB = calls.front();
    EXPECT_TRUE(fromB->askedToAutoanswer());
    EXPECT_EQ(windows->openWindowCount(), 0);
    EXPECT_FALSE(windowFor(fromB));
    EXPECT_EQ(flag(QString::fromStdString(fromB->getCallLog()->getCallId())), std::nullopt);
    bed->client().end(fromB);
    ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
    EXPECT_TRUE(shownTitles().empty());
}

// The same request from a caller who reaches the engine directly, not through the registrar, would open the
// microphone for anyone: it reaches nothing (over UDP the engine takes requests from its registrar alone), so
// it neither rings nor is answered, and gets no answer at all. The caller sends from another loopback address
// than the registrar's.
TEST_F(IncomingCallWindowsITest, AnAutomaticAnswerRequestFromOutsideTheRegistrarReachesNothing)
{
    PeerCore::Options options;
    options.user = QStringLiteral("2009");
    options.domain = QStringLiteral("127.0.0.2");
    options.bindAddress = QStringLiteral("127.0.0.2");
    PeerCore outsider(options);
    ASSERT_TRUE(outsider.start());
    const auto core = outsider.core();
    auto params = core->createCallParams(nullptr);
    params->addCustomHeader("Call-Info", "<sip:127.0.0.1>;answer-after=0");
    const std::string engine =
        "sip:1001@127.0.0.1:" + std::to_string(bed->clientCore()->getTransportsUsed()->getUdpPort());
    const CallPtr atOutsider = core->inviteAddressWithParams(core->interpretUrl(engine), params);
    ASSERT_TRUE(atOutsider);

    // A caller through the registrar after it rings: the engine has read what came before.
    const CallPtr fromB = ringFrom(kCallerB);
    ASSERT_TRUE(fromB);
    ASSERT_EQ(bed->clientCore()->getCallsNb(), 1);
    EXPECT_EQ(windows->openWindowCount(), 1);
    EXPECT_EQ(atOutsider->getState(), SipState::OutgoingProgress); // not even "100 Trying"
    outsider.stop();
    bed->client().end(fromB);
    ASSERT_TRUE(waitForState(fromB, SipState::Released, kSip));
}

} // namespace
