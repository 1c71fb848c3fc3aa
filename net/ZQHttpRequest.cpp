#include "net/ZQHttpRequest.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "foundation/ZQStringUtil.h"
#include "net/ZQConnection.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool containsIgnoreCase(const char* text, const char* what) {
    size_t n = std::strlen(what);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && std::tolower((unsigned char)p[i]) == std::tolower((unsigned char)what[i]))
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// An unsigned decimal number with nothing else around it; false on anything else or past limit.
bool readDecimal(const char* text, uint64_t limit, uint64_t& out) {
    if (!*text)
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + uint64_t(*p - '0');
        if (v > limit)
            return false;
    }
    out = v;
    return true;
}

// A chunk-size line: hex digits, optionally followed by blanks or ";" and an extension.
bool readChunkSize(const char* text, uint64_t limit, uint64_t& out) {
    uint64_t v = 0;
    const char* p = text;
    for (; std::isxdigit((unsigned char)*p); ++p) {
        unsigned digit =
            unsigned(std::isdigit((unsigned char)*p) ? *p - '0' : std::tolower((unsigned char)*p) - 'a' + 10);
        v = v * 16 + digit;
        if (v > limit)
            return false;
    }
    if (p == text)
        return false;
    if (*p && *p != ';' && !isBlank(*p))
        return false;
    out = v;
    return true;
}

// The status code of "HTTP/x.y nnn reason"; -1 when the line is not a status line.
int statusCode(const char* line) {
    if (!startsWith(line, "HTTP/"))
        return -1;
    const char* space = std::strchr(line, ' ');
    if (!space)
        return -1;
    const char* p = space + 1;
    while (*p == ' ')
        ++p;
    int code = 0;
    for (int i = 0; i < 3; ++i, ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        code = code * 10 + (*p - '0');
    }
    if (*p && *p != ' ')
        return -1;
    return code;
}

} // namespace

ZQHttpRequest::ZQHttpRequest(const ZQNetConnectionPtr& netConnection, const ZQMsgPtr& body, int32_t serial,
                             uintptr_t callArgument)
    : netConnection_(netConnection), head_(), body_(body), reply_(), serial_(serial), callArgument_(callArgument) {
    reset();
}

ZQHttpRequest::~ZQHttpRequest() = default;

void ZQHttpRequest::reset() {
    connection_ = nullptr;
    readBuffer_.reset(new uint8_t[kReadSize]);
    readPos_ = 0;
    readFill_ = 0;
    contentLength_ = -1;
    chunkSize_ = -1;
    chunkDone_ = 0;
    keepAlive_ = 1;
    chunked_ = 0;
    state_ = kNew;
    headerLines_ = 0;
    cookieHeader_ = nullptr;
    setCookie_ = nullptr;
    callbackContext_ = nullptr;
}

void ZQHttpRequest::setTarget(const ZQMBString& host, uint32_t port, const ZQMBString& path) {
    host_ = host;
    port_ = port;
    path_ = path;
}

void ZQHttpRequest::setCookieCallbacks(CookieHeaderFunction header, SetCookieFunction store, void* context) {
    cookieHeader_ = header;
    setCookie_ = store;
    callbackContext_ = context;
}

ZQRefObjectPtr& ZQHttpRequest::attachConnection(ZQRefObjectPtr& out, ZQConnection* connection) {
    out = nullptr;
    if (!connection || !netConnection_ || netConnection_->getSerial() != serial_)
        return out;
    ZQLockGuard guard(lock_);
    connection_ = connection;
    connection->attach(ZQRefObjectPtr(this));
    out = ZQRefObjectPtr(this);
    return out;
}

ZQConnection* ZQHttpRequest::detachConnection() {
    ZQLockGuard guard(lock_);
    ZQConnection* had = connection_;
    if (connection_) {
        connection_->detach();
        if (!connection_->isReadPending() && !connection_->isWritePending())
            connection_ = nullptr;
    }
    return had;
}

void ZQHttpRequest::abortSocket() {
    ZQLockGuard guard(lock_);
    if (connection_)
        connection_->closeSocket();
}

bool ZQHttpRequest::hasConnection() {
    ZQLockGuard guard(lock_);
    return connection_ != nullptr;
}

void ZQHttpRequest::addHeader(const char* name, const char* value) {
    if (name) {
        head_->append(name, uint32_t(std::strlen(name)));
        head_->append(": ", 2);
        head_->append(value, uint32_t(std::strlen(value)));
    }
    head_->append("\r\n", 2);
}

