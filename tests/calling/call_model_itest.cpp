// The screens' call objects on real SIP cores: the program's engine (1001) and two parties, B (2002) and C
// (2003), registered at kamailio on loopback, shared by all tests of this program.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using SipState = linphone::Call::State;
using ModelState = CallModel::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

class NamingResolver : public ContactNameResolving
{
public:
    QString resolve(const QString &number) override { return names.value(number); }
    QMap<QString, QString> names;
};

// The list's structural changes, in order: "+1" inserted row 1, "-0" removed row 0, "0>2" moved, "reset".
class RowLog : public QObject
{
public:
    explicit RowLog(QAbstractItemModel *model)
    {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int first, int last) { add("+", first, last); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int first, int last) { add("-", first, last); });
        connect(model, &QAbstractItemModel::rowsMoved, this,
                [this](const QModelIndex &, int first, int, const QModelIndex &, int to) {
                    entries << QStringLiteral("%1>%2").arg(first).arg(to);
                });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { entries << QStringLiteral("reset"); });
    }
    QStringList entries;

private:
    void add(const char *sign, int first, int last)
    {
        entries << (first == last ? QStringLiteral("%1%2").arg(QLatin1String(sign)).arg(first)
                                  : QStringLiteral("%1%2..%3").arg(QLatin1String(sign)).arg(first).arg(last));
    }
};

// A call model's announcements, in order.
class CallLog : public QObject
{
public:
    explicit CallLog(CallModel *call)
    {
        connect(call, &CallModel::stateChanged, this, [this](ModelState state) {
            states.push_back(state);
            entries << QStringLiteral("state");
        });
        connect(call, &CallModel::partyChanged, this, [this] { entries << QStringLiteral("party"); });
        connect(call, &CallModel::mediaChanged, this, [this] { entries << QStringLiteral("media"); });
        connect(call, &CallModel::cameraOnChanged, this,
                [this](bool on) { entries << QStringLiteral("camera %1").arg(on); });
        connect(call, &CallModel::microphoneMutedChanged, this,
                [this](bool muted) { entries << QStringLiteral("muted %1").arg(muted); });
        connect(call, &CallModel::connectedAtChanged, this, [this] { entries << QStringLiteral("connectedAt"); });
        connect(call, &CallModel::videoWindowChanged, this,
                [this](quintptr window) { entries << QStringLiteral("window %1").arg(window); });
    }
    std::vector<ModelState> states;
    QStringList entries;
    int count(const QString &entry) const { return int(entries.count(entry)); }
};

// Whether the object is gone once the deletions the event loop has queued ran (a wait's local event loop
// does not run them).
bool deletedLater(const QPointer<CallModel> &object)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return object.isNull();
}

CallPtr peersOnlyCall(const test::PeerCore &peer)
{
    const auto calls = peer.core()->getCalls();
    return calls.size() == 1 ? calls.front() : nullptr;
}

// The state of a peer's only call; none while it has no call or several.
std::optional<SipState> peersOnlyCallState(const test::PeerCore &peer)
{
    const CallPtr call = peersOnlyCall(peer);
    return call ? std::optional(call->getState()) : std::nullopt;
}

} // namespace

class CallModelTest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RegistrarBedTest::SetUp());
        if (IsSkipped())
            return;
        resolver = std::make_shared<NamingResolver>();
        center = std::make_unique<QVKCallCenter>(&bed->client(), resolver);
        list = std::make_unique<CallListModel>(center.get());
        tester = std::make_unique<QAbstractItemModelTester>(list.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        rows = std::make_unique<RowLog>(list.get());
    }
    void TearDown() override
    {
        bed->peer(kB).autoAccept = true;
        bed->peer(kC).autoAccept = true;
        RegistrarBedTest::TearDown();
        rows.reset();
        tester.reset();
        list.reset();
        center.reset();
    }

    QVariant role(int row, CallListModel::Role role) const { return list->data(list->index(row), role); }

    std::shared_ptr<NamingResolver> resolver;
    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<CallListModel> list;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::unique_ptr<RowLog> rows;
};

