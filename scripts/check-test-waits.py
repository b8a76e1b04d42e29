#!/usr/bin/env python3
"""Prints every place in the tree's code where a failed wait would say only "false", and exits 1 when there is any:

1. a bare assertion around a wait (EXPECT_TRUE(waitUntil(…)), EXPECT_TRUE(test::waitUntil(…)) and the like, on
   one line or two): EXPECT_EVENTUALLY and ASSERT_EVENTUALLY (tests/support/TestKit.h) say what was awaited and
   what it last was;
2. a helper of the tests (a function, or a lambda given a name) that waits (calls waitUntil) and answers a plain
   bool: the assertions around it print only "false" when it runs out. It answers testing::AssertionResult
   instead (test::waitFor gives one that says what was awaited and what it last was), or hands its reason out
   through a QString pointer (why, error) as the starts of the peer programs do. A helper waits when it calls
   waitUntil or waitFor, a helper that answers testing::AssertionResult (the kit's and the file's own: they wait
   by the kit's convention), or another function of the same file that waits (RawCaller::call answered false
   when its waitForAnswer ran out);
3. a fixed pause followed by a plain assertion before any wait: the state asserted may come later than the
   pause on a busy machine. Either the test waits for that state (EXPECT_EVENTUALLY), or the pause is there to
   show that something does not happen, and then it is test::nothingHappensFor(ms, "what"), whose second
   argument, a string literal, names that thing; no comment stands in for it. A pause is processEventsFor,
   QTest::qWait, QTest::qSleep, a sleep of any spelling (QThread::sleep/msleep/usleep, usleep, sleep_for,
   sleep_until, qualified or not), QCoreApplication::processEvents(flags, ms) with a time, and a QEventLoop's
   exec() that a timer ends. The assertion may come after the pause in its block (drainEvents, which only runs
   what is queued, is no wait), or, for a pause that ends the body of a for or do loop or of a while (true), at
   the top of the loop's next turn (a while loop on a condition waits for it: its pause is a step of that wait);
4. a wait with a limit of its own under the default (test::kStateWaitMs): waitUntil, waitFor, EXPECT_EVENTUALLY,
   ASSERT_EVENTUALLY, QTest::qWaitForWindowExposed/Active (5 s unless told), QProcess's and the sockets'
   waitFor…, a condition's or future's wait_for, a semaphore's tryAcquire: on a busy machine a state takes longer
   than on a quiet one, and every wait gives it the same budget. A limit written as a number or as a constant of
   the file defined as one; a wait that keeps a shorter one says why in a comment starting "own limit:" on its
   line or the comment lines right above it (or above the constant's definition).

What the third cannot tell: whether the asserted value is one that changes later at all (a value the test set
itself a line before is flagged like a reply from a server), and whether what nothingHappensFor names is true.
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
BARE = re.compile(_BARE.format(call=r"waitUntil\s*\("))
# A signal spy's wait (it answers bool) asserted bare; the spies are the file's QSignalSpy variables.
BARE_SPY = _BARE.format(call=r"(?:{spies})\s*\.\s*wait\s*\(").replace("{{spies}}", "{spies}")
SPY = re.compile(r"\bQSignalSpy\s+([A-Za-z_]\w*)")
WAITS = re.compile(r"\bwaitUntil\s*\(")
# What a helper calls that waits, before the helpers of the tree that wait are known.
WAIT_CALLS = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?(?:waitUntil|waitFor)\s*\(")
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
EVENT_LOOP = re.compile(r"\bQEventLoop\s+([A-Za-z_]\w*)")
ASSERTION = re.compile(r"\b(?:EXPECT|ASSERT)_(?!EVENTUALLY\b)[A-Z_]+\s*\(")
AWAITED = re.compile(r"\b(?:EXPECT|ASSERT)_EVENTUALLY\s*\(|\b(?:waitUntil|waitFor\w*|qWaitFor\w*|wait)\s*\(")
# The waits with a limit of their own, and which argument (from 0; None: the last) is the limit; those whose
# limit may be left out and is then shorter than the default are flagged without one too.
LIMITED = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?(waitUntil|waitFor|EXPECT_EVENTUALLY|ASSERT_EVENTUALLY)\s*\(|"
                     r"\b(?:QTest::)?(qWaitForWindowExposed|qWaitForWindowActive)\s*\(|"
                     r"(?:\.|->)\s*(waitForFinished|waitForStarted|waitForConnected|waitForReadyRead|"
                     r"waitForBytesWritten|waitForNewConnection|waitForDisconnected|tryAcquire|wait_for)\s*\(")
LIMIT_ARGUMENT = {"waitUntil": 1, "waitFor": 3, "EXPECT_EVENTUALLY": 2, "ASSERT_EVENTUALLY": 2,
                  "qWaitForWindowExposed": 1, "qWaitForWindowActive": 1, "tryAcquire": 1}
DEFAULT_SHORT = {"qWaitForWindowExposed", "qWaitForWindowActive"}
STATE_WAIT_MS = 30000  # tests/support/TestKit.h, kStateWaitMs
OWN_LIMIT = re.compile(r"//\s*own limit:\s*\S")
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


def asserted_after(code, at, stop_at=None):
    """Whether a plain assertion comes after `at` in its block before any wait or pause; None when the block ends
    first (with the offset of its closing brace)."""
    while True:
        rest = code[at:]
        at += len(rest) - len(rest.lstrip())
        if at >= len(code) or code[at] == "}" or (stop_at is not None and at >= stop_at):
            return None, at
        end = statement_end(code, at)
        statement = code[at:end]
        wait = AWAITED.search(statement)
        assertion = ASSERTION.search(statement)
        if assertion and not wait:
            return True, at
        if wait or PAUSE.search(statement) or NOTHING.search(statement):
            return False, at
        at = end


def pauses(code):
    """(offset, end of its statement, name) of each fixed pause in code."""
    found = [(m.start(), m.group(0).split("(")[0].strip()) for m in PAUSE.finditer(code)]
    for loop in set(EVENT_LOOP.findall(code)):
        # Its exec() is a pause when a timer quits it: QTimer::singleShot(…, &loop, …) or a timer connected to it.
        if re.search(r"\bsingleShot\s*\([^;]*&\s*%s\b|\btimeout\b[^;]*&\s*%s\b" % (loop, loop), code):
            found += [(m.start(), loop + ".exec") for m in re.finditer(r"\b%s\s*\.\s*exec\s*\(" % loop, code)]
    out = []
    for offset, name in sorted(found):
        line_start = code.rfind("\n", 0, offset) + 1
        if re.match(r"\s*(?:void|bool|inline)\b", code[line_start:offset]):
            continue  # its definition
        out.append((offset, statement_end(code, offset), name))
    return out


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
    for offset, end, name in pauses(code):
        asserted, at = asserted_after(code, end)
        if asserted is None and at < len(code) and code[at] == "}":
            brace = block_start(code, at)
            if brace > 0 and is_loop_body(code, brace):
                asserted, _ = asserted_after(code, brace + 1, stop_at=offset)
        if asserted:
            found.append((offset, name))
    for m in NOTHING.finditer(code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        if re.match(r"\s*(?:void|bool|inline)\b", code[line_start:m.start()]):
            continue
        args = arguments(code, m.end() - 1)
        # The literal was blanked with the other noise: the argument's text is read from the source.
        what = text[args[1][0]:args[1][1]].strip() if len(args) == 2 else ""
        if not re.fullmatch(r'"[^"]*\w[^"]*\s[^"]*\w[^"]*"', what):
            found.append((m.start(), "nothingHappensFor without a string naming what does not happen"))
    return found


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


def short_limits(code, text):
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
    return found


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
    found = []
    for top, where, text in files:
        code = NOISE.sub(blank, text)
        spies = sorted(set(SPY.findall(code)))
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
                    "test::nothingHappensFor(ms, \"what\")")
                found.append((where, code.count("\n", 0, offset) + 1, message))
        for offset, what in short_limits(code, text):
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
    ("nothingHappensFor naming it", False,
     'TEST(A, B) { test::nothingHappensFor(300, "a second send"); EXPECT_EQ(n, 1); }'),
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
            os.makedirs(os.path.join(root, "tests"))
            with open(os.path.join(root, "tests", "case_test.cpp"), "w") as f:
                f.write(body + "\n")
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
