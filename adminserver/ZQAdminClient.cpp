#include "adminserver/ZQAdminClient.h"

#include <algorithm>
#include <cstring>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQHexDump.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQWideChar.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQConnection.h"

namespace {

std::atomic<uint32_t> g_nextClientId{1};
std::atomic<uint64_t> g_outputLimit{ZQAdminClient::kDefaultOutputLimit};

// The output channel's weight beside the control channel's; with argument 2 it takes chunk stream id 3.
constexpr uint32_t kChannelWeight = 10;
constexpr uint32_t kChannelArgument = 2;

} // namespace

// --- Output queue.

ZQAdminOutputQueue::ZQAdminOutputQueue(ZQAdminClient& owner) : owner_(owner) {}

ZQAdminOutputQueue::~ZQAdminOutputQueue() {
    ZQLockGuard guard(lock_);
    messages_.clear();
}

void ZQAdminOutputQueue::push(const ZQMsgPtr& message) {
    ZQLockGuard guard(lock_);
    messages_.push_back(message);
    bytes_ += message->length();
}

size_t ZQAdminOutputQueue::size() {
    ZQLockGuard guard(lock_);
    return messages_.size();
}

uint64_t ZQAdminOutputQueue::bytes() {
    ZQLockGuard guard(lock_);
    return bytes_;
}

ZQMsgBuffer* ZQAdminOutputQueue::pull(void* queue, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
    auto* self = static_cast<ZQAdminOutputQueue*>(queue);
    ZQLockGuard guard(self->lock_);
    if (self->messages_.empty())
        return nullptr;
    ZQMsgBuffer* message = self->messages_.front().get();
    // The writer takes over one reference of its own.
    message->addRef();
    self->bytes_ -= message->length();
    self->messages_.pop_front();
    streamId = message->streamId();
    timestamp = message->timestamp();
    return message;
}

// --- Client.

ZQAdminClient::ZQAdminClient(ZQConnection* connection)
    : id_(g_nextClientId.fetch_add(1)), connection_(connection), outputBuffer_(new uint8_t[kOutputCapacity]) {
    connected_ = connection != nullptr ? 1 : 0;
    if (connection_) {
        connection_->attach(ZQRefObjectPtr(this));
        decoder_.decoder().setEventCallback(&ZQAdminClient::onPeerEvent, this);
    }
    chunkStream_.setIOCallback(&ZQAdminClient::writeBytes, this);
    outputQueue_ = std::make_unique<ZQAdminOutputQueue>(*this);
    auto* channel = new ZQChunkChannel;
    channel->setSource(&ZQAdminOutputQueue::pull, outputQueue_.get());
    outputQueue_->setChannel(channel);
    chunkStream_.addChannel(channel, kChannelWeight, kChannelArgument);
}

ZQAdminClient::~ZQAdminClient() {
    delete connection_;
    // The channel stays the writer's (it deletes it); it must no longer pull from the queue.
    chunkStream_.closeChannel(outputQueue_->channel());
    outputQueue_.reset();
}

void ZQAdminClient::setOutputLimitBytes(uint64_t bytes) {
    g_outputLimit = bytes;
}

bool ZQAdminClient::send(const ZQMsgPtr& message) {
    if (!message)
        return false;
    ZQLockGuard guard(lock_);
    uint16_t state = state_.load();
    if (state != kConnectSent && state != kLoggedIn && state != kRefused)
        return false;
    // One message larger than the limit still goes out when nothing waits before it; output that piles up
    // behind a peer that does not read is what the limit is for.
    uint64_t waiting = outputQueue_->bytes();
    if (waiting > 0 && waiting + message->length() > g_outputLimit.load()) {
        dropSlowPeer(waiting);
        return false;
    }
    if (state == kRefused)
        refusalQueued_ = true;
    outputQueue_->push(message);
    flush();
    return true;
}

