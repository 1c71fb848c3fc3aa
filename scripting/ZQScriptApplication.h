#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"
#include "scripting/ZQScriptObject.h"
#include "server/ZQClient.h"

#include <jsapi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ZQAmfCommand;
class ZQAppInstance;
class ZQScriptClient;
struct ZQAppEvent;

// The wrapper behind `application`: the Client objects of the instance's clients, the connects still
// waiting for the script's answer, the dense `application.clients` collection, and the handling of the
// client events (connect, disconnect, calls). Used on the engine's thread only; the engine deletes it
// before its context goes.
class ZQScriptApplication : public ZQScriptObject {
public:
    ZQScriptApplication(ZQJSEngine* engine, ZQAppInstance* instance);
    // Clients still pending are refused: nobody would answer them any more.
    ~ZQScriptApplication() override;

    // Puts the methods and the values (`name`, `server`, `clients`) on the application object's prototype.
    bool bind(JSContext* cx, JS::HandleObject application);
    JSString* nameString() const { return name ? name->get() : nullptr; }
    JSString* serverString() const { return server ? server->get() : nullptr; }
    JSObject* clientsObject() const { return collection ? collection->get() : nullptr; }

    // Events 5, 2 and 6.
    void onConnect(JSContext* cx, ZQAppEvent& event);
    void onDisconnect(JSContext* cx, ZQAppEvent& event);
    void onClientCall(JSContext* cx, ZQAppEvent& event);

    // A call from outside: the named method is looked up from start, called with the command's arguments
    // and answered to replyTo ("_result", "_error" or "onStatus"). Clients (outbound false) name paths
    // with "." or "/", and may ask "@getClientID"; a remote server over an outbound connection (outbound
    // true) names them with "/" only, and its status for an object without onStatus reaches
    // application.onStatus. Only functions the script defined can be reached.
    void handleRemoteCall(JSContext* cx, JS::HandleObject start, const ZQMsgPtr& message, const ZQAmfCommand& command,
                          const ZQClientPtr& replyTo, bool outbound);

    // Answer a pending client; nothing for a client that is not pending.
    void acceptClient(ZQScriptClient* client);
    void rejectClient(JSContext* cx, ZQScriptClient* client, JS::HandleValue reason);
    bool isPending(ZQScriptClient* client) const;

    // The Client wrapper of a client, made (with its Client object) when it has none; null when the
    // engine refuses. Outbound connections use it for their peer client, which never joins the collection.
    ZQScriptClient* makeWrapper(ZQClient* client);
    // Lets go of the client's wrapper once the current event is done (script code may still run inside
    // one of its methods); it leaves the collection at once.
    void retire(ZQClient* client);

    // application.clearStreams: the stored streams the path names, emptied folders removed.
    bool clearStreams(const ZQString& path);

    // The proxy table of application.registerProxy: calls of a registered name go to a NetConnection's
    // remote server, or to a client, as the remote name. registerProxy is false when the NetConnection
    // has no script object any more; unregisterProxy is true when a live entry was removed.
    bool registerProxy(JSContext* cx, const ZQMBString& name, const ZQMBString& remoteName,
                       JS::HandleObject netConnection);
    bool registerProxy(const ZQMBString& name, const ZQMBString& remoteName, const ZQClientPtr& client);
    bool unregisterProxy(const ZQMBString& name);
    bool hasProxy(const ZQMBString& name) const { return proxies.count(std::string(name.c_str())) != 0; }
    // A call of a registered name, from a client or from the remote server of an outbound connection
    // (caller is then that connection's client): forwarded, and the answer goes back to the caller under
    // its own transaction id. False when the name is no proxy and the call is for the script.
    bool routeToProxy(JSContext* cx, const ZQMBString& name, const ZQAmfCommand& command, const ZQClientPtr& caller);

    // The dense collection behind `application.clients`.
    void addClient(ZQScriptClient* client);
    void removeClient(ZQScriptClient* client);
    int32_t clientCount() const { return count; }
    ZQScriptClient* clientAt(int32_t index) const;

private:
    struct Pending {
        ZQClientPtr client;
        ZQMsgPtr connect;
    };
    // One registered proxy: a NetConnection (its script object kept alive by the table) or a client.
    struct ProxyEntry {
        ZQNetConnectionPtr connection;
        std::unique_ptr<JS::PersistentRootedObject> object;
        ZQClientPtr client;
        ZQMBString remoteName;
    };
    // Sends the call on; false when the proxy could not take it (the caller has then been answered).
    bool forwardToProxy(JSContext* cx, const ZQAmfCommand& command, const ProxyEntry& entry, const ZQClientPtr& caller,
                        bool& lost);
    void deleteRetired();
    void answerCall(JSContext* cx, const ZQClientPtr& client, double transactionId, const ZQMBString& method,
                    uint32_t outcome, const ZQString& insert, JS::HandleValue result, bool outbound);

    ZQAppInstance* instance;
    std::map<ZQClient*, std::unique_ptr<ZQScriptClient>> wrappers;
    std::vector<std::unique_ptr<ZQScriptClient>> retired;
    std::map<ZQClient*, Pending> pendingConnects;
    std::map<int32_t, ZQScriptClient*> clients;
    int32_t count = 0;
    std::unique_ptr<JS::PersistentRootedObject> collection;
    std::unique_ptr<JS::PersistentRootedString> name;
    std::unique_ptr<JS::PersistentRootedString> server;
    std::map<std::string, ProxyEntry> proxies; // names compared byte for byte
};
