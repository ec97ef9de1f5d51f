#!/usr/bin/env bash
# Used by ./run before anything else: says so and ends with 1 when the transport daemon
# of the installation tree ROOT already runs, or when another program holds the IPC
# port the daemon would listen on. A daemon started then would only fail to listen.
set -euo pipefail
root=${1:?usage: tools/running.sh ROOT}
[[ -d "$root/bin" ]] || exit 0
root=$(realpath "$root")
daemon="$root/bin/ormixRelay"
client="$root/bin/ormixClient"

# Ports/transportIpc of settings.ini, else the default.
port=
if [[ -f "$root/settings/settings.ini" ]]; then
    port=$(awk -F= '/^\[/ { section = $0 } section == "[Ports]" && $1 == "transportIpc" { print $2 }' \
               "$root/settings/settings.ini" | tr -d '\r ' | tail -n 1)
fi
port=${port:-18011}

# The shell's own test of one file against another, without a program started per
# process: a machine may run thousands.
pids=()
for exe in /proc/[0-9]*/exe; do
    if [[ "$exe" -ef "$daemon" ]]; then
        pid=${exe#/proc/}
        pids+=("${pid%/exe}")
    fi
done
if ((${#pids[@]})); then
    echo "ormixRelay already runs on this tree (port $port, pid ${pids[*]}); stop it with Ctrl+C in its" \
         "terminal or with: $client stop" >&2
    exit 1
fi
if command -v ss >/dev/null && [[ -n $(ss -Htln "sport = :$port" 2>/dev/null) ]]; then
    holder=$(ss -Htlnp "sport = :$port" 2>/dev/null | grep -o 'users:.*' | head -n 1 || true)
    echo "Port $port, where ormixRelay of this tree listens, is taken by another program${holder:+ ($holder)};" \
         "stop it, or give this tree another port: $client setup --ipc-port PORT" >&2
    exit 1
fi
