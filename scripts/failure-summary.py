#!/usr/bin/env python3
"""After a failed ctest run: each failed test's assertions and the failed cases' names, read from ctest's log, so
they are the last lines of the run's output (a long test's output is otherwise cut in the middle by whatever
shows only the head and the tail of the run).

    scripts/failure-summary.py <build folder>
"""
import os
import re
import sys

log = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
if not os.path.exists(log):
    sys.exit(0)
name, lines, shown = None, [], 0
start = re.compile(r"^\d+/\d+ Testing: (\S+)")
for line in open(log, errors="replace"):
    line = line.rstrip("\n")
    m = start.match(line)
    if m:
        name, lines = m.group(1), []
        continue
    if name is None:
        continue
    if line.startswith("Test Failed") or line.startswith("Test Passed"):
        if line.startswith("Test Failed"):
            shown += 1
            print(f"\n==== {name}: what failed")
            keep = 0
            for text in lines:
                if ": Failure" in text or "[  FAILED  ]" in text or "Timeout" in text or "terminate called" in text \
                        or "Sanitizer" in text or "Segmentation" in text or "Aborted" in text:
                    keep = 12 if ": Failure" in text else 1
                if keep:
                    print(f"  {text[:300]}")
                    keep -= 1
            print("  last lines:")
            for text in lines[-6:]:
                print(f"  {text[:300]}")
        name = None
        continue
    lines.append(line)
if shown:
    print(f"\n{shown} failed test program(s) summarised above")
