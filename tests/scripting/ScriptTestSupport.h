#pragma once

// Helpers of the script tests: a temporary application folder, an engine over it whose log lines are
// collected, and running code on the engine's thread.

#include "foundation/ZQLogger.h"
#include "foundation/ZQXmlElement.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSNetConnection.h"
#include "scripting/ZQScriptUtil.h"

#include <gtest/gtest.h>

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scripttest {

// A folder that is removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qlscriptXXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        char* made = mkdtemp(buffer.data());
        path_ = made ? made : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Writes a file below the folder, making its folders.
    std::string write(const std::string& relative, const std::string& content) const {
        std::filesystem::path full = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary);
        out << content;
        return full.string();
    }

private:
    std::string path_;
};

// Keeps every line logged under one log name.
class LogCollector : public ZQLogListener {
public:
    void onLog(const ZQString&, const char16_t* text, uint16_t level) override {
        std::lock_guard<std::mutex> guard(mutex);
        ZQString copy(text);
        lines.push_back({std::string(copy.toUtf8().c_str()), level});
    }
    // The lines that hold the text, with their levels.
    std::vector<std::pair<std::string, uint16_t>> find(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::pair<std::string, uint16_t>> found;
        for (auto& line : lines)
            if (line.first.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, uint16_t>> lines;
};

// The JSEngine element of an Application.xml, from tag-value pairs.
inline ZQXmlElementPtr engineConfig(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    ZQXmlElementPtr config(new ZQXmlElement(ZQString(u"JSEngine")));
    for (auto& [tag, value] : entries) {
        auto* child = new ZQXmlElement(ZQString(tag.c_str()));
        child->setText(ZQString(value.c_str()));
        config->addChild(child);
    }
    return config;
}

// Script helpers for natives that write their arguments: `bad` is an object whose getter throws, and
// raised(f) is the message of what f threw, or 'returned' when it threw nothing.
inline const char* const kThrowingGetter =
    "var bad = {get x() { throw new Error('boom'); }};\n"
    "function raised(f) { try { f(); return 'returned'; } catch (e) { return String(e && e.message); } }\n";

// Polls for up to 60 seconds: generous, so that a loaded machine does not fail a test.
inline bool waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An application folder named "app" with a main script, an engine over it and its collected log.
class EngineFixture : public ::testing::Test {
protected:
    void TearDown() override {
        engine.reset();
        ZQLogger::instance()->setLogStream(ZQString(u"logs/application/app"), ZQLogListenerPtr());
    }
    // Makes the engine over main.asc with the source; false when it threw.
    void makeEngine(const std::string& source, const ZQXmlElementPtr& config = ZQXmlElementPtr()) {
        std::string dir = appDir.empty() ? folder.path() : appDir;
        std::ofstream(dir + "/main.asc", std::ios::binary) << source;
        makeEngineOnly(config);
    }
    void makeEngineOnly(const ZQXmlElementPtr& config = ZQXmlElementPtr()) {
        ZQLogger::instance()->setLogStream(ZQString(u"logs/application/app"), ZQLogListenerPtr(log.get()));
        std::string dir = appDir.empty() ? folder.path() : appDir;
        engine = std::make_unique<ZQJSEngine>(nullptr, ZQString(dir.c_str()), ZQString(u"app"), config);
    }
    // Runs the main script and onAppStart and waits for both.
    void startEngine() {
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(waitFor([&] { return engine->hasRun() || engine->isHalted(); }));
        ZQScriptStats stats;
        ASSERT_TRUE(waitFor([&] {
            engine->getStats(stats);
            return stats.totalProcessed >= 2 || engine->isHalted();
        }));
    }
    // Evaluates source in the engine's global scope on its thread; the result as a number, NaN otherwise.
    double evaluate(const std::string& source) {
        double out = std::nan("");
        engine->runOnScriptThread([&](JSContext* cx) {
            JS::CompileOptions options(cx);
            options.setFileAndLine("test", 1);
            JS::SourceText<mozilla::Utf8Unit> text;
            JS::RootedValue result(cx);
            if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
                JS::Evaluate(cx, options, text, &result) && result.isNumber())
                out = result.toNumber();
            JS_ClearPendingException(cx);
        });
        return out;
    }
    // The outbound connection behind the global NetConnection object of that name.
    ZQNetConnectionPtr connectionOf(const char* name) {
        ZQNetConnectionPtr out;
        engine->runOnScriptThread([&](JSContext* cx) {
            JS::RootedObject global(cx, engine->getGlobal());
            JS::RootedValue value(cx);
            if (JS_GetProperty(cx, global, name, &value) && value.isObject()) {
                JS::RootedObject object(cx, &value.toObject());
                if (auto* wrapper = ZQScriptNetConnection::fromObject(cx, object))
                    out = ZQNetConnectionPtr(wrapper->connection());
            }
        });
        return out;
    }

    TempFolder folder;
    std::string appDir; // the application folder; the temporary folder itself when empty
    ZQRefPtr<LogCollector> log{new LogCollector};
    std::unique_ptr<ZQJSEngine> engine;
};

} // namespace scripttest
