// Merging calls into a conference that the platform's PBX mixes. The program's engine (the client) calls a
// scripted platform core on loopback; like the PBX, the platform reads each merge INFO and, once it knows the
// conference's host call, ends every other call of that conference. The cores are shared by the tests.
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "foundation/NotificationCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"

#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using State = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

const QString kPlatform = QStringLiteral("platform");

// The PBX side of the merge.
class ScriptedPlatform : public linphone::CoreListener
{
public:
    struct Info {
        std::string callId; // of the dialog it came in
        QString type;
        QString subtype;
        QByteArray body;
        bool valid = false; // a merge request as the PBX reads it
        bool host = false;
        QString uuid;
    };

    void onInfoReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                        const std::shared_ptr<const linphone::InfoMessage> &message) override
    {
        static const QRegularExpression merge(QStringLiteral(
            "^<mergeCall><action>merge</action><host>(yes|no)</host><uuid>([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
            "[0-9A-F]{4}-[0-9A-F]{12})</uuid></mergeCall>$"));
        Info info;
        info.callId = call->getCallLog()->getCallId();
        if (const auto content = message->getContent()) {
            info.type = QString::fromStdString(content->getType());
            info.subtype = QString::fromStdString(content->getSubtype());
            info.body = QByteArray(reinterpret_cast<const char *>(content->getBuffer()), qsizetype(content->getSize()));
        }
        const auto match = merge.match(QString::fromLatin1(info.body));
        // The library writes the subtype in lower case; media types compare without case.
        info.valid = info.type == QLatin1String("application")
            && info.subtype.compare(QStringLiteral("mergeCall+xml"), Qt::CaseInsensitive) == 0 && match.hasMatch();
        if (info.valid) {
            info.host = match.captured(1) == QLatin1String("yes");
            info.uuid = match.captured(2);
        }
        infos.push_back(info);
        if (!info.valid || !acting)
            return;
        if (info.host)
            hosts.insert(info.uuid);
        else
            waiting[info.uuid].push_back(call);
        if (hosts.count(info.uuid)) {
            for (const CallPtr &leg : std::exchange(waiting[info.uuid], {}))
                QTimer::singleShot(0, [leg] { leg->terminate(); });
        }
    }

    std::vector<Info> infosOn(const CallPtr &clientCall) const
    {
        std::vector<Info> out;
        for (const Info &info : infos)
            if (info.callId == clientCall->getCallLog()->getCallId())
                out.push_back(info);
        return out;
    }
    void reset()
    {
        infos.clear();
        hosts.clear();
        waiting.clear();
        acting = true;
    }

    std::vector<Info> infos;
    std::set<QString> hosts;
    std::map<QString, std::vector<CallPtr>> waiting;
    bool acting = true; // off: the platform only reads
};

// Counts the conference's and the call center's announcements.
class Counter : public QObject
{
public:
    Counter()
    {
        NotificationCenter::defaultCenter().addObserver(QVKServerConference::kDidChange, this,
                                                        [this](const Notification &) { ++changes; });
    }
    int changes = 0;
};

} // namespace

class ServerConferenceTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        bed = new test::LoopbackBed({kPlatform}, /*viaRegistrar*/ false);
        if (bed->started()) {
            platform = std::make_shared<ScriptedPlatform>();
            const auto core = bed->peer(kPlatform).core();
            core->addListener(platform);
            // All calls come from the one client; the library would take a second one for a duplicate.
            core->getConfig()->setInt("sip", "reject_duplicated_calls", 0);
            // A PBX answers every call and holds none of them itself.
            core->setMediaResourceMode(linphone::MediaResourceMode::SharedMediaResources);
        }
    }
    static void TearDownTestSuite()
    {
        if (bed->started())
            bed->peer(kPlatform).core()->removeListener(platform);
        platform.reset();
        delete bed;
        bed = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(bed->started()) << bed->failure();
        platform->reset();
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
    }
    void TearDown() override
    {
        center.reset();
        EXPECT_TRUE(bed->hangUpAll());
    }

    // A call from the client to a number on the platform, streaming.
    CallPtr call(const QString &number)
    {
        const CallPtr placed = bed->client().call(bed->address(kPlatform, number));
        return waitForState(placed, State::StreamsRunning) ? placed : nullptr;
    }

    // What the call list does to merge the current call with a held one.
    std::shared_ptr<QVKServerConference> merge(const CallPtr &current, const CallPtr &held)
    {
        center->removeCall(current);
        center->removeCall(held);
        auto conference = std::make_shared<QVKServerConference>(current, held, bed->clientCore());
        conference->start();
        center->setServerConference(conference);
        return conference;
    }

    // Two calls merged and the conference running on the held one.
    std::shared_ptr<QVKServerConference> runningConference()
    {
        const CallPtr first = call("2002");
        const CallPtr second = call("2003");
        if (!first || !second || !waitForState(first, State::Paused))
            return nullptr;
        auto conference = merge(second, first);
        const bool running = waitUntil(
            [&] { return conference->conferenceCall() && first->getState() == State::StreamsRunning; }, 30000);
        return running ? conference : nullptr;
    }

    static test::LoopbackBed *bed;
    static std::shared_ptr<ScriptedPlatform> platform;
    std::unique_ptr<QVKCallCenter> center;
};

