#!/usr/bin/env bash
# Start-up of the program beside psi-plus, the fastest Linux chat client measured here, under one Xvfb, in one
# interleaved run (Tarnel signed out, psi-plus, Tarnel signed in, …) so all see the same machine load:
# - signed out: a fresh home; time from process start to its first window mapped (the sign-in screen);
# - signed in: a copy of a home in which the demo site (tests/support/site/, running throughout on loopback)
#   has signed its demo account in; time to the first window mapped (the main window's frame, connecting) and
#   to the main window filled (the main screen painted: the program logs "main window filled");
# - psi-plus: a fresh home, its first window;
# and resident memory 10 s after each start.
#   bench/startup/startup.sh [runs=5] [program=build/src/app/tarnel] [site=build/tests/support/site/tarnel_demo_site]
# Goals: first window mapped ≤ 0.5× psi-plus's time, signed out and signed in; RSS at the sign-in screen
# ≤ 0.6× psi-plus's; main window filled ≤ 1.0× psi-plus's first window; signed-in RSS ≤ 130 MiB.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-5}
TARNEL=${2:-build/src/app/tarnel}
SITE=${3:-build/tests/support/site/tarnel_demo_site}
RSS_AFTER=${RSS_AFTER:-10}
command -v psi-plus >/dev/null || { echo "psi-plus is not installed (make deps)"; exit 1; }
[ -x "$TARNEL" ] || { echo "$TARNEL is not built (make build)"; exit 1; }
[ -x "$SITE" ] || { echo "$SITE is not built (make build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${site:-}" "${xvfb:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -o "$work/first_map" bench/startup/first_map.c -lX11

exec 3<> "$work/displayfd" || true
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")"
export QT_QPA_PLATFORM=xcb

in_home() { # home, command...: runs the command with HOME and the XDG folders in that home
  local home=$1; shift
  env -u TARNEL_HOME HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" "$@"
}

# The signed-in home: the demo site prepares it and signs its account in, then keeps serving it.
signed_in=$work/signed-in
mkdir -m 700 "$signed_in"
in_home "$signed_in" "$SITE" --sign-in-client --state-file "$work/site.json" --panel-port 0 \
  >"$work/site.out" 2>"$work/site.log" &
site=$!
for _ in $(seq 1200); do
  [ -s "$work/site.json" ] && break
  kill -0 "$site" 2>/dev/null || { echo "the demo site did not start:"; tail -n 20 "$work/site.log"; exit 1; }
  sleep 0.1
done
[ -s "$work/site.json" ] || { echo "the demo site did not get ready within two minutes"; exit 1; }

run() { # name, home template (empty: a fresh home), command...
  local name=$1 template=$2; shift 2
  local home; home=$(mktemp -d "$work/home.XXXX")
  [ -z "$template" ] || cp -a "$template/." "$home/"
  in_home "$home" "$work/first_map" "$RSS_AFTER" "$@" 2>/dev/null | sed "s/^/$name /"
}

results="$work/results"
for i in $(seq "$RUNS"); do
  run tarnel "" "$TARNEL" >> "$results"
  run psi-plus "" psi-plus >> "$results"
  FIRST_MAP_MARK="main window filled" run tarnel-signed-in "$signed_in" "$TARNEL" >> "$results"
done

echo "runs: $RUNS each, interleaved; first window mapped and main window filled (ms), RSS after ${RSS_AFTER} s (MiB)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    kv = dict(f.split("=") for f in fields)
    rows.setdefault(name, []).append(
        (float(kv["first_map_ms"]), int(kv["rss_kib"]) / 1024, float(kv.get("mark_ms", "-1"))))
med = {}
for name, values in rows.items():
    t = statistics.median(v[0] for v in values)
    m = statistics.median(v[1] for v in values)
    f = statistics.median(v[2] for v in values) if all(v[2] >= 0 for v in values) else None
    med[name] = (t, m, f)
    filled = f"  filled {f:7.1f} ms" if f is not None else ""
    print(f"{name:16s} first window {t:7.1f} ms{filled}  RSS {m:6.1f} MiB  "
          f"(starts: {', '.join(f'{v[0]:.0f}' for v in values)} ms"
          + (f"; filled: {', '.join(f'{v[2]:.0f}' for v in values)} ms" if name == "tarnel-signed-in" else "") + ")")
if "psi-plus" in med:
    p = med["psi-plus"]
    if "tarnel" in med:
        print(f"signed out / psi-plus: first window {med['tarnel'][0] / p[0]:.2f}x (goal <= 0.50x), "
              f"memory {med['tarnel'][1] / p[1]:.2f}x (goal <= 0.60x)")
    if "tarnel-signed-in" in med:
        s = med["tarnel-signed-in"]
        print(f"signed in / psi-plus: first window {s[0] / p[0]:.2f}x (goal <= 0.50x)"
              + (f", main window filled {s[2] / p[0]:.2f}x (goal <= 1.00x)" if s[2] is not None else
                 ", main window filled: not seen in every start")
              + f"; signed-in RSS {s[1]:.1f} MiB (goal <= 130)")
PY
