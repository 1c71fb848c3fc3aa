#include "platform/PlatformRegistry.h"

#include "platform/PlatformFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/quillaro/registry";
constexpr const char* kTempPrefix = ".tmp-";
constexpr const char* kValueMagic = "QLREG ";
// A value is a small configuration item; a larger file is not one of ours.
constexpr size_t kMaxValueBytes = 1 << 20;

uint32_t errnoToWin32(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case ENAMETOOLONG:
        return kErrorInvalidName;
    default:
        return kErrorCantWrite;
    }
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t keyFolder(const std::string& keyPath, std::string& folder) {
    std::vector<std::string> steps;
    if (!splitRegistryPath(keyPath, steps))
        return kErrorInvalidName;
    folder = registryRoot();
    for (const auto& step : steps)
        folder += "/" + step;
    return kErrorSuccess;
}

} // namespace

std::string registryRoot() {
    const char* root = std::getenv("ZQ_REGISTRY_ROOT");
    std::string result = (root && *root) ? root : kDefaultRoot;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

bool isValidRegistryName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    if (name.compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0)
        return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool splitRegistryPath(const std::string& keyPath, std::vector<std::string>& steps) {
    steps.clear();
    if (keyPath.empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t end = keyPath.find('\\', start);
        std::string step = keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!isValidRegistryName(step))
            return false;
        steps.push_back(step);
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

uint32_t regOpenKey(const std::string& keyPath) {
    std::string folder;
    if (uint32_t err = keyFolder(keyPath, folder))
        return err;
    return isDirectory(folder) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t regCreateKey(const std::string& keyPath) {
    std::vector<std::string> steps;
    if (!splitRegistryPath(keyPath, steps))
        return kErrorInvalidName;
    // The root itself may need its parents (a fresh machine); the steps below it are ours.
    std::string folder = registryRoot();
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/') {
            std::string part = folder.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return errnoToWin32(errno);
        }
    }
    if (!isDirectory(folder))
        return kErrorAccessDenied;
    for (const auto& step : steps) {
        folder += "/" + step;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return errnoToWin32(errno);
        if (!isDirectory(folder))
            return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

uint32_t regQueryValue(const std::string& keyPath, const std::string& valueName, uint32_t& type, std::string& data) {
    std::string folder;
    if (uint32_t err = keyFolder(keyPath, folder))
        return err;
    if (!isValidRegistryName(valueName))
        return kErrorInvalidName;
    if (!isDirectory(folder))
        return kErrorFileNotFound;
    int fd = ::open((folder + "/" + valueName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errnoToWin32(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxValueBytes) {
        ::close(fd);
        return kErrorFileNotFound;
    }
    std::string content;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxValueBytes)
            break;
    }
    ::close(fd);
    size_t magicLength = std::strlen(kValueMagic);
    size_t lineEnd = content.find('\n');
    if (content.compare(0, magicLength, kValueMagic) != 0 || lineEnd == std::string::npos)
        return kErrorFileNotFound;
    std::string typeText = content.substr(magicLength, lineEnd - magicLength);
    char* end = nullptr;
    unsigned long parsed = std::strtoul(typeText.c_str(), &end, 10);
    if (typeText.empty() || *end != '\0' || parsed > 0xffffffffUL)
        return kErrorFileNotFound;
    type = static_cast<uint32_t>(parsed);
    data = content.substr(lineEnd + 1);
    return kErrorSuccess;
}

uint32_t regSetValue(const std::string& keyPath, const std::string& valueName, uint32_t type, const std::string& data) {
    std::string folder;
    if (uint32_t err = keyFolder(keyPath, folder))
        return err;
    if (!isValidRegistryName(valueName) || data.size() > kMaxValueBytes)
        return kErrorInvalidParameter;
    if (!isDirectory(folder))
        return kErrorFileNotFound;
    std::string tempPath = folder + "/" + kTempPrefix + "XXXXXX";
    int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoToWin32(errno);
    std::string content = kValueMagic + std::to_string(type) + "\n" + data;
    bool ok = ::fchmod(fd, 0644) == 0 && platformWriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return kErrorWriteFault;
    }
    std::string target = folder + "/" + valueName;
    if (isDirectory(target) || ::rename(tempPath.c_str(), target.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return kErrorAccessDenied;
    }
    platformSyncFolder(folder.c_str());
    return kErrorSuccess;
}

uint32_t regDeleteValue(const std::string& keyPath, const std::string& valueName) {
    std::string folder;
    if (uint32_t err = keyFolder(keyPath, folder))
        return err;
    if (!isValidRegistryName(valueName))
        return kErrorInvalidName;
    std::string target = folder + "/" + valueName;
    if (isDirectory(target))
        return kErrorFileNotFound;
    if (::unlink(target.c_str()) != 0)
        return errnoToWin32(errno);
    return kErrorSuccess;
}

uint32_t regEnumKey(const std::string& keyPath, uint32_t index, std::string& name) {
    std::string folder;
    if (uint32_t err = keyFolder(keyPath, folder))
        return err;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return errnoToWin32(errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (isValidRegistryName(entryName) && isDirectory(folder + "/" + entryName))
            names.push_back(entryName);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (index >= names.size())
        return kErrorNoMoreItems;
    name = names[index];
    return kErrorSuccess;
}

uint32_t regDeleteKey(const std::string& parentPath, const std::string& subkeyName) {
    std::string folder;
    if (uint32_t err = keyFolder(parentPath, folder))
        return err;
    if (!isValidRegistryName(subkeyName))
        return kErrorInvalidName;
    folder += "/" + subkeyName;
    if (!isDirectory(folder))
        return kErrorFileNotFound;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return errnoToWin32(errno);
    std::vector<std::string> files;
    bool hasSubkeys = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        if (isDirectory(folder + "/" + entryName))
            hasSubkeys = true;
        else
            files.push_back(entryName);
    }
    ::closedir(dir);
    if (hasSubkeys)
        return kErrorAccessDenied;
    for (const auto& file : files) {
        if (::unlink((folder + "/" + file).c_str()) != 0 && errno != ENOENT)
            return errnoToWin32(errno);
    }
    if (::rmdir(folder.c_str()) != 0)
        return errnoToWin32(errno);
    return kErrorSuccess;
}

std::string joinMultiString(const std::vector<std::string>& items) {
    std::string data;
    for (const auto& item : items) {
        data += item;
        data += '\0';
    }
    return data;
}

std::vector<std::string> splitMultiString(const std::string& data) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        if (end > start)
            items.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

} // namespace platform
