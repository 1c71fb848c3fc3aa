#include "foundation/ZQFileSystem.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string str(const ZQString& s) {
    return std::string(s.toUtf8().c_str());
}
ZQString zq(const std::string& s) {
    return ZQString(s.c_str());
}

class ZQFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zqfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    std::string m_dir;
};

TEST(ZQPathTest, JoinPath) {
    struct Case {
        const char* base;
        const char* relative;
        bool allowAbsolute, allowDotDot;
        bool ok;
        const char* out;
    } cases[] = {
        {"/apps", "live/main.asc", false, false, true, "/apps/live/main.asc"},
        {"/apps", "live\\main.asc", false, false, true, "/apps/live/main.asc"},
        {"/apps", "/live/x", false, false, true, "/apps/live/x"}, // one leading separator is stripped
        {"/apps", "\\live\\x", false, false, true, "/apps/live/x"},
        {"/apps/", "x", false, false, true, "/apps/x"},
        {"\\apps\\", "x", false, false, true, "/apps/x"},
        {"/apps", "", false, false, true, "/apps/"},
        {"", "x", false, false, true, "x"},
        {"/apps", "../x", false, false, false, "/apps/"},
        {"/apps", "..\\x", false, false, false, "/apps/"},
        {"/apps", "live/../../x", false, false, false, "/apps/"},
        {"/apps", "a..b", false, false, false, "/apps/"},
        {"/apps", "live/../x", false, true, true, "/apps/live/../x"},
        {"/apps", "d:\\x", false, false, false, "/apps/"},
        {"/apps", "d:\\x", true, false, true, "d:/x"},
        {"/apps", "//server/share", false, false, false, "/apps/"},
        {"/apps", "\\\\server\\share", false, false, false, "/apps/"},
        {"/apps", "a//b", false, false, false, "/apps/"},
        {"/apps", "/var/data", true, false, true, "/var/data"}, // an absolute folder from configuration
    };
    for (const Case& c : cases) {
        ZQString out;
        EXPECT_EQ(joinPath(zq(c.base), zq(c.relative), out, c.allowAbsolute, c.allowDotDot), c.ok)
            << c.base << " + " << c.relative;
        EXPECT_EQ(str(out), c.out) << c.base << " + " << c.relative;
    }
}

TEST(ZQPathTest, IsAbsolutePath) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"c:x", true},
        {"//server/share", true},
        {"\\\\server\\share", true},
        {"a\\\\b", true},
        {"/x", true},
        {"\\x", true},
        {"x", false},
        {"x/y", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAbsolutePath(zq(c.path)), c.absolute) << c.path;
    }
}

TEST(ZQPathTest, NamesFromOutside) {
    struct Case {
        const char* name;
        ZQNameKind kind;
        const char* out; // null when refused
    } cases[] = {
        {"live", ZQNameKind::kFolder, "/base/live"}, {"my app", ZQNameKind::kFolder, "/base/my app"},
        {"", ZQNameKind::kFolder, nullptr},          {".", ZQNameKind::kFolder, nullptr},
        {"..", ZQNameKind::kFolder, nullptr},        {"a..b", ZQNameKind::kFolder, nullptr},
        {"a/b", ZQNameKind::kFolder, nullptr},       {"a\\b", ZQNameKind::kFolder, nullptr},
        {"/etc", ZQNameKind::kFolder, nullptr},      {"c:x", ZQNameKind::kFolder, nullptr},
        {"a/b", ZQNameKind::kNested, "/base/a/b"},   {"a\\b", ZQNameKind::kNested, "/base/a/b"},
        {"a//b", ZQNameKind::kNested, nullptr},      {"/a", ZQNameKind::kNested, nullptr},
        {"a/", ZQNameKind::kNested, nullptr},        {"./a", ZQNameKind::kNested, nullptr},
        {"a/./b", ZQNameKind::kNested, nullptr},     {"a/../b", ZQNameKind::kNested, nullptr},
        {"..", ZQNameKind::kNested, nullptr},
    };
    for (const Case& c : cases) {
        ZQString out(u"unchanged");
        bool ok = joinNamePath(zq("/base"), zq(c.name), out, c.kind);
        EXPECT_EQ(ok, c.out != nullptr) << c.name;
        EXPECT_EQ(str(out), c.out ? c.out : "") << c.name;
    }
}

TEST(ZQPathTest, ToForwardSlashes) {
    ZQString p(u"a\\b/c\\");
    EXPECT_EQ(toForwardSlashes(p), 6);
    EXPECT_EQ(str(p), "a/b/c/");
}

