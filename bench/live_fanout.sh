#!/usr/bin/env bash
# Live fan-out load: one ffmpeg publisher at about 1 Mbit/s and N rtmpdump players of the same live stream,
# all on loopback, against the built server running over a throw-away copy of the sample installation.
# Prints the server's CPU time per delivered MB, its resident memory idle and with the players, the players'
# time to the first byte and how many of them received data. Stops and cleans up by itself.
# With -s nginx the same load runs against nginx's RTMP module instead (when installed), for comparison.
#
# Usage: bench/live_fanout.sh [-n PLAYERS] [-d SECONDS] [-a mp3|nellymoser] [-b BIN_DIR] [-s quillaro|nginx]
set -euo pipefail

players=200
duration=20
audio=mp3
target=quillaro
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/bin"
while getopts "n:d:a:b:s:h" opt; do
    case $opt in
    n) players=$OPTARG ;;
    d) duration=$OPTARG ;;
    a) audio=$OPTARG ;;
    b) bin=$(cd "$OPTARG" && pwd) ;;
    s) target=$OPTARG ;;
    *)
        sed -n '2,8p' "${BASH_SOURCE[0]}"
        exit 2
        ;;
    esac
done
[[ $players =~ ^[0-9]+$ && $players -ge 1 && $players -le 5000 ]] || { echo "players: 1 to 5000" >&2; exit 2; }
[[ $duration =~ ^[0-9]+$ && $duration -ge 5 && $duration -le 600 ]] || { echo "seconds: 5 to 600" >&2; exit 2; }
case $audio in
mp3) audio_args=(-c:a libmp3lame -b:a 96k) ;;
nellymoser) audio_args=(-c:a nellymoser -ar 44100) ;;
*) echo "audio: mp3 or nellymoser" >&2; exit 2 ;;
esac
for tool in ffmpeg rtmpdump timeout; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so
case $target in
quillaro) [[ -x $bin/Quillaro ]] || { echo "no $bin/Quillaro: build the Quillaro target first" >&2; exit 2; } ;;
nginx) [[ -x /usr/sbin/nginx && -f $nginx_module ]] || { echo "nginx with its RTMP module is not installed" >&2; exit 2; } ;;
*) echo "server: quillaro or nginx" >&2; exit 2 ;;
esac

source "$root/bench/fanout_common.sh"
fanout_raise_limits
fanout_make_work ql-fanout

# Connections the kernel refused for a full accept queue (counted for the whole network namespace).
listen_overflows() { awk '/^TcpExt:/ {if (!h) {for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; h = 1} else print $c}' /proc/net/netstat; }
fanout_copy_install

start_server() {
    if [[ $target == nginx ]]; then
        # One process (no master) so that its CPU and memory are the whole server's.
        cat >"$work/nginx.conf" <<EOF
load_module $nginx_module;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $need; }
rtmp { server { listen 127.0.0.1:$port; application live { live on; } } }
EOF
        (cd "$work/cwd" && exec /usr/sbin/nginx -p "$work/cwd" -e "$work/nginx-error.log" -c "$work/nginx.conf" \
            </dev/null >"$work/server.txt" 2>&1) &
    else
        fanout_start_quillaro
    fi
}
fanout_start_server start_server
sleep 2
rss_idle=$(proc_rss_kb "$server_pid")

# The publisher runs well past the players' window; it is stopped at clean-up.
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -c:v flv -b:v 900k "${audio_args[@]}" \
    -t $((duration * 3 + 120)) -f flv "$url" </dev/null >"$work/publisher.txt" 2>&1 &
publisher_pid=$!
helper_pids+=("$publisher_pid")
# Wait until a probe player gets media, so the players measure delivery rather than the publisher's start.
probe_bytes=0
for _ in 1 2 3 4 5 6; do
    probe_bytes=$(timeout 10 rtmpdump -q -v -r "$url" -B 1 -o - 2>/dev/null </dev/null | wc -c || true)
    ((probe_bytes > 0)) && break
    kill -0 "$publisher_pid" 2>/dev/null || break
done
((probe_bytes > 0)) || { echo "no media from the publisher"; cat "$work/publisher.txt"; exit 1; }
sleep 2
rss_publisher=$(proc_rss_kb "$server_pid")

