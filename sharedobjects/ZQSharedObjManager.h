#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
#include "sharedobjects/ZQSharedObjectHandle.h"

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

    // The script's open of an object, registering listener; null for an invalid name or a refused create.
    // A listener with an owner channel opens a proxy copy of the object that server owns.
    std::unique_ptr<ZQSharedObjectHandle> openForScript(const ZQMBString& name, uint32_t flags,
                                                        ZQSharedObjectListener* listener);
    void releaseForScript(const ZQMBString& name, uint32_t flags, ZQSharedObjectListener* listener);
    // A type-19 message that arrived from peer, the client of one of the instance's outbound connections.
    // Only the proxy copy whose link runs over that connection takes it; false when nothing took it.
    bool handleRemoteMessage(const ZQRefObjectPtr& peer, const ZQMsgPtr& message);
    // The outbound connection whose client is peer closed; returns how many proxy copies it served.
    int32_t handleOwnerLost(const ZQRefObjectPtr& peer);

    ZQString filePath(const ZQString& name) override;
    int32_t lockTimeout() override { return lockTimeout_; }
    ZQString logStreamName() override { return logStreamName_; }

private:
    using ObjectMap = std::map<ZQMBString, ZQSharedObjectPtr>;

    ObjectMap& mapFor(uint32_t flags) { return (flags & kZQSOPersistent) ? persistent_ : volatile_; }
    ZQSharedObjectPtr getOrCreate(const ZQMBString& name, uint32_t flags, bool mayCreate);
    // What subscribe answers: 0 (subscribed) or one of these refusals.
    enum UseRefusal : int {
        kUseNoReadAccess = -1,
        kUseCreationFailed = -2,
        kUseInvalidName = -3,
    };
    int subscribe(const ZQSharedObjectClientPtr& client, const ZQMBString& name, uint32_t flags,
                  ZQSharedObjectPtr& object);
    void handleUse(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const ZQMsgPtr& message);
    void handleSend(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader);
    void handleUpdates(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const ZQMsgPtr& message);
    // The update message applied to an object that is local, or a proxy copy that needs no owner for it;
    // the data lock is held. Returns the number of releases it holds, which the caller runs after.
    uint32_t applyLocally(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const ZQMsgPtr& message,
                          ZQSharedObject& target, ZQByteStream& answer, uint32_t answerEnd, ZQByteStream& others,
                          uint32_t othersEnd, ZQSharedObjectSyncList* changes, bool serverCopy);
    void release(ZQSharedObjectClient* client, const ZQMBString& name, uint32_t flags);
    void removeFromMap(const ZQSharedObjectPtr& object);
    void sendStatus(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader, const char* code);
    void log(uint32_t messageId, const ZQMBString& name);
    void clearObject(const ZQSharedObjectPtr& object);
    bool clearSharedObjectsLocked(const ZQString& path, bool& keepFolders);
    void clearFiles(const std::string& folder, const std::string& pattern, bool& keepFolders);

    // Guards both maps.
    ZQLock lock_;
    ObjectMap volatile_;
    ObjectMap persistent_;
    // Proxy copies cleared under the lock, whose requests to their owners go out after it.
    std::vector<ZQSharedObjectPtr> cleared_;
    ZQXmlElementPtr config_;
    ZQString storageDir_;
    ZQString logStreamName_;
    ZQSharedObjectDirectories* directories_;
    ZQSharedObjectLimits* limits_;
    int32_t lockTimeout_ = -1;
};
