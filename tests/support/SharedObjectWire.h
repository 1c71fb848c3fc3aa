#pragma once

// Shared-object messages (RTMP type 19) for tests, written apart from the server's code: a header of the object
// name (u16 length), version, flags and a reserved word (u32 each, big-endian), then events of a type byte, a u32
// length and that many bytes.

#include "tests/support/Amf0.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qltest {

namespace SoEventType {
constexpr uint8_t Use = 1;
constexpr uint8_t Release = 2;
constexpr uint8_t RequestChange = 3;
constexpr uint8_t Change = 4;
constexpr uint8_t Success = 5;
constexpr uint8_t Send = 6;
constexpr uint8_t Status = 7;
constexpr uint8_t Clear = 8;
constexpr uint8_t Remove = 9;
constexpr uint8_t RequestRemove = 10;
constexpr uint8_t UseSuccess = 11;
} // namespace SoEventType

constexpr uint32_t kSoPersistent = 0x2;

struct SoEvent {
    uint8_t type = 0;
    std::vector<uint8_t> payload;

    static void putU16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    static void putU32(std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(v >> shift));
    }
    static void putName(std::vector<uint8_t>& out, const std::string& name) {
        putU16(out, uint16_t(name.size()));
        for (char c : name)
            out.push_back(uint8_t(c));
    }

    static SoEvent of(uint8_t type) { return SoEvent{type, {}}; }
    // A slot event (request change, change): the slot name and one AMF0 value.
    static SoEvent slot(uint8_t type, const std::string& name, const Amf0Value& value) {
        SoEvent e{type, {}};
        putName(e.payload, name);
        amf0Encode(value, e.payload);
        return e;
    }
    static SoEvent named(uint8_t type, const std::string& name) {
        SoEvent e{type, {}};
        putName(e.payload, name);
        return e;
    }

    // The leading u16-prefixed name of the payload (slot events, success, remove, and the code of a status).
    std::string name() const { return textAt(0); }
    // The second text of a status event: its level.
    std::string statusLevel() const {
        size_t first = payload.size() >= 2 ? size_t(payload[0]) << 8 | payload[1] : 0;
        return textAt(2 + first);
    }
    // The AMF0 value after the name of a slot event; nothing when it does not decode.
    std::optional<Amf0Value> value() const {
        size_t n = payload.size() >= 2 ? size_t(payload[0]) << 8 | payload[1] : 0;
        if (payload.size() < 2 + n)
            return std::nullopt;
        std::vector<Amf0Value> values;
        if (!amf0DecodeAll(payload.data() + 2 + n, payload.size() - 2 - n, values) || values.size() != 1)
            return std::nullopt;
        return values[0];
    }

private:
    std::string textAt(size_t at) const {
        if (payload.size() < at + 2)
            return {};
        size_t n = size_t(payload[at]) << 8 | payload[at + 1];
        if (payload.size() < at + 2 + n)
            return {};
        return std::string(payload.begin() + long(at + 2), payload.begin() + long(at + 2 + n));
    }
};

struct SoMessage {
    std::string name;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t reserved = 0;
    std::vector<SoEvent> events;

    std::vector<uint8_t> encode() const {
        std::vector<uint8_t> out;
        SoEvent::putName(out, name);
        SoEvent::putU32(out, version);
        SoEvent::putU32(out, flags);
        SoEvent::putU32(out, reserved);
        for (const SoEvent& e : events) {
            out.push_back(e.type);
            SoEvent::putU32(out, uint32_t(e.payload.size()));
            out.insert(out.end(), e.payload.begin(), e.payload.end());
        }
        return out;
    }

    // Nothing when the body is cut short anywhere.
    static std::optional<SoMessage> decode(const std::vector<uint8_t>& body) {
        auto u32 = [&](size_t at) {
            return uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 | body[at + 3];
        };
        if (body.size() < 2)
            return std::nullopt;
        size_t n = size_t(body[0]) << 8 | body[1];
        if (body.size() < 2 + n + 12)
            return std::nullopt;
        SoMessage m;
        m.name.assign(body.begin() + 2, body.begin() + long(2 + n));
        m.version = u32(2 + n);
        m.flags = u32(6 + n);
        m.reserved = u32(10 + n);
        size_t at = 14 + n;
        while (at < body.size()) {
            if (body.size() - at < 5)
                return std::nullopt;
            SoEvent e;
            e.type = body[at];
            size_t length = u32(at + 1);
            at += 5;
            if (body.size() - at < length)
                return std::nullopt;
            e.payload.assign(body.begin() + long(at), body.begin() + long(at + length));
            at += length;
            m.events.push_back(std::move(e));
        }
        return m;
    }

    // The first event of the type, or null.
    const SoEvent* find(uint8_t type) const {
        for (const SoEvent& e : events)
            if (e.type == type)
                return &e;
        return nullptr;
    }
};

} // namespace qltest
