#!/bin/sh
# Installs what building and testing need on a Debian machine: the MinGW-w64
# cross compilers (64-bit and 32-bit), Wine with its 32-bit half, ALSA's
# library, Xvfb, GoogleTest's sources, CMake, clang-format and NSIS for the
# installer.
# Installs nothing when everything is already there, so it is safe to repeat.
set -eu

# libasound2 brings ALSA's file and null plugins, which the tests on Wine's
# own audio play into and record from.
packages="cmake clang-format g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine64 wine32:i386 libasound2 xvfb googletest
imagemagick nsis"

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
# wine32 is an i386 package: the 32-bit driver's tests run in 32-bit Wine.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $as_root dpkg --add-architecture i386
fi
$as_root apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