void ZQAdminClient::dropSlowPeer(uint64_t waiting) {
    ZQString text;
    text.format(u"%S (%ld bytes waiting to be sent)", connection_ ? connection_->peerAddressText() : ZQString(),
                long(waiting));
    ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_ADMIN, ZQ_MSG_LIMIT_REJECT_CONNECTION, text));
    // The failed read that follows the close reaches the owner's disconnect, which drops the link too.
    close();
}

void ZQAdminClient::flush() {
    ZQLockGuard guard(lock_);
    while (connected_ && !writing_ && writeStep()) {
    }
}

bool ZQAdminClient::writeStep() {
    while (outputLength_ < outputCapacity_) {
        bool more = false;
        ZQMsgBuffer* done = chunkStream_.writeNext(more);
        if (done)
            done->release();
        if (!more)
            break;
    }
    if (outputLength_ == 0) {
        // A refused client is closed once its refusal, and whatever was queued before it, is on the wire.
        if (state_.load() == kRefused && refusalQueued_ && outputQueue_->size() == 0 &&
            !outputQueue_->channel()->message)
            close();
        return false;
    }
    uint32_t n = outputLength_;
    int64_t sent = connection_ ? connection_->sendNow(outputBuffer_.get(), n) : -1;
    if (sent == int64_t(n)) {
        outputLength_ = 0;
        return true;
    }
    // The socket is full: the rest goes as one overlapped write, whose completion resumes the output.
    uint32_t offset = sent > 0 ? uint32_t(sent) : 0;
    if (connection_ && connection_->writeAsync(outputBuffer_.get() + offset, n - offset)) {
        writing_ = true;
        return false;
    }
    outputLength_ = 0;
    connected_ = 0;
    state_ = kClosed;
    return false;
}

uint32_t ZQAdminClient::writeBytes(void* client, const uint8_t* bytes, uint32_t count) {
    auto* self = static_cast<ZQAdminClient*>(client);
    uint32_t room = self->outputCapacity_ - self->outputLength_;
    uint32_t take = std::min(room, count);
    std::memcpy(self->outputBuffer_.get() + self->outputLength_, bytes, take);
    self->outputLength_ += take;
    return take;
}

bool ZQAdminClient::readNext() {
    ZQLockGuard guard(lock_);
    if (!connected_) {
        close();
        return false;
    }
    if (!connection_ || !connection_->readAsync(decoder_.page(), ZQMemoryDecoder::kPageSize))
        connected_ = 0;
    return connected_ != 0;
}

bool ZQAdminClient::onWriteDone() {
    ZQLockGuard guard(lock_);
    writing_ = false;
    outputLength_ = 0;
    if (connected_)
        flush();
    else
        close();
    return connected_ != 0;
}

bool ZQAdminClient::startHandshake() {
    ZQLockGuard guard(lock_);
    chunkStream_.startHandshake();
    flush();
    return true;
}

void ZQAdminClient::close() {
    ZQLockGuard guard(lock_);
    connected_ = 0;
    state_ = kClosed;
    if (connection_) {
        connection_->closeSocket();
        connection_->detach();
    }
}

uint16_t ZQAdminClient::getState() {
    // Atomic: read without the lock, which a blocking send may hold for a long time.
    return state_.load();
}

void ZQAdminClient::setState(uint16_t state) {
    ZQLockGuard guard(lock_);
    state_ = state;
}

bool ZQAdminClient::isConnected() {
    ZQLockGuard guard(lock_);
    return connected_ != 0;
}

ZQString ZQAdminClient::getServiceName() {
    return serviceName_;
}

ZQString ZQAdminClient::getAdminType() {
    return adminType_;
}

ZQString ZQAdminClient::getAdaptorName() {
    return adaptorName_;
}

ZQString ZQAdminClient::getVHostName() {
    return vhostName_;
}

void ZQAdminClient::setServiceName(const ZQString& name) {
    ZQLockGuard guard(lock_);
    serviceName_ = name;
}

void ZQAdminClient::setAdminType(const ZQString& type) {
    ZQLockGuard guard(lock_);
    adminType_ = type;
}

