#pragma once

#include "foundation/ZQString.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Texts of message ids, with "%1" to "%4" as plain string inserts.
class ZQMessageFormatter {
public:
    virtual ZQString text(uint32_t id) = 0;
    virtual ZQString format3(uint32_t id, const ZQString& s1, const ZQString& s2, const ZQString& s3) = 0;
    virtual ZQString format2(uint32_t id, const ZQString& s1, const ZQString& s2) = 0;
    virtual ZQString format1(uint32_t id, const ZQString& s1) = 0;
    virtual ZQString formatArgs(uint32_t id, const std::vector<ZQString>& inserts) = 0;
    virtual ~ZQMessageFormatter() = default;
};

// The message table of one zqSrvMsg.so, read as data (the library exports the table bytes; none of its
// code runs). A missing or malformed file gives empty texts.
class ZQMessageLibrary : public ZQMessageFormatter {
public:
    // path is absolute; anything else is refused, so no search path decides which file is read.
    explicit ZQMessageLibrary(const ZQString& path);
    ~ZQMessageLibrary() override = default;

    // The text with its insert places as they stand; "%0" ends it, and its final CR LF is cut when it is
    // longer than two characters.
    ZQString text(uint32_t id) override;
    ZQString format3(uint32_t id, const ZQString& s1, const ZQString& s2, const ZQString& s3) override;
    ZQString format2(uint32_t id, const ZQString& s1, const ZQString& s2) override;
    ZQString format1(uint32_t id, const ZQString& s1) override;
    // Puts the k-th insert in place of "%k"; an insert of 1024 characters or more shows as "String too
    // long to display", and a place without insert stays as it is.
    ZQString formatArgs(uint32_t id, const std::vector<ZQString>& inserts) override;

    bool isLoaded() const { return m_loaded; }
    const ZQString& path() const { return m_path; }
    // Every id of the table with its raw text (line end included), in id order.
    const std::map<uint32_t, std::u16string>& entries() const { return m_texts; }

    // Reads a message-table blob, checking every count, offset and length against its size. False (and
    // nothing stored) for a malformed blob.
    static bool parseTable(const uint8_t* data, size_t size, std::map<uint32_t, std::u16string>& out);

    // Formats a raw table text: "%0" ends it, "%%" is a percent sign, and "%k" takes the k-th insert; with
    // no inserts (null) the insert places stay as they are.
    static ZQString formatTemplate(const std::u16string& templ, const std::vector<ZQString>* inserts);

private:
    ZQString m_path;
    bool m_loaded = false;
    std::map<uint32_t, std::u16string> m_texts;
};

// A process-wide catalog over one message library.
class ZQMessageCatalog : public ZQMessageFormatter {
public:
    explicit ZQMessageCatalog(const ZQString& path) : m_library(path) {}

    ZQString text(uint32_t id) override { return m_library.text(id); }
    ZQString format3(uint32_t id, const ZQString& s1, const ZQString& s2, const ZQString& s3) override {
        return m_library.format3(id, s1, s2, s3);
    }
    ZQString format2(uint32_t id, const ZQString& s1, const ZQString& s2) override {
        return m_library.format2(id, s1, s2);
    }
    ZQString format1(uint32_t id, const ZQString& s1) override { return m_library.format1(id, s1); }
    ZQString formatArgs(uint32_t id, const std::vector<ZQString>& inserts) override {
        return m_library.formatArgs(id, inserts);
    }
    const ZQMessageLibrary& library() const { return m_library; }

    // Over the file the logger names (ZQLogger::messageFilePath); the texts of event messages.
    static ZQMessageCatalog* eventLogInstance();
    // Over getMessageLibraryPath(); the descriptions of status objects.
    static ZQMessageCatalog* instance();

private:
    ZQMessageLibrary m_library;
};

// zqSrvMsg.so in the running program's folder (empty when the program's path is unknown). A folder set
// with setMessageLibraryFolder (before the catalogs are first used) takes its place.
ZQString getMessageLibraryPath();
void setMessageLibraryFolder(const ZQString& folder);
