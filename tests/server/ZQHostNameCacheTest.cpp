#include "server/ZQHostNameCache.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace {

class FakeResolver : public ZQHostNameResolver {
public:
    ZQString fullNameOf(const ZQString& host) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string key = host.toUtf8().c_str();
        asked.push_back(key);
        auto found = names.find(key);
        if (found != names.end())
            return ZQString(found->second.c_str());
        if (key.rfind("bulk", 0) == 0)
            return ZQString(key.c_str());
        return ZQString();
    }
    std::mutex mutex;
    std::map<std::string, std::string> names{
        {"localhost", "localhost"}, {"box", "Box"}, {"10.1.2.3", "Mail.Example.Org"}};
    std::vector<std::string> asked;
};

} // namespace

TEST(HostNameCache, ResolvesOncePerNameAndNeverCachesFailures) {
    auto resolver = std::make_shared<FakeResolver>();
    ZQHostNameCache cache(resolver);
    EXPECT_EQ(resolver->asked, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    EXPECT_EQ(cache.size(), 1u);
    resolver->asked.clear();

    ZQString out;
    // A name with its domain is only lower-cased.
    EXPECT_EQ(cache.resolveFullName(out, u"WWW.Example.COM", u"x.org"), u"www.example.com");
    EXPECT_TRUE(resolver->asked.empty());

    // A bare answer gets the suffix, and the name is cached without regard to case.
    EXPECT_EQ(cache.resolveFullName(out, u"box", u"Corp.Example.com"), u"box.corp.example.com");
    EXPECT_EQ(cache.resolveFullName(out, u"BOX", u"other.com"), u"box.corp.example.com");
    EXPECT_EQ(resolver->asked, std::vector<std::string>{"box"});

    EXPECT_EQ(cache.resolveFullName(out, u"10.1.2.3", u"corp.com"), u"mail.example.org");

    // A name that does not resolve is asked again every time.
    resolver->asked.clear();
    EXPECT_EQ(cache.resolveFullName(out, u"ghost", u"corp.com"), u"");
    EXPECT_EQ(cache.resolveFullName(out, u"ghost", u"corp.com"), u"");
    EXPECT_EQ(resolver->asked.size(), 2u);
    EXPECT_EQ(cache.resolveFullName(out, u"", u"corp.com"), u"");
    EXPECT_EQ(cache.size(), 3u);
}

TEST(HostNameCache, StaysBounded) {
    auto resolver = std::make_shared<FakeResolver>();
    ZQHostNameCache cache(resolver);
    ZQString out;
    for (size_t i = 0; i < ZQHostNameCache::kMaxEntries + 50; ++i)
        cache.resolveFullName(out, ZQString(("bulk" + std::to_string(i)).c_str()), ZQString());
    EXPECT_EQ(cache.size(), ZQHostNameCache::kMaxEntries);
    EXPECT_EQ(cache.resolveFullName(out, u"bulk7", ZQString()), u"bulk7");
}
