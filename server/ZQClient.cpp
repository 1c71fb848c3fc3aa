#include "server/ZQClient.h"

#include "ZQMessageIds.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQByteOrder.h"
#include "net/ZQConnection.h"
#include "server/ZQServer.h"

#include <algorithm>
#include <climits>

namespace {

std::atomic<uint64_t> g_nextClientId{1};

// The server's scheduler, used unless a test installed its own.
class ZQServerClientScheduler : public ZQClientScheduler {
public:
    int64_t schedule(ZQJobFunction function, uintptr_t a1, uintptr_t a2, int32_t delayMs) override {
        ZQServer* server = ZQServer::instance();
        return server ? server->schedule(function, a1, a2, delayMs) : -1;
    }
    bool cancelJob(int64_t id) override {
        ZQServer* server = ZQServer::instance();
        return server && server->cancelJob(id);
    }
};

ZQServerClientScheduler g_serverScheduler;
std::atomic<ZQClientScheduler*> g_scheduler{&g_serverScheduler};

// A tick that is never 0, so 0 can keep meaning "no ping outstanding".
uint32_t nonZeroTick() {
    uint32_t now = currentTickMs();
    return now == 0 ? 1 : now;
}

} // namespace

using zqwire::readBE32;
using zqwire::writeBE32;

void ZQClient::setScheduler(ZQClientScheduler* scheduler) {
    g_scheduler = scheduler ? scheduler : &g_serverScheduler;
}

ZQClient::ZQClient(ZQConnection* connection) : id_(g_nextClientId.fetch_add(1)) {
    init(connection);
}

void ZQClient::init(ZQConnection* connection) {
    adminLevel = 0;
    hostSlot = 0;
    flushTimer_ = -1;
    state_ = kNew;
    writePending_ = 0;
    connected_ = 0;
    connection_ = nullptr;
    connectTime_ = int32_t(ZQTime::now().seconds());
    // A new client counts from its birth, not as idle since the tick's origin.
    lastActivity_ = currentTickMs();
    // The first flush finds a whole slot's worth of time since the "last" write.
    lastWriteTick_ = (currentTickMs() - 1000u) & 0x7FFFFFFFu;
    chunkStream_.setIOCallback(&ZQClient::writeOutput, this);
    outFill_ = 0;
    outCapacity_ = kOutCapacity;
    outBuffer_.reset(new uint8_t[kOutCapacity]);
    setReadAccess(u"/");
    setWriteAccess(u"/");
    connected_ = connection != nullptr;
    connection_ = connection;
    if (connection_) {
        connection_->attach(ZQRefObjectPtr(this));
        decoder_.decoder().setEventCallback(&ZQClient::onDecoderEvent, this);
    }
}

ZQClient::~ZQClient() {
    deleteQueues();
    delete connection_;
}

void ZQClient::deleteQueues() {
    ZQLockGuard guard(lock_);
    while (playQueues_) {
        ZQOutputQueue* q = playQueues_;
        playQueues_ = q->next;
        delete q;
    }
    queueCount_ = 0;
}

// --- Output.

ZQOutputQueue* ZQClient::findQueue(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    for (ZQOutputQueue* q = playQueues_; q; q = q->next)
        if (q->streamId == streamId)
            return q;
    return nullptr;
}

ZQOutputQueue* ZQClient::findOrCreateQueue(uint32_t streamId) {
    ZQOutputQueue* q = findQueue(streamId);
    if (q)
        return q;
    q = makeOutputQueue(*this, streamId);
    if (!q)
        return nullptr;
    q->next = playQueues_;
    playQueues_ = q;
    ++queueCount_;
    return q;
}

bool ZQClient::enqueueLocked(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags, bool stream) {
    if (!connected_ || !msg)
        return false;
    uint32_t sid = streamId == -1 ? msg->streamId() : uint32_t(streamId);
    uint32_t ts = timestamp == -1 ? msg->timestamp() : uint32_t(timestamp);
    ZQOutputQueue* q = findOrCreateQueue(sid);
    if (!q)
        return false;
    bool dropped = false;
    messagesDropped_ += q->enqueue(msg, ts, flags, dropped);
    if (stream) {
        scheduleFlush(q->nextSendDelay());
        return !dropped;
    }
    scheduleFlush(0);
    return true;
}

