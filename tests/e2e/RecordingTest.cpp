// Recording and recorded playback through the built program: our client records ("record", then "append") real
// media made by ffmpeg; the stored file is read back by ffprobe and played by rtmpdump and ffmpeg; the program is
// killed while it records, runs under a file-size limit, meets a hostile seek index, and shares one open file
// among many players.

#include "foundation/ZQPasswordHash.h"
#include "tests/e2e/FlvTags.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;

const char kServerXml[] = "inst/conf/Server.xml";
const char kAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";
const char kVhostXml[] = "inst/conf/_defaultRoot_/_defaultVHost_/Vhost.xml";
// A recording writes its messages to the file in runs of this many body bytes.
constexpr size_t kRunBytes = 262144;
constexpr uintmax_t kTwoRuns = 2 * kRunBytes;

const char kAdminUser[] = "root";
const char kAdminPassword[] = "rec0rd-Pa55";

// The non-empty bodies of one kind of message, in order: what a player must get of a recording.
template <typename Message>
std::vector<std::vector<uint8_t>> bodies(const std::vector<Message>& messages, uint8_t type) {
    std::vector<std::vector<uint8_t>> out;
    for (const Message& m : messages)
        if (m.type == type && !m.body.empty())
            out.push_back(m.body);
    return out;
}

// True when a player got the stored messages of one kind in order, every one up to the last. A play from 0 starts
// at the first key frame, so what lies before it in the file (the first sound) may be missing.
::testing::AssertionResult playedToTheEnd(const std::vector<RtmpMessage>& got, const std::vector<Tag>& stored,
                                          uint8_t type) {
    auto played = bodies(got, type);
    auto file = bodies(stored, type);
    if (!played.empty() && played.size() <= file.size() && played.size() + 2 >= file.size()) {
        size_t skipped = file.size() - played.size();
        bool same = true;
        for (size_t i = 0; i < played.size() && same; ++i)
            same = played[i] == file[skipped + i];
        if (same)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << played.size() << " of " << file.size()
                                         << " messages, not the stored ones up to the end";
}

// What ffprobe says of a file: its stream kinds ("video,audio" in file order) and its duration in seconds
// (negative when it gives none).
struct Probe {
    std::string streams;
    double start = -1;
    double duration = -1;
    std::string raw;
};

Probe probe(const fs::path& file) {
    Probe p;
    p.raw = runCommand("timeout -k 5 60 ffprobe -v error -show_entries stream=codec_type:format=start_time,duration "
                       "-of default=noprint_wrappers=1 '" +
                       file.string() + "'");
    size_t at = 0;
    while (at < p.raw.size()) {
        size_t end = p.raw.find('\n', at);
        std::string line = p.raw.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? p.raw.size() : end + 1;
        if (line.rfind("codec_type=", 0) == 0)
            p.streams += (p.streams.empty() ? "" : ",") + line.substr(11);
        else if (line.rfind("start_time=", 0) == 0 && line != "start_time=N/A")
            p.start = std::atof(line.c_str() + 11);
        else if (line.rfind("duration=", 0) == 0 && line != "duration=N/A")
            p.duration = std::atof(line.c_str() + 9);
    }
    return p;
}

bool hasVideoAndAudio(const Probe& p) {
    return p.streams.find("video") != std::string::npos && p.streams.find("audio") != std::string::npos;
}

// A copy of a recording as an flv file: the two formats differ only in their first three bytes.
fs::path asFlv(const fs::path& recording, const fs::path& copy) {
    std::vector<uint8_t> bytes = readBytes(recording);
    if (bytes.size() >= 3) {
        bytes[0] = 'F';
        bytes[1] = 'L';
        bytes[2] = 'V';
    }
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return copy;
}

// How many descriptors of the process name the file.
int openCount(pid_t pid, const fs::path& file) {
    int count = 0;
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(file, error);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError && target == canonical)
            ++count;
    }
    return count;
}

