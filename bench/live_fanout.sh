#!/usr/bin/env bash
# Live fan-out load: one ffmpeg publisher of a sample of about 1.1 Mbit/s (made by ffmpeg at run time and copied
# from its file) and N players of the same live stream, all on loopback, against the built server running over a
# throw-away copy of the sample installation. The players are rtmpdump processes (the independent check) or the
# player_load tool (one process, epoll; for thousands of players). Prints the server's CPU time per delivered MB,
# its resident memory idle and with the players, the players' time to the first byte, how many received data, and
# the targets those figures are held to. Stops and cleans up by itself.
# With -s nginx the same load runs against nginx's RTMP module instead (when installed), for comparison.
#
# Usage: bench/live_fanout.sh [-n PLAYERS] [-d SECONDS] [-v h264|flv] [-a aac|mp3|nellymoser] [-l rtmpdump|tool]
#                             [-t THREADS] [-b BIN_DIR] [-s quillaro|nginx]
#   -v: H.264 video (libx264) or codec id 2; -a: the audio (aac by default with H.264, mp3 with codec id 2);
#   -l: the players (rtmpdump by default; up to 5000 of them, 20000 with the tool); -t: the tool's threads.
set -euo pipefail

players=200
duration=20
video=h264
audio=
loader=rtmpdump
threads=4
target=quillaro
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/bin"
while getopts "n:d:v:a:l:t:b:s:h" opt; do
    case $opt in
    n) players=$OPTARG ;;
    d) duration=$OPTARG ;;
    v) video=$OPTARG ;;
    a) audio=$OPTARG ;;
    l) loader=$OPTARG ;;
    t) threads=$OPTARG ;;
    b) bin=$(cd "$OPTARG" && pwd) ;;
    s) target=$OPTARG ;;
    *)
        sed -n '2,14p' "${BASH_SOURCE[0]}"
        exit 2
        ;;
    esac
done
case $loader in
rtmpdump) max_players=5000 ;;
tool) max_players=20000 ;;
*) echo "players: rtmpdump or tool" >&2; exit 2 ;;
esac
[[ $players =~ ^[0-9]+$ && $players -ge 1 && $players -le $max_players ]] || { echo "players: 1 to $max_players" >&2; exit 2; }
[[ $duration =~ ^[0-9]+$ && $duration -ge 5 && $duration -le 600 ]] || { echo "seconds: 5 to 600" >&2; exit 2; }
[[ $threads =~ ^[0-9]+$ && $threads -ge 1 && $threads -le 16 ]] || { echo "threads: 1 to 16" >&2; exit 2; }
case $video in
h264) video_args=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 1000k -maxrate 1000k -bufsize 2000k -g 50) ;;
flv) video_args=(-c:v flv -b:v 850k) ;;
*) echo "video: h264 or flv" >&2; exit 2 ;;
esac
[[ -n $audio ]] || { [[ $video == h264 ]] && audio=aac || audio=mp3; }
case $audio in
aac) audio_args=(-c:a aac -b:a 96k) ;;
mp3) audio_args=(-c:a libmp3lame -b:a 96k) ;;
nellymoser) audio_args=(-c:a nellymoser) ;;
*) echo "audio: aac, mp3 or nellymoser" >&2; exit 2 ;;
esac
for tool in ffmpeg rtmpdump timeout; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[[ $loader == rtmpdump || -x $bin/player_load ]] || { echo "no $bin/player_load: build the player_load target first" >&2; exit 2; }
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

# The sample: 30 s of moving pictures (with grain, so that the encoder reaches its rate) and a tone, encoded once; the publisher copies it in a loop at its own
# rate and runs well past the players' window (it is stopped at clean-up).
timeout -k 5 300 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -vf noise=alls=8:allf=t "${video_args[@]}" "${audio_args[@]}" -ar 44100 -t 30 \
    -f flv "$work/sample.flv" </dev/null
timeout -k 5 $((duration * 3 + 180)) ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 \
    -i "$work/sample.flv" -c copy -f flv "$url" </dev/null >"$work/publisher.txt" 2>&1 &
publisher_pid=$!
helper_pids+=("$publisher_pid")
# Wait until a probe player gets media, so the players measure delivery rather than the publisher's start.
probe_bytes=0
for _ in 1 2 3 4 5 6; do
    probe_bytes=$(timeout -k 5 10 rtmpdump -q -v -r "$url" -B 1 -o - 2>/dev/null </dev/null | wc -c || true)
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
        timeout --foreground -k 5 -s TERM "$duration" rtmpdump -q -v -r "$url" -o - 2>/dev/null </dev/null || true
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
if [[ $loader == tool ]]; then
    # One line per player in the form the rtmpdump players write (start, first byte, bytes).
    (timeout -k 5 $((duration + 30)) "$bin/player_load" -p "$port" -a live -s bench -n "$players" -d "$duration" \
        -t "$threads" -o "$work/tool.txt" >"$work/tool-summary.txt" 2>&1 || true
        awk '{print $1, $2, $3}' "$work/tool.txt" >"$work/player.all" 2>/dev/null || true) </dev/null &
    pids+=($!)
else
    for i in $(seq "$players"); do
        setsid bash -c "$(declare -f player); work='$work' url='$url' duration='$duration'; player $i" </dev/null &
        pids+=($!)
    done
fi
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
    -v pub="$rss_publisher" -v peak="$rss_players" -v conns="$connections" -v audio="$audio" -v video="$video" -v loader="$loader" -v target="$target" \
    -v ttfb_file="$work/ttfb" -v overflows="$overflows" -v served="$served" '
    { if ($2 != "-") bytes += $3; if ($2 != "-" && $3 > served) got++ }
    END {
        k = 0
        while ((getline line < ttfb_file) > 0) { t[++k] = line + 0; sum += line }
        mb = bytes / 1e6
        cpu_ms = cpu * 1000 / hz
        secs = we - ws
        printf "%s, players: %d (%s video, %s audio, %s), %d received data, %d connected at the peak\n", target, n, video, audio, loader, got, conns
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
        # The aims: CPU per delivered MB, memory per player from 5000 players, a burst served within a second.
        bound = n <= 200 ? 1.3 : 1.1
        printf "targets: %.3f ms/MB <= %.1f: %s", mb ? cpu_ms / mb : 0, bound, (mb && cpu_ms / mb <= bound) ? "met" : "missed"
        if (n >= 5000)
            printf "; %.1f KB per player <= 48: %s", (peak - idle) / n, (peak - idle) / n <= 48 ? "met" : "missed"
        if (k)
            printf "; first byte p90 %.0f <= 500 ms and max %.0f <= 1000 ms: %s", t[p90], t[k],
                (t[p90] <= 500 && t[k] <= 1000) ? "met" : "missed"
        printf "; %d of %d players served: %s\n", got, n, got == n ? "met" : "missed"
    }'
