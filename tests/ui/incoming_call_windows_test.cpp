// The incoming-call windows: one per ringing call, each closed by its own call; busy decline; automatic
// answer; the missed-call flag and notification.
#include "directory/QVKAvatarManager.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/desktop/Ringtone.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/common/ScreenReaderAlert.h"
#include "ui/common/SharedViews.h"
#include "ui/main/QVKIncomingScreenViewController.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QPointer>
#include <QPushButton>

#include <QSignalSpy>
#include <QCloseEvent>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;
using Info = IncomingCallWindows::CallInfo;

namespace {

class IncomingCallWindowsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        IncomingCallWindows::Actions a;
        a.callCount = [this] { return calls; };
        a.declineBusy = [this](IncomingCallWindows::CallKey key) { declined.append(key); };
        a.accept = [this](IncomingCallWindows::CallKey key, bool video) {
            accepted.append(key);
            acceptedWithVideo.append(video);
        };
        a.pause = [this](IncomingCallWindows::CallKey key) { paused.append(key); };
        a.currentCall = [this] { return current; };
        a.coreCurrentCall = [this] { return current; };
        a.headsetMuted = [this] { return headsetMuted; };
        a.micEnabled = [this] { return mic; };
        a.setMicEnabled = [this](bool on) {
            mic = on;
            ++micChanges;
        };
        a.terminate = [this](IncomingCallWindows::CallKey key) { terminated.append(key); };
        a.makeWindow = [this](const Info &call, bool first) {
            firstCall.append(first);
            auto *w = new QWidget;
            w->setObjectName(call.callId);
            return w;
        };
        a.resolveName = [this](const QString &number) { return contacts.value(number); };
        a.setParamsVideo = [this](IncomingCallWindows::CallKey key, bool video) {
            paramsVideoSet.append({key, video});
        };
        windows.setActions(a);
    }

    Info ringing(int n, std::optional<bool> remoteVideo = false)
    {
        Info i;
        i.key = &keys[n];
        i.state = IncomingCallWindows::IncomingReceived;
        i.callId = QStringLiteral("call-%1").arg(n);
        i.remoteVideo = remoteVideo;
        i.number = QStringLiteral("10%1").arg(n);
        return i;
    }
    static Info in(Info i, int state)
    {
        i.state = state;
        return i;
    }
    static std::optional<bool> flag(const Info &i)
    {
        const QVariant v = StandardDefaults().object(IncomingCallWindows::kMissedCallTypePrefix + i.callId);
        return v.isNull() ? std::nullopt : std::optional<bool>(v.toBool());
    }

    int keys[32] = {};
    int calls = 1;
    QList<IncomingCallWindows::CallKey> declined, accepted, terminated, paused;
    QList<bool> acceptedWithVideo;
    QList<std::pair<IncomingCallWindows::CallKey, bool>> paramsVideoSet;
    std::optional<Info> current;
    bool headsetMuted = false;
    bool mic = true;
    int micChanges = 0;
    QList<bool> firstCall;
    QHash<QString, QString> contacts;
    IncomingCallWindows windows;
};

TEST_F(IncomingCallWindowsTest, OneWindowPerCallEachClosedByItsOwnCall)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    const Info first = ringing(0);
    windows.callStateChanged(first);
    calls = 2;
    const Info second = ringing(1, true);
    windows.callStateChanged(second);
    EXPECT_EQ(firstCall, (QList<bool>{true, false}));
    ASSERT_EQ(windows.openWindowCount(), 2);
    QPointer<QWidget> firstWindow = windows.windowFor(first.key);
    QPointer<QWidget> secondWindow = windows.windowFor(second.key);
    EXPECT_TRUE(firstWindow->isVisible());
    EXPECT_TRUE(secondWindow->isVisible());
    EXPECT_EQ(flag(first), false);
    EXPECT_EQ(flag(second), true);

    // The second call connects: only its window goes, and its flag with it.
    windows.callStateChanged(in(second, IncomingCallWindows::Connected));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(secondWindow);
    ASSERT_TRUE(firstWindow);
    EXPECT_TRUE(firstWindow->isVisible());
    EXPECT_EQ(flag(second), std::nullopt);
    // A state of another call, or a repeated one, closes nothing more.
    windows.callStateChanged(in(second, IncomingCallWindows::End));
    EXPECT_TRUE(firstWindow);
    windows.callStateChanged(in(first, IncomingCallWindows::Error));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(firstWindow);
    EXPECT_EQ(windows.openWindowCount(), 0);
}

