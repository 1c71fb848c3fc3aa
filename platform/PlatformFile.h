#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// File-system calls of the foundation's path helpers. Paths are UTF-8 with '/' separators.

struct PlatformFileStat {
    bool isDirectory = false;
    bool isRegular = false;
    bool isSymlink = false; // only from platformLstat
    bool readable = false;  // owner read bit
    bool writable = false;  // owner write bit
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t modifiedTime = 0; // seconds since 1970
    int64_t accessTime = 0;
    int64_t changeTime = 0;
};

// stat (following symlinks) / lstat (not following). 0 on success, -1 otherwise.
int platformStat(const char* path, PlatformFileStat* out);
int platformLstat(const char* path, PlatformFileStat* out);

bool platformMakeDirectory(const char* path);
bool platformRemoveDirectory(const char* path);
// Removes a file or a symlink (never a directory).
bool platformDeleteFile(const char* path);

// Removes everything inside the directory and then the directory itself, never following a symlink:
// a link is removed as a link, and what it points to is left alone. A path that is itself a symlink is
// not descended into. The result is that of the final removal.
bool platformRemoveTree(const char* path);

// Names in the directory other than "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> platformListDirectory(const char* path);

struct PlatformOpenMode {
    bool read = true;
    bool write = false;
    bool append = false;
    bool create = false;
    bool truncate = false;
    bool exclusive = false;
};

// Opens a file; the permission bits are used only when the file is created. The descriptor or -1.
int platformOpen(const char* path, const PlatformOpenMode& mode, int permissions);
int platformClose(int fd);

// Writes all of data, going on after interrupted and partial writes; false (errno set) on a failure.
// Safe between fork and exec.
bool platformWriteAll(int fd, const void* data, size_t size);

// Flushes a folder's own entries to disk: a rename into it is durable only once this is done.
void platformSyncFolder(const char* path);

// A descriptor of an anonymous temporary file that disappears when closed, or -1.
int platformTempFile();

// The full path of the running program, empty when it cannot be read.
std::string platformExecutablePath();

// The text of the calling thread's last error (errno).
std::string platformLastErrorText();
