#!/usr/bin/env python3
"""Prints every place in the tree's code where a failed wait would say only "false", and exits 1 when there is any:

1. a bare assertion around a wait (EXPECT_TRUE(waitUntil(…)), EXPECT_TRUE(QTest::qWaitFor(…)), a signal spy's
   wait, the spy held by value or by pointer, and the like, on one line or two): EXPECT_EVENTUALLY and
   ASSERT_EVENTUALLY (tests/support/TestKit.h) say what was awaited and what it last was;
2. a helper of the tests (a function, or a lambda given a name) that waits (calls waitUntil) and answers a plain
   bool: the assertions around it print only "false" when it runs out. It answers testing::AssertionResult
   instead (test::waitFor gives one that says what was awaited and what it last was), or hands its reason out
   through a QString pointer (why, error) as the starts of the peer programs do. A helper waits when it calls
   waitUntil, waitFor or QTest::qWaitFor, a helper that answers testing::AssertionResult (the kit's and the file's own: they wait
   by the kit's convention), or another function of the same file that waits (RawCaller::call answered false
   when its waitForAnswer ran out);
3. a fixed pause followed by a plain assertion before any wait: the state asserted may come later than the
   pause on a busy machine. Either the test waits for that state (EXPECT_EVENTUALLY, or a helper of the file
   that waits), or the pause is there to show that something does not happen, and then it is
   test::nothingHappensFor(ms, "what", unchanged): a string literal names that thing, and unchanged says it in
   code, a function reading the value or the rule that must not change, which the pause checks at every step
   (no comment stands in for either, and a function reading nothing, [] { return true; }, is none). A pause is
   processEventsFor, QTest::qWait, QTest::qSleep, a sleep of any spelling (QThread::sleep/msleep/usleep, usleep,
   sleep_for, sleep_until, qualified or not), QCoreApplication::processEvents(flags, ms) with a time, a
   QEventLoop's exec() that a timer ends (the loop held by value or by pointer), a loop that runs on a timer
   alone (while (clock.elapsed() < 300), while (!deadline.hasExpired())), and a call of a helper of the file
   that pauses (a pause in its body, outside a while loop on a condition, and no wait), a member's as well
   (peer.waitFor(300), bed->settle()). The assertion may come
   after the pause in its block (drainEvents, which only runs what is queued, is no wait), or, for a pause that
   ends the body of a for or do loop or of a while (true), at the top of the loop's next turn (a while loop on
   a condition waits for it: its pause is a step of that wait);
4. a wait with a limit of its own under the default (test::kStateWaitMs): waitUntil, waitFor, EXPECT_EVENTUALLY,
   ASSERT_EVENTUALLY, QTest::qWaitForWindowExposed/Active and QTest::qWaitFor (5 s unless told), QProcess's and
   the sockets' waitFor…, a condition's or future's wait_for, a semaphore's tryAcquire, a QDeadlineTimer, and the
   tests' own waits with a limit among their parameters (timeoutMs, ms…): its default where they are defined or
   declared, and what a call gives, a member's (recorder.waitFor(RS::Ok, host, 20000)) or not: on a busy machine a state takes longer
   than on a quiet one, and every wait gives it the same budget. A limit written as a number or as a constant of
   the file defined as one; a wait that keeps a shorter one says why in a comment starting "own limit:" on its
   line or the comment lines right above it (or above the constant's definition).

What the third cannot tell: whether the asserted value is one that changes later at all (a value the test set
itself a line before is flagged like a reply from a server), and whether what nothingHappensFor keeps is what
its assertions read (the pause itself checks that it does not change).
It sees only the statements after the pause up to the first wait or the end of the block: a value read into a
variable after the pause and asserted further on, or an assertion inside a helper the test calls, pass unseen.

    scripts/check-test-waits.py             checks tests/, bench/ and src/
    scripts/check-test-waits.py --self-test checks that each spelling in SELF_TEST is caught (or passes)

"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
# Around a wait, in any spelling: EXPECT_TRUE(waitUntil(…)), EXPECT_TRUE((waitUntil(…))), EXPECT_FALSE(!…),
# ASSERT_EQ(waitUntil(…), true), EXPECT_NE(false, waitUntil(…)), qualified or not.
_WAITED = r"[(!\s]*(?:static_cast\s*<\s*bool\s*>\s*\(\s*)?(?:::)?(?:tarnel::)?(?:test::)?{call}"
_BARE = (r"\b(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\s*\(" + _WAITED
         + r"|\b(?:EXPECT|ASSERT)_(?:EQ|NE)\s*\(" + _WAITED
         + r"|\b(?:EXPECT|ASSERT)_(?:EQ|NE)\s*\(\s*(?:true|false)\s*,\s*" + _WAITED)
BARE = re.compile(_BARE.format(call=r"(?:waitUntil|(?:QTest::)?qWaitFor)\s*\("))
# A signal spy's wait (it answers bool) asserted bare; the spies are the file's QSignalSpy variables.
BARE_SPY = _BARE.format(call=r"(?:{spies})\s*(?:\.|->)\s*wait\s*\(").replace("{{spies}}", "{spies}")
SPY = re.compile(r"\bQSignalSpy\s*\*?\s*([A-Za-z_]\w*)\s*[({=;]|<\s*QSignalSpy\s*>\s*([A-Za-z_]\w*)|"
                 r"\b([A-Za-z_]\w*)\s*=\s*(?:std::make_unique\s*<\s*QSignalSpy\s*>|new\s+QSignalSpy\b)")
WAITS = re.compile(r"\bwaitUntil\s*\(")
# What a helper calls that waits, before the helpers of the tree that wait are known.
WAIT_CALLS = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?(?:waitUntil|waitFor)\s*\(|\b(?:QTest::)?qWaitFor\s*\(")
# A function of any kind, for the helpers that wait; the words before "(" that are no function's name.
ANY_FUNCTION = re.compile(r"(?<![\w.>])(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(((?:[^;{}()]|\([^()]*\))*)\)\s*"
                          r"(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>]+\s*)?\{")
REASONED = re.compile(r"\btesting::AssertionResult\s+(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(")
NOT_NAMES = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "static_assert"}
# A pause of fixed length, and what ends the statements looked at after it.
PAUSE = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?processEventsFor\s*\(|\bQTest::q(?:Wait|Sleep)\s*\(|"
                   r"\bQThread::(?:sleep|msleep|usleep)\s*\(|(?<![\w.>])(?:::)?(?:std::)?(?:this_thread::)?"
                   r"(?:sleep_for|sleep_until|usleep|nanosleep|sleep)\s*\(|"
                   r"\bprocessEvents\s*\((?:[^();]|\([^()]*\))*,(?:[^();]|\([^()]*\))*\)")
# The pause that shows that something does not happen; its second argument names it.
NOTHING = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?nothingHappensFor\s*\(")
# A QEventLoop run until a timer ends it: the loop's name, then its exec() is a pause.
EVENT_LOOP = re.compile(r"\bQEventLoop\s*\*?\s*([A-Za-z_]\w*)\s*[({=;]|<\s*QEventLoop\s*>\s*([A-Za-z_]\w*)|"
                        r"\b([A-Za-z_]\w*)\s*=\s*(?:std::make_unique\s*<\s*QEventLoop\s*>|new\s+QEventLoop\b)")
# A loop that runs on a timer alone (while (clock.elapsed() < 300), while (!deadline.hasExpired())): a pause.
TIMER_READ = re.compile(r"(?:\.|->)\s*(?:elapsed|hasExpired|remainingTime|nsecsElapsed)\s*\(\s*\)")
LOOP_HEAD = re.compile(r"\b(while|for)\s*\(")
ASSERTION = re.compile(r"\b(?:EXPECT|ASSERT)_(?!EVENTUALLY\b)[A-Z_]+\s*\(")
AWAITED = re.compile(r"\b(?:EXPECT|ASSERT)_EVENTUALLY\s*\(|\b(?:waitUntil|waitFor\w*|qWaitFor\w*|wait)\s*\(|"
                     r"\b[a-z]\w*AndWait\s*\(")
# The waits with a limit of their own, and which argument (from 0; None: the last) is the limit; those whose
# limit may be left out and is then shorter than the default are flagged without one too.
LIMITED = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?(waitUntil|waitFor|EXPECT_EVENTUALLY|ASSERT_EVENTUALLY)\s*\(|"
                     r"\b(?:QTest::)?(qWaitForWindowExposed|qWaitForWindowActive|qWaitFor)\s*\(|"
                     r"\b(QDeadlineTimer)\s+[A-Za-z_]\w*\s*\(|"
                     r"(?:\.|->)\s*(waitForFinished|waitForStarted|waitForConnected|waitForReadyRead|"
                     r"waitForBytesWritten|waitForNewConnection|waitForDisconnected|tryAcquire|wait_for)\s*\(")
LIMIT_ARGUMENT = {"waitUntil": 1, "waitFor": 3, "EXPECT_EVENTUALLY": 2, "ASSERT_EVENTUALLY": 2,
                  "qWaitForWindowExposed": 1, "qWaitForWindowActive": 1, "qWaitFor": 1, "tryAcquire": 1,
                  "QDeadlineTimer": 0}
DEFAULT_SHORT = {"qWaitForWindowExposed", "qWaitForWindowActive", "qWaitFor"}
STATE_WAIT_MS = 30000  # tests/support/TestKit.h, kStateWaitMs
OWN_LIMIT = re.compile(r"//\s*own limit:\s*\S")
# A function of the tests with a limit among its parameters (ms, timeoutMs, limitMs, waitMs, timeout: the last one so
# named), defined or declared: its name, its parameters. Sipp::finish(int timeoutMs) waits as waitForAnswer does.
LIMITED_HELPER = re.compile(r"(?<![\w.>])(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(((?:[^;{}()]|\([^()]*\)|\{[^{}();]*\})*"
                            r"\b(?:int|qint64)\s+(?:ms|timeout|limit|\w*(?:TimeoutMs|Timeout|LimitMs|WaitMs)|timeoutMs|limitMs|waitMs)\b"
                            r"(?:[^;{}()]|\([^()]*\)|\{[^{}();]*\})*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?"
                            r"(?:->\s*[\w:<>]+\s*)?[{;]")
LIMIT_PARAMETER = re.compile(r"\b(?:int|qint64)\s+(?:ms|timeout|limit|\w*(?:TimeoutMs|Timeout|LimitMs|WaitMs)|timeoutMs|limitMs|"
                             r"waitMs)\s*(?:=\s*(.+?))?\s*$", re.S)
CONSTANT = re.compile(r"\b(k\w+)\s*(?:=\s*|\{\s*)([0-9'][0-9'\s*]*|std::chrono::(?:milli)?seconds\s*\(\s*\d+\s*\))\s*[;}]")
# A function that answers bool: its name (qualified or not) and its parameters, up to the brace of its body.
FUNCTION = re.compile(r"(?<![\w:<>,])bool\s+(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*"
                      r"\(((?:[^;{}()]|\([^()]*\))*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{")
# A lambda given a name; it answers bool when its body returns a wait's answer or says -> bool.
LAMBDA = re.compile(r"\bauto\s+([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*(?:\(((?:[^()]|\([^()]*\))*)\)\s*)?"
                    r"(?:mutable\s*)?(->\s*[\w:<>]+\s*)?\{")
RETURNS_WAIT = re.compile(r"\breturn\s+!?\s*(?:(?:tarnel::)?test::)?waitUntil\s*\(")
# Comments and literals are left out, so a wait named in a comment or a text is no wait.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]{0,16})\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                   re.S)


def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


def body_end(text, brace):
    depth = 0
    for i in range(brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def calls_of(names):
    """A pattern for a call of one of these helpers: one whose name says it waits (waitFor…, connectAndWait) however
    it is called, any other only called unqualified, as a helper of the same class or file is: a member call of a
    common name (x.start(), y.stop()) may be anything's."""
    waiting = sorted(n for n in names if re.search(r"^wait|Wait", n))
    plain = sorted(set(names) - set(waiting))
    parts = [WAIT_CALLS.pattern]
    if waiting:
        parts.append(r"\b(?:" + "|".join(map(re.escape, waiting)) + r")\s*\(")
    if plain:
        parts.append(r"(?<![\w:.>])(?:" + "|".join(map(re.escape, plain)) + r")\s*\(")
    return re.compile("|".join(parts))