test::LoopbackBed *ServerConferenceTest::bed = nullptr;
std::shared_ptr<ScriptedPlatform> ServerConferenceTest::platform;

TEST(MergeRequest, CarriesTheHostFlagAndTheUpperCaseIdentifierAndNothingElse)
{
    const QUuid uuid = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    EXPECT_EQ(QVKServerConference::identifierText(uuid), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    const struct {
        bool host;
        const char *body;
    } cases[] = {
        {false,
         "<mergeCall><action>merge</action><host>no</host><uuid>0F8FAD5B-D9CB-469F-A165-70867728950E</uuid>"
         "</mergeCall>"},
        {true,
         "<mergeCall><action>merge</action><host>yes</host><uuid>0F8FAD5B-D9CB-469F-A165-70867728950E</uuid>"
         "</mergeCall>"},
    };
    for (const auto &c : cases) {
        const QByteArray body = QVKServerConference::mergeInfoBody(c.host, uuid);
        EXPECT_EQ(body, QByteArray(c.body));
        EXPECT_EQ(body.size(), c.host ? 110 : 109);
    }

    // Every conference has an identifier of its own: random, version 4, in the canonical upper-case form.
    const QRegularExpression canonical(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    QVKServerConference one(nullptr, nullptr, nullptr);
    QVKServerConference other(nullptr, nullptr, nullptr);
    EXPECT_NE(one.conferenceUUID(), other.conferenceUUID());
    EXPECT_TRUE(canonical.match(QVKServerConference::identifierText(one.conferenceUUID())).hasMatch());
    EXPECT_TRUE(one.participantCalls().empty());
    EXPECT_FALSE(one.startTime().isValid());
    // Without a core or a call nothing can be sent.
    test::LogCapture log;
    EXPECT_FALSE(one.sendInfoForCall(nullptr, true));
    EXPECT_TRUE(log.contains("[QVKServerConference] Cannot send info"));
}

TEST_F(ServerConferenceTest, AMergeAsksThePlatformOnBothCallsAndTheHeldCallCarriesTheConference)
{
    test::LogCapture log;
    Counter counter;
    const CallPtr first = call("2002");
    const CallPtr second = call("2003");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(waitForState(first, State::Paused));
    center->setCurrentCall(second);

    const auto conference = merge(second, first);
    EXPECT_TRUE(log.contains("[QVKServerConference] initializing a new conference"));
    EXPECT_EQ(conference->participantCalls(), (std::vector<CallPtr>{second, first}));
    const QString uuid = QVKServerConference::identifierText(conference->conferenceUUID());

    // Two INFOs in order, on the call in progress first, with one identifier and the exact bodies.
    ASSERT_EVENTUALLY(platform->infos.size(), testing::Ge(2));
    ASSERT_EQ(platform->infos.size(), 2u);
    const auto onActive = platform->infos[0];
    const auto onHeld = platform->infos[1];
    EXPECT_EQ(onActive.callId, second->getCallLog()->getCallId());
    EXPECT_EQ(onHeld.callId, first->getCallLog()->getCallId());
    for (const auto *info : {&onActive, &onHeld}) {
        EXPECT_TRUE(info->valid) << info->type << "/" << info->subtype << " " << info->body.toStdString();
        EXPECT_EQ(info->uuid, uuid);
    }
    EXPECT_FALSE(onActive.host);
    EXPECT_TRUE(onHeld.host);
    EXPECT_EQ(onActive.body, QVKServerConference::mergeInfoBody(false, conference->conferenceUUID()));
    EXPECT_EQ(onActive.body.size(), 109);
    EXPECT_EQ(onHeld.body.size(), 110);

    // The platform ends the call in progress; the held call comes back and carries the conference.
    ASSERT_TRUE(waitForState(second, State::Released));
    ASSERT_TRUE(waitForState(first, State::StreamsRunning))
        << "client " << int(first->getState()) << " platform "
        << int(bed->peer(kPlatform).core()->getCalls().front()->getState())
        << " n=" << bed->peer(kPlatform).core()->getCallsNb();
    EXPECT_EQ(conference->conferenceCall(), first);
    ASSERT_TRUE(conference->startTime().isValid());
    EXPECT_EQ(counter.changes, 1);
    EXPECT_TRUE(log.contains("[QVKServerConference] active call is gone. now resume inactive call"));
    EXPECT_TRUE(log.contains("[QVKServerConference] inactive call state = Paused"));
    EXPECT_TRUE(log.contains("[QVKServerConference] conference start time is set"));
    // The call list shows the conference, not its call; it became the current call.
    EXPECT_TRUE(center->calls().isEmpty());
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 1);
    EXPECT_EQ(center->currentCall(), first);

    // Held and resumed, the conference call streams again: nothing is assigned or timed anew.
    const QDateTime started = conference->startTime();
    center->toggle(first);
    ASSERT_TRUE(waitForState(first, State::Paused));
    center->toggle(first);
    ASSERT_TRUE(waitForState(first, State::StreamsRunning));
    EXPECT_EQ(conference->startTime(), started);
    EXPECT_EQ(conference->conferenceCall(), first);
    EXPECT_EQ(counter.changes, 1);

    // The call in progress announced again as released changes nothing now.
    log.clear();
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallStatsUpdate, {},
                                             CallStatsUpdateInfo{State::Released, {}, second}.toUserInfo());
    EXPECT_FALSE(log.contains("active call is gone"));
    // Announcements without a call and a state of the library's types are ignored.
    for (const QVariantMap &odd :
         {QVariantMap{{"call", QVariant::fromValue(first)}},
          QVariantMap{{"call", QVariant::fromValue(first)}, {"state", 8}},
          QVariantMap{{"call", QString("x")}, {"state", QVariant::fromValue(State::StreamsRunning)}},
          QVariantMap{{"call", QVariant::fromValue(CallPtr())}, {"state", QVariant::fromValue(State::Released)}}})
        NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallStatsUpdate, {}, odd);
    EXPECT_EQ(counter.changes, 1);
    EXPECT_EQ(conference->startTime(), started);

    // Hanging up the conference and dropping it ends it; the next merge is a new conference.
    bed->client().end(conference->conferenceCall());
    ASSERT_TRUE(waitForState(first, State::Released));
    center->setServerConference(nullptr);
    EXPECT_EQ(conference.use_count(), 1); // only this test's copy is left
}

