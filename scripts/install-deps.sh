#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Tarnel needs.
# Idempotent and non-interactive; when everything is already present apt is not touched at all.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-positioning-dev libgl-dev libmp3lame-dev
  liblinphone-dev libmediastreamer-dev libbctoolbox-dev mediastreamer2-plugin-openh264
  libstrophe-dev libspdlog-dev libfmt-dev libphonenumber-dev libsqlite3-dev sqlite3 libssl-dev openssl
  libpugixml-dev libebook1.2-dev
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  prosody lua-unbound kamailio kamailio-tls-modules sip-tester evolution-data-server dbus-bin dbus-daemon
  xvfb xauth fonts-dejavu-core
  psi-plus libx11-dev
  # The start-up bench's instruction counts (bench/startup/instructions.sh).
  valgrind
  # Voice clips: recorded through Qt Multimedia from PulseAudio, encoded as AAC in MPEG-4 by FFmpeg's
  # libraries; played back by Qt Multimedia's GStreamer backend (qtdemux, avdec_aac). Tests and the demo
  # record from a PulseAudio null source.
  libavcodec-dev libavformat-dev libavutil-dev
  gstreamer1.0-pulseaudio gstreamer1.0-libav gstreamer1.0-plugins-good pulseaudio pulseaudio-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# No services should start on install; prosody and kamailio are started by the tests on their own ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
