#include "foundation/ZQFileSystem.h"

#include "foundation/ZQMBString.h"
#include "foundation/ZQStdText.h"

#include <string>

namespace {

using zqtext::utf8Of;

std::u16string normalized(const ZQString& path) {
    std::u16string s(path.c_str(), static_cast<size_t>(path.length()));
    for (char16_t& c : s) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    return s;
}

ZQString toZQ(const std::u16string& s) {
    return ZQString(s.c_str(), static_cast<int>(s.size()));
}

// The forms that stay absolute even where a single leading '/' is stripped and joined.
bool isRootedElsewhere(const std::u16string& s) {
    return s.find(u"//") != std::u16string::npos || (s.size() > 1 && s[1] == u':');
}

} // namespace

int toForwardSlashes(ZQString& path) {
    std::u16string s = normalized(path);
    path = toZQ(s);
    return static_cast<int>(s.size());
}

bool isAbsolutePath(const ZQString& path) {
    std::u16string s = normalized(path);
    return (!s.empty() && s[0] == u'/') || isRootedElsewhere(s);
}

bool joinPath(const ZQString& base, const ZQString& relative, ZQString& out, bool allowAbsolute, bool allowDotDot) {
    std::u16string rel = normalized(relative);
    if (allowAbsolute && isAbsolutePath(relative)) {
        out = toZQ(rel);
        return true;
    }
    std::u16string result = normalized(base);
    if (!result.empty() && result.back() != u'/') {
        result += u'/';
    }
    out = toZQ(result);
    if (!allowDotDot && rel.find(u"..") != std::u16string::npos) {
        return false;
    }
    if (!allowAbsolute && isRootedElsewhere(rel)) {
        return false;
    }
    if (!rel.empty()) {
        result += rel[0] == u'/' ? rel.substr(1) : rel;
    }
    out = toZQ(result);
    return true;
}

bool joinNamePath(const ZQString& base, const ZQString& name, ZQString& out, ZQNameKind kind) {
    out = ZQString();
    std::u16string raw(name.c_str(), static_cast<size_t>(name.length()));
    if (raw.empty()) {
        return false;
    }
    if (kind == ZQNameKind::kFolder && raw.find_first_of(u"/\\") != std::u16string::npos) {
        return false;
    }
    std::u16string s = normalized(name);
    if (isAbsolutePath(name) || s.find(u"..") != std::u16string::npos) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = s.find(u'/', start);
        std::u16string step = s.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        if (step.empty() || step == u"." || step == u"..") {
            return false;
        }
        if (slash == std::u16string::npos) {
            break;
        }
        start = slash + 1;
    }
    ZQString joined;
    if (!joinPath(base, name, joined, false, false)) {
        return false;
    }
    out = joined;
    return true;
}

ZQString getModuleDirectory() {
    std::string exe = platformExecutablePath();
    size_t slash = exe.rfind('/');
    if (exe.empty() || slash == std::string::npos) {
        return ZQString(u"/");
    }
    return ZQString(exe.substr(0, slash + 1).c_str());
}

bool fileExists(const ZQString& path) {
    ZQFileStat st;
    return platformStat(utf8Of(path).c_str(), &st) == 0;
}

bool isDirectory(const ZQString& path) {
    ZQFileStat st;
    return platformStat(utf8Of(path).c_str(), &st) == 0 && st.isDirectory;
}

bool isReadOnly(const ZQString& path) {
    ZQFileStat st;
    return platformStat(utf8Of(path).c_str(), &st) == 0 && st.readable && !st.writable;
}

int statFile(const ZQString& path, ZQFileStat* out) {
    return platformStat(utf8Of(path).c_str(), out);
}

void createParentDirectories(const ZQString& path) {
    std::string p = utf8Of(toZQ(normalized(path)));
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/') {
            platformMakeDirectory(p.substr(0, i).c_str());
        }
    }
}

bool removeDirectory(const ZQString& path, bool recursive) {
    std::string p = utf8Of(toZQ(normalized(path)));
    return recursive ? platformRemoveTree(p.c_str()) : platformRemoveDirectory(p.c_str());
}

bool deleteFile(const ZQString& path) {
    return platformDeleteFile(utf8Of(path).c_str());
}

bool removeFile(const ZQString& path) {
    return deleteFile(path);
}

int openFile(const ZQString& path, int flags, int mode) {
    PlatformOpenMode open;
    open.read = (flags & 3) != kZQ_O_WRONLY;
    open.write = (flags & 3) == kZQ_O_WRONLY || (flags & 3) == kZQ_O_RDWR;
    open.append = (flags & kZQ_O_APPEND) != 0;
    open.create = (flags & kZQ_O_CREAT) != 0;
    open.truncate = (flags & kZQ_O_TRUNC) != 0;
    open.exclusive = (flags & kZQ_O_EXCL) != 0;
    int permissions = (mode & kZQ_S_IWRITE) ? 0666 : 0444;
    return platformOpen(utf8Of(path).c_str(), open, permissions);
}

int closeFile(int fd) {
    return platformClose(fd);
}

FILE* openFileStream(const ZQString& path, const char* mode) {
    std::string m;
    for (const char* c = mode; c && *c && *c != ','; ++c) {
        if (*c == 'r' || *c == 'w' || *c == 'a' || *c == '+' || *c == 'x') {
            m += *c;
        }
    }
    if (m.empty()) {
        return nullptr;
    }
    m += 'e'; // close on exec
    return std::fopen(utf8Of(path).c_str(), m.c_str());
}

int tempFileDescriptor() {
    return platformTempFile();
}

void skipUtf8Bom(FILE* stream) {
    unsigned char bom[3] = {0, 0, 0};
    size_t n = std::fread(bom, 1, 3, stream);
    if (!(n == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)) {
        std::fseek(stream, 0, SEEK_SET);
    }
}