TEST_F(ServerConferenceTest, TwoMergesInARowUseTwoIdentifiers)
{
    test::LogCapture log;
    QStringList identifiers;
    for (int round = 0; round < 2; ++round) {
        platform->reset();
        const auto conference = runningConference();
        ASSERT_TRUE(conference) << "round " << round;
        ASSERT_EQ(platform->infos.size(), 2u);
        EXPECT_EQ(platform->infos[0].uuid, platform->infos[1].uuid);
        identifiers << platform->infos[0].uuid;
        bed->client().end(conference->conferenceCall());
        ASSERT_TRUE(waitForState(conference->conferenceCall(), State::Released));
        center->setServerConference(nullptr);
    }
    EXPECT_NE(identifiers[0], identifiers[1]);
    EXPECT_TRUE(log.contains("[QVKServerConference] deallocating conference"));
}

TEST_F(ServerConferenceTest, AddedCallsJoinOneAtATimeAndAPausedOneIsResumedFirst)
{
    test::LogCapture log;
    const auto conference = runningConference();
    ASSERT_TRUE(conference);
    const CallPtr conferenceCall = conference->conferenceCall();
    const CallPtr third = call("2004");
    const CallPtr fourth = call("2005");
    ASSERT_TRUE(third && fourth);
    ASSERT_TRUE(waitForState(third, State::Paused));
    ASSERT_TRUE(waitForState(conferenceCall, State::Paused));
    center->setCurrentCall(third);
    Counter counter;

    // A paused call is resumed first; its INFO waits until it streams.
    center->removeCall(third);
    log.clear();
    conference->addCall(third);
    EXPECT_EQ(conference->callWaitingToJoin(), third);
    EXPECT_EQ(counter.changes, 1);
    EXPECT_TRUE(log.contains("[QVKServerConference] resuming the added call"));
    EXPECT_EQ(third->getState(), State::Resuming);
    EXPECT_FALSE(log.contains("info sent"));

    // A second call while one is waiting is refused.
    conference->addCall(fourth);
    EXPECT_TRUE(log.contains("[QVKServerConference] ERROR: there's already call waiting to join."));
    EXPECT_EQ(conference->callWaitingToJoin(), third);
    EXPECT_EQ(counter.changes, 1);

    // It streams, its INFO goes out, the platform merges it (ends it) and the conference call comes back.
    ASSERT_TRUE(waitForState(third, State::Released));
    ASSERT_EQ(platform->infosOn(third).size(), 1u);
    EXPECT_FALSE(platform->infosOn(third)[0].host);
    EXPECT_EQ(platform->infosOn(third)[0].uuid, QVKServerConference::identifierText(conference->conferenceUUID()));
    EXPECT_TRUE(log.contains("[QVKServerConference] callWaitingToJoin streams running"));
    EXPECT_TRUE(log.contains("[QVKServerConference] callWaitingToJoin is gone. now resume conference call"));
    EXPECT_FALSE(conference->callWaitingToJoin());
    EXPECT_EQ(conference->participantCalls().size(), 3u);
    EXPECT_EQ(conference->participantCalls().back(), third);
    EXPECT_EQ(counter.changes, 2);
    ASSERT_TRUE(waitForState(conferenceCall, State::StreamsRunning));
    // The current call ended while the conference runs: the conference call is current.
    EXPECT_EQ(center->currentCall(), conferenceCall);
    EXPECT_TRUE(center->qvkCall(fourth));

    // A call that is not paused gets its INFO at once, and again when it streams (anew) while waiting.
    center->toggle(fourth);
    ASSERT_TRUE(waitForState(fourth, State::StreamsRunning));
    ASSERT_TRUE(waitForState(conferenceCall, State::Paused));
    log.clear();
    conference->addCall(fourth);
    EXPECT_EQ(log.lines().filter("[QVKServerConference] info sent").size(), 1);
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallStatsUpdate, {},
                                             CallStatsUpdateInfo{State::StreamsRunning, {}, fourth}.toUserInfo());
    EXPECT_EQ(log.lines().filter("[QVKServerConference] info sent").size(), 2);
    ASSERT_TRUE(waitForState(fourth, State::Released));
    ASSERT_GE(platform->infosOn(fourth).size(), 1u);
    EXPECT_EQ(conference->participantCalls().size(), 4u);
    EXPECT_EQ(conference->participantCalls().back(), fourth);
    EXPECT_FALSE(conference->callWaitingToJoin());
    ASSERT_TRUE(waitForState(conferenceCall, State::StreamsRunning));
    EXPECT_TRUE(center->calls().isEmpty());
}

