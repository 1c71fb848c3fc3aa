// Player load: many RTMP players of one stream from one process, each a non-blocking socket on an epoll set
// (one set per thread). Each player does the handshake, connect, createStream and play, answers pings and
// acknowledges what it received, and counts the media it gets without keeping it. Written apart from the
// server's own protocol code, like the test client, so that the two cannot share a fault. Loopback only; every
// run ends at its time bound.
//
// Usage: player_load -p PORT [-h 127.0.0.1] [-a APP] [-s STREAM] [-n PLAYERS] [-d SECONDS] [-t THREADS]
//                    [-r PER_SECOND] [-b BUFFER_MS] [-o FILE]
//   -r: connections opened per second (0, the default: all at once, a burst); -o: one line per player,
//   "<start> <first media or -> <media bytes> <socket bytes> <state>", times in seconds since the epoch.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBlock = 1536;
constexpr size_t kMaxCommand = 64 * 1024; // commands and control messages are kept, media only counted
constexpr uint32_t kMaxChunkStreams = 16; // lanes kept per player; servers use a handful
constexpr size_t kReadSize = 256 * 1024;

double wallNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void putU16(std::string& out, uint32_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
void putU24(std::string& out, uint32_t v) {
    out.push_back(char(v >> 16));
    putU16(out, v);
}
void putU32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24));
    putU24(out, v);
}
void putU32Le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}
uint32_t getU24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
uint32_t getU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | getU24(p + 1);
}

// The few AMF0 values the commands of a player need.
void amfString(std::string& out, const std::string& s) {
    out.push_back(2);
    putU16(out, uint32_t(s.size()));
    out += s;
}
void amfNumber(std::string& out, double d) {
    out.push_back(0);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 7; i >= 0; --i)
        out.push_back(char(bits >> (8 * i)));
}
void amfKey(std::string& out, const std::string& k) {
    putU16(out, uint32_t(k.size()));
    out += k;
}

// One message as chunks of 128 bytes (the size a player keeps, never announcing another), header form 0.
void chunkMessage(std::string& out, uint32_t csid, uint8_t type, uint32_t streamId, const std::string& body) {
    size_t at = 0;
    bool first = true;
    do {
        if (first) {
            out.push_back(char(csid));
            putU24(out, 0);
            putU24(out, uint32_t(body.size()));
            out.push_back(char(type));
            putU32Le(out, streamId);
        } else {
            out.push_back(char(0xC0 | csid));
        }
        size_t n = std::min<size_t>(128, body.size() - at);
        out.append(body, at, n);
        at += n;
        first = false;
    } while (at < body.size());
}

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string app = "live";
    std::string stream = "bench";
    int players = 100;
    int seconds = 15;
    int threads = 1;
    int perSecond = 0;
    uint32_t bufferMs = 36000000; // what rtmpdump asks for by default
    std::string outFile;
};

enum class State : uint8_t { Idle, Connecting, Handshake, Connected, Playing, Closed, Failed };

const char* stateName(State s) {
    switch (s) {
    case State::Idle:
        return "idle";
    case State::Connecting:
        return "connecting";
    case State::Handshake:
        return "handshake";
    case State::Connected:
        return "connected";
    case State::Playing:
        return "playing";
    case State::Closed:
        return "closed";
    case State::Failed:
        return "failed";
    }
    return "?";
}

// The receiving half of one chunk stream.
struct Lane {
    uint32_t csid = 0;
    uint32_t timestamp = 0;
    uint32_t length = 0;
    uint32_t left = 0; // bytes of the current message still to come
    uint32_t streamId = 0;
    uint8_t type = 0;
    bool extended = false;
    std::string body; // kept for commands and control messages only
};

