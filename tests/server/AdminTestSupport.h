#pragma once

// Helpers of the administration command tests: running one handler as the command table does, and
// reading the reply objects.

#include "foundation/ZQException.h"
#include "foundation/ZQMessageCatalog.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace admintest {

inline void useBuiltMessages() {
    static bool done = false;
    if (!done) {
        setMessageLibraryFolder(ZQString(QL_BIN_DIR));
        done = true;
    }
}

inline ZQAmfValue str(const char* text) {
    ZQAmfValue v;
    v.setString(text);
    return v;
}
inline ZQAmfValue num(double n) {
    ZQAmfValue v;
    v.setNumber(n);
    return v;
}
inline ZQAmfValue boolean(bool b) {
    ZQAmfValue v;
    v.setBoolean(b ? 1 : 0);
    return v;
}

inline ZQClientPtr makeClient(int level, const char* userName = "alice") {
    ZQClientPtr client(new ZQClient(nullptr));
    client->adminLevel = level;
    if (userName)
        client->userName = std::make_unique<ZQMBString>(userName);
    return client;
}

// What one command answered: the reply value, or the privilege refusal the dispatch turns into its
// "Insufficient admin privileges" reply.
struct Answer {
    bool refused = false;
    ZQAmfValue reply;

    ZQAmfObject* object() const { return reply.object(); }
    std::string prop(const char* name) const {
        if (!object())
            return "<none>";
        for (size_t i = 0; i < object()->count(); ++i) {
            if (std::strcmp(object()->nameAt(i).c_str(), name) == 0) {
                const ZQAmfValue& v = object()->valueAt(i);
                return v.type() == ZQAmfValue::String ? std::string(v.getString()) : "<type>";
            }
        }
        return "<absent>";
    }
    std::string level() const { return prop("level"); }
    std::string code() const { return prop("code"); }
    std::string description() const { return prop("description"); }
    const ZQAmfValue* data() const {
        if (!object())
            return nullptr;
        for (size_t i = 0; i < object()->count(); ++i)
            if (std::strcmp(object()->nameAt(i).c_str(), "data") == 0)
                return &object()->valueAt(i);
        return nullptr;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        if (object())
            for (size_t i = 0; i < object()->count(); ++i)
                out.push_back(object()->nameAt(i).c_str());
        return out;
    }
};

inline Answer run(ZQAdminHandler handler, void* owner, const ZQClientPtr& client, const char* name,
                  const std::vector<ZQAmfValue>& args) {
    useBuiltMessages();
    ZQAmfCommand command;
    command.setName(name);
    for (const ZQAmfValue& a : args)
        command.addArg(a);
    Answer answer;
    try {
        handler(owner, client, &command, &answer.reply);
    } catch (const ZQInvalidAdminPriv&) {
        answer.refused = true;
    }
    return answer;
}

inline std::vector<std::string> keysOf(const ZQAmfValue* v) {
    std::vector<std::string> out;
    if (v && v->object())
        for (size_t i = 0; i < v->object()->count(); ++i)
            out.push_back(v->object()->nameAt(i).c_str());
    return out;
}

inline std::vector<std::string> stringsOf(const ZQAmfValue* v) {
    std::vector<std::string> out;
    if (v && v->object())
        for (size_t i = 0; i < v->object()->count(); ++i) {
            const ZQAmfValue& e = v->object()->valueAt(i);
            out.push_back(e.type() == ZQAmfValue::String ? e.getString() : std::to_string(e.toNumber()));
        }
    return out;
}

// The bytes of the "_result" the dispatch would send for the reply, with the timestamp's milliseconds
// zeroed so that replies compare as fixed bytes.
inline std::vector<uint8_t> resultBytes(const ZQAmfValue& reply, double transactionId) {
    ZQAmfCommand answer;
    answer.setResult();
    ZQAmfValue txn;
    txn.setNumber(transactionId);
    answer.setTransactionId(txn);
    answer.commandObject.setNull();
    answer.addArg(reply);
    ZQMsgPtr m = answer.toMessage();
    std::vector<uint8_t> bytes(m->data(), m->data() + m->length());
    static const char key[] = "\x00\x09timestamp\x0b";
    for (size_t i = 0; i + sizeof(key) - 1 + 8 <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, key, sizeof(key) - 1) == 0) {
            std::memset(bytes.data() + i + sizeof(key) - 1, 0, 8);
            break;
        }
    }
    return bytes;
}

// A small AMF0 writer for the expected bytes.
struct Amf {
    std::vector<uint8_t> b;
    Amf& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Amf& key(const std::string& k) {
        b.push_back(uint8_t(k.size() >> 8));
        b.push_back(uint8_t(k.size()));
        b.insert(b.end(), k.begin(), k.end());
        return *this;
    }
    Amf& string(const std::string& s) {
        b.push_back(2);
        return key(s);
    }
    Amf& number(double d) {
        b.push_back(0);
        uint64_t u;
        std::memcpy(&u, &d, 8);
        for (int i = 7; i >= 0; --i)
            b.push_back(uint8_t(u >> (8 * i)));
        return *this;
    }
    Amf& zeroDate() { return raw({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
    Amf& object() { return raw({3}); }
    Amf& ecma(uint32_t n) { return raw({8, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}); }
    Amf& end() { return raw({0, 0, 9}); }
    Amf& null() { return raw({5}); }
    // "_result", the transaction id, a null command object, then the status up to and with its timestamp.
    Amf& resultHead(double txn, const char* level, const char* code) {
        string("_result").number(txn).null().object();
        key("level").string(level).key("code").string(code).key("timestamp").zeroDate();
        return *this;
    }
};

} // namespace admintest
