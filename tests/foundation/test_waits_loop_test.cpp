#include "support/TestKit.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// What the program's main loop does with an object handed to deleteLater() from inside an event: it is gone once
// that event has returned. The tests' waits run the loop by hand and must do the same, or an object the program
// dropped (a screen thrown away with its last call) lives on in the test and answers events the user's program
// never sees.
TEST(TestWaits, RunDeferredDeletesAsTheMainLoopDoes)
{
    const struct {
        const char *wait;
        std::function<void(QPointer<QObject> &)> run;
    } waits[] = {
        {"EXPECT_EVENTUALLY", [](QPointer<QObject> &dropped) { EXPECT_EVENTUALLY(dropped.isNull(), true); }},
        {"drainEvents", [](QPointer<QObject> &) { tarnel::test::drainEvents(); }},
        {"processEventsFor", [](QPointer<QObject> &) { tarnel::test::processEventsFor(50); }},
    };
    for (const auto &wait : waits)
        for (const bool fromTheTest : {true, false}) {
            SCOPED_TRACE(std::string(wait.wait)
                         + (fromTheTest ? ", dropped by the test's own call" : ", dropped by a slot"));
            QPointer<QObject> dropped = new QObject;
            QObject *target = dropped;
            // A test drives the program by calling it (a click sent, a slot called), outside any event, or the
            // loop calls a slot that drops it.
            if (fromTheTest)
                target->deleteLater();
            else
                QTimer::singleShot(0, target, [target] { target->deleteLater(); });
            wait.run(dropped);
            EXPECT_TRUE(dropped.isNull()) << "the object handed to deleteLater() is still there";
            delete dropped.data();
        }
}

} // namespace

// A pause that shows something does not happen checks what must stay as it runs: a rule that stops holding, or a
// value that changes, fails the test, naming what was to stay away; a rule false at the start fails at once.
TEST(TestWaits, APauseFailsWhenWhatMustNotChangeChanges)
{
    int sent = 1;
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, [&sent] { ++sent; });
    const struct {
        const char *name;
        bool changes;      // a second send comes within the pause
        bool rule;         // kept as a rule (bool) rather than as a value
        bool holdsAtStart; // the rule holds when the pause begins
        bool fails;
    } cases[] = {
        {"a value that stays", false, false, true, false},       {"a value that changes", true, false, true, true},
        {"a rule that holds", false, true, true, false},         {"a rule that stops holding", true, true, true, true},
        {"a rule false at the start", false, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent = c.holdsAtStart ? 1 : 2;
        if (c.changes)
            later.start(20);
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            if (c.rule)
                tarnel::test::nothingHappensFor(200, "a second send", [&] { return sent == 1; });
            else
                tarnel::test::nothingHappensFor(200, "a second send", [&] { return sent; });
        }
        later.stop();
        ASSERT_EQ(failures.size(), c.fails ? 1 : 0);
        if (c.fails) {
            EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("a second send"), std::string::npos)
                << failures.GetTestPartResult(0).message();
        }
    }
}
