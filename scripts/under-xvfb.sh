#!/usr/bin/env bash
# Runs a program on a virtual X display (Xvfb) of its own, for a machine without a display: `make run` and
# `make demo` there. Nobody sees that display; this says which it is, how to look at it and how to stop it.
#   scripts/under-xvfb.sh PROGRAM [ARG...]
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  echo "no display: Tarnel runs on the virtual display $DISPLAY (Xvfb), where nobody sees it. To look at it:"
  echo "  a picture: DISPLAY=$DISPLAY import -window root shot.png  (ImageMagick)"
  echo "  live: a VNC server of your own on that display, e.g. x11vnc -display $DISPLAY -localhost, then a VNC viewer"
  echo "  or run it where there is a display (a desktop, or ssh -X)."
  echo "Ctrl+C in this terminal stops Tarnel, and the virtual display with it."
  exec "$@"' under-xvfb "$@"
