#!/usr/bin/env bash
# `./run demo`: three workstations on this machine, installed under demo/ and set up with
# ormixClient alone. Alpha sends a file to Gamma, which it reaches only through Beta;
# the statuses come back to Alpha. Every daemon is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-demo}
stations=(Alpha Beta Gamma)
pids=()

say() { echo "$*"; }
# Picks a port nothing listens on, from a range apart from the system's defaults and
# below the kernel's ephemeral ports, which any outgoing connection may take meanwhile.
free_port() {
    local port low=32768
    [[ -r /proc/sys/net/ipv4/ip_local_port_range ]] && read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    ((low > 21000)) || low=32768
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % (low - 20000)))
        if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    echo "no free port found" >&2
    exit 1
}
# Exit code 2: the daemon is not running yet; the work on disk is done and it reads it
# when it starts.
client() {
    local station=$1 rc=0
    shift
    echo "  \$ ormixClient --root $folder/$station $*"
    "$folder/$station/bin/ormixClient" --root "$folder/$station" "$@" >"$folder/client.out" 2>&1 || rc=$?
    sed 's/^/    /' "$folder/client.out"
    if ((rc != 0 && rc != 2)); then
        say "The demo stopped: ormixClient ended with $rc."
        exit 1
    fi
}
cleanup() {
    for station in "${stations[@]}"; do
        [[ -x "$folder/$station/bin/ormixClient" ]] &&
            "$folder/$station/bin/ormixClient" --root "$folder/$station" stop >/dev/null 2>&1 || true
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

declare -A ipc link
for station in "${stations[@]}"; do
    ipc[$station]=$(free_port)
    link[$station]=$(free_port)
    while [[ "${link[$station]}" == "${ipc[$station]}" ]]; do link[$station]=$(free_port); done
    rm -rf "${folder:?}/$station" # a fresh tree each time: the set-up below is the demo
    cmake --install build --prefix "$folder/$station" >/dev/null
done
say "Installed: $folder/Alpha, $folder/Beta, $folder/Gamma"

say "Setting up with ormixClient:"
for station in "${stations[@]}"; do
    client "$station" setup --name "$station" --ipc-port "${ipc[$station]}"
    client "$station" channel ip port "${link[$station]}"
    client "$station" channel-types ip on modem off line off
done
client Alpha abonent add Beta
client Alpha abonent ip Beta 127.0.0.1 "${link[Beta]}"
client Alpha abonent add Gamma Beta
client Beta abonent add Alpha
client Beta abonent ip Alpha 127.0.0.1 "${link[Alpha]}"
client Beta abonent add Gamma
client Beta abonent ip Gamma 127.0.0.1 "${link[Gamma]}"
client Gamma abonent add Beta
client Gamma abonent ip Beta 127.0.0.1 "${link[Beta]}"
client Gamma abonent add Alpha Beta
client Alpha abonents

for station in "${stations[@]}"; do
    (cd "$folder/$station" && exec bin/ormixRelay dev >>daemon.out 2>&1) &
    pids+=($!)
done
for station in "${stations[@]}"; do
    for _ in $(seq 1 100); do
        "$folder/$station/bin/ormixClient" --root "$folder/$station" channels >/dev/null 2>&1 && break
        sleep 0.2
    done
done
say "ormixRelay runs on all three (output in $folder/<station>/daemon.out, logs in data/0/log/)."

file="$folder/Привет из Alpha.txt"
head -c $((2 << 20)) /dev/urandom >"$file"
say "  \$ ormixClient --root $folder/Alpha send --to Gamma '$file'"
sent=$("$folder/Alpha/bin/ormixClient" --root "$folder/Alpha" send --to Gamma "$file" 2>/dev/null || true)
echo "$sent" | sed 's/^/    /'
id=$(echo "$sent" | awk '$1 == "Сообщение" { print $2; exit }')
[[ -n "$id" ]] || { say "The demo stopped: the message was not written."; exit 1; }

delivered=""
sent_at=$(date +%s%N)
for _ in $(seq 1 600); do
    if "$folder/Alpha/bin/ormixClient" --root "$folder/Alpha" status "$id" 2>/dev/null | grep -q "Доставлено"; then
        delivered=yes
        break
    fi
    sleep 0.2
done
[[ -n "$delivered" ]] || { say "The demo stopped: no delivery within two minutes; see the logs."; exit 1; }
say "Delivered to Gamma, status back at Alpha, $(( ($(date +%s%N) - sent_at) / 1000000 )) ms after the send."
client Alpha status "$id"
client Gamma input show "$id"
name=$(basename "$file")
input=$("$folder/Gamma/bin/ormixClient" --root "$folder/Gamma" input show "$id" | awk -v n="$name" 'index($0, n) && /^Вложение/ { sub(/^Вложение /, ""); sub(/ \([0-9]+ [^ )]+\)$/, ""); print }')
if cmp -s "$file" "$input"; then
    say "The file arrived at Gamma intact: $input"
else
    say "The file at Gamma differs from the one sent."
    exit 1
fi
say "Stopping the daemons."
