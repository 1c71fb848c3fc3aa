#include "net/ZQConnection.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"

ZQIOContext::ZQIOContext(uint8_t k, const ZQRefObjectPtr& c, std::shared_ptr<ZQIOLink> l)
    : client(c), kind(k), link(std::move(l)) {}

bool ZQIOContext::beginCompletion(ZQIOContext* ctx, ZQRefObjectPtr& client) {
    if (!ctx->link) {
        client = ctx->client;
        return false;
    }
    std::lock_guard lock(ctx->link->mutex);
    uint8_t& flag = ctx->pendingFlag();
    bool was = flag != 0;
    flag = 0;
    ++ctx->handlers;
    client = ctx->client;
    return was;
}

void ZQIOContext::endCompletion(ZQIOContext* ctx) {
    if (!ctx->link)
        return;
    ZQIOContext* doomed = nullptr;
    {
        std::lock_guard lock(ctx->link->mutex);
        --ctx->handlers;
        if (ctx->pendingFlag() || ctx->handlers > 0)
            return; // the handler posted the next operation on it, or another completion of it is handled
        ZQConnection* conn = ctx->link->conn;
        ZQIOContext** slot = nullptr;
        if (conn)
            slot = ctx->kind == kRead ? &conn->readContext_ : &conn->writeContext_;
        bool owned = slot && *slot == ctx;
        if (!ctx->detached && owned && conn->socket_.load() != kInvalidSocket)
            return; // a live connection keeps its idle context for the next operation
        if (owned)
            *slot = nullptr;
        doomed = ctx;
    }
    // Deleting releases the client reference, which may end the client and its connection.
    delete doomed;
}

ZQConnection::ZQConnection() : link_(std::make_shared<ZQIOLink>()) {
    link_->conn = this;
}

ZQConnection::~ZQConnection() {
    ZQIOContext* freeRead = nullptr;
    ZQIOContext* freeWrite = nullptr;
    PlatformSocketHandle s;
    {
        std::lock_guard lock(link_->mutex);
        link_->conn = nullptr;
        freeRead = letGoLocked(readContext_);
        freeWrite = letGoLocked(writeContext_);
        s = socket_.exchange(kInvalidSocket);
    }
    platformCloseSocket(s);
    delete freeRead;
    delete freeWrite;
}

ZQIOContext* ZQConnection::letGoLocked(ZQIOContext*& slot) {
    ZQIOContext* ctx = slot;
    if (!ctx)
        return nullptr;
    ctx->detached = true;
    if (ctx->pendingFlag()) {
        // Its completion frees it; the pointer stays so that isReadPending/isWritePending still tell.
        if (!link_->conn)
            slot = nullptr;
        return nullptr;
    }
    slot = nullptr;
    return ctx->handlers > 0 ? nullptr : ctx;
}

void ZQConnection::closeSocket() {
    std::lock_guard lock(link_->mutex);
    // Closing under the link lock keeps a concurrent post from using a descriptor number that a new
    // socket may already have taken.
    PlatformSocketHandle s = socket_.exchange(kInvalidSocket);
    if (s != kInvalidSocket)
        platformCloseSocket(s);
}

void ZQConnection::setSocket(PlatformSocketHandle s, uint32_t peerAddr, uint16_t peerPort) {
    std::lock_guard lock(link_->mutex);
    PlatformSocketHandle old = socket_.exchange(s);
    if (old != kInvalidSocket && old != s)
        platformCloseSocket(old);
    peerAddr_ = peerAddr;
    peerPort_ = peerPort;
    peerText_ = ZQString(platformInetNtoa(peerAddr).c_str());
}

void ZQConnection::attach(const ZQRefObjectPtr& client) {
    if (!client)
        return;
    auto* read = new ZQIOContext(ZQIOContext::kRead, client, link_);
    auto* write = new ZQIOContext(ZQIOContext::kWrite, client, link_);
    ZQIOContext* oldRead;
    ZQIOContext* oldWrite;
    {
        std::lock_guard lock(link_->mutex);
        oldRead = letGoLocked(readContext_);
        oldWrite = letGoLocked(writeContext_);
        // A context that was still in flight stays with its completion, no longer with us.
        readContext_ = read;
        writeContext_ = write;
    }
    delete oldRead;
    delete oldWrite;
}