struct Player {
    int fd = -1;
    State state = State::Idle;
    double start = 0;
    double firstMedia = 0;
    uint64_t mediaBytes = 0;  // as an flv file would hold them: tag header, body, back pointer
    uint64_t socketBytes = 0; // every byte read from the socket
    uint32_t ackedAt = 0;     // socket bytes at the last acknowledgement
    uint32_t window = 2500000;
    uint32_t chunkSize = 128;
    uint32_t streamId = 0;
    std::string out; // bytes waiting for the socket
    // Handshake: S0, S1 and S2 gathered here until all 3073 bytes are in.
    std::string hello;
    // The chunk being read: its headers gathered until complete, then payload bytes counted down.
    uint8_t header[18] = {};
    uint32_t headerHave = 0;
    Lane* lane = nullptr;   // the lane whose payload is being read
    uint32_t chunkLeft = 0; // payload bytes of the current chunk still to come
    std::vector<Lane> lanes;
    bool wantWrite = false;
    const char* why = ""; // what ended a failed player
};

class LoadThread {
public:
    LoadThread(const Options& options, sockaddr_in address, std::vector<Player>& players, size_t first, size_t count,
               std::atomic<bool>& stop)
        : options_(options), address_(address), players_(players), first_(first), count_(count), stop_(stop) {}

    void run(double deadline);

private:
    bool open(Player& p);
    void onEvent(Player& p, uint32_t events);
    bool readSome(Player& p);
    bool flush(Player& p);
    void close(Player& p, State why);
    // Consumes socket bytes; false when the connection must end.
    bool consume(Player& p, const uint8_t* data, size_t n);
    bool consumeHandshake(Player& p, const uint8_t*& data, size_t& n);
    bool consumeChunks(Player& p, const uint8_t* data, size_t n);
    // The whole header of a chunk is in p.header: pick its lane and start its payload.
    bool startChunk(Player& p);
    bool onMessage(Player& p, Lane& lane);
    // False when the server refused the player.
    bool onCommand(Player& p, const std::string& body);
    void acknowledgeIfDue(Player& p);
    void sendCommand(Player& p, uint32_t streamId, const std::string& body) {
        chunkMessage(p.out, streamId ? 8 : 3, 20, streamId, body);
    }

    const Options& options_;
    sockaddr_in address_;
    std::vector<Player>& players_;
    size_t first_;
    size_t count_;
    std::atomic<bool>& stop_;
    int epoll_ = -1;
    std::vector<uint8_t> read_ = std::vector<uint8_t>(kReadSize);
};

bool LoadThread::open(Player& p) {
    p.start = wallNow();
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
        p.state = State::Failed;
        return false;
    }
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(p.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 && errno != EINPROGRESS) {
        close(p, State::Failed);
        return false;
    }
    p.state = State::Connecting;
    // C0 and C1: version 3, a time of zero, zeros, and a block the server echoes.
    p.out.assign(1, char(3));
    p.out.append(8, '\0');
    for (uint32_t i = 8; i < kBlock; ++i)
        p.out.push_back(char(i * 2654435761u >> 24));
    p.wantWrite = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.ptr = &p;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, p.fd, &ev) != 0) {
        close(p, State::Failed);
        return false;
    }
    return true;
}

void LoadThread::close(Player& p, State why) {
    if (p.fd >= 0) {
        ::close(p.fd);
        p.fd = -1;
    }
    if (p.state != State::Failed && p.state != State::Closed)
        p.state = why;
    p.out.clear();
    p.out.shrink_to_fit();
    p.lanes.clear();
    p.hello.clear();
}

bool LoadThread::flush(Player& p) {
    while (!p.out.empty()) {
        ssize_t r = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR)
                continue;
            return false;
        }
        p.out.erase(0, size_t(r));
    }
    bool want = !p.out.empty();
    if (want != p.wantWrite) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
        ev.data.ptr = &p;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, p.fd, &ev);
        p.wantWrite = want;
    }
    return true;
}

