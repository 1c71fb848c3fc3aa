#include "server/ZQHostNameCache.h"

#include "foundation/ZQWideChar.h"

ZQString ZQSystemHostNameResolver::fullNameOf(const ZQString& host) {
    if (isDottedAddress(host))
        return reverseLookup(host);
    ZQString address = lookupAddress(host);
    if (address.isEmpty())
        return ZQString();
    return reverseLookup(address);
}

bool ZQHostNameCache::IgnoreCase::operator()(const ZQString& a, const ZQString& b) const {
    return zqWcsicmp(a.c_str(), b.c_str()) < 0;
}

ZQHostNameCache::ZQHostNameCache(std::shared_ptr<ZQHostNameResolver> resolver)
    : m_resolver(resolver ? std::move(resolver) : std::make_shared<ZQSystemHostNameResolver>()) {
    ZQString seeded;
    resolveFullName(seeded, u"localhost", ZQString());
    resolveFullName(seeded, u"127.0.0.1", ZQString());
}

ZQString& ZQHostNameCache::resolveFullName(ZQString& out, const ZQString& host, const ZQString& suffix) {
    if (host.isEmpty()) {
        out.clear();
        return out;
    }
    if (!registrableDomain(host).isEmpty()) {
        // The name already carries its domain.
        out = host;
        out.toLowerCase();
        return out;
    }
    {
        ZQLockGuard guard(m_lock);
        auto found = m_names.find(host);
        if (found != m_names.end()) {
            out = found->second;
            return out;
        }
    }
    ZQString full = m_resolver->fullNameOf(host);
    if (!full.isEmpty() && registrableDomain(full).isEmpty() && !suffix.isEmpty())
        full = full + u"." + suffix;
    if (!full.isEmpty()) {
        full.toLowerCase();
        ZQLockGuard guard(m_lock);
        if (m_names.size() >= kMaxEntries && m_names.find(host) == m_names.end())
            m_names.erase(m_names.begin());
        m_names[host] = full;
    }
    out = full;
    return out;
}

size_t ZQHostNameCache::size() const {
    ZQLockGuard guard(m_lock);
    return m_names.size();
}
