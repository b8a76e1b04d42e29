# Sourced by the start-up benches: a private X display, and the two small programs they time against.
# Needs $work (a scratch folder); the caller's EXIT trap kills "$xvfb".

build_probes() { # first_map (times a program's first window) and the bare Qt window, into $work
  cc -O2 -o "$work/first_map" bench/startup/first_map.c -lX11
  # shellcheck disable=SC2046
  c++ -O2 -fPIC -std=c++17 -o "$work/bare_window" bench/startup/bare_window.cpp $(pkg-config --cflags --libs Qt6Widgets)
}

start_xvfb() { # starts Xvfb on a free display and points DISPLAY at it; sets $xvfb
  exec 3<> "$work/displayfd" || true
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/displayfd")"
  export QT_QPA_PLATFORM=xcb
}
