#include "adminserver/ZQAdminConfigLookup.h"

#include "tests/adminserver/AdminTestTree.h"

#include <gtest/gtest.h>

using adminbtest::AdminTestTree;
using adminbtest::utf8;

namespace {

const char* const kAdaptorXml = "<Adaptor><HostPortList><HostPort>:19350</HostPort></HostPortList></Adaptor>";

TEST(ZQAdminConfigLookupTest, PicksTheManagedServiceFromTheRegistry) {
    {
        AdminTestTree tree;
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getServiceName()), "");
    }
    {
        AdminTestTree tree;
        tree.registerService("Alpha", "");
        tree.registerService("Quillaro", "");
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getServiceName()), "Quillaro");
    }
    {
        AdminTestTree tree;
        tree.registerService("Beta", "");
        tree.registerService("Alpha", "");
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getServiceName()), "Alpha");
    }
}

TEST(ZQAdminConfigLookupTest, FindsTheServiceKeyWhateverItsSpelling) {
    // The registry ignores case; the file-backed store keeps each spelling as its own folder.
    const char* const products[] = {"Software\\Velmora\\Quillaro Media Server\\1",
                                    "SOFTWARE\\Velmora\\Quillaro Media Server\\1",
                                    "software\\VELMORA\\quillaro media server\\1"};
    for (const char* product : products) {
        AdminTestTree tree;
        tree.registerService("Quillaro", "/srv/q/conf/Server.xml", product);
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getServiceName()), "Quillaro") << product;
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"Quillaro")), "/srv/q/conf/Server.xml") << product;
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"QUILLARO")), "/srv/q/conf/Server.xml") << product;
        EXPECT_TRUE(ZQAdminConfigLookup::serviceExists(u"quillaro")) << product;
    }
}

TEST(ZQAdminConfigLookupTest, ConfigPathFallsBackToTheProgramFolder) {
    AdminTestTree tree;
    tree.registerService("Quillaro", "1234", "Software\\Velmora\\Quillaro Media Server\\1", platform::kRegDword);
    tree.registerService("Alpha", "C:\\q\\conf\\Server.xml");
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"Quillaro")), "");
    EXPECT_EQ(utf8(ZQAdminConfigLookup::locateServerXml(u"Quillaro")), tree.path("prog/conf/Server.xml"));
    // Backslashes in a stored path are read as folder separators.
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"Alpha")), "C:/q/conf/Server.xml");
    // Names that cannot be a registry key find nothing rather than another key.
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"..")), "");
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getConfigPath(u"Quillaro\\..\\Alpha")), "");
    EXPECT_FALSE(ZQAdminConfigLookup::serviceExists(u"Ghost"));
}

TEST(ZQAdminConfigLookupTest, ParsesTheAdminListenAddress) {
    struct Case {
        const char16_t* text;
        const char* host;
        uint32_t port;
    } cases[] = {
        {u"10.0.0.5:1112", "10.0.0.5", 1112},
        {u":1111", "", 1111},
        {u"1112", "1112", 1111},
        {u"host:", "host", 1111},
        {u"  10.0.0.5 :  1113  ", "10.0.0.5 ", 1113},
        {u"h:abc", "h", 0},
        {u"h:99999", "h", 1111},
        {u"", "", 1111},
    };
    for (const Case& c : cases) {
        ZQString host;
        uint32_t port = 7;
        ZQAdminConfigLookup::parseAdminHostPort(c.text, host, port);
        EXPECT_EQ(utf8(host), c.host) << utf8(c.text);
        EXPECT_EQ(port, c.port) << utf8(c.text);
    }
}

TEST(ZQAdminConfigLookupTest, ReadsTheAdminAddressFromServerXml) {
    AdminTestTree tree;
    ZQString host;
    uint32_t port = 1111;
    EXPECT_FALSE(ZQAdminConfigLookup::getAdminServerAddress(host, port));

    tree.write("prog/conf/Server.xml", "<Root><Server/></Root>");
    EXPECT_TRUE(ZQAdminConfigLookup::getAdminServerAddress(host, port));
    EXPECT_EQ(utf8(host), "");
    EXPECT_EQ(port, 1111u);

    // Conf names a file that is missing: the default file is used.
    tree.registerService("Quillaro", tree.path("nowhere/Server.xml"));
    tree.write("prog/conf/Server.xml",
               "<Root><Server><AdminServer><HostPort>127.0.0.1:2222</HostPort></AdminServer></Server></Root>");
    EXPECT_TRUE(ZQAdminConfigLookup::getAdminServerAddress(host, port));
    EXPECT_EQ(utf8(host), "127.0.0.1");
    EXPECT_EQ(port, 2222u);

    tree.write("prog/conf/Server.xml", "<Root><Server>");
    host = u"kept";
    port = 5;
    EXPECT_FALSE(ZQAdminConfigLookup::getAdminServerAddress(host, port));
    EXPECT_EQ(utf8(host), "kept");
    EXPECT_EQ(port, 5u);
}

