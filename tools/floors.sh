#!/bin/bash
# Checks that no source file includes a header of a floor above its own: each line of
# FLOORS is one floor, lowest first; folders on one line stand side by side and do not
# include each other. A file belongs to the longest folder listed that holds it.
# Prints every include that breaks the order and ends with 1 when there is one.
# Run from anywhere: tools/floors.sh
set -euo pipefail
cd "$(dirname "$0")/.."

FLOORS=(
    "platform"
    "common/files"
    "common/settings"
    "common/log"
    "common/ipc common/daemon common"
    "store"
    "transport/plugin"
    "transport/service"
    "transport/manager"
    "transport/protocol"
    "transport/ipc"
    "transport/daemon"
    "transport"
    "channels/com channels/ip"
    "channels/dedicated"
    "security/packets"
    "security"
    "security/logsreader utilities/widgets"
    "utilities/checkaccess utilities/routes utilities/help"
    "clientplugins"
    "clientplugins/serialports clientplugins/notification"
    "clientplugins/leased clientplugins/serial clientplugins/net"
    "client"
)

floorList=$(for i in "${!FLOORS[@]}"; do for f in ${FLOORS[$i]}; do echo "$f $i"; done; done)
tops=$(for f in ${FLOORS[*]}; do if [ -d "${f%%/*}" ]; then echo "${f%%/*}"; fi; done | sort -u)
# shellcheck disable=SC2086
sources=$(find $tops -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# shellcheck disable=SC2086
grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $sources | awk -v floors="$floorList" -v sources="$sources" '
    function areaOf(path,    dir, best, f) {
        dir = path; sub(/\/[^\/]*$/, "", dir)
        best = ""
        for (f in floor)
            if ((dir == f || index(dir, f "/") == 1) && length(f) > length(best))
                best = f
        return best
    }
    function dirOf(path,    d) { d = path; sub(/\/[^\/]*$/, "", d); return d }
    function baseOf(path,    b) { b = path; sub(/.*\//, "", b); return b }
    BEGIN {
        n = split(floors, lines, "\n")
        for (i = 1; i <= n; ++i) { split(lines[i], p, " "); floor[p[1]] = p[2] }
        n = split(sources, files, "\n")
        for (i = 1; i <= n; ++i) {
            b = baseOf(files[i])
            known = (b in headers)
            headers[b] = known ? headers[b] "\n" files[i] : files[i]
        }
        bad = 0
    }
    {
        file = $0; sub(/:.*/, "", file)
        name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
        b = baseOf(name)
        if (!(b in headers)) next   # Qt, the system or a generated file
        m = split(headers[b], candidates, "\n")
        target = candidates[1]
        for (i = 1; i <= m; ++i)
            if (dirOf(candidates[i]) == dirOf(file)) target = candidates[i]
        from = areaOf(file); to = areaOf(target)
        if (from == to || floor[to] < floor[from]) next
        printf "%s includes %s (%s is not below %s)\n", file, target, to, from
        bad = 1
    }
    END { exit bad }
'
echo "No include reaches a floor above its own."