TEST_F(IncomingCallWindowsTest, BusyDeclineWithCallWaitingOff)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, false);
    const Info first = ringing(0);
    windows.callStateChanged(first);
    calls = 2;
    const Info second = ringing(1, true);
    QSignalSpy missed(&windows, &IncomingCallWindows::missedCallAnnounced);
    windows.callStateChanged(second);
    EXPECT_EQ(declined, QList<IncomingCallWindows::CallKey>{second.key});
    EXPECT_EQ(windows.windowFor(second.key), nullptr);
    EXPECT_EQ(flag(second), std::nullopt);
    windows.callStateChanged(in(second, IncomingCallWindows::End));
    EXPECT_EQ(missed.size(), 0);
    EXPECT_NE(windows.windowFor(first.key), nullptr);
    StandardDefaults().remove(IncomingCallWindows::kCallWaitingKey);
}

TEST_F(IncomingCallWindowsTest, MissedCallNotificationNamesTheCaller)
{
    struct Case {
        QString contact, displayName, number, name;
    };
    const Case cases[] = {
        {QStringLiteral("Alice Example"), QStringLiteral("alice"), QStringLiteral("1002"),
         QStringLiteral("Alice Example")},
        {QString(), QStringLiteral("alice"), QStringLiteral("1002"), QStringLiteral("alice")},
        {QString(), QString(), QStringLiteral("1002"), QStringLiteral("1002")},
    };
    int n = 0;
    for (const Case &c : cases) {
        contacts.clear();
        if (!c.contact.isEmpty())
            contacts.insert(c.number, c.contact);
        Info call = ringing(n++ % 4, true);
        call.callId += QString::number(n);
        call.number = c.number;
        call.displayName = c.displayName;
        QSignalSpy missed(&windows, &IncomingCallWindows::missedCallAnnounced);
        windows.callStateChanged(call);
        windows.callStateChanged(in(call, IncomingCallWindows::End));
        ASSERT_EQ(missed.size(), 1) << c.name.toStdString();
        EXPECT_EQ(missed.at(0).at(0).toString(), QStringLiteral("Missed call from ") + c.name);
        // A missed call keeps its flag for the call history.
        EXPECT_EQ(flag(call), true);
    }
    EXPECT_EQ(IncomingCallWindows::missedCallName(QString(), QString(), QStringLiteral("7")), QStringLiteral("7"));
}

TEST_F(IncomingCallWindowsTest, AnsweredOrSentToVoicemailIsNotMissed)
{
    QSignalSpy missed(&windows, &IncomingCallWindows::missedCallAnnounced);
    // Answered: connects, then ends later.
    const Info answered = ringing(0);
    windows.callStateChanged(answered);
    windows.callStateChanged(in(answered, IncomingCallWindows::Connected));
    windows.callStateChanged(in(answered, IncomingCallWindows::End));
    // Sent to voicemail by the user: the engine may report the end at once.
    const Info voicemail = ringing(1);
    windows.callStateChanged(voicemail);
    windows.endCall(voicemail);
    EXPECT_EQ(terminated, QList<IncomingCallWindows::CallKey>{voicemail.key});
    EXPECT_EQ(windows.windowFor(voicemail.key), nullptr);
    windows.callStateChanged(in(voicemail, IncomingCallWindows::End));
    // Asked to be answered automatically: answered without video, its window closed.
    Info automatic = ringing(2);
    automatic.autoAnswer = true;
    windows.callStateChanged(automatic);
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{automatic.key});
    EXPECT_EQ(windows.windowFor(automatic.key), nullptr);
    windows.callStateChanged(in(automatic, IncomingCallWindows::End));
    EXPECT_EQ(missed.size(), 0);
}

TEST_F(IncomingCallWindowsTest, CallsWithoutLogOrRemoteOfferAreHandledAsTheySay)
{
    Info noLog = ringing(0);
    noLog.hasCallLog = false;
    windows.callStateChanged(noLog);
    EXPECT_EQ(windows.openWindowCount(), 0);
    EXPECT_TRUE(firstCall.isEmpty());

    StandardDefaults().setBool(IncomingCallWindows::kMissedCallTypePrefix + QStringLiteral("call-1"), true);
    const Info noOffer = ringing(1, std::nullopt);
    windows.callStateChanged(noOffer);
    EXPECT_EQ(windows.openWindowCount(), 1);
    EXPECT_EQ(flag(noOffer), std::nullopt);
}

