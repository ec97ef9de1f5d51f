#!/bin/bash
# Runs the whole suite as on a machine where the system is installed: the relay's account
# and unit made by `ormixRelay install`, and with --running that tree's guard and relay
# listening on the default ports. All of it happens in a mount namespace over a copy of
# /etc, so the machine keeps its accounts and units. Root only; build first.
# Run from anywhere: tools/installedsuite.sh [--running] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
running=
if [[ ${1:-} == --running ]]; then
    running=1
    shift
fi
if [[ -z ${ORMIX_INSTALLED_SUITE:-} ]]; then
    ((EUID == 0)) || { echo "tools/installedsuite.sh: run it as root" >&2; exit 2; }
    exec env ORMIX_INSTALLED_SUITE=1 unshare --mount --propagation private "$0" ${running:+--running} "$@"
fi

scratch=$(mktemp -d)
cleanup() {
    [[ -n $running ]] && pkill -f "$scratch/tree/bin/ormix" || true
    rm -rf "$scratch"
}
trap cleanup EXIT
cp -a /etc "$scratch/etc"
mount --bind "$scratch/etc" /etc
cmake --install build --prefix "$scratch/tree" >/dev/null
# 2: no daemon runs yet to be told.
"$scratch/tree/bin/ormixClient" setup >/dev/null || (($? == 2))
"$scratch/tree/bin/ormixRelay" install
if [[ -n $running ]]; then
    "$scratch/tree/bin/ormixGuard" dev >"$scratch/guard.out" 2>&1 &
    "$scratch/tree/bin/ormixRelay" dev >"$scratch/relay.out" 2>&1 &
    sleep 3
fi
ctest --test-dir build --timeout 600 -j"$(nproc)" "$@"
