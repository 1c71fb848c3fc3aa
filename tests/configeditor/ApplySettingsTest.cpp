// Drives the built applySettings.so through dlopen and dlsym, as an installer does, and checks the files it
// leaves behind.

#include "configeditor/applySettings.h"
#include "foundation/ZQBase64Codec.h"
#include "foundation/ZQPasswordHash.h"
#include "foundation/ZQXmlElement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kLibrary = QL_BIN_DIR "/applySettings.so";

using SetAttributeFn = decltype(&SetAttribute);
using ApplySettingsFn = decltype(&ApplySettings);
using ChangePasswordFn = decltype(&ChangePassword);
using CheckFn = decltype(&IsValidUserName);

const char* const kServerXml = R"(<Root>
    <!-- the server's own settings -->
    <Server>

        <ResourceLimits>
            <MaxThreads>8</MaxThreads>
        </ResourceLimits>
    </Server>
    <Admin>
        <Server>
            <UserList>
                <User name="admin">
                    <Password>old</Password>
                </User>
                <User name="Boss">
                    <Password>x</Password>
                </User>
                <User name="admin">
                    <Password>second</Password>
                </User>
                <User name="nopass"/>
            </UserList>
        </Server>
    </Admin>
</Root>
)";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ApplySettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
    }
    // The library stays loaded until the process ends: the string pool inside it is made once and kept for
    // the life of the process, so an unload would leave it unreachable.

    void SetUp() override {
        ASSERT_NE(s_handle, nullptr);
        setAttribute = reinterpret_cast<SetAttributeFn>(dlsym(s_handle, "SetAttribute"));
        applySettings = reinterpret_cast<ApplySettingsFn>(dlsym(s_handle, "ApplySettings"));
        changePassword = reinterpret_cast<ChangePasswordFn>(dlsym(s_handle, "ChangePassword"));
        isValidUserName = reinterpret_cast<CheckFn>(dlsym(s_handle, "IsValidUserName"));
        isStringNumber = reinterpret_cast<CheckFn>(dlsym(s_handle, "IsStringNumber"));
        ASSERT_TRUE(setAttribute && applySettings && changePassword && isValidUserName && isStringNumber);

        char templ[] = "/tmp/ql-configeditor-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        m_file = m_dir + "/Server.xml";
        writeAll(m_file, kServerXml);
    }

    void TearDown() override {
        for (const std::string& name : entries()) {
            unlink((m_dir + "/" + name).c_str());
        }
        rmdir(m_dir.c_str());
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_dir.c_str())) {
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

    ZQXmlElementPtr load() const { return ZQXmlElement::loadFile(ZQString(m_file.c_str())); }

    // The element at a clean path of tags (no names), or empty.
    static ZQXmlElementPtr walk(ZQXmlElementPtr at, std::initializer_list<const char16_t*> tags) {
        for (const char16_t* tag : tags) {
            if (!at) {
                break;
            }
            at = at->findChild(ZQString(tag));
        }
        return at;
    }

    // The User elements of the server list in document order.
    std::vector<ZQXmlElementPtr> users() const {
        std::vector<ZQXmlElementPtr> held;
        if (ZQXmlElementPtr list = walk(load(), {u"Admin", u"Server", u"UserList"})) {
            for (ZQXmlElement* user : list->findChildren(u"User")) {
                held.push_back(ZQXmlElementPtr(user));
            }
        }
        return held;
    }

    static void* s_handle;
    SetAttributeFn setAttribute = nullptr;
    ApplySettingsFn applySettings = nullptr;
    ChangePasswordFn changePassword = nullptr;
    CheckFn isValidUserName = nullptr;
    CheckFn isStringNumber = nullptr;
    std::string m_dir;
    std::string m_file;
};

void* ApplySettingsTest::s_handle = nullptr;

TEST_F(ApplySettingsTest, StrayAndDoubledSlashesNameTheSameElement) {
    for (const char* path : {"Server/ResourceLimits", "/Server/ResourceLimits", "Server/ResourceLimits/",
                             "Server//ResourceLimits", "//Server///ResourceLimits//"}) {
        SCOPED_TRACE(path);
        writeAll(m_file, kServerXml);
        setAttribute(m_file.c_str(), path, "mark", "yes");
        ZQXmlElementPtr limits = walk(load(), {u"Server", u"ResourceLimits"});
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->getAttribute(u"mark"), u"yes");
    }
}

TEST_F(ApplySettingsTest, NamedStepsMatchTheFirstExactName) {
    setAttribute(m_file.c_str(), "Admin/Server/UserList/User:admin", "mark", "1");
    std::vector<ZQXmlElementPtr> list = users();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->getAttribute(u"mark"), u"1");
    EXPECT_TRUE(list[2]->getAttribute(u"mark").isEmpty()) << "only the first User of that name is edited";

    // Names compare with case, so "boss" does not find "Boss" and the file is not touched.
    std::string before = readAll(m_file);
    setAttribute(m_file.c_str(), "Admin/Server/UserList/User:boss", "mark", "2");
    EXPECT_EQ(readAll(m_file), before);
}

