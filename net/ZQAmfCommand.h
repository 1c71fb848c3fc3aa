#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/ZQAmfArchive.h"
#include "net/ZQAmfValue.h"
#include "net/ZQMsgBuffer.h"

// An AMF0 command message (type 20): name, transaction id, command object and arguments. Parsing reads a
// received message; building fills the fields and serialises them with toMessage.
class ZQAmfCommand : public ZQAmfArchive {
public:
    enum Code : uint32_t {
        kOther = 0,
        kCloseStream = 1,
        kConnect = 2,
        kCreateStream = 3,
        kDeleteStream = 4,
        kOnStatus = 5,
        kPause = 6,
        kPlay = 7,
        kPublish = 8,
        kReceiveAudio = 9,
        kReceiveVideo = 10,
        kSeek = 11,
    };
    // The largest body a peer of this kind accepts.
    static constexpr uint32_t kMaxBody = 10485760;

    // An outgoing command: "_result", undefined transaction id, null command object, no arguments.
    ZQAmfCommand();
    // Parses the body; raises ZQBreakConnection 0xc0000405 on malformed data.
    explicit ZQAmfCommand(const ZQMsgPtr& message);
    ~ZQAmfCommand();

    static uint32_t lookupCode(const char* name);

    void setName(const char* name);
    void setResult() { setName("_result"); }
    void setError() { setName("_error"); }
    void setTransactionId(const ZQAmfValue& value) { transactionId.assign(value); }
    void setObjectProperty(const char* name, const ZQAmfValue& value);
    void addArg(const ZQAmfValue& value) { args.push_back(value); }
    void setInfoProperty(const char* name, const ZQAmfValue& value);
    // description is written only when not empty, details only when not null.
    void setStatus(const char* level, const char* code, const char* description, const char* details);
    const ZQAmfValue& arg(size_t index) const;

    // A new type 20 message on stream 0; null when the command cannot be written whole (a body that would
    // be cut or refused by the peer is never sent).
    ZQMsgPtr toMessage() const;

    uint32_t code = kOther;
    ZQAmfValue name;
    ZQAmfValue transactionId;
    ZQAmfValue commandObject;
    std::vector<ZQAmfValue> args;

private:
    ZQMsgPtr message_{nullptr}; // the parsed message, kept while the archive points into it
};
