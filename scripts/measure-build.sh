#!/usr/bin/env bash
# Measures what a new machine spends compiling and linking the tree that `make test` builds: a fresh clone
# of the given commit (default HEAD), the compiler cache off, pinned to two cores like the CI machines.
# Prints the CPU seconds (user + system) and the wall time of the build step alone, with the load average at
# the start and end (the figures mean little on a busy machine). With NINJA_LOG=path the build's .ninja_log is
# kept there (scripts/build-costs.py sums it per target).
#   scripts/measure-build.sh [commit] [cores]     e.g. scripts/measure-build.sh HEAD 0,1
set -euo pipefail
commit=${1:-HEAD}
cores=${2:-0,1}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/src"
git -C "$work/src" checkout -q "$commit"
export CCACHE_DISABLE=1
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BENCH=OFF >/dev/null
jobs=$(( $(tr -cd , <<<"$cores" | wc -c) + 1 ))
load_start=$(cut -d' ' -f1 /proc/loadavg)
start=$(date +%s.%N)
/usr/bin/time -f "%U %S" -o "$work/cpu" taskset -c "$cores" cmake --build "$work/build" -j "$jobs" >/dev/null
end=$(date +%s.%N)
load_end=$(cut -d' ' -f1 /proc/loadavg)
read -r user sys <"$work/cpu"
if [ -n "${NINJA_LOG:-}" ]; then cp "$work/build/.ninja_log" "$NINJA_LOG"; fi
printf 'commit %s  cores %s  cpu %.0f s (user %.0f, sys %.0f)  wall %.0f s  load %s → %s\n' \
  "$(git -C "$work/src" rev-parse --short HEAD)" "$cores" "$(echo "$user + $sys" | bc)" "$user" "$sys" \
  "$(echo "$end - $start" | bc)" "$load_start" "$load_end"
