#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a while, a few at a time, and fails when one of them finds a
# crash, a leak or a failed check. Each target grows a corpus of its own in <build>/fuzz-runs/<target>/corpus,
# seeded from tests/fuzz/corpus/<target> (which stays as it is); what it found and its log are kept beside it.
#   scripts/fuzz.sh <fuzz build> <seconds per target> <targets at once>
# The targets in `longer` run that many times as long (they search a larger space: the SIP door's framing beside
# the library's, the library's parse time beside the door's estimate), and start first, so the whole run ends
# about when it would without them.
set -uo pipefail

longer="calling_sipdoor=4 calling_sipcost=3"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?fuzz build folder}
seconds=${2:-120}
jobs=${3:-4}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=$build/fuzz-runs
mkdir -p "$runs"

run_one() {
  local program=$1 seconds=$2 root=$3 runs=$4
  local name
  name=$(basename "$program" _fuzz)
  local dir=$runs/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  local corpora=("$dir/corpus")
  [ -d "$root/tests/fuzz/corpus/$name" ] && corpora+=("$root/tests/fuzz/corpus/$name")
  local status=0
  QT_QPA_PLATFORM=offscreen TARNEL_LOG_LEVEL=off "$program" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/" "${corpora[@]}" >"$dir/log" 2>&1 || status=$?
  local runs_done rate
  runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "ok     $name: ${runs_done:-?} inputs, ${rate:-?}/s"
  else
    echo "FAILED $name (exit $status): see $dir/log"
    tail -30 "$dir/log" | sed 's/^/    /'
  fi
  return "$status"
}
export -f run_one

programs=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
[ -n "$programs" ] || { echo "fuzz: no fuzz programs in $build/tests/fuzz" >&2; exit 1; }
echo "fuzz: $(echo "$programs" | wc -l) targets, ${seconds} s each (${longer// /, } times that), ${jobs} at once"
# "<seconds> <program>" a line, the longest first.
plan=$(for program in $programs; do
  name=$(basename "$program" _fuzz)
  times=1
  for entry in $longer; do [ "${entry%%=*}" = "$name" ] && times=${entry#*=}; done
  echo "$((seconds * times)) $program"
done | sort -s -k1,1nr)
echo "$plan" | xargs -P "$jobs" -L1 bash -c 'run_one "$4" "$3" "$1" "$2"' _ "$root" "$runs"
status=$?
[ "$status" -eq 0 ] && echo "fuzz: every target ran clean" || echo "fuzz: a target failed" >&2
exit "$status"
