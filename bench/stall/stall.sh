#!/usr/bin/env bash
# The program's stalls along the daily paths: the built program against the demo site (tests/support/site/) with
# 20,000 people, two rooms of 10,000 messages with pictures, files and a 200,000-character message, 1,000 call
# logs and 3 voicemails, under Xvfb. A probe preloaded into the program (bench/stall/StallProbe.cpp) posts to
# its main thread every 4 ms and records how late each post runs, and walks the steps: start and sign in with
# every cache warm from two earlier runs, the main search, the phonebook (keystrokes, Refresh, add, edit, delete),
# the chat tab, a 10,000-message room, Show more, a message arriving, the gallery, the room's top, History and
# Clear All, a voicemail played, the preferences; a peer's burst of 10,000 texts at once into the open room (the
# site's --burst, fired by the probe) until every one is stored and shown. Per step: the worst and the
# 99th-percentile lateness (ms) and the machine's 1-minute load at its end.
#   bench/stall/stall.sh [runs=3] [build=build-bench]     (make stall builds what it needs and runs it)
# Goal: at load <= 2 no step's worst stall over 50 ms; at any load none over 100 ms.
# TARNEL_STALL_DUMP=1 lists the visible widgets after each step (for writing a step); KEEP=1 keeps the
# scratch folder (the homes, the program's and the site's logs, and run<n>.txt: each step's figures with its
# stretch on CLOCK_MONOTONIC and its stalls over 25 ms (start+ms), to cut a `perf record -k CLOCK_MONOTONIC -p
# <program>` profile to). STEPS=start walks only the start and the sign-in. PERF=1 (with KEEP=1) records each
# measured run that way, with call graphs and the threads' switches (what the main thread waited on), into
# perf<n>.data beside run<n>.txt. SAMPLE=1 (with KEEP=1) has the probe sample the main thread while its loop is held
# past 30 ms into samples<n>.txt; bench/stall/samples.py <file> names where it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-3}
BUILD=${2:-build-bench}
TARNEL=$BUILD/src/app/tarnel
SITE=$BUILD/tests/support/site/tarnel_demo_site
PROBE=$(pwd)/$BUILD/bench/libtarnel_stall_probe.so
for p in "$TARNEL" "$SITE" "$PROBE"; do
  [ -e "$p" ] || { echo "$p is not built (make stall builds it)"; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  kill "${site:-}" "${pulse:-}" "${xvfb:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
. bench/startup/display.sh
start_xvfb
. bench/startup/demo-site.sh

# Voicemail plays through a sound server: a private one whose speaker is a null sink, as `make demo` starts.
if command -v pulseaudio >/dev/null; then
  mkdir -m 700 "$work/pulse"
  XDG_RUNTIME_DIR=$work/pulse HOME=$work/pulse XDG_CONFIG_HOME=$work/pulse pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-level=error \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    --load="module-null-source source_name=bench_microphone" --load="module-null-sink sink_name=bench_speaker" \
    --load=module-always-sink 2>"$work/pulse.log" &
  pulse=$!
  for _ in $(seq 100); do [ -S "$work/pulse/native" ] && break; sleep 0.1; done
  export PULSE_SERVER=unix:$work/pulse/native
fi

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF

warm=$work/warm
mkdir -m 700 "$warm"
echo "starting the demo site (20,000 people, 2 x 10,000 messages, 1,000 call logs)"
start_demo_site "$warm" --people 20000 --room-messages 10000 --call-logs 1000 --burst 10000

run_program() { # home, steps, results file[, perf data[, samples file]]: the program with the probe, on a bus of its
  # own, at most 10 minutes
  local home=$1 steps=$2 out=$3 perf=()
  [ -n "${4:-}" ] && perf=(perf record -q -k CLOCK_MONOTONIC --call-graph dwarf,16384 -F 997 -e cpu-clock \
    -e sched:sched_switch -o "$4" --)
  ( in_home "$home" timeout 600 dbus-run-session --config-file="$work/bus.conf" -- \
      "${perf[@]}" env LD_PRELOAD="$PROBE" TARNEL_STALL_OUT="$out" TARNEL_STALL_STEPS="$steps" \
        TARNEL_STALL_SAMPLES="${5:-}" \
        TARNEL_STALL_BURST_PID="$site" TARNEL_STALL_BURST_LOG="$work/site.out" "$TARNEL" ) \
    >>"$work/program.log" 2>&1 || echo "the program ended with status $? (log: $work/program.log)"
}

# The earlier runs: the catch-up of both rooms, the phonebook's cache, the pictures and the gallery's files. A
# home's first sign-in takes the init reply (each conversation's last message); the rooms' 10,000-message backlog
# comes with the unread catch-up of a later sign-in, and the site serves it once. Hence two runs: the second signs
# in again, catches the backlog up and walks it. (Without it the backlog came only if the first run's chat stream
# happened to reconnect after its first second — when the program became active again after the panel server
# failed — and whichever home asked next got it: some measured runs then walked a 66-row room.)
echo "warming the caches"
run_program "$warm" warm "$work/warm.txt"
run_program "$warm" warm "$work/warm2.txt"
# Every measured run walks the same rooms only if the warm home holds their backlog.
python3 - "$warm/.local/share/Tarnel" 20000 <<'PY' || exit 1
import glob, os, sqlite3, sys
folder, wanted = sys.argv[1], int(sys.argv[2])
held = 0
for path in glob.glob(os.path.join(folder, "*")):
    if os.path.isfile(path) and open(path, "rb").read(16) == b"SQLite format 3\0":
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'QVMessage'").fetchone():
            held = max(held, db.execute("SELECT COUNT(*) FROM QVMessage").fetchone()[0])
        db.close()
if held < wanted:
    sys.exit(f"the warm-up stored {held} messages, not the rooms' {wanted}: the measured runs would walk other rooms")
PY

for i in $(seq "$RUNS"); do
  home=$work/run$i
  cp -a "$warm" "$home"
  run_program "$home" "${STEPS:-all}" "$work/run$i.txt" "${PERF:+$work/perf$i.data}" \
    "${SAMPLE:+$work/samples$i.txt}"
  echo "run $i done"
done

python3 - "$work" "$RUNS" <<'PY'
import statistics, sys, os
work, runs = sys.argv[1], int(sys.argv[2])
steps = {}
order = []
for i in range(1, runs + 1):
    path = os.path.join(work, f"run{i}.txt")
    if not os.path.exists(path):
        continue
    for line in open(path):
        name, *fields = line.rstrip("\n").split("\t")
        kv = dict(f.split("=", 1) for f in fields)
        if name not in steps:
            steps[name] = []
            order.append(name)
        steps[name].append(kv)
print(f"{'step':44s} {'worst ms (each run)':>26s} {'p99 ms':>8s} {'load':>11s}  note")
over50 = over100 = 0
for name in order:
    rows = steps[name]
    worst = [float(r["worst"]) for r in rows]
    p99 = statistics.median(float(r["p99"]) for r in rows)
    loads = [float(r["load"]) for r in rows]
    missing = any(r["missing"] == "1" for r in rows)
    note = "; ".join(sorted(set(r["note"] for r in rows if r["note"])))
    if missing:
        note = "NOT FOUND " + note
    for w, l in zip(worst, loads):
        over100 += w > 100
        over50 += w > 50 and l <= 2
    each = " / ".join(f"{w:.0f}" for w in worst)
    print(f"{name:44s} {each:>26s} {p99:8.1f} {min(loads):5.2f}-{max(loads):<5.2f}  {note[:60]}")
print(f"goal: no worst stall over 50 ms at load <= 2 ({over50} over), none over 100 ms at any load ({over100} over)")
PY
