#!/bin/sh
# The main job: builds the driver, registers it in a Wine prefix of its own
# (build/demo/wine-prefix) and creates it through COM as a host does, with
# the project's host tool.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs" --target KVHDASIO64 kvhost

bin="$PWD/build/release/bin"
export KV_WINEPREFIX="$PWD/build/demo/wine-prefix"
prefix_tool="$PWD/build/release/wine-prefix.sh"
"$prefix_tool" fresh
trap '"$prefix_tool" stop' EXIT

run() {
    WINEPREFIX="$KV_WINEPREFIX" WINEDEBUG=-all wine "$@"
}
# Wine sees the Unix root as drive Z:.
dll="Z:$(printf '%s' "$bin/KVHDASIO64.dll" | tr / '\\\\')"
run regsvr32 /s "$dll" </dev/null
echo "registered ASIO drivers:"
run "$bin/kvhost.exe" list </dev/null
echo
run "$bin/kvhost.exe" info "Korvan ASIO" </dev/null
