// Recorded streams: writing a live mix to a recording (run writes and index rewrites included), reading a
// recording back from the start, seeking, and rebuilding a lost seek index.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "streams/ZQRecordedStream.h"

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        char templ[] = "/tmp/ql-recording-bench-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ZQString name(const char* n) const { return ZQString((path / n).string().c_str()); }
};

ZQMsgPtr media(uint8_t type, uint32_t ts, uint32_t length) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(type);
    m->resize(length);
    for (uint32_t i = 0; i < length; ++i)
        m->data()[i] = uint8_t(i * 7 + ts);
    m->setTimestamp(ts);
    return m;
}

// seconds of audio every 23 ms (200 bytes) and video every 40 ms (4000 bytes, 1/50 frames 40000 bytes).
int64_t recordMix(ZQRecordedStream& s, uint32_t seconds) {
    int64_t bytes = 0;
    uint32_t audio = 0, video = 0, frame = 0;
    while (audio < seconds * 1000 || video < seconds * 1000) {
        if (audio <= video) {
            s.add(media(8, audio, 200));
            bytes += 200;
            audio += 23;
        } else {
            uint32_t len = frame++ % 50 == 0 ? 40000 : 4000;
            s.add(media(9, video, len));
            bytes += len;
            video += 40;
        }
    }
    return bytes;
}

void BM_Record(benchmark::State& state) {
    Folder folder;
    int64_t bytes = 0;
    for (auto _ : state) {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        s->open(folder.name("rec"), true);
        s->record(false);
        bytes += recordMix(*s, 10);
        s->flush();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond);

void BM_ReadAll(benchmark::State& state) {
    Folder folder;
    {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        s->open(folder.name("read"), true);
        s->record(false);
        recordMix(*s, 60);
        s->flush();
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        // A fresh object each time: every segment is read from the file.
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        s->open(folder.name("read"), false);
        ZQRecordedStreamCursorPtr c = s->seek(0);
        int64_t n = 0;
        do {
            n += c->message()->length();
        } while (s->next(c));
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadAll)->Unit(benchmark::kMillisecond);

void BM_Seek(benchmark::State& state) {
    Folder folder;
    ZQRecordedStreamPtr s(new ZQRecordedStream());
    s->open(folder.name("seek"), true);
    s->record(false);
    recordMix(*s, 600);
    s->flush();
    uint32_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s->seek(t));
        t = (t + 7919) % 600000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seek);

void BM_RebuildIndex(benchmark::State& state) {
    Folder folder;
    {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        s->open(folder.name("idx"), true);
        s->record(false);
        recordMix(*s, 600);
        s->flush();
    }
    std::string idx = (folder.path / "idx.idx").string();
    for (auto _ : state) {
        ::unlink(idx.c_str());
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        benchmark::DoNotOptimize(s->open(folder.name("idx"), false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RebuildIndex)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
