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

// A budget on a machine whose load leaves each thread a core of its own (the cases below are about what was
// learned, not about the machine's load).
SipCostBudget quietMachine()
{
    SipCostBudget budget;
    budget.setMachinePace([] { return 1.0; });
    return budget;
}

// Sequences of messages (source, transaction, estimate in units, when) and what each is told, from a budget made
// at 0 ms, each one read charged what it took (spent, in ms) right after. The figures: a tenth of each second
// per source, a fifth for all, at most 463.728 ms (one message at the bound on a quiet machine) at once; a
// message is read while both hold its estimate (1 µs a unit) times the ratio learned (what one read took over
// its estimate plus 1 ms; its excess over 1 halving every 20 s, and taken as 1 below 1.25), and that is at most
// 463.728 ms.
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
        {"one taking ten times its estimate (a busy machine) owes it all, and what comes next costs ten times more",
         {{"p", "a", 463728, 0, D::Read, 4640}, // owing 4,176.272 ms; ratio 4640 / 464.728 = 9.984
          {"p", "b", 463728, 5000, D::OverBudget},
          {"p", "c", 10000, 42000, D::OverBudget},  // 23.728 ms in hand, 10 × 3.096 needed
          {"p", "d", 10000, 42100, D::Read, 10},    // 33.728 in hand, 10 × 3.088; ratio half the way to 1: 2.044
          {"p", "e", 463728, 83300, D::OverBudget}, // budget whole, ratio 1.2504
          {"p", "f", 463728, 83400, D::Read}}},     // ratio 1.2496: taken as 1
        {"one taking less than its estimate leaves the rest",
         {{"p", "a", 463728, 0, D::Read, 100},
          {"p", "b", 300000, 0, D::Read, 300},
          {"p", "c", 63729, 0, D::OverBudget}}},
        {"a retransmission of one read is dropped, for 32 s, even with budget to spare",
         {{"p", "a", 100000, 0, D::Read, 100},
          {"p", "a", 100000, 500, D::Retransmission},
          {"p", "a", 100000, 31999, D::Retransmission},
          {"p", "a", 100000, 32000, D::Read}}},
        {"a retransmission of one over the budget is asked again",
         {{"p", "a", 463728, 0, D::Read, 464},
          {"p", "b", 463728, 10, D::OverBudget},
          {"p", "b", 463728, 4642, D::Read}}},
        {"answers (no transaction) spend the budget too",
         {{"p", "", 300000, 0, D::Read, 300}, {"p", "", 300000, 0, D::OverBudget}, {"p", "", 100000, 0, D::Read}}},
        {"a machine thirty times slower: only what fits thirty times over in what may be spent at once is read",
         {{"p", "a", 14000, 0, D::Read, 450},        // ratio 450 / 15 = 30
          {"q", "b", 463728, 0, D::OverBudget},      // 13.9 s at 30 times
          {"q", "c", 17000, 2400, D::OverBudget},    // budgets whole again, but 17 × 27.685 = 470.7 ms at once
          {"q", "d", 16000, 2400, D::Read, 480},     // 16 × 27.685 = 443.0 ms; ratio 480 / 17 = 28.235
          {"r", "e", 463728, 137700, D::OverBudget}, // budgets whole, ratio 1.2504
          {"r", "f", 463728, 137800, D::Read}}},     // ratio 1.2496: taken as 1
        {"a quiet machine's spread around the estimate (under 1.25 times) changes nothing",
         {{"p", "a", 463728, 0, D::Read, 580}, // ratio 580 / 464.728 = 1.248
          {"q", "b", 463728, 2900, D::Read}}}, // the one for all whole again at 2,900 ms
        {"the program's own (no source: answers to its requests, its dialogs' requests) are read whatever the "
         "budgets hold, and spend none of them",
         {{"p", "a", 300000, 0, D::Read, 300},
          {"", "", 463728, 0, D::Read, 464},
          {"", "b", 463728, 0, D::Read, 464},
          {"q", "c", 150000, 0, D::Read}}}, // all together: 163.7 ms in hand
        {"ordinary messages are charged what they took to their source: one that spent its budget on them reads "
         "nothing costly, the others do",
         {{"p", "a", 300, 0, D::Read, 300},
          {"p", "b", 300, 0, D::Read, 200}, // owing 36.272 ms
          {"p", "c", 300, 0, D::Read},      // ordinary: read all the same
          {"p", "d", 5000, 0, D::OverBudget},
          {"q", "e", 463728, 0, D::Read},   // the one for all: whole
          {"p", "f", 5000, 500, D::Read}}}, // 13.7 ms in hand
        {"a cheap request whose handling took long (a BYE on a busy machine) is read again when retransmitted (its "
         "answer was lost: the library sends it again), and so is a quick one",
         {{"p", "a", 300, 0, D::Read, 5},
          {"p", "a", 300, 100, D::Read},
          {"", "o", 300, 0, D::Read, 50},
          {"", "o", 300, 500, D::Read},
          {"p", "b", 300, 0, D::Read, 3},
          {"p", "b", 300, 100, D::Read}}},
        {"a stranger that spent its own leaves the one for all to the others",
         {{"s", "a", 463728, 0, D::Read, 464},
          {"s", "b", 100000, 500, D::OverBudget}, // 49.7 ms in hand
          {"c", "c", 90000, 500, D::Read}}},      // all together 99.7, its own whole
        {"each source has its own, and all together twice one's",
         {{"p", "a", 463728, 0, D::Read, 464},
          {"q", "b", 463728, 0, D::OverBudget},   // all together: 463.728 ms at once, spent
          {"q", "b", 463728, 2321, D::Read, 464}, // 2.32 s at 200 ms a second
          {"r", "c", 463728, 2321, D::OverBudget},
          {"p", "d", 463728, 4642, D::Read}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipCostBudget budget = quietMachine();
        int i = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++i));
            const D decision = budget.admit(step.source, step.transaction, step.estimate, step.atMs * kMs);
            EXPECT_EQ(decision, step.decision);
            if (decision == D::Read && step.spentMs > 0)
                budget.charge(step.source, step.estimate, step.spentMs * kMs, step.atMs * kMs, step.transaction);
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
        SipCostBudget budget = quietMachine();
        qint64 spent = 0;
        qint64 most = 0;
        QHash<QByteArray, qint64> spentBy;
        for (qint64 ms = 0; ms < 60000; ms += 10) {
            const QByteArray source = QByteArray::number(int(random() % 50));
            const qint64 estimate = 5000 + qint64(random() % 458729);
            if (budget.admit(source, "t" + QByteArray::number(ms), estimate, ms * kMs) != D::Read)
                continue;
            const qint64 taken = estimate * 1000 * qint64(1 + random() % 100) / 10;
            budget.charge(source, estimate, taken, ms * kMs);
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

// Generated streams on a machine thirty times slower than the estimate's (a busy one: at load 55 on 8 cores one
// message at the bound took 9.7 to 25 s), each message taking 25 to 35 times its estimate: what one message read
// holds the main thread for stays within what may be spent at once (a quarter over it at most: a ratio below 1.25
// is taken as 1), every one but the first (nothing is known of the machine then). Costly messages are still read,
// the small ones.
TEST(SipCostBudget, OnAMachineThirtyTimesSlowerOneMessageReadTakesNoMoreThanMayBeSpentAtOnce)
{
    for (const quint32 seed : {1u, 2u, 3u, 20261217u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        SipCostBudget budget = quietMachine();
        int reads = 0;
        qint64 mostAfterTheFirst = 0;
        for (qint64 ms = 0; ms < 600000; ms += 10) {
            const QByteArray source = QByteArray::number(int(random() % 50));
            // Mostly small costly messages, some at or near the bound.
            const qint64 estimate =
                random() % 4 == 0 ? 463728 - qint64(random() % 1000) : 4001 + qint64(random() % 30000);
            if (budget.admit(source, "t" + QByteArray::number(ms), estimate, ms * kMs) != D::Read)
                continue;
            const qint64 taken = estimate * 1000 * qint64(25 + random() % 11);
            budget.charge(source, estimate, taken, ms * kMs);
            if (++reads > 1)
                mostAfterTheFirst = std::max(mostAfterTheFirst, taken);
        }
        EXPECT_GE(reads, 500);
        EXPECT_LE(mostAfterTheFirst, SipCostBudget::kMostAtOnceNs * 5 / 4);
    }
}

// Whether every budget is whole again (what the SIP door's tests wait for before a costly message they need read):
// not while a source's, or the one for all, still owes what a costly message took; ordinary messages spend
// nothing; asking changes nothing.
TEST(SipCostBudget, IsWholeOnlyWhenEveryBudgetIsFullAgain)
{
    SipCostBudget budget = quietMachine();
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "a", 4000, 0), D::Read);
    EXPECT_TRUE(budget.isWhole(0));
    EXPECT_EQ(budget.admit("p", "b", 143000, 0), D::Read);
    EXPECT_TRUE(budget.isWhole(0)); // nothing charged yet
    budget.charge("p", 143000, 143 * kMs, 0);
    EXPECT_FALSE(budget.isWhole(0));
    EXPECT_FALSE(budget.isWhole(715 * kMs));  // the one for all whole again, p's 71.5 ms short
    EXPECT_FALSE(budget.isWhole(1429 * kMs)); // p's 0.1 ms short
    EXPECT_TRUE(budget.isWhole(1430 * kMs));
    // Asking at 1,430 ms left p's budget as it was: at 1,000 ms it is 420.728 ms, short of a message at the bound.
    EXPECT_EQ(budget.admit("p", "c", 463728, 1000 * kMs), D::OverBudget);
    EXPECT_EQ(budget.admit("q", "d", 143000, 1000 * kMs), D::Read);
    budget.charge("q", 143000, 143 * kMs, 1000 * kMs);
    EXPECT_FALSE(budget.isWhole(2429 * kMs)); // q's 0.1 ms short
    EXPECT_TRUE(budget.isWhole(2430 * kMs));
    // Nor while a message at the bound would cost more than may be spent at once: one that took thirty times its
    // estimate leaves a ratio of 30, taken as 1 again 137.2 s later, when the budgets are long whole.
    EXPECT_EQ(budget.admit("r", "e", 14000, 3000 * kMs), D::Read);
    budget.charge("r", 14000, 450 * kMs, 3000 * kMs);
    EXPECT_FALSE(budget.isWhole(140100 * kMs));
    EXPECT_TRUE(budget.isWhole(140200 * kMs));
}

