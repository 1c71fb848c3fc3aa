#include "net/ZQOutboundEnvironment.h"

#include <atomic>

namespace {
std::atomic<ZQOutboundEnvironment*> g_environment{nullptr};
}

void setOutboundEnvironment(ZQOutboundEnvironment* environment) {
    g_environment = environment;
}

ZQOutboundEnvironment* getOutboundEnvironment() {
    return g_environment.load();
}
