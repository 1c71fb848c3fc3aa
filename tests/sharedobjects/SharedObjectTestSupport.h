#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "net/ZQMsgBuffer.h"
#include "sharedobjects/ZQSharedObjStore.h"
#include "sharedobjects/ZQSharedObjectClient.h"
#include "sharedobjects/ZQSharedObjectListener.h"

namespace sotest {

using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline void putU32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline void putText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

inline uint32_t u32At(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// AMF0 values as a client writes them.
inline Bytes amfNumber(double v) {
    Bytes b{0};
    uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    for (int i = 7; i >= 0; --i)
        b.push_back(uint8_t(bits >> (8 * i)));
    return b;
}

inline Bytes amfString(const std::string& s) {
    Bytes b{2};
    putU16(b, uint32_t(s.size()));
    putText(b, s);
    return b;
}

// The body of a type-19 message, built event by event.
struct Body {
    Bytes bytes;

    Body(const std::string& name, uint32_t version, uint32_t flags, uint32_t reserved = 0) {
        putU16(bytes, uint32_t(name.size()));
        putText(bytes, name);
        putU32(bytes, version);
        putU32(bytes, flags);
        putU32(bytes, reserved);
    }
    Body& event(uint8_t type, const Bytes& payload = {}) {
        bytes.push_back(type);
        putU32(bytes, uint32_t(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    Body& named(uint8_t type, const std::string& name, const Bytes& value = {}) {
        Bytes payload;
        putU16(payload, uint32_t(name.size()));
        putText(payload, name);
        payload.insert(payload.end(), value.begin(), value.end());
        return event(type, payload);
    }
    ZQMsgPtr message() const {
        ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
        m->resize(0);
        m->append(bytes.data(), uint32_t(bytes.size()));
        m->setType(19);
        return m;
    }
};

// A slot body: u32 payload length, u16 name length, name, value.
inline Bytes slotBody(const std::string& name, const Bytes& value) {
    Bytes b;
    putU32(b, uint32_t(2 + name.size() + value.size()));
    putU16(b, uint32_t(name.size()));
    putText(b, name);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// One decoded event of a message the server produced.
struct Event {
    uint8_t type;
    Bytes payload;
    std::string name() const {
        if (payload.size() < 2)
            return {};
        size_t n = (payload[0] << 8) | payload[1];
        return std::string(payload.begin() + 2, payload.begin() + 2 + n);
    }
};

struct Decoded {
    std::string name;
    uint32_t version = 0, flags = 0, reserved = 0;
    std::vector<Event> events;
    std::vector<uint8_t> types() const {
        std::vector<uint8_t> t;
        for (const Event& e : events)
            t.push_back(e.type);
        return t;
    }
};

inline Decoded decode(const uint8_t* p, size_t size) {
    Decoded d;
    size_t n = (p[0] << 8) | p[1];
    d.name.assign(reinterpret_cast<const char*>(p + 2), n);
    d.version = u32At(p + 2 + n);
    d.flags = u32At(p + 6 + n);
    d.reserved = u32At(p + 10 + n);
    size_t at = 14 + n;
    while (at + 5 <= size) {
        uint32_t l = u32At(p + at + 1);
        d.events.push_back(Event{p[at], Bytes(p + at + 5, p + at + 5 + l)});
        at += 5 + l;
    }
    return d;
}

inline Decoded decode(const ZQMsgPtr& m) {
    return decode(m->data(), m->length());
}

// A store over a temporary folder.
class TempStore : public ZQSharedObjStore {
public:
    TempStore() {
        char templ[] = "/tmp/qso-test-XXXXXX";
        dir = mkdtemp(templ);
    }
    ~TempStore() override { removeDirectory(ZQString(dir.c_str()), true); }
    ZQString filePath(const ZQString& name) override {
        ZQString out;
        if (!joinNamePath(ZQString(dir.c_str()), name, out, ZQNameKind::kNested))
            return ZQString();
        return out;
    }
    int32_t lockTimeout() override { return timeout; }
    ZQString logStreamName() override { return ZQString(u"logs/application/sotest"); }

    std::string file(const std::string& name) const { return dir + "/" + name + ".qso"; }

    std::string dir;
    int32_t timeout = -1;
};

class FakeClient : public ZQSharedObjectClient {
public:
    bool sendMessage(const ZQMsgPtr& message) override {
        received.push_back(message);
        return true;
    }
    bool canRead(const ZQString&) override { return mayRead; }
    bool canWrite(const ZQString&) override { return mayWrite; }
    std::vector<ZQMsgPtr> received;
    bool mayRead = true;
    bool mayWrite = true;
};

class FakeListener : public ZQSharedObjectListener {
public:
    void onChange(const ZQSharedObjectSyncList& changes) override {
        kinds.push_back(changes.kind());
        counts.push_back(changes.count());
        records.emplace_back(changes.records().data(), changes.records().data() + changes.records().length());
    }
    std::vector<uint16_t> kinds;
    std::vector<uint32_t> counts;
    std::vector<Bytes> records;
};

// Collects what is written to one log stream.
class LogCapture : public ZQLogListener {
public:
    void onLog(const ZQString&, const char16_t* text, uint16_t) override {
        lines.push_back(ZQString(text).toUtf8().c_str());
    }
    bool contains(const std::string& part) const {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
};

struct ScopedLog {
    ZQRefPtr<LogCapture> capture{new LogCapture};
    ZQString name;
    explicit ScopedLog(const ZQString& logName) : name(logName) {
        ZQLogger::instance()->setLogStream(name, ZQLogListenerPtr(capture.get()));
    }
    ~ScopedLog() { ZQLogger::instance()->setLogStream(name, ZQLogListenerPtr()); }
    LogCapture* operator->() { return capture.get(); }
};

} // namespace sotest
