#include "tests/support/RtmpTestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace qltest {

namespace {

constexpr size_t kBlockSize = 1536;
constexpr uint32_t kMaxCsid = 65599;
constexpr size_t kReadSize = 65536;
const Amf0Value kUndefinedArg;

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    putU24(out, v);
}

uint32_t getU24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t getU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | getU24(p + 1);
}

void putBasicHeader(std::vector<uint8_t>& out, int fmt, uint32_t csid) {
    uint8_t form = uint8_t(fmt << 6);
    if (csid < 64) {
        out.push_back(uint8_t(form | csid));
    } else if (csid < 320) {
        out.push_back(form);
        out.push_back(uint8_t(csid - 64));
    } else {
        out.push_back(uint8_t(form | 1));
        out.push_back(uint8_t((csid - 64) & 0xFF));
        out.push_back(uint8_t((csid - 64) >> 8));
    }
}

uint32_t defaultChunkStream(uint8_t type) {
    switch (type) {
    case RtmpType::SetChunkSize:
    case RtmpType::Abort:
    case RtmpType::Acknowledgement:
    case RtmpType::UserControl:
    case RtmpType::WindowAckSize:
    case RtmpType::SetPeerBandwidth:
        return 2;
    case RtmpType::Audio:
        return 4;
    case RtmpType::Data:
        return 5;
    case RtmpType::Video:
        return 6;
    default:
        return 3;
    }
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 3600000 ? 3600000 : int(left.count()) + 1;
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

uint32_t RtmpMessage::u32At(size_t offset) const {
    if (offset > body.size() || body.size() - offset < 4)
        return 0;
    return getU32(body.data() + offset);
}

uint16_t RtmpMessage::u16At(size_t offset) const {
    if (offset > body.size() || body.size() - offset < 2)
        return 0;
    return uint16_t((body[offset] << 8) | body[offset + 1]);
}

const Amf0Value& RtmpCommand::arg(size_t index) const {
    return index < args.size() ? args[index] : kUndefinedArg;
}

std::string RtmpCommand::infoCode() const {
    return arg(0).stringAt("code");
}

std::optional<RtmpCommand> RtmpCommand::parse(const RtmpMessage& message, std::string* error) {
    size_t skip = 0;
    bool isData = false;
    switch (message.type) {
    case RtmpType::Command:
        break;
    case 17: // the same command behind one format byte
        skip = 1;
        break;
    case RtmpType::Data:
        isData = true;
        break;
    default:
        if (error)
            *error = "message type " + std::to_string(message.type) + " is no command";
        return std::nullopt;
    }
    if (message.body.size() < skip) {
        if (error)
            *error = "empty command";
        return std::nullopt;
    }
    Amf0Decoder decoder(message.body.data() + skip, message.body.size() - skip);
    RtmpCommand cmd;
    cmd.streamId = message.streamId;
    cmd.timestamp = message.timestamp;
    Amf0Value name;
    if (!decoder.read(name) || !name.isString()) {
        if (error)
            *error = decoder.error().empty() ? "command without a name" : decoder.error();
        return std::nullopt;
    }
    cmd.name = name.stringValue;
    cmd.commandObject = Amf0Value::undefined();
    if (!isData && !decoder.atEnd()) {
        Amf0Value txn;
        if (!decoder.read(txn)) {
            if (error)
                *error = decoder.error();
            return std::nullopt;
        }
        cmd.transactionId = txn.isNumber() ? txn.numberValue : 0;
        if (!decoder.atEnd() && !decoder.read(cmd.commandObject)) {
            if (error)
                *error = decoder.error();
            return std::nullopt;
        }
    }
    while (!decoder.atEnd()) {
        Amf0Value v;
        if (!decoder.read(v)) {
            if (error)
                *error = decoder.error();
            return std::nullopt;
        }
        cmd.args.push_back(std::move(v));
    }
    return cmd;
}

std::string RtmpCommand::describe() const {
    std::ostringstream os;
    os << name << "(txn " << transactionId << ", stream " << streamId << ", " << commandObject.describe();
    for (const Amf0Value& a : args)
        os << ", " << a.describe();
    os << ")";
    return os.str();
}

bool RtmpChunkWriter::write(const RtmpMessage& message, uint32_t csid, std::vector<uint8_t>& out) {
    if (csid < 2 || csid > kMaxCsid || message.body.size() > 0xFFFFFF)
        return false;
    const uint32_t length = uint32_t(message.body.size());
    auto it = lanes_.find(csid);
    int fmt = 0;
    uint32_t carried = message.timestamp; // what the header's timestamp field carries: absolute or delta
    if (compress_ && it != lanes_.end() && it->second.streamId == message.streamId &&
        int32_t(message.timestamp - it->second.timestamp) >= 0) {
        const Lane& lane = it->second;
        carried = message.timestamp - lane.timestamp;
        if (length == lane.length && message.type == lane.type)
            fmt = carried == lane.delta ? 3 : 2;
        else
            fmt = 1;
    }
    const bool extended = carried >= 0xFFFFFF;
    const uint32_t field = extended ? 0xFFFFFF : carried;

    putBasicHeader(out, fmt, csid);
    if (fmt <= 2)
        putU24(out, field);
    if (fmt <= 1) {
        putU24(out, length);
        out.push_back(message.type);
    }
    if (fmt == 0) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(message.streamId >> (8 * i)));
    }
    if (extended)
        putU32(out, carried);

    size_t done = 0;
    for (;;) {
        size_t part = std::min<size_t>(chunkSize_, length - done);
        out.insert(out.end(), message.body.begin() + done, message.body.begin() + done + part);
        done += part;
        if (done >= length)
            break;
        putBasicHeader(out, 3, csid);
        if (extended)
            putU32(out, carried);
    }

    Lane& lane = lanes_[csid];
    lane.streamId = message.streamId;
    lane.length = length;
    lane.type = message.type;
    lane.timestamp = message.timestamp;
    lane.delta = carried;
    return true;
}

