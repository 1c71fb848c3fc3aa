#include "adminserver/ZQAdminConfigLookup.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQLoginWatch.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRegistry.h"

#include <mutex>

namespace {

const char* const kProductSteps[] = {"Software", "Velmora", "Quillaro Media Server", "1"};

std::mutex g_programFolderMutex;
ZQString g_programFolder; // guarded by g_programFolderMutex; empty = the real program folder

std::string utf8(const ZQString& text) {
    return std::string(text.toUtf8().c_str());
}

bool equalsAsciiIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The registry ignores case in key names, the file-backed store does not: a key written as
// "SOFTWARE\..." by one installer and looked up as "Software\..." by us must still be found. Each step
// is tried as spelled, then against the parent's subkeys without case.
bool resolveKey(const std::vector<std::string>& steps, std::string& actual) {
    actual.clear();
    for (const std::string& step : steps) {
        if (!platform::isValidRegistryName(step))
            return false;
        std::string candidate = actual.empty() ? step : actual + "\\" + step;
        if (platform::regOpenKey(candidate) == platform::kErrorSuccess) {
            actual = candidate;
            continue;
        }
        bool found = false;
        std::string name;
        for (uint32_t i = 0; platform::regEnumKey(actual, i, name) == platform::kErrorSuccess; ++i) {
            if (equalsAsciiIgnoreCase(name, step)) {
                actual = actual.empty() ? name : actual + "\\" + name;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

std::vector<std::string> productSteps() {
    return std::vector<std::string>(std::begin(kProductSteps), std::end(kProductSteps));
}

bool resolveServiceKey(const ZQString& serviceName, std::string& key) {
    std::vector<std::string> steps = productSteps();
    steps.push_back(utf8(serviceName));
    return resolveKey(steps, key);
}

ZQString programFolder() {
    {
        std::lock_guard<std::mutex> guard(g_programFolderMutex);
        if (!g_programFolder.isEmpty())
            return g_programFolder;
    }
    return getModuleDirectory();
}

// Paths in log lines may carry names a client chose: control characters never reach the log.
ZQString printable(const ZQString& text) {
    ZQString out = text;
    bool clean = true;
    for (int i = 0; i < text.length(); ++i) {
        if (text.charAt(i) < 0x20 || text.charAt(i) == 0x7f) {
            clean = false;
            break;
        }
    }
    if (clean)
        return out;
    out.clear();
    for (int i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        out += (c < 0x20 || c == 0x7f) ? char16_t(u'?') : c;
    }
    return out;
}

void logAdmin(uint32_t messageId, const ZQString& path) {
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADMIN, messageId, printable(path)));
}

// The first HostPortList/HostPort text of an adaptor's Adaptor.xml; false when the file is missing or
// unreadable, or when the adaptor name cannot be a folder under the configuration folder.
bool readAdaptorHostPort(const ZQString& configFolder, const ZQString& adaptorName, ZQString& text) {
    ZQString folder;
    ZQString file;
    if (!joinNamePath(configFolder, adaptorName, folder, ZQNameKind::kFolder) ||
        !joinPath(folder, u"Adaptor.xml", file)) {
        ZQString shown = configFolder;
        shown += u"/";
        shown += adaptorName;
        shown += u"/Adaptor.xml";
        logAdmin(ZQ_MSG_CONFIGURATION_FILE_NOT_FOUND, shown);
        return false;
    }
    if (!fileExists(file)) {
        logAdmin(ZQ_MSG_CONFIGURATION_FILE_NOT_FOUND, file);
        return false;
    }
    ZQXmlElementPtr root = ZQXmlElement::loadFile(file);
    if (!root) {
        logAdmin(ZQ_MSG_INVALID_CONFIGURATION_FILE, file);
        return false;
    }
    text.clear();
    ZQXmlElementPtr list = root->findChild(u"HostPortList");
    ZQXmlElementPtr hostPort = list ? list->findChild(u"HostPort") : ZQXmlElementPtr();
    if (hostPort)
        text = hostPort->getText();
    return true;
}

} // namespace

const char* ZQAdminConfigLookup::productKey() {
    return "Software\\Velmora\\Quillaro Media Server\\1";
}

bool ZQAdminConfigLookup::serviceExists(const ZQString& serviceName) {
    std::string key;
    return !serviceName.isEmpty() && resolveServiceKey(serviceName, key);
}

ZQString ZQAdminConfigLookup::getServiceName() {
    if (serviceExists(kDefaultServiceName))
        return ZQString(kDefaultServiceName);
    std::string product;
    if (!resolveKey(productSteps(), product))
        return ZQString();
    std::string first;
    if (platform::regEnumKey(product, 0, first) != platform::kErrorSuccess)
        return ZQString();
    if (platform::regOpenKey(product + "\\" + first) != platform::kErrorSuccess)
        return ZQString();
    return ZQString(first.c_str());
}

ZQString ZQAdminConfigLookup::getConfigPath(const ZQString& serviceName) {
    std::string key;
    if (serviceName.isEmpty() || !resolveServiceKey(serviceName, key))
        return ZQString();
    uint32_t type = 0;
    std::string data;
    if (platform::regQueryValue(key, "Conf", type, data) != platform::kErrorSuccess)
        return ZQString();
    if (type != platform::kRegSz && type != platform::kRegExpandSz)
        return ZQString();
    // The value is read into a buffer of 1024 bytes; a longer one does not fit and is not used.
    if (data.size() > 1024)
        return ZQString();
    size_t nul = data.find('\0');
    if (nul != std::string::npos)
        data.resize(nul);
    ZQString path(data.c_str());
    toForwardSlashes(path);
    return path;
}

ZQString ZQAdminConfigLookup::defaultServerXmlPath() {
    ZQString conf;
    ZQString path;
    joinPath(programFolder(), u"conf", conf);
    joinPath(conf, u"Server.xml", path);
    return path;
}

ZQString ZQAdminConfigLookup::locateServerXml(const ZQString& serviceName) {
    ZQString path = getConfigPath(serviceName);
    return path.isEmpty() ? defaultServerXmlPath() : path;
}

void ZQAdminConfigLookup::parseAdminHostPort(const ZQString& text, ZQString& host, uint32_t& port) {
    ZQString trimmed = text;
    trimmed.trim();
    port = kDefaultAdminPort;
    int colon = trimmed.find(u':');
    if (trimmed.isEmpty() || colon < 0) {
        host = trimmed;
        return;
    }
    ZQString rest = trimmed.substring(colon + 1);
    rest.trim();
    if (!rest.isEmpty()) {
        long value = rest.toLong();
        // A number that is no port would be cut to 16 bits by the socket layer and listen elsewhere.
        if (value >= 0 && value <= 65535)
            port = static_cast<uint32_t>(value);
    }
    host = trimmed.left(colon);
}

bool ZQAdminConfigLookup::getAdminServerAddress(ZQString& host, uint32_t& port) {
    ZQString path = getConfigPath(getServiceName());
    if (path.isEmpty() || !fileExists(path))
        path = defaultServerXmlPath();
    if (!fileExists(path))
        return false;
    ZQXmlElementPtr root = ZQXmlElement::loadFile(path);
    if (!root)
        return false;
    ZQString text = host;
    ZQXmlElementPtr server = root->findChild(u"Server");
    ZQXmlElementPtr adminServer = server ? server->findChild(u"AdminServer") : ZQXmlElementPtr();
    ZQXmlElementPtr hostPort = adminServer ? adminServer->findChild(u"HostPort") : ZQXmlElementPtr();
    if (hostPort && !hostPort->getText().isEmpty())
        text = hostPort->getText();
    parseAdminHostPort(text, host, port);
    return true;
}

bool ZQAdminConfigLookup::getLoginTimeoutMs(uint32_t& ms) {
    ZQString path = getConfigPath(getServiceName());
    if (path.isEmpty() || !fileExists(path))
        path = defaultServerXmlPath();
    ZQXmlElementPtr root = fileExists(path) ? ZQXmlElement::loadFile(path) : ZQXmlElementPtr();
    ZQXmlElementPtr server = root ? root->findChild(u"Server") : ZQXmlElementPtr();
    ZQXmlElementPtr limits = server ? server->findChild(u"ResourceLimits") : ZQXmlElementPtr();
    ZQXmlElementPtr setting = limits ? limits->findChild(u"LoginTimeout") : ZQXmlElementPtr();
    ZQString text = setting ? setting->getText() : ZQString();
    text.trim();
    if (text.isEmpty())
        return false;
    ms = ZQLoginWatch::timeoutFromSeconds(text.toLong());
    return true;
}

void ZQAdminConfigLookup::parseAdaptorHostPort(const ZQString& text, ZQString& host, ZQString& port) {
    port = u"1935";
    host.clear();
    int colon = text.find(u':');
    if (text.isEmpty() || colon < 0)
        return;
    ZQString rest = text.substring(colon + 1);
    int comma = rest.find(u',');
    port = comma >= 0 ? rest.left(comma) : rest;
    port.trim();
    host = text.left(colon);
    host.trim();
}

namespace {

// The host and port of the adaptor's HostPort, both empty when it cannot be read.
void adaptorHostAndPort(const ZQString& configFolder, const ZQString& adaptorName, ZQString& host, ZQString& port) {
    ZQString text;
    if (readAdaptorHostPort(configFolder, adaptorName, text))
        ZQAdminConfigLookup::parseAdaptorHostPort(text, host, port);
}

} // namespace

ZQString ZQAdminConfigLookup::getServerPort(const ZQString& configFolder, const ZQString& adaptorName) {
    ZQString host;
    ZQString port;
    adaptorHostAndPort(configFolder, adaptorName, host, port);
    return port;
}

ZQString ZQAdminConfigLookup::getServerHost(const ZQString& configFolder, const ZQString& adaptorName) {
    ZQString host;
    ZQString port;
    adaptorHostAndPort(configFolder, adaptorName, host, port);
    return host;
}

bool ZQAdminConfigLookup::findVirtualHost(const ZQString& configFolder, const ZQString& hostName, ZQString& adaptorName,
                                          ZQString& vhostName) {
    for (const std::string& entry : platformListDirectory(utf8(configFolder).c_str())) {
        ZQString adaptor(entry.c_str());
        ZQString adaptorPath;
        ZQString adaptorFile;
        if (!joinNamePath(configFolder, adaptor, adaptorPath, ZQNameKind::kFolder) || !isDirectory(adaptorPath))
            continue;
        // Only folders that hold a readable Adaptor.xml are adaptors.
        if (!joinPath(adaptorPath, u"Adaptor.xml", adaptorFile) || !fileExists(adaptorFile) ||
            !ZQXmlElement::loadFile(adaptorFile))
            continue;
        for (const std::string& subEntry : platformListDirectory(utf8(adaptorPath).c_str())) {
            ZQString vhost(subEntry.c_str());
            ZQString vhostPath;
            if (!joinNamePath(adaptorPath, vhost, vhostPath, ZQNameKind::kFolder) || !isDirectory(vhostPath))
                continue;
            bool match = vhost.equalsIgnoreCase(hostName);
            if (!match) {
                ZQString vhostFile;
                ZQXmlElementPtr root;
                if (joinPath(vhostPath, u"Vhost.xml", vhostFile) && fileExists(vhostFile))
                    root = ZQXmlElement::loadFile(vhostFile);
                ZQXmlElementPtr aliases = root ? root->findChild(u"AliasList") : ZQXmlElementPtr();
                if (aliases) {
                    for (ZQXmlElement* alias : aliases->findChildren(u"Alias")) {
                        ZQString text = alias->getText();
                        text.trim();
                        if (text.equalsIgnoreCase(hostName)) {
                            match = true;
                            break;
                        }
                    }
                }
            }
            if (match) {
                adaptorName = adaptor;
                vhostName = vhost;
                return true;
            }
        }
    }
    return false;
}

void ZQAdminConfigLookup::setProgramFolder(const ZQString& folder) {
    std::lock_guard<std::mutex> guard(g_programFolderMutex);
    g_programFolder = folder;
}
