#!/bin/sh
# Installs what building and testing need on a Debian machine: the MinGW-w64
# cross compiler, Wine, ALSA's library, Xvfb, GoogleTest's sources, CMake and
# clang-format.
# Installs nothing when everything is already there, so it is safe to repeat.
set -eu

# libasound2 brings ALSA's file and null plugins, which the tests on Wine's
# own audio play into and record from.
packages="cmake clang-format g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
wine wine64 libasound2 xvfb googletest imagemagick"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
else
    as_root="sudo"
fi
echo "installing:$missing"
$as_root apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