// When the media run, the call's own video flag follows what was agreed; equal flags, or no agreed parameters
// yet, leave it alone.
TEST_F(IncomingCallWindowsTest, StreamsRunningSetsTheCallsVideoFlagToTheAgreedOne)
{
    struct Case {
        const char *what;
        bool paramsVideo;
        std::optional<bool> currentVideo;
        std::optional<bool> set; // what the call's parameters are set to; none: untouched
    };
    const Case cases[] = {
        {"video asked, none agreed", true, false, false},
        {"no video asked, video agreed", false, true, true},
        {"both with video", true, true, std::nullopt},
        {"both without video", false, false, std::nullopt},
        {"nothing agreed yet", true, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        paramsVideoSet.clear();
        Info running = in(ringing(0), IncomingCallWindows::StreamsRunning);
        running.paramsVideo = c.paramsVideo;
        running.currentVideo = c.currentVideo;
        windows.callStateChanged(running);
        if (c.set) {
            ASSERT_EQ(paramsVideoSet.size(), 1);
            EXPECT_EQ(paramsVideoSet.front().first, running.key);
            EXPECT_EQ(paramsVideoSet.front().second, *c.set);
        } else {
            EXPECT_TRUE(paramsVideoSet.isEmpty());
        }
    }
}

TEST_F(IncomingCallWindowsTest, SecondCallChoices)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    Info onCall = ringing(0);
    onCall.state = IncomingCallWindows::StreamsRunning;
    onCall.paramsVideo = true;
    QSignalSpy missed(&windows, &IncomingCallWindows::missedCallAnnounced);

    // Two calls ring and none is answered: Hold and Answer on one holds nothing and answers it all the same.
    const Info waiting = ringing(3);
    windows.callStateChanged(waiting);
    windows.holdAndAccept(waiting);
    EXPECT_TRUE(paused.isEmpty());
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{waiting.key});
    EXPECT_EQ(windows.windowFor(waiting.key), nullptr);
    accepted.clear();
    acceptedWithVideo.clear();

    const Info second = ringing(1);
    windows.callStateChanged(second);
    current = onCall;
    windows.holdAndAccept(second);
    EXPECT_EQ(paused, QList<IncomingCallWindows::CallKey>{onCall.key});
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{second.key});
    EXPECT_EQ(acceptedWithVideo, QList<bool>{true}); // as the held call had
    EXPECT_EQ(windows.windowFor(second.key), nullptr);

    const Info third = ringing(2);
    onCall.paramsVideo = false;
    current = onCall;
    windows.callStateChanged(third);
    windows.hangUpAndAccept(third);
    EXPECT_EQ(terminated, QList<IncomingCallWindows::CallKey>{onCall.key});
    EXPECT_EQ(accepted.last(), third.key);
    EXPECT_EQ(acceptedWithVideo.last(), false);
    EXPECT_EQ(windows.windowFor(third.key), nullptr);
    // Answered calls that end later were never missed.
    windows.callStateChanged(in(second, IncomingCallWindows::End));
    windows.callStateChanged(in(third, IncomingCallWindows::End));
    EXPECT_EQ(missed.size(), 0);

    // The user is in a conference (its calls are no listed calls): hold and end act on the conference.
    Info conference;
    conference.key = IncomingCallWindows::kConferenceKey;
    conference.state = IncomingCallWindows::StreamsRunning;
    conference.paramsVideo = true;
    current = conference;
    const Info fourth = ringing(3);
    windows.callStateChanged(fourth);
    windows.holdAndAccept(fourth);
    EXPECT_EQ(paused.last(), IncomingCallWindows::kConferenceKey);
    EXPECT_EQ(accepted.last(), fourth.key);
    EXPECT_EQ(acceptedWithVideo.last(), true);
    EXPECT_EQ(windows.windowFor(fourth.key), nullptr);
    const Info fifth = ringing(4);
    windows.callStateChanged(fifth);
    windows.hangUpAndAccept(fifth);
    EXPECT_EQ(terminated.last(), IncomingCallWindows::kConferenceKey);
    EXPECT_EQ(accepted.last(), fifth.key);
    EXPECT_EQ(windows.windowFor(fifth.key), nullptr);
}

