#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "net/ZQCommBridge.h"

#include <map>
#include <memory>

// Finds the full name of a host name or dotted address; the cache's only road to the network, so
// tests can put a fake in its place.
class ZQHostNameResolver {
public:
    virtual ~ZQHostNameResolver() = default;
    // The name the address resolves to (for a host name: of its address), empty when unknown.
    virtual ZQString fullNameOf(const ZQString& host) = 0;
};

// The system's resolver: forward lookup of a name, then the reverse lookup of its address.
class ZQSystemHostNameResolver : public ZQHostNameResolver {
public:
    ZQString fullNameOf(const ZQString& host) override;
};

// The server's cache of fully qualified lower-case host names that the access checks use.
class ZQHostNameCache : public ZQHostNameLookup {
public:
    // Resolution of every new peer would grow the cache without end; past this many names the
    // oldest-sorted entry makes room.
    static constexpr size_t kMaxEntries = 4096;

    // Seeds "localhost" and "127.0.0.1". Without a resolver the system's is used.
    explicit ZQHostNameCache(std::shared_ptr<ZQHostNameResolver> resolver = nullptr);

    ZQString& resolveFullName(ZQString& out, const ZQString& host, const ZQString& suffix) override;
    size_t size() const;

private:
    struct IgnoreCase {
        bool operator()(const ZQString& a, const ZQString& b) const;
    };

    std::shared_ptr<ZQHostNameResolver> m_resolver;
    mutable ZQLock m_lock; // guards m_names; never held while resolving
    std::map<ZQString, ZQString, IgnoreCase> m_names;
};
