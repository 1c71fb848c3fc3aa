#include "server/ZQClient.h"

#include "ZQMessageIds.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQConnection.h"
#include "server/ZQApplication.h"
#include "server/ZQServerClientScheduler.h"

#include <atomic>

// The client's output and flush are in ZQClientOutput.cpp, its protocol events and statuses in
// ZQClientEvents.cpp.

namespace {

std::atomic<uint64_t> g_nextClientId{1};

ZQServerClientScheduler g_serverScheduler;
std::atomic<ZQClientScheduler*> g_scheduler{&g_serverScheduler};

} // namespace

ZQClientScheduler& ZQClient::scheduler() {
    return *g_scheduler.load();
}

bool ZQClient::postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) {
    return scheduler().postBeforeMediaRound(function, argument);
}

void ZQClient::setScheduler(ZQClientScheduler* scheduler) {
    g_scheduler = scheduler ? scheduler : &g_serverScheduler;
}

ZQClient::ZQClient(ZQConnection* connection) : id_(g_nextClientId.fetch_add(1)) {
    init(connection);
}

void ZQClient::init(ZQConnection* connection) {
    adminLevel = 0;
    hostSlot = 0;
    flushTimer_ = kNoFlushTimer;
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
    outBuffer_ = nullptr;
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
    lastQueue_ = nullptr;
    while (playQueues_) {
        ZQPlayQueue* q = playQueues_;
        playQueues_ = q->next;
        delete q;
    }
    queueCount_ = 0;
}

// --- Input.

bool ZQClient::readNext() {
    ZQLockGuard guard(lock_);
    if (connected_) {
        if (mediaIn_)
            decoder_.useLargePage();
        if (!postRead(decoder_.page(), decoder_.pageSize()))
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
    if (!mediaIn_ && (msg->type() == ZQMsgAudio || msg->type() == ZQMsgVideo) && connection_) {
        mediaIn_ = true;
        connection_->gatherReads(kMediaReadGatherMs);
    }
    return true;
}

bool ZQClient::isIdle() {
    return tickDifference(currentTickMs(), lastActivity_.load()) >= int32_t(kIdleMs);
}

// --- Connection control.

void ZQClient::setConnected(bool flag) {
    ZQLockGuard guard(lock_);
    connected_ = flag ? 1 : 0;
    if (!flag && flushTimer_ >= 0) {
        if (scheduler().cancelJob(flushTimer_)) {
            flushTimer_ = kNoFlushTimer;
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
    int32_t serverToClient = ZQApplication::kDefaultBandwidthCap;
    int32_t clientToServer = ZQApplication::kDefaultBandwidthCap;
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
        serverToClient = ZQApplication::kDefaultBandwidthCap;
    if (clientToServer < 0)
        clientToServer = ZQApplication::kDefaultBandwidthCap;
    chunkStream_.setBandwidthLimits(serverToClient, clientToServer);
}

void ZQClient::raiseOutputChunkSize() {
    // At 128 bytes a video frame of a few kilobytes goes out as dozens of chunks, each picked and framed
    // on its own; 4096 carries most frames whole.
    chunkStream_.sendChunkSize(kOutputChunkSize);
}

int32_t ZQClient::getBandwidthLimit(bool sendSide) {
    if (sendSide)
        return chunkStream_.window();
    int32_t limit = chunkStream_.peerWindow();
    return limit <= 0 ? ZQApplication::kDefaultBandwidthCap : limit;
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