void LoadThread::onEvent(Player& p, uint32_t events) {
    if (p.fd < 0)
        return;
    // The first event of a new socket, whatever it is, tells whether the connect went through.
    if (p.state == State::Connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            close(p, State::Failed);
            return;
        }
        p.state = State::Handshake;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !readSome(p))
        return;
    if (p.fd >= 0 && p.state != State::Connecting && !flush(p))
        close(p, State::Failed);
}

bool LoadThread::readSome(Player& p) {
    // A bounded number of reads per wake-up, so that one busy player does not starve the others.
    for (int i = 0; i < 4; ++i) {
        ssize_t r = recv(p.fd, read_.data(), read_.size(), 0);
        if (r == 0) {
            close(p, State::Closed);
            return false;
        }
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR)
                continue;
            p.why = "receive";
            close(p, State::Failed);
            return false;
        }
        p.socketBytes += uint64_t(r);
        if (!consume(p, read_.data(), size_t(r))) {
            close(p, State::Failed);
            return false;
        }
        acknowledgeIfDue(p);
        if (size_t(r) < read_.size())
            return true;
    }
    return true;
}

bool LoadThread::consume(Player& p, const uint8_t* data, size_t n) {
    if (p.state == State::Handshake && !consumeHandshake(p, data, n))
        return false;
    return n == 0 || consumeChunks(p, data, n);
}

bool LoadThread::consumeHandshake(Player& p, const uint8_t*& data, size_t& n) {
    size_t take = std::min(n, size_t(1 + 2 * kBlock) - p.hello.size());
    p.hello.append(reinterpret_cast<const char*>(data), take);
    data += take;
    n -= take;
    if (p.hello.size() < 1 + 2 * kBlock)
        return true;
    if (p.hello[0] != 3) {
        p.why = "version";
        return false;
    }
    // C2 echoes S1; then connect right away, as players do.
    p.out.append(p.hello, 1, kBlock);
    p.hello.clear();
    p.hello.shrink_to_fit();
    p.state = State::Connected;
    std::string tcUrl = "rtmp://" + options_.host + ":" + std::to_string(options_.port) + "/" + options_.app;
    std::string body;
    amfString(body, "connect");
    amfNumber(body, 1);
    body.push_back(3);
    amfKey(body, "app");
    amfString(body, options_.app);
    amfKey(body, "flashVer");
    amfString(body, "LNX 9,0,124,2");
    amfKey(body, "tcUrl");
    amfString(body, tcUrl);
    amfKey(body, "fpad");
    body.push_back(1);
    body.push_back(0);
    amfKey(body, "capabilities");
    amfNumber(body, 15);
    amfKey(body, "audioCodecs");
    amfNumber(body, 3191);
    amfKey(body, "videoCodecs");
    amfNumber(body, 252);
    amfKey(body, "videoFunction");
    amfNumber(body, 1);
    putU16(body, 0);
    body.push_back(9);
    sendCommand(p, 0, body);
    return true;
}