bool ZQClient::sendMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags) {
    uint16_t state = state_.load();
    if (state != kAccepted && state != kClosing && state != kDisconnecting)
        return false;
    ZQLockGuard guard(lock_);
    return enqueueLocked(msg, streamId, timestamp, flags, false);
}

bool ZQClient::sendStreamMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags) {
    if (state_.load() != kAccepted)
        return false;
    ZQLockGuard guard(lock_);
    return enqueueLocked(msg, streamId, timestamp, flags, true);
}

bool ZQClient::sendFinalMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags) {
    // Also in state 0: a connect refused before any instance took the client must still be answered.
    uint16_t state = state_.load();
    if (state != kNew && state != kPending && state != kAccepted && state != kClosing && state != kDisconnecting)
        return false;
    ZQLockGuard guard(lock_);
    if (!enqueueLocked(msg, streamId, timestamp, flags, false))
        return false;
    state_ = kClosing;
    return true;
}

bool ZQClient::sendConnectCommand(const ZQAmfCommand& command) {
    ZQLockGuard guard(lock_);
    state_ = kAccepted;
    ZQMsgPtr msg = command.toMessage();
    bool ok = msg && sendMessage(msg, -1, -1, 0);
    state_ = kNew;
    return ok;
}

bool ZQClient::startHandshake() {
    chunkStream_.startHandshake();
    scheduleFlush(0);
    return true;
}

void ZQClient::sendEmptyAudio(int32_t streamId, int64_t timestamp) {
    ZQMsgPtr msg = ZQMsgPtr::adopt(newMsgBuffer());
    msg->setType(ZQMsgAudio);
    msg->setLength(0);
    msg->setTimestamp(0);
    sendMessage(msg, streamId, timestamp, 0);
}

void ZQClient::requestRefill(uint32_t streamId) {
    bool connected;
    ZQJobFunction callback;
    uintptr_t argument;
    {
        ZQLockGuard guard(lock_);
        connected = connected_ != 0;
        callback = refillCallback;
        argument = refillArgument;
    }
    if (!callback) {
        refillDone(streamId, true);
        return;
    }
    if (connected)
        g_scheduler.load()->schedule(callback, argument, streamId, 0);
}

// --- Per-stream queues.

void ZQClient::restartStreamAt(uint32_t streamId, uint32_t timestamp) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQOutputQueue* q = findOrCreateQueue(streamId))
        q->restartAt(timestamp);
}

void ZQClient::setStreamLive(uint32_t streamId, bool live) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQOutputQueue* q = findQueue(streamId))
        q->setLive(live);
}

void ZQClient::sendStreamDry(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    ZQOutputQueue* q = findQueue(streamId);
    if (!q)
        return;
    if (q->isWriting())
        q->flags |= ZQOutputQueue::kDeferredDry;
    else
        q->sendStreamEvent(2);
}

void ZQClient::refillDone(uint32_t streamId, bool ended) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQOutputQueue* q = findQueue(streamId))
        q->refillDone(ended);
    scheduleFlush(0);
}

uint32_t ZQClient::stopStream(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return 0;
    ZQOutputQueue* q = findQueue(streamId);
    return q ? q->stop() : 0;
}

bool ZQClient::isRefillPending(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQOutputQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q && (q->flags & ZQOutputQueue::kRefillPending);
}

bool ZQClient::isStreamWriting(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQOutputQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q && q->isWriting();
}

uint32_t ZQClient::streamQueuedBytes(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQOutputQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q ? q->queuedBytes() : 0;
}

bool ZQClient::removeStreamQueue(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    for (ZQOutputQueue** link = &playQueues_; *link; link = &(*link)->next) {
        if ((*link)->streamId == streamId) {
            ZQOutputQueue* q = *link;
            *link = q->next;
            --queueCount_;
            delete q;
            return true;
        }
    }
    return false;
}

bool ZQClient::dropStreamKind(uint32_t streamId, int kind) {
    ZQLockGuard guard(lock_);
    ZQOutputQueue* q = findQueue(streamId);
    if (!q)
        return false;
    q->dropKind(kind);
    return true;
}

