#pragma once

// A throw-away installation of a managed main server for the administration logic's tests: a registry
// store, a conf folder with Server.xml and adaptor/virtual-host folders, and an event-log file.

#include "adminserver/ZQAdminConfigLookup.h"
#include "platform/PlatformRegistry.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace adminbtest {

class AdminTestTree {
public:
    AdminTestTree() {
        setenv("ZQ_REGISTRY_ROOT", install.path("registry").c_str(), 1);
        setenv("ZQ_EVENT_LOG", install.path("events.log").c_str(), 1);
        install.makeDir("registry");
        install.makeDir("prog");
        ZQAdminConfigLookup::setProgramFolder(ZQString(install.path("prog").c_str()));
    }
    ~AdminTestTree() {
        ZQAdminConfigLookup::setProgramFolder(ZQString());
        unsetenv("ZQ_REGISTRY_ROOT");
        unsetenv("ZQ_EVENT_LOG");
    }

    std::string path(const std::string& relative) const { return install.path(relative).string(); }
    ZQString zpath(const std::string& relative) const { return ZQString(path(relative).c_str()); }
    void write(const std::string& relative, const std::string& content) {
        ASSERT_TRUE(install.writeFile(relative, content)) << relative;
    }
    void mkdir(const std::string& relative) { ASSERT_TRUE(install.makeDir(relative)) << relative; }

    // A main-server service key, spelled as given, with a Conf value of the type given.
    void registerService(const std::string& name, const std::string& conf,
                         const std::string& product = "Software\\Velmora\\Quillaro Media Server\\1",
                         uint32_t type = platform::kRegSz) {
        std::string key = product + "\\" + name;
        ASSERT_EQ(platform::regCreateKey(key), platform::kErrorSuccess);
        if (!conf.empty()) {
            ASSERT_EQ(platform::regSetValue(key, "Conf", type, conf), platform::kErrorSuccess);
        }
    }

    std::string events() const { return install.readFile("events.log").value_or(""); }

    qltest::TestInstallation install{"ql-adminb"};
};

inline std::string utf8(const ZQString& text) {
    return std::string(text.toUtf8().c_str());
}

} // namespace adminbtest