void ZQHttpRequest::addCookieHeader() {
    if (!cookieHeader_)
        return;
    ZQMBString text;
    if (cookieHeader_(callbackContext_, text) && isSafeHttpCookie(text.c_str()))
        addHeader("Cookie", text.c_str());
}

void ZQHttpRequest::onSetCookie(const char* value) {
    if (setCookie_)
        setCookie_(callbackContext_, value);
}

bool ZQHttpRequest::buildHead() {
    // Host and path come from a script, which may pass on text from a client: a CR or LF there would
    // let it write headers or requests of its own.
    if (!isSafeHttpToken(host_.c_str()) || !isSafeHttpToken(path_.c_str()) || host_.isEmpty())
        return false;
    head_->setLength(0);
    std::string requestLine = std::string("POST ") + path_.c_str() + " HTTP/1.1\r\n";
    head_->append(requestLine.data(), uint32_t(requestLine.size()));
    std::string hostValue = std::string(host_.c_str()) + ":" + std::to_string(port_);
    addHeader("Host", hostValue.c_str());
    addHeader("Accept", "*/*");
    addHeader("Connection", "Keep-Alive");
    addHeader("User-Agent", "Quillaro/1.0");
    addHeader("Content-Type", "application/x-amf");
    addHeader("Content-Length", std::to_string(body_ ? body_->length() : 0).c_str());
    addCookieHeader();
    addHeader(nullptr, nullptr);
    return true;
}

bool ZQHttpRequest::send() {
    if (!netConnection_ || netConnection_->getSerial() != serial_)
        return false;
    ZQLockGuard guard(lock_);
    if (!connection_ || !body_) {
        state_ = kSendFailed;
        return false;
    }
    if (!buildHead()) {
        // Refused text is not a transport failure: the request must not be made again.
        state_ = kBadReply;
        return false;
    }
    state_ = kSent;
    if (connection_->sendBlocking(head_->data(), head_->length()) == head_->length() &&
        (body_->length() == 0 || connection_->sendBlocking(body_->data(), body_->length()) == body_->length()))
        return true;
    state_ = kSendFailed;
    return false;
}

bool ZQHttpRequest::readNext() {
    ZQLockGuard guard(lock_);
    if (!connection_)
        return true;
    return connection_->readAsync(readBuffer_.get(), kReadSize);
}

void ZQHttpRequest::setFill(uint32_t fill) {
    readFill_ = int32_t(std::min(fill, kReadSize));
    readPos_ = 0;
    bytesReceived += uint32_t(readFill_);
}

ZQMsgPtr ZQHttpRequest::takeReply() {
    ZQMsgPtr reply = reply_;
    reply_ = ZQMsgPtr();
    return reply;
}

uint32_t ZQHttpRequest::replyBytes() {
    return reply_ ? reply_->length() : 0;
}

void ZQHttpRequest::fail(const char* why) {
    state_ = kBadReply;
    keepAlive_ = 0;
    line_ = why;
}

bool ZQHttpRequest::takeLine() {
    const uint8_t* start = readBuffer_.get() + readPos_;
    const uint8_t* end = readBuffer_.get() + readFill_;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', size_t(end - start)));
    const uint8_t* stop = nl ? nl : end;
    if (line_.length() + (stop - start) > kMaxLine) {
        fail("Bad HTTP reply: line too long");
        return false;
    }
    line_.append(reinterpret_cast<const char*>(start), int(stop - start));
    readPos_ = int32_t((nl ? nl + 1 : end) - readBuffer_.get());
    if (!nl)
        return false;
    line_.trim();
    return true;
}

bool ZQHttpRequest::appendReply(const uint8_t* bytes, uint32_t n) {
    if (replyBytes() + uint64_t(n) > kMaxReply) {
        fail("Bad HTTP reply: body too large");
        return false;
    }
    if (!n)
        return true;
    // A reply comes a read at a time and a message buffer grows to exactly what it is asked for: reserve by
    // doubling, so that a long reply costs time in proportion to its length, not to its square.
    uint32_t length = reply_->length();
    if (reply_->capacity() < length + n) {
        uint32_t reserve = std::max(length + n, std::min(reply_->capacity() * 2, kMaxReply));
        if (!reply_->resize(reserve) || !reply_->resize(length))
            return false;
    }
    return reply_->append(bytes, n);
}

