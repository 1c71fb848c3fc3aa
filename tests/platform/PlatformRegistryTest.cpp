#include "platform/PlatformRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ql-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("ZQ_REGISTRY_ROOT", (root_ + "/store").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZQ_REGISTRY_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

} // namespace

TEST_F(RegistryTest, KeysAndValuesRoundTrip) {
    const std::string key = "Software\\Velmora\\Quillaro Media Server\\1\\Quillaro";
    EXPECT_EQ(regOpenKey(key), kErrorFileNotFound);
    EXPECT_EQ(regSetValue(key, "Conf", kRegExpandSz, "/x"), kErrorFileNotFound);
    ASSERT_EQ(regCreateKey(key), kErrorSuccess);
    EXPECT_EQ(regCreateKey(key), kErrorSuccess);
    EXPECT_EQ(regOpenKey(key), kErrorSuccess);

    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(regQueryValue(key, "Conf", type, data), kErrorFileNotFound);
    ASSERT_EQ(regSetValue(key, "Conf", kRegExpandSz, "/opt/q/conf/Server.xml"), kErrorSuccess);
    ASSERT_EQ(regQueryValue(key, "Conf", type, data), kErrorSuccess);
    EXPECT_EQ(type, kRegExpandSz);
    EXPECT_EQ(data, "/opt/q/conf/Server.xml");

    // Overwrite, and data that holds line breaks and NULs survives unchanged.
    std::string binary("a\nb\0c\n", 6);
    ASSERT_EQ(regSetValue(key, "Conf", kRegBinary, binary), kErrorSuccess);
    ASSERT_EQ(regQueryValue(key, "Conf", type, data), kErrorSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(data, binary);

    // No temporary file is left beside the value.
    int entries = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(root_ + "/store/" + "Software/Velmora/Quillaro Media Server/1/Quillaro"))
        entries += entry.path().filename().string().rfind(".tmp-", 0) == 0 ? 100 : 1;
    EXPECT_EQ(entries, 1);

    EXPECT_EQ(regDeleteValue(key, "Conf"), kErrorSuccess);
    EXPECT_EQ(regQueryValue(key, "Conf", type, data), kErrorFileNotFound);
}

TEST_F(RegistryTest, EnumerationIsSortedAndListsOnlyKeys) {
    const std::string parent = "Software\\Velmora\\Quillaro Media Server\\1";
    std::string name;
    EXPECT_EQ(regEnumKey(parent, 0, name), kErrorFileNotFound);
    for (const char* sub : {"zeta", "Alpha", "beta", "Quillaro"})
        ASSERT_EQ(regCreateKey(parent + "\\" + sub), kErrorSuccess);
    ASSERT_EQ(regSetValue(parent, "NotAKey", kRegSz, "v"), kErrorSuccess);
    std::vector<std::string> names;
    for (uint32_t i = 0; regEnumKey(parent, i, name) == kErrorSuccess; ++i)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Quillaro", "beta", "zeta"}));
    EXPECT_EQ(regEnumKey(parent, 4, name), kErrorNoMoreItems);
}

TEST_F(RegistryTest, DeleteKeyRemovesValuesButRefusesSubkeys) {
    ASSERT_EQ(regCreateKey("A\\B\\C"), kErrorSuccess);
    ASSERT_EQ(regSetValue("A\\B", "v", kRegSz, "1"), kErrorSuccess);
    EXPECT_EQ(regDeleteKey("A", "B"), kErrorAccessDenied);
    EXPECT_EQ(regDeleteKey("A\\B", "C"), kErrorSuccess);
    EXPECT_EQ(regDeleteKey("A", "B"), kErrorSuccess);
    EXPECT_EQ(regOpenKey("A\\B"), kErrorFileNotFound);
    EXPECT_EQ(regDeleteKey("A", "B"), kErrorFileNotFound);
}

TEST_F(RegistryTest, RefusesNamesThatWouldLeaveTheKey) {
    const char* badPaths[] = {"..", "A\\..\\B", "A\\.", "A\\\\B", "A/B", "\\A", "A\\", ".tmp-x", "A\\b\nc"};
    for (const char* path : badPaths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(regCreateKey(path), kErrorInvalidName);
        EXPECT_EQ(regOpenKey(path), kErrorInvalidName);
    }
    ASSERT_EQ(regCreateKey("A"), kErrorSuccess);
    uint32_t type = 0;
    std::string data;
    for (const char* value : {"", "..", "x/y", ".tmp-1"}) {
        SCOPED_TRACE(value);
        EXPECT_NE(regSetValue("A", value, kRegSz, "v"), kErrorSuccess);
        EXPECT_NE(regQueryValue("A", value, type, data), kErrorSuccess);
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/B"));
}

TEST_F(RegistryTest, ForeignOrDamagedValueFileReadsAsMissing) {
    ASSERT_EQ(regCreateKey("K"), kErrorSuccess);
    std::ofstream(root_ + "/store/K/junk") << "not a value";
    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(regQueryValue("K", "junk", type, data), kErrorFileNotFound);
    std::filesystem::create_symlink("/etc/hostname", root_ + "/store/K/link");
    EXPECT_NE(regQueryValue("K", "link", type, data), kErrorSuccess);
}

TEST_F(RegistryTest, FailedWriteKeepsTheOldValue) {
    ASSERT_EQ(regCreateKey("K"), kErrorSuccess);
    ASSERT_EQ(regSetValue("K", "v", kRegSz, "old"), kErrorSuccess);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit makes the write fail part-way; the old value must survive.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(regSetValue("K", "v", kRegSz, std::string(4096, 'x')) == kErrorSuccess ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(regQueryValue("K", "v", type, data), kErrorSuccess);
    EXPECT_EQ(data, "old");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/store/K")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(RegistryMultiString, SplitsAndJoins) {
    std::vector<std::string> items{"QuillaroAdmin", "Other"};
    EXPECT_EQ(splitMultiString(joinMultiString(items)), items);
    EXPECT_TRUE(splitMultiString(std::string("\0", 1)).empty());
}
