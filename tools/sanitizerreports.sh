#!/bin/bash
# The folder where the processes of a sanitizer test run leave their reports.
#   tools/sanitizerreports.sh clear <folder>   empties it; every account may write there
#   tools/sanitizerreports.sh check <folder>   prints each report and ends with 1 when there is one
set -euo pipefail
action=$1
folder=$2
case "$action" in
clear)
    rm -rf "$folder"
    mkdir -p "$folder"
    chmod 1777 "$folder"
    ;;
check)
    reports=$(find "$folder" -type f | sort)
    if [ -z "$reports" ]; then
        echo "No sanitizer report."
        exit 0
    fi
    for report in $reports; do
        echo "== $report"
        cat "$report"
    done
    exit 1
    ;;
*)
    echo "usage: $0 clear|check <folder>" >&2
    exit 2
    ;;
esac