TEST_F(IncomingCallWindowsTest, EndAndAnswerNeverEndsAHeldCall)
{
    StandardDefaults().setBool(IncomingCallWindows::kCallWaitingKey, true);
    calls = 3;
    const Info onHold = in(ringing(0), int(CallModel::State::Paused));
    Info talking = in(ringing(1), IncomingCallWindows::StreamsRunning);
    talking.paramsVideo = true;
    current = talking;
    const Info third = ringing(2);
    windows.callStateChanged(third);

    // The call talked to hangs up just before End and Answer is clicked: the held call, current now, was never the
    // call the button named, and stays; the ringing call is answered (without the gone call's video).
    current = onHold;
    windows.hangUpAndAccept(third);
    EXPECT_TRUE(terminated.isEmpty());
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{third.key});
    EXPECT_EQ(acceptedWithVideo, QList<bool>{false});

    // Being held (the hold under way) counts as held too.
    const Info fourth = ringing(3);
    windows.callStateChanged(fourth);
    current = in(onHold, int(CallModel::State::Pausing));
    windows.hangUpAndAccept(fourth);
    EXPECT_TRUE(terminated.isEmpty());
    EXPECT_EQ(accepted.last(), fourth.key);

    // The user resumed the held call meanwhile: it is the call talked to, and End ends it.
    const Info fifth = ringing(4);
    windows.callStateChanged(fifth);
    current = in(onHold, IncomingCallWindows::StreamsRunning);
    windows.hangUpAndAccept(fifth);
    EXPECT_EQ(terminated, QList<IncomingCallWindows::CallKey>{onHold.key});
    EXPECT_EQ(accepted.last(), fifth.key);
}

TEST_F(IncomingCallWindowsTest, HeadsetButtons)
{
    // No call: nothing.
    windows.handleHeadsetCallButton();
    windows.headsetMuteDidChange();
    EXPECT_TRUE(accepted.isEmpty());
    EXPECT_EQ(micChanges, 0);

    // A ringing call is answered without video and its window closes.
    const Info call = ringing(0);
    windows.callStateChanged(call);
    current = call;
    windows.handleHeadsetCallButton();
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{call.key});
    EXPECT_EQ(acceptedWithVideo, QList<bool>{false});
    EXPECT_EQ(windows.windowFor(call.key), nullptr);

    struct Case {
        int duration;
        bool hangsUp;
    };
    for (const Case &c : {Case{0, false}, Case{2, false}, Case{3, true}, Case{60, true}}) {
        terminated.clear();
        Info streaming = in(call, IncomingCallWindows::StreamsRunning);
        streaming.duration = c.duration;
        current = streaming;
        windows.handleHeadsetCallButton();
        EXPECT_EQ(!terminated.isEmpty(), c.hangsUp) << c.duration << " s";
    }

    QSignalSpy refreshed(&windows, &IncomingCallWindows::inCallViewNeedsUpdate);
    headsetMuted = true;
    windows.headsetMuteDidChange();
    EXPECT_FALSE(mic);
    windows.headsetMuteDidChange(); // already muted: nothing
    EXPECT_EQ(micChanges, 1);
    headsetMuted = false;
    windows.headsetMuteDidChange();
    EXPECT_TRUE(mic);
    EXPECT_EQ(refreshed.size(), 2);
}

} // namespace

