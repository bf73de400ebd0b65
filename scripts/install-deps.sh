#!/bin/sh
# Installs what building and testing need on a Debian machine: the MinGW-w64
# cross compilers (64-bit and 32-bit), Wine with its 32-bit half, ALSA's
# library, PulseAudio's server and tools, PipeWire with its PulseAudio
# service and WirePlumber, Xvfb, GoogleTest's sources, CMake,
# clang-format and NSIS for the installer; then the sources of the
# third-party libraries the driver links statically, from Debian's source
# packages, unpacked into third_party/ (gitignored), where CMake builds them
# for the tree's toolchain.
# Does nothing and prints nothing when everything is already there, so it is
# safe to repeat.
set -eu
cd "$(dirname "$0")/.."

# libasound2 brings ALSA's file and null plugins, which the tests on Wine's
# own audio play into and record from. pulseaudio and pulseaudio-utils (pactl,
# parec, pacat) run the private sound server whose null sink carries what
# Wine's PulseAudio backend plays back to what it records; pipewire,
# pipewire-pulse and wireplumber run the same loop on PipeWire (the tests
# start them as private processes, not as the user services they install).
packages="cmake clang-format g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine64 wine32:i386 libasound2 xvfb googletest
imagemagick nsis dpkg-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
if [ "$(id -u)" -eq 0 ]; then
    as_root=""
else
    as_root="sudo"
fi

install_packages() {
    [ -n "$missing" ] || return 0
    echo "installing:$missing"
    # wine32 is an i386 package: the 32-bit driver's tests run in 32-bit Wine.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $as_root dpkg --add-architecture i386
    fi
    $as_root apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
}

# The sample-rate converter: libsamplerate (BSD-2-Clause), pinned to Debian
# 12's source version; the upstream tarball is checked against its SHA-256
# before it is unpacked (Debian's packaging adds no patches to it).
samplerate_version=0.2.2
samplerate_debian_version=0.2.2-3
samplerate_sha256=16e881487f184250deb4fcb60432d7556ab12cb58caea71ef23960aec6c0405a
samplerate_dir=third_party/libsamplerate-$samplerate_version

# apt-get source needs deb-src entries; the machine's own binary entries give
# them, for the same mirrors and suites.
add_source_entries() {
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $as_root tee /etc/apt/sources.list.d/korvan-deb-src.sources >/dev/null
    else
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list |
            $as_root tee /etc/apt/sources.list.d/korvan-deb-src.list >/dev/null
    fi
    $as_root apt-get update -qq
}

fetch_samplerate() {
    stamp=$samplerate_dir/.verified-sha256
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$samplerate_sha256" ]; then
        return 0
    fi
    echo "fetching libsamplerate $samplerate_debian_version sources"
    if ! apt-get source --print-uris -qq "libsamplerate0=$samplerate_debian_version" >/dev/null 2>&1; then
        add_source_entries
    fi
    download=$(mktemp -d)
    trap 'rm -rf "$download"' EXIT
    # The download lands in a folder apt's own user may write to.
    chmod 0777 "$download"
    (cd "$download" && apt-get source --download-only -qq "libsamplerate0=$samplerate_debian_version") \
        >"$download/apt.log" 2>&1 || {
        cat "$download/apt.log" >&2
        exit 1
    }
    tarball=$download/libsamplerate_$samplerate_version.orig.tar.gz
    if ! echo "$samplerate_sha256  $tarball" | sha256sum -c --quiet -; then
        echo "libsamplerate: $tarball does not have the expected SHA-256" >&2
        exit 1
    fi
    rm -rf "$samplerate_dir" "$download/unpacked"
    mkdir -p "$download/unpacked" third_party
    tar -xzf "$tarball" -C "$download/unpacked"
    mv "$download/unpacked/libsamplerate-$samplerate_version" "$samplerate_dir"
    echo "$samplerate_sha256" >"$stamp"
}

install_packages
fetch_samplerate