TEST_F(CallModelTest, AnOutgoingCallRingsConnectsIsHeldResumedAndReleased)
{
    bed->peer(kB).autoAccept = false;
    resolver->names[kB] = QStringLiteral("Bob Builder");
    const CallPtr toB = bed->client().call(bed->address(kB));
    ASSERT_TRUE(toB);
    ASSERT_EVENTUALLY(list->rowCount(), 1);
    EXPECT_EQ(rows->entries, QStringList{QStringLiteral("+0")});
    QPointer<CallModel> call = list->callAt(0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->sipCall(), toB);
    CallLog log(call);

    // Ringing at B.
    ASSERT_EVENTUALLY(call->state(), ModelState::OutgoingRinging);
    EXPECT_EQ(call->direction(), CallModel::Direction::Outgoing);
    EXPECT_EQ(call->remoteUser(), QStringLiteral("2002"));
    EXPECT_EQ(call->remoteDisplayName(), QString());
    EXPECT_EQ(call->remoteName(), QStringLiteral("Bob Builder"));
    EXPECT_TRUE(call->remoteAddress().startsWith(QStringLiteral("sip:2002@127.0.0.1"))) << call->remoteAddress();
    EXPECT_EQ(call->duration(), 0);
    EXPECT_FALSE(call->connectedAt().isValid());
    EXPECT_FALSE(call->onHold());
    EXPECT_FALSE(call->ended());
    EXPECT_EQ(role(0, CallListModel::RemoteNameRole), QVariant(QStringLiteral("Bob Builder")));
    EXPECT_EQ(list->data(list->index(0), Qt::DisplayRole), QVariant(QStringLiteral("Bob Builder")));
    EXPECT_EQ(role(0, CallListModel::StateRole).value<ModelState>(), ModelState::OutgoingRinging);
    // Only a ringing incoming call can be answered or declined; the list refuses rows it does not have.
    EXPECT_FALSE(call->answer());
    EXPECT_FALSE(call->decline());
    EXPECT_FALSE(list->hangUp(1));

    // B answers: the call connects with audio only.
    const QDateTime beforeConnect = QDateTime::currentDateTimeUtc().addSecs(-1);
    ASSERT_TRUE(peersOnlyCall(bed->peer(kB)));
    peersOnlyCall(bed->peer(kB))->accept();
    ASSERT_EVENTUALLY(call->state(), ModelState::StreamsRunning);
    EXPECT_TRUE(call->audioOffered());
    EXPECT_TRUE(call->audioActive());
    EXPECT_FALSE(call->videoOffered());
    EXPECT_FALSE(call->videoActive());
    EXPECT_FALSE(call->microphoneMuted());
    ASSERT_TRUE(call->connectedAt().isValid());
    EXPECT_GE(call->connectedAt(), beforeConnect);
    EXPECT_LE(call->connectedAt(), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(log.count(QStringLiteral("connectedAt")), 1);
    EXPECT_EQ(log.count(QStringLiteral("media")), 1);
    // The call center took the core's current call: the list shows it as current.
    EXPECT_EQ(list->currentCall(), call);
    EXPECT_EQ(role(0, CallListModel::IsCurrentRole), QVariant(true));

    // Held and resumed.
    EXPECT_FALSE(call->resume());
    ASSERT_TRUE(call->hold());
    EXPECT_EQ(call->state(), ModelState::Pausing);
    EXPECT_FALSE(call->hold());
    ASSERT_EVENTUALLY(call->state(), ModelState::Paused);
    EXPECT_TRUE(call->onHold());
    EXPECT_EQ(role(0, CallListModel::OnHoldRole), QVariant(true));
    ASSERT_TRUE(waitForState(peersOnlyCall(bed->peer(kB)), SipState::PausedByRemote));
    ASSERT_TRUE(list->resume(0));
    ASSERT_EVENTUALLY(call->state(), ModelState::StreamsRunning);
    EXPECT_FALSE(call->onHold());
    ASSERT_TRUE(waitForState(peersOnlyCall(bed->peer(kB)), SipState::StreamsRunning));

    // Microphone, keys and the video window.
    call->setMicrophoneMuted(true);
    EXPECT_TRUE(call->microphoneMuted());
    EXPECT_EQ(role(0, CallListModel::MicrophoneMutedRole), QVariant(true));
    call->setMicrophoneMuted(true);
    EXPECT_TRUE(list->setMicrophoneMuted(0, false));
    EXPECT_FALSE(toB->getMicrophoneMuted());
    EXPECT_FALSE(call->sendDtmf(QStringLiteral("1x")));
    ASSERT_TRUE(call->sendDtmf(QStringLiteral("12#")));
    EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("12#"));
    call->setVideoWindow(0x2a);
    EXPECT_EQ(call->videoWindow(), quintptr(0x2a));
    call->setVideoWindow(0x2a);
    call->setVideoWindow(0);

    // Hung up: the row goes when the call ends, after the model announced it; the model announces the
    // release too, and goes after that.
    ASSERT_TRUE(call->hangUp());
    ASSERT_EVENTUALLY(list->rowCount(), 0);
    EXPECT_EQ(rows->entries, (QStringList{QStringLiteral("+0"), QStringLiteral("-0")}));
    ASSERT_FALSE(log.states.empty());
    EXPECT_EQ(log.states.back(), ModelState::End);
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->ended());
    ASSERT_EVENTUALLY(log.states.back(), ModelState::Released);
    EXPECT_EQ(log.states,
              (std::vector<ModelState>{ModelState::OutgoingRinging, ModelState::Connected, ModelState::StreamsRunning, ModelState::Pausing,
                                  ModelState::Paused, ModelState::Resuming, ModelState::StreamsRunning, ModelState::End, ModelState::Released}));
    EXPECT_EQ(log.count(QStringLiteral("muted 1")), 1);
    EXPECT_EQ(log.count(QStringLiteral("muted 0")), 1);
    EXPECT_EQ(log.count(QStringLiteral("window 42")), 1);
    EXPECT_EQ(log.count(QStringLiteral("window 0")), 1);
    EXPECT_EQ(log.count(QStringLiteral("party")), 0);
    EXPECT_EQ(list->currentCall(), nullptr);
    EXPECT_EVENTUALLY(deletedLater(call), true);
}