TEST_F(ServerConferenceTest, AWaitingCallThatLeavesOrCannotBeAskedForNoLongerBlocksTheNext)
{
    test::LogCapture log;
    Counter counter;
    // The platform only reads here: the calls' fate is in the test's hands.
    platform->acting = false;
    const CallPtr first = call("2002");
    ASSERT_TRUE(first);
    QVKServerConference conference(nullptr, nullptr, bed->clientCore());

    // Asked for, then gone before any conference call exists: it is no participant and no longer waits.
    conference.addCall(first);
    ASSERT_EVENTUALLY(platform->infosOn(first).size(), 1);
    bed->client().end(first);
    ASSERT_TRUE(waitForState(first, State::Released));
    EXPECT_FALSE(conference.callWaitingToJoin());
    EXPECT_TRUE(conference.participantCalls().empty());
    EXPECT_EQ(counter.changes, 2);

    // Its INFO cannot be sent (the call is gone): it does not wait either.
    log.clear();
    conference.addCall(first);
    EXPECT_TRUE(log.contains("[QVKServerConference] Cannot send info"));
    EXPECT_FALSE(conference.callWaitingToJoin());
    EXPECT_TRUE(conference.participantCalls().empty());
    EXPECT_EQ(counter.changes, 4);

    // The next call is taken.
    const CallPtr second = call("2003");
    ASSERT_TRUE(second);
    log.clear();
    conference.addCall(second);
    EXPECT_EQ(conference.callWaitingToJoin(), second);
    EXPECT_FALSE(log.contains("already call waiting"));
    EXPECT_TRUE(log.contains("[QVKServerConference] info sent"));
}
