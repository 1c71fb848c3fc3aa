#include "foundation/ZQMessageCatalog.h"

#include "ZQMessageIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kLibrary = std::string(QL_BIN_DIR) + "/zqSrvMsg.so";

struct Row {
    std::string kind;
    uint32_t id;
    std::string name;
    std::string text;
};

std::vector<Row> readTable() {
    std::vector<Row> rows;
    std::ifstream in(std::string(QL_SOURCE_DIR) + "/messages/messages.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::stringstream ss(line);
        Row r;
        std::string id, severity;
        std::getline(ss, r.kind, '\t');
        std::getline(ss, id, '\t');
        std::getline(ss, severity, '\t');
        std::getline(ss, r.name, '\t');
        std::getline(ss, r.text);
        r.id = static_cast<uint32_t>(std::stoul(id, nullptr, 0));
        r.text = r.text.substr(1, r.text.size() - 2);
        rows.push_back(r);
    }
    return rows;
}

std::string u8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isIdentChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Literals shaped like message ids: 0x, a severity digit (4, 8 or c), "0000", then codes 0x3e8 to 0x4ff; and the
// generated constants.
void findIds(const std::string& code, std::vector<uint32_t>& literals, std::vector<std::string>& constants) {
    for (size_t i = 0; i + 10 <= code.size(); ++i) {
        if (i > 0 && isIdentChar(code[i - 1])) {
            continue;
        }
        if (code[i] == '0' && (code[i + 1] == 'x' || code[i + 1] == 'X')) {
            std::string digits = code.substr(i + 2, 8);
            bool hex = digits.size() == 8 && std::all_of(digits.begin(), digits.end(), [](char c) {
                           return isxdigit(static_cast<unsigned char>(c));
                       });
            size_t after = i + 10;
            if (after < code.size() && (code[after] == 'u' || code[after] == 'U')) {
                ++after;
            }
            if (!hex || (after < code.size() && isIdentChar(code[after]))) {
                continue;
            }
            uint32_t id = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
            uint32_t top = id >> 28, code16 = id & 0xffff;
            if ((top == 4 || top == 8 || top == 0xc) && (id & 0x0fff0000) == 0 && code16 >= 0x3e8 && code16 <= 0x4ff) {
                literals.push_back(id);
            }
        } else if (code.compare(i, 7, "ZQ_MSG_") == 0 || code.compare(i, 7, "ZQ_CAT_") == 0) {
            size_t end = i;
            while (end < code.size() && isIdentChar(code[end])) {
                ++end;
            }
            constants.push_back(code.substr(i, end - i));
            i = end;
        }
    }
}

// Every .h/.cpp of the product (tests, benchmarks and build folders aside).
void collectSources(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (name.rfind("build", 0) != 0 && name != "tests" && name != "bench" && name != "scripts") {
                collectSources(path, out);
            }
        } else if (S_ISREG(st.st_mode) && (endsWith(name, ".h") || endsWith(name, ".cpp"))) {
            out.push_back(path);
        }
    }
    closedir(d);
}

} // namespace

TEST(ZQSrvMsgTest, ExportsItsVersionAndTable) {
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle) << dlerror();
    auto getVers = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "getVers"));
    ASSERT_TRUE(getVers);
    EXPECT_EQ(getVers(), 0x10000u);
    auto* version = static_cast<const char*>(dlsym(handle, "zqMessageLibraryVersion"));
    ASSERT_TRUE(version);
    EXPECT_STREQ(version, "1.0.0.460");
    EXPECT_TRUE(dlsym(handle, "zqMessageTable"));
    dlclose(handle);
}