void RtmpChunkReader::feed(const uint8_t* data, size_t size) {
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + pos_);
        pos_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

RtmpChunkReader::Status RtmpChunkReader::fail(std::string why) {
    if (!failed_) {
        failed_ = true;
        error_ = std::move(why);
    }
    return Status::Error;
}

size_t RtmpChunkReader::partialCount() const {
    size_t n = 0;
    for (const auto& [id, lane] : lanes_)
        n += lane.inMessage ? 1 : 0;
    return n;
}

RtmpChunkReader::Status RtmpChunkReader::next(RtmpMessage& out) {
    static constexpr size_t kHeaderSizes[4] = {11, 7, 3, 0};
    for (;;) {
        if (failed_)
            return Status::Error;
        const size_t avail = buffer_.size() - pos_;
        const uint8_t* p = buffer_.data() + pos_;
        if (avail < 1)
            return Status::NeedMore;
        const int fmt = p[0] >> 6;
        uint32_t csid = p[0] & 0x3F;
        size_t used = 1;
        if (csid == 0) {
            if (avail < 2)
                return Status::NeedMore;
            csid = 64 + p[1];
            used = 2;
        } else if (csid == 1) {
            if (avail < 3)
                return Status::NeedMore;
            csid = 64 + p[1] + 256u * p[2];
            used = 3;
        }
        if (avail < used + kHeaderSizes[fmt])
            return Status::NeedMore;
        auto it = lanes_.find(csid);
        if (fmt != 0 && it == lanes_.end())
            return fail("header form " + std::to_string(fmt) + " on chunk stream " + std::to_string(csid) +
                        " that has no previous header");
        // The header is worked out on a copy of the small fields and committed only once the whole chunk is
        // buffered, so a chunk that arrives in pieces is read again from its start.
        static const Lane kFresh;
        const Lane& old = it != lanes_.end() ? it->second : kFresh;
        Header next{old.extended, old.timestamp, old.delta, old.length, old.streamId, old.type};
        const uint8_t* h = p + used;
        uint32_t field = 0;
        if (fmt <= 2)
            field = getU24(h);
        used += kHeaderSizes[fmt];
        const bool extended = fmt == 3 ? old.extended : field == 0xFFFFFF;
        uint32_t value = field;
        if (extended) {
            if (avail < used + 4)
                return Status::NeedMore;
            value = getU32(p + used);
            used += 4;
        }
        if (old.inMessage && fmt != 3)
            return fail("header form " + std::to_string(fmt) + " inside a message on chunk stream " +
                        std::to_string(csid));
        const bool starts = !old.inMessage;
        if (starts) {
            if (fmt <= 1) {
                next.length = getU24(h + 3);
                next.type = h[6];
            }
            if (fmt == 0) {
                next.streamId =
                    uint32_t(h[7]) | (uint32_t(h[8]) << 8) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 24);
                next.timestamp = value;
                next.delta = value;
            } else if (fmt == 3) {
                next.timestamp += next.delta;
            } else {
                next.timestamp += value;
                next.delta = value;
            }
            if (fmt != 3)
                next.extended = extended;
            if (next.length > limits_.maxMessageSize)
                return fail("message of " + std::to_string(next.length) + " bytes on chunk stream " +
                            std::to_string(csid));
            if (next.length > 0 && partialCount() >= limits_.maxPartialMessages)
                return fail("too many chunk streams with partial messages");
        }
        const size_t have = starts ? 0 : old.partial.size();
        const size_t part = std::min<size_t>(chunkSize_, next.length - have);
        if (avail < used + part)
            return Status::NeedMore;
        if (part > limits_.maxPartialBytes - partialBytes_)
            return fail("partial messages hold too many bytes");

        Lane& lane = lanes_[csid];
        lane.extended = next.extended;
        lane.timestamp = next.timestamp;
        lane.delta = next.delta;
        lane.length = next.length;
        lane.streamId = next.streamId;
        lane.type = next.type;
        if (starts) {
            lane.inMessage = true;
            lane.partial.clear();
        }
        lane.partial.insert(lane.partial.end(), p + used, p + used + part);
        partialBytes_ += part;
        pos_ += used + part;
        if (lane.partial.size() < lane.length)
            continue;
        out = RtmpMessage{};
        out.type = lane.type;
        out.timestamp = lane.timestamp;
        out.streamId = lane.streamId;
        out.chunkStreamId = csid;
        out.body.swap(lane.partial);
        partialBytes_ -= out.body.size();
        lane.inMessage = false;
        if (out.type == RtmpType::SetChunkSize) {
            if (out.body.size() < 4)
                return fail("short set chunk size");
            uint32_t size = getU32(out.body.data());
            if (size == 0 || (size & 0x80000000u))
                return fail("bad chunk size " + std::to_string(size));
            chunkSize_ = size;
        } else if (out.type == RtmpType::Abort) {
            if (out.body.size() < 4)
                return fail("short abort");
            auto target = lanes_.find(getU32(out.body.data()));
            if (target != lanes_.end() && target->second.inMessage) {
                partialBytes_ -= target->second.partial.size();
                target->second.partial.clear();
                target->second.inMessage = false;
            }
        }
        return Status::Message;
    }
}

