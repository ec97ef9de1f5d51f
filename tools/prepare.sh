#!/usr/bin/env bash
# Shared by ./run and ./test: installs the Debian packages that are missing, then
# configures build/ once and builds it incrementally: the target given (./run builds
# "deliverables", what an installation tree holds), else everything, tests included.
set -euo pipefail

PACKAGES=(cmake ninja-build g++ make pkg-config qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libsqlite3-dev
          libqt5serialport5-dev zlib1g-dev faketime util-linux strace acl
          qttools5-dev-tools qt5-assistant fonts-dejavu-core iproute2 pkexec systemd passwd)

installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
            awk '$4 == "installed" { print $1 }' || true)
missing=()
for package in "${PACKAGES[@]}"; do
    grep -qxF "$package" <<<"$installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages: ${missing[*]}; run as root to install them." >&2
        exit 1
    fi
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    timeout 900 apt-get update -qq
    timeout 1800 apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A new build folder gets Ninja, whose build with nothing to do takes seconds; a folder
# configured before keeps its generator. Later runs leave configuring to the build,
# which does it again when a CMakeLists.txt has changed.
if [[ ! -f build/CMakeCache.txt || ! (-f build/build.ninja || -f build/Makefile) ]]; then
    generator=()
    [[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
    cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Make knows a target only from makefiles that are current: they are brought up to date
# first, as a build of everything would do by itself.
if [[ -n "${1:-}" && -f build/Makefile ]]; then
    cmake --build build --target cmake_check_build_system >/dev/null
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build build -j"$jobs" ${1:+--target "$1"}