TEST_F(ApplySettingsTest, EmptyPathNamesTheDocumentElement) {
    for (const char* path : {"", "/", "//"}) {
        SCOPED_TRACE(path);
        writeAll(m_file, kServerXml);
        setAttribute(m_file.c_str(), path, "version", "2");
        EXPECT_EQ(load()->getAttribute(u"version"), u"2");
    }
}

TEST_F(ApplySettingsTest, NothingIsWrittenWhenTheElementOrFileIsMissing) {
    const std::string original = readAll(m_file);
    for (const char* path : {"Nope", "Server/Nope", "Admin/Server/UserList/User:nobody", "Server/ResourceLimits/X",
                             "Admin/Server/UserList/User:nopass/Password"}) {
        SCOPED_TRACE(path);
        setAttribute(m_file.c_str(), path, "a", "b");
        applySettings(m_file.c_str(), path, "text");
        changePassword(m_file.c_str(), path, "secret");
        EXPECT_EQ(readAll(m_file), original) << "byte-identical";
    }

    // A file that does not parse is left as it is; a missing one is not created; an empty path finds nothing.
    const std::string broken = "<Root><Server></Root>";
    writeAll(m_file, broken);
    applySettings(m_file.c_str(), "Server", "x");
    setAttribute(m_file.c_str(), "", "a", "b");
    EXPECT_EQ(readAll(m_file), broken);
    std::string missing = m_dir + "/Missing.xml";
    applySettings(missing.c_str(), "", "x");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    applySettings("", "", "x");
    applySettings(nullptr, nullptr, nullptr);
    EXPECT_EQ(entries(), std::vector<std::string>{"Server.xml"});
}

TEST_F(ApplySettingsTest, ApplySettingsReplacesContentAndRelaysTheFile) {
    applySettings(m_file.c_str(), "Server/ResourceLimits", "  16  ");
    ZQXmlElementPtr limits = walk(load(), {u"Server", u"ResourceLimits"});
    ASSERT_TRUE(limits);
    EXPECT_TRUE(limits->getChildren().empty());
    EXPECT_EQ(limits->getText(), u"16");

    std::string text = readAll(m_file);
    EXPECT_NE(text.find("<!-- the server's own settings -->"), std::string::npos) << "comments remain";
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "blank lines are gone";

    // Markup in the text is stored escaped, and reads back as the same text.
    applySettings(m_file.c_str(), "Server/ResourceLimits", "a<b & \"c\"");
    EXPECT_EQ(walk(load(), {u"Server", u"ResourceLimits"})->getText(), u"a<b & \"c\"");
}

TEST_F(ApplySettingsTest, ValuesThatXmlCannotHoldAreRefused) {
    const std::string original = readAll(m_file);
    applySettings(m_file.c_str(), "Server/ResourceLimits", "bad\x01text");
    setAttribute(m_file.c_str(), "Server", "a", "bad\x02value");
    setAttribute(m_file.c_str(), "Server", "not a name", "v");
    setAttribute(m_file.c_str(), "Server", "", "v");
    EXPECT_EQ(readAll(m_file), original);
}

TEST_F(ApplySettingsTest, SetAttributeAddsAndReplaces) {
    setAttribute(m_file.c_str(), "Server", "mode", "a");
    setAttribute(m_file.c_str(), "Server", "mode", "b & <c>");
    setAttribute(m_file.c_str(), "Server", "empty", "");
    ZQXmlElementPtr server = walk(load(), {u"Server"});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->getAttribute(u"mode"), u"b & <c>");
    EXPECT_EQ(server->getAttributes().count(ZQString(u"empty")), 1u);
}

TEST_F(ApplySettingsTest, ChangePasswordStoresAVerifiableHash) {
    changePassword(m_file.c_str(), "Admin/Server/UserList/User:admin/Password", "s3cr\xc3\xa9t");
    std::vector<ZQXmlElementPtr> list = users();
    ASSERT_EQ(list.size(), 4u);
    ZQXmlElementPtr password = list[0]->findChild(ZQString(u"Password"));
    ASSERT_TRUE(password);
    EXPECT_EQ(password->getAttribute(u"encrypt"), u"hash");
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString("s3cr\xc3\xa9t"), password.get()));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString("s3crét!"), password.get()));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(""), password.get()));

    // Neither the clear text nor its base64 form is written.
    std::string text = readAll(m_file);
    EXPECT_EQ(text.find("s3cr"), std::string::npos);
    ZQMBString base64 = ZQBase64Codec(64, 127).encode(ZQMBString("s3cr\xc3\xa9t"));
    EXPECT_EQ(text.find(base64.c_str()), std::string::npos);
    EXPECT_EQ(text.find("encrypt=\"true\""), std::string::npos);

    // The second User of the same name keeps its password.
    ZQXmlElementPtr second = list[2]->findChild(ZQString(u"Password"));
    EXPECT_EQ(second->getText(), u"second");
}

