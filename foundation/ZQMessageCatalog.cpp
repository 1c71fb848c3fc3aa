#include "foundation/ZQMessageCatalog.h"

#include "foundation/ZQLock.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStdText.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformLibrary.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kMaxInsert = 1024;
const char16_t kTooLong[] = u"String too long to display";

std::mutex g_folderMutex;
// Guarded by g_folderMutex; never destroyed, since late reports at exit still read it.
std::string* g_folderOverride = nullptr;

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readU16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

std::u16string cutLineEnd(std::u16string s) {
    if (s.size() > 2 && s.compare(s.size() - 2, 2, u"\r\n") == 0) {
        s.resize(s.size() - 2);
    }
    return s;
}

ZQString toZQ(const std::u16string& s) {
    return ZQString(s.c_str(), static_cast<int>(s.size()));
}

using zqtext::utf8Of;

} // namespace

ZQMessageLibrary::ZQMessageLibrary(const ZQString& path) : m_path(path) {
    std::string native = utf8Of(path);
    if (native.empty() || native[0] != '/') {
        return;
    }
    std::string error;
    void* handle = platformLoadLibrary(native.c_str(), &error);
    if (!handle) {
        return;
    }
    auto* table = static_cast<const uint8_t*>(platformLibrarySymbol(handle, "zqMessageTable", &error));
    auto* size = static_cast<const uint32_t*>(platformLibrarySymbol(handle, "zqMessageTableSize", &error));
    if (table && size) {
        m_loaded = parseTable(table, *size, m_texts);
    }
    // The table is copied out; the library need not stay mapped.
    platformUnloadLibrary(handle);
}

bool ZQMessageLibrary::parseTable(const uint8_t* data, size_t size, std::map<uint32_t, std::u16string>& out) {
    std::map<uint32_t, std::u16string> texts;
    if (!data || size < 4) {
        return false;
    }
    uint32_t blocks = readU32(data);
    if (blocks == 0 || blocks > (size - 4) / 12) {
        return false;
    }
    uint64_t previousHigh = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint8_t* rec = data + 4 + size_t(b) * 12;
        uint32_t low = readU32(rec), high = readU32(rec + 4), offset = readU32(rec + 8);
        if (high < low || (b > 0 && low <= previousHigh)) {
            return false;
        }
        previousHigh = high;
        size_t pos = offset;
        for (uint64_t id = low; id <= high; ++id) {
            if (pos > size || size - pos < 4) {
                return false;
            }
            uint16_t length = readU16(data + pos);
            uint16_t flags = readU16(data + pos + 2);
            if (length < 4 || length % 4 != 0 || length > size - pos || flags != 1) {
                return false;
            }
            std::u16string text;
            bool terminated = false;
            for (size_t i = pos + 4; i + 1 < pos + length; i += 2) {
                char16_t c = char16_t(data[i] | data[i + 1] << 8);
                if (c == 0) {
                    terminated = true;
                    break;
                }
                text += c;
            }
            if (!terminated) {
                return false;
            }
            texts[static_cast<uint32_t>(id)] = std::move(text);
            pos += length;
        }
    }
    out.swap(texts);
    return true;
}

ZQString ZQMessageLibrary::formatTemplate(const std::u16string& templ, const std::vector<ZQString>* inserts) {
    std::u16string out;
    size_t n = templ.size();
    bool ended = false;
    for (size_t i = 0; i < n && !ended; ++i) {
        char16_t c = templ[i];
        if (c != u'%' || i + 1 >= n) {
            out += c;
            continue;
        }
        char16_t d = templ[i + 1];
        if (d == u'0') {
            ended = true;
        } else if (d >= u'1' && d <= u'9') {
            size_t end = i + 2;
            unsigned number = d - u'0';
            if (end < n && templ[end] >= u'0' && templ[end] <= u'9') {
                number = number * 10 + (templ[end] - u'0');
                ++end;
            }
            if (inserts && number <= inserts->size()) {
                const ZQString& s = (*inserts)[number - 1];
                // Inserts are placed once and never scanned again, so an insert holding "%2" stays literal.
                if (static_cast<size_t>(s.length()) >= kMaxInsert) {
                    out += kTooLong;
                } else {
                    out.append(s.c_str(), static_cast<size_t>(s.length()));
                }
            } else {
                out.append(templ, i, end - i);
            }
            i = end - 1;
        } else if (d == u'%') {
            out += u'%';
            ++i;
        } else if (d == u'n') {
            out += u"\r\n";
            ++i;
        } else {
            out += c;
        }
    }
    // "%0" suppresses the line end as well; otherwise the table's final CR LF is cut.
    return toZQ(ended ? out : cutLineEnd(out));
}

