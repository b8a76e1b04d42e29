#!/usr/bin/env bash
# A compiler and linker launcher that logs each step's CPU time (user + system) and its output file to
# $TIMED_LOG, one "seconds<TAB>output" line per step, then runs the step. Configure a build with it as the
# compiler launcher (in place of ccache) and the linker launcher:
#   cmake -S . -B build-timed -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BENCH=OFF \
#     -DCCACHE_PROGRAM=$PWD/scripts/timed-step.sh -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/timed-step.sh
#   TIMED_LOG=$PWD/steps.log cmake --build build-timed -j2 --target <targets>
#   scripts/build-costs.py --timed steps.log
# Unlike a .ninja_log's wall times, these figures do not grow with the machine's queue.
set -u
out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
if [ -z "${TIMED_LOG:-}" ]; then exec "$@"; fi
times=$(mktemp)
/usr/bin/time -f "%U %S" -o "$times" "$@"
rc=$?
read -r user sys <"$times"
rm -f "$times"
printf '%.2f\t%s\n' "$(echo "$user + $sys" | bc)" "$out" >>"$TIMED_LOG"
exit $rc
