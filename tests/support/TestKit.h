#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

namespace tarnel::test {

// How long a wait for a state gives it unless told otherwise. A state comes as soon as the machine gets to it, so
// a passing test never waits this long; the bound only says when a wait gives up. A fresh clone's `make test`
// beside other work (load 70) took longer than 5 s for states that come within a second on a quiet machine.
inline constexpr int kStateWaitMs = 30000;

// Runs the event loop until cond() holds or timeoutMs passes; answers cond()'s last value. For a check,
// waitFor() and the EVENTUALLY macros below say what was awaited and what was seen when they time out.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs = kStateWaitMs);

// The bound of a wait for an event that comes however slowly the machine runs (a SIP core made under a sanitizer
// at load 60): no guess at a loaded machine's pace, only short enough that the wait fails with its message before
// the suite's own time-out (900 s a test program under `make test`) ends the program without one.
inline constexpr int kSuiteBoundWaitMs = 600000;

// Runs the event loop until value() matches expected (a value, compared with ==, or a GoogleMock matcher) or
// timeoutMs passes. On time-out the result names what was awaited (what), the expectation and the last
// value seen: "waited 5000 ms until notes.count(kCommand) is equal to 2; it last was 1".
template<typename Get, typename Expected>
testing::AssertionResult waitFor(const std::string &what, Get &&value, const Expected &expected,
                                 int timeoutMs = kStateWaitMs);
// One step of the waits: runs what is queued on the event loop, then pauses a moment.
void waitStep();
// One step of a pause (processEventsFor, nothingHappensFor): the event loop for a few milliseconds.
void pauseStep();

// Runs the event loop for about ms milliseconds: a step of the waits, or to let time pass that the test then
// counts (a timer's ticks). A pause before an assertion is nothingHappensFor instead.
void processEventsFor(int ms);
// A pause that shows that something does not happen: runs the event loop for about ms milliseconds, in which what
// (a string literal naming it: "a second reconnection", "the deadline fires") must not happen. unchanged says in
// code what that means, and is checked at every step of the pause: a function answering a bool is a rule that
// holds from the start to the end ([&] { return sent == 1; }); one answering any other value (a count, a text,
// a tuple of them) keeps the value it had when the pause began ([&] { return requests.size(); }). The first
// change fails the test at the caller's line, naming what, the value before and after, and when it came. Only a
// thing that would come within ms on a quiet machine is shown absent by it; a state the test needs is waited
// for instead (EXPECT_EVENTUALLY). scripts/check-test-waits.py accepts no other pause before an assertion.
// (file and line are the caller's: left to their defaults, as std::source_location would give them, which the
// clang the tree is also checked with does not have with this library.)
template<typename Get>
void nothingHappensFor(int ms, const char *what, Get &&unchanged, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());
// Runs whatever is already queued on the event loop (zero-time timers and queued calls included).
void drainEvents();
// The private TARNEL_HOME of the running test.
QString home();
// A file below tests/ in the source tree.
QString sourcePath(const QString &relative);
// The whole content of a file; empty when it cannot be read.
QByteArray fileBytes(const QString &path);
// Runs fn on a thread that leaves it only stackBytes of stack (beyond what the thread's start takes), and
// waits for it: a walk whose depth follows its input rather than a limit overflows it (the program crashes).
void runOnSmallStack(const std::function<void()> &fn, unsigned stackBytes = 512 * 1024);
// A free TCP port on 127.0.0.1 (bound and released; good enough for tests that start a server at once).
quint16 freePort();
// The first of kPortBlockSize port numbers that this test program holds alone among the test programs running
// on this machine, for as long as it runs: the SIP cores' media ports, which the media library opens with
// address and port reuse, so two programs that chose the same ports would take each other's packets instead
// of failing. Taken on first use through a lock file per block (/tmp/tarnel-test-ports); blocks below the
// kernel's range of ephemeral ports come first, so no socket bound to port 0 lands in them.
inline constexpr int kPortBlockSize = 192;
int portBlock();
// The SIP ports in the block: its last kSipPortCount ports (the media ports come before them).
inline constexpr int kSipPortOffset = 176;
inline constexpr int kSipPortCount = kPortBlockSize - kSipPortOffset;
// A SIP port for one more core of this test program, never one a socket holds: the SIP library binds its
// UDP port with address reuse, and the kernel hands a socket asking for any port with reuse a port another
// such socket holds, so two cores left to choose their own could share one and answer each other's
// requests (a challenge answered with the other core's credentials). Taken in turn from the block's SIP
// ports, skipping one any socket holds (a bind without reuse tells); after the last, the first again.
int nextSipPort();

// Whether a missing peer program (prosody, kamailio, sipp) fails a test rather than skipping it: set by
// `make test` (and so by CI) through TARNEL_REQUIRE_PEERS=1, whose machines have every peer installed. A
// test run by hand on a machine without them is skipped instead, and the program then ends with
// kSkippedExitCode, which CTest reports as "Skipped", never as passed.
bool peersRequired();
inline constexpr int kSkippedExitCode = 77;

template<typename Get, typename Expected>
testing::AssertionResult waitFor(const std::string &what, Get &&value, const Expected &expected, int timeoutMs)
{
    using Value = std::decay_t<std::invoke_result_t<Get &>>;
    const testing::Matcher<const Value &> matcher = testing::MatcherCast<const Value &>(expected);
    const QDeadlineTimer deadline(timeoutMs);
    std::optional<Value> last;
    for (;;) {
        last.emplace(value());
        if (matcher.Matches(*last))
            return testing::AssertionSuccess();
        if (deadline.hasExpired())
            break;
        waitStep();
    }
    std::ostringstream expectation;
    matcher.DescribeTo(&expectation);
    testing::StringMatchResultListener why;
    matcher.MatchAndExplain(*last, &why);
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "waited " << timeoutMs << " ms until " << what << ' ' << expectation.str() << "; it last was "
            << testing::PrintToString(*last);
    if (!why.str().empty())
        failure << " (" << why.str() << ')';
    return failure;
}

template<typename Get> void nothingHappensFor(int ms, const char *what, Get &&unchanged, const char *file, int line)
{
    using Value = std::decay_t<std::invoke_result_t<Get &>>;
    QElapsedTimer clock;
    clock.start();
    const Value first = unchanged();
    const auto fail = [&](const std::string &how) {
        ADD_FAILURE_AT(file, line) << "in a pause of " << ms << " ms where nothing was to happen (" << what << "), "
                                   << how;
    };
    if constexpr (std::is_same_v<Value, bool>) {
        if (!first) {
            fail("the rule did not hold at its start");
            return;
        }
    }
    for (;;) {
        const bool last = clock.elapsed() >= ms;
        const Value now = unchanged();
        if (!(now == first)) {
            std::ostringstream how;
            const qint64 after = clock.elapsed();
            if constexpr (std::is_same_v<Value, bool>)
                how << "the rule stopped holding after " << after << " ms";
            else
                how << "the value changed after " << after << " ms from " << testing::PrintToString(first) << " to "
                    << testing::PrintToString(now);
            fail(how.str());
            return;
        }
        if (last)
            return;
        pauseStep();
    }
}

} // namespace tarnel::test