ZQString ZQMessageLibrary::text(uint32_t id) {
    auto it = m_texts.find(id);
    if (it == m_texts.end()) {
        return ZQString();
    }
    return formatTemplate(it->second, nullptr);
}

ZQString ZQMessageLibrary::formatArgs(uint32_t id, const std::vector<ZQString>& inserts) {
    if (inserts.empty()) {
        return text(id);
    }
    auto it = m_texts.find(id);
    if (it == m_texts.end()) {
        return ZQString();
    }
    return formatTemplate(it->second, &inserts);
}

ZQString ZQMessageLibrary::format1(uint32_t id, const ZQString& s1) {
    return formatArgs(id, {s1});
}

ZQString ZQMessageLibrary::format2(uint32_t id, const ZQString& s1, const ZQString& s2) {
    return formatArgs(id, {s1, s2});
}

ZQString ZQMessageLibrary::format3(uint32_t id, const ZQString& s1, const ZQString& s2, const ZQString& s3) {
    return formatArgs(id, {s1, s2, s3});
}

void setMessageLibraryFolder(const ZQString& folder) {
    std::lock_guard<std::mutex> guard(g_folderMutex);
    std::string f = utf8Of(folder);
    if (!f.empty() && f.back() != '/') {
        f += '/';
    }
    if (!g_folderOverride) {
        g_folderOverride = new std::string(f);
    } else {
        *g_folderOverride = f;
    }
}

ZQString getMessageLibraryPath() {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(g_folderMutex);
        if (g_folderOverride) {
            folder = *g_folderOverride;
        }
    }
    if (folder.empty()) {
        std::string exe = platformExecutablePath();
        size_t slash = exe.rfind('/');
        if (slash == std::string::npos) {
            return ZQString();
        }
        folder = exe.substr(0, slash + 1);
    }
    return ZQString((folder + "zqSrvMsg.so").c_str());
}

ZQMessageCatalog* ZQMessageCatalog::eventLogInstance() {
    static ZQLock* lock = new ZQLock;
    static std::atomic<ZQMessageCatalog*> catalog{nullptr};
    if (ZQMessageCatalog* made = catalog.load(std::memory_order_acquire)) {
        return made;
    }
    // The logger is asked outside this lock: its construction never asks for a catalog, but keeping the two
    // locks apart rules out any ordering between them.
    ZQString path = ZQLogger::instance()->messageFilePath();
    ZQLockGuard guard(lock);
    if (!catalog.load(std::memory_order_relaxed)) {
        catalog.store(new ZQMessageCatalog(path), std::memory_order_release);
    }
    return catalog.load(std::memory_order_relaxed);
}

ZQMessageCatalog* ZQMessageCatalog::instance() {
    static ZQLock* lock = new ZQLock;
    static std::atomic<ZQMessageCatalog*> catalog{nullptr};
    if (ZQMessageCatalog* made = catalog.load(std::memory_order_acquire)) {
        return made;
    }
    ZQLockGuard guard(lock);
    if (!catalog.load(std::memory_order_relaxed)) {
        catalog.store(new ZQMessageCatalog(getMessageLibraryPath()), std::memory_order_release);
    }
    return catalog.load(std::memory_order_relaxed);
}
