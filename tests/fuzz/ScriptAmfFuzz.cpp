// Feeds arbitrary bytes to the script engine's AMF0 reader, as a client's call arguments arrive, and writes
// what it read back out: the reader must refuse bad data with its one exception and never read past the
// bytes it was given, whatever nesting, counts, references or typed objects they hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ZQException.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

namespace {

ZQJSEngine* g_engine = nullptr;

} // namespace

// The engine keeps the buffers of its objects from its own collected heap, which the leak checker does not
// scan, so everything the engine library allocated looks lost while the engine lives.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libmozjs-102.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/qlscriptfuzzXXXXXX";
    if (!mkdtemp(folder))
        std::abort();
    std::string script = std::string(folder) + "/main.asc";
    FILE* file = std::fopen(script.c_str(), "wb");
    if (!file)
        std::abort();
    std::fputs("var loaded = 1;\n", file);
    std::fclose(file);
    g_engine = new ZQJSEngine(nullptr, ZQString(folder), ZQString(u"app"), ZQXmlElementPtr());
    std::remove(script.c_str());
    std::remove(folder);
    // The engine goes before the process ends, so that the engine library can shut down in order.
    std::atexit([] {
        delete g_engine;
        g_engine = nullptr;
    });
    // A registered class, so that typed objects run a constructor and onInitialize.
    g_engine->runOnScriptThread([](JSContext* cx) {
        const char source[] = "function C() { this.k = 1; } C.prototype.onInitialize = function () { this.i = 1; };"
                              "application.registerClass('C', C);";
        JS::CompileOptions options(cx);
        JS::SourceText<mozilla::Utf8Unit> text;
        JS::RootedValue ignored(cx);
        if (!text.init(cx, source, sizeof source - 1, JS::SourceOwnership::Borrowed) ||
            !JS::Evaluate(cx, options, text, &ignored))
            std::abort();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    g_engine->runOnScriptThread([&](JSContext* cx) {
        ZQJSAmfSerializer reader(data, int(size), g_engine);
        ZQJSAmfSerializer writer(g_engine, true);
        try {
            while (reader.position() < reader.size()) {
                JS::RootedValue value(cx);
                reader.read(&value, false);
                writer.write(value, false);
            }
        } catch (const ZQBreakConnection&) {
        } catch (const ZQJSOutOfMemory&) {
        }
        JS_ClearPendingException(cx);
    });
    return 0;
}
