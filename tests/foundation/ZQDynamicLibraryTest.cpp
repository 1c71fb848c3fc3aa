#include "foundation/ZQDynamicLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <string>

namespace {

// The C library's own file, by the absolute path the loader reports for it.
std::string libcPath() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) || !info.dli_fname) {
        return std::string();
    }
    return info.dli_fname;
}

TEST(ZQDynamicLibraryTest, LoadsByAbsolutePathOnly) {
    std::string path = libcPath();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(path[0], '/');

    ZQDynamicLibrary lib;
    EXPECT_EQ(lib.getSymbol(ZQString(u"gnu_get_libc_version")), nullptr); // nothing loaded
    EXPECT_TRUE(lib.lastError().isEmpty());

    EXPECT_FALSE(lib.load(ZQString(u"libc.so.6"))); // the search path never decides
    EXPECT_FALSE(lib.lastError().isEmpty());
    EXPECT_FALSE(lib.load(ZQString(u"/nonexistent/libzq.so")));
    EXPECT_FALSE(lib.isLoaded());

    ASSERT_TRUE(lib.load(ZQString(path.c_str()))) << lib.lastError().toUtf8().c_str();
    void* symbol = lib.getSymbol(ZQString(u"gnu_get_libc_version"));
    ASSERT_NE(symbol, nullptr);
    auto version = reinterpret_cast<const char* (*)()>(symbol);
    EXPECT_STREQ(version(), gnu_get_libc_version());

    EXPECT_EQ(lib.getSymbol(ZQString(u"zq_no_such_symbol")), nullptr);
    EXPECT_FALSE(lib.lastError().isEmpty());
    EXPECT_TRUE(lib.unload());
    EXPECT_TRUE(lib.unload());
    EXPECT_FALSE(lib.isLoaded());
}

} // namespace
