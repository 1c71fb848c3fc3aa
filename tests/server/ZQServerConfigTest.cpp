// Configuration access by path for administrators: scope rules and passwords.

#include "ServerTestSupport.h"

#include "foundation/ZQException.h"
#include "server/ZQServer.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

class NoUnit : public ZQServerUnit {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
};

const char* kConfig = R"(<Root>
    <Admin>
        <Server>
            <UserList>
                <User name="root"><Password encrypt="hash">$y$j9T$abc$def</Password><Allow>all</Allow></User>
            </UserList>
        </Server>
        <Adaptor name="a">
            <VirtualHost name="v">
                <UserList>
                    <User name="vadmin"><Password encrypt="true">c2VjcmV0</Password><Allow>all</Allow></User>
                    <User name="other"><Password>plain</Password><Allow>all</Allow></User>
                </UserList>
            </VirtualHost>
            <VirtualHost name="w">
                <UserList><User name="wadmin"><Password>x</Password></User></UserList>
            </VirtualHost>
            <VirtualHost name="bare"><Allow>all</Allow></VirtualHost>
        </Adaptor>
    </Admin>
</Root>
)";

class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZQ_EVENT_LOG", (dir_ / "events.log").c_str(), 1);
        writeFile(dir_ / "Server.xml", kConfig);
        writeFile(dir_ / "a/Adaptor.xml", "<Adaptor/>");
        setenv("ZQ_CONF_FILE", (dir_ / "Server.xml").c_str(), 1);
        ZQServer::setAdaptorFactory(
            [](const ZQString&, int32_t, const ZQString&) { return std::make_unique<NoUnit>(); });
        server_ = std::make_unique<ZQServer>();
        ASSERT_TRUE(server_->loadConfig());
        vadmin_.userName = u"vadmin";
        vadmin_.adaptorName = u"a";
        vadmin_.virtualHostName = u"v";
        root_.adminLevel = 1;
        root_.userName = u"root";
    }
    void TearDown() override {
        server_->release();
        server_.reset();
        ZQServer::setAdaptorFactory(nullptr);
        unsetenv("ZQ_CONF_FILE");
        unsetenv("ZQ_EVENT_LOG");
    }
    static std::vector<ZQString> path(std::initializer_list<const char16_t*> steps) {
        std::vector<ZQString> result;
        for (const char16_t* step : steps)
            result.emplace_back(step);
        return result;
    }
    std::string savedFile() { return readFile(dir_ / "Server.xml"); }

    TempDir dir_;
    std::unique_ptr<ZQServer> server_;
    ZQAdminCaller vadmin_;
    ZQAdminCaller root_;
};

} // namespace

TEST_F(ServerConfigTest, VirtualHostAdministratorScope) {
    struct Case {
        std::vector<ZQString> steps;
        bool read;
        bool passes;
    } cases[] = {
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v"}), true, true},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v"}), false, false},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList"}), true, true},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList"}), false, false},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:vadmin", u"Allow"}), false, true},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:vadmin"}), true, true},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:other", u"Allow"}), false, false},
        // Another adaptor or virtual host is out of scope, for reading too.
        {path({u"Admin", u"Adaptor:b", u"VirtualHost:v", u"UserList"}), true, false},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:w", u"UserList"}), true, false},
        {path({u"Admin", u"Adaptor:a", u"VirtualHost:w", u"UserList", u"User:vadmin", u"Allow"}), false, false},
        {path({u"Admin", u"Server", u"UserList"}), true, false},
        {path({u"Admin", u"Server"}), false, false},
        {path({u"Server", u"ResourceLimits"}), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.steps.back().toUtf8().c_str()) + (c.read ? " read" : " write"));
        if (c.passes)
            EXPECT_TRUE(ZQServer::checkAdminPath(vadmin_, c.steps, c.read));
        else
            EXPECT_THROW(ZQServer::checkAdminPath(vadmin_, c.steps, c.read), ZQInvalidAdminPriv);
        EXPECT_TRUE(ZQServer::checkAdminPath(root_, c.steps, c.read));
    }
}

TEST_F(ServerConfigTest, AnswersNeverCarryPasswords) {
    ZQString out;
    ASSERT_TRUE(server_->getConfigValue(root_, path({u"Admin"}), out));
    std::string text = out.toUtf8().c_str();
    EXPECT_TRUE(contains(text, "root")) << text;
    EXPECT_FALSE(contains(text, "Password")) << text;
    EXPECT_FALSE(contains(text, "c2VjcmV0"));

    ASSERT_TRUE(server_->getConfigValue(vadmin_, path({u"Admin", u"Adaptor:a", u"VirtualHost:v"}), out));
    text = out.toUtf8().c_str();
    EXPECT_TRUE(contains(text, "vadmin") && contains(text, "other")) << text;
    EXPECT_FALSE(contains(text, "Password") || contains(text, "Allow")) << text;

    ASSERT_TRUE(server_->getConfigValue(vadmin_, path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList"}), out));
    EXPECT_FALSE(contains(out.toUtf8().c_str(), "Password"));

    EXPECT_FALSE(server_->getConfigValue(root_, path({u"Admin", u"Adaptor:a", u"VirtualHost:bare"}), out));
    EXPECT_FALSE(
        server_->getConfigValue(root_, path({u"Admin", u"Server", u"UserList", u"User:root", u"Password"}), out));
    EXPECT_FALSE(server_->getConfigValue(root_, path({u"Admin", u"Nothing"}), out));
    ASSERT_TRUE(server_->getConfigValue(
        vadmin_, path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:vadmin", u"Allow"}), out));
    EXPECT_EQ(out, u"all");
}

TEST_F(ServerConfigTest, WritesAreScopedSavedAndNeverPasswords) {
    auto own = path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:vadmin", u"Allow"});
    ASSERT_TRUE(server_->setConfigValue(vadmin_, own, u"127.0.0.1"));
    std::string saved = savedFile();
    EXPECT_TRUE(contains(saved, "<Allow>127.0.0.1</Allow>")) << saved;

    EXPECT_FALSE(server_->setConfigValue(
        vadmin_, path({u"Admin", u"Adaptor:a", u"VirtualHost:v", u"UserList", u"User:vadmin", u"Password"}), u"x"));
    EXPECT_FALSE(server_->setConfigValue(root_, path({u"Admin", u"Server", u"UserList", u"User:root"}),
                                         u"<Password>plain</Password>"));
    EXPECT_THROW(
        server_->setConfigValue(
            vadmin_, path({u"Admin", u"Adaptor:a", u"VirtualHost:w", u"UserList", u"User:vadmin", u"Allow"}), u"all"),
        ZQInvalidAdminPriv);
    EXPECT_EQ(savedFile(), saved);
    EXPECT_FALSE(server_->setConfigValue(root_, {}, u"x"));
}
