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
status=0
ctest --preset debug -j "$jobs" || status=$?
ctest --preset debug32 -j "$jobs" || status=$?
exit "$status"
