#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One administration command as a registrar enters it.
struct ZQAdminCommandSpec {
    const char* name;
    ZQAdminHandler handler;
    uint32_t flag;
};

// What an adaptor's list of virtual hosts offers the virtual-host commands. The list implements it next
// to ZQAdaptorHosts; an adaptor whose list does not leaves these commands failing.
class ZQVirtualHostControl {
public:
    virtual ~ZQVirtualHostControl() = default;
    // The folder name of the host that a name or alias selects; false when the list has none.
    virtual bool findVirtualHost(const ZQString& name, ZQString& folderName) = 0;
    // False for the adaptor's first host and for unknown names; true for a host already stopped.
    virtual bool stopVirtualHost(const ZQString& name) = 0;
    // True when the host runs afterwards.
    virtual bool restartVirtualHost(const ZQString& name) = 0;
    // Starts a known host that is stopped (success at once when it runs), or adds the host from the
    // adaptor's folder of that name and starts it; the new host gets every command table entry before it
    // serves anyone. An empty name is the client's own host.
    virtual bool startVirtualHost(const ZQClientPtr& client, const ZQString& name) = 0;
};

// What the server's ten administration commands need from the server: its configuration tree, its stop,
// its maintenance flag, the message-cache totals and the adaptors' virtual hosts.
class ZQAdminServerControl {
public:
    virtual ~ZQAdminServerControl() = default;
    virtual ZQXmlElementPtr configRoot() = 0;
    // Writes the whole tree to Server.xml; false (old file intact) when it cannot be written.
    virtual bool saveConfig() = 0;
    // Serialises the administrator commands' edits of the tree and their saves.
    virtual ZQLock& editLock() = 0;
    // True when this call started the stop.
    virtual bool requestStop() = 0;
    virtual void abort() = 0;
    virtual void requestCollection() = 0;
    // allocated, freed, reused.
    virtual void messageCacheTotals(uint32_t totals[3]) = 0;
    // The adaptor name and virtual-host folder name of the client's connection; false when unknown.
    virtual bool ownScope(const ZQClientPtr& client, ZQString& adaptor, ZQString& host) = 0;
    virtual bool hasAdaptor(const ZQString& adaptor) = 0;
    // The virtual-host control of the named adaptor; null when there is no such adaptor or it has none.
    virtual std::shared_ptr<ZQVirtualHostControl> virtualHosts(const ZQString& adaptor) = 0;
};

// The control over ZQServer::instance() and its adaptors.
ZQAdminServerControl* serverAdminControl();

class ZQAdaptor;
class ZQVirtualHostList;
// The virtual-host commands over one adaptor's host list. A host added by startVirtualHost gets the
// server's commands and, with an adaptor, the adaptor's.
std::shared_ptr<ZQVirtualHostControl> makeVirtualHostControl(ZQVirtualHostList& list, ZQAdaptor* adaptor);

// Installs the handlers that virtual-host entries (getConfig, setConfig) and adaptors (getServerStats,
// getIOStats) enter in their hosts' tables; called once before the adaptors are made.
void installAdminCommandHandlers();

// The ten commands in their registration order, and their registration into one host's table.
const ZQAdminCommandSpec* serverAdminCommands(size_t& count);
void registerServerAdminCommands(ZQAdminCommandTable& table, ZQAdminServerControl* control);

// Edits of the administrator lists of a configuration tree. Empty adaptor and host names address the
// server-level list. Passwords are stored hashed; an empty user name or password is refused. They change
// only the tree: the caller saves it.
bool addAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host, const ZQString& user,
                  const ZQString& password);
bool removeAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host, const ZQString& user);
bool changeAdminPassword(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host,
                         const ZQString& user, const ZQString& password);

// The message-cache object {"allocated", "reused", "size"}.
void msgCacheStatsObject(ZQAdminServerControl* control, ZQAmfValue& out);

// The argument of an administration command as text (AMF0 strings are UTF-8); empty for other types.
ZQString adminStringArg(const ZQAmfCommand* command, size_t index);
bool adminArgIsString(const ZQAmfCommand* command, size_t index);
size_t adminArgCount(const ZQAmfCommand* command);
const char* adminCommandName(const ZQAmfCommand* command);