// The machine's physical memory load in percent, as the server's resource monitor reads it; -1 when unknown.
int physicalMemoryLoad() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0, total = 0, available = 0;
    bool haveAvailable = false;
    while (in >> key >> value) {
        if (key == "MemTotal:")
            total = value;
        else if (key == "MemAvailable:") {
            available = value;
            haveAvailable = true;
        }
        in.ignore(256, '\n');
    }
    if (total == 0 || !haveAvailable)
        return -1;
    return int(100 - std::min(available, total) * 100 / total);
}

// How many sockets the process holds.
int socketCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError && target.string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

class Recording : public ::testing::Test {
protected:
    // Four seconds of real media, made once: H.263-style video (codec id 2, a key frame each second) and mp3
    // audio, noisy enough (about 1 MB) that a recording writes several runs to its file.
    static void SetUpTestSuite() {
        media.clear();
        source = new TestInstallation("ql-rec-source");
        fs::path file = source->path("source.flv");
        int code = -1;
        std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error "
                                     "-f lavfi -i testsrc=size=320x240:rate=25,noise=alls=40:allf=t "
                                     "-f lavfi -i sine=sample_rate=44100 "
                                     "-t 4 -c:v flv -q:v 5 -g 25 -c:a libmp3lame -f flv -y '" +
                                         file.string() + "'",
                                     &code);
        ASSERT_EQ(code, 0) << out;
        for (Tag& tag : readTags(readBytes(file)))
            if (tag.type == RtmpType::Audio || tag.type == RtmpType::Video)
                media.push_back(std::move(tag));
        sourceProbe = new Probe(probe(file));
        size_t bytes = 0;
        for (const Tag& tag : media)
            bytes += tag.body.size();
        ASSERT_GT(bytes, 3 * kRunBytes) << "the source is too small to fill three runs";
    }
    static void TearDownTestSuite() {
        delete source;
        source = nullptr;
        delete sourceProbe;
        sourceProbe = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(media.empty()) << "no source media";
        ASSERT_TRUE(install.valid());
        ASSERT_TRUE(install.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        auto adaptor = install.readFile(kAdaptorXml);
        ASSERT_TRUE(adaptor);
        sampleAdaptor = *adaptor;
        // An administrator, so that a test can ask for a collection; the streams of "vod/..." live elsewhere.
        auto serverXml = install.readFile(kServerXml);
        ASSERT_TRUE(serverXml);
        std::string hash = ZQPasswordHash::hash(kAdminPassword);
        ASSERT_FALSE(hash.empty());
        std::string admins = "<Admin><Server><UserList><User name=\"" + std::string(kAdminUser) +
                             "\"><Password encrypt=\"hash\">" + hash +
                             "</Password><Allow></Allow><Deny></Deny><Order>Deny,Allow</Order></User></UserList>"
                             "</Server></Admin>\n</Root>";
        std::string text = *serverXml;
        size_t root = text.rfind("</Root>");
        ASSERT_NE(root, std::string::npos);
        text.replace(root, 7, admins);
        ASSERT_TRUE(install.writeFile(kServerXml, text));
        auto vhost = install.readFile(kVhostXml);
        ASSERT_TRUE(vhost);
        ASSERT_TRUE(install.makeDir("elsewhere"));
        std::string vtext = *vhost;
        size_t end = vtext.rfind("</VirtualHost>");
        ASSERT_NE(end, std::string::npos);
        vtext.insert(end, "<VirtualDirectory><Streams>vod;" + install.path("elsewhere").string() +
                              "</Streams></VirtualDirectory>\n");
        ASSERT_TRUE(install.writeFile(kVhostXml, vtext));
    }

    void startServer() {
        server.startOnFreePort(
            install.path(kServerXml),
            [&](uint16_t p) { return install.writeFile(kAdaptorXml, withListenPort(sampleAdaptor, p)); }, port,
            kStartMs);
    }

    std::string url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }

    // A client connected to "live" with one stream created; the stream id, or -1.
    int openWithStream(RtmpTestClient& client) {
        if (!client.open(port, kReplyMs))
            return -1;
        auto reply = client.connectAndWait("live", kReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        client.setChunkSize(65536);
        return client.createStream(kReplyMs);
    }

    // Publishes the source media whose time lies in [fromMs, toMs) on the stream id.
    static bool sendMedia(RtmpTestClient& client, uint32_t id, uint32_t fromMs, uint32_t toMs) {
        for (const Tag& tag : media) {
            if (tag.timestamp < fromMs || tag.timestamp >= toMs)
                continue;
            bool sent = tag.type == RtmpType::Video ? client.sendVideo(id, tag.timestamp, tag.body)
                                                    : client.sendAudio(id, tag.timestamp, tag.body);
            if (!sent)
                return false;
        }
        return true;
    }

    // Records the source media in [fromMs, toMs) as name with the publish type, then closes the stream.
    void recordPart(const std::string& name, const std::string& type, uint32_t fromMs, uint32_t toMs) {
        RtmpTestClient publisher;
        int id = openWithStream(publisher);
        ASSERT_GT(id, 0) << publisher.lastError() << "\n" << server.describe();
        ASSERT_TRUE(publisher.publish(uint32_t(id), name, type));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();
        ASSERT_TRUE(sendMedia(publisher, uint32_t(id), fromMs, toMs)) << publisher.lastError();
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Start", kReplyMs)) << publisher.lastError();
        ASSERT_TRUE(publisher.closeStream(uint32_t(id)));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Stop", kReplyMs)) << publisher.lastError();
    }

    // The stored file of a stream name, wherever the installation keeps it; empty when there is none.
    fs::path findFile(const std::string& fileName) const {
        for (const auto& entry : fs::recursive_directory_iterator(install.root()))
            if (entry.path().filename() == fileName)
                return entry.path();
        return {};
    }

    // What our client got of a play: the media in order, whether "NetStream.Play.Stop" came, whether the stream-end
    // event followed it, how many media messages with a body arrived before "NetStream.Play.Start" or after the stop
    // and how many stream-dry events after the stop (none may), and whether the stream was announced as recorded before
    // the start.
    struct Played {
        std::vector<RtmpMessage> media;
        bool stopped = false;
        bool ended = false;
        int beforeStart = 0;
        int afterStop = 0;
        int dryAfterStop = 0;
        bool announcedRecorded = false;
    };

    // Plays the name with our client from start to "NetStream.Play.Stop", which follows the last media message,
    // and then waits for the stream-end event that the drained queue sends after it.
    Played playAll(const std::string& name, double start) {
        Played played;
        bool recorded = false;
        bool started = false;
        RtmpTestClient player;
        int id = openWithStream(player);
        EXPECT_GT(id, 0) << player.lastError() << "\n" << server.describe();
        if (id <= 0 || !player.play(uint32_t(id), name, start))
            return played;
        auto end = ServerProcess::Clock::now() + std::chrono::milliseconds(kReplyMs * 2);
        while (!played.ended && ServerProcess::Clock::now() < end) {
            auto m = player.readMessage(1000);
            if (!m) {
                if (player.peerClosed())
                    break;
                continue;
            }
            if ((m->type == RtmpType::Audio || m->type == RtmpType::Video) && m->streamId == uint32_t(id)) {
                played.media.push_back(*m);
                // The empty sound message that marks the start may overtake the status; it carries nothing.
                played.beforeStart += started || m->body.empty() ? 0 : 1;
                played.afterStop += played.stopped ? 1 : 0;
            }
            if (m->type == RtmpType::Command) {
                auto command = RtmpCommand::parse(*m);
                if (command && command->infoCode() == "NetStream.Play.Start" && !started) {
                    started = true;
                    played.announcedRecorded = recorded;
                }
                if (command && command->infoCode() == "NetStream.Play.Stop") {
                    played.stopped = true;
                    // The end event is due once the queue has sent the stop: far sooner than this.
                    end = std::min(end, ServerProcess::Clock::now() + std::chrono::milliseconds(kReplyMs));
                }
            }
            if (m->type == RtmpType::UserControl && m->u32At(2) == uint32_t(id)) {
                uint16_t event = m->u16At(0);
                recorded |= event == RtmpUserControl::StreamIsRecorded;
                played.dryAfterStop += played.stopped && event == RtmpUserControl::StreamDry ? 1 : 0;
                played.ended |= played.stopped && event == RtmpUserControl::StreamEof;
            }
        }
        return played;
    }

    // rtmpdump plays a recording to a file; its exit code.
    int rtmpdump(const std::string& name, const fs::path& out, const std::string& options = "") {
        int code = -1;
        std::string text = runCommand(
            "timeout -k 5 120 rtmpdump -q -r " + url(name) + " " + options + " -o '" + out.string() + "'", &code);
        EXPECT_EQ(code, 0) << text << "\n" << server.describe();
        return code;
    }

    static inline TestInstallation* source = nullptr;
    static inline std::vector<Tag> media;
    static inline Probe* sourceProbe = nullptr;

    TestInstallation install{"ql-rec"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

// One frame of video at 25 frames a second: how far the stored duration may lie from the source's.
constexpr double kFrameSeconds = 0.04;

TEST_F(Recording, RecordThenAppendStoresWhatWasPublishedAndRealPlayersPlayIt) {
    startServer();
    recordPart("clip", "record", 0, 2000);
    recordPart("clip", "append", 2000, 1u << 31);
    fs::path stored = findFile("clip.qmr");
    ASSERT_FALSE(stored.empty());
    EXPECT_FALSE(findFile("clip.idx").empty());

    // The file is an flv file but for its first three bytes.
    Probe file = probe(asFlv(stored, install.path("clip-copy.flv")));
    EXPECT_TRUE(hasVideoAndAudio(file)) << file.raw;
    EXPECT_NEAR(file.duration, sourceProbe->duration, kFrameSeconds) << file.raw << "\nsource:\n" << sourceProbe->raw;

    // Our client plays it from the start: every stored message from the first key frame on, then the stop after
    // the last of them, then the stream end.
    std::vector<Tag> storedTags = readTags(readBytes(stored));
    Played ours = playAll("clip", 0);
    EXPECT_TRUE(ours.stopped);
    EXPECT_TRUE(ours.announcedRecorded);
    EXPECT_TRUE(ours.ended) << "no stream end after the stop";
    EXPECT_EQ(ours.beforeStart, 0);
    EXPECT_EQ(ours.afterStop, 0);
    EXPECT_EQ(ours.dryAfterStop, 0);
    EXPECT_TRUE(playedToTheEnd(ours.media, storedTags, RtmpType::Video));
    EXPECT_TRUE(playedToTheEnd(ours.media, storedTags, RtmpType::Audio));

    // rtmpdump and ffmpeg play it from the start; what they wrote holds both streams and the whole length.
    fs::path dumped = install.path("dumped.flv");
    rtmpdump("clip", dumped);
    Probe whole = probe(dumped);
    EXPECT_TRUE(hasVideoAndAudio(whole)) << whole.raw;
    std::vector<RtmpMessage> dumpedMessages;
    for (const Tag& tag : readTags(readBytes(dumped)))
        dumpedMessages.push_back({tag.type, tag.timestamp, 0, 0, tag.body});
    // rtmpdump closes at "NetStream.Play.Stop" and drops media that arrives before "NetStream.Play.Start": it
    // must have every message that our client got.
    EXPECT_TRUE(bodies(dumpedMessages, RtmpType::Video) == bodies(ours.media, RtmpType::Video));
    EXPECT_TRUE(bodies(dumpedMessages, RtmpType::Audio) == bodies(ours.media, RtmpType::Audio));
    EXPECT_NEAR(whole.duration, sourceProbe->duration, 0.25) << whole.raw;

    fs::path copied = install.path("copied.flv");
    int code = -1;
    std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error -rw_timeout 60000000 "
                                 "-rtmp_live recorded -i " +
                                     url("clip") + " -c copy -y '" + copied.string() + "'",
                                 &code);
    EXPECT_EQ(code, 0) << out << "\n" << server.describe();
    Probe viaFfmpeg = probe(copied);
    EXPECT_TRUE(hasVideoAndAudio(viaFfmpeg)) << viaFfmpeg.raw;
    EXPECT_NEAR(viaFfmpeg.duration, sourceProbe->duration, 0.25) << viaFfmpeg.raw;

    // From an offset: rtmpdump asks for the play to start 2 s in (its start is in seconds); what it gets begins
    // there and runs to the end.
    fs::path later = install.path("later.flv");
    rtmpdump("clip", later, "-A 2");
    Probe half = probe(later);
    EXPECT_TRUE(hasVideoAndAudio(half)) << half.raw;
    EXPECT_NEAR(half.start, 2.0, 0.1) << half.raw;
    EXPECT_NEAR(half.duration, sourceProbe->duration, 0.25) << half.raw;

    // A name under a virtual directory is stored in the folder it maps to and plays from there.
    recordPart("vod/mapped", "record", 0, 1000);
    EXPECT_TRUE(fs::exists(install.path("elsewhere/mapped.qmr")));
    Played mapped = playAll("vod/mapped", 0);
    EXPECT_TRUE(mapped.stopped);
    EXPECT_FALSE(mapped.media.empty());
}

TEST_F(Recording, KilledWhileRecordingTheFileReopensAndPlaysToItsLastCompleteMessage) {
    startServer();
    RtmpTestClient publisher;
    int id = openWithStream(publisher);
    ASSERT_GT(id, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(id), "crash", "record"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();
    ASSERT_TRUE(sendMedia(publisher, uint32_t(id), 0, 1u << 31));
    // Wait until two runs are in the file, then kill the program without warning.
    fs::path stored;
    auto end = ServerProcess::Clock::now() + std::chrono::milliseconds(kReplyMs);
    std::error_code error;
    while (ServerProcess::Clock::now() < end) {
        stored = findFile("crash.qmr");
        if (!stored.empty() && fs::file_size(stored, error) > kTwoRuns)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(stored.empty());
    ASSERT_GT(fs::file_size(stored, error), kTwoRuns);
    server.kill();
    publisher.close();

    // The write that the kill interrupted is left torn: a few bytes into its last tag.
    std::vector<uint8_t> bytes = readBytes(stored);
    std::vector<Tag> whole = readTags(bytes);
    ASSERT_GE(whole.size(), 3u);
    uint64_t torn = whole[whole.size() - 2].end + 20;
    fs::resize_file(stored, torn);
    std::vector<Tag> complete(whole.begin(), whole.end() - 1);
    uint64_t lastEnd = complete.back().end;

    startServer();
    Played played = playAll("crash", 0);
    EXPECT_TRUE(played.stopped) << server.describe();
    EXPECT_TRUE(played.ended);
    ASSERT_FALSE(played.media.empty());
    // Every complete message arrives up to the last, in order for each kind (audio and video go out on lanes of
    // their own); times are relative to the seek point, so the bodies are compared.
    EXPECT_TRUE(playedToTheEnd(played.media, complete, RtmpType::Video));
    EXPECT_TRUE(playedToTheEnd(played.media, complete, RtmpType::Audio));
    // The torn tail is gone from the file, which reads as a clean flv file.
    EXPECT_EQ(fs::file_size(stored, error), lastEnd);
    Probe repaired = probe(asFlv(stored, install.path("crash-copy.flv")));
    EXPECT_TRUE(hasVideoAndAudio(repaired)) << repaired.raw;
}

TEST_F(Recording, FileSizeLimitStopsTheRecordingWithAnErrorAndLeavesTheFileConsistent) {
    // The limit holds for the program only: lowered around its start, then raised again for the test.
    constexpr rlim_t kLimit = 400000;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    startServer();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    if (HasFatalFailure())
        return;

    RtmpTestClient publisher;
    int id = openWithStream(publisher);
    ASSERT_GT(id, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(id), "limited", "record"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();
    ASSERT_TRUE(sendMedia(publisher, uint32_t(id), 0, 1u << 31));
    // The publisher hears that its recording failed, and the log says why.
    auto failed = publisher.waitForCommand(
        [](const RtmpCommand& c) {
            return c.infoCode() == "NetStream.Record.NoAccess" || c.infoCode() == "NetStream.Record.Stop";
        },
        kReplyMs);
    ASSERT_TRUE(failed) << publisher.lastError() << "\n" << server.describe();
    EXPECT_EQ(failed->infoCode(), "NetStream.Record.NoAccess") << failed->describe();
    EXPECT_TRUE(server.waitForLog("no space left on device", kReplyMs)) << server.describe();
    ASSERT_TRUE(publisher.closeStream(uint32_t(id)));
    EXPECT_TRUE(server.running());

    // Every tag in the file is complete, it ends exactly after the last one, and it plays to the end.
    fs::path stored = findFile("limited.qmr");
    ASSERT_FALSE(stored.empty());
    std::vector<uint8_t> bytes = readBytes(stored);
    EXPECT_LE(bytes.size(), kLimit);
    std::vector<Tag> tags = readTags(bytes);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back().end, bytes.size());
    Played played = playAll("limited", 0);
    EXPECT_TRUE(played.stopped) << server.describe();
    EXPECT_TRUE(played.ended);
    EXPECT_TRUE(playedToTheEnd(played.media, tags, RtmpType::Video));
    EXPECT_TRUE(playedToTheEnd(played.media, tags, RtmpType::Audio));
}

TEST_F(Recording, HostileSeekIndexNeitherHangsNorCrashesPlayers) {
    startServer();
    recordPart("hostile", "record", 0, 3000);
    fs::path stored = findFile("hostile.qmr");
    fs::path index = findFile("hostile.idx");
    ASSERT_FALSE(stored.empty());
    ASSERT_FALSE(index.empty());
    // Stopped in order, so that the index is final and its signature matches the file.
    ASSERT_EQ(server.stop(SIGTERM, 150000), 99);
    std::vector<uint8_t> good = readBytes(index);
    ASSERT_GE(good.size(), 12u);

    struct Case {
        const char* what;
        uint32_t interval;
        uint32_t entries;
        uint32_t entry;
    } cases[] = {
        // Interval 0 with far more entries than any recording has.
        {"interval 0, endless entries", 0, 4000000, 13},
        // A plausible header whose entries point past the file.
        {"entries past the end", 1000, 4000000, 0xFFFFFF00u},
        // As many entries as allowed, all at the first tag.
        {"endless entries at the first tag", 1000, 4294000, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> hostile(good.begin(), good.begin() + 8);
        for (int shift = 24; shift >= 0; shift -= 8)
            hostile.push_back(uint8_t(c.interval >> shift));
        hostile.reserve(hostile.size() + size_t(c.entries) * 4);
        for (uint32_t i = 0; i < c.entries; ++i)
            for (int shift = 24; shift >= 0; shift -= 8)
                hostile.push_back(uint8_t(c.entry >> shift));
        {
            std::ofstream out(index, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(hostile.data()), std::streamsize(hostile.size()));
        }
        // The file keeps its time, so that the signature in the index still matches it.
        startServer();
        Played played = playAll("hostile", 0);
        EXPECT_TRUE(played.stopped) << server.describe();
        EXPECT_FALSE(played.media.empty());
        // A seek far into it answers too.
        fs::path dumped = install.path("hostile.flv");
        int code = -1;
        runCommand("timeout -k 5 60 rtmpdump -q -r " + url("hostile") + " -A 2.5 -o '" + dumped.string() + "'", &code);
        EXPECT_NE(code, 124) << "rtmpdump hung";
        EXPECT_TRUE(server.running()) << server.describe();
        server.kill();
    }
}

TEST_F(Recording, ManyPlayersShareOneOpenStreamWhichClosesWhenIdle) {
    startServer();
    recordPart("shared", "record", 0, 1u << 31);
    fs::path stored = findFile("shared.qmr");
    ASSERT_FALSE(stored.empty());

    int sockets = socketCount(server.processId());
    // Players that keep a short buffer, so that they play in real time and overlap.
    constexpr int kPlayers = 6;
    std::vector<std::future<int>> players;
    for (int i = 0; i < kPlayers; ++i) {
        fs::path out = install.path("shared-" + std::to_string(i) + ".flv");
        players.push_back(std::async(std::launch::async, [this, out] {
            int code = -1;
            runCommand("timeout -k 5 120 rtmpdump -q -b 500 -r " + url("shared") + " -o '" + out.string() + "'", &code);
            return code;
        }));
    }
    int most = 0;
    bool playing = true;
    while (playing) {
        playing = false;
        for (auto& p : players)
            playing |= p.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
        most = std::max(most, openCount(server.processId(), stored));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& p : players)
        EXPECT_EQ(p.get(), 0);
    EXPECT_EQ(most, 1) << "the players did not share one open file";
    for (int i = 0; i < kPlayers; ++i)
        EXPECT_TRUE(hasVideoAndAudio(probe(install.path("shared-" + std::to_string(i) + ".flv")))) << i;
    // Once the server has let the players go, nobody holds the stream, but it stays open for the next player
    // until a collection closes it. The collection is asked for once: a second one would find the memory load
    // unchanged since the first and leave the cache alone.
    auto gone = ServerProcess::Clock::now() + std::chrono::milliseconds(kReplyMs);
    while (socketCount(server.processId()) > sockets && ServerProcess::Clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(socketCount(server.processId()), sockets);
    EXPECT_EQ(openCount(server.processId(), stored), 1);

    // The monitor trims the cache only when the memory load is more than 5 points above that of its last trim
    // (none yet: 0), so on a machine with nearly all its memory free a collection rightly leaves it alone.
    int load = physicalMemoryLoad();
    if (load >= 0 && load <= 6) {
        std::printf("note: physical memory load %d %%, too low for a collection to trim the cache\n", load);
    } else {
        RtmpTestClient admin;
        ASSERT_TRUE(admin.open(port, kReplyMs));
        Amf0Value object = admin.connectObject("admin", {{"qplUrl", "????"},
                                                         {"admin", "server"},
                                                         {"timestamp", "1798372800"},
                                                         {"vhost", "_defaultVHost_"},
                                                         {"username", kAdminUser}});
        auto reply = admin.connectAndWait(object, {kAdminUser, kAdminPassword}, kReplyMs);
        ASSERT_TRUE(reply) << admin.lastError() << "\n" << server.describe();
        ASSERT_EQ(reply->infoCode(), "NetConnection.Connect.Success") << reply->describe();
        double txn = admin.call("gc");
        auto result = admin.waitForResult(txn, kReplyMs);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->name, "_result") << result->describe();
        auto end = ServerProcess::Clock::now() + std::chrono::milliseconds(kReplyMs);
        while (openCount(server.processId(), stored) != 0 && ServerProcess::Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(openCount(server.processId(), stored), 0) << "the idle stream was not closed (load " << load << " %)";
    }
    // It opens again (or is still open) for the next player.
    Played again = playAll("shared", 0);
    EXPECT_FALSE(again.media.empty());
    EXPECT_TRUE(again.stopped);
}

} // namespace
