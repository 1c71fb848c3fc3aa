#include "foundation/ZQDurableFile.h"

#include "platform/PlatformFile.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

ZQDurableFile::ZQDurableFile(const std::string& path) : m_path(path) {
    if (path.empty() || path.back() == '/') {
        return;
    }
    std::string templ = folderOf(path) + "/." + nameOf(path) + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    m_fd = fd;
    m_tempPath = buf.data();
    // The replacement keeps the old file's permissions (configuration files may hold password hashes).
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(m_fd, mode) != 0) {
        m_failed = true;
    }
}

ZQDurableFile::~ZQDurableFile() {
    discard();
}

void ZQDurableFile::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

bool ZQDurableFile::write(const void* data, size_t size) {
    if (!ok()) {
        return false;
    }
    if (!platformWriteAll(m_fd, data, size)) {
        m_failed = true;
        return false;
    }
    return true;
}

bool ZQDurableFile::commit() {
    if (!ok()) {
        discard();
        return false;
    }
    bool good = ::fsync(m_fd) == 0;
    good = (::close(m_fd) == 0) && good;
    m_fd = -1;
    if (!good || ::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        discard();
        return false;
    }
    m_tempPath.clear();
    platformSyncFolder(folderOf(m_path).c_str());
    return true;
}

bool ZQDurableFile::writeFile(const std::string& path, const std::string& bytes) {
    ZQDurableFile file(path);
    file.write(bytes);
    return file.commit();
}