// The window itself: the caller's name, and each button reaching the call it was made for.
TEST_F(IncomingCallWindowsTest, TheWindowsButtonsAnswerDeclineOrTakeTheSecondCall)
{
    IncomingCallWindows::Actions a;
    a.callCount = [this] { return calls; };
    a.accept = [this](IncomingCallWindows::CallKey key, bool video) {
        accepted.append(key);
        acceptedWithVideo.append(video);
    };
    a.pause = [this](IncomingCallWindows::CallKey key) { paused.append(key); };
    a.terminate = [this](IncomingCallWindows::CallKey key) { terminated.append(key); };
    a.currentCall = [this] { return current; };
    a.makeWindow = [this](const Info &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first,
                                         IncomingCallWindows::missedCallName({}, {}, call.number));
    };
    windows.setActions(a);
    QSignalSpy missed(&windows, &IncomingCallWindows::missedCallAnnounced);
    QSignalSpy answered(&windows, &IncomingCallWindows::callAnswered);

    // A video call: Answer keeps the camera off; the answer with video is its own button.
    Info video = ringing(0, true);
    video.paramsVideo = true;
    windows.callStateChanged(video);
    auto *window = qobject_cast<QVKIncomingScreenViewController *>(windows.windowFor(video.key));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->nameLabel()->text(), "100");
    EXPECT_EQ(window->holdAndAnswerButton(), nullptr);
    // No choice is what Enter presses by itself: the user moves to one first.
    EXPECT_FALSE(window->answerButton()->isDefault());
    ASSERT_NE(window->answerWithVideoButton(), nullptr);
    EXPECT_EQ(window->answerWithVideoButton()->text(), "Answer with &Video");
    window->answerButton()->click();
    EXPECT_EQ(accepted, QList<IncomingCallWindows::CallKey>{video.key});
    EXPECT_EQ(acceptedWithVideo, QList<bool>{false});
    EXPECT_EQ(answered.size(), 1) << "the main window shows the call answered";
    window->answerWithVideoButton()->click();
    EXPECT_EQ(acceptedWithVideo, (QList<bool>{false, true}));
    EXPECT_EQ(answered.size(), 2);
    windows.closeWindowFor(in(video, IncomingCallWindows::Connected));

    const Info declined = ringing(1);
    windows.callStateChanged(declined);
    QPointer<QWidget> declinedWindow = windows.windowFor(declined.key);
    ASSERT_TRUE(declinedWindow);
    EXPECT_EQ(qobject_cast<QVKIncomingScreenViewController *>(declinedWindow.data())->answerWithVideoButton(), nullptr)
        << "an audio call offers no answer with video";
    qobject_cast<QVKIncomingScreenViewController *>(declinedWindow.data())->declineButton()->click();
    EXPECT_EQ(terminated, QList<IncomingCallWindows::CallKey>{declined.key});
    EXPECT_EQ(windows.windowFor(declined.key), nullptr);
    windows.callStateChanged(in(declined, IncomingCallWindows::End));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(declinedWindow.isNull());
    EXPECT_EQ(missed.size(), 0) << "declined is sent to voicemail, not missed";

    // A second call beside one the user is on: hold that one and answer.
    current = in(ringing(2), IncomingCallWindows::Connected);
    calls = 2;
    const Info second = ringing(3);
    windows.callStateChanged(second);
    auto *choice = qobject_cast<QVKIncomingScreenViewController *>(windows.windowFor(second.key));
    ASSERT_NE(choice, nullptr);
    ASSERT_NE(choice->holdAndAnswerButton(), nullptr);
    choice->holdAndAnswerButton()->click();
    EXPECT_EQ(paused, QList<IncomingCallWindows::CallKey>{current->key});
    EXPECT_EQ(accepted.last(), second.key);
    EXPECT_EQ(answered.size(), 3);
}

// What the windows ring with: "start <n>" and "stop", in order.
class RecordingRingtone : public RingtonePlayer
{
public:
    void start(int index) override { events << QStringLiteral("start %1").arg(index); }
    void stop() override { events << QStringLiteral("stop"); }
    QStringList events;
};

TEST_F(IncomingCallWindowsTest, AFirstCallRingsWithTheChosenRingtoneUntilEveryWayOutAndASecondCallDoesNot)
{
    auto ringtone = std::make_shared<RecordingRingtone>();
    IncomingCallWindows::Actions a;
    a.callCount = [this] { return calls; };
    a.accept = [](IncomingCallWindows::CallKey, bool) {};
    a.pause = [](IncomingCallWindows::CallKey) {};
    a.terminate = [](IncomingCallWindows::CallKey) {};
    a.currentCall = [this] { return current; };
    a.makeWindow = [this, ringtone](const Info &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, call.number, ringtone);
    };
    windows.setActions(a);

    // Nothing chosen: ringtone 0. Each way out stops it once.
    StandardDefaults().remove(RingtonePlayer::kRingtoneKey);
    struct Case {
        const char *way;
        std::function<void(QVKIncomingScreenViewController *, const Info &)> out;
    };
    const Case cases[] = {
        {"answer", [](QVKIncomingScreenViewController *w, const Info &) { w->answerButton()->click(); }},
        {"answer with video", [](QVKIncomingScreenViewController *w, const Info &) { w->answerWithVideoButton()->click(); }},
        {"voicemail", [](QVKIncomingScreenViewController *w, const Info &) { w->declineButton()->click(); }},
        {"caller hung up",
         [this](QVKIncomingScreenViewController *, const Info &c) { windows.callStateChanged(in(c, IncomingCallWindows::End)); }},
        {"answered elsewhere",
         [this](QVKIncomingScreenViewController *, const Info &c) {
             windows.callStateChanged(in(c, IncomingCallWindows::Connected));
         }},
    };
    int key = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        ringtone->events.clear();
        const Info call = ringing(key++, true);
        windows.callStateChanged(call);
        auto *window = qobject_cast<QVKIncomingScreenViewController *>(windows.windowFor(call.key));
        ASSERT_NE(window, nullptr);
        window->show();
        EXPECT_TRUE(window->isRinging());
        EXPECT_EQ(ringtone->events, QStringList{"start 0"});
        c.out(window, call);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(ringtone->events, (QStringList{"start 0", "stop"}));
        windows.closeWindowFor(in(call, IncomingCallWindows::End));
    }

    // The user's choice rings.
    StandardDefaults().setInteger(RingtonePlayer::kRingtoneKey, 2);
    ringtone->events.clear();
    const Info chosen = ringing(key++);
    windows.callStateChanged(chosen);
    EXPECT_EQ(ringtone->events, QStringList{"start 2"});
    windows.closeWindowFor(in(chosen, IncomingCallWindows::Connected));
    EXPECT_EQ(ringtone->events, (QStringList{"start 2", "stop"}));

    // Beside a call in progress nothing rings, and its window going stops nobody else's ringing.
    ringtone->events.clear();
    current = in(ringing(key++), IncomingCallWindows::Connected);
    calls = 2;
    const Info second = ringing(key++);
    windows.callStateChanged(second);
    auto *choice = qobject_cast<QVKIncomingScreenViewController *>(windows.windowFor(second.key));
    ASSERT_NE(choice, nullptr);
    EXPECT_FALSE(choice->isRinging());
    choice->holdAndAnswerButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ringtone->events.isEmpty()) << ringtone->events.join(',').toStdString();
    StandardDefaults().remove(RingtonePlayer::kRingtoneKey);
}