RtmpTestClient::RtmpTestClient() = default;

RtmpTestClient::~RtmpTestClient() {
    close();
}

bool RtmpTestClient::fail(std::string why) {
    error_ = std::move(why);
    return false;
}

bool RtmpTestClient::connectTcp(uint16_t port, int timeoutMs, const std::string& host) {
    close();
    // A new connection starts from a clean protocol state; only the settings carry over.
    peerClosed_ = false;
    chunking_ = false;
    port_ = port;
    error_.clear();
    serverVersion_ = 0;
    c1_.clear();
    s1_.clear();
    s2_.clear();
    writer_ = RtmpChunkWriter();
    reader_ = RtmpChunkReader();
    kept_.clear();
    droppedKept_ = 0;
    nextTransaction_ = 1;
    bytesReceived_ = bytesSent_ = lastAcked_ = 0;
    peerWindow_ = 250000;
    acksSent_ = pingsAnswered_ = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return fail("not an IPv4 address: " + host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errnoText("socket"));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            fail(errnoText("connect"));
            ::close(fd);
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, timeoutMs);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            fail(r == 0 ? "connect timed out" : std::string("connect: ") + std::strerror(soError ? soError : errno));
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    return true;
}

void RtmpTestClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RtmpTestClient::open(uint16_t port, int timeoutMs) {
    return connectTcp(port, timeoutMs) && handshake(timeoutMs);
}

