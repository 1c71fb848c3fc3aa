// Feeds arbitrary bytes as the body of a shared-object message: the reader, the event checks, and the
// update path of a volatile object, whose answers and broadcasts are read back; and the same bytes as the
// owning server's messages to a proxy copy.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/ZQException.h"
#include "sharedobjects/ZQSharedObject.h"
#include "sharedobjects/ZQSharedObjectRemoteLink.h"

namespace {

class SinkClient : public ZQSharedObjectClient {
public:
    bool sendMessage(const ZQMsgPtr& message) override {
        ZQSharedObjectMessage reader(message.get());
        for (uint8_t t = reader.first(); t != ZQSharedObjectMessage::kEnd; t = reader.next()) {
        }
        return true;
    }
    bool canRead(const ZQString&) override { return true; }
    bool canWrite(const ZQString&) override { return true; }
};

class SinkChannel : public ZQSharedObjectOwnerChannel {
public:
    bool send(const ZQMsgPtr&) override { return true; }
    bool isConnected() override { return true; }
    ZQMBString uri() override { return ZQMBString("rtmp://owner/app"); }
    ZQRefObjectPtr peer() override { return ZQRefObjectPtr(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    ZQMsgPtr message = ZQMsgPtr::adopt(newMsgBuffer());
    message->resize(0);
    message->append(data, uint32_t(size));
    ZQRefPtr<SinkClient> requester(new SinkClient), other(new SinkClient);
    ZQSharedObjectPtr so(new ZQSharedObject(std::make_unique<ZQSharedObjectData>(ZQMBString("f"), nullptr, 0)));
    so->addSubscriber(ZQSharedObjectClientPtr(requester.get()));
    so->addSubscriber(ZQSharedObjectClientPtr(other.get()));
    try {
        ZQSharedObjectMessage reader(message.get());
        ZQSharedObjectData::checkEvents(reader);
        ZQMBString name;
        for (uint8_t t = reader.first(); t != ZQSharedObjectMessage::kEnd; t = reader.next())
            if (t == ZQSOEventRemove || t == ZQSOEventSuccess)
                reader.eventName(name);
        ZQLockGuard guard(so->getData()->mutex());
        so->applyUpdate(reader, ZQSharedObjectClientPtr(requester.get()));
        so->applyUpdate(reader, ZQSharedObjectClientPtr(other.get()));
    } catch (const ZQBreakConnection&) {
    }
    ZQSharedObjectPtr proxy(new ZQSharedObject(std::make_unique<ZQSharedObjectData>(ZQMBString("f"), nullptr, 0)));
    proxy->addSubscriber(ZQSharedObjectClientPtr(requester.get()));
    try {
        ZQLockGuard guard(proxy->getData()->mutex());
        proxy->connectRemote(ZQSharedObjectOwnerChannelPtr(new SinkChannel), ZQSharedObject::LinkState());
        ZQSharedObjectMessage reader(message.get());
        ZQSharedObjectData::checkEvents(reader);
        // Twice: the first may be the use success that syncs the copy, the second then applies as an update.
        proxy->applyRemote(reader, message);
        proxy->applyRemote(reader, message);
    } catch (const ZQBreakConnection&) {
    }
    proxy->sendOutbox();
    return 0;
}
