#!/usr/bin/env bash
# Recorded fan-out load: N rtmpdump players of one stored recording (about 1 Mbit/s of flv video and mp3 audio,
# made by ffmpeg and stored in the server's format), all on loopback, against the built server running over a
# throw-away copy of the sample installation. Prints the server's CPU time per delivered MB, its resident memory
# idle and with the players, the players' time to the first byte and how many of them received (nearly) the whole
# recording. Stops and cleans up by itself.
#
# Usage: bench/recorded_fanout.sh [-n PLAYERS] [-d SECONDS] [-B BUFFER_MS] [-b BIN_DIR]
#   -d: length of the recording; -B: the buffer each player asks for (rtmpdump -b; its default is 10 hours,
#   which makes the server send as fast as the connection takes it).
set -euo pipefail

players=200
duration=20
buffer=
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/bin"
while getopts "n:d:B:b:h" opt; do
    case $opt in
    n) players=$OPTARG ;;
    d) duration=$OPTARG ;;
    B) buffer=$OPTARG ;;
    b) bin=$(cd "$OPTARG" && pwd) ;;
    *)
        sed -n '2,10p' "${BASH_SOURCE[0]}"
        exit 2
        ;;
    esac
done
[[ $players =~ ^[0-9]+$ && $players -ge 1 && $players -le 5000 ]] || { echo "players: 1 to 5000" >&2; exit 2; }
[[ $duration =~ ^[0-9]+$ && $duration -ge 5 && $duration -le 600 ]] || { echo "seconds: 5 to 600" >&2; exit 2; }
[[ -z $buffer || $buffer =~ ^[0-9]+$ ]] || { echo "buffer: milliseconds" >&2; exit 2; }
for tool in ffmpeg rtmpdump timeout python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[[ -x $bin/Quillaro ]] || { echo "no $bin/Quillaro: build the Quillaro target first" >&2; exit 2; }

source "$root/bench/fanout_common.sh"
fanout_raise_limits
fanout_make_work ql-recfanout
fanout_copy_install

# The recording: an flv file differs from a stored recording only in its first three bytes. Its script tag
# (the metadata) is left out, so that players see what a recording made by the server holds.
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -c:v flv -b:v 900k -c:a libmp3lame -b:a 96k \
    -t "$duration" -f flv "$work/source.flv" </dev/null
streams="$work/inst/conf/_defaultRoot_/_defaultVHost_/live/streams/_definst_"
mkdir -p "$streams"
python3 - "$work/source.flv" "$streams/bench.qmr" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
out = bytearray(b"QMR" + data[3:13])
at = 13
while at + 11 <= len(data):
    n = int.from_bytes(data[at + 1:at + 4], "big")
    if at + 15 + n > len(data):
        break
    if data[at] != 18:
        out += data[at:at + 15 + n]
    at += 15 + n
open(sys.argv[2], "wb").write(out)
EOF
recording_bytes=$(stat -c %s "$streams/bench.qmr")

fanout_start_server fanout_start_quillaro
# One player first: the recording is opened (and its index built) before the measured window.
probe_bytes=$(timeout -k 5 60 rtmpdump -q -r "$url" -o - 2>/dev/null </dev/null | wc -c || true)
((probe_bytes > 0)) || { echo "the recording does not play"; cat "$work/events.log"; exit 1; }
sleep 2
rss_idle=$(proc_rss_kb "$server_pid")

# One player: launch time, time of the first byte, bytes received (see live_fanout.sh for the byte counting).
player() {
    local i=$1 start first=- count=0
    start=$EPOCHREALTIME
    echo "$BASHPID" >"$work/pgid.$i"
    {
        timeout --foreground -k 5 -s TERM "$limit" rtmpdump -q -r "$url" $buffer_arg -o - 2>/dev/null </dev/null || true
    } | {
        if IFS= read -r -d '' -n 1 _; then
            first=$EPOCHREALTIME
            count=$(($(wc -c) + 1))
        fi
        echo "$start $first $count" >"$work/player.$i"
    }
}
limit=$((duration * 3 + 60))
buffer_arg=
[[ -n $buffer ]] && buffer_arg="-b $buffer"

cpu_before=$(proc_cpu_ticks "$server_pid")
window_start=$EPOCHREALTIME
pids=()
for i in $(seq "$players"); do
    setsid bash -c "$(declare -f player); work='$work' url='$url' limit='$limit' buffer_arg='$buffer_arg'; player $i" \
        </dev/null &
    pids+=($!)
done
# Resident memory while players are connected: the highest reading until they are all done.
rss_players=0
while :; do
    r=$(proc_rss_kb "$server_pid")
    ((r > rss_players)) && rss_players=$r
    running=0
    for p in "${pids[@]}"; do
        kill -0 "$p" 2>/dev/null && running=1 && break
    done
    ((running)) || break
    sleep 0.5
done
for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
done
cpu_after=$(proc_cpu_ticks "$server_pid")
window_end=$EPOCHREALTIME
open_files=$(find "/proc/$server_pid/fd" -lname '*bench.qmr' 2>/dev/null | wc -l)
rm -f "$work"/pgid.*

# A player counts as served when it got nearly the whole recording: rtmpdump writes an flv file whose tags are
# the recording's, less the sound before the first key frame, where a play from the start begins.
whole=$((recording_bytes * 99 / 100))
cat "$work"/player.* | awk '$2 != "-" {printf "%.1f\n", ($2 - $1) * 1000}' | sort -n >"$work/ttfb"
cat "$work"/player.* | awk -v n="$players" -v cpu="$((cpu_after - cpu_before))" -v hz="$hz" \
    -v ws="$window_start" -v we="$window_end" -v idle="$rss_idle" -v peak="$rss_players" -v whole="$whole" \
    -v size="$recording_bytes" \
    -v ttfb_file="$work/ttfb" -v secs_rec="$duration" -v files="$open_files" -v buffer="${buffer:-default}" '
    { if ($2 != "-") { bytes += $3; got++; if (min == "" || $3 < min) min = $3; if ($3 > max) max = $3 }
      if ($2 != "-" && $3 >= whole) complete++ }
    END {
        k = 0
        while ((getline line < ttfb_file) > 0) { t[++k] = line + 0; sum += line }
        mb = bytes / 1e6
        cpu_ms = cpu * 1000 / hz
        secs = we - ws
        printf "players: %d of a %d s recording (buffer %s), %d received data, %d nearly all of it (99 %%)\n", n, secs_rec,
            buffer, got, complete
        printf "delivered: %.1f MB in %.1f s (%.1f MB/s); per player %d to %d bytes of a %d-byte recording\n", mb,
            secs, mb / secs, min, max, size
        printf "server CPU: %.0f ms over the window, %.3f ms per delivered MB\n", cpu_ms, mb ? cpu_ms / mb : 0
        printf "server RSS: idle %d KB, with the players %d KB (%.1f KB per player over idle)\n", idle, peak,
            (peak - idle) / n
        if (k) {
            p90 = int(k * 0.9 + 0.5); if (p90 < 1) p90 = 1
            printf "first byte: median %.0f ms, p90 %.0f ms, max %.0f ms, mean %.0f ms\n", t[int((k + 1) / 2)], t[p90],
                t[k], sum / k
        }
        printf "descriptors of the recording held by the server afterwards: %d\n", files
    }'