bool RtmpTestClient::recvExact(uint8_t* data, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        if (fd_ < 0)
            return fail("not connected");
        ssize_t n = ::recv(fd_, data + got, size - got, 0);
        if (n > 0) {
            got += size_t(n);
            bytesReceived_ += uint64_t(n);
            continue;
        }
        if (n == 0) {
            peerClosed_ = true;
            return fail("peer closed after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peerClosed_ = errno == ECONNRESET;
            return fail(errnoText("recv"));
        }
        pollfd pfd{fd_, POLLIN, 0};
        int wait = msUntil(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) == 0)
            return fail("timed out after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
    }
    return true;
}

bool RtmpTestClient::handshake(int timeoutMs, uint8_t version) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> hello{version};
    if (version >= 3) {
        c1_.assign(kBlockSize, 0);
        uint32_t now =
            uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        for (int i = 0; i < 4; ++i)
            c1_[i] = uint8_t(now >> (24 - 8 * i));
        std::mt19937 random{std::random_device{}()};
        for (size_t i = 8; i < kBlockSize; ++i)
            c1_[i] = uint8_t(random());
        hello.insert(hello.end(), c1_.begin(), c1_.end());
    }
    if (!sendAll(hello.data(), hello.size()))
        return false;
    uint8_t s0 = 0;
    if (!recvExact(&s0, 1, deadline))
        return false;
    serverVersion_ = s0;
    if (version < 3) {
        chunking_ = true;
        return true;
    }
    if (s0 < 3)
        return fail("server answered version " + std::to_string(s0));
    s1_.assign(kBlockSize, 0);
    if (!recvExact(s1_.data(), kBlockSize, deadline))
        return false;
    if (!sendAll(s1_.data(), s1_.size()))
        return false;
    s2_.assign(kBlockSize, 0);
    if (!recvExact(s2_.data(), kBlockSize, deadline))
        return false;
    if (!std::equal(c1_.begin(), c1_.begin() + 4, s2_.begin()) ||
        !std::equal(c1_.begin() + 8, c1_.end(), s2_.begin() + 8))
        return fail("S2 does not echo C1");
    chunking_ = true;
    return true;
}

bool RtmpTestClient::sendAll(const uint8_t* data, size_t size) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
    size_t sent = 0;
    while (sent < size) {
        if (fd_ < 0)
            return fail("not connected");
        ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            bytesSent_ += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            peerClosed_ = peerClosed_ || errno == EPIPE || errno == ECONNRESET;
            return fail(errnoText("send"));
        }
        // While our output is stuck, keep taking input once chunks flow, so that a peer that writes to us while
        // we write to it cannot block both sides.
        pollfd pfd{fd_, short(POLLOUT | (chunking_ && !peerClosed_ ? POLLIN : 0)), 0};
        int wait = msUntil(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) == 0)
            return fail("send timed out");
        if ((pfd.revents & POLLIN) && !(pfd.revents & POLLOUT)) {
            uint8_t buf[kReadSize];
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                bytesReceived_ += uint64_t(r);
                reader_.feed(buf, size_t(r));
            } else if (r == 0) {
                peerClosed_ = true;
            }
        }
    }
    return true;
}

bool RtmpTestClient::sendRaw(const void* data, size_t size) {
    return sendAll(static_cast<const uint8_t*>(data), size);
}

bool RtmpTestClient::sendMessage(const RtmpMessage& message) {
    uint32_t csid = message.chunkStreamId ? message.chunkStreamId : defaultChunkStream(message.type);
    std::vector<uint8_t> bytes;
    if (!writer_.write(message, csid, bytes))
        return fail("message cannot be written on chunk stream " + std::to_string(csid));
    return sendAll(bytes.data(), bytes.size());
}