uint32_t ZQClient::countQueueLanes() {
    ZQLockGuard guard(lock_);
    uint32_t n = 0;
    for (ZQOutputQueue* q = playQueues_; q; q = q->next)
        n += q->laneCount();
    return n;
}

uint32_t ZQClient::countQueuedMessages(int kind) {
    ZQLockGuard guard(lock_);
    uint32_t n = 0;
    for (ZQOutputQueue* q = playQueues_; q; q = q->next)
        n += q->countMessages(kind);
    return n;
}

void ZQClient::filterQueuedMessages(ZQQueuedMessageFilter& filter) {
    ZQLockGuard guard(lock_);
    for (ZQOutputQueue* q = playQueues_; q; q = q->next)
        q->filterMessages(filter);
}

// --- Flush.

void ZQClient::scheduleFlush(int32_t delay) {
    ZQLockGuard guard(lock_);
    if (!connected_ || writePending_)
        return;
    int32_t d = delay;
    if (d >= 1 && d <= 49)
        d = 50;
    uint32_t now = currentTickMs();
    if (flushTimer_ != -1 && tickDifference(now + uint32_t(d), flushDue_) >= 0)
        return;
    if (flushTimer_ != -2)
        setFlushTimer(0);
}

void ZQClient::setFlushTimer(int32_t delay) {
    ZQClientScheduler* scheduler = g_scheduler.load();
    if (flushTimer_ >= 0) {
        // A call that is already running finds the timer reset and does the work itself.
        if (!scheduler->cancelJob(flushTimer_))
            return;
        release();
    }
    flushDue_ = currentTickMs() + uint32_t(delay);
    flushTimer_ = scheduler->schedule(&ZQClient::onFlushTimer, reinterpret_cast<uintptr_t>(this), 0, delay);
    if (flushTimer_ != -1)
        addRef();
}

void ZQClient::onFlushTimer(uintptr_t client, uintptr_t) {
    auto* self = reinterpret_cast<ZQClient*>(client);
    ZQClientPtr hold(self);
    self->release(); // the pending call's reference
    ZQLockGuard guard(self->lock_);
    self->flushTimer_ = -1;
    if (self->connected_ && !self->writePending_)
        self->flush();
}

void ZQClient::flush() {
    ZQLockGuard guard(lock_);
    int64_t rate = chunkStream_.window();
    uint32_t now = currentTickMs();
    int32_t elapsed = tickDifference(now, lastWriteTick_);
    // A pause longer than the window of tick differences reads as negative; either way it grants a
    // full budget, as ten seconds do.
    if (elapsed < 0 || elapsed > 10000)
        elapsed = 10000;
    // 64-bit: rate times a long pause would wrap in 32 bits and hand out an arbitrary budget.
    int64_t budget64 = rate * int64_t(elapsed) / 1000;
    int32_t budget = int32_t(std::min<int64_t>(budget64, INT32_MAX));
    if (elapsed >= 50)
        allowance_ = int32_t(rate / 20);
    budget = std::max(budget, allowance_);
    if (budget > 64) {
        while (outFill_ < outCapacity_) {
            bool more = false;
            ZQMsgBuffer* m = chunkStream_.writeNext(more);
            if (m) {
                m->release();
                ++messagesOut_;
            }
            if (!more || outFill_ > budget)
                break;
        }
    }
    if (outFill_ > 0) {
        allowance_ -= outFill_;
        writePending_ = 1;
        lastWriteTick_ = now;
        if (!postWrite(outBuffer_.get(), uint32_t(outFill_))) {
            writePending_ = 0;
            setConnected(false);
        }
        return;
    }
    if (flushTimer_ != -1)
        return;
    if (budget <= 64) {
        setFlushTimer(50);
        return;
    }
    int32_t best = 0;
    for (ZQOutputQueue* q = playQueues_; q; q = q->next) {
        int32_t d = q->nextSendDelay();
        if (d > 0 && (best == 0 || d < best))
            best = d;
    }
    if (best > 0)
        setFlushTimer(best);
}

