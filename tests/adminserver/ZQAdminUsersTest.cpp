#include "adminserver/ZQAdminUsers.h"

#include "foundation/ZQPasswordHash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string utf8(const ZQString& text) {
    return std::string(text.toUtf8().c_str());
}

ZQXmlElementPtr serverXml() {
    std::string hashed = ZQPasswordHash::hash("hashpw");
    std::string xml = R"(<Root><Admin>
  <Server><UserList>
    <User name="root"><Password>rootpw</Password></User>
    <User name="b64"><Password encrypt="TRUE">c2VjcmV0</Password></User>
    <User name="hashed"><Password encrypt="hash">)" +
                      hashed + R"(</Password></User>
    <User name="raw64"><Password>c2VjcmV0</Password></User>
    <User name="dup"><Password>one</Password></User>
    <User name="dup"><Password>two</Password></User>
    <User name="empty"><Password></Password></User>
    <User name="nopass"></User>
    <User name="corrupt"><Password encrypt="true">A</Password></User>
    <User name="zerob64"><Password encrypt="true">AGFi</Password></User>
    <User name="Case"><Password>casepw</Password></User>
    <User name=""><Password>anon</Password></User>
  </UserList></Server>
  <Adaptor name="_defaultRoot_">
    <VirtualHost name="_defaultVHost_"><UserList>
      <User name="vh"><Password>vhpw</Password><Allow>10.1.2., HostA ,, all, 10.9.9.9</Allow></User>
      <User name="dup"><Password>two</Password></User>
      <User name="root"><Password>vhostroot</Password></User>
    </UserList></VirtualHost>
    <VirtualHost name="Studio"><UserList>
      <User name="st"><Password>stpw</Password><Deny>all</Deny></User>
    </UserList></VirtualHost>
  </Adaptor>
</Admin></Root>)";
    return ZQXmlElement::parse(ZQString(xml.c_str()));
}

TEST(ZQAdminUsersTest, AuthenticatesAgainstTheServerAndVirtualHostLists) {
    ZQXmlElementPtr root = serverXml();
    ASSERT_TRUE(root);
    struct Case {
        const char16_t* adaptor;
        const char16_t* vhost;
        const char16_t* user;
        const char16_t* password;
        bool authenticated;
        const char* scope; // "" server administrator, else the virtual host
    } cases[] = {
        {u"_defaultRoot_", u"_defaultVHost_", u"root", u"rootpw", true, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"root", u"wrong", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"root", u"", false, ""},
        // One name, two passwords, two scopes.
        {u"_defaultRoot_", u"_defaultVHost_", u"root", u"vhostroot", true, "_defaultVHost_"},
        {u"_defaultRoot_", u"_defaultVHost_", u"b64", u"secret", true, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"b64", u"c2VjcmV0", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"hashed", u"hashpw", true, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"hashed", u"hashpx", false, ""},
        // Base64 stored without encrypt="true" is compared as it stands.
        {u"_defaultRoot_", u"_defaultVHost_", u"raw64", u"c2VjcmV0", true, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"raw64", u"secret", false, ""},
        // Only the first User of a name counts in a list; the virtual host's list is still tried.
        {u"_defaultRoot_", u"_defaultVHost_", u"dup", u"one", true, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"dup", u"two", true, "_defaultVHost_"},
        {u"_defaultRoot_", u"Studio", u"dup", u"two", false, ""},
        // Stored passwords that are empty, missing or undecodable match nothing, not even an empty one.
        {u"_defaultRoot_", u"_defaultVHost_", u"empty", u"", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"nopass", u"", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"corrupt", u"", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"zerob64", u"", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"", u"anon", false, ""},
        // Names compare exactly, and so do the adaptor and virtual-host names.
        {u"_defaultRoot_", u"_defaultVHost_", u"case", u"casepw", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"Case", u"casepw", true, ""},
        {u"_defaultRoot_", u"studio", u"st", u"stpw", false, ""},
        {u"_defaultRoot_", u"Studio", u"st", u"stpw", true, "Studio"},
        {u"", u"Studio", u"st", u"stpw", false, ""},
        {u"_defaultRoot_", u"", u"st", u"stpw", false, ""},
        {u"_defaultRoot_", u"_defaultVHost_", u"vh", u"vhpw", true, "_defaultVHost_"},
    };
    for (const Case& c : cases) {
        ZQAdminUserPtr user = ZQAdminUsers::findAdminUser(root, c.adaptor, c.vhost, c.user, c.password);
        ASSERT_TRUE(user);
        SCOPED_TRACE(utf8(c.user) + "/" + utf8(c.password) + "@" + utf8(c.vhost));
        EXPECT_EQ(user->isAuthenticated(), c.authenticated);
        if (c.authenticated) {
            EXPECT_EQ(utf8(user->getVHost()), c.scope);
        }
        EXPECT_EQ(utf8(user->getName()), utf8(c.user));
        EXPECT_EQ(utf8(user->getPassword()), utf8(c.password));
    }
}

