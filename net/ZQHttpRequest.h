#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"

class ZQConnection;

// One HTTP exchange of an outbound connection whose RTMP bytes travel in POST requests: the request
// head and body it sends, and the reply it collects (status line, "100" continuation, headers, then a
// body by length, chunked, or until the connection closes).
class ZQHttpRequest : public ZQRefObject {
public:
    enum State : uint16_t {
        kNew = 0,
        kSent = 1,
        kContinue = 2,
        kHeaders = 3,
        kBody = 4,
        kSendFailed = 5,
        kChunkSize = 6,
        kChunkData = 7,
        kChunkEnd = 8,
        kTrailers = 9,
        kComplete = 10,
        kRefused = 11,
        // The reply broke the protocol or a bound; the exchange is over and the socket is closed.
        kBadReply = 12,
    };
    static constexpr uint32_t kReadSize = 4096;
    // Bounds on what a peer may send: one line, the number of header and trailer lines, the body.
    static constexpr int kMaxLine = 8192;
    static constexpr int kMaxHeaderLines = 100;
    static constexpr uint32_t kMaxReply = 10485760;

    using CookieHeaderFunction = bool (*)(void* context, ZQMBString& out);
    using SetCookieFunction = void (*)(void* context, const char* value);

    ZQHttpRequest(const ZQNetConnectionPtr& netConnection, const ZQMsgPtr& body, int32_t serial,
                  uintptr_t callArgument);
    ~ZQHttpRequest() override;
    ZQHttpRequest(const ZQHttpRequest&) = delete;
    ZQHttpRequest& operator=(const ZQHttpRequest&) = delete;

    void reset();
    // Takes the socket unless the request is stale (or the socket null); returns out, empty then.
    ZQRefObjectPtr& attachConnection(ZQRefObjectPtr& out, ZQConnection* connection);
    // Lets go of the socket (kept while an operation is in flight); returns the socket it had.
    ZQConnection* detachConnection();
    bool send();
    bool readNext();
    // Parses readBuffer from readPos to readFill; true when the reply is complete.
    bool parse(bool& refused);
    ZQMsgPtr takeReply();
    void addHeader(const char* name, const char* value);
    void addCookieHeader();
    void onSetCookie(const char* value);
    void setCookieCallbacks(CookieHeaderFunction header, SetCookieFunction store, void* context);
    // The request line and headers as they go out (assembled by send).
    bool buildHead();

    // Where the request goes; fixed when it is made, so a later connect of the connection does not
    // move its socket to another pool entry.
    void setTarget(const ZQMBString& host, uint32_t port, const ZQMBString& path);

    uint8_t* readBuffer() { return readBuffer_.get(); }
    void setFill(uint32_t fill);
    uint16_t state() const { return state_.load(); }
    void setState(uint16_t state) { state_ = state; }
    bool keepAlive() const { return keepAlive_ != 0; }
    int32_t contentLength() const { return contentLength_; }
    const ZQMBString& line() const { return line_; }
    void setLine(const ZQMBString& text) { line_ = text; }
    const ZQMsgPtr& body() const { return body_; }
    const ZQMsgPtr& head() const { return head_; }
    const ZQNetConnectionPtr& netConnection() const { return netConnection_; }
    int32_t serial() const { return serial_; }
    uintptr_t callArgument() const { return callArgument_; }
    const ZQMBString& host() const { return host_; }
    uint32_t port() const { return port_; }
    uint32_t replyBytes();
    bool hasConnection();
    // Whether the socket came from the pool, and how often this body was sent again.
    bool reused = false;
    int resends = 0;
    // Closes the socket of an exchange that waited too long; its end then reports the time-out.
    void abortSocket();
    std::atomic<bool> timedOut{false};
    // Bytes of the reply seen so far (any state), so a closed pooled socket that sent nothing is known.
    uint32_t bytesReceived = 0;

private:
    // Takes one line; true when a whole line is in line_ (trimmed); false when the bytes ran out or the
    // line grew past its bound (state kBadReply then).
    bool takeLine();
    void fail(const char* why);
    bool handleHeader();
    bool appendReply(const uint8_t* bytes, uint32_t n);

    ZQNetConnectionPtr netConnection_;
    ZQConnection* connection_ = nullptr;
    ZQLock lock_; // guards connection_ and the send
    std::unique_ptr<uint8_t[]> readBuffer_;
    int32_t readPos_ = 0;
    int32_t readFill_ = 0;
    ZQMsgPtr head_;
    int64_t chunkSize_ = -1;
    int32_t contentLength_ = -1;
    uint8_t keepAlive_ = 1;
    uint8_t chunked_ = 0;
    ZQMBString line_;
    CookieHeaderFunction cookieHeader_ = nullptr;
    SetCookieFunction setCookie_ = nullptr;
    void* callbackContext_ = nullptr;
    ZQMsgPtr body_;
    ZQMsgPtr reply_;
    std::atomic<uint16_t> state_{kNew}; // read by the completion threads and the connector thread
    int32_t serial_;
    uintptr_t callArgument_;
    ZQMBString host_;
    uint32_t port_ = 0;
    ZQMBString path_;
    int headerLines_ = 0;
    int64_t chunkDone_ = 0;
};

using ZQHttpRequestPtr = ZQRefPtr<ZQHttpRequest>;
