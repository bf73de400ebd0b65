#!/bin/sh
# Builds the debug configuration, its 32-bit twin and the installer, and runs
# every test under Wine: the 64-bit build's (with the install tests), then the
# 32-bit build's DLL-level tests.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
# The installer target configures and builds the 32-bit tree's driver, host
# tool and virtual device (build/debug32); the rest of it follows.
cmake --build --preset debug -j "$jobs" --target installer
cmake --preset debug32
cmake --build --preset debug32 -j "$jobs"

# Runs one preset's tests. Tests labelled "realtime" stream on the virtual
# device's clock and can miss a period when the machine stalls Wine for longer
# than the period; when those alone failed they run once more, and pass only
# if they pass then. Any other failure fails at once, the heap run's too
# (label "heap": in-process programs again on Wine's checked heap). The debug
# presets build with undefined-behaviour traps (KV_UBSAN).
run_tests() {
    preset=$1
    failed=build/$preset/Testing/Temporary/LastTestsFailed.log
    ctest --preset "$preset" -j "$jobs" && return 0
    [ -s "$failed" ] || return 1
    realtime=$(mktemp)
    # -FA: the label's tests only, not the fixtures they pull in.
    ctest --preset "$preset" -N -L realtime -FA '.*' |
        sed -n 's/^ *Test *#[0-9]*: //p' >"$realtime"
    others=$(cut -d: -f2- "$failed" | grep -Fxv -f "$realtime" || true)
    rm -f "$realtime"
    if [ -n "$others" ]; then
        return 1
    fi
    echo "Only real-time tests failed; running them once more:"
    cut -d: -f2- "$failed" | sed 's/^/    /'
    ctest --preset "$preset" --rerun-failed
}

status=0
run_tests debug || status=$?
run_tests debug32 || status=$?
exit "$status"
