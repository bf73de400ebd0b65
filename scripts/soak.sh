#!/bin/sh
# A long loopback through the registered driver on one of the virtual
# device's timing models, at the smallest buffer the device accepts:
#
#   scripts/soak.sh [MODEL [SECONDS [LOAD]]]
#
# MODEL is the device's pacing (pingpong, pingpong-late-start,
# separate-clocks, late-period, lenient; default pingpong), SECONDS the
# length of the run (default 600), LOAD the number of busy threads kvhost
# keeps running meanwhile (default 0). Uses the release build and a Wine
# prefix of its own (build/soak/wine-prefix); prints kvhost's report.
set -eu
cd "$(dirname "$0")/.."
model=${1:-pingpong}
seconds=${2:-600}
load=${3:-0}
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target KVHDASIO64 KvVirtualAudio kvhost >/dev/null

export KV_WINEPREFIX="$PWD/build/soak/wine-prefix"
. scripts/release-prefix.sh
trap '"$prefix_tool" stop' EXIT
fresh_prefix_with_driver
run reg add 'HKCU\Software\KorvanTests\VirtualAudio' /v Timing /t REG_SZ /d "$model" /f \
    </dev/null >/dev/null
# 1 ms is below every device's minimum period: the driver takes the minimum.
run reg add 'HKCU\SOFTWARE\Korvan\Korvan ASIO' /v PreferredSize /t REG_DWORD /d 1 /f \
    </dev/null >/dev/null
# The lenient device puts a period on its line only once the period has
# played, while its capture side reads the same frames: it needs slack on the
# line, which kvhost takes off the latency it measures.
line_delay=0
if [ "$model" = lenient ]; then
    line_delay=2048
fi
run reg add 'HKCU\Software\KorvanTests\VirtualAudio' /v LoopbackDelay /t REG_DWORD \
    /d "$line_delay" /f </dev/null >/dev/null
echo "model $model, $seconds s, $load busy threads"
run "$bin/kvhost.exe" info "Korvan ASIO" </dev/null | grep -i -E "buffer|latenc|mode" || true
run "$bin/kvhost.exe" loopback --driver "Korvan ASIO" --seconds "$seconds" --load "$load" \
    --loop-delay "$line_delay" </dev/null