# Server CPU with the publisher alone, over a few seconds, to tell the players' share from the ingest.
c0=$(proc_cpu_ticks "$server_pid")
t0=$EPOCHREALTIME
sleep 5
c1=$(proc_cpu_ticks "$server_pid")
t1=$EPOCHREALTIME
ingest_ms_per_s=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", c*1000/hz/(b-a)}')

# One player: launch time, time of the first byte, bytes received. bash reads one byte at a time from a pipe,
# so the first `read` takes exactly one byte and wc counts the rest.
player() {
    local i=$1 start first=- count=0
    start=$EPOCHREALTIME
    echo "$BASHPID" >"$work/pgid.$i"
    {
        timeout --foreground -s TERM "$duration" rtmpdump -q -v -r "$url" -o - 2>/dev/null </dev/null || true
    } | {
        if IFS= read -r -d '' -n 1 _; then
            first=$EPOCHREALTIME
            count=$(($(wc -c) + 1))
        fi
        echo "$start $first $count" >"$work/player.$i"
    }
}

overflows_before=$(listen_overflows)
cpu_before=$(proc_cpu_ticks "$server_pid")
window_start=$EPOCHREALTIME
pids=()
for i in $(seq "$players"); do
    setsid bash -c "$(declare -f player); work='$work' url='$url' duration='$duration'; player $i" </dev/null &
    pids+=($!)
done
launched=$EPOCHREALTIME
# Resident memory while every player is connected: the highest reading over the middle of the window.
rss_players=0
rss_end=$(awk -v a="$launched" -v d="$duration" 'BEGIN {printf "%.6f", a + d - 2}')
sleep 3
while awk -v now="$EPOCHREALTIME" -v end="$rss_end" 'BEGIN {exit !(now < end)}'; do
    r=$(proc_rss_kb "$server_pid")
    ((r > rss_players)) && rss_players=$r
    sleep 1
done
connections=$(ss -Htn state established "sport = :$port" | wc -l)
for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
done
cpu_after=$(proc_cpu_ticks "$server_pid")
window_end=$EPOCHREALTIME
overflows=$(($(listen_overflows) - overflows_before))
rm -f "$work"/pgid.*

# A player counts as served once it got more than the flv header and the metadata: a few kilobytes. Time to
# the first byte for those, sorted for the percentiles.
served=4096
cat "$work"/player.* | awk -v served="$served" '$2 != "-" && $3 > served {printf "%.1f\n", ($2 - $1) * 1000}' | sort -n >"$work/ttfb"
cat "$work"/player.* | awk -v n="$players" -v cpu="$((cpu_after - cpu_before))" -v hz="$hz" \
    -v ws="$window_start" -v we="$window_end" -v ingest="$ingest_ms_per_s" -v idle="$rss_idle" \
    -v pub="$rss_publisher" -v peak="$rss_players" -v conns="$connections" -v audio="$audio" -v target="$target" \
    -v ttfb_file="$work/ttfb" -v overflows="$overflows" -v served="$served" '
    { if ($2 != "-") bytes += $3; if ($2 != "-" && $3 > served) got++ }
    END {
        k = 0
        while ((getline line < ttfb_file) > 0) { t[++k] = line + 0; sum += line }
        mb = bytes / 1e6
        cpu_ms = cpu * 1000 / hz
        secs = we - ws
        printf "%s, players: %d (%s audio), %d received data, %d connected at the peak\n", target, n, audio, got, conns
        printf "delivered: %.1f MB in %.1f s (%.1f MB/s, %.0f kbit/s per player)\n", mb, secs, mb / secs,
            got ? bytes * 8 / 1000 / secs / got : 0
        printf "server CPU: %.0f ms over the window, %.3f ms per delivered MB", cpu_ms, mb ? cpu_ms / mb : 0
        printf " (%.3f without the ingest alone at %s ms/s)\n", mb ? (cpu_ms - ingest * secs) / mb : 0, ingest
        printf "server RSS: idle %d KB, with the publisher %d KB, with the players %d KB", idle, pub, peak
        printf " (%.1f KB per player over idle, %.1f over the publisher alone)\n", (peak - idle) / n, (peak - pub) / n
        if (k) {
            p90 = int(k * 0.9 + 0.5); if (p90 < 1) p90 = 1
            printf "first byte: median %.0f ms, p90 %.0f ms, max %.0f ms, mean %.0f ms", t[int((k + 1) / 2)], t[p90], t[k],
                sum / k
        }
        printf " (connections dropped at a full accept queue: %d)\n", overflows
        if (0) {
        }
    }'
