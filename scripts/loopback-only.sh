#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, as on a machine offline:
#   scripts/loopback-only.sh COMMAND [ARG...]
# As root through unshare -n; otherwise in a user namespace of its own as well (unshare -rn).
set -euo pipefail
if [ "$(id -u)" = 0 ]; then flags=(-n); else flags=(-r -n); fi
exec unshare "${flags[@]}" bash -c 'ip link set lo up && exec "$@"' loopback-only "$@"
