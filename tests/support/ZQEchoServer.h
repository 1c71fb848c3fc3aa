#pragma once

// An echo server over the completion-port classes, shared by the networking tests and the echo
// benchmark: every byte a peer sends comes back. It also watches the rules the port must keep:
// at most one read in flight per socket, and every write completing with all of its bytes.

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQAsyncIO.h"
#include "net/ZQConnection.h"
#include "net/ZQProtocolAdaptor.h"

struct ZQEchoStats {
    std::atomic<int> liveClients{0};
    std::atomic<int> maxReadsInFlight{0};
    std::atomic<int> shortWrites{0};
    std::atomic<uint64_t> bytesEchoed{0};
    std::atomic<int> disconnects{0};
};

class ZQEchoClient : public ZQRefObject {
public:
    ZQEchoClient(ZQConnection* c, ZQEchoStats& s) : connection(c), stats(s) { stats.liveClients.fetch_add(1); }
    ~ZQEchoClient() override {
        delete connection;
        stats.liveClients.fetch_sub(1);
    }

    ZQConnection* connection;
    ZQEchoStats& stats;
    ZQLock lock; // guards everything below
    bool connected = true;
    bool writing = false;
    std::vector<char> pending;
    std::vector<char> inFlight;
    std::atomic<int> readsInFlight{0};
    char page[4096];

    // Under lock: hands the pending bytes to the socket when no write is in flight.
    bool startWrite() {
        if (writing || pending.empty())
            return true;
        inFlight.swap(pending);
        pending.clear();
        writing = true;
        if (!connection->writeAsync(inFlight.data(), uint32_t(inFlight.size()))) {
            writing = false;
            connected = false;
            return false;
        }
        return true;
    }
};

using ZQEchoClientPtr = ZQRefPtr<ZQEchoClient>;

template <class Base> class ZQEchoCore : public Base {
public:
    template <class... Args> explicit ZQEchoCore(Args&&... args) : Base(std::forward<Args>(args)...) {}

    ZQEchoStats stats;
    ZQXmlElementPtr config;

    static ZQEchoClient* echo(const ZQRefObjectPtr& c) { return static_cast<ZQEchoClient*>(c.get()); }

    bool disconnect(const ZQRefObjectPtr& c) override {
        ZQEchoClient* client = echo(c);
        bool was;
        {
            ZQLockGuard guard(client->lock);
            was = client->connection->hasSocket();
            client->connected = false;
            client->connection->closeSocket();
            client->connection->detach();
        }
        ZQEchoClientPtr keep;
        {
            ZQLockGuard guard(clientsLock_);
            auto it = clients_.find(client);
            if (it != clients_.end()) {
                keep = it->second;
                clients_.erase(it);
            }
        }
        if (was)
            stats.disconnects.fetch_add(1);
        return was;
    }

    bool readNext(const ZQRefObjectPtr& c) override {
        ZQEchoClient* client = echo(c);
        ZQLockGuard guard(client->lock);
        if (!client->connected)
            return false;
        int n = client->readsInFlight.fetch_add(1) + 1;
        int seen = stats.maxReadsInFlight.load();
        while (n > seen && !stats.maxReadsInFlight.compare_exchange_weak(seen, n)) {
        }
        if (!client->connection->readAsync(client->page, sizeof client->page)) {
            client->readsInFlight.fetch_sub(1);
            client->connected = false;
            return false;
        }
        return true;
    }

    bool writeNext(const ZQRefObjectPtr& c) override {
        ZQEchoClient* client = echo(c);
        ZQLockGuard guard(client->lock);
        return client->connected && client->startWrite();
    }

    void onInput(const ZQRefObjectPtr& c, uint32_t bytes) override {
        ZQEchoClient* client = echo(c);
        client->readsInFlight.fetch_sub(1);
        ZQLockGuard guard(client->lock);
        client->pending.insert(client->pending.end(), client->page, client->page + bytes);
        client->startWrite();
    }

    void onSent(const ZQRefObjectPtr& c, uint32_t bytes) override {
        ZQEchoClient* client = echo(c);
        ZQLockGuard guard(client->lock);
        if (bytes != client->inFlight.size())
            stats.shortWrites.fetch_add(1);
        stats.bytesEchoed.fetch_add(bytes);
        client->inFlight.clear();
        client->writing = false;
    }

    void getConfig(ZQXmlElementPtr& out) override { out = config; }

    // Makes the client of an accepted connection and keeps it until it is disconnected.
    ZQEchoClientPtr adoptConnection(ZQConnection* connection) {
        ZQEchoClientPtr client(new ZQEchoClient(connection, stats));
        {
            ZQLockGuard guard(clientsLock_);
            clients_[client.get()] = client;
        }
        connection->attach(ZQRefObjectPtr(client));
        return client;
    }

    void disconnectAll() {
        std::vector<ZQEchoClientPtr> all;
        {
            ZQLockGuard guard(clientsLock_);
            for (auto& entry : clients_)
                all.push_back(entry.second);
        }
        for (auto& c : all)
            disconnect(ZQRefObjectPtr(c));
    }

    int writesPending() {
        ZQLockGuard guard(clientsLock_);
        int n = 0;
        for (auto& entry : clients_)
            n += entry.first->connection->isWritePending() ? 1 : 0;
        return n;
    }

    size_t clientCount() {
        ZQLockGuard guard(clientsLock_);
        return clients_.size();
    }

private:
    ZQLock clientsLock_; // guards clients_
    std::map<ZQEchoClient*, ZQEchoClientPtr> clients_;
};

// The echo server as a bare completion-port owner: the test accepts and registers sockets itself.
class ZQEchoIO : public ZQEchoCore<ZQAsyncIO> {
public:
    void setProcessors(int n) { processorOverride_ = n; }
};

// The echo server as a listening endpoint on 127.0.0.1 (port 0: the system picks a free one).
class ZQEchoAdaptor : public ZQEchoCore<ZQProtocolAdaptor> {
public:
    ZQEchoAdaptor() : ZQEchoCore<ZQProtocolAdaptor>(ZQString(u"Echo"), ZQString(u"echo")) {}

    std::atomic<int> acceptAttempts{0};
    std::atomic<int> listenerFailures{0};
    int listenerCount = 1;

    bool onAccept(ZQConnection* connection) override {
        adoptConnection(connection);
        return true;
    }
    bool onRegistered(ZQConnection*) override { return true; }
    bool onStop() override {
        disconnectAll();
        return true;
    }
    void onListenerFailure() override { listenerFailures.fetch_add(1); }
    ZQHostNameLookup* hostCache() override {
        // Called once per accept attempt, which lets tests see whether the listener spins.
        acceptAttempts.fetch_add(1);
        return nullptr;
    }
    bool readListenAddresses() override {
        for (int i = 0; i < listenerCount; ++i) {
            ZQString error;
            if (ZQListener* l = createListener(ZQString(u"127.0.0.1"), 0, error))
                listeners_.push_back(l);
        }
        return !listeners_.empty();
    }
    uint16_t port(size_t i = 0) const { return listeners_.at(i)->bridge->localPort(); }
    void setProcessors(int n) { processorOverride_ = n; }
};
