#pragma once

#include "foundation/ZQString.h"
#include "platform/PlatformFile.h"

#include <cstdio>

// Path and file helpers. The system builds paths with '/'; a '\' on input is turned into '/'. File
// names compare exactly (case-sensitive).

// Open flags as the callers pass them; openFile translates them to the system's.
constexpr int kZQ_O_RDONLY = 0x0000;
constexpr int kZQ_O_WRONLY = 0x0001;
constexpr int kZQ_O_RDWR = 0x0002;
constexpr int kZQ_O_APPEND = 0x0008;
constexpr int kZQ_O_CREAT = 0x0100;
constexpr int kZQ_O_TRUNC = 0x0200;
constexpr int kZQ_O_EXCL = 0x0400;
constexpr int kZQ_O_TEXT = 0x4000;
constexpr int kZQ_O_BINARY = 0x8000;
// Permission modes for openFile with kZQ_O_CREAT.
constexpr int kZQ_S_IREAD = 0x0100;
constexpr int kZQ_S_IWRITE = 0x0080;

using ZQFileStat = PlatformFileStat;

// Turns every '\' of the path into '/', in place; returns the length.
int toForwardSlashes(ZQString& path);

// True when the path is absolute: it starts with '/' (or '\'), holds "//" anywhere, or has ':' as its
// second character (a drive-letter form).
bool isAbsolutePath(const ZQString& path);

// Joins a relative path to a base: out = base, a '/' unless the base is empty or ends with one, then the
// relative path without one leading separator; every '\' becomes '/'. Refuses (false, out holding the
// base and its '/') a relative path containing ".." unless allowDotDot, and an absolute one unless
// allowAbsolute; a single leading '/' is not refused but stripped. With allowAbsolute, an absolute
// relative path is the result itself.
bool joinPath(const ZQString& base, const ZQString& relative, ZQString& out, bool allowAbsolute = false,
              bool allowDotDot = false);

// How a name from outside (a client or a configuration step) may turn into a path.
enum class ZQNameKind {
    kFolder, // one folder: application, instance, adaptor, virtual host, service
    kNested, // may hold '/' for sub-folders: stream and shared-object names
};

// The one way a name from outside becomes a path under base. Refuses what joinPath refuses, the empty
// name, and any step that is empty, "." or ".."; a folder name also refuses '/' and '\'. A refusal is
// false (out is then empty), never the base folder.
bool joinNamePath(const ZQString& base, const ZQString& name, ZQString& out, ZQNameKind kind);

// The folder of the running program, with a trailing '/'; "/" when it cannot be read.
ZQString getModuleDirectory();

bool fileExists(const ZQString& path);
bool isDirectory(const ZQString& path);
// True when the file exists and is readable but not writable by its owner.
bool isReadOnly(const ZQString& path);
// 0 on success, -1 otherwise.
int statFile(const ZQString& path, ZQFileStat* out);

// Creates every folder of the path before its last component; failures (such as existing folders)
// are ignored.
void createParentDirectories(const ZQString& path);

// Removes a folder; with recursive, first everything in it. Symlinks are never followed: a link inside
// is removed as a link, and a path that is itself a link is not descended into. The result is that of
// the final removal of the folder.
bool removeDirectory(const ZQString& path, bool recursive);

// Deletes a file (or a symlink, never a folder).
bool deleteFile(const ZQString& path);
bool removeFile(const ZQString& path);

// Opens a file with the kZQ_O_* flags; the mode (kZQ_S_*) is used only with kZQ_O_CREAT. The
// descriptor or -1.
int openFile(const ZQString& path, int flags, int mode = kZQ_S_IREAD | kZQ_S_IWRITE);
int closeFile(int fd);

// fopen with the mode letters the system knows (b, t and the others Linux lacks are dropped).
FILE* openFileStream(const ZQString& path, const char* mode);

// A descriptor of an anonymous temporary file that is removed when closed, or -1.
int tempFileDescriptor();

// Reads 3 bytes; unless they are a UTF-8 byte-order mark (which stays read), seeks back to the start.
void skipUtf8Bom(FILE* stream);
