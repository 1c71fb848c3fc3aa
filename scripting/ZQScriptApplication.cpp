#include "scripting/ZQScriptApplication.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "scripting/ZQClientCollection.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSNetConnection.h"
#include "scripting/ZQJSStream.h"
#include "scripting/ZQScriptClient.h"
#include "scripting/ZQScriptRuntime.h"
#include "scripting/ZQScriptUtil.h"
#include "server/ZQAppInstance.h"
#include "server/ZQSharedObjectServices.h"

#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/PropertySpec.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ZQScriptApplication* applicationOf(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    return record && record->engine ? record->engine->getScriptApplication() : nullptr;
}

ZQScriptClient* clientArgument(JSContext* cx, const JS::CallArgs& args, unsigned index) {
    if (args.length() <= index || !args[index].isObject())
        return nullptr;
    JS::RootedObject object(cx, &args[index].toObject());
    if (JS::GetClass(object) != &ZQScriptClient::kClass)
        return nullptr;
    return static_cast<ZQScriptClient*>(JS::GetMaybePtrFromReservedSlot<void>(object, 0));
}

// A script value as the AMF value that goes on the wire: written by the script converter, read back.
ZQAmfValue toAmfValue(ZQJSEngine* engine, JS::HandleValue value) {
    ZQAmfValue out;
    ZQJSAmfSerializer writer(engine, false);
    writer.write(value, true);
    if (writer.failed() || writer.length() == 0)
        return out;
    ZQAmfArchive reader(writer.data(), writer.length());
    reader.serialize(out, true);
    if (reader.failed())
        return ZQAmfValue();
    return out;
}

bool nativeTrue(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgsFromVp(argc, vp).rval().setBoolean(true);
    return true;
}

// Runs the body on the client given first, when there is an application; an object that is no client
// answers false.
template <class Body> bool withClientArgument(JSContext* cx, unsigned argc, JS::Value* vp, Body&& body) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQScriptApplication* app = applicationOf(cx);
        ZQScriptClient* client = clientArgument(cx, args, 0);
        if (!client) {
            if (args.length() > 0 && args[0].isObject())
                args.rval().setBoolean(false);
            return true;
        }
        if (app)
            body(app, client, args);
        return true;
    });
}

bool nativeAcceptConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withClientArgument(cx, argc, vp, [](ZQScriptApplication* app, ZQScriptClient* client, const JS::CallArgs&) {
        app->acceptClient(client);
    });
}

bool nativeRejectConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withClientArgument(cx, argc, vp,
                              [cx](ZQScriptApplication* app, ZQScriptClient* client, const JS::CallArgs& args) {
                                  JS::RootedValue reason(cx, args.length() > 1 ? args[1] : JS::UndefinedValue());
                                  app->rejectClient(cx, client, reason);
                              });
}

bool nativeDisconnect(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptClient* client = clientArgument(cx, args, 0);
        ZQClient* native = client ? client->getClient() : nullptr;
        bool connected = native && native->connection();
        if (connected)
            native->disconnect();
        args.rval().setBoolean(connected);
        return true;
    });
}

bool nativeGetStats(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setNull();
        ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
        ZQAppInstance* instance = record && record->engine ? record->engine->getInstance() : nullptr;
        if (!instance)
            return true;
        ZQInstanceStats stats;
        instance->getStats(stats);
        JS::RootedObject out(cx, JS_NewPlainObject(cx));
        if (!out)
            return false;
        const std::pair<const char*, double> figures[] = {
            {"bytes_in", double(stats.bytesIn)},
            {"bytes_out", double(stats.bytesOut)},
            {"msg_in", double(stats.messagesIn)},
            {"msg_out", double(stats.messagesOut)},
            {"msg_dropped", double(stats.messagesDropped)},
            {"total_connects", double(stats.connects)},
            {"total_disconnects", double(stats.disconnects)},
        };
        for (auto& [name, figure] : figures) {
            JS::RootedValue v(cx, JS::NumberValue(figure));
            if (!JS_DefineProperty(cx, out, name, v, JSPROP_ENUMERATE))
                return false;
        }
        args.rval().setObject(*out);
        return true;
    });
}