TEST_F(IncomingCallWindowsTest, TheDesktopCannotCloseMinimiseOrResizeTheRingingWindow)
{
    StandardDefaults().remove(RingtonePlayer::kRingtoneKey);
    auto ringtone = std::make_shared<RecordingRingtone>();
    const Info call = ringing(20, true);
    QVKIncomingScreenViewController window(windows, call, /*isFirstCall*/ true, call.number, ringtone);
    window.show();
    ASSERT_TRUE(window.isRinging());

    // The frame holds a title only.
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    for (Qt::WindowType button : {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                                  Qt::WindowFullscreenButtonHint})
        EXPECT_FALSE(flags.testFlag(button)) << button;
    EXPECT_EQ(window.minimumSize(), window.maximumSize());

    // A close from the desktop (its close button or key: a spontaneous close of the window) leaves it ringing on
    // screen.
    ASSERT_NE(window.windowHandle(), nullptr);
    QCloseEvent fromDesktop;
    QSpontaneKeyEvent::setSpontaneous(&fromDesktop);
    QCoreApplication::sendEvent(window.windowHandle(), &fromDesktop);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isRinging());
    EXPECT_EQ(ringtone->events, QStringList{"start 0"});

    // The call's own end still closes it.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.isRinging());
}

// A ring window, the first call's (Answer and Decline beside a short name) as the second's, is as wide as its
// title needs in the bold of title bars beside the frame's icon and buttons (160 pixels): narrower, the title bar
// cut the title to "Inco… g call".
TEST_F(IncomingCallWindowsTest, EachRingWindowIsWideEnoughForItsTitle)
{
    for (const bool first : {true, false}) {
        const Info call = ringing(21, false);
        QVKIncomingScreenViewController window(windows, call, first, QStringLiteral("Al"));
        window.show();
        ASSERT_EQ(window.windowTitle(), QStringLiteral("Incoming call"));
        QFont bold = window.font();
        bold.setBold(true);
        const int title = QFontMetrics(bold).horizontalAdvance(QStringLiteral("Incoming call"));
        EXPECT_GE(window.width(), std::max(320, title + 160)) << (first ? "first call" : "second call");
        window.close();
    }
}

// A call-back rings while the failed call's box is up where a new window opens: its ring window, always on top,
// opens off the box (whose Return the user is about to press), on the screen; a second one off both.
TEST_F(IncomingCallWindowsTest, ARingWindowOpensOffTheBoxOnShow)
{
    IncomingCallWindows::Actions a;
    a.callCount = [this] { return calls; };
    a.makeWindow = [this](const Info &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, call.number);
    };
    windows.setActions(a);
    // Where the desktop opens a ring window: a first one on its own.
    QRect opens;
    {
        QVKIncomingScreenViewController probe(windows, ringing(23), true, QStringLiteral("103"));
        probe.show();
        opens = probe.frameGeometry();
    }
    QWidget mainWindow;
    mainWindow.show();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Call Failed"), QStringLiteral("Call Failed"),
                    QMessageBox::NoButton, &mainWindow);
    box.addButton(QStringLiteral("Return"), QMessageBox::AcceptRole);
    box.setWindowModality(Qt::NonModal);
    box.show();
    // Over the top of where the ring window opens, as the box over a main window in the middle of the screen.
    box.move(opens.left(), opens.top() + 40 - box.frameGeometry().height());
    ASSERT_TRUE(box.frameGeometry().intersects(opens));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    const Info callBack = ringing(24);
    windows.callStateChanged(callBack);
    QWidget *ring = windows.windowFor(callBack.key);
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(ring->isVisible());
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    EXPECT_FALSE(ring->frameGeometry().intersects(box.frameGeometry()))
        << "the ring window " << text(ring->frameGeometry()) << " covers the box " << text(box.frameGeometry());
    EXPECT_TRUE(screen.contains(ring->frameGeometry())) << text(ring->frameGeometry());

    calls = 2;
    const Info second = ringing(25);
    windows.callStateChanged(second);
    QWidget *next = windows.windowFor(second.key);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->frameGeometry().intersects(ring->frameGeometry()));
    EXPECT_FALSE(next->frameGeometry().intersects(box.frameGeometry()));
    windows.closeWindowFor(in(second, IncomingCallWindows::End));
    windows.closeWindowFor(in(callBack, IncomingCallWindows::End));
}