bool ZQHttpRequest::handleHeader() {
    if (++headerLines_ > kMaxHeaderLines) {
        fail("Bad HTTP reply: too many header lines");
        return false;
    }
    int colon = line_.find(':');
    if (colon < 0)
        return true;
    ZQMBString name = line_.left(colon);
    ZQMBString value = line_.substring(colon + 1);
    name.trim();
    value.trim();
    if (name.equalsIgnoreCase("Connection")) {
        if (!containsIgnoreCase(value.c_str(), "keep-alive"))
            keepAlive_ = 0;
    } else if (name.equalsIgnoreCase("Content-Length")) {
        uint64_t n = 0;
        if (!readDecimal(value.c_str(), kMaxReply, n)) {
            fail("Bad HTTP reply: Content-Length");
            return false;
        }
        contentLength_ = int32_t(n);
    } else if (name.equalsIgnoreCase("Set-Cookie")) {
        onSetCookie(value.c_str());
    } else if (name.equalsIgnoreCase("Transfer-Encoding")) {
        chunked_ = value.equalsIgnoreCase("chunked") ? 1 : 0;
    }
    return true;
}

bool ZQHttpRequest::parse(bool& refused) {
    if (state_ == kRefused || state_ == kBadReply) {
        refused = true;
        return false;
    }
    refused = false;
    while (readPos_ < readFill_) {
        uint32_t available = uint32_t(readFill_ - readPos_);
        const uint8_t* at = readBuffer_.get() + readPos_;
        switch (state_) {
        case kSent: {
            if (!takeLine())
                break;
            if (startsWith(line_.c_str(), "HTTP/1.0"))
                keepAlive_ = 0;
            int code = statusCode(line_.c_str());
            if (code == 100) {
                state_ = kContinue;
            } else if (code == 200) {
                state_ = kHeaders;
            } else {
                // The status line stays in line_: it describes the refusal.
                refused = true;
                state_ = kRefused;
                return false;
            }
            line_.clear();
            break;
        }
        case kContinue:
            if (!takeLine())
                break;
            if (line_.isEmpty())
                state_ = kSent;
            line_.clear();
            break;
        case kHeaders:
            if (!takeLine())
                break;
            if (line_.isEmpty()) {
                if (chunked_) {
                    state_ = kChunkSize;
                    contentLength_ = 0;
                } else {
                    state_ = kBody;
                    if (contentLength_ == -1)
                        keepAlive_ = 0;
                }
            } else if (!handleHeader()) {
                break;
            }
            line_.clear();
            break;
        case kBody: {
            uint32_t n = available;
            if (contentLength_ != -1) {
                // What the reply already holds counts: the body may come in several reads.
                uint32_t missing = uint32_t(contentLength_) - std::min(replyBytes(), uint32_t(contentLength_));
                if (available > missing)
                    keepAlive_ = 0; // the peer sent more than it announced
                n = std::min(available, missing);
            }
            appendReply(at, n);
            readPos_ = readFill_;
            break;
        }
        case kChunkSize: {
            if (!takeLine())
                break;
            uint64_t size = 0;
            if (!readChunkSize(line_.c_str(), kMaxReply, size) || replyBytes() + size > kMaxReply) {
                fail("Bad HTTP reply: chunk size");
                break;
            }
            chunkSize_ = int64_t(size);
            chunkDone_ = 0;
            state_ = chunkSize_ != 0 ? kChunkData : kTrailers;
            headerLines_ = 0;
            line_.clear();
            break;
        }
        case kChunkData: {
            uint32_t n = uint32_t(std::min<int64_t>(chunkSize_ - chunkDone_, available));
            if (!appendReply(at, n))
                break;
            contentLength_ += int32_t(n);
            chunkDone_ += n;
            readPos_ += int32_t(n);
            if (chunkDone_ == chunkSize_)
                state_ = kChunkEnd;
            break;
        }
        case kChunkEnd:
            if (!takeLine())
                break;
            if (!line_.isEmpty()) {
                fail("Bad HTTP reply: chunk not ended");
                break;
            }
            state_ = kChunkSize;
            break;
        case kTrailers:
            if (!takeLine())
                break;
            if (line_.isEmpty()) {
                chunked_ = 0;
                if (readPos_ < readFill_)
                    keepAlive_ = 0; // bytes past the reply belong to nothing we asked for
                readPos_ = readFill_;
                state_ = kComplete;
                return true;
            }
            if (++headerLines_ > kMaxHeaderLines) {
                fail("Bad HTTP reply: too many trailer lines");
                break;
            }
            line_.clear();
            break;
        default:
            readPos_ = readFill_;
            break;
        }
        if (state_ == kBadReply) {
            refused = true;
            readPos_ = readFill_;
            return false;
        }
    }
    if (state_ == kBody && contentLength_ != -1 && replyBytes() == uint32_t(contentLength_)) {
        state_ = kComplete;
        return true;
    }
    return false;
}
