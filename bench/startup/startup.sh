#!/usr/bin/env bash
# Start-up of the program beside psi-plus, the fastest Linux chat client measured here, under one Xvfb:
# time from process start to its first window mapped, and resident memory 10 s after start, in one interleaved
# run (Tarnel, psi-plus, Tarnel, …) so both see the same machine load. Each start gets a fresh home, so both
# start as on a new machine.
#   bench/startup/startup.sh [runs=5] [program=build/src/app/tarnel]
# Goal: Tarnel's medians at most 0.7× psi-plus's time and 0.6× its memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-5}
TARNEL=${2:-build/src/app/tarnel}
RSS_AFTER=${RSS_AFTER:-10}
command -v psi-plus >/dev/null || { echo "psi-plus is not installed (make deps)"; exit 1; }
[ -x "$TARNEL" ] || { echo "$TARNEL is not built (make build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -o "$work/first_map" bench/startup/first_map.c -lX11

exec 3<> "$work/displayfd" || true
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")"
export QT_QPA_PLATFORM=xcb

run() { # name, command...
  local name=$1; shift
  local home; home=$(mktemp -d "$work/home.XXXX")
  HOME="$home" TARNEL_HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "$work/first_map" "$RSS_AFTER" "$@" 2>/dev/null | sed "s/^/$name /"
}

results="$work/results"
for i in $(seq "$RUNS"); do
  run tarnel "$TARNEL" >> "$results"
  run psi-plus psi-plus >> "$results"
done

echo "runs: $RUNS each, interleaved; first window mapped (ms) and RSS after ${RSS_AFTER} s (MiB)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    kv = dict(f.split("=") for f in fields)
    rows.setdefault(name, []).append((float(kv["first_map_ms"]), int(kv["rss_kib"]) / 1024))
med = {}
for name, values in rows.items():
    t = statistics.median(v[0] for v in values)
    m = statistics.median(v[1] for v in values)
    med[name] = (t, m)
    print(f"{name:9s} first window {t:7.1f} ms  RSS {m:6.1f} MiB  "
          f"(starts: {', '.join(f'{v[0]:.0f}' for v in values)} ms)")
if "tarnel" in med and "psi-plus" in med:
    rt = med["tarnel"][0] / med["psi-plus"][0]
    rm = med["tarnel"][1] / med["psi-plus"][1]
    print(f"tarnel / psi-plus: time {rt:.2f}x (goal <= 0.70x), memory {rm:.2f}x (goal <= 0.60x)")
PY