TEST(ZQAdminConfigLookupTest, TakesTheLoginBoundOfTheMainServer) {
    AdminTestTree tree;
    struct Case {
        const char* setting;
        bool found;
        uint32_t ms;
    } cases[] = {
        {"", false, 0},
        {"<LoginTimeout></LoginTimeout>", false, 0},
        {"<LoginTimeout>12</LoginTimeout>", true, 12000},
        {"<LoginTimeout>0</LoginTimeout>", true, 0},
        {"<LoginTimeout>-3</LoginTimeout>", true, 0},
        {"<LoginTimeout>999999</LoginTimeout>", true, 86400000},
    };
    for (const Case& c : cases) {
        tree.write("prog/conf/Server.xml",
                   std::string("<Root><Server><ResourceLimits>") + c.setting + "</ResourceLimits></Server></Root>");
        uint32_t ms = 7;
        EXPECT_EQ(ZQAdminConfigLookup::getLoginTimeoutMs(ms), c.found) << c.setting;
        EXPECT_EQ(ms, c.found ? c.ms : 7u) << c.setting;
    }
}

TEST(ZQAdminConfigLookupTest, ParsesTheMainServerAdaptorAddress) {
    struct Case {
        const char16_t* text;
        const char* host;
        const char* port;
    } cases[] = {
        {u"hostA:1936,1937", "hostA", "1936"},
        {u"1936", "", "1935"},
        {u":1935", "", "1935"},
        {u" h : 1940 ", "h", "1940"},
        {u":", "", ""},
        {u":,1937", "", ""},
        {u"", "", "1935"},
    };
    for (const Case& c : cases) {
        ZQString host;
        ZQString port;
        ZQAdminConfigLookup::parseAdaptorHostPort(c.text, host, port);
        EXPECT_EQ(utf8(host), c.host) << utf8(c.text);
        EXPECT_EQ(utf8(port), c.port) << utf8(c.text);
    }
}

TEST(ZQAdminConfigLookupTest, ReadsTheAdaptorFileAndRefusesNamesThatLeaveTheFolder) {
    AdminTestTree tree;
    tree.write("conf/_defaultRoot_/Adaptor.xml",
               "<Adaptor><HostPortList><HostPort>hostA:1936,1937</HostPort></HostPortList></Adaptor>");
    tree.write("conf/bad/Adaptor.xml", "<Adaptor>");
    tree.write("elsewhere/Adaptor.xml", kAdaptorXml);
    tree.mkdir("conf/empty");
    ZQString conf = tree.zpath("conf");

    EXPECT_EQ(utf8(ZQAdminConfigLookup::getServerPort(conf, u"_defaultRoot_")), "1936");
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getServerHost(conf, u"_defaultRoot_")), "hostA");

    EXPECT_EQ(utf8(ZQAdminConfigLookup::getServerPort(conf, u"empty")), "");
    EXPECT_NE(tree.events().find("0xc0000460"), std::string::npos);
    EXPECT_EQ(utf8(ZQAdminConfigLookup::getServerHost(conf, u"bad")), "");
    EXPECT_NE(tree.events().find("0xc0000461"), std::string::npos);

    // A client-chosen adaptor name never reaches an Adaptor.xml outside the configuration folder.
    for (const char16_t* name : {u"../elsewhere", u"..", u"", u".", u"a/../../elsewhere", u"bad\nname"}) {
        EXPECT_EQ(utf8(ZQAdminConfigLookup::getServerPort(conf, name)), "") << utf8(name);
    }
    EXPECT_EQ(tree.events().find("bad\nname"), std::string::npos);
}

TEST(ZQAdminConfigLookupTest, FindsTheVirtualHostByFolderOrAlias) {
    AdminTestTree tree;
    // "a1" has no Adaptor.xml, so its folder named like the host never matches.
    tree.mkdir("conf/a1/studioa");
    tree.write("conf/b2/Adaptor.xml", kAdaptorXml);
    tree.write("conf/b2/alpha/Vhost.xml",
               "<VirtualHost><AliasList><Alias> StudioB </Alias><Alias>  studioa  </Alias></AliasList></VirtualHost>");
    tree.mkdir("conf/b2/studioa");
    tree.write("conf/c3/Adaptor.xml", kAdaptorXml);
    tree.mkdir("conf/c3/studioc");
    tree.write("conf/c3/zed/Vhost.xml", "<VirtualHost><AliasList><Alias>zed-alias</Alias></AliasList></VirtualHost>");
    tree.write("conf/c3/broken/Vhost.xml", "<VirtualHost>");
    ZQString conf = tree.zpath("conf");

    struct Case {
        const char16_t* host;
        bool found;
        const char* adaptor;
        const char* vhost;
    } cases[] = {
        // alpha's alias is listed before the folder named studioa, so it wins.
        {u"StudioA", true, "b2", "alpha"}, {u"STUDIOB", true, "b2", "alpha"}, {u"studioc", true, "c3", "studioc"},
        {u"ZED-ALIAS", true, "c3", "zed"}, {u"Broken", true, "c3", "broken"}, {u"nobody", false, "", ""},
    };
    for (const Case& c : cases) {
        ZQString adaptor;
        ZQString vhost;
        EXPECT_EQ(ZQAdminConfigLookup::findVirtualHost(conf, c.host, adaptor, vhost), c.found) << utf8(c.host);
        EXPECT_EQ(utf8(adaptor), c.adaptor) << utf8(c.host);
        EXPECT_EQ(utf8(vhost), c.vhost) << utf8(c.host);
    }
}

} // namespace