bool LoadThread::consumeChunks(Player& p, const uint8_t* data, size_t n) {
    while (n > 0) {
        if (p.chunkLeft > 0) {
            uint32_t take = uint32_t(std::min<size_t>(n, p.chunkLeft));
            Lane& lane = *p.lane;
            if (lane.type != 8 && lane.type != 9 && lane.body.size() + take <= kMaxCommand)
                lane.body.append(reinterpret_cast<const char*>(data), take);
            data += take;
            n -= take;
            p.chunkLeft -= take;
            lane.left -= take;
            if (lane.left == 0 && !onMessage(p, lane))
                return false;
            continue;
        }
        // Gather the chunk's headers: the basic header tells the length of the rest.
        p.header[p.headerHave++] = *data++;
        --n;
        uint32_t basic = (p.header[0] & 0x3F) == 0 ? 2 : (p.header[0] & 0x3F) == 1 ? 3 : 1;
        if (p.headerHave < basic)
            continue;
        static constexpr uint32_t kMessageHeader[4] = {11, 7, 3, 0};
        uint32_t need = basic + kMessageHeader[p.header[0] >> 6];
        if (p.headerHave < need)
            continue;
        // The extended timestamp follows when the header's field (or, for form 3, the lane's last one) says so.
        bool extended = false;
        if ((p.header[0] >> 6) != 3) {
            extended = getU24(p.header + basic) == 0xFFFFFF;
        } else {
            uint32_t csid = basic == 1   ? (p.header[0] & 0x3F)
                            : basic == 2 ? 64u + p.header[1]
                                         : 64u + p.header[1] + 256u * p.header[2];
            for (const Lane& l : p.lanes)
                if (l.csid == csid)
                    extended = l.extended;
        }
        if (p.headerHave < need + (extended ? 4 : 0))
            continue;
        if (!startChunk(p))
            return false;
        p.headerHave = 0;
        if (p.chunkLeft == 0 && p.lane->left == 0 && !onMessage(p, *p.lane))
            return false;
    }
    return true;
}

bool LoadThread::startChunk(Player& p) {
    const uint8_t* h = p.header;
    int form = h[0] >> 6;
    uint32_t basic = (h[0] & 0x3F) == 0 ? 2 : (h[0] & 0x3F) == 1 ? 3 : 1;
    uint32_t csid = basic == 1 ? (h[0] & 0x3F) : basic == 2 ? 64u + h[1] : 64u + h[1] + 256u * h[2];
    Lane* lane = nullptr;
    for (Lane& l : p.lanes)
        if (l.csid == csid)
            lane = &l;
    if (!lane) {
        if (form != 0 || p.lanes.size() >= kMaxChunkStreams) {
            p.why = "chunk stream";
            return false;
        }
        p.lanes.reserve(kMaxChunkStreams);
        p.lanes.emplace_back();
        lane = &p.lanes.back();
        lane->csid = csid;
    }
    const uint8_t* m = h + basic;
    bool starts = lane->left == 0;
    if (!starts && form != 3) {
        p.why = "header in a message";
        return false;
    }
    if (form <= 2) {
        uint32_t field = getU24(m);
        lane->extended = field == 0xFFFFFF;
        if (form <= 1) {
            lane->length = getU24(m + 3);
            lane->type = m[6];
        }
        if (form == 0)
            lane->streamId = m[7] | (uint32_t(m[8]) << 8) | (uint32_t(m[9]) << 16) | (uint32_t(m[10]) << 24);
    }
    if (starts) {
        lane->left = lane->length;
        lane->body.clear();
    }
    p.lane = lane;
    p.chunkLeft = std::min(lane->left, p.chunkSize);
    return true;
}

bool LoadThread::onMessage(Player& p, Lane& lane) {
    const std::string& b = lane.body;
    auto u = [&](size_t at) {
        return b.size() >= at + 4 ? getU32(reinterpret_cast<const uint8_t*>(b.data() + at)) : 0;
    };
    switch (lane.type) {
    case 1: {
        uint32_t size = u(0) & 0x7FFFFFFF;
        if (size == 0) {
            p.why = "chunk size";
            return false;
        }
        p.chunkSize = size;
        break;
    }
    case 4:
        // A ping request is answered with the same time.
        if (b.size() >= 6 && b[0] == 0 && b[1] == 6) {
            std::string pong;
            putU16(pong, 7);
            pong.append(b, 2, 4);
            chunkMessage(p.out, 2, 4, 0, pong);
        }
        break;
    case 5:
        if (u(0) > 0)
            p.window = u(0);
        break;
    case 8:
    case 9:
    case 18:
        if (lane.type == 18 && lane.streamId == 0)
            break;
        if (p.firstMedia == 0)
            p.firstMedia = wallNow();
        p.mediaBytes += 11 + uint64_t(lane.length) + 4;
        break;
    case 20:
        if (!onCommand(p, b)) {
            p.why = "refused";
            return false;
        }
        break;
    default:
        break;
    }
    lane.body.clear();
    return true;
}

