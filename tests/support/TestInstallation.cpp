#include "tests/support/TestInstallation.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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

uint16_t freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

} // namespace qltest
