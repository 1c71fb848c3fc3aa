#include "server/ZQServer.h"
#include "server/ZQService.h"

namespace {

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
    zqServiceMain(kQuillaro, argc, argv);
}
