// The chunk writer and decoder against real clients: a one-connection loopback server built on them
// streams a short recording to ffmpeg and rtmpdump, and takes one that ffmpeg publishes; every packet must
// arrive with its timestamp and bytes intact.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "ChunkTestSupport.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQMemoryDecoder.h"

using namespace chunktest;

namespace {

struct Tag {
    uint8_t type;
    uint32_t timestamp;
    Bytes body;
};

// The tags of an FLV file: a 9-byte header, then (previous size, tag) pairs.
std::vector<Tag> readFlv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Tag> tags;
    size_t at = 9 + 4;
    while (at + 11 <= f.size()) {
        uint32_t size = (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
        uint32_t ts =
            (uint32_t(f[at + 7]) << 24) | (uint32_t(f[at + 4]) << 16) | (uint32_t(f[at + 5]) << 8) | f[at + 6];
        if (at + 11 + size > f.size())
            break;
        tags.push_back({f[at], ts, Bytes(f.begin() + at + 11, f.begin() + at + 11 + size)});
        at += 11 + size + 4;
    }
    return tags;
}

// Packet lines of a framemd5 listing without the stream index (which depends on arrival order), sorted.
std::vector<std::string> packets(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        lines.push_back(line.substr(line.find(',')));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

struct Peer {
    int fd = -1;
    ZQMemoryDecoder memory;
    ZQChunkStream writer;
    Sink out;
    Events events;
    Lane commands, audio, video, data;
    bool playing = false;
    bool publishing = false;
    std::vector<Decoded> media; // what a publisher sent

    Peer() {
        writer.setIOCallback(&Sink::write, &out);
        events.writer = &writer;
        memory.decoder().setEventCallback(&Events::raise, &events);
        commands.attach(writer, 4);
        data.attach(writer, 1);
        audio.attach(writer, 2);
        video.attach(writer, 2);
    }

    void reply(ZQAmfCommand& c, uint32_t streamId) {
        ZQMsgPtr m = c.toMessage();
        ASSERT_TRUE(m);
        m->setStreamId(streamId);
        m->addRef();
        commands.queue.push_back({m.get(), streamId, 0});
    }

    void handle(const ZQMsgPtr& m, const std::vector<Tag>& tags) {
        if (m->type() == ZQMsgAudio || m->type() == ZQMsgVideo) {
            media.push_back(describe(m.get()));
            return;
        }
        if (m->type() != ZQMsgCommand)
            return;
        ZQAmfCommand in(m);
        ZQAmfCommand out;
        out.setTransactionId(in.transactionId);
        ZQAmfValue v;
        switch (in.code) {
        case ZQAmfCommand::kConnect:
            out.setStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
            reply(out, 0);
            break;
        case ZQAmfCommand::kCreateStream:
            v.setNumber(1);
            out.addArg(v);
            reply(out, 0);
            break;
        case ZQAmfCommand::kPlay:
            out.setName("onStatus");
            v.setNumber(0);
            out.setTransactionId(v);
            out.setStatus("status", "NetStream.Play.Start", "Started playing.", nullptr);
            reply(out, 1);
            for (const Tag& t : tags) {
                Lane& lane = t.type == ZQMsgAudio ? audio : t.type == ZQMsgVideo ? video : data;
                lane.push(t.type, 1, t.timestamp, t.body);
            }
            playing = true;
            break;
        case ZQAmfCommand::kPublish:
            out.setName("onStatus");
            v.setNumber(0);
            out.setTransactionId(v);
            out.setStatus("status", "NetStream.Publish.Start", "Started publishing.", nullptr);
            reply(out, 1);
            publishing = true;
            break;
        default:
            break;
        }
    }

    bool flush() {
        writeAll(writer);
        size_t sent = 0;
        while (sent < out.bytes.size()) {
            ssize_t n = ::send(fd, out.bytes.data() + sent, out.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        out.bytes.clear();
        return true;
    }

    bool drained() const { return audio.queue.empty() && video.queue.empty() && data.queue.empty(); }
};

} // namespace

namespace {

struct Player {
    const char* name;
    // Plays url, leaving a framemd5 listing of what it received in `received`, or publishes source to it.
    std::string (*command)(const std::string& url, const std::string& dir, const std::string& received,
                           const std::string& source);
    bool mustSucceed;
    bool publishes;
};

void playTo(const Player& player) {
    namespace fs = std::filesystem;
    fs::path dir =
        fs::temp_directory_path() / ("ql-rtmp-peer-" + std::string(player.name) + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Removes the folder however the test ends.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{dir};
    std::string source = (dir / "source.flv").string();
    // Key frames every 10 frames, video frames larger than a chunk, audio in several chunks.
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -f lavfi -i "
                    "sine=frequency=440:sample_rate=22050 -t 3 -c:v flv -g 10 -c:a adpcm_swf -f flv " +
                    source));
    ASSERT_TRUE(
        run("ffmpeg -nostdin -v error -y -i " + source + " -c copy -f framemd5 " + (dir / "expected.txt").string()));
    std::vector<Tag> tags = readFlv(source);
    ASSERT_GT(tags.size(), 40u);
    std::vector<std::string> want = packets((dir / "expected.txt").string());
    ASSERT_GT(want.size(), 40u);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    std::string received = (dir / "received.txt").string();
    std::string log = (dir / "ffmpeg.log").string();
    bool clientOk = false;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    // The player runs under a time limit, so joining it always ends, also when an assertion returns early.
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable())
                thread.join();
        }
    } client{std::thread([&] {
        clientOk =
            run("timeout -k 5 120 " + player.command(url, dir.string(), received, source) + " > " + log + " 2>&1");
    })};

