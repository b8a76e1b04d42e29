# Sourced by the start-up benches: homes of their own and a demo site serving a signed-in account.
# Needs $work (a scratch folder) and $SITE (the demo site program).

in_home() { # home, command...: runs the command with HOME and the XDG folders in that home, as that process
  local home=$1; shift
  exec env -u TARNEL_HOME HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" "$@"
}

start_demo_site() { # home [site options...]: the site prepares it, signs its account in, then keeps serving it;
  # sets $site
  local home=$1; shift
  in_home "$home" "$SITE" --sign-in-client --state-file "$work/site.json" --panel-port 0 "$@" \
    >"$work/site.out" 2>"$work/site.log" &
  site=$!
  for _ in $(seq 1200); do
    [ -s "$work/site.json" ] && return 0
    kill -0 "$site" 2>/dev/null || { echo "the demo site did not start:"; tail -n 20 "$work/site.log"; exit 1; }
    sleep 0.1
  done
  echo "the demo site did not get ready within two minutes"
  exit 1
}
