#pragma once

// What the administration server reads of the main server it manages. It has no configuration of its own:
// the main server's registry key says where Server.xml lies, and Server.xml, Adaptor.xml and Vhost.xml say
// where to listen, which adaptor and virtual host a host name means and where the main server listens.
// Nothing is cached, so a change by the main server or the configuration editor shows at the next login.
// Everything here only reads.

#include "foundation/ZQString.h"

#include <cstdint>
#include <string>
#include <vector>

class ZQAdminConfigLookup {
public:
    static constexpr uint32_t kDefaultAdminPort = 1111;
    static constexpr const char16_t* kDefaultServiceName = u"Quillaro";
    static constexpr const char16_t* kDefaultAdaptor = u"_defaultRoot_";
    static constexpr const char16_t* kDefaultVHost = u"_defaultVHost_";

    // The key under which every installed main-server service has its subkey.
    static const char* productKey();

    // The managed service: "Quillaro" when its key exists, else the first installed service, else empty.
    static ZQString getServiceName();
    // True when the service has a key of its own (key names compare without case, as the registry does).
    static bool serviceExists(const ZQString& serviceName);
    // The Conf value (string types only) of the service's key; empty on any failure.
    static ZQString getConfigPath(const ZQString& serviceName);

    // Server.xml in the conf folder beside the program.
    static ZQString defaultServerXmlPath();
    // The Server.xml of a service: its Conf value, or the default path when that is empty.
    static ZQString locateServerXml(const ZQString& serviceName);

    // Server/AdminServer/HostPort of the managed server; false (host and port untouched) when no
    // Server.xml loads.
    static bool getAdminServerAddress(ZQString& host, uint32_t& port);
    // Server/ResourceLimits/LoginTimeout of the managed server as a bound in ms; false when no Server.xml
    // loads or the setting is missing or empty.
    static bool getLoginTimeoutMs(uint32_t& ms);
    // The admin listen address from a HostPort text: the text is trimmed; a ':' splits host and port
    // (atoi of the trimmed rest, when not empty); without ':' it is all host and the port is 1111.
    static void parseAdminHostPort(const ZQString& text, ZQString& host, uint32_t& port);

    // The port text / host text of the first HostPortList/HostPort of the adaptor's Adaptor.xml; empty when
    // the file is missing or unreadable (both logged), or the adaptor name cannot be a folder name.
    static ZQString getServerPort(const ZQString& configFolder, const ZQString& adaptorName);
    static ZQString getServerHost(const ZQString& configFolder, const ZQString& adaptorName);
    // Splits a HostPort text: host before the first ':' (trimmed), port after it up to the next ','
    // (trimmed; "1935" when the text has no ':').
    static void parseAdaptorHostPort(const ZQString& text, ZQString& host, ZQString& port);

    // The adaptor folder and virtual-host folder whose name or one of whose aliases equals the host name
    // ignoring case; the first in name order wins. False (outputs untouched) when nothing matches.
    static bool findVirtualHost(const ZQString& configFolder, const ZQString& hostName, ZQString& adaptorName,
                                ZQString& vhostName);

    // Tests point the program folder somewhere else; an empty text restores the real one.
    static void setProgramFolder(const ZQString& folder);
};
