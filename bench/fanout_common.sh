# What the fan-out loads share: limits, a throw-away work folder cleaned up on exit, /proc readings, the copy
# of the sample installation and the start of the server on a free loopback port. Sourced by live_fanout.sh
# and recorded_fanout.sh once their options are read ($players, $bin and $root set).

# Each player is four processes (timeout, rtmpdump, the counter and wc) and the server holds one socket each.
fanout_raise_limits() {
    ulimit -n "$(ulimit -Hn)"
    ulimit -u unlimited 2>/dev/null || true
    need=$((players + 64))
    if (($(ulimit -n) < need)); then
        echo "open-file limit $(ulimit -n) is below $need" >&2
        exit 2
    fi
}

# fanout_make_work PREFIX: the work folder, removed on exit with everything started below it. Processes in
# $helper_pids (a publisher) are stopped after the players and before the server.
fanout_make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    server_pid=
    helper_pids=()
    trap fanout_cleanup EXIT
    trap 'exit 130' INT TERM
}
fanout_cleanup() {
    trap - EXIT INT TERM
    # Players first (each is the leader of its own process group), then the helpers and the server.
    local f p
    for f in "$work"/pgid.*; do
        [[ -e $f ]] && kill -TERM -- "-$(<"$f")" 2>/dev/null || true
    done
    for p in "${helper_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}

# A free loopback port: bound to 0 and read back, then handed to the server (retried below if taken).
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
proc_cpu_ticks() { # utime + stime of a process, in clock ticks
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    echo $((f[11] + f[12]))
}
proc_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
listening() { ss -Htln "sport = :$1" | grep -q .; }

# The sample installation, with room for every player in the default virtual host.
fanout_copy_install() {
    cp -R "$root/sample/." "$work/inst/"
    mkdir -p "$work/cwd" "$work/registry"
    adaptor="$work/inst/conf/_defaultRoot_/Adaptor.xml"
    vhost="$work/inst/conf/_defaultRoot_/_defaultVHost_/Vhost.xml"
    sed -i "s|<MaxConnections>[0-9-]*</MaxConnections>|<MaxConnections>$need</MaxConnections>|" "$vhost"
    cp "$adaptor" "$work/Adaptor.sample"
}

# Starts the built server in the background on $port (its process is $!).
fanout_start_quillaro() {
    sed "s|127.0.0.1:1935|127.0.0.1:$port|" "$work/Adaptor.sample" >"$adaptor"
    (cd "$work/cwd" && exec env ZQ_EVENT_LOG="$work/events.log" ZQ_REGISTRY_ROOT="$work/registry" \
        "$bin/Quillaro" -console -conf "$work/inst/conf/Server.xml" </dev/null >"$work/server.txt" 2>&1) &
}

# fanout_start_server START: runs START (which starts a server in the background on $port) until the server
# listens, on up to five free ports; sets $port, $server_pid, $url and $hz, or ends the script.
fanout_start_server() {
    port=
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        "$1"
        server_pid=$!
        for _ in $(seq 600); do
            listening "$port" && break
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        listening "$port" && break
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    done
    [[ -n $server_pid ]] || { echo "the server did not start"; cat "$work/events.log" "$work/server.txt" "$work/nginx-error.log" 2>/dev/null; exit 1; }
    url="rtmp://127.0.0.1:$port/live/bench"
    hz=$(getconf CLK_TCK)
}
