#pragma once

#include <cstddef>
#include <string>

// Replaces a file so that readers only ever see the old content or the whole new one: the bytes go to a
// temporary file in the same folder, every write is checked, the file is synced and then renamed over
// the target. Any failure leaves the old file as it was and removes the temporary file.
class ZQDurableFile {
public:
    // Opens the temporary file for path (UTF-8, '/' separators).
    explicit ZQDurableFile(const std::string& path);
    ~ZQDurableFile();
    ZQDurableFile(const ZQDurableFile&) = delete;
    ZQDurableFile& operator=(const ZQDurableFile&) = delete;

    // False once the temporary file could not be made or any write failed; later writes do nothing.
    bool ok() const { return m_fd >= 0 && !m_failed; }
    bool write(const void* data, size_t size);
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }

    // Syncs, closes and renames the temporary file over the target; false (target untouched) on failure.
    bool commit();

    // The whole operation for a complete content.
    static bool writeFile(const std::string& path, const std::string& bytes);

private:
    void discard();

    std::string m_path;
    std::string m_tempPath;
    int m_fd = -1;
    bool m_failed = false;
};