TEST(ZQSrvMsgTest, HoldsEveryRowOfTheTable) {
    std::vector<Row> rows = readTable();
    ZQMessageLibrary lib{ZQString(kLibrary.c_str())};
    ASSERT_TRUE(lib.isLoaded());
    const auto& entries = lib.entries();

    size_t messages = 0, categories = 0;
    for (const Row& r : rows) {
        (r.kind == "category" ? categories : messages)++;
        auto it = entries.find(r.id);
        ASSERT_NE(it, entries.end()) << std::hex << r.id;
        EXPECT_EQ(u8(it->second), r.text + (r.kind == "category" ? "%0\r\n" : "\r\n")) << std::hex << r.id;
    }
    EXPECT_EQ(messages, 169u);
    EXPECT_EQ(categories, 14u);
    EXPECT_EQ(entries.size(), rows.size());
    EXPECT_EQ(ZQ_MESSAGE_COUNT, 169u);
    EXPECT_EQ(ZQ_CATEGORY_COUNT, 14u);
    EXPECT_EQ(entries.begin()->first, 257u);
    EXPECT_EQ(entries.rbegin()->first, 0xc0000491u);
    EXPECT_NE(entries.find(0x80000495u), entries.end());
    EXPECT_NE(entries.find(0x80000496u), entries.end());
    EXPECT_NE(entries.find(0x80000497u), entries.end());

    // Texts whose odd blanks are part of them.
    const std::map<uint32_t, std::string> exact = {
        {258, "ZQServer%0\r\n"},
        {0x40000441, "Failed to play  (stream ID: %1).\r\n"},
        {0x40000447, "Failed to stop playing  (stream ID: %1).\r\n"},
        {0x80000413, "Resource limit violation.  Unable to create stream : %1.\r\n"},
        {0x80000414, "Resource limit violation.  Unable to create shared object : %1.\r\n"},
        {0x40000470, "Application is currently offline. \r\n"},
        {0xc0000475, "Unable to locate server.xml file during server startup process. \r\n"},
        {0xc0000476, "Unable to locate script file : %1. \r\n"},
        {0x40000474, "NetConnection.Call.Success\r\n"},
        {0x40000420, "Alive%0\r\n"},
    };
    for (const auto& [id, text] : exact) {
        EXPECT_EQ(u8(entries.at(id)), text) << std::hex << id;
    }
    for (uint32_t id : {0x40000471u, 0x40000473u, 0x8000046bu, 0x8000046cu, 0x8000046du, 0x8000046fu, 0xc000046eu}) {
        std::string t = u8(entries.at(id));
        EXPECT_EQ(t.substr(t.size() - 3), " \r\n") << std::hex << id;
    }
    // The severity bits agree with the generated constants' ids.
    EXPECT_EQ(ZQ_MSG_BAD_NETWORK_DATA, 0xc0000405u);
    EXPECT_EQ(ZQ_MSG_NETCONNECTION_CALL_SUCCESS, 0x40000474u);
    EXPECT_EQ(ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, 0xc0000424u);
    EXPECT_EQ(ZQ_CAT_VIRTUAL_HOST, 270u);
}

TEST(ZQSrvMsgTest, GeneratorRefusesInconsistentTables) {
    const char* good = "message\t0xc0000405\terror\tBAD\t\"Bad %1\"\n";
    struct Case {
        const char* what;
        std::string table;
        bool ok;
    } cases[] = {
        {"a good row", good, true},
        {"duplicate id", std::string(good) + "message\t0xc0000405\terror\tOTHER\t\"x\"\n", false},
        {"code used twice", std::string(good) + "message\t0x40000405\tinformation\tOTHER\t\"x\"\n", false},
        {"severity bits disagree", "message\t0x80000405\terror\tBAD\t\"x\"\n", false},
        {"bits 29-16 set", "message\t0xc0010405\terror\tBAD\t\"x\"\n", false},
        {"duplicate name", std::string(good) + "message\t0xc0000406\terror\tBAD\t\"x\"\n", false},
        {"unquoted text", "message\t0xc0000405\terror\tBAD\tBad\n", false},
    };
    char dir[] = "/tmp/ql-msggen-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string table = std::string(dir) + "/t.tsv", header = std::string(dir) + "/ids.h";
    for (const Case& c : cases) {
        std::ofstream(table) << c.table;
        std::string command = "timeout -k 5 60 python3 '" + std::string(QL_SOURCE_DIR) +
                              "/messages/gen_messages.py' --table '" + table + "' --header '" + header +
                              "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()) == 0, c.ok) << c.what;
    }
    unlink(table.c_str());
    unlink(header.c_str());
    rmdir(dir);
}

TEST(ZQSrvMsgTest, EveryMessageIdTheCodeUsesIsInTheTable) {
    std::set<uint32_t> ids;
    std::set<std::string> names;
    for (const Row& r : readTable()) {
        ids.insert(r.id);
        names.insert((r.kind == "category" ? "ZQ_CAT_" : "ZQ_MSG_") + r.name);
    }
    std::vector<uint32_t> sampleIds;
    std::vector<std::string> sampleNames;
    findIds("a(0xc0000405u); b = 0x80000000; c(0x400003E8) d(0x1c0000405) "
            "ZQ_MSG_BAD_NETWORK_DATA;",
            sampleIds, sampleNames);
    EXPECT_EQ(sampleIds, (std::vector<uint32_t>{0xc0000405u, 0x400003e8u}));
    EXPECT_EQ(sampleNames, (std::vector<std::string>{"ZQ_MSG_BAD_NETWORK_DATA"}));

    std::vector<std::string> sources;
    collectSources(QL_SOURCE_DIR, sources);
    ASSERT_FALSE(sources.empty());
    size_t checked = 0;
    for (const std::string& path : sources) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<uint32_t> literals;
        std::vector<std::string> constants;
        findIds(ss.str(), literals, constants);
        for (uint32_t id : literals) {
            EXPECT_TRUE(ids.count(id)) << path << ": 0x" << std::hex << id << " is not in messages.tsv";
        }
        for (const std::string& name : constants) {
            EXPECT_TRUE(names.count(name)) << path << ": " << name << " is not in messages.tsv";
        }
        checked += literals.size() + constants.size();
    }
    // The product already uses ids, so a scan that finds none has read nothing.
    EXPECT_GT(checked, 0u);
}
