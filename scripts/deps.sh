# Sourced by run.sh and test.sh: installs the Debian packages the build and the tests need.
ql_packages=(build-essential python3 cmake ninja-build pkg-config libexpat1-dev libmozjs-102-dev libgtest-dev
             libbenchmark-dev libcrypt-dev clang libclang-rt-14-dev clang-format ffmpeg rtmpdump)

ql_install_deps() {
    local missing=()
    local p
    for p in "${ql_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them (as root: apt-get install ${missing[*]}) and run this again." >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

ql_jobs() {
    nproc 2>/dev/null || echo 4
}