bool LoadThread::onCommand(Player& p, const std::string& body) {
    // Only the name, the transaction id and, for createStream's answer, the number after the null matter here.
    if (body.size() < 3 || body[0] != 2)
        return true;
    size_t len = (uint8_t(body[1]) << 8) | uint8_t(body[2]);
    if (body.size() < 3 + len + 9)
        return true;
    std::string name = body.substr(3, len);
    auto number = [&](size_t at, double& out) {
        if (body.size() < at + 9 || body[at] != 0)
            return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | uint8_t(body[at + 1 + i]);
        std::memcpy(&out, &bits, 8);
        return true;
    };
    double txn = 0;
    if (!number(3 + len, txn))
        return true;
    if (name == "_error")
        return false;
    if (name != "_result")
        return true;
    if (txn == 1) {
        std::string cs;
        amfString(cs, "createStream");
        amfNumber(cs, 2);
        cs.push_back(5);
        sendCommand(p, 0, cs);
    } else if (txn == 2 && p.streamId == 0) {
        // After the transaction id: a null command object, then the stream id.
        size_t at = 3 + len + 9;
        double id = 0;
        if (at < body.size() && body[at] == 5 && number(at + 1, id) && id >= 1) {
            p.streamId = uint32_t(id);
            std::string play;
            amfString(play, "play");
            amfNumber(play, 0);
            play.push_back(5);
            amfString(play, options_.stream);
            amfNumber(play, -1000);
            sendCommand(p, p.streamId, play);
            std::string buffer;
            putU16(buffer, 3);
            putU32(buffer, p.streamId);
            putU32(buffer, options_.bufferMs);
            chunkMessage(p.out, 2, 4, 0, buffer);
            p.state = State::Playing;
        }
    }
    return true;
}

void LoadThread::acknowledgeIfDue(Player& p) {
    uint32_t received = uint32_t(p.socketBytes);
    if (p.state < State::Connected || received - p.ackedAt < p.window / 2)
        return;
    std::string ack;
    putU32(ack, received);
    chunkMessage(p.out, 2, 3, 0, ack);
    p.ackedAt = received;
}

void LoadThread::run(double deadline) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        std::perror("epoll_create1");
        return;
    }
    const double begin = wallNow();
    // Each thread opens its share of the players at its share of the rate.
    const double perSecond = options_.perSecond > 0 ? double(options_.perSecond) / options_.threads : 0;
    size_t opened = 0;
    std::vector<epoll_event> events(1024);
    while (!stop_.load(std::memory_order_relaxed)) {
        double now = wallNow();
        if (now >= deadline)
            break;
        size_t due = perSecond > 0 ? std::min(count_, size_t((now - begin) * perSecond) + 1) : count_;
        for (; opened < due; ++opened) {
            Player& p = players_[first_ + opened];
            open(p); // C0 and C1 go out at the first event
        }
        int wait = opened < count_ ? 1 : std::max(1, std::min(100, int((deadline - now) * 1000)));
        int n = epoll_wait(epoll_, events.data(), int(events.size()), wait);
        for (int i = 0; i < n; ++i)
            onEvent(*static_cast<Player*>(events[i].data.ptr), events[i].events);
    }
    // The state at the bound is what the report shows.
    for (size_t i = 0; i < opened; ++i)
        close(players_[first_ + i], players_[first_ + i].state);
    ::close(epoll_);
}