TEST_F(ApplySettingsTest, ChangePasswordWithoutAUsablePasswordChangesNothing) {
    const std::string original = readAll(m_file);
    for (const char* password : {"", "\xff\xfe", "ab\xc3"}) {
        changePassword(m_file.c_str(), "Admin/Server/UserList/User:admin/Password", password);
        EXPECT_EQ(readAll(m_file), original);
    }
    changePassword(m_file.c_str(), "Admin/Server/UserList/User:admin/Password", nullptr);
    EXPECT_EQ(readAll(m_file), original);
}

TEST_F(ApplySettingsTest, AFailedSaveKeepsTheOldFile) {
    const std::string original = readAll(m_file);
    std::string big(4096, 'x');

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    applySettings(m_file.c_str(), "Server/ResourceLimits", big.c_str());
    changePassword(m_file.c_str(), "Admin/Server/UserList/User:admin/Password", big.c_str());
    setAttribute(m_file.c_str(), "Server", "big", big.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(readAll(m_file), original);
    EXPECT_EQ(entries(), std::vector<std::string>{"Server.xml"}) << "no temporary file is left behind";
}

TEST_F(ApplySettingsTest, TheSavedFileKeepsItsModeAndItsLink) {
    std::string real = m_dir + "/Real.xml";
    std::string link = m_dir + "/Link.xml";
    writeAll(real, kServerXml);
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink("Real.xml", link.c_str()), 0);

    setAttribute(link.c_str(), "Server", "mark", "1");

    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a plain file";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(walk(ZQXmlElement::loadFile(ZQString(real.c_str())), {u"Server"})->getAttribute(u"mark"), u"1");

    // Backslashes in the path are read as '/'.
    std::string windowsStyle = m_dir + "\\Real.xml";
    setAttribute(windowsStyle.c_str(), "Server", "mark", "2");
    EXPECT_EQ(walk(ZQXmlElement::loadFile(ZQString(real.c_str())), {u"Server"})->getAttribute(u"mark"), u"2");
}

TEST_F(ApplySettingsTest, IsValidUserName) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"", 1},    {nullptr, 1}, {"admin", 1},       {"Admin42", 1}, {"0123", 1},    {"a b", 0},
        {"a_b", 0}, {"a-b", 0},   {"Jos\xc3\xa9", 0}, {"\xff", 0},    {"admin\n", 0}, {"a.b", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUserName(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST_F(ApplySettingsTest, IsStringNumber) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},   {nullptr, 0}, {"0", 1},   {"007", 1}, {"1935", 1}, {"-1", 0},
        {"+1", 0}, {"1.5", 0},   {" 12", 0}, {"12 ", 0}, {"1e3", 0},  {"\xd9\xa3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isStringNumber(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST_F(ApplySettingsTest, ExportsExactlyTheIntendedSymbols) {
    std::string command =
        std::string("timeout -k 5 60 nm -D --defined-only -C --format=posix '") + kLibrary + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string entry = line;
        // posix format: "<name> <type> <value> <size>"; demangled names hold blanks, so cut at the type.
        size_t end = entry.find(" T ");
        if (end == std::string::npos) {
            end = entry.find(' ');
        }
        exported.insert(entry.substr(0, end));
    }
    int status = pclose(pipe);
    if (exported.empty() && status != 0) {
        GTEST_SKIP() << "nm is not available";
    }

    std::set<std::string> expected = {"SetAttribute", "ApplySettings", "ChangePassword", "IsValidUserName",
                                      "IsStringNumber"};
    for (const char* op : {"==", "!=", "<", "<=", ">", ">="}) {
        for (const char* args : {"(ZQString const&, ZQString const&)", "(ZQString const&, char16_t const*)",
                                 "(char16_t const*, ZQString const&)"}) {
            expected.insert(std::string("operator") + op + args);
        }
    }
    for (const char* args :
         {"(ZQString const&, ZQString const&)", "(ZQString const&, char16_t)", "(ZQString const&, char16_t const*)",
          "(char16_t, ZQString const&)", "(char16_t const*, ZQString const&)"}) {
        expected.insert(std::string("operator+") + args);
    }
    EXPECT_EQ(exported, expected);
}

// The operators are found by their C++ names; a result string is not made here, since it would belong to
// the library's own string pool.
TEST_F(ApplySettingsTest, ExportedOperatorsAreCallable) {
    using Equal = bool (*)(const ZQString&, const char16_t*);
    auto equal = reinterpret_cast<Equal>(dlsym(s_handle, "_ZeqRK8ZQStringPKDs"));
    EXPECT_NE(dlsym(s_handle, "_ZplRK8ZQStringPKDs"), nullptr);
    ASSERT_NE(equal, nullptr);
    EXPECT_TRUE(equal(ZQString(u"abc"), u"abc"));
    EXPECT_FALSE(equal(ZQString(u"abc"), u"abd"));
    EXPECT_EQ(dlsym(s_handle, "_ZN8ZQStringC1EPKDs"), nullptr) << "other foundation symbols stay hidden";
}

} // namespace