// The machine's load over its cores is a floor of the ratio from the first message on: a message at the bound is
// not read on a machine it would hold for seconds, though nothing costly was read yet to teach the ratio. Below
// 1.25 the load counts as none; the load is asked at most once a second, and it never changes what is charged.
TEST(SipCostBudget, TheMachinesLoadOverItsCoresIsAFloorOfTheRatioFromTheFirstMessage)
{
    const struct {
        const char *name;
        double pace;
        qint64 estimate;
        D decision;
    } cases[] = {
        {"quiet, at the bound", 1.0, 463728, D::Read},
        {"a spread of 1.2, at the bound", 1.2, 463728, D::Read},
        {"1.5 times slower, at the bound", 1.5, 463728, D::OverBudget},
        {"1.5 times slower, at two thirds of it", 1.5, 309152, D::Read},
        {"7.5 times slower (load 60 on 8), at the bound", 7.5, 463728, D::OverBudget},
        {"7.5 times slower, at a seventh of the bound", 7.5, 61830, D::Read},
        {"7.5 times slower, at a sixth of the bound", 7.5, 77288, D::OverBudget},
        {"7.5 times slower, an ordinary message", 7.5, 4000, D::Read},
        {"a pace read as nonsense, at the bound", -3.0, 463728, D::Read},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipCostBudget budget;
        const double pace = c.pace;
        budget.setMachinePace([pace] { return pace; });
        EXPECT_EQ(budget.admit("p", "a", c.estimate, 0), c.decision);
    }

    // Asked at most once a second: the load of the second before holds until then.
    SipCostBudget budget;
    int asked = 0;
    double pace = 10;
    budget.setMachinePace([&] {
        ++asked;
        return pace;
    });
    EXPECT_EQ(budget.admit("p", "a", 463728, 0), D::OverBudget);
    pace = 1;
    EXPECT_EQ(budget.admit("p", "b", 463728, 999 * kMs), D::OverBudget);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(budget.admit("p", "c", 463728, 1000 * kMs), D::Read);
    EXPECT_EQ(asked, 2);
    // What was read is charged what it took, whatever the load.
    budget.charge("p", 463728, 300 * kMs, 1000 * kMs);
    EXPECT_FALSE(budget.isWhole(1000 * kMs));
    // The machine's load is no debt: the budget is whole again once paid back, however loaded the machine.
    pace = 10;
    EXPECT_TRUE(budget.isWhole(4000 * kMs));
}

} // namespace sip_cost_budget
