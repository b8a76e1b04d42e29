#!/usr/bin/env bash
# Instructions each program runs from its start to its first window mapped, signed out with a fresh home,
# counted by callgrind over all its threads (the dynamic loader included; the kernel's work, mapping and
# faulting in the libraries, is not): the start-up's own work as a figure the machine's load does not move,
# beside the wall and CPU times of startup.sh. Rows: the bare Qt window (bare_window.cpp), Tarnel, and with
# BEFORE=<another build's program> that build too; each with the dynamic loader's share (its start before main).
# Each is counted RUNS times (3 by default), interleaved, and the median is shown with the counts (now and then
# one run's count comes out far lower, its profile cut short: the median leaves it out).
# With SIGNED_IN=1 the signed-in starts are counted too ("tarnel-signed-in", "before-signed-in"): a copy of a home
# in which the demo site (run throughout, as in startup.sh) has signed its account in, to the first window mapped
# (the main window's frame, connecting).
#   bench/startup/instructions.sh [program=build/src/app/tarnel] [site=build/tests/support/site/tarnel_demo_site]
# With PROFILES=<folder>, each run's callgrind profile is kept there (<name>.<run>.callgrind) for
# callgrind_annotate --inclusive=yes, e.g. to see what runs under main and under the loader's _dl_init.
# Valgrind cannot read the debug information of this build's libraries, so it runs copies of the program and of
# the libraries beside it with their debug information stripped, found first through LD_LIBRARY_PATH.
set -euo pipefail
cd "$(dirname "$0")/../.."
TARNEL=${1:-build/src/app/tarnel}
SITE=${2:-build/tests/support/site/tarnel_demo_site}
command -v valgrind >/dev/null || { echo "valgrind is not installed (make deps)"; exit 1; }
[ -x "$TARNEL" ] || { echo "$TARNEL is not built (make build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${site:-}" "${xvfb:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/display.sh"
build_probes

start_xvfb

if [ -n "${SIGNED_IN:-}" ]; then
  [ -x "$SITE" ] || { echo "$SITE is not built (make build)"; exit 1; }
  . "$(dirname "$0")/demo-site.sh"
  signed_in=$work/signed-in
  mkdir -m 700 "$signed_in"
  start_demo_site "$signed_in"
fi

stripped() { # name, program: a copy of the program and the libraries beside it, without debug information
  local dir="$work/$1"
  mkdir "$dir"
  cp "$2" "$(dirname "$2")"/*.so "$dir/"
  strip --strip-debug "$dir"/*
  echo "$dir/$(basename "$2")"
}

count() { # name, program[, home template]: instructions to the first map, and those of the dynamic loader's start
  local name=$1 program=$2 home out
  home=$(mktemp -d "$work/home.XXXX")
  [ -z "${3:-}" ] || cp -a "$3/." "$home/"
  out="$work/$name.callgrind"
  env -u TARNEL_HOME HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" LD_LIBRARY_PATH="$(dirname "$program")" \
    FIRST_MAP_STOP=1 FIRST_MAP_GRACE=120 "$work/first_map" 600 valgrind --tool=callgrind --callgrind-out-file="$out.%p" "$program" \
    >/dev/null 2>&1 || true
  # One profile per process: a child forked on the way (D-Bus's attempt to start a session bus where there is
  # none) writes its own, counting from the fork; the program's is the largest.
  local file best=0 best_loader=0
  for file in "$out".*; do
    read -r total loader < <(callgrind_annotate --inclusive=yes "$file" 2>/dev/null | awk '
      /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /rtld.c:dl_main / && !loader { gsub(",", "", $1); loader = $1 }
      END { printf "%d %d\n", total, loader }')
    if [ "$total" -gt "$best" ]; then best=$total; best_loader=$loader; fi
  done
  if [ -n "${PROFILES:-}" ]; then
    mkdir -p "$PROFILES"
    for file in "$out".*; do
      read -r total < <(callgrind_annotate "$file" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
      [ "$total" != "$best" ] || cp "$file" "$PROFILES/$name.$(date +%s%N).callgrind"
    done
  fi
  rm -f "$out".*
  echo "$name $best $best_loader"
}

results="$work/results"
tarnel=$(stripped tarnel "$TARNEL")
[ -z "${BEFORE:-}" ] || before=$(stripped before "$BEFORE")
for _ in $(seq "${RUNS:-3}"); do
  count bare "$work/bare_window" >> "$results"
  count tarnel "$tarnel" >> "$results"
  [ -z "${BEFORE:-}" ] || count before "$before" >> "$results"
  if [ -n "${SIGNED_IN:-}" ]; then
    count tarnel-signed-in "$tarnel" "$signed_in" >> "$results"
    [ -z "${BEFORE:-}" ] || count before-signed-in "$before" "$signed_in" >> "$results"
  fi
done

echo "instructions from the start to the first window mapped (signed out with a fresh home, or signed in; callgrind, all threads)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    if line.strip():
        name, total, loader = line.split()
        rows.setdefault(name, []).append((int(total), int(loader)))
med = {name: (statistics.median(t for t, _ in v), statistics.median(l for _, l in v)) for name, v in rows.items()}
bare = med.get("bare", (0, 0))[0]
for name, (total, loader) in med.items():
    ratio = f"  {total / bare:.2f}x the bare window" if bare and name != "bare" else ""
    counts = ", ".join(f"{t / 1e6:.1f}" for t, _ in rows[name])
    print(f"{name:16s} {total / 1e6:8.1f} M (dynamic loader's start {loader / 1e6:6.1f} M){ratio}  (runs: {counts} M)")
PY