void ZQAdminClient::setAdaptorName(const ZQString& name) {
    ZQLockGuard guard(lock_);
    adaptorName_ = name;
}

void ZQAdminClient::setVHostName(const ZQString& name) {
    ZQLockGuard guard(lock_);
    vhostName_ = name;
}

ZQString ZQAdminClient::getPeerAddress() {
    ZQLockGuard guard(lock_);
    return connection_ ? connection_->peerAddressText() : ZQString();
}

// --- Peer events.

bool ZQAdminClient::onPeerEvent(void* client, int event, uintptr_t argument, uint32_t extra) {
    auto* self = static_cast<ZQAdminClient*>(client);
    ZQLockGuard guard(self->lock_);
    if (event == ZQPeerUserControl) {
        self->handleUserControl(reinterpret_cast<const ZQMsgBuffer*>(argument));
        return true;
    }
    if (self->chunkStream_.onPeerEvent(event, argument, extra)) {
        self->flush();
        return true;
    }
    return false;
}

void ZQAdminClient::handleUserControl(const ZQMsgBuffer* message) {
    // Only a ping request is answered; its body must hold the type and the four timestamp bytes, since a
    // shorter body would echo another message's bytes.
    if (!message || message->length() < 6)
        return;
    const uint8_t* body = message->data();
    uint16_t type = uint16_t((body[0] << 8) | body[1]);
    if (type != 6)
        return;
    uint8_t reply[6] = {0, 7, body[2], body[3], body[4], body[5]};
    chunkStream_.sendUserControl(reply, sizeof reply);
    flush();
}

// --- Input.

namespace {

// Commands that carry a password; their bytes never go to the log.
bool carriesPassword(const ZQMsgPtr& message) {
    if (message->type() != ZQMsgCommand)
        return false;
    try {
        ZQAmfCommand command(message);
        const char* name = command.name.getString();
        return name && (zqStricmp(name, "connect") == 0 || zqStricmp(name, "addAdmin") == 0 ||
                        zqStricmp(name, "changePswd") == 0);
    } catch (...) {
        // Unreadable: it may still hold a password.
        return true;
    }
}

} // namespace

void ZQAdminClient::processInput(uint32_t bytes, const char16_t* app, uint32_t badDataCategory,
                                 uint32_t exceptionCategory, const std::function<void(const ZQMsgPtr&)>& handle) {
    ZQAdminClientPtr self(this);
    decoder_.setFill(bytes);
    ZQMsgPtr last(nullptr);
    bool failed = false;
    try {
        bool more = true;
        while (more) {
            bool error = false;
            if (decoder_.decode(more, error)) {
                last = decoder_.takeMessage();
                handle(last);
            }
            if (error) {
                failed = true;
                break;
            }
        }
        if (!failed) {
            ZQLockGuard guard(lock_);
            decoder_.decoder().sendAcknowledgement(1);
        }
    } catch (...) {
        failed = true;
    }
    if (!failed || !connection_)
        return;
    try {
        ZQString text;
        if (!last) {
            ZQString dump = zqHexDump(decoder_.page(), std::min<uint32_t>(kZQDumpBytes, bytes));
            text.format(u"(IP: %S, App: %S) : %S", getPeerAddress(), ZQString(app), dump);
            ZQLogger::instance()->report(ZQErrorMessage(badDataCategory, ZQ_MSG_BAD_NETWORK_DATA, text));
        } else {
            ZQString dump = carriesPassword(last)
                                ? ZQString()
                                : zqHexDump(last->data(), std::min<uint32_t>(last->length(), kZQDumpBytes));
            text.format(u"(App: %S, Type: %ld, ID: %ld, Buffer Size: %ld) : %S", ZQString(app),
                        long(int8_t(last->type())), long(last->streamId()), long(last->length()), dump);
            ZQLogger::instance()->report(
                ZQErrorMessage(exceptionCategory, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE_DETAIL, text));
        }
    } catch (...) {
    }
    close();
}