bool RtmpTestClient::setChunkSize(uint32_t size) {
    RtmpMessage m;
    m.type = RtmpType::SetChunkSize;
    putU32(m.body, size);
    if (!sendMessage(m))
        return false;
    writer_.setChunkSize(size);
    return true;
}

bool RtmpTestClient::sendWindowAckSize(uint32_t size) {
    RtmpMessage m;
    m.type = RtmpType::WindowAckSize;
    putU32(m.body, size);
    return sendMessage(m);
}

bool RtmpTestClient::sendPeerBandwidth(uint32_t size, uint8_t limitType) {
    RtmpMessage m;
    m.type = RtmpType::SetPeerBandwidth;
    putU32(m.body, size);
    m.body.push_back(limitType);
    return sendMessage(m);
}

bool RtmpTestClient::sendAcknowledgement(uint32_t value) {
    RtmpMessage m;
    m.type = RtmpType::Acknowledgement;
    putU32(m.body, value);
    if (!sendMessage(m))
        return false;
    ++acksSent_;
    return true;
}

bool RtmpTestClient::sendUserControl(uint16_t event, const std::vector<uint8_t>& data) {
    RtmpMessage m;
    m.type = RtmpType::UserControl;
    putU16(m.body, event);
    m.body.insert(m.body.end(), data.begin(), data.end());
    return sendMessage(m);
}

bool RtmpTestClient::sendPingRequest(uint32_t value) {
    std::vector<uint8_t> data;
    putU32(data, value);
    return sendUserControl(RtmpUserControl::PingRequest, data);
}

bool RtmpTestClient::setBufferLength(uint32_t streamId, uint32_t ms) {
    std::vector<uint8_t> data;
    putU32(data, streamId);
    putU32(data, ms);
    return sendUserControl(RtmpUserControl::SetBufferLength, data);
}

double RtmpTestClient::sendCommand(const std::string& name, double transactionId, const Amf0Value& commandObject,
                                   const std::vector<Amf0Value>& args, uint32_t streamId) {
    RtmpMessage m;
    m.type = RtmpType::Command;
    m.streamId = streamId;
    if (!amf0Encode(Amf0Value(name), m.body) || !amf0Encode(Amf0Value(transactionId), m.body) ||
        !amf0Encode(commandObject, m.body)) {
        fail("command cannot be encoded");
        return -1;
    }
    for (const Amf0Value& a : args) {
        if (!amf0Encode(a, m.body)) {
            fail("command argument cannot be encoded");
            return -1;
        }
    }
    return sendMessage(m) ? transactionId : -1;
}