bool nativeClearSharedObjects(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setBoolean(false);
        ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
        ZQAppInstance* instance = record && record->engine ? record->engine->getInstance() : nullptr;
        if (!instance || args.length() < 1 || !args[0].isString())
            return true;
        // The manager checks the path itself: it never leaves the instance's storage.
        ZQString path = toWideString(cx, args[0].toString());
        bool cleared = false;
        withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) {
            bool keepFolders = true;
            cleared = service.manager().clearSharedObjects(path, keepFolders);
        });
        args.rval().setBoolean(cleared);
        return true;
    });
}

bool nativeClearStreams(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setBoolean(false);
        ZQScriptApplication* app = applicationOf(cx);
        if (!app || args.length() < 1 || !args[0].isString())
            return true;
        args.rval().setBoolean(app->clearStreams(toWideString(cx, args[0].toString())));
        return true;
    });
}

bool nativeRegisterProxy(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setBoolean(false);
        ZQScriptApplication* app = applicationOf(cx);
        if (!app || args.length() < 2 || !args[0].isString())
            return true;
        ZQMBString name;
        toNarrowText(cx, args[0].toString(), name);
        if (args[1].isNullOrUndefined()) {
            args.rval().setBoolean(app->unregisterProxy(name));
            return true;
        }
        bool hasRemote = args.length() > 2 && !args[2].isUndefined();
        if (!args[1].isObject() || (hasRemote && !args[2].isString()))
            return true;
        ZQMBString remote = name;
        if (hasRemote)
            toNarrowText(cx, args[2].toString(), remote);
        JS::RootedObject target(cx, &args[1].toObject());
        const JSClass* clasp = JS::GetClass(target);
        if (clasp == &ZQScriptClient::kClass) {
            auto* wrapper = static_cast<ZQScriptClient*>(JS::GetMaybePtrFromReservedSlot<void>(target, 0));
            ZQClient* client = wrapper ? wrapper->getClient() : nullptr;
            args.rval().setBoolean(client && app->registerProxy(name, remote, ZQClientPtr(client)));
        } else if (clasp == &ZQScriptNetConnection::kClass) {
            args.rval().setBoolean(app->registerProxy(cx, name, remote, target));
        }
        return true;
    });
}

const JSFunctionSpec kApplicationMethods[] = {
    JS_FN("clearSharedObjects", nativeClearSharedObjects, 0, 0),
    JS_FN("clearStreams", nativeClearStreams, 0, 0),
    JS_FN("getStats", nativeGetStats, 0, 0),
    JS_FN("disconnect", nativeDisconnect, 0, 0),
    JS_FN("acceptConnection", nativeAcceptConnection, 0, 0),
    JS_FN("rejectConnection", nativeRejectConnection, 0, 0),
    JS_FN("registerProxy", nativeRegisterProxy, 0, 0),
    JS_FN("onAppStart", nativeTrue, 0, 0),
    JS_FN("onAppStop", nativeTrue, 0, 0),
    JS_FN("onStatus", nativeTrue, 0, 0),
    JS_FN("onConnect", nativeTrue, 0, 0),
    JS_FN("onDisconnect", nativeTrue, 0, 0),
    JS_FS_END,
};

const char* const kClientReserved[] = {"call", "@getClientID", nullptr};

// The wrapper whose values `this` reads: that of `application` when `this` is it or inherits from it; none
// for the class's prototype or any other object.
ZQScriptApplication* applicationOfThis(JSContext* cx, const JS::CallArgs& args) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    ZQJSEngine* engine = record ? record->engine : nullptr;
    JSObject* application = engine ? engine->getApplicationObject() : nullptr;
    if (!application || !args.thisv().isObject())
        return nullptr;
    JS::RootedObject at(cx, &args.thisv().toObject());
    while (at && at != application) {
        if (!JS_GetPrototype(cx, at, &at)) {
            JS_ClearPendingException(cx);
            return nullptr;
        }
    }
    return at ? engine->getScriptApplication() : nullptr;
}