// A ring window stands where the screen ends, partly off it (a third caller's went below the first two, which
// then ended; under openbox), so no place beside it lies on the screen but the one above it. The next caller's
// window goes there: on the screen, clear of it (it went below, and the window manager pulled it back over it).
TEST_F(IncomingCallWindowsTest, ARingWindowBesideOneWhereTheScreenEndsGoesWhereItIsClearOfIt)
{
    IncomingCallWindows::Actions a;
    a.callCount = [this] { return calls; };
    a.makeWindow = [this](const Info &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, call.number);
    };
    windows.setActions(a);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    const Info low = ringing(26);
    windows.callStateChanged(low);
    QWidget *lowWindow = windows.windowFor(low.key);
    ASSERT_NE(lowWindow, nullptr);
    lowWindow->move(screen.left() + 10, screen.bottom() - lowWindow->frameGeometry().height() / 2);
    ASSERT_FALSE(screen.contains(lowWindow->frameGeometry())) << text(lowWindow->frameGeometry());

    calls = 2;
    const Info next = ringing(27);
    windows.callStateChanged(next);
    QWidget *nextWindow = windows.windowFor(next.key);
    ASSERT_NE(nextWindow, nullptr);
    EXPECT_FALSE(nextWindow->frameGeometry().intersects(lowWindow->frameGeometry()))
        << text(nextWindow->frameGeometry()) << " over " << text(lowWindow->frameGeometry());
    EXPECT_TRUE(screen.contains(nextWindow->frameGeometry()))
        << text(nextWindow->frameGeometry()) << " on " << text(screen);
    windows.closeWindowFor(in(next, IncomingCallWindows::End));
    windows.closeWindowFor(in(low, IncomingCallWindows::End));
}

// A ring window takes no keyboard, so nothing of it reaches a screen reader as focus: it says it shows with an alert
// naming the caller, for a first call and for one waiting beside a call (which rings silently), once per window.
// (That it still takes no keyboard is WhereTheUserIsTest's, under the window managers.)
TEST_F(IncomingCallWindowsTest, EachRingWindowAlertsScreenReadersWithoutTakingTheKeyboard)
{
    IncomingCallWindows::Actions a;
    a.callCount = [this] { return calls; };
    a.makeWindow = [this](const Info &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, QStringLiteral("Ada %1").arg(call.number));
    };
    windows.setActions(a);
    // What the screen readers are told: each alert's object as the accessibility bridge reads it.
    QStringList heard;
    setScreenReaderAlertListener([&heard](QObject *object) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
        heard << (iface ? iface->text(QAccessible::Name) + QStringLiteral(" | ") + iface->text(QAccessible::Description)
                        : QStringLiteral("(no accessible object)"));
    });
    struct Case {
        const char *name;
        int calls;
        int key;
        QString heard;
    };
    const Case cases[] = {
        {"a first call", 1, 26, QStringLiteral("Incoming call from Ada 1026 | 1026, Call")},
        {"a call waiting beside another", 2, 27, QStringLiteral("Incoming call from Ada 1027 | 1027, Call")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        calls = c.calls;
        const Info call = ringing(c.key);
        windows.callStateChanged(call);
        QWidget *ring = windows.windowFor(call.key);
        ASSERT_TRUE(ring && ring->isVisible());
        ring->hide();
        ring->show();
        EXPECT_EQ(heard, QStringList{c.heard}) << "one alert per ring window, naming the caller";
        windows.closeWindowFor(in(call, IncomingCallWindows::End));
    }
    setScreenReaderAlertListener({});
}

