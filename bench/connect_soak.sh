#!/usr/bin/env bash
# Connect/disconnect soak: the built server over a throw-away copy of the sample installation on loopback,
# driven by connect_soak (one client at a time: handshake, connect to "live", close) for N cycles, once with
# the access log recorded (the sample's setting, with the application log recorded too) and once without.
# Prints, for each run, the cycles per second and the server's resident memory and open descriptors at the
# start, at the end and a minute after the end, and the records in the recorded access log.
#
# Usage: bench/connect_soak.sh [-n CYCLES] [-d MAX_SECONDS] [-w WAIT_SECONDS] [-l both|on|off] [-b BIN_DIR]
set -euo pipefail

cycles=100000
max_seconds=900
settle=60
logs=both
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/bin"
while getopts "n:d:w:l:b:h" opt; do
    case $opt in
    n) cycles=$OPTARG ;;
    d) max_seconds=$OPTARG ;;
    w) settle=$OPTARG ;;
    l) logs=$OPTARG ;;
    b) bin=$(cd "$OPTARG" && pwd) ;;
    *)
        sed -n '2,8p' "${BASH_SOURCE[0]}"
        exit 2
        ;;
    esac
done
[[ $cycles =~ ^[0-9]+$ && $cycles -ge 1 && $cycles -le 10000000 ]] || { echo "cycles: 1 to 10000000" >&2; exit 2; }
[[ $max_seconds =~ ^[0-9]+$ && $max_seconds -ge 1 && $max_seconds -le 3600 ]] || { echo "max seconds: 1 to 3600" >&2; exit 2; }
[[ $settle =~ ^[0-9]+$ && $settle -le 600 ]] || { echo "wait: 0 to 600 seconds" >&2; exit 2; }
case $logs in both) modes=(on off) ;; on | off) modes=("$logs") ;; *) echo "logs: both, on or off" >&2; exit 2 ;; esac
[[ -x $bin/Quillaro && -x $bin/connect_soak ]] || { echo "build Quillaro and connect_soak first ($bin)" >&2; exit 2; }

players=1 # for the shared limits: one client at a time
# shellcheck source=bench/fanout_common.sh
source "$root/bench/fanout_common.sh"
fanout_raise_limits

proc_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# AMF0 "onLog" records in a recording: every access record is one data tag named so.
count_records() { grep -ao 'onLog' "$1" | wc -l; }

run_one() { # run_one on|off
    fanout_make_work ql-connect-soak
    mkdir -p "$work/inst"
    fanout_copy_install
    local value=false
    [[ $1 == on ]] && value=true
    sed -i "s|<RecordAccessLog>[a-z]*</RecordAccessLog>|<RecordAccessLog>$value</RecordAccessLog>|" "$vhost"
    fanout_start_server fanout_start_quillaro
    # A few cycles first, so that the application, its threads and caches exist before the start figure.
    timeout -k 5 60 "$bin/connect_soak" "$port" 200 50 >/dev/null || true
    sleep 2
    local rss0 fd0 rss1 fd1 rss2 fd2 result access
    rss0=$(proc_rss_kb "$server_pid")
    fd0=$(proc_fds "$server_pid")
    result=$(timeout -k 5 $((max_seconds + 30)) "$bin/connect_soak" "$port" "$cycles" "$max_seconds" || true)
    rss1=$(proc_rss_kb "$server_pid")
    fd1=$(proc_fds "$server_pid")
    sleep "$settle"
    rss2=$(proc_rss_kb "$server_pid")
    fd2=$(proc_fds "$server_pid")
    access=$(find "$work" -name 'access.qmr' -print -quit)
    echo "recorded logs $1: $result (after 200 warm-up cycles)"
    echo "  resident KB start $rss0 end $rss1 after ${settle}s $rss2"
    echo "  descriptors start $fd0 end $fd1 after ${settle}s $fd2"
    if [[ -n $access ]]; then
        # Stopping the server writes what the recording still holds.
        kill -INT "$server_pid" 2>/dev/null || true
        for _ in $(seq 600); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.2; done
        echo "  access.qmr $(stat -c %s "$access") bytes, $(count_records "$access") records"
    fi
    fanout_cleanup
}

for mode in "${modes[@]}"; do
    run_one "$mode"
done
