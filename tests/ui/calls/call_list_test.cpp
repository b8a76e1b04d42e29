// The call list pane's rules without a SIP core: the PBX versions that merge, the running-time text, and the
// 1 s tick that runs only while the pane is shown.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "ui/calls/CallListPane.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// A timer the test drives by hand: start and stop only record the state, and the test calls
// fired() itself, so no real second passes.
class CallListHandTimer : public CallScreenTimer
{
public:
    void start(int milliseconds) override
    {
        active = true;
        // The interval is kept so the test can check that the pane asks for a 1000 ms tick.
        interval = milliseconds;
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    bool active = false;
    int interval = 0;
};

} // namespace

TEST(CallListPaneTest, ServerVersionsThatMerge)
{
    const struct {
        const char *version;
        bool merges;
    } cases[] = {
        {"5.1", true},  {"5.10", true},  {"5.0.9", false}, {"5.1.0", true}, {"6", true},
        {"5.0", false}, {"4.99", false}, {"", false},      {"abc", false},  {"5.2-beta", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CallListPaneLogic::serverAllowsMerge(QString::fromLatin1(c.version)), c.merges) << c.version;
}

TEST(CallListPaneTest, RunningTimeText)
{
    const struct {
        qint64 seconds;
        const char *text;
    } cases[] = {{0, "0:00:00"},    {59, "0:00:59"},     {61, "0:01:01"}, {3599, "0:59:59"},
                 {3600, "1:00:00"}, {36061, "10:01:01"}, {-5, "0:00:00"}};
    // Negative seconds read as zero and hours do not wrap: 36061 s is 10 h 1 min 1 s, shown
    // "10:01:01".
    for (const auto &c : cases)
        EXPECT_EQ(CallListPaneLogic::durationText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(CallListPaneTest, TickRunsOnlyWhileShownAndRepaintsTheTimes)
{
    // With no SIP core behind the center, the call list stays empty.
    QVKCallCenter center(nullptr, nullptr);
    CallListModel calls(&center);
    auto tick = std::make_unique<CallListHandTimer>();
    // A raw pointer kept before ownership moves into the pane, so the test can still fire and
    // inspect the timer.
    CallListHandTimer *timer = tick.get();
    QVKCallListTableViewController pane;
    pane.setSources(
        &calls, [] { return QStringLiteral("5.1"); }, std::move(tick));
    // Giving the pane its sources does not start the tick; only showing it does.
    EXPECT_FALSE(timer->active);
    pane.show();
    EXPECT_TRUE(timer->active);
    EXPECT_EQ(timer->interval, 1000);
    QSignalSpy ticks(pane.logic(), &CallListPaneLogic::ticked);
    // One firing makes the pane's logic emit ticked once.
    timer->fired();
    EXPECT_EQ(ticks.size(), 1);
    pane.hide();
    EXPECT_FALSE(timer->active);
    // No calls: nothing to act on, no merge, no conference.
    EXPECT_FALSE(pane.holdButton()->isEnabled());
    // Merge stays hidden although the server version "5.1" allows it, as there are no calls.
    EXPECT_TRUE(pane.mergeButton()->isHidden());
    EXPECT_TRUE(pane.conferenceToolRow()->isHidden());
}
