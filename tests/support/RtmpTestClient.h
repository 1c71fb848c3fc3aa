#pragma once

// A small RTMP client for tests, written apart from the server's own protocol code so that the two cannot share a
// fault. It speaks the standard wire format: the 1 + 1536 + 1536 byte handshake, chunk basic headers of 1 to 3
// bytes, header forms 0 to 3, extended timestamps, and the protocol control messages. Every wait is bounded.

#include "tests/support/Amf0.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {

// Message type ids.
namespace RtmpType {
constexpr uint8_t SetChunkSize = 1;
constexpr uint8_t Abort = 2;
constexpr uint8_t Acknowledgement = 3;
constexpr uint8_t UserControl = 4;
constexpr uint8_t WindowAckSize = 5;
constexpr uint8_t SetPeerBandwidth = 6;
constexpr uint8_t Audio = 8;
constexpr uint8_t Video = 9;
constexpr uint8_t Data = 18;
constexpr uint8_t SharedObject = 19;
constexpr uint8_t Command = 20;
} // namespace RtmpType

// User control event types.
namespace RtmpUserControl {
constexpr uint16_t StreamBegin = 0;
constexpr uint16_t StreamEof = 1;
constexpr uint16_t StreamDry = 2;
constexpr uint16_t SetBufferLength = 3;
constexpr uint16_t StreamIsRecorded = 4;
constexpr uint16_t PingRequest = 6;
constexpr uint16_t PingResponse = 7;
} // namespace RtmpUserControl

struct RtmpMessage {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    uint32_t streamId = 0;
    uint32_t chunkStreamId = 0; // 0 when sending: chosen from the type
    std::vector<uint8_t> body;

    // Big-endian fields of the body; 0 past its end.
    uint32_t u32At(size_t offset) const;
    uint16_t u16At(size_t offset) const;
};

// A parsed AMF0 command (type 20) or data message (type 18: no transaction id or command object, every value
// after the name is an argument).
struct RtmpCommand {
    std::string name;
    double transactionId = 0;
    Amf0Value commandObject;
    std::vector<Amf0Value> args;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;

    // The argument at index, or undefined past the end.
    const Amf0Value& arg(size_t index) const;
    // The "code" of an info object in the first argument (statuses and replies), empty when there is none.
    std::string infoCode() const;

    static std::optional<RtmpCommand> parse(const RtmpMessage& message, std::string* error = nullptr);
    std::string describe() const;
};

// Turns messages into chunks. Headers are compressed per chunk stream as real clients do (form 0 for the first
// message or a new stream id or a timestamp going back; 1, 2 or 3 as far as the previous header allows), or always
// form 0 when compression is off.
class RtmpChunkWriter {
public:
    uint32_t chunkSize() const { return chunkSize_; }
    // Applies to the messages written after the call.
    void setChunkSize(uint32_t size) { chunkSize_ = size ? size : 1; }
    void setCompressHeaders(bool on) { compress_ = on; }

    // Appends the chunks of one message on chunk stream id csid (2 to 65599). False, writing nothing, for a bad
    // id or a body longer than 0xFFFFFF bytes.
    bool write(const RtmpMessage& message, uint32_t csid, std::vector<uint8_t>& out);

private:
    struct Lane {
        uint32_t streamId = 0;
        uint32_t length = 0;
        uint32_t timestamp = 0;
        uint32_t delta = 0;
        uint8_t type = 0;
    };
    uint32_t chunkSize_ = 128;
    bool compress_ = true;
    std::map<uint32_t, Lane> lanes_;
};

// Turns chunks back into messages. It applies set chunk size and abort itself (and still hands those messages
// on), and refuses what a sound peer never sends: a compressed header on a chunk stream without a previous one, a
// new header in the middle of a message, chunk sizes of 0 or with the top bit set, and messages or partial
// messages beyond its limits.
class RtmpChunkReader {
public:
    struct Limits {
        uint32_t maxMessageSize = 0xFFFFFF;
        size_t maxPartialMessages = 64;
        size_t maxPartialBytes = 64u << 20;
    };
    enum class Status { Message, NeedMore, Error };

    RtmpChunkReader() = default;
    explicit RtmpChunkReader(Limits limits) : limits_(limits) {}