Amf0Value RtmpTestClient::connectObject(const std::string& app, const std::vector<Amf0Property>& extra,
                                        const std::string& tcUrl) const {
    Amf0Value obj = Amf0Value::object({
        {"app", app},
        {"flashVer", "LNX 9,0,124,2"},
        {"tcUrl", tcUrl.empty() ? "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app : tcUrl},
    });
    for (const Amf0Property& p : extra) {
        if (p.name == "app" || p.name == "flashVer" || p.name == "tcUrl")
            obj.set(p.name, p.value);
        else
            obj.append(p.name, p.value);
    }
    return obj;
}

double RtmpTestClient::connect(const Amf0Value& commandObject, const std::vector<Amf0Value>& args) {
    return sendCommand("connect", nextTransactionId(), commandObject, args);
}

std::optional<RtmpCommand> RtmpTestClient::connectAndWait(const std::string& app, int timeoutMs) {
    return connectAndWait(connectObject(app), {}, timeoutMs);
}

std::optional<RtmpCommand> RtmpTestClient::connectAndWait(const Amf0Value& commandObject,
                                                          const std::vector<Amf0Value>& args, int timeoutMs) {
    double txn = connect(commandObject, args);
    if (txn < 0)
        return std::nullopt;
    return waitForResult(txn, timeoutMs);
}

double RtmpTestClient::call(const std::string& name, const std::vector<Amf0Value>& args) {
    return sendCommand(name, nextTransactionId(), Amf0Value::null(), args);
}

double RtmpTestClient::sendCreateStream() {
    return call("createStream");
}

int RtmpTestClient::createStream(int timeoutMs) {
    double txn = sendCreateStream();
    if (txn < 0)
        return -1;
    std::optional<RtmpCommand> reply = waitForResult(txn, timeoutMs);
    if (!reply)
        return -1;
    if (reply->name != "_result" || !reply->arg(0).isNumber()) {
        fail("createStream answered " + reply->describe());
        return -1;
    }
    return int(reply->arg(0).numberValue);
}

bool RtmpTestClient::deleteStream(uint32_t streamId) {
    return sendCommand("deleteStream", 0, Amf0Value::null(), {double(streamId)}) >= 0;
}

bool RtmpTestClient::sendStreamCommand(uint32_t streamId, const std::string& name, const std::vector<Amf0Value>& args) {
    return sendCommand(name, 0, Amf0Value::null(), args, streamId) >= 0;
}

bool RtmpTestClient::publish(uint32_t streamId, const std::string& name, const std::string& type) {
    return sendStreamCommand(streamId, "publish", {name, type});
}

bool RtmpTestClient::play(uint32_t streamId, const std::string& name, double start, double duration, bool reset) {
    return sendStreamCommand(streamId, "play", {name, start, duration, reset});
}

bool RtmpTestClient::pause(uint32_t streamId, bool paused, double positionMs) {
    return sendStreamCommand(streamId, "pause", {paused, positionMs});
}

bool RtmpTestClient::seek(uint32_t streamId, double positionMs) {
    return sendStreamCommand(streamId, "seek", {positionMs});
}

bool RtmpTestClient::closeStream(uint32_t streamId) {
    return sendStreamCommand(streamId, "closeStream", {});
}

bool RtmpTestClient::receiveAudio(uint32_t streamId, bool on) {
    return sendStreamCommand(streamId, "receiveAudio", {on});
}

bool RtmpTestClient::receiveVideo(uint32_t streamId, bool on) {
    return sendStreamCommand(streamId, "receiveVideo", {on});
}

bool RtmpTestClient::sendAudio(uint32_t streamId, uint32_t timestamp, const std::vector<uint8_t>& payload) {
    RtmpMessage m{RtmpType::Audio, timestamp, streamId, 0, payload};
    return sendMessage(m);
}

bool RtmpTestClient::sendVideo(uint32_t streamId, uint32_t timestamp, const std::vector<uint8_t>& payload) {
    RtmpMessage m{RtmpType::Video, timestamp, streamId, 0, payload};
    return sendMessage(m);
}

bool RtmpTestClient::sendData(uint32_t streamId, uint32_t timestamp, const std::vector<Amf0Value>& values) {
    RtmpMessage m{RtmpType::Data, timestamp, streamId, 0, {}};
    for (const Amf0Value& v : values) {
        if (!amf0Encode(v, m.body))
            return fail("data value cannot be encoded");
    }
    return sendMessage(m);
}

bool RtmpTestClient::sendSharedObject(const std::vector<uint8_t>& body, uint32_t streamId) {
    RtmpMessage m{RtmpType::SharedObject, 0, streamId, 0, body};
    return sendMessage(m);
}

bool RtmpTestClient::pump(Clock::time_point deadline) {
    if (fd_ < 0)
        return fail("not connected");
    if (peerClosed_)
        return fail("peer closed");
    for (;;) {
        uint8_t buf[kReadSize];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            bytesReceived_ += uint64_t(n);
            reader_.feed(buf, size_t(n));
            acknowledgeIfDue();
            return true;
        }
        if (n == 0) {
            peerClosed_ = true;
            return fail("peer closed");
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peerClosed_ = errno == ECONNRESET;
            return fail(errnoText("recv"));
        }
        pollfd pfd{fd_, POLLIN, 0};
        int wait = msUntil(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) == 0)
            return fail("timed out");
    }
}

