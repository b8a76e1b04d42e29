#!/usr/bin/env bash
# The calls walk in `make demo`, where the user is: the built program against the demo site on an X display of the
# walk's own (Xvfb, 1600x1000) managed by openbox with four workspaces, driven only through the X server's keyboard
# and mouse (XTest), so the window manager decides which window has the keyboard. Beside it runs another program
# (a window with nothing but a place to type). The site's extensions call, hang up and say their calls' states
# through its control socket; a witness preloaded into the program says what is on screen and never acts
# (tests/support/site/DemoSiteControl.h, DemoWalkWitness.cpp). Each round walks:
#   - 1101 held, 1103 streaming, Minimize (the mini window); typing in the chat composer (the second round: in the
#     other program); 1103 hangs up: the keyboard stays there, Mute is unchanged, no window moved, came up or went,
#     and every key typed before and after is in the field typed in;
#   - 1101 streaming, 1103 ringing: the key the ring window underlines for Hold and Answer, pressed where the
#     keyboard is, in the main window and in the mini window (after Minimize), holds 1101 (held on the wire, not
#     ended) and answers 1103; pressed in another program, it answers nothing;
#   - 1101 held, 1103 talking, Merge from the call list: Hang Up ends both within a second;
#   - before any click on a ring window, the keyboard is not in it; after each ring ends, no window underlines one
#     key on two shown controls;
#   - Phonebook > Add Contact, a name typed, Sign Out: it asks (Keep Editing keeps the form and its text); Ctrl+Q
#     the same.
# It prints each check and ends non-zero when one fails. Not part of `make test`.
#   scripts/demo-walk-calls.sh [--rounds N] [--pictures DIR] [--keep] [--door | --composer | --exits]
# --door walks the SIP door instead (scripts/demo-walk/door.py says what): a minute of costly requests a stranger
# sends through the site's proxy while colleagues call, and calls written in lawful forms the library reads only
# once the door has rewritten them. --composer walks undo after a long paste in the chat composer
# (scripts/demo-walk/composer.py). --exits walks the exits over typed text: a refused save, a group's name typed
# in the chat's sheet, a forwarding number saved from the question its page's Done, Escape or the window's close
# asks, a Sign Out over a Ctrl+Q's question, then Ctrl+Q quitting (scripts/demo-walk/exits.py).
# --pictures DIR: the mini window and the unsaved-text question are saved there (docs/: mini-window.png,
# unsaved-text-question.png). --keep: the scratch folder (logs, homes) stays. WALK_DISPLAY (:58) is the display,
# WALK_SCREEN (1600x1000) its size; TARNEL_DEMO_SIP_TLS=1 walks with the demo account's SIP over TLS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
display=${WALK_DISPLAY:-:58}
screen=${WALK_SCREEN:-1600x1000}
keep=0
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --pictures) args+=(--pictures "$(mkdir -p "$2" && cd "$2" && pwd)"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

# Everything the walk runs is built here, the witness too (neither `make test` nor `make demo` builds it); a
# fresh clone's build folder is configured first, with the peers the walk needs (openbox, Xvfb).
if [ ! -e "$build/build.ninja" ]; then
  make -C "$root" BUILD="$build" DEPS="build test" configure >&2
fi
if ! out=$(cmake --build "$build" -j "${JOBS:-4}" --target tarnel tarnel_demo_site tarnel_walk_witness 2>&1); then
  echo "$out" | tail -n 30 >&2
  echo "walk: the build failed (make build first)" >&2
  exit 1
fi
witness=$build/tests/support/site/libtarnel_walk_witness.so
[ -e "$witness" ] || { echo "walk: $witness was not built" >&2; exit 1; }
for tool in Xvfb openbox; do
  command -v $tool >/dev/null || { echo "walk: $tool is not installed (make deps installs it)" >&2; exit 1; }
done
if [ -e "/tmp/.X11-unix/X${display#:}" ]; then
  echo "walk: display $display is taken (WALK_DISPLAY names another)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
demo=""
cleanup() {
  # The demo first, as a whole (its own process group: the program, its bus, the site and the peers it started,
  # whatever the walk left running), then the window manager and the display; only what this started.
  if [ -n "$demo" ]; then
    kill -TERM -- "-$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then echo "walk: scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb "$display" -screen 0 "${screen}x24" -nolisten tcp -noreset 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
mkdir -p "$work/openbox"
cat >"$work/openbox/rc.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>4</number><firstdesk>1</firstdesk></desktops>
</openbox_config>
XML
DISPLAY=$display HOME=$work/openbox XDG_CONFIG_HOME=$work/openbox XDG_CACHE_HOME=$work/openbox \
  openbox --config-file "$work/openbox/rc.xml" 2>"$work/openbox.log" &
pids+=($!)

# The program with the witness preloaded (the site and the bus run without it).
cat >"$work/tarnel" <<SH
#!/bin/sh
LD_PRELOAD=$witness TARNEL_WALK_WITNESS=$work/witness.sock exec "$build/src/app/tarnel" "\$@"
SH
chmod +x "$work/tarnel"
# The panel server on a port of its own (the calls need none of it): the walk runs beside another demo.
DISPLAY=$display TARNEL_DEMO_HOME=$work/home TARNEL_DEMO_SIGNED_IN=1 TARNEL_DEMO_PANEL_PORT=0 TARNEL_DEMO_CONTROL=$work/site.sock \
  TARNEL_DEMO_PROGRAM=$work/tarnel BUILD=$build setsid "$root/scripts/demo.sh" >"$work/demo.log" 2>&1 &
demo=$!

status=0
python3 "$root/scripts/demo-walk/walk.py" --display "$display" --witness "$work/witness.sock" \
  --control "$work/site.sock" --scratch "$work" --demo-pid "$demo" "${args[@]}" || status=$?
if [ "$status" != 0 ]; then
  echo "walk: the demo's output ends with:"
  tail -n 15 "$work/demo.log" | sed 's/password: .*/password: (hidden)/'
fi
exit "$status"
