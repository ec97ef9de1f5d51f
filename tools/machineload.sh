#!/bin/bash
# Runs a command beside the load of a busy developer's machine: 16 processes that spin,
# and a loop that adds and removes a system account, as another program would. The
# loop runs in a mount namespace over a copy of /etc, so the machine's accounts stay as
# they are (and the command never sees them change). Root only. Ends the load with the
# command and gives the command's exit code; prints the load average at the start and
# the end.
# Run from anywhere: tools/machineload.sh [--spinners N] command [arguments...]
set -euo pipefail
spinners=16
if [[ ${1:-} == --spinners ]]; then
    spinners=$2
    shift 2
fi
(($# > 0)) || { echo "usage: tools/machineload.sh [--spinners N] command [arguments...]" >&2; exit 2; }
((EUID == 0)) || { echo "tools/machineload.sh: run it as root" >&2; exit 2; }

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# Another program may add an account meanwhile: a temporary file of its may vanish
# under cp, which says so; the account files themselves are always there.
cp -a /etc "$scratch/etc" 2>/dev/null || true
[[ -s $scratch/etc/passwd && -s $scratch/etc/group ]] || { echo "tools/machineload.sh: /etc not copied" >&2; exit 2; }

for ((i = 0; i < spinners; ++i)); do
    sh -c 'while :; do :; done' &
    pids+=($!)
done
unshare --mount --propagation private sh -c '
    mount --bind "$0" /etc || exit 1
    while :; do
        useradd --system --no-create-home --no-log-init --shell /usr/sbin/nologin ormixload >/dev/null 2>&1
        userdel ormixload >/dev/null 2>&1
    done' "$scratch/etc" &
pids+=($!)

echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$@" || status=$?
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