template <class Read> bool readApplicationValue(JSContext* cx, unsigned argc, JS::Value* vp, Read&& read) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        if (ZQScriptApplication* app = applicationOfThis(cx, args))
            read(*app, args.rval());
        return true;
    });
}

bool getApplicationName(JSContext* cx, unsigned argc, JS::Value* vp) {
    return readApplicationValue(cx, argc, vp, [](ZQScriptApplication& app, JS::MutableHandleValue out) {
        if (JSString* name = app.nameString())
            out.setString(name);
    });
}

bool getApplicationServer(JSContext* cx, unsigned argc, JS::Value* vp) {
    return readApplicationValue(cx, argc, vp, [](ZQScriptApplication& app, JS::MutableHandleValue out) {
        if (JSString* server = app.serverString())
            out.setString(server);
    });
}

bool getApplicationClients(JSContext* cx, unsigned argc, JS::Value* vp) {
    return readApplicationValue(cx, argc, vp, [](ZQScriptApplication& app, JS::MutableHandleValue out) {
        if (JSObject* clients = app.clientsObject())
            out.setObject(*clients);
    });
}

const JSPropertySpec kApplicationProperties[] = {
    JS_PSG("name", getApplicationName, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("server", getApplicationServer, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("clients", getApplicationClients, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

} // namespace

ZQScriptApplication::ZQScriptApplication(ZQJSEngine* owner, ZQAppInstance* instance) : instance(instance) {
    setEngine(owner);
}

ZQScriptApplication::~ZQScriptApplication() {
    for (auto& [native, entry] : pendingConnects)
        ZQAppInstance::rejectConnection(entry.client, entry.connect, ZQAmfValue());
    pendingConnects.clear();
    proxies.clear();
    if (collection && collection->get())
        detachClientCollection(collection->get());
    clients.clear();
    retired.clear();
    wrappers.clear();
    collection.reset();
}

bool ZQScriptApplication::bind(JSContext* cx, JS::HandleObject application) {
    setJSObject(application);
    JS::RootedObject prototype(cx);
    if (!JS_GetPrototype(cx, application, &prototype) || !prototype ||
        !JS_DefineFunctions(cx, prototype, kApplicationMethods) ||
        !JS_DefineProperties(cx, prototype, kApplicationProperties))
        return false;
    JS::RootedObject proxy(cx, newClientCollection(cx, this));
    if (!proxy)
        return false;
    collection = std::make_unique<JS::PersistentRootedObject>(cx, proxy);
    ZQMBString fullName = instance ? instance->getFullName().toUtf8() : ZQMBString();
    JSString* nameText = newNarrowString(cx, fullName.c_str(), size_t(fullName.length()));
    JSString* serverText = JS_NewStringCopyZ(cx, "Quillaro Media Server/1.0");
    if (!nameText || !serverText)
        return false;
    name = std::make_unique<JS::PersistentRootedString>(cx, nameText);
    server = std::make_unique<JS::PersistentRootedString>(cx, serverText);
    return true;
}

ZQScriptClient* ZQScriptApplication::makeWrapper(ZQClient* client) {
    if (ZQScriptClient* existing = ZQScriptClient::fromClient(client))
        return existing;
    auto wrapper = std::make_unique<ZQScriptClient>(client);
    wrapper->setEngine(getEngine());
    if (!wrapper->init())
        return nullptr;
    ZQScriptClient* made = wrapper.get();
    wrappers[client] = std::move(wrapper);
    return made;
}

void ZQScriptApplication::retire(ZQClient* client) {
    auto found = wrappers.find(client);
    if (found == wrappers.end())
        return;
    removeClient(found->second.get());
    if (client->scriptObject == found->second.get())
        client->scriptObject = nullptr;
    retired.push_back(std::move(found->second));
    wrappers.erase(found);
}

void ZQScriptApplication::deleteRetired() {
    retired.clear();
}

bool ZQScriptApplication::isPending(ZQScriptClient* client) const {
    return client && pendingConnects.count(client->getClient()) != 0;
}

void ZQScriptApplication::onConnect(JSContext* cx, ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    if (!client || !message)
        return;
    ZQClientPtr clientRef(client);
    ZQMsgPtr connect(message);
    pendingConnects[client] = Pending{clientRef, connect};
    ZQScriptClient* wrapper = makeWrapper(client);
    if (!wrapper) {
        JS_ClearPendingException(cx);
        pendingConnects.erase(client);
        ZQAppInstance::rejectConnection(clientRef, connect, ZQAmfValue());
        return;
    }
    // Only flags the server sets itself let a client skip the script; nothing a peer sends does.
    if (client->internal) {
        acceptClient(wrapper);
        return;
    }
    JS::RootedValueVector args(cx);
    JS::RootedObject clientObject(cx, wrapper->object());
    if (!args.append(JS::ObjectValue(*clientObject)))
        throw ZQJSOutOfMemory(ZQString(u"Javascript : Out of memory"));
    try {
        ZQJSAmfSerializer reader(connect->data(), int(connect->length()), getEngine());
        for (int i = 0; i < 3; ++i)
            reader.skipValue();
        readArguments(&args, reader, connect->length());
        JS::RootedObject application(cx, getJSObject());
        JS::RootedValue result(cx);
        bool called = callFunctionByName(cx, application, "onConnect", args, &result);
        if (!called) {
            JS_ClearPendingException(cx);
            auto found = pendingConnects.find(client);
            if (found != pendingConnects.end()) {
                pendingConnects.erase(found);
                ZQAppInstance::rejectConnection(clientRef, connect, ZQAmfValue());
                retire(client);
            }
        } else if (result.isBoolean()) {
            if (result.toBoolean()) {
                acceptClient(wrapper);
            } else {
                JS::RootedValue reason(cx, JS::FalseValue());
                rejectClient(cx, wrapper, reason);
            }
        }
    } catch (...) {
        // A failure out of the handler still answers the client.
        auto found = pendingConnects.find(client);
        if (found != pendingConnects.end()) {
            pendingConnects.erase(found);
            ZQAppInstance::rejectConnection(clientRef, connect, ZQAmfValue());
        }
        deleteRetired();
        throw;
    }
    deleteRetired();
}

void ZQScriptApplication::acceptClient(ZQScriptClient* client) {
    if (!client || !client->getClient())
        return;
    auto found = pendingConnects.find(client->getClient());
    if (found == pendingConnects.end())
        return;
    Pending entry = found->second;
    pendingConnects.erase(found);
    addClient(client);
    if (instance)
        instance->acceptConnection(entry.client, entry.connect);
}

void ZQScriptApplication::rejectClient(JSContext* cx, ZQScriptClient* client, JS::HandleValue reason) {
    if (!client || !client->getClient())
        return;
    auto found = pendingConnects.find(client->getClient());
    if (found == pendingConnects.end())
        return;
    Pending entry = found->second;
    pendingConnects.erase(found);
    ZQAmfValue value = cx ? toAmfValue(getEngine(), reason) : ZQAmfValue();
    ZQAppInstance::rejectConnection(entry.client, entry.connect, value);
    // A refused client never reaches the script again, not even with its disconnect.
    retire(entry.client.get());
}

void ZQScriptApplication::addClient(ZQScriptClient* client) {
    if (!client || client->getId() >= 0)
        return;
    client->setId(count);
    clients[count] = client;
    count += 1;
}

void ZQScriptApplication::removeClient(ZQScriptClient* client) {
    if (!client)
        return;
    int32_t index = client->getId();
    if (index < 0 || index >= count)
        return;
    int32_t last = count - 1;
    if (index != last) {
        ZQScriptClient* moved = clients[last];
        clients[index] = moved;
        moved->setId(index);
    }
    clients.erase(last);
    count = last;
    client->setId(-1);
}

ZQScriptClient* ZQScriptApplication::clientAt(int32_t index) const {
    auto found = clients.find(index);
    return found == clients.end() ? nullptr : found->second;
}

void ZQScriptApplication::onDisconnect(JSContext* cx, ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    if (!client)
        return;
    pendingConnects.erase(client);
    auto found = wrappers.find(client);
    if (found == wrappers.end())
        return;
    ZQScriptClient* wrapper = found->second.get();
    removeClient(wrapper);
    try {
        if (!getEngine()->isHalted() && !client->internal && wrapper->object()) {
            JS::RootedValueArray<1> args(cx);
            args[0].setObject(*wrapper->object());
            JS::RootedObject application(cx, getJSObject());
            JS::RootedValue result(cx);
            if (!callFunctionByName(cx, application, "onDisconnect", args, &result))
                JS_ClearPendingException(cx);
        }
    } catch (...) {
        retire(client);
        deleteRetired();
        throw;
    }
    retire(client);
    deleteRetired();
}

void ZQScriptApplication::answerCall(JSContext* cx, const ZQClientPtr& client, double transactionId,
                                     const ZQMBString& method, uint32_t outcome, const ZQString& insert,
                                     JS::HandleValue result, bool outbound) {
    ZQAmfCommand reply;
    if (outcome == 0) {
        if (transactionId == 0)
            return;
        reply.setResult();
        ZQAmfValue tx;
        tx.setNumber(transactionId);
        reply.setTransactionId(tx);
        reply.addArg(toAmfValue(getEngine(), result));
    } else {
        ZQEventMessage message(ZQSeverityError, ZQ_CAT_JAVASCRIPT, outcome, insert);
        getEngine()->reportMessage(message);
        // A failed call to onStatus with nobody waiting for an answer is not answered: the status
        // would go straight back to where it came from.
        if (!outbound && transactionId == 0 && method.equalsIgnoreCase("onStatus"))
            return;
        if (transactionId == 0)
            reply.setName("onStatus");
        else
            reply.setError();
        ZQAmfValue tx;
        tx.setNumber(transactionId);
        reply.setTransactionId(tx);
        ZQMBString description = message.getText().toUtf8();
        reply.setStatus("error", "NetConnection.Call.Failed", description.c_str(), nullptr);
    }
    (void)cx;
    ZQMsgPtr out = reply.toMessage();
    if (out && client)
        client->sendMessage(out, int32_t(out->streamId()), int64_t(out->timestamp()), 0);
}

void ZQScriptApplication::onClientCall(JSContext* cx, ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    auto* messageBuffer = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    ZQScriptClient* wrapper = ZQScriptClient::fromClient(client);
    if (!client || !messageBuffer || !wrapper || messageBuffer->type() != 20)
        return;
    ZQClientPtr clientRef(client);
    ZQMsgPtr message(messageBuffer);
    ZQAmfCommand command(message);
    ZQMBString name(command.name.getString() ? command.name.getString() : "");
    if (name.equalsIgnoreCase("_result") || name.equalsIgnoreCase("_error")) {
        wrapper->onCallResult(name, message);
        deleteRetired();
        return;
    }
    if (routeToProxy(cx, name, command, clientRef)) {
        deleteRetired();
        return;
    }
    JS::RootedObject start(cx, wrapper->object());
    handleRemoteCall(cx, start, message, command, clientRef, false);
    deleteRetired();
}

void ZQScriptApplication::handleRemoteCall(JSContext* cx, JS::HandleObject start, const ZQMsgPtr& message,
                                           const ZQAmfCommand& command, const ZQClientPtr& replyTo, bool outbound) {
    static const char* const kOutboundReserved[] = {"addHeader", "call", "connect", "NetConnection", nullptr};
    const char* const* reservedNames = outbound ? kOutboundReserved : kClientReserved;
    ZQMBString name(command.name.getString() ? command.name.getString() : "");
    double tx = command.transactionId.type() == ZQAmfValue::Number ? command.transactionId.number() : 0;
    ZQString insert = printableLogText(name.c_str());
    JS::RootedValue result(cx);
    if (name.c_str()[0] == '/') {
        answerCall(cx, replyTo, tx, name, ZQ_MSG_INVALID_METHOD_NAME, insert, result, outbound);
        return;
    }
    // Path components at "." when there is one (clients only), else at "/"; empty ones are skipped.
    char separator = !outbound && std::strchr(name.c_str(), '.') ? '.' : '/';
    std::vector<ZQMBString> path;
    std::string current;
    for (const char* p = name.c_str();; ++p) {
        if (*p == separator || *p == 0) {
            if (!current.empty())
                path.push_back(ZQMBString(current.c_str()));
            current.clear();
            if (*p == 0)
                break;
        } else {
            current += *p;
        }
    }
    uint32_t outcome = 0;
    ZQMBString method = path.empty() ? name : path.back();
    JS::RootedValueVector args(cx);
    if (path.empty()) {
        outcome = ZQ_MSG_COMMAND_NAME_NOT_FOUND;
    } else {
        JS::RootedObject target(cx, start ? resolvePath(start, path) : nullptr);
        bool reserved = false;
        for (const char* const* r = reservedNames; *r; ++r)
            reserved = reserved || method.equalsIgnoreCase(*r);
        if (!target) {
            outcome = ZQ_MSG_METHOD_NOT_FOUND;
        } else if (reserved) {
            outcome = ZQ_MSG_RESERVED_PROPERTY;
            if (!outbound && method == ZQMBString("@getClientID") && replyTo) {
                outcome = 0;
                result.setNumber(double(replyTo->getId()));
            }
        } else {
            JS::RootedValue function(cx);
            if (!JS_GetProperty(cx, target, method.c_str(), &function)) {
                JS_ClearPendingException(cx);
                function.setUndefined();
            }
            ZQJSAmfSerializer reader(message->data(), int(message->length()), getEngine());
            for (int i = 0; i < 3; ++i)
                reader.skipValue();
            readArguments(&args, reader, message->length());
            // Callers from outside reach only what the script itself defined, never a native.
            if (!isScriptDefinedFunction(cx, function))
                outcome = ZQ_MSG_METHOD_NOT_FOUND;
            else
                outcome = callMethod(target, method.c_str(), args, nullptr, &result);
        }
    }
    // A status a remote server sends to an object without a handler of its own reaches the application.
    if (outbound && outcome == ZQ_MSG_METHOD_NOT_FOUND && method.equalsIgnoreCase("onStatus")) {
        if (!args.empty() && args[0].isObject()) {
            JS::RootedObject info(cx, &args[0].toObject());
            getEngine()->callOnStatus(info);
        }
        outcome = 0;
    }
    answerCall(cx, replyTo, tx, method, outcome, insert, result, outbound);
}

int32_t clientCollectionCount(void* table) {
    return static_cast<ZQScriptApplication*>(table)->clientCount();
}

JSObject* clientCollectionAt(void* table, int32_t index) {
    ZQScriptClient* client = static_cast<ZQScriptApplication*>(table)->clientAt(index);
    return client ? client->object() : nullptr;
}

bool ZQScriptApplication::clearStreams(const ZQString& path) {
    // The manager checks the path itself: it never leaves the instance's stream storage.
    ZQStreamManagerPtr manager = ZQScriptStream::managerOf(getEngine());
    bool removeFolders = true;
    return manager && manager->clearStreams(path, removeFolders);
}

bool ZQScriptApplication::registerProxy(JSContext* cx, const ZQMBString& name, const ZQMBString& remoteName,
                                        JS::HandleObject netConnection) {
    ZQScriptNetConnection* wrapper = ZQScriptNetConnection::fromObject(cx, netConnection);
    ZQNetConnection* connection = wrapper ? wrapper->connection() : nullptr;
    if (!connection || !connection->getScriptObject() || !wrapper->getJSObject())
        return false;
    ProxyEntry entry;
    entry.connection = ZQNetConnectionPtr(connection);
    entry.object = std::make_unique<JS::PersistentRootedObject>(cx, wrapper->getJSObject());
    entry.remoteName = remoteName;
    // A replaced entry lets go of its connection's object.
    proxies[std::string(name.c_str())] = std::move(entry);
    return true;
}

bool ZQScriptApplication::registerProxy(const ZQMBString& name, const ZQMBString& remoteName,
                                        const ZQClientPtr& client) {
    if (!client)
        return false;
    ProxyEntry entry;
    entry.client = client;
    entry.remoteName = remoteName;
    proxies[std::string(name.c_str())] = std::move(entry);
    return true;
}

bool ZQScriptApplication::unregisterProxy(const ZQMBString& name) {
    auto found = proxies.find(std::string(name.c_str()));
    if (found == proxies.end())
        return false;
    bool live = found->second.client || (found->second.connection && found->second.connection->getScriptObject());
    proxies.erase(found);
    return live;
}

bool ZQScriptApplication::forwardToProxy(JSContext* cx, const ZQAmfCommand& command, const ProxyEntry& entry,
                                         const ZQClientPtr& caller, bool& lost) {
    lost = false;
    ZQForwardResult sent = ZQForwardResult::kFailed;
    // Reading the arguments may run script (constructors of registered classes), which may change the table:
    // what the call needs is held here, not in the entry.
    ZQNetConnectionPtr connection = entry.connection;
    ZQClientPtr client = entry.client;
    ZQMBString remoteName = entry.remoteName;
    JS::RootedObject keep(cx, entry.object ? entry.object->get() : nullptr);
    if (connection) {
        auto* wrapper = static_cast<ZQScriptNetConnection*>(connection->getScriptObject());
        if (!wrapper) {
            // Nobody is left to carry the call: it is dropped without an answer.
            lost = true;
            return true;
        }
        sent = wrapper->forwardCall(remoteName, caller, command);
    } else if (ZQScriptClient* target = ZQScriptClient::fromClient(client.get())) {
        sent = target->forwardCall(remoteName, caller, command);
    }
    if (sent == ZQForwardResult::kSent)
        return true;
    ZQMBString name(command.name.getString() ? command.name.getString() : "");
    double tx = command.transactionId.type() == ZQAmfValue::Number ? command.transactionId.number() : 0;
    JS::RootedValue none(cx);
    if (sent == ZQForwardResult::kBusy) {
        // The proxy still works; only this call finds no room while the others wait for their answers.
        answerCall(cx, caller, tx, name, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQString(), none, false);
        return true;
    }
    answerCall(cx, caller, tx, name, ZQ_MSG_INVALID_PROXY_OBJECT, printableLogText(name.c_str()), none, false);
    return false;
}

bool ZQScriptApplication::routeToProxy(JSContext* cx, const ZQMBString& name, const ZQAmfCommand& command,
                                       const ZQClientPtr& caller) {
    // A name that starts with "/" is refused as a method name before any proxy is looked at.
    if (name.c_str()[0] == '/')
        return false;
    auto found = proxies.find(std::string(name.c_str()));
    if (found == proxies.end())
        return false;
    bool lost = false;
    if (!forwardToProxy(cx, command, found->second, caller, lost) || lost) {
        // The script may have changed the table meanwhile: look the name up again.
        auto again = proxies.find(std::string(name.c_str()));
        if (again != proxies.end())
            proxies.erase(again);
    }
    return true;
}