    void feed(const uint8_t* data, size_t size);
    Status next(RtmpMessage& out);
    const std::string& error() const { return error_; }
    uint32_t chunkSize() const { return chunkSize_; }
    void setChunkSize(uint32_t size) { chunkSize_ = size; }
    // Bytes fed but not yet part of a whole chunk.
    size_t buffered() const { return buffer_.size() - pos_; }

private:
    struct Header {
        bool extended;
        uint32_t timestamp, delta, length, streamId;
        uint8_t type;
    };
    struct Lane {
        bool extended = false;
        uint32_t timestamp = 0; // of the current or last message
        uint32_t delta = 0;     // what a form 3 header adds when it starts a message
        uint32_t length = 0;
        uint32_t streamId = 0;
        uint8_t type = 0;
        bool inMessage = false;
        std::vector<uint8_t> partial;
    };
    Status fail(std::string why);
    size_t partialCount() const;

    Limits limits_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    uint32_t chunkSize_ = 128;
    size_t partialBytes_ = 0;
    std::map<uint32_t, Lane> lanes_;
    std::string error_;
    bool failed_ = false;
};

// The client. Single-threaded: use it from one test thread. Messages read while waiting for something else are
// kept (in order) for later reads, up to a bound; ping requests and acknowledgements are answered as messages are
// decoded, whatever the caller waits for.
class RtmpTestClient {
public:
    RtmpTestClient();
    ~RtmpTestClient();
    RtmpTestClient(const RtmpTestClient&) = delete;
    RtmpTestClient& operator=(const RtmpTestClient&) = delete;

    // TCP only, no handshake (for tests that speak raw bytes).
    bool connectTcp(uint16_t port, int timeoutMs = 5000, const std::string& host = "127.0.0.1");
    // C0+C1, read S0+S1, send C2 (the echo of S1), read S2 and check that it echoes C1 (bytes 4 to 7, the peer's
    // time stamp, may differ). A version below 3 exchanges the version byte only.
    bool handshake(int timeoutMs = 5000, uint8_t version = 3);
    // connectTcp and handshake.
    bool open(uint16_t port, int timeoutMs = 5000);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // True once the peer ended the connection (end of stream or reset).
    bool peerClosed() const { return peerClosed_; }
    const std::string& lastError() const { return error_; }
    uint16_t port() const { return port_; }

    // What the handshake exchanged.
    uint8_t serverVersion() const { return serverVersion_; }
    const std::vector<uint8_t>& clientBlock() const { return c1_; }
    const std::vector<uint8_t>& serverBlock() const { return s1_; }
    const std::vector<uint8_t>& serverEcho() const { return s2_; }

    // Sending. Each returns false when the connection is gone or the send does not finish within the send
    // time-out.
    bool sendRaw(const void* data, size_t size);
    bool sendRaw(const std::vector<uint8_t>& bytes) { return sendRaw(bytes.data(), bytes.size()); }
    // Chunk stream by the message's chunkStreamId, else 2 for control, 3 for commands and shared objects, 4 for
    // audio, 5 for data and 6 for video.
    bool sendMessage(const RtmpMessage& message);
    bool setChunkSize(uint32_t size); // announces it, then writes with it
    bool sendWindowAckSize(uint32_t size);
    bool sendPeerBandwidth(uint32_t size, uint8_t limitType);
    bool sendAcknowledgement(uint32_t value);
    bool sendUserControl(uint16_t event, const std::vector<uint8_t>& data);
    bool sendPingRequest(uint32_t value);
    bool setBufferLength(uint32_t streamId, uint32_t ms);
    RtmpChunkWriter& writer() { return writer_; }

    // AMF0 commands. Each returns the transaction id it used, or -1 when nothing was sent.
    double sendCommand(const std::string& name, double transactionId, const Amf0Value& commandObject,
                       const std::vector<Amf0Value>& args, uint32_t streamId = 0);
    // The next transaction id (1 for the first).
    double nextTransactionId() { return nextTransaction_++; }

    // The command object of a connect as real players send it: app, flashVer, tcUrl, then the extra properties in
    // order (an extra with the name of one of the three replaces it in place). An empty tcUrl becomes
    // rtmp://127.0.0.1:<port>/<app>.
    Amf0Value connectObject(const std::string& app, const std::vector<Amf0Property>& extra = {},
                            const std::string& tcUrl = {}) const;
    double connect(const Amf0Value& commandObject, const std::vector<Amf0Value>& args = {});
    double connect(const std::string& app) { return connect(connectObject(app)); }
    // connect and wait for its _result or _error.
    std::optional<RtmpCommand> connectAndWait(const std::string& app, int timeoutMs = 5000);
    std::optional<RtmpCommand> connectAndWait(const Amf0Value& commandObject, const std::vector<Amf0Value>& args,
                                              int timeoutMs = 5000);