bool parse(int argc, char** argv, Options& o) {
    int c;
    while ((c = getopt(argc, argv, "h:p:a:s:n:d:t:r:b:o:")) != -1) {
        switch (c) {
        case 'h':
            o.host = optarg;
            break;
        case 'p':
            o.port = uint16_t(std::atoi(optarg));
            break;
        case 'a':
            o.app = optarg;
            break;
        case 's':
            o.stream = optarg;
            break;
        case 'n':
            o.players = std::atoi(optarg);
            break;
        case 'd':
            o.seconds = std::atoi(optarg);
            break;
        case 't':
            o.threads = std::atoi(optarg);
            break;
        case 'r':
            o.perSecond = std::atoi(optarg);
            break;
        case 'b':
            o.bufferMs = uint32_t(std::strtoul(optarg, nullptr, 10));
            break;
        case 'o':
            o.outFile = optarg;
            break;
        default:
            return false;
        }
    }
    return o.port != 0 && o.players >= 1 && o.players <= 100000 && o.seconds >= 1 && o.seconds <= 3600 &&
           o.threads >= 1 && o.threads <= 64 && o.perSecond >= 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: player_load -p PORT [-h 127.0.0.1] [-a APP] [-s STREAM] [-n PLAYERS] "
                             "[-d SECONDS] [-t THREADS] [-r PER_SECOND] [-b BUFFER_MS] [-o FILE]\n");
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    // Load goes to this machine only.
    if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "player_load: %s is no loopback address\n", options.host.c_str());
        return 2;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(options.players) + 64) {
        std::fprintf(stderr, "player_load: the open-file limit %llu is below %d\n",
                     static_cast<unsigned long long>(files.rlim_cur), options.players + 64);
        return 2;
    }

    std::vector<Player> players(size_t(options.players));
    std::atomic<bool> stop{false};
    const double deadline = wallNow() + options.seconds;
    options.threads = std::min(options.threads, options.players);
    std::vector<std::unique_ptr<LoadThread>> loads;
    std::vector<std::thread> threads;
    size_t first = 0;
    for (int t = 0; t < options.threads; ++t) {
        size_t count = (players.size() - first) / size_t(options.threads - t);
        loads.push_back(std::make_unique<LoadThread>(options, address, players, first, count, stop));
        first += count;
    }
    for (auto& load : loads)
        threads.emplace_back([&load, deadline] { load->run(deadline); });
    for (std::thread& t : threads)
        t.join();

    std::FILE* out = options.outFile.empty() ? nullptr : std::fopen(options.outFile.c_str(), "w");
    uint64_t media = 0, socketBytes = 0;
    int served = 0, playing = 0;
    std::vector<double> firsts;
    for (const Player& p : players) {
        media += p.mediaBytes;
        socketBytes += p.socketBytes;
        if (p.streamId != 0)
            ++playing;
        if (p.firstMedia > 0) {
            ++served;
            firsts.push_back(p.firstMedia - p.start);
        }
        if (out) {
            if (p.firstMedia > 0)
                std::fprintf(out, "%.6f %.6f %llu %llu %s%s%s\n", p.start, p.firstMedia,
                             static_cast<unsigned long long>(p.mediaBytes),
                             static_cast<unsigned long long>(p.socketBytes), stateName(p.state), *p.why ? ":" : "",
                             p.why);
            else
                std::fprintf(out, "%.6f - 0 %llu %s%s%s\n", p.start, static_cast<unsigned long long>(p.socketBytes),
                             stateName(p.state), *p.why ? ":" : "", p.why);
        }
    }
    if (out)
        std::fclose(out);
    std::sort(firsts.begin(), firsts.end());
    auto at = [&](double q) {
        return firsts.empty() ? 0.0 : firsts[std::min(firsts.size() - 1, size_t(q * firsts.size()))];
    };
    std::printf("players %d, playing %d, with media %d; media %.1f MB, socket %.1f MB; first media median %.0f ms, "
                "p90 %.0f ms, max %.0f ms\n",
                options.players, playing, served, double(media) / 1e6, double(socketBytes) / 1e6, at(0.5) * 1000,
                at(0.9) * 1000, firsts.empty() ? 0.0 : firsts.back() * 1000);
    return 0;
}
