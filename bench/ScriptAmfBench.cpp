// Costs of moving script values across the wire: an object of 100 properties and an array of 1000 numbers
// written to AMF0 and read back, arrays of many distinct objects written, and the conversion of a
// 2047-character script string (the byte-for-byte path) against one of 2048 characters (decoded and encoded
// as UTF-8).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptUtil.h"

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

namespace {

ZQJSEngine& engine() {
    static ZQJSEngine* made = [] {
        char folder[] = "/tmp/qlscriptbenchXXXXXX";
        if (!mkdtemp(folder))
            std::abort();
        std::string script = std::string(folder) + "/main.asc";
        FILE* file = std::fopen(script.c_str(), "wb");
        std::fputs("var loaded = 1;\n", file);
        std::fclose(file);
        auto* e = new ZQJSEngine(nullptr, ZQString(folder), ZQString(u"app"), ZQXmlElementPtr());
        std::remove(script.c_str());
        std::remove(folder);
        // Gone before the process ends, so that the engine library shuts down in order.
        std::atexit([] { delete &engine(); });
        return e;
    }();
    return *made;
}

bool evaluate(JSContext* cx, const std::string& source, JS::MutableHandleValue result) {
    JS::CompileOptions options(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    return text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
           JS::Evaluate(cx, options, text, result);
}

void roundTrip(benchmark::State& state, const char* source) {
    engine().runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue value(cx);
        if (!evaluate(cx, source, &value))
            std::abort();
        size_t bytes = 0;
        for (auto _ : state) {
            ZQJSAmfSerializer writer(&engine(), true);
            writer.write(value, false);
            ZQJSAmfSerializer reader(writer.data(), int(writer.length()), &engine());
            JS::RootedValue back(cx);
            reader.read(&back, false);
            bytes += writer.length();
            benchmark::DoNotOptimize(back.get());
        }
        state.SetBytesProcessed(int64_t(bytes));
    });
}

void BM_ObjectOf100Properties(benchmark::State& state) {
    roundTrip(state, "var o = {}; for (var i = 0; i < 100; i++) o['p' + i] = i % 2 ? 'text' + i : i; o");
}
BENCHMARK(BM_ObjectOf100Properties);

void BM_ArrayOf1000Numbers(benchmark::State& state) {
    roundTrip(state, "var a = []; for (var i = 0; i < 1000; i++) a.push(i * 1.5); a");
}
BENCHMARK(BM_ArrayOf1000Numbers);

// Writing an array of n distinct small objects: each one is looked up in the reference table, so the cost
// per object must not grow with n.
void BM_WriteDistinctObjects(benchmark::State& state) {
    engine().runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue value(cx);
        if (!evaluate(cx,
                      "var a = []; for (var i = 0; i < " + std::to_string(state.range(0)) + "; i++) a.push({n: i}); a",
                      &value))
            std::abort();
        for (auto _ : state) {
            ZQJSAmfSerializer writer(&engine(), true);
            writer.write(value, false);
            if (writer.failed())
                std::abort();
            benchmark::DoNotOptimize(writer.data());
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
        state.SetComplexityN(state.range(0));
    });
}
BENCHMARK(BM_WriteDistinctObjects)->RangeMultiplier(4)->Range(1000, 16000)->Complexity();

void narrowText(benchmark::State& state, int length) {
    engine().runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue value(cx);
        if (!evaluate(cx, "'\\u00e9'.repeat(" + std::to_string(length) + ")", &value))
            std::abort();
        JS::RootedString str(cx, value.toString());
        for (auto _ : state) {
            ZQMBString text;
            toNarrowText(cx, str, text);
            benchmark::DoNotOptimize(text.c_str());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * length);
    });
}

void BM_NarrowText2047(benchmark::State& state) {
    narrowText(state, 2047);
}
BENCHMARK(BM_NarrowText2047);

void BM_NarrowText2048(benchmark::State& state) {
    narrowText(state, 2048);
}
BENCHMARK(BM_NarrowText2048);

} // namespace

BENCHMARK_MAIN();
