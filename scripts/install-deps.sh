#!/usr/bin/env bash
# Installs the Debian packages a use of the tree needs, by group:
#   build  building and running the program (`make run`): compilers, the libraries, what the program uses at
#          run time (the keychain, sound, the fonts its texts need, Xvfb for a machine without a display);
#   test   the tests' peers and tools (`make test`, `make demo`, `make pictures`, `make tsan`, `make asan`):
#          prosody, kamailio, SIPp, the address-book service, a private D-Bus, GoogleTest, openbox and fluxbox
#          (window managers with workspaces), clang (the check that the tree compiles under it);
#   bench  the benchmarks (`make bench`): Google Benchmark, psi-plus and the X tools the start-up bench
#          compares with, valgrind for its instruction counts;
#   fuzz   the fuzz build (`make fuzz`): clang with libFuzzer.
#   scripts/install-deps.sh [group...]   (no group: build; "all": every group)
# Idempotent and non-interactive; when everything is already present apt is not touched at all.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-positioning-dev libgl-dev libmp3lame-dev
  liblinphone-dev libmediastreamer-dev libbctoolbox-dev mediastreamer2-plugin-openh264
  # The SIP library's grammars (identity, CPIM, calendar), read at run time from /usr/share/belr/grammars.
  linphone-common
  libstrophe-dev libspdlog-dev libfmt-dev libphonenumber-dev libsqlite3-dev libssl-dev
  libpugixml-dev libebook1.2-dev
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  # The configuration builds the tests' programs unless TARNEL_TESTS=OFF, and needs GoogleTest's headers.
  libgtest-dev libgmock-dev
  xvfb xauth
  # The window manager's workspaces are read and changed over the X connection (libxcb).
  libxcb1-dev
  # The texts' letters and marks: the chat list's "📍 Location" and "📎", a locked room's "🔒".
  fonts-dejavu-core fonts-noto-color-emoji
  # Voice clips: recorded through Qt Multimedia from PulseAudio, encoded as AAC in MPEG-4 by FFmpeg's
  # libraries; played back by Qt Multimedia's GStreamer backend (qtdemux, avdec_aac).
  libavcodec-dev libavformat-dev libavutil-dev
  gstreamer1.0-pulseaudio gstreamer1.0-libav gstreamer1.0-plugins-good pulseaudio
)
TEST_PACKAGES=(
  prosody lua-unbound kamailio kamailio-tls-modules sip-tester evolution-data-server dbus-bin dbus-daemon
  sqlite3 openssl python3
  # Tests and the demo record from a PulseAudio null source.
  pulseaudio-utils
  # `make test` checks that the tree compiles under clang too (scripts/check-files-alone.py), as `make fuzz` needs.
  clang
  # Window managers with workspaces for the tests that need one (run on an Xvfb of the test's own): openbox, and
  # fluxbox, which gives every new window the keyboard unless the window takes none.
  openbox fluxbox
  # The accessibility bus's launcher and registry, which the screen-reader test listens on.
  at-spi2-core
)
BENCH_PACKAGES=(
  libbenchmark-dev psi-plus libx11-dev
  # The start-up bench's instruction counts (bench/startup/instructions.sh).
  valgrind
)
FUZZ_PACKAGES=(clang libclang-rt-14-dev lld)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)
PACKAGES=()
for group in "${groups[@]}"; do
  case $group in
    build) PACKAGES+=("${BUILD_PACKAGES[@]}") ;;
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    all) PACKAGES+=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}") ;;
    *) echo "install-deps: no group $group (build, test, bench, fuzz, all)" >&2; exit 2 ;;
  esac
done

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
