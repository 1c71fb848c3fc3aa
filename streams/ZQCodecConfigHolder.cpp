#include "streams/ZQCodecConfigHolder.h"

bool ZQCodecConfigHolder::store(const ZQMsgPtr& message) {
    uint8_t kind = kindOf(message.get());
    if (kind == kNone)
        return false;
    ZQMsgPtr copy = ZQMsgPtr::adopt(cloneMsgBuffer(message.get()));
    if (!copy)
        return true;
    messages_[kind] = copy;
    if (++generations_[kind] == 0)
        generations_[kind] = 1;
    return true;
}

void ZQCodecConfigHolder::clear() {
    for (uint8_t kind = 0; kind < kKinds; ++kind) {
        if (!messages_[kind])
            continue;
        messages_[kind] = nullptr;
        if (++generations_[kind] == 0)
            generations_[kind] = 1;
    }
}
