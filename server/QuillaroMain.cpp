#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "platform/PlatformSocket.h"
#include "scripting/ZQScriptServices.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQConnectHandler.h"
#include "server/ZQOutboundServices.h"
#include "server/ZQResourceMonitor.h"
#include "server/ZQServer.h"
#include "server/ZQService.h"
#include "server/ZQSharedObjectServices.h"
#include "server/ZQStreamServices.h"
#include "server/ZQVirtualHostEntry.h"
#include "server/ZQVirtualHostList.h"
#include "server/admin/ZQAdminServerCommands.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Descriptors a server needs beside its clients' sockets: listeners, the reactors' own, recorded
// streams and configuration files being written.
constexpr uint64_t kDescriptorReserve = 64;

// Connections that the virtual hosts made so far allow, summed over the hosts that set a limit.
std::atomic<uint64_t> g_connectionsAsked{0};
std::atomic<bool> g_fileLimitReported{false};

void checkFileLimit(ZQAdaptor& adaptor) {
    auto* source = dynamic_cast<ZQVirtualHostSource*>(&adaptor.hosts());
    ZQVirtualHostList* list = source ? source->virtualHostList() : nullptr;
    if (!list)
        return;
    uint64_t asked = 0;
    for (size_t i = 0; i < list->size(); ++i) {
        ZQVirtualHostEntry* entry = list->getEntry(static_cast<int32_t>(i));
        ZQResourceLimitsPtr limits = entry ? entry->getLimits() : ZQResourceLimitsPtr();
        int32_t most = limits ? limits->getMaxConnections() : -1;
        if (most > 0)
            asked += static_cast<uint64_t>(most);
    }
    uint64_t total = g_connectionsAsked += asked;
    if (total == 0)
        return;
    // The limit was raised to the hard limit when the program started; this reads it back.
    uint64_t limit = platformRaiseFileLimit();
    if (limit == 0 || limit >= total + kDescriptorReserve || g_fileLimitReported.exchange(true))
        return;
    ZQWarningMessage message(ZQ_CAT_SERVICE, ZQ_MSG_FILE_LIMIT_BELOW_CONNECTIONS, ZQString::fromLong(long(limit)),
                             ZQString::fromLong(long(total)));
    ZQLogger::instance()->report(message);
    std::fprintf(stderr, "%s\n", message.getText().toUtf8().c_str());
}

// The program's adaptor: the library's adaptor, which also enters the server's administration
// commands in each of its virtual hosts once it has started.
class QuillaroAdaptor : public ZQAdaptor {
public:
    using ZQAdaptor::ZQAdaptor;

    void registerServerCommands() override {
        for (ZQAdminCommandTable* table : hosts().adminTables())
            if (table)
                registerServerAdminCommands(*table, serverAdminControl());
    }
};

std::unique_ptr<ZQServerUnit> makeAdaptor(const ZQString& name, int32_t id, const ZQString& folder) {
    auto adaptor = std::make_unique<QuillaroAdaptor>(name, id, folder);
    checkFileLimit(*adaptor);
    return adaptor;
}

// The parts that live in their own modules are made through makers the server is handed here,
// before anything is read.
void installServerParts() {
    installAdminCommandHandlers();
    ZQAdaptorVirtualHosts::install();
    ZQServer::setAdaptorFactory(&makeAdaptor);
    ZQResourceMonitor::install();
    installStreamServices();
    installSharedObjectServices();
    installOutboundServices();
    // Administration links are accepted only for the administrators of Server.xml.
    ZQConnectHandler::useServerAdministrators();
    installScriptServices();
}

std::unique_ptr<ZQServerLifecycle> createQuillaroServer() {
    return std::make_unique<ZQServer>();
}

const ZQServiceIdentity kQuillaro = {
    u"Quillaro",
    u"Quillaro Media Server",
    u"Velmora Quillaro Media Server",
    "1.0",
    "d460",
    "Real-time media and messaging server.",
    u"QuillaroAdmin",
    u"Software\\Velmora\\Quillaro Media Server\\1",
    u"Quillaro",
    createQuillaroServer,
};

} // namespace

int main(int argc, char** argv) {
    // Descriptors first: every client holds one, and the default soft limit is far too low.
    platformRaiseFileLimit();
    installServerParts();
    zqServiceMain(kQuillaro, argc, argv);
}
