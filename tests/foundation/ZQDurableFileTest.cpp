#include "foundation/ZQDurableFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "tests/foundation/TestSupport.h"

namespace {

using foundationtest::readAll;

std::vector<std::string> listFolder(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

} // namespace

TEST(ZQDurableFileTest, ReplacesOnlyOnCommit) {
    char templ[] = "/tmp/ql-durable-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    std::string dir = templ, path = dir + "/data.idx";
    ASSERT_TRUE(ZQDurableFile::writeFile(path, "old"));
    EXPECT_EQ(readAll(path), "old");

    {
        // Dropped without commit: the old content stays and the temporary file goes.
        ZQDurableFile file(path);
        EXPECT_TRUE(file.write("new", 3));
    }
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(listFolder(dir), std::vector<std::string>{"data.idx"});

    {
        ZQDurableFile file(path);
        EXPECT_TRUE(file.write("part one, "));
        EXPECT_TRUE(file.write("part two"));
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(readAll(path), "part one, part two");

    // A write that the file-size limit cuts short fails the whole replacement.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = ZQDurableFile::writeFile(path, std::string(4096, 'z'));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(readAll(path), "part one, part two");
    EXPECT_EQ(listFolder(dir), std::vector<std::string>{"data.idx"});

    EXPECT_FALSE(ZQDurableFile::writeFile(dir + "/missing/data.idx", "x"));
    EXPECT_FALSE(ZQDurableFile::writeFile("", "x"));
    unlink(path.c_str());
    rmdir(templ);
}