uint32_t ZQClient::writeOutput(void* client, const uint8_t* bytes, uint32_t n) {
    auto* self = static_cast<ZQClient*>(client);
    uint32_t room = uint32_t(self->outCapacity_ - self->outFill_);
    uint32_t take = std::min(room, n);
    std::copy(bytes, bytes + take, self->outBuffer_.get() + self->outFill_);
    self->outFill_ += int32_t(take);
    return take;
}

bool ZQClient::postWrite(const uint8_t* bytes, uint32_t n) {
    return connection_ && connection_->writeAsync(bytes, n);
}

bool ZQClient::postRead(uint8_t* page, uint32_t n) {
    return connection_ && connection_->readAsync(page, n);
}

// --- Input.

bool ZQClient::readNext() {
    ZQLockGuard guard(lock_);
    if (connected_) {
        if (!postRead(decoder_.page(), ZQMemoryDecoder::kPageSize))
            setConnected(false);
    } else {
        disconnect();
    }
    return connected_ != 0;
}

bool ZQClient::countMessageIn(const ZQMsgPtr& msg) {
    lastActivity_ = currentTickMs();
    if (state_.load() != kAccepted || !msg)
        return false;
    ++messagesIn_;
    bytesIn_ += msg->length();
    return true;
}

bool ZQClient::isIdle() {
    return tickDifference(currentTickMs(), lastActivity_.load()) >= int32_t(kIdleMs);
}

// --- Write completion.

bool ZQClient::onWriteDone() {
    ZQLockGuard guard(lock_);
    writePending_ = 0;
    if (!connected_) {
        disconnect();
        return false;
    }
    outFill_ = 0;
    uint16_t state = state_.load();
    if (state == kDisconnecting) {
        disconnect();
    } else if (state == kClosing) {
        ZQAmfCommand close;
        close.setName("close");
        ZQAmfValue zero;
        zero.setNumber(0);
        close.setTransactionId(zero);
        ZQMsgPtr msg = close.toMessage();
        if (msg)
            sendMessage(msg, -1, -1, 0);
        state_ = kCloseSent;
    } else {
        if (flushTimer_ == -1)
            flush();
        // A refused client that no instance took is in no registry whose check would end it: it ends
        // once the "close" is out.
        if (state == kCloseSent && !instance_ && !writePending_ && flushTimer_ == -1)
            disconnect();
    }
    return connected_ != 0;
}

void ZQClient::countBytesOut(uint32_t n) {
    if (n == 0)
        return;
    ZQLockGuard guard(lock_);
    bytesOut_ += n;
    ++writes_;
}

// --- Connection control.

void ZQClient::setConnected(bool flag) {
    ZQLockGuard guard(lock_);
    connected_ = flag ? 1 : 0;
    if (!flag && flushTimer_ >= 0) {
        if (g_scheduler.load()->cancelJob(flushTimer_)) {
            flushTimer_ = -1;
            release();
        }
    }
}

void ZQClient::disconnect() {
    ZQLockGuard guard(lock_);
    setConnected(false);
    if (connection_) {
        connection_->closeSocket();
        connection_->detach();
    }
}

ZQString ZQClient::getIp() {
    ZQLockGuard guard(lock_);
    if (connected_ && connection_)
        return connection_->peerAddressText();
    return ZQString();
}

void ZQClient::setVirtualHostIndex(uint32_t adaptorNumber, uint32_t index) {
    hostSlot = (adaptorNumber << 16) | (index & 0xFFFF);
}

bool ZQClient::isConnected() {
    ZQLockGuard guard(lock_);
    return connected_ != 0;
}

bool ZQClient::isWritePending() {
    ZQLockGuard guard(lock_);
    return writePending_ != 0;
}

ZQClientOwnerPtr ZQClient::getInstance() {
    ZQLockGuard guard(lock_);
    return instance_;
}

void ZQClient::setInstance(const ZQClientOwnerPtr& instance) {
    ZQLockGuard guard(lock_);
    instance_ = instance;
}

ZQString ZQClient::getName() {
    ZQLockGuard guard(lock_);
    return name_;
}

void ZQClient::setName(const ZQString& name) {
    ZQLockGuard guard(lock_);
    name_ = name;
}