TEST_F(CallModelTest, IncomingCallsAreAnsweredOrDeclinedRowByRow)
{
    const CallPtr fromC = bed->peer(kC).core()->invite("sip:1001@127.0.0.1");
    ASSERT_TRUE(fromC);
    ASSERT_EVENTUALLY(list->rowCount(), 1);
    QPointer<CallModel> c = list->callAt(0);
    ASSERT_TRUE(c);
    ASSERT_EVENTUALLY(c->state(), ModelState::IncomingReceived);
    EXPECT_EQ(c->direction(), CallModel::Direction::Incoming);
    EXPECT_EQ(role(0, CallListModel::DirectionRole).value<CallModel::Direction>(), CallModel::Direction::Incoming);
    EXPECT_EQ(c->remoteUser(), QStringLiteral("2003"));
    // Unknown to the directory and without a display name: the number is the name.
    EXPECT_EQ(c->remoteName(), QStringLiteral("2003"));
    EXPECT_FALSE(c->hold());
    ASSERT_TRUE(list->answer(0));
    ASSERT_EVENTUALLY(c->state(), ModelState::StreamsRunning);
    EXPECT_FALSE(c->answer());
    ASSERT_TRUE(waitForState(fromC, SipState::StreamsRunning));

    // A second call rings beside it and is declined: C's row stays first.
    const CallPtr fromB = bed->peer(kB).core()->invite("sip:1001@127.0.0.1");
    ASSERT_TRUE(fromB);
    ASSERT_EVENTUALLY(list->rowCount(), 2);
    QPointer<CallModel> b = list->callAt(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(list->callAt(0), c);
    EXPECT_EQ(list->rowOf(b), 1);
    ASSERT_EVENTUALLY(b->state(), ModelState::IncomingReceived);
    EXPECT_EQ(b->remoteUser(), QStringLiteral("2002"));
    ASSERT_TRUE(list->decline(1));
    ASSERT_TRUE(waitForState(fromB, SipState::Released));
    ASSERT_EVENTUALLY(list->rowCount(), 1);
    EXPECT_EQ(list->callAt(0), c);
    EXPECT_EQ(c->state(), ModelState::StreamsRunning);

    ASSERT_TRUE(list->hangUp(0));
    ASSERT_EVENTUALLY(list->rowCount(), 0);
    EXPECT_FALSE(c && c->hangUp());
    EXPECT_EQ(rows->entries,
              (QStringList{QStringLiteral("+0"), QStringLiteral("+1"), QStringLiteral("-1"), QStringLiteral("-0")}));
}

TEST_F(CallModelTest, TwoCallsLeaveTheListRowByRow)
{
    const CallPtr toB = bed->callConfirmed(kB);
    ASSERT_TRUE(toB);
    const CallPtr toC = bed->callConfirmed(kC);
    ASSERT_TRUE(toC);
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    ASSERT_EQ(list->rowCount(), 2);
    QPointer<CallModel> b = list->callAt(0);
    QPointer<CallModel> c = list->callAt(1);
    EXPECT_EQ(b->sipCall(), toB);
    EXPECT_EQ(c->sipCall(), toC);
    EXPECT_TRUE(b->onHold());

    // A list made now starts with both rows.
    CallListModel late(center.get());
    EXPECT_EQ(late.rowCount(), 2);
    EXPECT_EQ(late.callAt(0)->sipCall(), toB);

    // The first call ends: its row goes and C's row takes its place, the same model.
    CallLog bLog(b);
    ASSERT_TRUE(b->hangUp());
    ASSERT_EVENTUALLY(list->rowCount(), 1);
    EXPECT_EQ(list->callAt(0), c);
    ASSERT_EVENTUALLY(bLog.states.back(), ModelState::Released);
    EXPECT_EVENTUALLY(deletedLater(b), true);
    ASSERT_TRUE(c->hangUp());
    ASSERT_EVENTUALLY(list->rowCount(), 0);
    EXPECT_EQ(rows->entries,
              (QStringList{QStringLiteral("+0"), QStringLiteral("+1"), QStringLiteral("-0"), QStringLiteral("-0")}));
}

TEST_F(CallModelTest, TransferHandsTheCallOverAndItsRowGoes)
{
    const CallPtr toB = bed->callConfirmed(kB);
    ASSERT_TRUE(toB);
    ASSERT_EQ(list->rowCount(), 1);
    // A target the library cannot use is refused and the call goes on.
    EXPECT_FALSE(list->transfer(0, QString()));
    EXPECT_EQ(toB->getState(), SipState::StreamsRunning);

    ASSERT_TRUE(list->transfer(0, bed->address(kC)));
    const auto peersStates = [&] {
        return std::vector{peersOnlyCallState(bed->peer(kB)), peersOnlyCallState(bed->peer(kC))};
    };
    ASSERT_EVENTUALLY(peersStates(), testing::Each(std::optional(SipState::StreamsRunning)), 30000);
    ASSERT_EVENTUALLY(list->rowCount(), 0, 30000);
    EXPECT_EQ(rows->entries, (QStringList{QStringLiteral("+0"), QStringLiteral("-0")}));
}

namespace call_model_itest_keys {

// The state the call's keys are typed at, the first moment the engine says it: answered (Connected, before the
// sound runs) or streaming; the call placed by the user or answered by them.
struct FirstMoment {
    const char *name;
    bool incoming;
    ModelState typedAt;
    bool alsoAfterAResume = false;
    int callerLateMs = 0;
};

} // namespace call_model_itest_keys

// Keys typed in the first moments of a call (a PIN for a voice menu that answers at once), on a busy machine too:
// every key reaches the party, in order, however early it was typed. The media library's sender holds one key at a
// time and drops, without a word, a key asked for while it is still sending the previous one or has not taken it up
// yet; on a busy machine its thread runs late, so keys spaced by a fixed gap were lost (the party had "100" of
// "1100"). Run it beside busy loops to see that. Keys typed before the caller has taken the answer (it reads
// late) still arrive; keys typed while the call is held wait for it to be taken back (sent into the held stream,
// the party had "100").
TEST_F(CallModelTest, KeysTypedInTheFirstMomentsOfACallAllReachTheParty)
{
    using call_model_itest_keys::FirstMoment;
    const FirstMoment moments[] = {
        {"placed, typed as it connects", false, ModelState::Connected},
        {"placed, typed as it streams", false, ModelState::StreamsRunning},
        {"answered, typed as it connects", true, ModelState::Connected},
        {"answered, typed as it streams", true, ModelState::StreamsRunning, true},
        {"answered, typed as it streams, the caller late", true, ModelState::StreamsRunning, false, 400},
        {"answered, typed as it connects, the caller late", true, ModelState::Connected, false, 400},
    };
    for (const FirstMoment &m : moments) {
        SCOPED_TRACE(m.name);
        bed->peer(kB).dtmfs.clear();
        QPointer<CallModel> call;
        ModelState typedIn = ModelState::Idle;
        QString sent;
        QMetaObject::Connection typing = QObject::connect(list.get(), &QAbstractItemModel::rowsInserted, list.get(), [&] {
            call = list->callAt(0);
            if (!call)
                return;
            QObject::connect(call, &CallModel::stateChanged, call, [&, model = call.data()] {
                if (!sent.isEmpty() || model->state() != m.typedAt)
                    return;
                typedIn = model->state();
                sent = QStringLiteral("1100");
                EXPECT_TRUE(model->sendDtmf(sent));
            });
        });
        CallPtr theirs;
        if (m.incoming) {
            theirs = bed->peer(kB).core()->invite("sip:1001@127.0.0.1");
            ASSERT_TRUE(theirs);
            ASSERT_EVENTUALLY(call && call->state() == ModelState::IncomingReceived, true);
            if (m.callerLateMs)
                bed->peer(kB).answerLate(m.callerLateMs);
            ASSERT_TRUE(list->answer(0));
        } else {
            ASSERT_TRUE(bed->client().call(bed->address(kB)));
        }
        ASSERT_EVENTUALLY(typedIn, m.typedAt);
        EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("1100"));
        if (m.alsoAfterAResume && call) {
            // Held, then taken back: typed the moment it streams again.
            ASSERT_TRUE(call->hold());
            ASSERT_EVENTUALLY(call->state(), ModelState::Paused);
            bed->peer(kB).dtmfs.clear();
            sent.clear();
            ASSERT_TRUE(call->resume());
            ASSERT_EVENTUALLY(sent, QStringLiteral("1100"));
            EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("1100")) << "keys typed as the call was taken back";
            // Typed while held: they wait for the call to be taken back, then all go.
            ASSERT_TRUE(call->hold());
            ASSERT_EVENTUALLY(call->state(), ModelState::Paused);
            bed->peer(kB).dtmfs.clear();
            EXPECT_TRUE(call->sendDtmf(QStringLiteral("1100")));
            EXPECT_EQ(call->dtmfWaiting(), QStringLiteral("1100"));
            ASSERT_TRUE(call->resume());
            EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("1100")) << "keys typed while the call was held";
        }
        QObject::disconnect(typing);
        ASSERT_TRUE(list->hangUp(0));
        ASSERT_EVENTUALLY(list->rowCount(), 0);
    }
}