TEST(ZQAdminUsersTest, NoAdminElementRefusesEveryone) {
    ZQXmlElementPtr root = ZQXmlElement::parse(u"<Root><Server/></Root>");
    ASSERT_TRUE(root);
    EXPECT_FALSE(
        ZQAdminUsers::findAdminUser(root, u"_defaultRoot_", u"_defaultVHost_", u"root", u"rootpw")->isAuthenticated());
    EXPECT_FALSE(ZQAdminUsers::findAdminUser(ZQXmlElementPtr(), u"a", u"v", u"root", u"rootpw")->isAuthenticated());
}

TEST(ZQAdminUsersTest, AccessListsDecideByOrder) {
    struct Case {
        const char16_t* allow;
        const char16_t* deny;
        const char16_t* order;
        const char* peer;
        bool allowed;
    } cases[] = {
        {u"", u"", u"Deny,Allow", "10.0.0.1", true},
        {u"", u"all", u"Deny,Allow", "10.0.0.1", false},
        {u"", u"all", u"Allow,Deny", "10.0.0.1", false},
        {u"", u"all", u"Allow,Deny", "127.0.0.1", true},
        {u"10.1.2., HostA ,, all, 10.9.9.9", u"", u"Allow,Deny", "192.168.7.7", true},
        {u"10.1.2.", u"", u"Allow,Deny", "10.1.2.77", true},
        {u"10.1.2.", u"", u"Allow,Deny", "10.1.20.1", false},
        {u"10.1.2.", u"", u"Allow,Deny", "127.0.0.1", true},
        {u"10.1.2.", u"10.1.2.5", u"Deny,Allow", "10.1.2.5", true},
        {u"10.1.2.", u"10.1.2.5", u"Allow,Deny", "10.1.2.5", false},
        {u"", u"10.0.0.0.,10.0.0.9", u" deny , allow ", "10.0.0.9", false},
        {u"", u"10.0.0.9", u"", "10.0.0.8", true},
    };
    for (const Case& c : cases) {
        ZQAdminUserPtr user(new ZQAdminUser(u"u", u"p"));
        user->setAllowList(c.allow);
        user->setDenyList(c.deny);
        user->setOrder(c.order);
        EXPECT_EQ(user->isAllowed(ZQString(c.peer)), c.allowed)
            << utf8(c.allow) << " | " << utf8(c.deny) << " | " << utf8(c.order) << " | " << c.peer;
    }
}

TEST(ZQAdminUsersTest, ListsAndOrderAreNormalised) {
    ZQAdminUserPtr user(new ZQAdminUser(u"u", u"p"));
    user->setAllowList(u" 10.1.2., HostA ,, 10.9.9.9");
    ASSERT_EQ(user->getAllowList().size(), 4u);
    EXPECT_EQ(utf8(user->getAllowList()[1]), "hosta");
    EXPECT_EQ(utf8(user->getAllowList()[3]), "127.0.0.1");
    user->setAllowList(u"a, ALL, b");
    ASSERT_EQ(user->getAllowList().size(), 2u);
    EXPECT_EQ(utf8(user->getAllowList()[0]), "all");
    user->setDenyList(u"X,,y");
    ASSERT_EQ(user->getDenyList().size(), 2u);
    EXPECT_EQ(utf8(user->getDenyList()[0]), "x");

    struct Case {
        const char16_t* text;
        const char* order;
    } orders[] = {{u" allow , deny ", "AD"}, {u"allow deny", "DA"}, {u"Deny,Allow", "DA"}, {u"x,y", "DA"}};
    for (const Case& c : orders) {
        ZQAdminUserPtr fresh(new ZQAdminUser(u"u", u"p"));
        fresh->setOrder(c.text);
        EXPECT_EQ(utf8(fresh->getOrder()), c.order) << utf8(c.text);
    }
}

TEST(ZQAdminUsersTest, MatchFillsTheListsOfTheMatchedUserOnly) {
    ZQXmlElementPtr root = serverXml();
    ZQAdminUserPtr user = ZQAdminUsers::findAdminUser(root, u"_defaultRoot_", u"Studio", u"st", u"stpw");
    ASSERT_TRUE(user->isAuthenticated());
    EXPECT_TRUE(user->getAllowList().empty());
    ASSERT_EQ(user->getDenyList().size(), 1u);
    EXPECT_FALSE(user->isAllowed(ZQString("10.0.0.1")));
    EXPECT_TRUE(user->isAllowed(ZQString("127.0.0.1")));
    // A wrong password reads no lists.
    ZQAdminUserPtr refused = ZQAdminUsers::findAdminUser(root, u"_defaultRoot_", u"Studio", u"st", u"nope");
    EXPECT_FALSE(refused->isAuthenticated());
    EXPECT_TRUE(refused->getDenyList().empty());
}

} // namespace
