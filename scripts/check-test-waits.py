#!/usr/bin/env python3
"""Prints every place in the tree's code where a failed wait would say only "false", and exits 1 when there is any:

1. a bare assertion around a wait (EXPECT_TRUE(waitUntil(…)), EXPECT_TRUE(test::waitUntil(…)) and the like, on
   one line or two): EXPECT_EVENTUALLY and ASSERT_EVENTUALLY (tests/support/TestKit.h) say what was awaited and
   what it last was;
2. a helper of the tests (a function, or a lambda given a name) that waits (calls waitUntil) and answers a plain
   bool: the assertions around it print only "false" when it runs out. It answers testing::AssertionResult
   instead (test::waitFor gives one that says what was awaited and what it last was), or hands its reason out
   through a QString pointer (why, error) as the starts of the peer programs do.

    scripts/check-test-waits.py
"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
BARE = re.compile(r"\b(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\s*\(\s*!?\s*(?:::)?(?:tarnel::)?(?:test::)?waitUntil\s*\(")
WAITS = re.compile(r"\bwaitUntil\s*\(")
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


def bool_waiters(code):
    """(offset, name) of each helper that waits and answers a plain bool without a reason."""
    found = []
    for m in FUNCTION.finditer(code):
        if "QString *" in m.group(2) or "QString*" in m.group(2):
            continue
        if WAITS.search(code, m.end() - 1, body_end(code, m.end() - 1)):
            found.append((m.start(), m.group(1)))
    for m in LAMBDA.finditer(code):
        arrow = (m.group(3) or "").replace(" ", "")
        body = code[m.end() - 1:body_end(code, m.end() - 1)]
        if arrow == "->bool" and WAITS.search(body) or not arrow and RETURNS_WAIT.search(body):
            found.append((m.start(), m.group(1)))
    return found


def main():
    found = 0
    for top in ("tests", "bench", "src"):
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    text = f.read()
                where = os.path.relpath(path, ROOT)
                for m in BARE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"{where}:{line}: {m.group(0).strip()}…: a bare assertion around a wait")
                    found += 1
                if top != "tests":
                    continue  # the benchmarks and the program assert nothing on a helper's answer
                code = NOISE.sub(blank, text)
                for offset, helper in bool_waiters(code):
                    line = code.count("\n", 0, offset) + 1
                    print(f"{where}:{line}: {helper} waits and answers a plain bool")
                    found += 1
    if found:
        print(f"check-test-waits: {found} wait(s) whose failure would say only \"false\": use EXPECT_EVENTUALLY or "
              "ASSERT_EVENTUALLY around a wait, and let a helper that waits answer testing::AssertionResult "
              "(test::waitFor gives one) (tests/support/TestKit.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
