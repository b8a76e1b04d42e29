#!/usr/bin/env bash
# Start-up of the program beside psi-plus, the fastest Linux chat client measured here, under one Xvfb, in one
# interleaved run (Tarnel signed out, psi-plus, Tarnel signed in, …) so all see the same machine load:
# - signed out: a fresh home; time from process start to its first window mapped (the sign-in screen);
# - signed in: a copy of a home in which the demo site (tests/support/site/, running throughout on loopback)
#   has signed its demo account in; time to the first window mapped (the main window's frame, connecting) and
#   to the main window filled (the main screen painted: the program logs "main window filled");
# - psi-plus: a fresh home, its first window;
# - bare: a bare Qt Widgets program (bench/startup/bare_window.cpp, a QMainWindow with a label, built here with
#   the same Qt), its first window: the floor of any Qt Widgets program on this machine;
# and resident memory 10 s after each start; beside each first window, the CPU time the program's threads had used
# by then (its own work, which the machine's load changes less than the times). First, unless IDLE_FOR=0, a
# signed-in start left alone for IDLE_FOR seconds (100 by default; the demo site's extension 2003 rings it once it is registered, and the
# call times out unanswered after a minute): its resident memory at the end and its CPU time over the last
# 30 s as a share of one core ("tarnel-idle").
#   bench/startup/startup.sh [runs=5] [program=build/src/app/tarnel] [site=build/tests/support/site/tarnel_demo_site]
# With BEFORE=<another build's program> its signed-out and signed-in starts join each round too ("before",
# "before-signed-in"), so that two builds are compared under the same load. Beside main window filled, the CPU
# time all the program's threads had used by then.
# Goals: first window mapped ≤ 1.25× the bare window's time, signed out and signed in; RSS at the sign-in
# screen ≤ 1.4× the bare window's; main window filled ≤ 0.75× psi-plus's first window; signed-in RSS ≤ 130 MiB;
# idle after a call rang ≤ 120 MiB and ≤ 0.3 % of a core.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-5}
TARNEL=${2:-build/src/app/tarnel}
SITE=${3:-build/tests/support/site/tarnel_demo_site}
RSS_AFTER=${RSS_AFTER:-10}
IDLE_FOR=${IDLE_FOR:-100}
command -v psi-plus >/dev/null || { echo "psi-plus is not installed (make deps)"; exit 1; }
[ -x "$TARNEL" ] || { echo "$TARNEL is not built (make build)"; exit 1; }
[ -x "$SITE" ] || { echo "$SITE is not built (make build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${site:-}" "${xvfb:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/display.sh"
build_probes

start_xvfb
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start"; exit 1; }

. "$(dirname "$0")/demo-site.sh"

# The signed-in home: the demo site prepares it and signs its account in, then keeps serving it.
signed_in=$work/signed-in
mkdir -m 700 "$signed_in"
start_demo_site "$signed_in"

# Each start has a deadline (first_map ends by RSS_AFTER + 60 s, and is itself ended 30 s after that): a program
# that never maps its window, or a display that stops answering, ends the bench with a message, never a wait.
run() { # name, home template (empty: a fresh home), command...
  local name=$1 template=$2; shift 2
  local home; home=$(mktemp -d "$work/home.XXXX")
  [ -z "$template" ] || cp -a "$template/." "$home/"
  local line
  if ! line=$(FIRST_MAP_DEADLINE=$((RSS_AFTER + 60)) timeout -k 5 $((RSS_AFTER + 90)) \
      bash -c '. bench/startup/demo-site.sh; in_home "$@"' in_home "$home" "$work/first_map" "$RSS_AFTER" "$@" \
      2>"$work/$name.err"); then
    echo "$name: no window within its deadline (${line:-no report}; $(tail -n 1 "$work/$name.err"))" >&2
    exit 1
  fi
  echo "$name $line"
}

results="$work/results"
# First, while the site's extension 2003 has not made its one call to the demo user yet.
if [ "$IDLE_FOR" -gt 30 ]; then
  FIRST_MAP_CPU_FROM=$((IDLE_FOR - 30)) RSS_AFTER=$IDLE_FOR run tarnel-idle "$signed_in" "$TARNEL" >> "$results"
fi
for i in $(seq "$RUNS"); do
  run tarnel "" "$TARNEL" >> "$results"
  run psi-plus "" psi-plus >> "$results"
  FIRST_MAP_MARK="main window filled" run tarnel-signed-in "$signed_in" "$TARNEL" >> "$results"
  run bare "" "$work/bare_window" >> "$results"
  if [ -n "${BEFORE:-}" ]; then
    run before "" "$BEFORE" >> "$results"
    FIRST_MAP_MARK="main window filled" run before-signed-in "$signed_in" "$BEFORE" >> "$results"
  fi
done

echo "runs: $RUNS each, interleaved; first window mapped and main window filled (ms), RSS after ${RSS_AFTER} s (MiB)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
idle = None
for line in open(sys.argv[1]):
    name, *fields = line.split()
    kv = dict(f.split("=") for f in fields)
    if name == "tarnel-idle":
        idle = (int(kv["rss_kib"]) / 1024, float(kv.get("cpu_pct", "-1")))
        continue
    rows.setdefault(name, []).append(
        (float(kv["first_map_ms"]), int(kv["rss_kib"]) / 1024, float(kv.get("mark_ms", "-1")),
         float(kv.get("map_cpu_ms", "-1")), float(kv.get("mark_cpu_ms", "-1"))))
med = {}
for name, values in rows.items():
    t = statistics.median(v[0] for v in values)
    m = statistics.median(v[1] for v in values)
    f = statistics.median(v[2] for v in values) if all(v[2] >= 0 for v in values) else None
    c = statistics.median(v[3] for v in values)
    fc = statistics.median(v[4] for v in values) if f is not None else None
    med[name] = (t, m, f, c, fc)
    filled = f"  filled {f:7.1f} ms (CPU {fc:6.1f} ms)" if f is not None else ""
    print(f"{name:16s} first window {t:7.1f} ms (CPU {c:6.1f} ms){filled}  RSS {m:6.1f} MiB  "
          f"(starts: {', '.join(f'{v[0]:.0f}' for v in values)} ms"
          + (f"; filled: {', '.join(f'{v[2]:.0f}' for v in values)} ms" if name.endswith("signed-in") else "") + ")")
p = med.get("psi-plus")
b = med.get("bare")
if b and "tarnel" in med:
    t = med["tarnel"]
    print(f"signed out / bare window: first window {t[0] / b[0]:.2f}x (goal <= 1.25x; CPU to it {t[3] / b[3]:.2f}x), "
          f"memory {t[1] / b[1]:.2f}x (goal <= 1.40x)")
if b and "tarnel-signed-in" in med:
    s = med["tarnel-signed-in"]
    print(f"signed in / bare window: first window {s[0] / b[0]:.2f}x (goal <= 1.25x; CPU to it {s[3] / b[3]:.2f}x)")
if b and "before" in med:
    o = med["before"]
    print(f"before, signed out / bare window: first window {o[0] / b[0]:.2f}x (CPU to it {o[3] / b[3]:.2f}x)")
if b and "before-signed-in" in med:
    o = med["before-signed-in"]
    print(f"before, signed in / bare window: first window {o[0] / b[0]:.2f}x (CPU to it {o[3] / b[3]:.2f}x)")
if p and "tarnel" in med:
    print(f"signed out / psi-plus: first window {med['tarnel'][0] / p[0]:.2f}x, memory {med['tarnel'][1] / p[1]:.2f}x")
if "tarnel-signed-in" in med:
    s = med["tarnel-signed-in"]
    print((f"signed in / psi-plus: first window {s[0] / p[0]:.2f}x" if p else "signed in:")
          + (f", main window filled {s[2] / p[0]:.2f}x (goal <= 0.75x)" if s[2] is not None and p else
             ", main window filled: not seen in every start")
          + f"; signed-in RSS {s[1]:.1f} MiB (goal <= 130)")
if "before-signed-in" in med and "tarnel-signed-in" in med:
    s, o = med["tarnel-signed-in"], med["before-signed-in"]
    if s[2] is not None and o[2] is not None:
        print(f"main window filled / before: {s[2] / o[2]:.2f}x (CPU to it {s[4] / o[4]:.2f}x)"
              + (f"; before / psi-plus: {o[2] / p[0]:.2f}x" if p else ""))
if idle:
    print(f"idle after a call rang: RSS {idle[0]:.1f} MiB (goal <= 120), CPU {idle[1]:.2f} % of a core (goal <= 0.3)")
PY
