#pragma once

// A running side for configured virtual hosts in tests: it starts and stops as told and counts
// what it was asked to do.

#include "server/ZQHostNameCache.h"
#include "server/ZQRunningVirtualHost.h"
#include "server/ZQVirtualHostEntry.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace vhosttest {

struct FakeHostControl {
    std::atomic<bool> startResult{true};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> configures{0};
    std::atomic<int> connects{0};
    std::atomic<int> collects{0};
};

class FakeRunningVirtualHost : public ZQRunningVirtualHost {
public:
    FakeRunningVirtualHost(std::shared_ptr<FakeHostControl> control, const ZQVirtualHostSetup& setup)
        : control(std::move(control)), setup(setup) {}
    bool start() override {
        ++control->starts;
        return control->startResult.load();
    }
    bool stop() override {
        ++control->stops;
        return true;
    }
    bool configure(const ZQResourceLimitsPtr&, const ZQXmlElementPtr&, const ZQString&,
                   const ZQVirtualDirectoryMapPtr&) override {
        ++control->configures;
        return true;
    }
    bool connect(const ZQString&, const ZQClientPtr&, const ZQMsgPtr&) override {
        ++control->connects;
        return true;
    }
    int collectIdleApplications() override {
        ++control->collects;
        return 0;
    }
    bool getAppConfigValue(const ZQClientPtr&, const std::vector<ZQString>&, ZQString& out) override {
        out = u"app-value";
        return true;
    }
    bool setAppConfigValue(const ZQClientPtr&, const std::vector<ZQString>&, const ZQString&) override { return true; }
    ZQAdminCommandTable* adminCommands() override { return nullptr; }

    std::shared_ptr<FakeHostControl> control;
    ZQVirtualHostSetup setup;
};

// Installs the fake maker for the life of the object; every host made meanwhile shares one control.
class FakeHostFactory {
public:
    FakeHostFactory() : control(std::make_shared<FakeHostControl>()) {
        auto shared = control;
        ZQVirtualHostEntry::setVirtualHostFactory(
            [shared](const ZQVirtualHostSetup& setup) -> std::unique_ptr<ZQRunningVirtualHost> {
                return std::make_unique<FakeRunningVirtualHost>(shared, setup);
            });
    }
    ~FakeHostFactory() { ZQVirtualHostEntry::setVirtualHostFactory(nullptr); }
    std::shared_ptr<FakeHostControl> control;
};

// A resolver that answers from a table and counts its calls.
class FakeResolver : public ZQHostNameResolver {
public:
    ZQString fullNameOf(const ZQString& host) override {
        ++calls;
        auto it = names.find(host.toUtf8().c_str());
        return it == names.end() ? ZQString() : ZQString(it->second.c_str());
    }
    std::map<std::string, std::string> names;
    std::atomic<int> calls{0};
};

// A temporary folder, removed with everything in it at the end of the test.
class TempTree {
public:
    TempTree() {
        char pattern[] = "/tmp/ql-vhosts-XXXXXX";
        if (mkdtemp(pattern))
            root = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(std::filesystem::path(root) / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ZQString path(const std::string& relative = "") const {
        return ZQString((relative.empty() ? root : root + "/" + relative).c_str());
    }
    std::string root;
};

inline std::string utf8(const ZQString& text) {
    return text.toUtf8().c_str();
}

} // namespace vhosttest
