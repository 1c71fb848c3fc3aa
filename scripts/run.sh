#!/usr/bin/env bash
# Builds the server and runs it in the console over the sample installation (listening on
# 127.0.0.1:1935; Ctrl-C stops it). Works from any current directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
ql_install_deps

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo </dev/null
cmake --build build -j "$(ql_jobs)" --target Quillaro zqSrvMsg </dev/null

# The server writes into its installation (recordings, shared objects, administrators' changes), so it
# runs over a working copy under build/, never over sample/ itself. Files changed in the copy are kept;
# files of the sample that are newer than their copy replace it.
run="$root/build/run"
mkdir -p "$run"
cp -R -u sample/. "$run/"

# The fatal-error file is written to the current folder: keep it beside the copy.
cd "$run"
exec "$root/build/bin/Quillaro" -console -conf "$run/conf/Server.xml"
