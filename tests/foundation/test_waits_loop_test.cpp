#include "support/TestKit.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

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
