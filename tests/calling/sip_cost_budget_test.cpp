// What costly SIP messages may make the main thread spend, as measured: per source, for all sources, and never
// twice for a retransmission.
#include "calling/SipCostBudget.h"

#include <QHash>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <vector>

using namespace tarnel;

namespace sip_cost_budget {

using D = SipCostBudget::Decision;

constexpr qint64 kMs = 1000000;

// Sequences of messages (source, transaction, estimate in units, when) and what each is told, from a budget made
// at 0 ms, each one read charged what it took (spent, in ms) right after. The figures: a tenth of each second
// per source, a fifth for all, at most 463.728 ms (one message at the bound on a quiet machine) at once; a
// message is read while both hold its estimate (1 µs a unit).
TEST(SipCostBudget, ReadsCostlyMessagesWithinTheirMeasuredBudgetAndRetransmissionsNever)
{
    ASSERT_EQ(SipCostBudget::kPerSourceMsPerSecond, 100);
    ASSERT_EQ(SipCostBudget::kAllSourcesMsPerSecond, 200);
    ASSERT_EQ(SipCostBudget::kMostAtOnceNs, 463728000);
    struct Step {
        const char *source;
        const char *transaction;
        qint64 estimate;
        qint64 atMs;
        D decision;
        qint64 spentMs = 0; // charged when read
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"ordinary messages are read however many come",
         {{"p", "a", 4000, 0, D::Read}, {"p", "a", 4000, 0, D::Read}, {"p", "b", 300, 1, D::Read}}},
        {"one at the bound taking what it was estimated at, then none until the source's budget holds another",
         {{"p", "a", 463728, 0, D::Read, 464},
          {"p", "b", 463728, 200, D::OverBudget},
          {"p", "c", 463728, 4600, D::OverBudget},
          {"p", "d", 463728, 4642, D::Read, 464}, // 0.272 ms owed, 464.2 refilled
          {"p", "e", 4000, 4642, D::Read}}},
        {"one taking ten times its estimate (a busy machine) owes it all: none for ten times as long",
         {{"p", "a", 463728, 0, D::Read, 4640},  // owing 4,176.272 ms
          {"p", "b", 463728, 5000, D::OverBudget},
          {"p", "c", 10000, 41862, D::OverBudget}, // 9.928 ms in hand, 10 needed
          {"p", "d", 10000, 41863, D::Read, 10},   // 10.028 in hand
          {"p", "e", 463728, 46499, D::OverBudget}, // 463.628
          {"p", "f", 463728, 46500, D::Read}}},     // 463.728
        {"one taking less than its estimate leaves the rest",
         {{"p", "a", 463728, 0, D::Read, 100}, {"p", "b", 300000, 0, D::Read, 300}, {"p", "c", 63729, 0, D::OverBudget}}},
        {"a retransmission of one read is dropped, for 32 s, even with budget to spare",
         {{"p", "a", 100000, 0, D::Read, 100},
          {"p", "a", 100000, 500, D::Retransmission},
          {"p", "a", 100000, 31999, D::Retransmission},
          {"p", "a", 100000, 32000, D::Read}}},
        {"a retransmission of one over the budget is asked again",
         {{"p", "a", 463728, 0, D::Read, 464}, {"p", "b", 463728, 10, D::OverBudget}, {"p", "b", 463728, 4642, D::Read}}},
        {"answers (no transaction) spend the budget too",
         {{"p", "", 300000, 0, D::Read, 300}, {"p", "", 300000, 0, D::OverBudget}, {"p", "", 100000, 0, D::Read}}},
        {"each source has its own, and all together twice one's",
         {{"p", "a", 463728, 0, D::Read, 464},
          {"q", "b", 463728, 0, D::OverBudget}, // all together: 463.728 ms at once, spent
          {"q", "b", 463728, 2321, D::Read, 464}, // 2.32 s at 200 ms a second
          {"r", "c", 463728, 2321, D::OverBudget},
          {"p", "d", 463728, 4642, D::Read}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipCostBudget budget;
        int i = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++i));
            const D decision = budget.admit(step.source, step.transaction, step.estimate, step.atMs * kMs);
            EXPECT_EQ(decision, step.decision);
            if (decision == D::Read && step.spentMs > 0)
                budget.charge(step.source, step.spentMs * kMs, step.atMs * kMs);
        }
    }
    EXPECT_EQ(SipCostBudget::retryAfterSeconds(), 5);
}

// Generated streams: fifty sources taking turns, each message taking anything from a tenth to ten times its
// estimate, the time spent over a minute stays within the budget for all (what it holds at once and its refill),
// plus what the last one read took beyond it; and each source's within its own.
TEST(SipCostBudget, ManySourcesSpendNoMoreThanTheBudgetForAllWhateverEachTakes)
{
    for (const quint32 seed : {1u, 2u, 3u, 20261217u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        SipCostBudget budget;
        qint64 spent = 0;
        qint64 most = 0;
        QHash<QByteArray, qint64> spentBy;
        for (qint64 ms = 0; ms < 60000; ms += 10) {
            const QByteArray source = QByteArray::number(int(random() % 50));
            const qint64 estimate = 5000 + qint64(random() % 458729);
            if (budget.admit(source, "t" + QByteArray::number(ms), estimate, ms * kMs) != D::Read)
                continue;
            const qint64 taken = estimate * 1000 * qint64(1 + random() % 100) / 10;
            budget.charge(source, taken, ms * kMs);
            spent += taken;
            spentBy[source] += taken;
            most = std::max(most, taken);
        }
        EXPECT_LE(spent, SipCostBudget::kMostAtOnceNs + SipCostBudget::kAllSourcesMsPerSecond * kMs * 60 + most);
        EXPECT_GE(spent, SipCostBudget::kAllSourcesMsPerSecond * kMs * 50);
        for (auto it = spentBy.cbegin(); it != spentBy.cend(); ++it)
            EXPECT_LE(*it, SipCostBudget::kMostAtOnceNs + SipCostBudget::kPerSourceMsPerSecond * kMs * 60 + most);
    }
}

// Whether every budget is whole again (what the SIP door's tests wait for before a costly message they need read):
// not while a source's, or the one for all, still owes what a costly message took; ordinary messages spend
// nothing; asking changes nothing.
TEST(SipCostBudget, IsWholeOnlyWhenEveryBudgetIsFullAgain)
{
    SipCostBudget budget;
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "a", 4000, 0), D::Read);
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "b", 143000, 0), D::Read);
    EXPECT_TRUE(budget.isWhole(0)); // nothing charged yet
    budget.charge("p", 143 * kMs, 0);
    EXPECT_FALSE(budget.isWhole(0));
    EXPECT_FALSE(budget.isWhole(715 * kMs));  // the one for all whole again, p's 71.5 ms short
    EXPECT_FALSE(budget.isWhole(1429 * kMs)); // p's 0.1 ms short
    EXPECT_TRUE(budget.isWhole(1430 * kMs));
    // Asking at 1,430 ms left p's budget as it was: at 1,000 ms it is 420.728 ms, short of a message at the bound.
    EXPECT_EQ(budget.admit("p", "c", 463728, 1000 * kMs), D::OverBudget);
    EXPECT_EQ(budget.admit("q", "d", 143000, 1000 * kMs), D::Read);
    budget.charge("q", 143 * kMs, 1000 * kMs);
    EXPECT_FALSE(budget.isWhole(2429 * kMs)); // q's 0.1 ms short
    EXPECT_TRUE(budget.isWhole(2430 * kMs));
}

} // namespace sip_cost_budget
