// What costly SIP messages may make the core's parser spend: per source, for all sources, and never twice for a
// retransmission.
#include "calling/SipCostBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarnel;

namespace sip_cost_budget {

using D = SipCostBudget::Decision;

// Sequences of messages (source, transaction, cost, when) and what each is told, from a budget made at 0 ms. The
// figures: 100,000 units a second per source (a tenth of a second of parse), 200,000 for all, at most 463,728
// (one message at the bound) at once.
TEST(SipCostBudget, ReadsCostlyMessagesWithinTheirBudgetAndRetransmissionsNever)
{
    ASSERT_EQ(SipCostBudget::kPerSourcePerSecond, 100000);
    ASSERT_EQ(SipCostBudget::kAllSourcesPerSecond, 200000);
    ASSERT_EQ(SipCostBudget::kMostAtOnce, 463728);
    struct Step {
        const char *source;
        const char *transaction;
        qint64 cost;
        qint64 atMs;
        D decision;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"ordinary messages are read however many come",
         {{"p", "a", 4000, 0, D::Read}, {"p", "a", 4000, 0, D::Read}, {"p", "b", 300, 1, D::Read}}},
        {"one at the bound, then none until the source's budget is whole again (4.64 s)",
         {{"p", "a", 463728, 0, D::Read},
          {"p", "b", 463728, 200, D::OverBudget},
          {"p", "c", 463728, 4600, D::OverBudget},
          {"p", "d", 463728, 4638, D::Read},
          {"p", "e", 4000, 4638, D::Read}}},
        {"a retransmission of one read is dropped, for 32 s, even with budget to spare",
         {{"p", "a", 100000, 0, D::Read},
          {"p", "a", 100000, 500, D::Retransmission},
          {"p", "a", 100000, 31999, D::Retransmission},
          {"p", "a", 100000, 32000, D::Read}}},
        {"a retransmission of one over the budget is asked again",
         {{"p", "a", 463728, 0, D::Read}, {"p", "b", 463728, 10, D::OverBudget}, {"p", "b", 463728, 4638, D::Read}}},
        {"answers (no transaction) spend the budget too",
         {{"p", "", 300000, 0, D::Read}, {"p", "", 300000, 0, D::OverBudget}, {"p", "", 100000, 0, D::Read}}},
        {"each source has its own, and all together twice one's",
         {{"p", "a", 463728, 0, D::Read},
          {"q", "b", 463728, 0, D::OverBudget}, // all together: 463,728 at once, spent
          {"q", "b", 463728, 2319, D::Read},    // 2.32 s at 200,000 a second
          {"r", "c", 463728, 2319, D::OverBudget},
          {"p", "d", 463728, 4638, D::Read}}},
        {"a message the parser reads twice waits for the whole budget, and the buckets owe the rest",
         {{"p", "a", 2 * 463728, 0, D::Read},
          {"p", "b", 5000, 4637, D::OverBudget}, // owing 463,728: 463,700 back, still 28 short of nothing
          {"p", "b", 5000, 4688, D::Read}}},      // 5,072 in hand
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipCostBudget budget;
        int i = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++i));
            EXPECT_EQ(budget.admit(step.source, step.transaction, step.cost, step.atMs), step.decision);
        }
    }
    EXPECT_EQ(SipCostBudget::retryAfterSeconds(), 5);
}

// However many sources and transactions come, what is remembered stays bounded and the budget for all holds:
// over a minute of a hundred sources taking turns, each sending costly messages, no more is read than the budget
// for all.
TEST(SipCostBudget, ManySourcesSpendNoMoreThanTheBudgetForAll)
{
    SipCostBudget budget;
    qint64 read = 0;
    for (qint64 ms = 0; ms < 60000; ms += 10) {
        const QByteArray source = QByteArray::number(ms % 1000);
        if (budget.admit(source, "t" + QByteArray::number(ms), 50000, ms) == D::Read)
            read += 50000;
    }
    EXPECT_LE(read, SipCostBudget::kMostAtOnce + SipCostBudget::kAllSourcesPerSecond * 60);
    EXPECT_GE(read, SipCostBudget::kAllSourcesPerSecond * 59);
}

// Whether every budget is whole again (what the SIP door's tests wait for before a costly message they need read):
// not while a source's, or the one for all, still lacks what a costly message spent; ordinary messages spend
// nothing; asking changes nothing.
TEST(SipCostBudget, IsWholeOnlyWhenEveryBudgetIsFullAgain)
{
    SipCostBudget budget;
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "a", 4000, 0), D::Read);
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "b", 143000, 0), D::Read);
    EXPECT_FALSE(budget.isWhole(0));
    EXPECT_FALSE(budget.isWhole(715));  // the one for all whole again, p's 71,500 short
    EXPECT_FALSE(budget.isWhole(1429)); // p's 100 short
    EXPECT_TRUE(budget.isWhole(1430));
    // Asking at 1,430 ms left p's budget as it was: at 1,000 ms it is 420,728, short of a message at the bound.
    EXPECT_EQ(budget.admit("p", "c", 463728, 1000), D::OverBudget);
    EXPECT_EQ(budget.admit("q", "d", 143000, 1000), D::Read);
    EXPECT_FALSE(budget.isWhole(2429)); // q's 100 short
    EXPECT_TRUE(budget.isWhole(2430));
}

} // namespace sip_cost_budget
