#include "net/ZQAmfCommand.h"

#include <strings.h>

namespace {

// Sorted for a case-insensitive comparison; a name's code is its index.
const char* const kCommandNames[] = {
    "a",     "closeStream", "connect", "createStream", "deleteStream", "onStatus",
    "pause", "play",        "publish", "receiveAudio", "receiveVideo", "seek",
};

} // namespace

ZQAmfCommand::ZQAmfCommand() {
    name.setString("_result");
    commandObject.setNull();
}

ZQAmfCommand::ZQAmfCommand(const ZQMsgPtr& message)
    : ZQAmfArchive(message ? message->data() : nullptr, message ? message->length() : 0), message_(message) {
    if (message && message->length() > message->capacity())
        badData(); // a body still being reassembled is not a command
    if (remaining() > 0) {
        serialize(name, false);
        code = lookupCode(name.type() == ZQAmfValue::String ? name.getString() : "");
    }
    if (remaining() > 0)
        serialize(transactionId, false);
    if (remaining() > 0)
        serialize(commandObject, false);
    while (remaining() > 0) {
        ZQAmfValue v;
        serialize(v, false);
        args.push_back(v);
    }
}

ZQAmfCommand::~ZQAmfCommand() = default;

uint32_t ZQAmfCommand::lookupCode(const char* text) {
    if (!text)
        return kOther;
    int low = 0;
    int high = int(sizeof kCommandNames / sizeof kCommandNames[0]) - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcasecmp(text, kCommandNames[mid]);
        if (c == 0)
            return uint32_t(mid);
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return kOther;
}

void ZQAmfCommand::setName(const char* text) {
    name.setString(text);
}

void ZQAmfCommand::setObjectProperty(const char* property, const ZQAmfValue& value) {
    if (!commandObject.isObjectLike() || !commandObject.object())
        commandObject.setObject(new ZQAmfObject, ZQAmfValue::Object);
    commandObject.object()->append(property, value);
}

void ZQAmfCommand::setInfoProperty(const char* property, const ZQAmfValue& value) {
    if (args.empty())
        args.emplace_back(new ZQAmfObject, ZQAmfValue::Object);
    // A first argument that is not an object is replaced by the info object.
    if (!args[0].isObjectLike() || !args[0].object())
        args[0].setObject(new ZQAmfObject, ZQAmfValue::Object);
    args[0].object()->append(property, value);
}

void ZQAmfCommand::setStatus(const char* level, const char* statusCode, const char* description, const char* details) {
    ZQAmfValue v;
    v.setString(level);
    setInfoProperty("level", v);
    v.setString(statusCode);
    setInfoProperty("code", v);
    if (description && *description) {
        v.setString(description);
        setInfoProperty("description", v);
    }
    if (details) {
        v.setString(details);
        setInfoProperty("details", v);
    }
}

const ZQAmfValue& ZQAmfCommand::arg(size_t index) const {
    static const ZQAmfValue undefined;
    return index < args.size() ? args[index] : undefined;
}

ZQMsgPtr ZQAmfCommand::toMessage() const {
    ZQAmfArchive out;
    // One archive for the whole message, so an object met twice is written once and then referenced.
    ZQAmfValue v = name;
    out.serialize(v, false);
    v = transactionId;
    out.serialize(v, false);
    v = commandObject;
    out.serialize(v, false);
    for (const ZQAmfValue& a : args) {
        v = a;
        out.serialize(v, false);
    }
    if (out.failed() || out.length() > kMaxBody)
        return ZQMsgPtr(nullptr);
    ZQMsgPtr m;
    m->setType(ZQMsgCommand);
    m->setStreamId(0);
    if (!m->append(out.data(), out.length()))
        return ZQMsgPtr(nullptr);
    return m;
}