uint32_t ZQClient::pingRoundTrip() {
    ZQLockGuard guard(lock_);
    return pingRoundTrip_;
}

uint32_t ZQClient::pingSent() {
    ZQLockGuard guard(lock_);
    return pingSent_;
}

int64_t ZQClient::flushTimer() {
    ZQLockGuard guard(lock_);
    return flushTimer_;
}

// --- Protocol events.

bool ZQClient::onDecoderEvent(void* client, int event, uintptr_t argument, uint32_t extra) {
    auto* self = static_cast<ZQClient*>(client);
    if (event == ZQPeerUserControl) {
        self->handleUserControl(reinterpret_cast<const ZQMsgBuffer*>(argument));
        return true;
    }
    if (self->chunkStream_.onPeerEvent(event, argument, extra)) {
        self->scheduleFlush(0);
        return true;
    }
    return false;
}

void ZQClient::handleUserControl(const ZQMsgBuffer* message) {
    lastActivity_ = currentTickMs();
    if (!message)
        return;
    // Bodies are checked for their length: buffers are pooled, so bytes past a short body are another
    // message's.
    uint32_t length = message->length();
    const uint8_t* body = message->data();
    if (length < 2)
        return;
    uint16_t type = uint16_t((body[0] << 8) | body[1]);
    switch (type) {
    case 3: {
        if (length < 10)
            return;
        uint32_t streamId = readBE32(body + 2);
        // A peer's buffer time sizes its queue's window; an hour is far beyond any player's.
        uint32_t ms = std::min(readBE32(body + 6), kMaxBufferTimeMs);
        ZQLockGuard guard(lock_);
        ZQOutputQueue* q = findQueue(streamId);
        if (!q && queueCount_ < kMaxQueues)
            q = findOrCreateQueue(streamId);
        if (q)
            q->setBufferTime(ms);
        break;
    }
    case 6: {
        if (length < 6)
            return;
        uint8_t answer[6] = {0, 7, body[2], body[3], body[4], body[5]};
        chunkStream_.sendUserControl(answer, sizeof answer);
        scheduleFlush(0);
        break;
    }
    case 7: {
        if (length < 6)
            return;
        uint32_t value = readBE32(body + 2);
        ZQLockGuard guard(lock_);
        pingRoundTrip_ = currentTickMs() - value;
        pingSent_ = 0;
        break;
    }
    default:
        break;
    }
}

bool ZQClient::ping(uint32_t timeoutMs, bool checkTimeout) {
    bool timedOut = false;
    {
        ZQLockGuard guard(lock_);
        if (!connected_)
            return false;
        if (pingSent_ == 0) {
            pingSent_ = nonZeroTick();
            uint8_t body[6] = {0, 6};
            writeBE32(body + 2, pingSent_);
            chunkStream_.sendUserControl(body, sizeof body);
            scheduleFlush(0);
        } else if (checkTimeout && tickDifference(currentTickMs(), pingSent_) >= int32_t(timeoutMs)) {
            state_ = kDisconnecting;
            timedOut = true;
        }
    }
    if (timedOut)
        sendError(0, 0, ZQString(), "NetConnection.Connect.Rejected", nullptr, -1);
    return true;
}

bool ZQClient::sendBufferTime(uint32_t streamId, uint32_t ms) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return false;
    uint8_t body[10] = {0, 3};
    writeBE32(body + 2, streamId);
    writeBE32(body + 6, ms);
    chunkStream_.sendUserControl(body, sizeof body);
    return true;
}

bool ZQClient::sendInfo(const char* level, int32_t streamId, double transactionId, const ZQString& description,
                        const char* code, const char* details, int64_t timestamp) {
    ZQAmfCommand command;
    command.setName("onStatus");
    ZQAmfValue txn;
    txn.setNumber(transactionId);
    command.setTransactionId(txn);
    ZQMBString text = description.toUtf8();
    command.setStatus(level, code ? code : "", text.c_str(), details);
    ZQAmfValue id;
    id.setNumber(double(id_));
    command.setInfoProperty("clientid", id);
    ZQMsgPtr msg = command.toMessage();
    bool sent = msg && sendMessage(msg, streamId, timestamp, 0);
    if (!description.isEmpty())
        ZQLogger::instance()->write(getName(), description, level[0] == 'e' ? 3 : 1);
    return sent;
}