void ZQConnection::detach() {
    ZQIOContext* freeRead;
    ZQIOContext* freeWrite;
    {
        std::lock_guard lock(link_->mutex);
        freeRead = letGoLocked(readContext_);
        freeWrite = letGoLocked(writeContext_);
    }
    delete freeRead;
    delete freeWrite;
}

bool ZQConnection::isReadPending() {
    std::lock_guard lock(link_->mutex);
    return readContext_ && readContext_->readPending;
}

bool ZQConnection::isWritePending() {
    std::lock_guard lock(link_->mutex);
    return writeContext_ && writeContext_->writePending;
}

bool ZQConnection::hasReadContext() {
    std::lock_guard lock(link_->mutex);
    return readContext_ != nullptr;
}

bool ZQConnection::hasWriteContext() {
    std::lock_guard lock(link_->mutex);
    return writeContext_ != nullptr;
}

ZQRefObjectPtr ZQConnection::getClient() {
    std::lock_guard lock(link_->mutex);
    if (!readContext_ || readContext_->detached)
        return ZQRefObjectPtr();
    return readContext_->client;
}

bool ZQConnection::readAsync(void* buffer, uint32_t length) {
    return postAsync(ZQIOContext::kRead, buffer, length);
}

bool ZQConnection::writeAsync(const void* buffer, uint32_t length) {
    return postAsync(ZQIOContext::kWrite, const_cast<void*>(buffer), length);
}

bool ZQConnection::postAsync(uint8_t kind, void* buffer, uint32_t length) {
    int error = 0;
    ZQIOContext* doomed = nullptr;
    {
        std::lock_guard lock(link_->mutex);
        ZQIOContext*& slot = kind == ZQIOContext::kRead ? readContext_ : writeContext_;
        ZQIOContext* ctx = slot;
        if (!ctx || ctx->detached)
            return false;
        uint8_t& flag = ctx->pendingFlag();
        if (flag)
            return false; // one operation of each kind at a time; the one in flight stays untouched
        flag = 1;
        ctx->offset = ctx->offsetHigh = 0;
        ctx->event = nullptr;
        ctx->buffer.len = length;
        ctx->buffer.buf = static_cast<char*>(buffer);
        PlatformSocketHandle s = socket_.load();
        error = s == kInvalidSocket          ? int(kErrWsaNotSocket)
                : kind == ZQIOContext::kRead ? platformRecvAsync(s, ctx->buffer, ctx)
                                             : platformSendAsync(s, ctx->buffer, ctx);
        if (error == 0 || error == kErrIoPending)
            return true;
        flag = 0;
        doomed = letGoLocked(slot);
    }
    delete doomed;
    // A peer that reset or left is ordinary; anything else is worth a warning.
    if (error != kErrWsaConnReset && error != kErrNetNameDeleted && error != kErrWsaConnAborted) {
        ZQLogger::instance()->report(
            ZQWarningMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_ASYNC_IO_FAILED,
                             kind == ZQIOContext::kRead ? u"ZQConnection::readAsync" : u"ZQConnection::writeAsync",
                             ZQString(platformSocketErrorText(error).c_str())));
    }
    return false;
}

int64_t ZQConnection::sendNow(const void* bytes, uint32_t length) {
    std::lock_guard lock(link_->mutex);
    // The link lock keeps the descriptor from being closed and reused while the send runs.
    PlatformSocketHandle s = socket_.load();
    if (s == kInvalidSocket || !writeContext_ || writeContext_->detached || writeContext_->writePending)
        return -1;
    uint32_t sent = 0;
    if (platformSendNow(s, static_cast<const char*>(bytes), length, sent) != 0)
        return -1;
    return sent;
}

bool ZQConnection::gatherReads(int ms) {
    std::lock_guard lock(link_->mutex); // as in sendNow: the descriptor stays this connection's
    PlatformSocketHandle s = socket_.load();
    return s != kInvalidSocket && platformSetReceiveGather(s, ms);
}

uint32_t ZQConnection::sendBlocking(const void* bytes, uint32_t count) {
    PlatformSocketHandle s = socket_.load();
    if (count == 0 || s == kInvalidSocket)
        return 0;
    const char* p = static_cast<const char*>(bytes);
    uint32_t sent = 0;
    while (sent < count) {
        long n = platformSend(s, p + sent, count - sent);
        if (n < 1)
            return 0;
        sent += uint32_t(n);
    }
    return count;
}