std::optional<RtmpMessage> RtmpTestClient::decodeNext(Clock::time_point deadline) {
    for (;;) {
        RtmpMessage m;
        switch (reader_.next(m)) {
        case RtmpChunkReader::Status::Message:
            answer(m);
            acknowledgeIfDue();
            return m;
        case RtmpChunkReader::Status::Error:
            fail("bad chunk data: " + reader_.error());
            return std::nullopt;
        case RtmpChunkReader::Status::NeedMore:
            break;
        }
        if (!pump(deadline))
            return std::nullopt;
    }
}

void RtmpTestClient::answer(const RtmpMessage& message) {
    if (message.type == RtmpType::WindowAckSize && message.body.size() >= 4) {
        uint32_t window = message.u32At(0);
        peerWindow_ = window ? window : 1;
    } else if (message.type == RtmpType::UserControl && autoPong_ && message.u16At(0) == RtmpUserControl::PingRequest &&
               message.body.size() >= 6) {
        std::vector<uint8_t> data;
        putU32(data, message.u32At(2));
        if (sendUserControl(RtmpUserControl::PingResponse, data))
            ++pingsAnswered_;
    }
}

void RtmpTestClient::acknowledgeIfDue() {
    // Half a window, so that a peer that stops at one unacknowledged window never waits for us.
    if (autoAck_ && bytesReceived_ - lastAcked_ >= peerWindow_ / 2) {
        lastAcked_ = bytesReceived_;
        sendAcknowledgement(uint32_t(bytesReceived_));
    }
}

void RtmpTestClient::keep(RtmpMessage message) {
    // Bounded so that a long wait beside a busy stream cannot grow without end.
    if (kept_.size() >= maxKept_) {
        kept_.pop_front();
        ++droppedKept_;
    }
    kept_.push_back(std::move(message));
}

std::optional<RtmpMessage> RtmpTestClient::readMessage(int timeoutMs) {
    if (!kept_.empty()) {
        RtmpMessage m = std::move(kept_.front());
        kept_.pop_front();
        return m;
    }
    return decodeNext(Clock::now() + std::chrono::milliseconds(timeoutMs));
}

std::optional<RtmpMessage> RtmpTestClient::waitForMessage(const std::function<bool(const RtmpMessage&)>& match,
                                                          int timeoutMs) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (match(*it)) {
            RtmpMessage m = std::move(*it);
            kept_.erase(it);
            return m;
        }
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::optional<RtmpMessage> m = decodeNext(deadline);
        if (!m)
            return std::nullopt;
        if (match(*m))
            return m;
        keep(std::move(*m));
    }
}

std::optional<RtmpCommand> RtmpTestClient::waitForCommand(const std::function<bool(const RtmpCommand&)>& match,
                                                          int timeoutMs) {
    std::optional<RtmpCommand> found;
    waitForMessage(
        [&](const RtmpMessage& m) {
            if (m.type != RtmpType::Command && m.type != RtmpType::Data && m.type != 17)
                return false;
            std::optional<RtmpCommand> cmd = RtmpCommand::parse(m);
            if (!cmd || !match(*cmd))
                return false;
            found = std::move(cmd);
            return true;
        },
        timeoutMs);
    return found;
}

std::optional<RtmpCommand> RtmpTestClient::waitForCommand(const std::string& name, int timeoutMs) {
    return waitForCommand([&](const RtmpCommand& c) { return c.name == name; }, timeoutMs);
}

std::optional<RtmpCommand> RtmpTestClient::waitForResult(double transactionId, int timeoutMs) {
    return waitForCommand(
        [&](const RtmpCommand& c) {
            return (c.name == "_result" || c.name == "_error") && c.transactionId == transactionId;
        },
        timeoutMs);
}

std::optional<RtmpCommand> RtmpTestClient::waitForStatus(const std::string& code, int timeoutMs) {
    return waitForCommand([&](const RtmpCommand& c) { return c.name == "onStatus" && c.infoCode() == code; },
                          timeoutMs);
}

bool RtmpTestClient::waitForClose(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (decodeNext(deadline)) {
    }
    return peerClosed_;
}

} // namespace qltest
