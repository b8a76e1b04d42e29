#!/usr/bin/env python3
"""Prints every place in the tree's code that wraps a wait in a bare assertion (EXPECT_TRUE(waitUntil(…)) and
the like, on one line or two) and exits 1 when there is any. Such an assertion says only "false" when the wait
runs out; EXPECT_EVENTUALLY and ASSERT_EVENTUALLY (tests/support/TestKit.h) say what was awaited and what it
last was.

    scripts/check-test-waits.py
"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
BARE = re.compile(r"\b(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\s*\(\s*!?\s*(?:::)?(?:tarnel::test::)?waitUntil\s*\(")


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
                for m in BARE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"{os.path.relpath(path, ROOT)}:{line}: {m.group(0).strip()}…")
                    found += 1
    if found:
        print(f"check-test-waits: {found} bare assertion(s) around waitUntil: use EXPECT_EVENTUALLY or "
              "ASSERT_EVENTUALLY (tests/support/TestKit.h), which say what was awaited and what it last was",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
