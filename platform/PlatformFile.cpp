#include "platform/PlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void fillStat(const struct stat& st, PlatformFileStat* out) {
    out->isDirectory = S_ISDIR(st.st_mode);
    out->isRegular = S_ISREG(st.st_mode);
    out->isSymlink = S_ISLNK(st.st_mode);
    out->readable = (st.st_mode & S_IRUSR) != 0;
    out->writable = (st.st_mode & S_IWUSR) != 0;
    out->mode = st.st_mode;
    out->size = st.st_size;
    out->modifiedTime = st.st_mtime;
    out->accessTime = st.st_atime;
    out->changeTime = st.st_ctime;
}

// Empties the directory open at dirFd; entries are judged by lstat, so symlinks are unlinked as links.
void emptyDirectoryAt(int dirFd, int depth) {
    // Beyond this depth something is wrong (or hostile); leave the rest rather than exhaust descriptors.
    if (depth > 256) {
        close(dirFd);
        return;
    }
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    int fd = dirfd(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                emptyDirectoryAt(child, depth + 1);
            }
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(fd, name.c_str(), 0);
        }
    }
    closedir(dir);
}

} // namespace

int platformStat(const char* path, PlatformFileStat* out) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        return -1;
    }
    fillStat(st, out);
    return 0;
}

int platformLstat(const char* path, PlatformFileStat* out) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
        return -1;
    }
    fillStat(st, out);
    return 0;
}

bool platformMakeDirectory(const char* path) {
    return ::mkdir(path, 0777) == 0;
}

bool platformRemoveDirectory(const char* path) {
    return ::rmdir(path) == 0;
}

bool platformDeleteFile(const char* path) {
    return ::unlink(path) == 0;
}

bool platformRemoveTree(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        emptyDirectoryAt(fd, 0);
    }
    return ::rmdir(path) == 0;
}

std::vector<std::string> platformListDirectory(const char* path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path);
    if (!dir) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int platformOpen(const char* path, const PlatformOpenMode& mode, int permissions) {
    int flags = O_CLOEXEC;
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (mode.append) {
        flags |= O_APPEND;
    }
    if (mode.truncate) {
        flags |= O_TRUNC;
    }
    if (mode.create) {
        flags |= O_CREAT;
        if (mode.exclusive) {
            flags |= O_EXCL;
        }
        return ::open(path, flags, permissions);
    }
    return ::open(path, flags);
}

int platformClose(int fd) {
    return ::close(fd);
}

bool platformWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void platformSyncFolder(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

int platformTempFile() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) {
        dir = "/tmp";
    }
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // File systems without O_TMPFILE: a named file removed at once.
    std::string pattern = std::string(dir) + "/zqtmpXXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.c_str());
    }
    return fd;
}

std::string platformExecutablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() > 65536) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string platformLastErrorText() {
    int err = errno;
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text ? text : "unknown error");
}
