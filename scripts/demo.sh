#!/bin/sh
# The main job: builds the driver, registers it in a Wine prefix of its own
# (build/demo/wine-prefix) together with the virtual audio device (Wine's own
# audio has no exclusive-mode streams), then plays and records through the
# driver with the project's host tool: it shows what the driver reports and
# runs a loopback check of a ramp from the outputs back to the inputs.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs" --target KVHDASIO64 KvVirtualAudio kvhost

export KV_WINEPREFIX="$PWD/build/demo/wine-prefix"
. scripts/release-prefix.sh
trap '"$prefix_tool" stop' EXIT
fresh_prefix_with_driver
echo "registered ASIO drivers:"
run "$bin/kvhost.exe" list </dev/null
echo
run "$bin/kvhost.exe" info "Korvan ASIO" </dev/null
echo
# The virtual device runs the documented ping-pong of exclusive event-driven
# streams, its cable frame-locked from render to capture: what kvhost
# measures is the driver's own round trip, from the first frame written.
run "$bin/kvhost.exe" loopback --driver "Korvan ASIO" --seconds 5 </dev/null
