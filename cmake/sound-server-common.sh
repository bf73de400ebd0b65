# What the private sound servers of the tests on Wine's PulseAudio backend
# have in common (cmake/pulse-server.sh.in, cmake/pipewire-server.sh.in):
# both speak PulseAudio's protocol on a socket of their own and carry a
# float32 null sink "cable" whose monitor is the default source, so the same
# PulseAudio tools record and play on either. Sourced by those scripts after
# they set `dir` (the server's folder under the build directory), `name`
# (for messages) and PULSE_SERVER, and define start and stop; their last
# line is `sound_server_main "$@"`.
#   start    stop any server this script started before, then start one
#            (exit 77, a skip, when its programs are not installed)
#   stop     stop the server's processes by their process ids
#   call DONE COMMAND ARGS...
#            for the Windows test programs, which start Unix programs but get
#            no handle to wait on: runs COMMAND, then writes its exit status
#            to the file DONE
# COMMANDs for them: record-start FILE and record-stop (the sink's monitor
# into FILE, raw float32 stereo at 48000 Hz), play-start FILE and play-stop
# (FILE, the same raw format, into the sink), sink-inputs FILE (the streams
# playing into the sink, as pactl lists them).

# A client never starts a daemon of its own when the server is not there.
export PULSE_CLIENTCONFIG="$dir/client.conf"

# Whether process $1 runs. An ended one stays a zombie until the process
# it was handed to reaps it, which some inits take seconds to do.
running() {
    kill -0 "$1" 2>/dev/null || return 1
    [ -r "/proc/$1/stat" ] || return 0
    [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
    tries=0
    while running "$1"; do
        [ "$tries" -lt "$2" ] || return 1
        tries=$((tries + 1))
        sleep 0.1
    done
}

# Ends the process whose id file is $1, if it still runs: politely, then
# for sure.
end_pid_file() {
    [ -f "$1" ] || return 0
    pid=$(cat "$1")
    rm -f "$1"
    [ -n "$pid" ] || return 0
    kill -INT "$pid" 2>/dev/null || return 0
    wait_gone "$pid" 30 || {
        kill -KILL "$pid" 2>/dev/null || true
        wait_gone "$pid" 30 || true
    }
}

# Exits 77 unless every program named is installed; $1 says which packages
# bring them.
require_programs() {
    packages=$1
    shift
    for program in "$@"; do
        if ! command -v "$program" >/dev/null 2>&1; then
            echo "$name: $program is not installed (Debian: $packages;" \
                "scripts/install-deps.sh installs them): the tests on this server skip" >&2
            exit 77
        fi
    done
}

# A Unix socket's path has room for 107 bytes.
check_socket_path() {
    if [ "${#1}" -gt 100 ]; then
        echo "$name: the socket path $1 is too long for a Unix socket" >&2
        exit 1
    fi
}

# Waits up to 10 s for the server to answer pactl while the processes whose
# id files are named stay alive; else shows the logs in $dir, stops and
# fails.
wait_for_answer() {
    tries=0
    until pactl info >/dev/null 2>&1; do
        alive=yes
        for pid_file in "$@"; do
            running "$(cat "$pid_file")" || alive=no
        done
        if [ "$alive" = no ] || [ "$tries" -ge 100 ]; then
            echo "$name: the server did not answer; its logs:" >&2
            for log in "$dir"/*.log; do
                [ -f "$log" ] || continue
                echo "== $log" >&2
                cat "$log" >&2
            done
            stop
            exit 1
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
}

# The recording and playing clients the test programs started.
stop_clients() {
    end_pid_file "$dir/parec.pid"
    end_pid_file "$dir/pacat.pid"
}

run_command() {
    command=$1
    shift
    case "$command" in
    record-start)
        end_pid_file "$dir/parec.pid"
        # Emptied here: the background process opens it only later, and the
        # wait below must not see a former recording.
        : >"$1"
        parec --device=cable.monitor --format=float32le --rate=48000 --channels=2 \
            --latency-msec=20 --raw >>"$1" </dev/null 2>"$dir/parec.log" &
        echo $! >"$dir/parec.pid"
        # Recording once the monitor's silence flows: 50 ms of it (8 bytes
        # a frame).
        tries=0
        until [ "$(wc -c <"$1")" -ge 19200 ] || [ "$tries" -ge 50 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        [ "$(wc -c <"$1")" -ge 19200 ]
        ;;
    record-stop) end_pid_file "$dir/parec.pid" ;;
    play-start)
        end_pid_file "$dir/pacat.pid"
        pacat --playback --device=cable --format=float32le --rate=48000 --channels=2 \
            --latency-msec=20 --raw "$1" </dev/null >"$dir/pacat.log" 2>&1 &
        echo $! >"$dir/pacat.pid"
        ;;
    play-stop) end_pid_file "$dir/pacat.pid" ;;
    sink-inputs) pactl list sink-inputs >"$1" 2>&1 ;;
    *)
        echo "$name: unknown command $command" >&2
        return 2
        ;;
    esac
}

call() {
    done_file=$1
    shift
    rm -f "$done_file"
    status=0
    run_command "$@" || status=$?
    echo "$status" >"$done_file.part"
    mv "$done_file.part" "$done_file"
}

sound_server_main() {
    case "${1:-}" in
    start) start ;;
    stop) stop ;;
    call)
        shift
        # Its descriptors are the Wine program's; nothing here writes to them.
        call "$@" </dev/null >/dev/null 2>>"$dir/calls.log"
        ;;
    *)
        echo "usage: $0 start|stop|call DONE COMMAND ARGS..." >&2
        exit 2
        ;;
    esac
}
