#!/usr/bin/env bash
# `make demo`: starts the demo platform site on loopback (tests/support/site/) and the program signed out, its
# sign-in form filled with the site's address and demo account. Both run with HOME and the XDG folders of a
# demo home (build/demo-home unless TARNEL_DEMO_HOME says otherwise), so the user's own settings stay as they
# are, and on a private session bus, so the desktop keychain is neither read nor written. Quitting the program
# stops the site and every peer it started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
site_program=$build/tests/support/site/tarnel_demo_site
# TARNEL_DEMO_PROGRAM: another program to run against the site (`make pictures` runs the screen pictures).
app_program=${TARNEL_DEMO_PROGRAM:-$build/src/app/tarnel}
for p in "$site_program" "$app_program"; do
  [ -x "$p" ] || { echo "demo: $p is missing; run make build first" >&2; exit 1; }
done

demo_home=${TARNEL_DEMO_HOME:-$build/demo-home}
mkdir -p "$demo_home"
chmod 700 "$demo_home"
demo_home=$(cd "$demo_home" && pwd)
# The display's and the sound server's cookies stay where the user's session keeps them.
real_home=${HOME:-}
if [ -z "${XAUTHORITY:-}" ] && [ -n "$real_home" ] && [ -f "$real_home/.Xauthority" ]; then
  export XAUTHORITY=$real_home/.Xauthority
fi
real_config=${XDG_CONFIG_HOME:-$real_home/.config}
if [ -z "${PULSE_COOKIE:-}" ] && [ -f "$real_config/pulse/cookie" ]; then
  export PULSE_COOKIE=$real_config/pulse/cookie
fi
# Voice clips need a microphone: without a reachable sound server (as under Xvfb) the demo starts a private
# PulseAudio whose microphone is a null source (it records silence) and whose speaker is a null sink.
pulse_pid=""
if command -v pulseaudio >/dev/null && ! pactl info >/dev/null 2>&1; then
  pulse_dir=$demo_home/pulse
  mkdir -p "$pulse_dir"
  chmod 700 "$pulse_dir"
  rm -f "$pulse_dir/native"
  XDG_RUNTIME_DIR=$pulse_dir HOME=$pulse_dir XDG_CONFIG_HOME=$pulse_dir pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-level=error \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native" \
    --load="module-null-source source_name=demo_microphone description=Demo_microphone" \
    --load="module-null-sink sink_name=demo_speaker" --load=module-always-sink 2>"$demo_home/pulse.log" &
  pulse_pid=$!
  for _ in $(seq 1 100); do [ -S "$pulse_dir/native" ] && break; sleep 0.1; done
  export PULSE_SERVER=unix:$pulse_dir/native
fi
export HOME=$demo_home
export XDG_CONFIG_HOME=$demo_home/.config
export XDG_DATA_HOME=$demo_home/.local/share
export XDG_CACHE_HOME=$demo_home/.cache
export XDG_STATE_HOME=$demo_home/.local/state
unset TARNEL_HOME

state=$demo_home/site.json
site_log=$demo_home/site.log
rm -f "$state"

# The site's own messages go to its log; what it prints when ready (address and credentials) to the terminal.
# TARNEL_DEMO_SIGNED_IN=1: the site also signs the demo account in (--sign-in-client), so the program starts
# at the main window.
site_args=(--state-file "$state" --configure-client)
[ "${TARNEL_DEMO_SIGNED_IN:-0}" = 1 ] && site_args+=(--sign-in-client)
# TARNEL_DEMO_PEOPLE=20000: a phonebook of that many people (the size it must stay smooth with).
[ -n "${TARNEL_DEMO_PEOPLE:-}" ] && site_args+=(--people "$TARNEL_DEMO_PEOPLE")
# TARNEL_DEMO_RESTRICTED=1: the demo account has no phonebook rights and may not change the call forward.
[ "${TARNEL_DEMO_RESTRICTED:-0}" = 1 ] && site_args+=(--restricted)
# TARNEL_DEMO_SIP_TLS=1: the demo account's SIP goes over TLS (kamailio's TLS port) instead of UDP.
[ "${TARNEL_DEMO_SIP_TLS:-0}" = 1 ] && site_args+=(--sip-tls)
# TARNEL_DEMO_ROOM_MESSAGES=10000: that many more messages in a conversation and the team room, with pictures,
# files and one of 200,000 characters; TARNEL_DEMO_CALL_LOGS=1000 (signed in): that many call logs.
[ -n "${TARNEL_DEMO_ROOM_MESSAGES:-}" ] && site_args+=(--room-messages "$TARNEL_DEMO_ROOM_MESSAGES")
[ -n "${TARNEL_DEMO_CALL_LOGS:-}" ] && site_args+=(--call-logs "$TARNEL_DEMO_CALL_LOGS")
# TARNEL_DEMO_PANEL_PORT=0: the panel server on a free port instead of the program's fixed 8443 (the program then
# goes without it), so a walk runs beside another demo.
[ -n "${TARNEL_DEMO_PANEL_PORT:-}" ] && site_args+=(--panel-port "$TARNEL_DEMO_PANEL_PORT")
# TARNEL_DEMO_GROUP_MEMBERS=40000: a further chat group, "All staff", of that many members, nearly all of them new
# to the program's store; 32 of them sit in its room and speak when the site is signalled (tarnel_demo_site --help).
[ -n "${TARNEL_DEMO_GROUP_MEMBERS:-}" ] && site_args+=(--group-members "$TARNEL_DEMO_GROUP_MEMBERS")
# TARNEL_DEMO_EXTRA_GROUPS=200x2000,4x40000: the demo user in that many further groups of those sizes.
[ -n "${TARNEL_DEMO_EXTRA_GROUPS:-}" ] && site_args+=(--extra-groups "$TARNEL_DEMO_EXTRA_GROUPS")
# TARNEL_DEMO_INIT_FAILURES=500,stall: the first chat start requests fail so (a server error, then no answer).
[ -n "${TARNEL_DEMO_INIT_FAILURES:-}" ] && site_args+=(--init-failures "$TARNEL_DEMO_INIT_FAILURES")
# TARNEL_DEMO_CONTROL=<socket>: the played extensions call, hang up and say their calls' states when a script
# asks there (tests/support/site/DemoSiteControl.h; scripts/demo-walk-calls.sh).
[ -n "${TARNEL_DEMO_CONTROL:-}" ] && site_args+=(--control "$TARNEL_DEMO_CONTROL")
"$site_program" "${site_args[@]}" 2>"$site_log" &
site_pid=$!
stop_site() {
  kill -TERM "$site_pid" 2>/dev/null || true
  wait "$site_pid" 2>/dev/null || true
  if [ -n "$pulse_pid" ]; then
    kill -TERM "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
}
trap stop_site EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 600); do
  [ -s "$state" ] && break
  if ! kill -0 "$site_pid" 2>/dev/null; then
    echo "demo: the site did not start; its log ($site_log) ends with:" >&2
    tail -n 20 "$site_log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$state" ] || { echo "demo: the site did not get ready within a minute (log: $site_log)" >&2; exit 1; }

# A bus of the program's own, without any service that could start on demand (no keychain, no address book).
bus_config=$demo_home/session-bus.conf
cat >"$bus_config" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

echo "Starting Tarnel (quit it to stop the site; program settings in $demo_home)"
run=(dbus-run-session --config-file="$bus_config" -- "$app_program")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  run=("$root/scripts/under-xvfb.sh" "${run[@]}")
fi
status=0
"${run[@]}" "$@" || status=$?
exit "$status"
