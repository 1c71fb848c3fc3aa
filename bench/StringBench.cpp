// Costs of the pooled strings against std::u16string: copies of short names (one pool lookup, no
// allocation), growth by appending, formatting and UTF-8 conversion.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"
#include "foundation/ZQStringPool.h"

namespace {

void BM_CopyShortPooled(benchmark::State& state) {
    ZQString name(u"onStatusNetStream.Play.Start");
    for (auto _ : state) {
        ZQString copy(name);
        benchmark::DoNotOptimize(copy.c_str());
    }
}
BENCHMARK(BM_CopyShortPooled)->ThreadRange(1, 8);

// The same name made from its text on many threads at once, as every client's status is.
void BM_MakeShortPooled(benchmark::State& state) {
    ZQMBString held("NetStream.Play.Start");
    for (auto _ : state) {
        ZQMBString made("NetStream.Play.Start");
        benchmark::DoNotOptimize(made.c_str());
    }
}
BENCHMARK(BM_MakeShortPooled)->ThreadRange(1, 8);

void BM_CopyShortStd(benchmark::State& state) {
    std::u16string name(u"onStatusNetStream.Play.Start");
    for (auto _ : state) {
        std::u16string copy(name);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyShortStd)->ThreadRange(1, 8);

void BM_AppendGrow(benchmark::State& state) {
    for (auto _ : state) {
        ZQString s;
        for (int i = 0; i < 256; ++i)
            s += u'x';
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_AppendGrow);

void BM_Format(benchmark::State& state) {
    ZQString s;
    for (auto _ : state) {
        s.format(u"%s/%S (type = %ld, id = %d)", "live", u"stream", 9L, 42);
        benchmark::DoNotOptimize(s.c_str());
    }
}
BENCHMARK(BM_Format);

void BM_Utf8RoundTrip(benchmark::State& state) {
    std::string text(size_t(state.range(0)), 'a');
    text += "\xC3\xA9\xF0\x9F\x98\x80";
    for (auto _ : state) {
        ZQString s(text.c_str());
        ZQMBString back = s.toUtf8();
        benchmark::DoNotOptimize(back.c_str());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_Utf8RoundTrip)->Arg(16)->Arg(1000)->Arg(10000);

void BM_Sweep(benchmark::State& state) {
    std::vector<ZQString> held;
    for (int i = 0; i < 10000; ++i)
        held.push_back(ZQString::fromInt(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(ZQStringPool::collectGarbage());
}
BENCHMARK(BM_Sweep);

} // namespace

BENCHMARK_MAIN();
