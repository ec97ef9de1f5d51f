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
# Sets port to one that nothing listens on and this demo has not taken, from
# 19000-19999: below the ports the tests take (20000 up to the kernel's ephemeral ones,
# tests/support/freeport.h), which a test may have reserved and be about to bind, and
# apart from the system's defaults (18001, 18010-18012).
taken=" "
pick_port() {
    for _ in $(seq 1 200); do
        port=$((19000 + RANDOM % 1000))
        [[ $taken == *" $port "* ]] && continue
        if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
            taken+="$port "
            return
        fi
    done
    echo "no free port found" >&2
    exit 1
}
# Exit code 2: the daemon is not running yet; the work on disk is done and it reads it
# when it starts. While the trees are set up, no daemon of theirs runs: that is said once
# before, not after each command, and the first setup of a tree, which tells the default
# port, may meet another tree's daemon there, which refuses it (exit code 3).
setting_up=yes
client() {
    local station=$1 rc=0
    shift
    echo "  \$ ormixClient --root $folder/$station $*"
    "$folder/$station/bin/ormixClient" --root "$folder/$station" "$@" >"$folder/client.out" 2>"$folder/client.err" ||
        rc=$?
    if [[ -n $setting_up ]] && ((rc == 2 || rc == 3)); then
        sed -i '/Транспорт недоступен\|Транспорт отклонил подключение\|Транспорт этого дерева еще не запускался/d' \
            "$folder/client.err"
        rc=0
    fi
    # Only root works in these trees, at level 0 alone: what operators who are not root
    # would need and the folders of the other levels are not the demo's matter.
    sed -i '/в группе root: там работает только root/d; \#/data/[123]: созданы каталоги#d' "$folder/client.out"
    cat "$folder/client.err" >>"$folder/client.out"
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
    pick_port
    ipc[$station]=$port
    pick_port
    link[$station]=$port
    rm -rf "${folder:?}/$station" # a fresh tree each time: the set-up below is the demo
    cmake --install build --prefix "$folder/$station" >/dev/null
done
say "Installed: $folder/Alpha, $folder/Beta, $folder/Gamma"

say "Setting up with ormixClient (no daemon runs yet: each reads its settings when it starts):"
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
# Each link gets a key of its own, made at one end and taken at the other: at every
# connection both stations prove they hold it before either believes the other's name.
if ((EUID != 0)); then
    say "Keys for the links are root's to set: run the demo as root to see them (the links go without)."
fi
((EUID == 0)) && say "Keys for the links Alpha-Beta and Beta-Gamma (only root and the relay read them):"
((EUID == 0)) && for pair in Alpha:Beta Beta:Gamma; do
    one=${pair%%:*} other=${pair##*:}
    client "$one" abonent key "$other" --new "$folder/$one-$other.key"
    client "$other" abonent key "$one" "$folder/$one-$other.key"
    rm -f "$folder/$one-$other.key"
done
client Alpha abonents

setting_up=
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