    Peer peer;
    pollfd wait{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 60000), 1);
    peer.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(peer.fd, 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto quietSince = std::chrono::steady_clock::time_point::max();
    bool error = false;
    while (std::chrono::steady_clock::now() < deadline && !error) {
        pollfd p{peer.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            ssize_t n = ::recv(peer.fd, peer.memory.page(), ZQMemoryDecoder::kPageSize, 0);
            if (n <= 0)
                break;
            peer.memory.setFill(uint32_t(n));
            bool more = true;
            while (more && !error) {
                if (peer.memory.decode(more, error))
                    peer.handle(peer.memory.takeMessage(), tags);
            }
            peer.memory.decoder().sendAcknowledgement(1);
        }
        if (!peer.flush())
            break;
        // Once everything went out, give the player a moment, then end the stream as a server does.
        if (peer.playing && peer.drained()) {
            if (quietSince == std::chrono::steady_clock::time_point::max())
                quietSince = std::chrono::steady_clock::now();
            else if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(1500))
                break;
        }
    }
    EXPECT_FALSE(error);
    EXPECT_TRUE(player.publishes ? peer.publishing : peer.playing);
    // End the stream after the last byte, and read on until the player hangs up: closing with its bytes
    // unread would reset the connection and could lose the tail of ours.
    ::shutdown(peer.fd, SHUT_WR);
    auto hangUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < hangUp) {
        pollfd p{peer.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1 && ::recv(peer.fd, peer.memory.page(), ZQMemoryDecoder::kPageSize, 0) <= 0)
            break;
    }
    ::close(peer.fd);
    client.thread.join();
    std::ifstream logIn(log);
    std::string clientLog((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
    if (player.mustSucceed) {
        EXPECT_TRUE(clientOk) << clientLog;
    }

    if (player.publishes) {
        // Every audio and video tag arrives as one message with its timestamp and bytes, in order.
        std::vector<Decoded> sent;
        for (const Tag& t : tags)
            if (t.type == ZQMsgAudio || t.type == ZQMsgVideo)
                sent.push_back({t.type, t.timestamp, 1, t.body});
        EXPECT_EQ(peer.media.size(), sent.size()) << clientLog;
        EXPECT_TRUE(peer.media == sent) << clientLog;
        return;
    }
    std::vector<std::string> got = packets(received);
    EXPECT_EQ(got.size(), want.size()) << clientLog;
    EXPECT_TRUE(got == want) << clientLog;
}

std::string ffmpegPlays(const std::string& url, const std::string&, const std::string& received, const std::string&) {
    return "ffmpeg -nostdin -v error -y -i " + url + " -c copy -f framemd5 " + received;
}

// rtmpdump reports an ended live stream as incomplete, so only its recording is checked.
std::string rtmpdumpRecords(const std::string& url, const std::string& dir, const std::string& received,
                            const std::string&) {
    std::string flv = dir + "/recorded.flv";
    return "rtmpdump -q -r " + url + " -o " + flv + "; ffmpeg -nostdin -v error -y -i " + flv +
           " -c copy -f framemd5 " + received;
}

std::string ffmpegPublishes(const std::string& url, const std::string&, const std::string&, const std::string& source) {
    return "ffmpeg -nostdin -v error -i " + source + " -c copy -f flv " + url;
}

} // namespace

TEST(ZQChunkStreamPeerTest, RealPlayersReceiveEveryPacketIntact) {
    for (const Player& p :
         {Player{"ffmpeg", &ffmpegPlays, true, false}, Player{"rtmpdump", &rtmpdumpRecords, false, false}}) {
        SCOPED_TRACE(p.name);
        playTo(p);
    }
}

TEST(ZQChunkStreamPeerTest, FfmpegPublishesEveryPacketIntact) {
    playTo(Player{"ffmpeg-publish", &ffmpegPublishes, true, true});
}
