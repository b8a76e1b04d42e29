// The PBX's part of a merge as the tests and the demo site play it (MergeBridge), between the engine and two
// parties' cores: the merge request of the call that does not host the conference may come first, and the
// bridge must still find that call when the host's request comes, though nothing else holds the library's
// object for it (the library makes a new one for the call when the old one is gone).
#include "calling/CallManager.h"
#include "calling/QVKServerConference.h"
#include "helpers/LoopbackBed.h"
#include "helpers/MergeBridge.h"
#include "support/TestKit.h"

#include <QUuid>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using State = linphone::Call::State;
const QString kA = QStringLiteral("2201");
const QString kB = QStringLiteral("2202");

// The engine's merge request on the call, as the conference sends it.
bool askToMerge(const std::shared_ptr<linphone::Call> &call, bool isHost, const QUuid &conference)
{
    const auto core = call->getCore();
    const auto content = core->createContent();
    content->setType(QVKServerConference::kMergeContentType.toStdString());
    content->setSubtype(QVKServerConference::kMergeContentSubtype.toStdString());
    const QByteArray body = QVKServerConference::mergeInfoBody(isHost, conference);
    content->setBuffer(reinterpret_cast<const uint8_t *>(body.constData()), size_t(body.size()));
    const auto info = core->createInfoMessage();
    info->setContent(content);
    return call->sendInfoMessage(info) == 0;
}

TEST(MergeBridgeTest, TheCallThatAskedFirstIsBridgedWhenTheHostAsksThoughNothingHeldIt)
{
    LoopbackBed bed({kA, kB}, /*viaRegistrar*/ false);
    ASSERT_TRUE(bed.started()) << bed.failure().toStdString();
    MergeBridge pbx;
    pbx.attach(bed.peer(kA).core());
    pbx.attach(bed.peer(kB).core());
    const auto toA = bed.callConfirmed(kA);
    ASSERT_TRUE(toA);
    const auto toB = bed.callConfirmed(kB);
    ASSERT_TRUE(toB);
    // A's core keeps its call; nothing of the test holds the library's object for it any more.
    bed.peer(kA).clearObserved();
    bed.peer(kB).clearObserved();

    const QUuid conference = QUuid::createUuid();
    ASSERT_TRUE(askToMerge(toA, false, conference));
    ASSERT_EVENTUALLY(pbx.story().contains(kA + QStringLiteral(" asks in")), true, kStateWaitMs)
        << "\nthe PBX: " << pbx.story().toStdString();
    drainEvents();
    ASSERT_TRUE(askToMerge(toB, true, conference));

    EXPECT_EVENTUALLY(toA->getState(), State::Released, kStateWaitMs) << "\nthe PBX: " << pbx.story().toStdString();
    EXPECT_EQ(pbx.bridgedLegs(), 1);
    EXPECT_EQ(toB->getState(), State::StreamsRunning) << "the host's call carries the conference";
    EXPECT_TRUE(bed.hangUpAll());
}

} // namespace
