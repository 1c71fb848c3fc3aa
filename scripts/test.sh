#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time. Any failure exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
ql_install_deps
jobs=$(ql_jobs)
fuzz_seconds=${QL_FUZZ_SECONDS:-60}

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo </dev/null
cmake --build build -j "$jobs" </dev/null
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900 </dev/null)

echo "== build (address and undefined-behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_SANITIZE=ON -DQL_BUILD_BENCH=OFF </dev/null
cmake --build build-asan -j "$jobs" </dev/null
echo "== tests (sanitizers)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 1500 </dev/null)

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_FUZZ=ON \
    -DQL_BUILD_TESTS=OFF -DQL_BUILD_BENCH=OFF -DQL_WERROR=OFF </dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_all </dev/null
if [ -f build-fuzz/fuzz-targets.txt ]; then
    pids=()
    while read -r target; do
        [ -n "$target" ] || continue
        corpus=$(mktemp -d)
        seeds="$root/tests/fuzz/corpus/$target"
        [ -d "$seeds" ] || seeds=""
        echo "fuzzing $target for ${fuzz_seconds}s"
        ( build-fuzz/bin/"$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
              -print_final_stats=0 "$corpus" $seeds >"build-fuzz/$target.log" 2>&1 \
              || { tail -n 60 "build-fuzz/$target.log"; exit 1; }; rm -rf "$corpus" ) &
        pids+=($!)
    done < build-fuzz/fuzz-targets.txt
    for p in "${pids[@]}"; do wait "$p"; done
fi
echo "== all tests passed"