def waiting_helpers(code, known):
    """Names of the functions and named lambdas in code that wait: they call a wait or one of the known helpers."""
    waits = calls_of(known)
    names = set()
    for pattern in (ANY_FUNCTION, LAMBDA):
        for m in pattern.finditer(code):
            if m.group(1) in NOT_NAMES or m.group(1).isupper():
                continue
            body = code[m.end() - 1:body_end(code, m.end() - 1)]
            if waits.search(re.sub(r"\b" + re.escape(m.group(1)) + r"\s*\(", " (", body)):
                names.add(m.group(1))
    return names


def bool_waiters(code, shared):
    """(offset, name) of each helper that waits and answers a plain bool without a reason."""
    # The kit's helpers whose names say they wait, and the file's own helpers that answer a reason or wait.
    own = {n for n in shared if re.search(r"^wait|Wait", n)} | set(REASONED.findall(code))
    while True:
        more = waiting_helpers(code, own) - own
        if not more:
            break
        own |= more
    waits = calls_of(own)
    found = []
    for m in FUNCTION.finditer(code):
        if "QString *" in m.group(2) or "QString*" in m.group(2):
            continue
        body = code[m.end() - 1:body_end(code, m.end() - 1)]
        # Its own name inside is a recursion or an overload, no wait.
        if waits.search(re.sub(r"\b" + re.escape(m.group(1)) + r"\s*\(", " (", body)):
            found.append((m.start(), m.group(1)))
    for m in LAMBDA.finditer(code):
        arrow = (m.group(3) or "").replace(" ", "")
        body = code[m.end() - 1:body_end(code, m.end() - 1)]
        if arrow == "->bool" and waits.search(body) or not arrow and RETURNS_WAIT.search(body):
            found.append((m.start(), m.group(1)))
    return found


