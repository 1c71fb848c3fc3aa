#pragma once

#include "foundation/ZQString.h"

#include <cstdint>
#include <vector>

// Who asks for configuration access: the administrator behind a verified administration link.
struct ZQAdminCaller {
    uint32_t adminLevel = 0; // 1 server administrator; anything else a virtual-host administrator
    ZQString userName;
    ZQString adaptorName; // the adaptor and virtual host the administrator belongs to
    ZQString virtualHostName;
};

// A part of the server that it makes, starts and stops in a fixed order: an adaptor, an outbound
// connector or the resource monitor. Those live in their own modules; each registers a factory
// with the server (ZQServer::setAdaptorFactory and its siblings), and the server makes only
// what a factory exists for.
class ZQServerUnit {
public:
    virtual ~ZQServerUnit() = default;

    // Both have logged their reason when they return false.
    virtual bool start() = 0;
    virtual bool stop() = 0;

    // Called after an adaptor has started: registers the server's administration commands in
    // each of its virtual hosts.
    virtual void registerServerCommands() {}

    // An adaptor's share of the configuration paths that start with "Adaptor:<name>" (the rest
    // of the steps); false when it has no such value.
    virtual bool getConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, ZQString& out) {
        (void)caller;
        (void)steps;
        (void)out;
        return false;
    }
    virtual bool setConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps,
                                const ZQString& value) {
        (void)caller;
        (void)steps;
        (void)value;
        return false;
    }
};
