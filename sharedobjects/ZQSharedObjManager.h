#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "sharedobjects/ZQSharedObjStore.h"
#include "sharedobjects/ZQSharedObject.h"
#include "sharedobjects/ZQSharedObjectClient.h"
#include "sharedobjects/ZQSharedObjectEnvironment.h"

// The shared objects of one application instance, in two namespaces (volatile and persistent), and the
// answers to every shared-object message its clients send.
//
// Lock order: this manager's lock, then an object's data lock, then the object's own lock, then a client's.
// No path takes the manager lock while it holds a data lock: releases found inside an update message run
// after the data lock is left.
class ZQSharedObjManager : public ZQSharedObjStore {
public:
    // directories and limits are not owned and may be null; they must outlive the manager.
    ZQSharedObjManager(const ZQXmlElementPtr& config, ZQSharedObjectDirectories* directories,
                       const ZQString& storageDir, const ZQString& logStreamName, ZQSharedObjectLimits* limits);
    ~ZQSharedObjManager() override;
    ZQSharedObjManager(const ZQSharedObjManager&) = delete;
    ZQSharedObjManager& operator=(const ZQSharedObjManager&) = delete;

    // Raises ZQBreakConnection 0xc0000405 for a message that does not read; nothing of it is applied then.
    bool handleClientMessage(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& message);
    bool removeClient(ZQSharedObjectClient* client);
    void flushPersistent();
    int32_t getNames(std::vector<ZQMBString>& names, uint32_t flags);
    ZQSharedObjectPtr find(const ZQMBString& name, uint32_t flags);
    // Clears the objects and deletes the .qso files that the path names ("/" for all, "folder/" or
    // "folder/name" with '*' as wildcard). keepFolders is cleared when a loaded object had to be cleared
    // instead of its file deleted; emptied sub-folders are removed only while it stays true.
    bool clearSharedObjects(const ZQString& path, bool& keepFolders);

    ZQString filePath(const ZQString& name) override;
    int32_t lockTimeout() override { return lockTimeout_; }
    ZQString logStreamName() override { return logStreamName_; }

private:
    using ObjectMap = std::map<ZQMBString, ZQSharedObjectPtr>;

    ObjectMap& mapFor(uint32_t flags) { return (flags & kZQSOPersistent) ? persistent_ : volatile_; }
    ZQSharedObjectPtr getOrCreate(const ZQMBString& name, uint32_t flags, bool mayCreate);
    int subscribe(const ZQSharedObjectClientPtr& client, const ZQMBString& name, uint32_t flags,
                  ZQSharedObjectPtr& object);
    void handleUse(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader);
    void handleSend(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader);
    void handleUpdates(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const ZQMsgPtr& message);
    void release(ZQSharedObjectClient* client, const ZQMBString& name, uint32_t flags);
    void removeFromMap(const ZQSharedObjectPtr& object);
    void sendStatus(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const char* code);
    void log(uint32_t messageId, const ZQMBString& name);
    void clearObject(const ZQSharedObjectPtr& object);
    void clearFiles(const std::string& folder, const std::string& pattern, bool& keepFolders);

    // Guards both maps.
    ZQLock lock_;
    ObjectMap volatile_;
    ObjectMap persistent_;
    ZQXmlElementPtr config_;
    ZQString storageDir_;
    ZQString logStreamName_;
    ZQSharedObjectDirectories* directories_;
    ZQSharedObjectLimits* limits_;
    int32_t lockTimeout_ = -1;
};
