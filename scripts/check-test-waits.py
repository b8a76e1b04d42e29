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
3. a fixed pause (processEventsFor, QTest::qWait, a sleep) followed by a plain assertion before any wait: the
   state asserted may come later than the pause on a busy machine. Either the test waits for that state
   (EXPECT_EVENTUALLY), or the pause is there to show that nothing (more) happens, and its comment says so (on
   the pause's line or the comment lines right above it): it names what does not happen, with one of the words
   of NOTHING_WORDS.

What the third cannot tell apart: whether the asserted value is one that changes later at all (a value the
test set itself a line before is flagged like a reply from a server), and whether the comment is true. It sees
only the statements after the pause up to the first wait or the end of the block: a value read into a variable
after the pause and asserted further on, an assertion inside a helper the test calls, and a pause at the end of
a loop's body whose assertion is at the top of the next turn pass unseen.

    scripts/check-test-waits.py
"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
BARE = re.compile(r"\b(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\s*\(\s*!?\s*(?:::)?(?:tarnel::)?(?:test::)?waitUntil\s*\(")
# A signal spy's wait (it answers bool) asserted bare; the spies are the file's QSignalSpy variables.
BARE_SPY = r"\b(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\s*\(\s*!?\s*(?:{spies})\s*\.\s*wait\s*\("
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
PAUSE = re.compile(r"(?<![\w.>])(?:(?:tarnel::)?test::)?processEventsFor\s*\(|\bQTest::qWait\s*\(|"
                   r"\bQThread::(?:sleep|msleep|usleep)\s*\(|\bstd::this_thread::sleep_for\s*\(")
ASSERTION = re.compile(r"\b(?:EXPECT|ASSERT)_(?!EVENTUALLY\b)[A-Z_]+\s*\(")
AWAITED = re.compile(r"\b(?:EXPECT|ASSERT)_EVENTUALLY\s*\(|\b(?:waitUntil|waitFor\w*|qWait\w*|drainEvents|wait)\s*\(")
# A comment that says the pause shows that nothing (more) happens.
NOTHING_WORDS = re.compile(r"\b(?:nothing|never|no|not|none|nobody|stays?|still|keeps?|unchanged|ignored)\b|n't\b",
                           re.I)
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


def unexplained_pauses(code, text):
    """(offset, pause) of each fixed pause followed by a plain assertion before any wait, with no comment saying
    that it shows nothing happening."""
    lines = text.split("\n")
    found = []
    for m in PAUSE.finditer(code):
        if re.match(r"\s*void\b", code[code.rfind("\n", 0, m.start()) + 1:m.start()]):
            continue  # its definition
        at = statement_end(code, m.start())
        asserted = False
        while True:
            rest = code[at:]
            skip = len(rest) - len(rest.lstrip())
            at += skip
            if at >= len(code) or code[at] == "}":
                break  # the block ends
            end = statement_end(code, at)
            statement = code[at:end]
            wait = AWAITED.search(statement)
            assertion = ASSERTION.search(statement)
            if assertion and not wait:
                asserted = True
                break
            if wait or PAUSE.search(statement):
                break
            at = end
        if not asserted:
            continue
        line = code.count("\n", 0, m.start())
        # The pause's own comment: on its line, or the comment lines right above it.
        said = []
        above = line
        while above >= 0 and (above == line or lines[above].strip().startswith("//")):
            if "//" in lines[above]:
                said.append(lines[above][lines[above].find("//"):])
            above -= 1
        if not NOTHING_WORDS.search(" ".join(said)):
            found.append((m.start(), m.group(0).rstrip("( ")))
    return found


def main():
    files = []
    for top in ("tests", "bench", "src"):
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    with open(path, errors="replace") as f:
                        files.append((top, os.path.relpath(path, ROOT), f.read()))
    # The shared kit's helpers that answer a reason: they wait, by its convention.
    shared = set()
    for top, where, text in files:
        if top == "tests" and (where.startswith("tests/support/") or "/helpers/" in where):
            shared |= set(REASONED.findall(NOISE.sub(blank, text)))
    found = 0
    for top, where, text in files:
        spies = sorted(set(SPY.findall(text)))
        bare = [(BARE, "a bare assertion around a wait")]
        if spies:
            bare.append((re.compile(BARE_SPY.format(spies="|".join(spies))),
                         "a bare assertion around a signal spy's wait"))
        for pattern, what in bare:
            for m in pattern.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                print(f"{where}:{line}: {m.group(0).strip()}…: {what}")
                found += 1
        if top != "tests":
            continue  # the benchmarks and the program assert nothing on a helper's answer
        code = NOISE.sub(blank, text)
        for offset, helper in bool_waiters(code, shared):
            line = code.count("\n", 0, offset) + 1
            print(f"{where}:{line}: {helper} waits and answers a plain bool")
            found += 1
        for offset, pause in unexplained_pauses(code, text):
            line = code.count("\n", 0, offset) + 1
            print(f"{where}:{line}: {pause}(…) then an assertion: wait for the state, or say in a comment what "
                  "does not happen")
            found += 1
    if found:
        print(f"check-test-waits: {found} place(s): a wait whose failure would say only \"false\" (use "
              "EXPECT_EVENTUALLY or ASSERT_EVENTUALLY around a wait, and let a helper that waits answer "
              "testing::AssertionResult; test::waitFor gives one), or a fixed pause taken for a wait "
              "(tests/support/TestKit.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
