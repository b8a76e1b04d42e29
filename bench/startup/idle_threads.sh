#!/usr/bin/env bash
# Where an idle signed-in program spends its CPU: the program started signed in against the demo site (as
# startup.sh's "tarnel-idle" row), left alone for WAIT seconds (70 by default: the site's extension 2003 rings
# it once and the call times out after a minute), then every thread's CPU time and wake-ups (voluntary
# context switches: the sleeps it ended) over the next SPAN seconds (30), and the whole process's CPU as a
# share of one core, and the resident memory at the end.
#   bench/startup/idle_threads.sh [program=build/src/app/tarnel] [site=build/tests/support/site/tarnel_demo_site]
# Goal: the whole process ≤ 0.3 % of a core.
set -euo pipefail
cd "$(dirname "$0")/../.."
TARNEL=${1:-build/src/app/tarnel}
SITE=${2:-build/tests/support/site/tarnel_demo_site}
WAIT=${WAIT:-70}
SPAN=${SPAN:-30}
[ -x "$TARNEL" ] || { echo "$TARNEL is not built (make build)"; exit 1; }
[ -x "$SITE" ] || { echo "$SITE is not built (make build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${program:-}" "${site:-}" "${xvfb:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/display.sh"
start_xvfb

. "$(dirname "$0")/demo-site.sh"

home=$work/home
mkdir -m 700 "$home"
start_demo_site "$home"

in_home "$home" "$TARNEL" >"$work/program.log" 2>&1 &
program=$!
sleep "$WAIT"
kill -0 "$program" 2>/dev/null || { echo "the program ended:"; tail -n 20 "$work/program.log"; exit 1; }

sample() { # pid: "tid name cpu-ns switches" per thread (schedstat: time on a CPU in ns)
  for t in /proc/"$1"/task/*; do
    [ -r "$t/schedstat" ] || continue
    local tid=${t##*/} name ns sw
    name=$(tr ' ' '_' < "$t/comm")
    ns=$(cut -d' ' -f1 "$t/schedstat")
    sw=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")
    echo "$tid $name $ns $sw"
  done
}
sample "$program" > "$work/before"
sleep "$SPAN"
sample "$program" > "$work/after"
rss_kib=$(awk '/^VmRSS/ {print $2}' /proc/"$program"/status)
python3 - "$work/before" "$work/after" "$SPAN" "$rss_kib" <<'PY'
import sys
before = {l.split()[0]: l.split() for l in open(sys.argv[1])}
after = {l.split()[0]: l.split() for l in open(sys.argv[2])}
span = float(sys.argv[3])
rows, total = [], 0.0
for tid, (t, name, ticks, sw) in after.items():
    b = before.get(tid, [tid, name, "0", "0"])
    cpu = (int(ticks) - int(b[2])) / 1e6
    wakes = (int(sw) - int(b[3])) / span
    total += cpu
    if cpu > 0 or wakes >= 0.1:
        rows.append((cpu, wakes, name, tid))
for cpu, wakes, name, tid in sorted(rows, reverse=True):
    print(f"{name:24s} {tid:>8s}  CPU {cpu:7.1f} ms  {wakes:6.1f} wakes/s")
print(f"whole process: {total:.0f} ms in {span:.0f} s = {100 * total / (span * 1000):.2f} % of a core")
print(f"RSS at the end: {int(sys.argv[4]) / 1024:.1f} MiB")
PY