bool ZQClient::sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                          const char* details, int64_t timestamp) {
    return sendInfo("status", streamId, transactionId, description, code, details, timestamp);
}

bool ZQClient::sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                         const char* details, int64_t timestamp) {
    return sendInfo("error", streamId, transactionId, description, code, details, timestamp);
}

void ZQClient::logInfo(const ZQString& text) {
    ZQLogger::instance()->write(getName(), text, 1);
}

// --- Access lists.

void ZQClient::setAccess(std::vector<ZQString>& list, const ZQString& text) {
    std::vector<ZQString> entries;
    int start = 0;
    int length = text.length();
    while (start <= length) {
        int end = start;
        while (end < length && text.charAt(end) != u';')
            ++end;
        ZQString piece = text.substring(start, end - start);
        start = end + 1;
        piece.trim();
        if (piece.isEmpty())
            continue;
        if (piece.find(u"..") >= 0 || piece.find(u'\\') >= 0) {
            logInfo(ZQMessageCatalog::instance()->format1(ZQ_MSG_ILLEGAL_ACCESS_PROPERTY, piece));
            continue;
        }
        if (piece.length() > 1 && piece.charAt(0) == u'/')
            piece = piece.substring(1);
        if (piece.charAt(piece.length() - 1) != u'/')
            piece += u'/';
        entries.push_back(piece);
    }
    ZQLockGuard guard(lock_);
    list.swap(entries);
}

void ZQClient::setReadAccess(const ZQString& text) {
    setAccess(readAccess_, text);
}

void ZQClient::setWriteAccess(const ZQString& text) {
    setAccess(writeAccess_, text);
}

bool ZQClient::matchesAccessList(const ZQString& path, const std::vector<ZQString>& list) {
    for (const ZQString& entry : list) {
        if (entry.equalsIgnoreCase(u"/"))
            return true;
        if (path.view().substr(0, size_t(entry.length())) == entry.view())
            return true;
    }
    return false;
}

bool ZQClient::canRead(const ZQString& path) {
    ZQLockGuard guard(lock_);
    return matchesAccessList(path, readAccess_);
}

bool ZQClient::canWrite(const ZQString& path) {
    ZQLockGuard guard(lock_);
    return matchesAccessList(path, writeAccess_);
}

// --- Bandwidth.

void ZQClient::readBandwidthSettings(const ZQXmlElementPtr& clientElement) {
    int32_t serverToClient = 250000;
    int32_t clientToServer = 250000;
    if (clientElement) {
        ZQXmlElementPtr bandwidth = clientElement->findChild(ZQString(u"Bandwidth"));
        if (bandwidth) {
            ZQXmlElementPtr s = bandwidth->findChild(ZQString(u"ServerToClient"));
            if (s && !s->getText().isEmpty())
                serverToClient = int32_t(s->getText().toLong());
            ZQXmlElementPtr c = bandwidth->findChild(ZQString(u"ClientToServer"));
            if (c && !c->getText().isEmpty())
                clientToServer = int32_t(c->getText().toLong());
        }
    }
    if (serverToClient < 0)
        serverToClient = 250000;
    if (clientToServer < 0)
        clientToServer = 250000;
    chunkStream_.setBandwidthLimits(serverToClient, clientToServer);
}

int32_t ZQClient::getBandwidthLimit(bool sendSide) {
    if (sendSide)
        return chunkStream_.window();
    int32_t limit = chunkStream_.peerWindow();
    return limit <= 0 ? 250000 : limit;
}

bool ZQClient::setBandwidthLimit(int32_t serverToClient, int32_t clientToServer, bool hard) {
    int32_t capOut = 0;
    int32_t capIn = 0;
    if (ZQClientOwnerPtr instance = getInstance())
        instance->getBandwidthCaps(capOut, capIn);
    if (capOut != 0)
        serverToClient = std::min(serverToClient, capOut);
    if (capIn != 0)
        clientToServer = std::min(clientToServer, capIn);
    return chunkStream_.setBandwidth(serverToClient, clientToServer, hard ? 0 : 1);
}