TEST(ZQPathTest, ModuleDirectoryIsTheProgramsFolder) {
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(QL_BIN_DIR, resolved), nullptr);
    EXPECT_EQ(str(getModuleDirectory()), std::string(resolved) + "/");
}

TEST_F(ZQFileSystemTest, CreatesParentDirectoriesButNotTheLastPart) {
    createParentDirectories(zq(m_dir + "/a/b\\c.txt"));
    EXPECT_TRUE(isDirectory(zq(m_dir + "/a")));
    EXPECT_TRUE(isDirectory(zq(m_dir + "/a/b")));
    EXPECT_FALSE(fileExists(zq(m_dir + "/a/b/c.txt")));
    createParentDirectories(zq(m_dir + "/a/b/c.txt")); // existing folders are no failure
    EXPECT_TRUE(isDirectory(zq(m_dir + "/a/b")));
}

TEST_F(ZQFileSystemTest, FilesOpenStatAndDelete) {
    ZQString path = zq(m_dir + "/f.bin");
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(openFile(path, kZQ_O_RDONLY), -1);
    int fd = openFile(path, kZQ_O_WRONLY | kZQ_O_CREAT | kZQ_O_TRUNC | kZQ_O_BINARY, kZQ_S_IREAD | kZQ_S_IWRITE);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    closeFile(fd);
    EXPECT_EQ(openFile(path, kZQ_O_WRONLY | kZQ_O_CREAT | kZQ_O_EXCL), -1);

    ZQFileStat st;
    ASSERT_EQ(statFile(path, &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_TRUE(st.isRegular);
    EXPECT_TRUE(fileExists(path));
    EXPECT_FALSE(isDirectory(path));
    EXPECT_FALSE(isReadOnly(path));
    ::chmod((m_dir + "/f.bin").c_str(), 0444);
    EXPECT_TRUE(isReadOnly(path));
    EXPECT_EQ(statFile(zq(m_dir + "/missing"), &st), -1);

    FILE* f = openFileStream(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, 8, f), 5u);
    std::fclose(f);
    EXPECT_STREQ(buf, "hello");

    EXPECT_TRUE(deleteFile(path));
    EXPECT_FALSE(deleteFile(path));
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ZQFileSystemTest, TempFileVanishesWhenClosed) {
    int fd = tempFileDescriptor();
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u); // no name in any folder
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_EQ(closeFile(fd), 0);
}

TEST_F(ZQFileSystemTest, SkipsOnlyAByteOrderMark) {
    write(m_dir + "/bom.xml", "\xEF\xBB\xBF<a/>");
    write(m_dir + "/plain.xml", "<a/>");
    write(m_dir + "/short.xml", "<");
    struct Case {
        const char* name;
        long position;
    } cases[] = {{"/bom.xml", 3}, {"/plain.xml", 0}, {"/short.xml", 0}};
    for (const Case& c : cases) {
        FILE* f = openFileStream(zq(m_dir + c.name), "r");
        ASSERT_NE(f, nullptr);
        skipUtf8Bom(f);
        EXPECT_EQ(std::ftell(f), c.position) << c.name;
        std::fclose(f);
    }
}

TEST_F(ZQFileSystemTest, RecursiveRemovalNeverFollowsSymlinks) {
    std::string outside = m_dir + "/outside";
    std::filesystem::create_directories(outside + "/keep");
    write(outside + "/precious.txt", "keep me");
    write(outside + "/keep/also.txt", "keep me too");

    std::string tree = m_dir + "/tree";
    std::filesystem::create_directories(tree + "/sub/deeper");
    write(tree + "/a.txt", "x");
    write(tree + "/sub/deeper/b.txt", "y");
    std::filesystem::create_directory_symlink(outside, tree + "/link-to-dir");
    std::filesystem::create_directory_symlink(outside, tree + "/sub/deeper/link-to-dir");
    std::filesystem::create_symlink(outside + "/precious.txt", tree + "/link-to-file");

    EXPECT_FALSE(removeDirectory(zq(tree), false)); // not empty
    EXPECT_TRUE(removeDirectory(zq(tree), true));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_TRUE(std::filesystem::exists(outside + "/precious.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep/also.txt"));

    // A path that is itself a link is not descended into.
    std::string link = m_dir + "/dirlink";
    std::filesystem::create_directory_symlink(outside, link);
    EXPECT_FALSE(removeDirectory(zq(link), true));
    EXPECT_TRUE(std::filesystem::exists(outside + "/precious.txt"));

    std::filesystem::create_directory(m_dir + "/empty");
    EXPECT_TRUE(removeDirectory(zq(m_dir + "/empty"), false));
    EXPECT_FALSE(removeDirectory(zq(m_dir + "/missing"), true));
}

} // namespace
