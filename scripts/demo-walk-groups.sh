#!/usr/bin/env bash
# The big group's walk in `make demo`: the demo site with a group of 40,000 members new to the program's store
# (TARNEL_DEMO_GROUP_MEMBERS), the program started signed in by scripts/demo.sh under a window manager, and a probe
# preloaded into it (bench/stall/StallProbe.cpp, its "groups" steps) that measures how long the main loop is held
# and has the site's members send, one step at a time: an `updateGroup` command, 20 leave notices, a blanked title
# then 10 texts; after each, the site's Nora sends the demo user a text and the site says how long the program took
# to receipt it (it receipts a message once stored). Then the nameless group's row and room are opened. Each run
# starts from a home of its own, so the group is new to the store every time.
#   scripts/demo-walk-groups.sh [runs=2]         (make demo-walk-groups RUNS=2 builds what it needs and runs it)
# BUILD (build), MEMBERS (40000), PANEL_PORT (0: a free one, so it runs beside another demo; the program then goes
# without its panel server; 8443 gives it one). Without DISPLAY it starts an Xvfb of its own (1600x1000) with openbox; with
# DISPLAY it uses that display and its window manager. PICTURES=<folder> saves chat-big-group.png and
# chat-big-details.png of the last run there (docs/ keeps them); KEEP=1 keeps the scratch folder (each run's
# figures, the program's and the site's output and logs); SAMPLE=1 (with KEEP=1) has the probe sample the main
# thread while its loop is held past 30 ms, into samples<n>.txt there (bench/stall/samples.py <file> names where).
# STEPS=start-fails walks the probe's "start-fails" steps instead (the failed start told, chat started by itself,
# a text alone): with TARNEL_DEMO_INIT_FAILURES=500,stall the site fails the first starts. TARNEL_DEMO_EXTRA_GROUPS
# (200x2000,4x40000) puts the demo user in that many more groups.
# Goal: no step's worst stall over 100 ms, and every text receipted within a second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
RUNS=${1:-2}
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$root/$BUILD ;; esac
MEMBERS=${MEMBERS:-40000}
for p in "$BUILD/src/app/tarnel" "$BUILD/tests/support/site/tarnel_demo_site"; do
  [ -x "$p" ] || { echo "$p is not built (make demo-walk-groups builds it)"; exit 1; }
done

work=$(mktemp -d)
xvfb="" wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The probe links Qt alone: built here into the build folder, again when its source changed.
probe=$BUILD/demo-walk/stall_probe.so
if [ ! -e "$probe" ] || [ bench/stall/StallProbe.cpp -nt "$probe" ]; then
  mkdir -p "$(dirname "$probe")"
  # shellcheck disable=SC2046
  c++ -O2 -g -fPIC -shared -std=c++20 -o "$probe" bench/stall/StallProbe.cpp $(pkg-config --cflags --libs Qt6Widgets)
fi

if [ -z "${DISPLAY:-}" ]; then
  exec 3<>"$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/displayfd")"
  openbox >"$work/openbox.log" 2>&1 &
  wm=$!
  sleep 1
fi
export QT_QPA_PLATFORM=xcb

for i in $(seq "$RUNS"); do
  home=$work/home$i
  pictures=""
  [ "$i" = "$RUNS" ] && [ -n "${PICTURES:-}" ] && pictures=$(cd "$PICTURES" && pwd)
  cat >"$work/program$i" <<WRAP
#!/bin/sh
exec env LD_PRELOAD="$probe" TARNEL_STALL_OUT="$work/run$i.txt" TARNEL_STALL_STEPS=${STEPS:-groups} \
  TARNEL_STALL_SITE_STATE="$home/site.json" TARNEL_STALL_BURST_LOG="$work/demo$i.out" \
  TARNEL_STALL_PICTURES="$pictures" TARNEL_STALL_SAMPLES="${SAMPLE:+$work/samples$i.txt}" \
  "$BUILD/src/app/tarnel" "\$@"
WRAP
  chmod +x "$work/program$i"
  echo "run $i: the demo with a group of $MEMBERS members"
  TARNEL_DEMO_HOME=$home TARNEL_DEMO_SIGNED_IN=1 TARNEL_DEMO_PANEL_PORT=${PANEL_PORT:-0} TARNEL_DEMO_GROUP_MEMBERS=$MEMBERS \
    TARNEL_DEMO_PROGRAM=$work/program$i BUILD=$BUILD timeout 1200 ./scripts/demo.sh >"$work/demo$i.out" 2>&1 \
    || echo "run $i: the demo ended with status $? (output: $work/demo$i.out)"
done

python3 - "$work" "$RUNS" "$MEMBERS" <<'PY'
import os, re, sys
work, runs, members = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
steps, order = {}, []
for i in range(1, runs + 1):
    path = os.path.join(work, f"run{i}.txt")
    if not os.path.exists(path):
        print(f"run {i}: no figures")
        continue
    for line in open(path):
        name, *fields = line.rstrip("\n").split("\t")
        kv = dict(f.split("=", 1) for f in fields)
        if name not in steps:
            steps[name] = []
            order.append(name)
        steps[name].append(kv)
print(f"\n{members} members; per run: the main loop's worst stall (ms), and the text's delay (ms) after a group step")
print(f"{'step':48s} {'worst stall ms':>18s} {'text ms':>14s}  note")
missed = 0
for name in order:
    rows = steps[name]
    worst = [float(r["worst"]) for r in rows]
    texts = [re.search(r"text (\d+) ms", r["note"]) for r in rows]
    delays = [int(t.group(1)) if t else None for t in texts]
    missed += sum(w > 100 for w in worst) + sum(d is not None and d > 1000 for d in delays)
    missed += sum(r["missing"] == "1" or "not done" in r["note"] for r in rows)
    note = "; ".join(sorted(set(r["note"] for r in rows if r["note"] and not re.match(r"text \d+ ms$", r["note"]))))
    if any(r["missing"] == "1" for r in rows):
        note = "NOT FOUND " + note
    each_w = " / ".join(f"{w:.0f}" for w in worst)
    each_d = " / ".join("-" if d is None else str(d) for d in delays)
    print(f"{name:48s} {each_w:>18s} {each_d:>14s}  {note[:70]}")
print(f"goal: no stall over 100 ms, every text within 1,000 ms, every step done ({missed} missed)")
PY
