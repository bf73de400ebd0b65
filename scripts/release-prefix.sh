# Sourced by the scripts that run the release build's driver on the virtual
# audio device: a fresh Wine prefix at $KV_WINEPREFIX with both registered.
# Wine's own audio has no exclusive-mode streams, so in that prefix only the
# virtual device takes the place of the system's endpoint enumerator.

bin="$PWD/build/release/bin"
prefix_tool="$PWD/build/release/wine-prefix.sh"

run() {
    WINEPREFIX="$KV_WINEPREFIX" WINEDEBUG=-all wine "$@"
}

# Wine sees the Unix root as drive Z:.
windows_path() {
    printf 'Z:%s' "$1" | tr / '\\\\'
}

# Leaves the prefix's server running; the caller stops it
# ("$prefix_tool" stop), on every exit.
fresh_prefix_with_driver() {
    "$prefix_tool" fresh
    run regsvr32 /s "$(windows_path "$bin/KVHDASIO64.dll")" </dev/null
    run regsvr32 /s "$(windows_path "$bin/KvVirtualAudio.dll")" </dev/null
}
