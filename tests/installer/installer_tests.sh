#!/bin/sh
# The setup program as an administrator deploys it, silently, in a Wine prefix
# of its own with the virtual audio device (64-bit and 32-bit servers) in place
# of the system's endpoints:
#   install    files in both Program Files, both registry views, the
#              uninstall entry; a 64-bit and a 32-bit host find "Korvan ASIO"
#              and run the loopback
#   uninstall  no ASIO entry, no CLSID, no files, no uninstall entry; the
#              per-user settings stay unless /REMOVESETTINGS is given
#   upgrade    over an older version: the settings survive, the DLLs and the
#              entry's version are the new ones
#   in use     an upgrade while a host holds the DLL: the replacement waits
#              for the next restart
#   failure    a driver that does not register: the setup fails and leaves
#              nothing installed
#
# usage: installer_tests.sh PREFIX_TOOL PREFIX SETUP NSI BIN64 BIN32 VERSION
set -u
prefix_tool=$1
export KV_WINEPREFIX="$2"
setup=$3
nsi=$4
bin64=$5
bin32=$6
version=$7

export WINEPREFIX="$KV_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

passed=0
failed=0
check() {
    # check DESCRIPTION COMMAND...
    description=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok:   $description"
    else
        failed=$((failed + 1))
        echo "FAIL: $description"
    fi
}
fail_now() {
    echo "FAIL: $1"
    failed=$((failed + 1))
    finish
}
finish() {
    "$prefix_tool" stop
    echo "installer tests: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

for needed in "$setup" "$bin64/KvVirtualAudio.dll" "$bin32/KvVirtualAudio.dll" "$bin32/kvhost.exe"; do
    [ -f "$needed" ] || {
        echo "no $needed: build this tree and its installer target first"
        exit 1
    }
done

run() {
    wine "$@" </dev/null
}
windows_path() {
    printf 'Z:%s' "$1" | tr / '\\\\'
}
# reg's output for one key or value in one view (64 or 32).
reg_query() {
    view=$1
    shift
    run reg query "$@" "/reg:$view" 2>/dev/null | tr -d '\r'
}
reg_value() {
    # reg_value VIEW KEY NAME: the value's data; NAME empty for the default value
    if [ -n "$3" ]; then
        reg_query "$1" "$2" /v "$3" | sed -n "s/^ *$3 *REG_[A-Z_]* *//p"
    else
        reg_query "$1" "$2" /ve | sed -n "s/^ *([^)]*) *REG_[A-Z_]* *//p"
    fi
}
# reg tells an absent key by its exit code; its message goes to stdout.
present() {
    view=$1
    shift
    run reg query "$@" "/reg:$view" >/dev/null 2>&1
}
absent() {
    ! present "$@"
}

asio_entry='HKLM\SOFTWARE\ASIO\Korvan ASIO'
clsid_key='HKLM\SOFTWARE\Classes\CLSID\{D9A0971C-E6E8-4533-894E-E635BC47ACDE}'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvan ASIO'
settings_key='HKCU\SOFTWARE\Korvan\Korvan ASIO'
dir64="$WINEPREFIX/drive_c/Program Files/Korvan/Korvan ASIO"
dir32="$WINEPREFIX/drive_c/Program Files (x86)/Korvan/Korvan ASIO"
kvhost64='C:\Program Files\Korvan\Korvan ASIO\kvhost.exe'
uninstaller='C:\Program Files\Korvan\Korvan ASIO\uninstall.exe'

# The uninstaller copies itself away and returns at once; the copy finishes
# the work.
wait_removed() {
    tries=0
    while [ -e "$dir64" ] || [ -e "$dir32" ] || present 64 "$uninstall_key"; do
        tries=$((tries + 1))
        [ "$tries" -le 120 ] || return 1
        sleep 0.5
    done
}

installed() {
    [ -f "$dir64/KVHDASIO64.dll" ] && [ -f "$dir64/kvhost.exe" ] && [ -f "$dir64/uninstall.exe" ] &&
        [ -f "$dir32/KVHDASIO.dll" ] && [ ! -e "$dir64/KVHDASIO64.dll.new" ] &&
        [ ! -e "$dir32/KVHDASIO.dll.new" ]
}
server_is() {
    # server_is VIEW PATH: the class's InprocServer32 is PATH (lower-cased)
    [ "$(reg_value "$1" "$clsid_key\\InprocServer32" "")" = "$2" ]
}
nothing_left() {
    [ ! -e "$WINEPREFIX/drive_c/Program Files/Korvan" ] &&
        [ ! -e "$WINEPREFIX/drive_c/Program Files (x86)/Korvan" ] &&
        absent 64 "$asio_entry" && absent 32 "$asio_entry" &&
        absent 64 "$clsid_key" && absent 32 "$clsid_key" && absent 64 "$uninstall_key"
}
pending_rename_of() {
    reg_query 64 'HKLM\System\CurrentControlSet\Control\Session Manager' \
        /v PendingFileRenameOperations | grep -qF "$1"
}
lists_driver() {
    run "$@" list 2>/dev/null | tr -d '\r' | grep -qx ' *Korvan ASIO.*'
}
loopback_passes() {
    output=$(run "$@" loopback --driver "Korvan ASIO" --seconds 2 2>&1) && {
        printf '%s\n' "$output" | grep -q '^result: *PASS'
    } || {
        printf '%s\n' "$output"
        return 1
    }
}

"$prefix_tool" fresh || fail_now "a fresh prefix"
# Test equipment, not part of the product: the virtual device in both views.
run regsvr32 /s "$(windows_path "$bin64/KvVirtualAudio.dll")" ||
    fail_now "registering the 64-bit virtual device"
run regsvr32 /s "$(windows_path "$bin32/KvVirtualAudio.dll")" ||
    fail_now "registering the 32-bit virtual device"

# A fresh install.
run "$(windows_path "$setup")" /S
check "setup /S exits 0" [ $? -eq 0 ]
check "the files are in both Program Files" installed
check "the 64-bit view registers KVHDASIO64.dll" \
    server_is 64 'c:\program files\korvan\korvan asio\kvhdasio64.dll'
check "the 32-bit view registers KVHDASIO.dll" \
    server_is 32 'c:\program files (x86)\korvan\korvan asio\kvhdasio.dll'
check "the 64-bit view lists the driver" present 64 "$asio_entry"
check "the 32-bit view lists the driver" present 32 "$asio_entry"
check "the uninstall entry names the product" \
    [ "$(reg_value 64 "$uninstall_key" DisplayName)" = "Korvan ASIO" ]
check "the uninstall entry has the version" \
    [ "$(reg_value 64 "$uninstall_key" DisplayVersion)" = "$version" ]
check "the uninstall entry has the publisher" \
    [ "$(reg_value 64 "$uninstall_key" Publisher)" = "Korvan" ]
check "the uninstall entry has a size" \
    [ "$(reg_value 64 "$uninstall_key" EstimatedSize)" != "0x0" ]
check "the uninstall entry names the uninstaller" \
    [ "$(reg_value 64 "$uninstall_key" UninstallString)" = "\"$uninstaller\"" ]
check "the installed 64-bit kvhost lists the driver" lists_driver "$kvhost64"
check "a 32-bit kvhost lists the driver" lists_driver "$bin32/kvhost.exe"
check "the installed 64-bit kvhost's loopback passes" loopback_passes "$kvhost64"
check "a 32-bit kvhost's loopback passes" loopback_passes "$bin32/kvhost.exe"

# Uninstall keeps the user's settings.
run reg add "$settings_key" /v PreferredSize /t REG_DWORD /d 7 /f >/dev/null 2>&1
run "$uninstaller" /S
check "uninstall /S exits 0" [ $? -eq 0 ]
check "the uninstaller finishes" wait_removed
check "no files, ASIO entries, CLSIDs or uninstall entry are left" nothing_left
check "the settings stay" [ "$(reg_value 64 "$settings_key" PreferredSize)" = "0x7" ]

# An upgrade over an older version: the same script, an older version, and an
# installed DLL that differs from the new one.
old_setup="$(dirname "$KV_WINEPREFIX")/KorvanASIO-older-setup.exe"
makensis -V1 -DVERSION=2.9.0 -DBIN64="$bin64" -DBIN32="$bin32" -DOUTFILE="$old_setup" "$nsi" \
    >/dev/null || fail_now "building an older version's setup"
run "$(windows_path "$old_setup")" /S
check "the older version installs" [ "$(reg_value 64 "$uninstall_key" DisplayVersion)" = "2.9.0" ]
printf 'older' >>"$dir64/KVHDASIO64.dll"
printf 'older' >>"$dir32/KVHDASIO.dll"
run reg add "$settings_key" /v PreferredSize /t REG_DWORD /d 9 /f >/dev/null 2>&1
run "$(windows_path "$setup")" /S
check "the upgrade exits 0" [ $? -eq 0 ]
check "the upgrade replaces the 64-bit DLL" cmp -s "$dir64/KVHDASIO64.dll" "$bin64/KVHDASIO64.dll"
check "the upgrade replaces the 32-bit DLL" cmp -s "$dir32/KVHDASIO.dll" "$bin32/KVHDASIO.dll"
check "the entry has the new version" [ "$(reg_value 64 "$uninstall_key" DisplayVersion)" = "$version" ]
check "the setting survives the upgrade" [ "$(reg_value 64 "$settings_key" PreferredSize)" = "0x9" ]
check "both views still list the driver" present 64 "$asio_entry"
check "the 32-bit one too" present 32 "$asio_entry"
check "the upgraded driver streams" loopback_passes "$kvhost64"

# A DLL that a running host holds: a silent setup replaces it at the next
# restart instead (an interactive one offers to retry first).
host_log="$(dirname "$KV_WINEPREFIX")/host-holding-the-dll.log"
wine "$kvhost64" loopback --driver "Korvan ASIO" --seconds 5 </dev/null >"$host_log" 2>&1 &
host=$!
sleep 2
run "$(windows_path "$setup")" /S
check "an upgrade while a host runs exits 0" [ $? -eq 0 ]
check "it leaves the new DLL beside the one in use" [ -f "$dir64/KVHDASIO64.dll.new" ]
check "and schedules the replacement at restart" pending_rename_of 'KVHDASIO64.dll.new'
wait "$host"
check "the host streamed on undisturbed" grep -q '^result: *PASS' "$host_log"

# Asked to, the uninstaller removes the settings too.
run "$uninstaller" /S /REMOVESETTINGS
check "uninstall /S /REMOVESETTINGS exits 0" [ $? -eq 0 ]
check "that uninstaller finishes" wait_removed
check "nothing is left after it" nothing_left
check "the settings are gone" absent 64 "$settings_key"

# A driver that does not register: the setup says so, fails and leaves
# nothing behind.
broken_bin32="$(dirname "$KV_WINEPREFIX")/broken-x86"
broken_setup="$(dirname "$KV_WINEPREFIX")/KorvanASIO-broken-setup.exe"
mkdir -p "$broken_bin32"
printf 'not a DLL' >"$broken_bin32/KVHDASIO.dll"
makensis -V1 -DVERSION="$version" -DBIN64="$bin64" -DBIN32="$broken_bin32" \
    -DOUTFILE="$broken_setup" "$nsi" >/dev/null || fail_now "building a setup with a broken driver"
run "$(windows_path "$broken_setup")" /S
check "a setup whose driver does not register fails" [ $? -ne 0 ]
check "and rolls back what it installed" nothing_left

finish