// EXPECT_EVENTUALLY(expression, expected[, timeoutMs]) and ASSERT_EVENTUALLY: the expression is evaluated
// again and again while the event loop runs, until it matches expected (a value or a matcher) or the time
// (kStateWaitMs unless given) is up; a failure shows the expression, the expectation and the expression's last
// value. The expression is evaluated in a [&] lambda, so it may use anything in scope. More text can be
// streamed into the failure with <<, as with any other assertion.
#define TARNEL_WAIT_(expression, expected, on_failure, ...)                                                            \
    switch (0)                                                                                                         \
    case 0:                                                                                                            \
    default:                                                                                                           \
        if (const ::testing::AssertionResult tarnel_wait_result = ::tarnel::test::waitFor(                             \
                #expression, [&] { return (expression); }, expected __VA_OPT__(, ) __VA_ARGS__))                       \
            ;                                                                                                          \
        else                                                                                                           \
            on_failure() << tarnel_wait_result.message()
#define EXPECT_EVENTUALLY(expression, expected, ...) TARNEL_WAIT_(expression, expected, ADD_FAILURE, __VA_ARGS__)
#define ASSERT_EVENTUALLY(expression, expected, ...) TARNEL_WAIT_(expression, expected, FAIL, __VA_ARGS__)

// In a test, its SetUp or a test environment's SetUp: when the peer a test needs is not installed
// (available is false), fails under `make test` and skips otherwise. name: "kamailio", "sipp (sip-tester)".
#define TARNEL_REQUIRE_PEER(available, name)                                                                           \
    switch (0)                                                                                                         \
    case 0:                                                                                                            \
    default:                                                                                                           \
        if (available)                                                                                                 \
            ;                                                                                                          \
        else if (::tarnel::test::peersRequired())                                                                      \
            FAIL() << name                                                                                             \
                   << " is not installed, and `make test` needs every peer (scripts/install-deps.sh "                  \
                      "installs them)";                                                                                \
        else                                                                                                           \
            GTEST_SKIP() << name << " is not installed"