    // A call on stream 0 with a null command object.
    double call(const std::string& name, const std::vector<Amf0Value>& args = {});
    double sendCreateStream();
    // createStream and wait for the _result: the new stream id, or -1.
    int createStream(int timeoutMs = 5000);
    bool deleteStream(uint32_t streamId);
    // Stream commands go on the stream id with transaction id 0 and a null command object.
    bool sendStreamCommand(uint32_t streamId, const std::string& name, const std::vector<Amf0Value>& args);
    bool publish(uint32_t streamId, const std::string& name, const std::string& type = "live");
    bool play(uint32_t streamId, const std::string& name, double start = -2000, double duration = -1000,
              bool reset = true);
    bool pause(uint32_t streamId, bool paused, double positionMs);
    bool seek(uint32_t streamId, double positionMs);
    bool closeStream(uint32_t streamId);
    bool receiveAudio(uint32_t streamId, bool on);
    bool receiveVideo(uint32_t streamId, bool on);

    // Media and data on a stream id.
    bool sendAudio(uint32_t streamId, uint32_t timestamp, const std::vector<uint8_t>& payload);
    bool sendVideo(uint32_t streamId, uint32_t timestamp, const std::vector<uint8_t>& payload);
    bool sendData(uint32_t streamId, uint32_t timestamp, const std::vector<Amf0Value>& values);
    bool sendSharedObject(const std::vector<uint8_t>& body, uint32_t streamId = 0);

    // Receiving. Each takes kept messages first, then reads until its deadline.
    std::optional<RtmpMessage> readMessage(int timeoutMs);
    std::optional<RtmpMessage> waitForMessage(const std::function<bool(const RtmpMessage&)>& match, int timeoutMs);
    std::optional<RtmpCommand> waitForCommand(const std::function<bool(const RtmpCommand&)>& match, int timeoutMs);
    std::optional<RtmpCommand> waitForCommand(const std::string& name, int timeoutMs);
    // The _result or _error of a transaction.
    std::optional<RtmpCommand> waitForResult(double transactionId, int timeoutMs);
    // An onStatus whose info object has this code.
    std::optional<RtmpCommand> waitForStatus(const std::string& code, int timeoutMs);
    // Reads and drops everything until the peer closes; true when it did within the time.
    bool waitForClose(int timeoutMs);
    // Messages kept while waiting for others.
    std::deque<RtmpMessage>& kept() { return kept_; }
    size_t droppedKept() const { return droppedKept_; }

    // Automatic answers (both on by default): a ping response for each ping request, and an acknowledgement
    // whenever half of the peer's window has arrived since the last one.
    void setAutoPong(bool on) { autoPong_ = on; }
    void setAutoAcknowledge(bool on) { autoAck_ = on; }
    void setSendTimeoutMs(int ms) { sendTimeoutMs_ = ms; }
    void setMaxKeptMessages(size_t n) { maxKept_ = n; }

    uint64_t bytesReceived() const { return bytesReceived_; }
    uint64_t bytesSent() const { return bytesSent_; }
    uint32_t peerWindow() const { return peerWindow_; }
    uint32_t peerChunkSize() const { return reader_.chunkSize(); }
    int acknowledgementsSent() const { return acksSent_; }
    int pingsAnswered() const { return pingsAnswered_; }

private:
    using Clock = std::chrono::steady_clock;
    bool fail(std::string why);
    bool sendAll(const uint8_t* data, size_t size);
    bool recvExact(uint8_t* data, size_t size, Clock::time_point deadline);
    // Reads what the socket has, waiting until the deadline; false on time-out, close or error.
    bool pump(Clock::time_point deadline);
    // The next message decoded from the socket (not from the kept ones).
    std::optional<RtmpMessage> decodeNext(Clock::time_point deadline);
    void answer(const RtmpMessage& message);
    void acknowledgeIfDue();
    void keep(RtmpMessage message);

    int fd_ = -1;
    uint16_t port_ = 0;
    bool peerClosed_ = false;
    bool chunking_ = false; // the handshake is over and chunks flow
    std::string error_;
    uint8_t serverVersion_ = 0;
    std::vector<uint8_t> c1_, s1_, s2_;
    RtmpChunkWriter writer_;
    RtmpChunkReader reader_;
    std::deque<RtmpMessage> kept_;
    size_t maxKept_ = 100000;
    size_t droppedKept_ = 0;
    double nextTransaction_ = 1;
    bool autoPong_ = true;
    bool autoAck_ = true;
    int sendTimeoutMs_ = 10000;
    uint64_t bytesReceived_ = 0;
    uint64_t bytesSent_ = 0;
    uint64_t lastAcked_ = 0;
    uint32_t peerWindow_ = 250000;
    int acksSent_ = 0;
    int pingsAnswered_ = 0;
};

} // namespace qltest
