#include "tests/support/TestInstallation.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qltest {

namespace fs = std::filesystem;

TestInstallation::TestInstallation(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
        root_ = fs::path(name.data());
}

TestInstallation::~TestInstallation() {
    if (root_.empty())
        return;
    // remove_all deletes symbolic links themselves, never what they point to.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool TestInstallation::resolve(std::string_view relative, fs::path& out) const {
    if (root_.empty())
        return false;
    fs::path rel(relative);
    if (rel.is_absolute())
        return false;
    for (const fs::path& step : rel) {
        if (step == "..")
            return false;
    }
    out = relative.empty() ? root_ : root_ / rel;
    return true;
}

fs::path TestInstallation::path(std::string_view relative) const {
    fs::path out;
    return resolve(relative, out) ? out : fs::path();
}

bool TestInstallation::makeDir(std::string_view relative) {
    fs::path p;
    std::error_code ec;
    if (!resolve(relative, p))
        return false;
    fs::create_directories(p, ec);
    return !ec && fs::is_directory(p);
}

bool TestInstallation::writeFile(std::string_view relative, std::string_view content) {
    fs::path p;
    std::error_code ec;
    if (!resolve(relative, p) || relative.empty())
        return false;
    fs::create_directories(p.parent_path(), ec);
    if (ec)
        return false;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    out.close();
    return bool(out);
}

bool TestInstallation::copyTree(const fs::path& from, std::string_view relative) {
    fs::path to;
    std::error_code ec;
    if (!resolve(relative, to))
        return false;
    if (fs::is_directory(from, ec)) {
        fs::create_directories(to, ec);
        if (ec)
            return false;
    } else {
        fs::create_directories(to.parent_path(), ec);
        if (ec)
            return false;
    }
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

bool TestInstallation::remove(std::string_view relative) {
    fs::path p;
    std::error_code ec;
    if (!resolve(relative, p) || relative.empty())
        return false;
    fs::remove_all(p, ec);
    return !ec;
}

bool TestInstallation::exists(std::string_view relative) const {
    fs::path p;
    std::error_code ec;
    return resolve(relative, p) && fs::exists(fs::symlink_status(p, ec));
}

std::optional<std::string> TestInstallation::readFile(std::string_view relative) const {
    fs::path p;
    if (!resolve(relative, p))
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// The range the kernel picks local ports from for outgoing connects and for binds to port 0, from
// /proc/sys/net/ipv4/ip_local_port_range; Linux's default when it cannot be read.
std::pair<int, int> ephemeralPorts() {
    int low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int l = 0, h = 0;
    if (in >> l >> h && l > 0 && h >= l && h <= 65535) {
        low = l;
        high = h;
    }
    return {low, high};
}

// Binds a probe socket to 127.0.0.1:port (0: the kernel picks); the bound port, or 0.
uint16_t probeBind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    ::close(fd);
    return bound;
}

} // namespace

uint16_t freeTcpPort() {
    // A port from the kernel's local range can be taken a moment after it was freed by the source port of any
    // connect on the machine, and tests make many; a port outside that range can only be taken by a bind. So
    // pick at random outside it (below it where there is room, else above it) and keep one that binds.
    auto [low, high] = ephemeralPorts();
    int from = 10000, to = low - 1;
    if (to - from < 2000) {
        from = high + 1;
        to = 65535;
    }
    if (to - from >= 2000) {
        static std::mutex mutex;
        static std::mt19937 random(std::random_device{}() ^ unsigned(::getpid()));
        for (int attempt = 0; attempt < 50; ++attempt) {
            uint16_t candidate;
            {
                std::lock_guard<std::mutex> lock(mutex);
                candidate = uint16_t(std::uniform_int_distribution<int>(from, to)(random));
            }
            if (probeBind(candidate) == candidate)
                return candidate;
        }
    }
    return probeBind(0);
}

namespace {

// A socket bound to 127.0.0.1:port (0 for any free port) that never listens; -1 on failure, and port receives the
// bound port.
int bindWithoutListening(uint16_t& port, bool sharePort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (sharePort)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

RefusedPort::RefusedPort() {
    fd_ = bindWithoutListening(port_, false);
}

RefusedPort::RefusedPort(int listenerToClose) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listenerToClose, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
        fd_ = bindWithoutListening(port_, true);
    }
    ::close(listenerToClose);
    if (fd_ < 0)
        port_ = 0;
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace qltest