TEST(RingtoneTest, TheProgramCarriesThreeRingtones)
{
    for (int index : {0, 1, 2})
        EXPECT_EQ(RingtonePlayer::resource(index), QStringLiteral(":/sounds/ringtone_%1.mp3").arg(index));
    for (int index : {-1, 3, 100})
        EXPECT_EQ(RingtonePlayer::resource(index), QString()) << index;
    // Real MP3 frames (an MPEG audio frame sync after the tag, if any), not a renamed wave.
    QFile file(RingtonePlayer::resource(0));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(4);
    ASSERT_EQ(head.size(), 4);
    const bool tagged = head.startsWith("ID3");
    const bool frame = uchar(head.at(0)) == 0xff && (uchar(head.at(1)) & 0xe0) == 0xe0;
    EXPECT_TRUE(tagged || frame) << head.toHex().toStdString();
    EXPECT_GT(file.size(), 10000);
}

// What the player rings with: each ringtone as 16-bit mono PCM at 44.1 kHz, which a plain audio output plays
// without a decoding stack; as long as the MP3 (one ring and its pause).
TEST(RingtoneTest, EachRingtoneHasAPcmRenditionThePlayerPlays)
{
    const struct {
        int index;
        double seconds;
    } cases[] = {{0, 3.0}, {1, 2.5}, {2, 2.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(RingtonePlayer::playbackResource(c.index), QStringLiteral(":/sounds/ringtone_%1.wav").arg(c.index));
        QFile file(RingtonePlayer::playbackResource(c.index));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ASSERT_GT(bytes.size(), 44);
        EXPECT_EQ(bytes.left(4), "RIFF");
        EXPECT_EQ(bytes.mid(8, 8), "WAVEfmt ");
        auto le = [&](int at, int size) {
            quint32 v = 0;
            for (int i = size - 1; i >= 0; --i)
                v = (v << 8) | uchar(bytes.at(at + i));
            return v;
        };
        EXPECT_EQ(le(20, 2), 1u);     // PCM
        EXPECT_EQ(le(22, 2), 1u);     // mono
        EXPECT_EQ(le(24, 4), 44100u); // rate
        EXPECT_EQ(le(34, 2), 16u);    // bits
        EXPECT_EQ(le(40, 4), quint32(c.seconds * 44100) * 2);
    }
    for (int index : {-1, 3})
        EXPECT_EQ(RingtonePlayer::playbackResource(index), QString()) << index;
}

// The caller's picture: the cached one as the window opens, then the one a download brings; without either the
// default picture.
TEST(IncomingCallWindowPictureTest, CachedPictureAtOnceThenTheDownloadedOne)
{
    FakePlatformServer server;
    ASSERT_TRUE(server.start());
    server.useAsSharedAgentSite();
    auto site = std::make_shared<FakeDirectorySite>();
    installDirectorySite(server, site);
    QVKAvatarManager::setScreenScaleForTesting(1);
    QVKAvatarManager avatars(nullptr, server.restBaseUrl());
    const QByteArray fresh = testPicture(64, 7);
    site->setAvatar("user", "2002", fresh);
    IncomingCallWindows windows;
    QVKIncomingScreenViewController known(windows, IncomingCallWindows::CallInfo{}, true, QStringLiteral("Bob"));
    known.showCallerAvatar(&avatars, QStringLiteral("2002"));
    EXPECT_EVENTUALLY(known.avatarImageView()->image().size(), QImage::fromData(fresh).size());
    EXPECT_EQ(known.avatarImageView()->image(),
              QImage::fromData(fresh).convertToFormat(known.avatarImageView()->image().format()));

    // Now cached: a second window shows it before any answer comes.
    QVKIncomingScreenViewController again(windows, IncomingCallWindows::CallInfo{}, true, QStringLiteral("Bob"));
    again.showCallerAvatar(&avatars, QStringLiteral("2002"));
    EXPECT_FALSE(again.avatarImageView()->image().isNull());

    // Nobody's picture: the default one stays.
    QVKIncomingScreenViewController unknown(windows, IncomingCallWindows::CallInfo{}, true, QStringLiteral("3003"));
    unknown.showCallerAvatar(&avatars, QStringLiteral("3003"));
    tarnel::test::nothingHappensFor(300, "Nothing is fetched or shown for nobody meanwhile",
                                    [&] { return unknown.avatarImageView()->image().isNull(); });
    EXPECT_TRUE(unknown.avatarImageView()->image().isNull());
    QVKAvatarManager::setScreenScaleForTesting(0);
    QVXNetworkAgent::resetSharedForTesting();
}
