#include "server/ZQVirtualDirectoryMap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZQVirtualDirectoryMapPtr mapFrom(const std::string& streams) {
    ZQXmlElementPtr element =
        ZQXmlElement::parse(ZQString(("<VirtualDirectory>" + streams + "</VirtualDirectory>").c_str()));
    EXPECT_TRUE(element);
    return ZQVirtualDirectoryMapPtr(new ZQVirtualDirectoryMap(element, u"Streams"));
}

std::string resolve(const ZQVirtualDirectoryMapPtr& map, const char* path) {
    return map->resolve(ZQString(path)).toUtf8().c_str();
}

TEST(VirtualDirectoryMapTest, ReadsEntries) {
    // Blanks around the whole text go, blanks after the ';' stay.
    auto map = mapFrom("<Streams>  low ;  /data/low  </Streams>"
                       "<Streams>nosemicolon</Streams><Streams>;/x</Streams><Streams>/;/y</Streams>"
                       "<Streams>trail/;/data/trail</Streams>"
                       "<Streams>Same;/first</Streams><Streams>sAME;/second</Streams>");
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(resolve(map, "low/a.qmr"), "  /data/low/a.qmr");
    EXPECT_EQ(resolve(map, "trail/a"), "/data/trail/a");
    EXPECT_EQ(resolve(map, "same/a"), "/second/a");
}

TEST(VirtualDirectoryMapTest, ResolvesTheLongestLeadingDirectory) {
    auto map = mapFrom("<Streams>a/b;/phys</Streams><Streams>a;/short</Streams><Streams>e;</Streams>");
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"a/b/c/file", "/phys/c/file"},
        {"a/b/file", "/phys/file"},
        {"a/x/y/file", "/short/x/y/file"},
        {"z/b/c/file", ""},
        {"file", ""},
        {"e/k/file", "k/file"},
        {"A/B/file", "/phys/file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve(map, c.path), c.want) << c.path;
}

TEST(VirtualDirectoryMapTest, EmptyElementMapsNothing) {
    ZQVirtualDirectoryMapPtr map(new ZQVirtualDirectoryMap(ZQXmlElementPtr(), u"Streams"));
    EXPECT_EQ(map->size(), 0u);
    EXPECT_EQ(resolve(map, "a/b"), "");
}

} // namespace