def statement_end(code, at):
    """Where the statement starting at `at` ends: after its ";" or its block, at depth 0."""
    depth = 0
    i = at
    while i < len(code):
        c = code[i]
        if c in "({[":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "}":
            depth -= 1
            if depth <= 0:
                return i + 1
        elif c == ";" and depth == 0:
            return i + 1
        i += 1
    return len(code)


def arguments(code, open_at):
    """(start, end) of each argument of the call whose "(" is at open_at."""
    depth = 0
    parts = []
    begin = open_at + 1
    for i in range(open_at, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                if parts or code[begin:i].strip():
                    parts.append((begin, i))
                return parts
        elif c == "," and depth == 1:
            parts.append((begin, i))
            begin = i + 1
    return parts


def block_start(code, at):
    """The offset of the "{" of the block that holds `at`."""
    depth = 0
    for i in range(at - 1, -1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth == 0:
                return i
            depth -= 1
    return -1


def asserted_after(code, at, stop_at=None, pause_spots=(), waiters=None):
    """Whether a plain assertion comes after `at` in its block before any wait or pause; None when the block ends
    first (with the offset of its closing brace)."""
    while True:
        rest = code[at:]
        at += len(rest) - len(rest.lstrip())
        if at >= len(code) or code[at] == "}" or (stop_at is not None and at >= stop_at):
            return None, at
        end = statement_end(code, at)
        statement = code[at:end]
        wait = AWAITED.search(statement) or (waiters is not None and waiters.search(statement))
        assertion = ASSERTION.search(statement)
        if assertion and not wait:
            return True, at
        if wait or PAUSE.search(statement) or NOTHING.search(statement) or any(at <= p < end for p in pause_spots):
            return False, at
        at = end


def names_of(pattern, code):
    """The names a pattern of several alternatives (one group each) finds."""
    return {n for found in pattern.findall(code) for n in (found if isinstance(found, tuple) else (found,)) if n}


def timer_loops(code):
    """(offset, end, name) of each loop that runs on a timer alone: its condition reads a timer (elapsed(),
    hasExpired(), remainingTime()) and nothing else joins it (no && or ||). A loop whose condition also waits for
    a state is a wait of its own, no pause."""
    found = []
    for m in LOOP_HEAD.finditer(code):
        args = arguments(code, m.end() - 1)
        if not args:
            continue
        close = args[-1][1]
        if m.group(1) == "for":
            parts = code[m.end():close].split(";")
            condition = parts[1] if len(parts) == 3 else ""
        else:
            condition = code[m.end():close]
        if not TIMER_READ.search(condition) or re.search(r"&&|\|\|", condition):
            continue
        before = code[:m.start()].rstrip()
        if m.group(1) == "while" and before.endswith("}"):
            # The tail of a do loop: the loop began at its do.
            brace = block_start(code, len(before) - 1)
            head = code[:brace].rstrip()
            if head.endswith("do"):
                found.append((len(head) - 2, statement_end(code, close + 1), "a loop on a timer alone"))
            continue
        found.append((m.start(), statement_end(code, close + 1), "a loop on a timer alone"))
    return found


def in_waiting_loop(code, at, floor):
    """Whether `at` lies in the body of a while loop on a condition (a step of that wait) above floor."""
    brace = block_start(code, at)
    while brace > floor:
        head = code[:brace].rstrip()
        if head.endswith(")"):
            depth = 0
            for i in range(len(head) - 1, -1, -1):
                if head[i] == ")":
                    depth += 1
                elif head[i] == "(":
                    depth -= 1
                    if depth == 0:
                        if re.search(r"\bwhile\s*$", head[:i]) and head[i + 1:-1].strip() not in ("true", "1"):
                            return True
                        break
        brace = block_start(code, brace)
    return False


def pausing_helpers(code):
    """Names of the functions and named lambdas of the file that pause: a pause (or a call of another such helper)
    in their body, outside a while loop on a condition, and no wait of any kind there (a helper that waits is a
    wait)."""
    helpers = set()
    while True:
        more = set()
        calls = re.compile(r"(?:(?<![\w.>:])|(?<=\.)|(?<=->))(?:" + "|".join(map(re.escape, sorted(helpers)))
                           + r")\s*\(") if helpers else None
        for pattern in (ANY_FUNCTION, LAMBDA):
            for m in pattern.finditer(code):
                name = m.group(1)
                if name in NOT_NAMES or name.isupper() or name in helpers or name in ("processEventsFor", "nothingHappensFor"):
                    continue
                brace = m.end() - 1
                end = body_end(code, brace)
                body = code[brace:end]
                if AWAITED.search(body) or WAIT_CALLS.search(body):
                    continue
                spots = [p.start() for p in PAUSE.finditer(body)] + [t[0] for t in timer_loops(body)]
                if calls:
                    spots += [c.start() for c in calls.finditer(body)]
                if any(not in_waiting_loop(code, brace + spot, brace - 1) for spot in spots):
                    more.add(name)
        if not more:
            return helpers
        helpers |= more


def pauses(code):
    """(offset, end of its statement, name) of each fixed pause in code."""
    found = [(m.start(), m.group(0).split("(")[0].strip()) for m in PAUSE.finditer(code)]
    for loop in names_of(EVENT_LOOP, code):
        # Its exec() is a pause when a timer quits it: QTimer::singleShot(…, &loop, …) or a timer connected to it,
        # the loop held by value or by pointer.
        if re.search(r"\bsingleShot\s*\([^;]*[&,(]\s*%s\b|\btimeout\b[^;]*[&,(]\s*%s\b" % (loop, loop), code):
            found += [(m.start(), loop + ".exec")
                      for m in re.finditer(r"\b%s\s*(?:\.|->)\s*exec\s*\(" % loop, code)]
    helpers = pausing_helpers(code)
    if helpers:
        # Called as a member too (bed.settle(), peer->waitFor(300)): a helper class of the file that pauses.
        calls = re.compile(r"(?:(?<![\w.>:])|(?<=\.)|(?<=->))(" + "|".join(map(re.escape, sorted(helpers)))
                           + r")\s*\(")
        found += [(m.start(), m.group(1) + " (a helper that pauses)") for m in calls.finditer(code)]
    out = []
    for offset, name in sorted(found):
        line_start = code.rfind("\n", 0, offset) + 1
        if re.match(r"\s*(?:void|bool|inline|static|auto|const|int)\b[^=;]*$", code[line_start:offset]):
            continue  # its definition
        out.append((offset, statement_end(code, offset), name))
    out += timer_loops(code)
    return sorted(out)


def is_loop_body(code, brace):
    """Whether the block opening at brace is the body of a for or do loop, or of a while loop that runs for ever
    (a while loop on a condition waits for it: its pause is a step of that wait)."""
    head = code[:brace].rstrip()
    if head.endswith("do"):
        return bool(re.search(r"(?<![\w])do$", head))
    if not head.endswith(")"):
        return False
    depth = 0
    for i in range(len(head) - 1, -1, -1):
        if head[i] == ")":
            depth += 1
        elif head[i] == "(":
            depth -= 1
            if depth == 0:
                if re.search(r"\bwhile\s*$", head[:i]):
                    return head[i + 1:-1].strip() in ("true", "1")
                return bool(re.search(r"\bfor\s*$", head[:i]))
    return False


def unexplained_pauses(code, text):
    """(offset, pause) of each fixed pause followed by a plain assertion before any wait: after it in its block,
    or, when it ends a loop's body, at the top of the loop's next turn."""
    found = []
    every = pauses(code)
    spots = [offset for offset, _, _ in every]
    # The file's own helpers that wait (an EVENTUALLY, a waitFor, another such helper): a call of one is a wait.
    own = set()
    while True:
        more = {m.group(1) for pattern in (ANY_FUNCTION, LAMBDA) for m in pattern.finditer(code)
                if m.group(1) not in NOT_NAMES and not m.group(1).isupper() and m.group(1) not in own
                and (AWAITED.search(code[m.end() - 1:body_end(code, m.end() - 1)])
                     or (own and calls_of(own).search(code[m.end() - 1:body_end(code, m.end() - 1)])))}
        if not more:
            break
        own |= more
    waiters = re.compile(r"(?<![\w:.>])(?:" + "|".join(map(re.escape, sorted(own))) + r")\s*\(") if own else None
    for offset, end, name in every:
        asserted, at = asserted_after(code, end, pause_spots=spots, waiters=waiters)
        if asserted is None and at < len(code) and code[at] == "}":
            brace = block_start(code, at)
            if brace > 0 and is_loop_body(code, brace):
                asserted, _ = asserted_after(code, brace + 1, stop_at=offset, pause_spots=spots, waiters=waiters)
        if asserted:
            found.append((offset, name))
    for m in NOTHING.finditer(code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        if re.match(r"\s*(?:template\s*<[^>]*>\s*)?(?:void|bool|inline)\b", code[line_start:m.start()]):
            continue
        args = arguments(code, m.end() - 1)
        # The literal was blanked with the other noise: the argument's text is read from the source.
        what = text[args[1][0]:args[1][1]].strip() if len(args) >= 2 else ""
        if not re.fullmatch(r'"[^"]*\w[^"]*\s[^"]*\w[^"]*"', what):
            found.append((m.start(), "nothingHappensFor without a string naming what does not happen"))
        elif len(args) != 3 or not reads_something(code[args[2][0]:args[2][1]]):
            found.append((m.start(), "nothingHappensFor without what must stay unchanged: a function reading the "
                                     "value or the rule the assertions after it check"))
    return found


def reads_something(argument):
    """Whether what a pause keeps unchanged reads a value: a named function, or a lambda whose body names
    something beyond literals and return (a lambda answering true checks nothing)."""
    argument = argument.strip()
    if re.fullmatch(r"[A-Za-z_][\w:]*", argument) and argument not in ("true", "false", "nullptr"):
        return True
    lam = re.match(r"\[[^\]]*\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?\{(.*)\}\s*$", argument, re.S)
    if not lam:
        return False
    names = set(re.findall(r"[A-Za-z_]\w*", lam.group(1))) - {"return", "true", "false", "nullptr", "const",
                                                                "static_cast", "bool", "int"}
    return bool(names)


def limit_ms(expression, constants):
    """The limit in milliseconds that an argument spells, or None when it is no number the check can read."""
    expression = " ".join(expression.split()).replace("'", "")
    expression = constants.get(expression, expression)
    m = re.fullmatch(r"std::chrono::(seconds|milliseconds)\s*\(\s*(\d+)\s*\)", expression)
    if m:
        return int(m.group(2)) * (1000 if m.group(1) == "seconds" else 1)
    if re.fullmatch(r"\d+(?:\s*\*\s*\d+)*", expression):
        value = 1
        for factor in expression.split("*"):
            value *= int(factor)
        return value
    return None


def said_why(lines, line):
    """Whether the line, or the comment lines right above it, say "own limit:"."""
    above = line
    while above >= 0 and (above == line or lines[above].strip().startswith("//")):
        if OWN_LIMIT.search(lines[above]):
            return True
        above -= 1
    return False


def limit_parameters(code):
    """{name: (index of its limit parameter, (offset, default expression or None))} of the helpers in code that
    wait with a limit among their parameters."""
    found = {}
    for m in LIMITED_HELPER.finditer(code):
        if m.group(1) in NOT_NAMES:
            continue
        # A wait: its name says so, it answers a reason (by the kit's convention), or its body waits. Others take
        # a length (a tone's, a clock's) by such a name.
        line_start = code.rfind("\n", 0, m.start()) + 1
        body = code[m.end() - 1:body_end(code, m.end() - 1)] if code[m.end() - 1] == "{" else ""
        answers = re.search(r"\b(?:AssertionResult|bool)\b", code[line_start:m.start()])
        if not (re.search(r"^wait|Wait", m.group(1)) and answers or "AssertionResult" in code[line_start:m.start()]
                or WAIT_CALLS.search(body) or AWAITED.search(body)):
            continue
        params = [p for p in split_top(m.group(2)) if p.strip()]
        for index in range(len(params) - 1, -1, -1):
            limit = LIMIT_PARAMETER.search(params[index].strip())
            if limit:
                default = " ".join(limit.group(1).split()) if limit.group(1) else None
                found.setdefault(m.group(1), (index, (m.start(), default)))
                break
    return found


def split_top(text):
    """The parts of text between its commas at depth 0."""
    parts, depth, begin = [], 0, 0
    for i, c in enumerate(text):
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[begin:i])
            begin = i + 1
    parts.append(text[begin:])
    return parts


def helper_limits(code, text, shared_limits, constants, reasoned):
    """(offset, what) of each limit under the default that a helper of the tests takes: its default written in
    its definition or declaration, or given at a call, a member's (recorder.waitFor(RS::Ok, host, 20000),
    delegate.waitForOutcomes(1, 5000)) or not; the kit's free waits are looked at by LIMITED."""
    lines = text.split("\n")
    own = limit_parameters(code)
    found = []
    for name, (index, (offset, default)) in own.items():
        if default is None:
            continue
        ms = limit_ms(default, constants)
        if ms is not None and 0 <= ms < STATE_WAIT_MS and default not in reasoned \
                and not said_why(lines, code.count("\n", 0, offset)):
            found.append((offset, f"{name}(…) waits at most {ms} ms unless told (its default)"))
    # A call of the kit's ones is looked at when the name says it waits (a member call of a common name, x.finish(),
    # may be anything's); the file's own, whatever they are called.
    helpers = {n: v for n, v in shared_limits.items() if re.search(r"^wait|Wait", n)}
    helpers.update(own)
    if not helpers:
        return found
    free = {"waitUntil", "waitFor"}
    calls = re.compile(r"(?:(?<=\.)|(?<=->)|(?<![\w.>:]))\s*(" + "|".join(map(re.escape, sorted(helpers))) + r")\s*\(")
    for m in calls.finditer(code):
        name = m.group(1)
        member = code[:m.start(1)].rstrip().endswith((".", "->"))
        if name in free and not member:
            continue  # the kit's own, or one named like it: LIMITED reads it
        line_start = code.rfind("\n", 0, m.start()) + 1
        if re.match(r"\s*(?:[\w:<>]+\s+)+(?:[A-Za-z_]\w*::)*$", code[line_start:m.start(1)]):
            continue  # its definition or declaration
        index = helpers[name][0]
        args = arguments(code, m.end() - 1)
        if index >= len(args):
            continue
        expression = " ".join(code[args[index][0]:args[index][1]].split())
        ms = limit_ms(expression, constants)
        if ms is None or ms < 0 or ms >= STATE_WAIT_MS or expression in reasoned:
            continue
        if said_why(lines, code.count("\n", 0, m.start())):
            continue
        found.append((m.start(), f"{name}(…) waits at most {ms} ms"))
    return found


def short_limits(code, text, shared_limits=None):
    """(offset, what) of each wait whose limit of its own is under the default, with no reason given."""
    lines = text.split("\n")
    constants = {}
    reasoned = set()
    for m in CONSTANT.finditer(code):
        constants[m.group(1)] = " ".join(m.group(2).split())
        if said_why(lines, code.count("\n", 0, m.start())):
            reasoned.add(m.group(1))
    found = []
    for m in LIMITED.finditer(code):
        name = next(g for g in m.groups() if g)
        args = arguments(code, m.end() - 1)
        index = LIMIT_ARGUMENT.get(name)
        if name == "wait_for":
            index = 1 if len(args) >= 2 else 0
        elif index is None:
            index = len(args) - 1
        line = code.count("\n", 0, m.start())
        if index < 0 or index >= len(args):
            if name in DEFAULT_SHORT and not said_why(lines, line):
                found.append((m.start(), f"{name}(…) without a limit (Qt's 5000 ms)"))
            continue
        if name == "tryAcquire" and len(args) < 2:
            continue
        expression = " ".join(code[args[index][0]:args[index][1]].split())
        ms = limit_ms(expression, constants)
        if ms is None or ms < 0 or ms >= STATE_WAIT_MS:
            continue
        if expression in reasoned or said_why(lines, line):
            continue
        found.append((m.start(), f"{name}(…) waits at most {ms} ms"))
    return found + helper_limits(code, text, shared_limits or {}, constants, reasoned)


def scan(root):
    """Every place found under root: (path, line, message)."""
    files = []
    for top in ("tests", "bench", "src"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    with open(path, errors="replace") as f:
                        files.append((top, os.path.relpath(path, root), f.read()))
    # The shared kit's helpers that answer a reason: they wait, by its convention.
    shared = set()
    for top, where, text in files:
        if top == "tests" and (where.startswith("tests/support/") or "/helpers/" in where):
            shared |= set(REASONED.findall(NOISE.sub(blank, text)))
    # The kit's waits with a limit among their parameters, which tests call as members (delegate.waitForOutcomes).
    shared_limits = {}
    for top, where, text in files:
        if top == "tests" and (where.startswith("tests/support/") or "/helpers/" in where):
            for name, (index, _) in limit_parameters(NOISE.sub(blank, text)).items():
                shared_limits.setdefault(name, (index, (0, None)))
    found = []
    for top, where, text in files:
        code = NOISE.sub(blank, text)
        spies = sorted(names_of(SPY, code))
        bare = [(BARE, "a bare assertion around a wait")]
        if spies:
            bare.append((re.compile(BARE_SPY.format(spies="|".join(spies))),
                         "a bare assertion around a signal spy's wait"))
        for pattern, what in bare:
            for m in pattern.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                found.append((where, line, f"{' '.join(m.group(0).split())}…: {what}"))
        if top == "src":
            continue  # the program asserts nothing on a helper's answer, and pauses in no test
        if top == "tests":
            for offset, helper in bool_waiters(code, shared):
                found.append((where, code.count("\n", 0, offset) + 1, f"{helper} waits and answers a plain bool"))
            for offset, pause in unexplained_pauses(code, text):
                message = pause if pause.startswith("nothingHappensFor") else (
                    f"{pause}(…) then an assertion: wait for the state, or show what does not happen with "
                    "test::nothingHappensFor(ms, \"what\", [&] { return what must not change; })")
                found.append((where, code.count("\n", 0, offset) + 1, message))
        for offset, what in short_limits(code, text, shared_limits):
            found.append((where, code.count("\n", 0, offset) + 1,
                          f"{what}: give it the default (test::kStateWaitMs), or say why not (// own limit: …)"))
    return found


# Each spelling the check must catch (True) or let pass (False), as a test file's body.
SELF_TEST = [
    ("bare EXPECT_TRUE", True, "TEST(A, B) { EXPECT_TRUE(waitUntil([] { return x; })); }"),
    ("bare in double parentheses", True, "TEST(A, B) { EXPECT_TRUE((waitUntil([] { return x; }))); }"),
    ("bare ASSERT_EQ(…, true)", True, "TEST(A, B) { ASSERT_EQ(test::waitUntil([] { return x; }), true); }"),
    ("bare EXPECT_EQ(true, …)", True, "TEST(A, B) { EXPECT_EQ(true, waitUntil([] { return x; })); }"),
    ("bare spy wait", True, "TEST(A, B) { QSignalSpy s(o, &O::f); ASSERT_TRUE(s.wait()); }"),
    ("processEventsFor, a comment", True,
     "TEST(A, B) {\n    // nothing more is sent\n    processEventsFor(300);\n    EXPECT_EQ(sent, 1);\n}"),
    ("a comment holding no", True,
     "TEST(A, B) {\n    // rows are not laid out at once: give them a moment\n    processEventsFor(300);\n"
     "    EXPECT_EQ(rows, 3);\n}"),
    ("QTest::qWait", True, "TEST(A, B) { QTest::qWait(100); EXPECT_EQ(n, 1); }"),
    ("QTest::qSleep", True, "TEST(A, B) { QTest::qSleep(100); EXPECT_EQ(n, 1); }"),
    ("usleep", True, "TEST(A, B) { usleep(100000); EXPECT_EQ(n, 1); }"),
    ("::usleep", True, "TEST(A, B) { ::usleep(100000); EXPECT_EQ(n, 1); }"),
    ("QThread::msleep", True, "TEST(A, B) { QThread::msleep(100); EXPECT_EQ(n, 1); }"),
    ("unqualified sleep_for", True, "using namespace std::this_thread;\n"
     "TEST(A, B) { sleep_for(100ms); EXPECT_EQ(n, 1); }"),
    ("this_thread::sleep_for", True, "TEST(A, B) { this_thread::sleep_for(100ms); EXPECT_EQ(n, 1); }"),
    ("a QEventLoop on a timer", True, "TEST(A, B) {\n    QEventLoop loop;\n"
     "    QTimer::singleShot(200, &loop, &QEventLoop::quit);\n    loop.exec();\n    EXPECT_EQ(n, 1);\n}"),
    ("processEvents(flags, ms)", True,
     "TEST(A, B) { QCoreApplication::processEvents(QEventLoop::AllEvents, 200); EXPECT_EQ(n, 1); }"),
    ("a pause, drainEvents, then an assertion", True,
     "TEST(A, B) { QThread::msleep(300); drainEvents(); EXPECT_EQ(n, 1); }"),
    ("a pause ending a loop's body", True, "TEST(A, B) {\n    for (int i = 0; i < 3; ++i) {\n"
     "        EXPECT_EQ(n, i);\n        send();\n        processEventsFor(100);\n    }\n}"),
    ("a pause ending a while (true) loop's body", True, "TEST(A, B) {\n    while (true) {\n"
     "        ASSERT_TRUE(ok());\n        QThread::msleep(10);\n    }\n}"),
    ("a pause ending a do loop's body", True, "TEST(A, B) {\n    do {\n"
     "        ASSERT_TRUE(ok());\n        QThread::msleep(10);\n    } while (more());\n}"),
    ("a pause ending the body of a loop that waits for its condition", False, "TEST(A, B) {\n"
     "    while (settled < kAll) {\n        ASSERT_TRUE(ok());\n        processEventsFor(10);\n    }\n}"),
    ("nothingHappensFor without what", True, "TEST(A, B) { test::nothingHappensFor(300, kWhat); EXPECT_EQ(n, 1); }"),
    ("nothingHappensFor with an empty what", True, 'TEST(A, B) { nothingHappensFor(300, ""); EXPECT_EQ(n, 1); }'),
    ("nothingHappensFor naming it, and what stays", False,
     'TEST(A, B) { test::nothingHappensFor(300, "a second send", [&] { return n == 1; }); EXPECT_EQ(n, 1); }'),
    ("nothingHappensFor keeping a named function's value", False,
     'TEST(A, B) { const auto sent = [&] { return n; };\n'
     '    test::nothingHappensFor(300, "a second send", sent); EXPECT_EQ(n, 1); }'),
    ("nothingHappensFor naming it, without what stays", True,
     'TEST(A, B) { test::nothingHappensFor(300, "a second send"); EXPECT_EQ(n, 1); }'),
    ("nothingHappensFor keeping a constant", True,
     'TEST(A, B) { test::nothingHappensFor(300, "a second send", [] { return true; }); EXPECT_EQ(n, 1); }'),
    ("a pause inside a helper", True,
     "void settle() { drainEvents(); processEventsFor(300); }\nTEST(A, B) { settle(); EXPECT_EQ(n, 1); }"),
    ("a pause inside a named lambda", True,
     "TEST(A, B) {\n    const auto settle = [] { QTest::qWait(200); };\n    settle();\n    EXPECT_EQ(n, 1);\n}"),
    ("a pause inside a helper of a helper", True, "void settle() { processEventsFor(300); }\n"
     "void settleTwice() { settle(); settle(); }\nTEST(A, B) { settleTwice(); EXPECT_EQ(n, 1); }"),
    ("a helper pausing as a step of its wait, then a wait", False, "void settle() {\n    while (!ready()) {\n"
     "        processEventsFor(10);\n    }\n}\nTEST(A, B) { settle(); EXPECT_EQ(n, 1); }"),
    ("a pause, then a helper of the file that waits", False,
     "bool ready() { return x; }\ntesting::AssertionResult signIn() { EXPECT_EVENTUALLY(done, true); return ok(); }\n"
     "TEST(A, B) { processEventsFor(300); const auto p = signIn(); ASSERT_TRUE(p); }"),
    ("a spy's wait by pointer, bare", True,
     "TEST(A, B) { auto spy = std::make_unique<QSignalSpy>(o, &O::f); ASSERT_TRUE(spy->wait(60000)); }"),
    ("a spy held by a raw pointer, bare", True,
     "TEST(A, B) { QSignalSpy *spy = new QSignalSpy(o, &O::f); EXPECT_TRUE(spy->wait(60000)); }"),
    ("a spy member made later, bare", True,
     "struct F { std::unique_ptr<QSignalSpy> missed; };\nTEST_F(F, B) { EXPECT_TRUE(missed->wait(60000)); }"),
    ("bare QTest::qWaitFor", True, "TEST(A, B) { EXPECT_TRUE(QTest::qWaitFor([&] { return x; }, 60000)); }"),
    ("QTest::qWaitFor with its own 5 s", True, "TEST(A, B) { if (!QTest::qWaitFor([&] { return x; })) return; }"),
    ("qWaitFor in a bool helper", True,
     "bool ready() { return QTest::qWaitFor([&] { return x; }, 60000); }\nTEST(A, B) { if (!ready()) return; }"),
    ("an elapsed-timer loop", True, "TEST(A, B) {\n    QElapsedTimer t;\n    t.start();\n"
     "    while (t.elapsed() < 300)\n        QCoreApplication::processEvents();\n    EXPECT_EQ(n, 1);\n}"),
    ("a deadline loop with a body", True, "TEST(A, B) {\n    QDeadlineTimer d(kStateWaitMs);\n"
     "    while (!d.hasExpired()) {\n        QCoreApplication::processEvents();\n    }\n    EXPECT_EQ(n, 1);\n}"),
    ("an elapsed-timer do loop", True, "TEST(A, B) {\n    QElapsedTimer t;\n    t.start();\n"
     "    do {\n        QCoreApplication::processEvents();\n    } while (t.elapsed() < 300);\n    EXPECT_EQ(n, 1);\n}"),
    ("a loop on a state under a timer", False, "TEST(A, B) {\n    QElapsedTimer t;\n    t.start();\n"
     "    while (!ready() && t.elapsed() < 60000)\n        QCoreApplication::processEvents();\n    EXPECT_EQ(n, 1);\n}"),
    ("a QEventLoop by pointer on a timer", True, "TEST(A, B) {\n    auto loop = std::make_unique<QEventLoop>();\n"
     "    QTimer::singleShot(200, loop.get(), &QEventLoop::quit);\n    loop->exec();\n    EXPECT_EQ(n, 1);\n}"),
    ("a raw QEventLoop pointer on a timer", True, "TEST(A, B) {\n    QEventLoop *loop = new QEventLoop;\n"
     "    QTimer::singleShot(200, loop, &QEventLoop::quit);\n    loop->exec();\n    EXPECT_EQ(n, 1);\n}"),
    ("a member's pause called as a member", True,
     "struct Peer {\n    void waitFor(int ms) { QTest::qWait(ms); }\n};\n"
     "TEST(A, B) {\n    Peer peer;\n    peer.waitFor(300);\n    EXPECT_EQ(n, 1);\n}"),
    ("a member's pause called by pointer", True,
     "struct Bed {\n    void settle() { processEventsFor(300); }\n};\n"
     "TEST(A, B) {\n    auto bed = std::make_unique<Bed>();\n    bed->settle();\n    EXPECT_EQ(n, 1);\n}"),
    ("a member wait with a short limit", True,
     "struct Recorder {\n    testing::AssertionResult waitFor(int state, const QString &host = {}, "
     "int ms = kStateWaitMs) const\n    { return test::waitFor(\"state\", [&] { return s; }, state, ms); }\n};\n"
     "TEST(A, B) { Recorder recorder; ASSERT_TRUE(recorder.waitFor(1, host, 20000)); }"),
    ("a member wait at the default", False,
     "struct Recorder {\n    testing::AssertionResult waitFor(int state, const QString &host = {}, "
     "int ms = kStateWaitMs) const\n    { return test::waitFor(\"state\", [&] { return s; }, state, ms); }\n};\n"
     "TEST(A, B) { Recorder recorder; ASSERT_TRUE(recorder.waitFor(1, host)); }"),
    ("a wait helper's short default", True,
     "class Server {\npublic:\n    testing::AssertionResult waitForRequests(int n, int timeoutMs = 15000) const;\n};"),
    ("a helper answering a reason with a short default", True,
     "class Sipp {\npublic:\n    testing::AssertionResult finish(int timeoutMs = 20000);\n};"),
    ("a kit's member wait with a short limit", True, {
        "tests/support/Kit.h": "class Delegate {\npublic:\n"
                               "    testing::AssertionResult waitForOutcomes(int n = 1, int timeoutMs = kStateWaitMs) const;\n};",
        "tests/case_test.cpp": "TEST(A, B) { Delegate delegate; ASSERT_TRUE(delegate.waitForOutcomes(1, 5000)); }"}),
    ("a length taken by a name like a limit's", False,
     "QByteArray toneWav(int ms) { return QByteArray(ms * 8, 0); }\nTEST(A, B) { EXPECT_EQ(toneWav(1000).size(), 8000); }"),
    ("a short QDeadlineTimer", True, "TEST(A, B) { const QDeadlineTimer deadline(20000); (void)deadline; }"),
    ("a QDeadlineTimer at the default", False,
     "TEST(A, B) { const QDeadlineTimer deadline(test::kStateWaitMs); (void)deadline; }"),
    ("a pause then a wait", False, "TEST(A, B) { processEventsFor(300); EXPECT_EVENTUALLY(n, 1); }"),
    ("a pause at the end of a loop with no assertion", False,
     "TEST(A, B) {\n    for (int i = 0; i < 3; ++i) {\n        send();\n        processEventsFor(100);\n    }\n}"),
    ("a short EVENTUALLY", True, "TEST(A, B) { EXPECT_EVENTUALLY(n, 1, 5000); }"),
    ("a short waitUntil", True, "TEST(A, B) { if (!waitUntil([] { return x; }, 2'000)) return; }"),
    ("a short waitFor", True, 'TEST(A, B) { EXPECT_TRUE(waitFor("n", [] { return n; }, 1, 10 * 1000)); }'),
    ("a short constant", True, "constexpr int kWait = 20000;\nTEST(A, B) { ASSERT_EVENTUALLY(n, 1, kWait); }"),
    ("a short process wait", True, "TEST(A, B) { ASSERT_TRUE(p.waitForStarted(10000)); }"),
    ("a short wait_for", True, "TEST(A, B) { cv.wait_for(lock, std::chrono::seconds(5), [] { return x; }); }"),
    ("qWaitForWindowExposed without a limit", True, "TEST(A, B) { ASSERT_TRUE(QTest::qWaitForWindowExposed(&w)); }"),
    ("the default", False, "TEST(A, B) { EXPECT_EVENTUALLY(n, 1); ASSERT_EVENTUALLY(m, 2, kStateWaitMs); }"),
    ("a long limit", False, "TEST(A, B) { EXPECT_EVENTUALLY(n, 1, 600000); }"),
    ("a short limit with its reason", False,
     "TEST(A, B) {\n    // own limit: a grace before the kill that follows\n    p.waitForFinished(2000);\n    p.kill();\n}"),
    ("a short constant with its reason", False, "// own limit: what a user notices\nconstexpr int kUser = 2000;\n"
     "TEST(A, B) { EXPECT_EVENTUALLY(n, 1, kUser); }"),
]


def self_test():
    import tempfile
    failed = 0
    for name, caught, body in SELF_TEST:
        with tempfile.TemporaryDirectory() as root:
            # A case is a test file's body, or files by their paths (the kit's beside a test's).
            for where, text in (body if isinstance(body, dict) else {"tests/case_test.cpp": body}).items():
                os.makedirs(os.path.dirname(os.path.join(root, where)), exist_ok=True)
                with open(os.path.join(root, where), "w") as f:
                    f.write(text + "\n")
            found = scan(root)
        if bool(found) != caught:
            failed += 1
            print(f"self-test: {name}: {'missed' if caught else 'flagged'}: {found or body}")
    print(f"check-test-waits self-test: {len(SELF_TEST) - failed} of {len(SELF_TEST)} spellings as expected")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    found = scan(ROOT)
    for where, line, message in found:
        print(f"{where}:{line}: {message}")
    if found:
        print(f"check-test-waits: {len(found)} place(s): a wait whose failure would say only \"false\" (use "
              "EXPECT_EVENTUALLY or ASSERT_EVENTUALLY around a wait, and let a helper that waits answer "
              "testing::AssertionResult; test::waitFor gives one), a fixed pause taken for a wait, or a wait "
              "with a shorter limit than the default (tests/support/TestKit.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
