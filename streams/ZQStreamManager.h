#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQLiveStream.h"
#include "streams/ZQNetStream.h"
#include "streams/ZQPlayList.h"
#include "streams/ZQRecordedStream.h"
#include "streams/ZQStreamClient.h"
#include "streams/ZQStreamHost.h"

// The streams of one application instance: its live streams by name and the NetStreams of all its
// clients by stream id. No NetStream or live-stream call is made under the manager's lock, since those
// call back into the manager (lock order: NetStream, manager, live stream, client).
class ZQStreamManager : public ZQRefObject, public ZQPlayListSource {
public:
    // A client needs a handful of streams; more is a peer making ids (and chunk channels) appear.
    static constexpr int32_t kMaxStreamsPerClient = 128;
    static constexpr int32_t kMaxStreamId = 0xFFFFFF;

    ZQStreamManager(const ZQStreamHostPtr& host, const ZQXmlElementPtr& config);
    ~ZQStreamManager() override;

    static void onConfigChange(void* manager);

    int32_t createStream(const ZQStreamClientPtr& client);
    bool deleteStream(const ZQStreamClientPtr& client, int32_t streamId);
    bool closeStream(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId);
    ZQNetStreamPtr getStream(int32_t streamId);
    ZQLiveStreamPtr getPublishedStream(int32_t streamId);
    // A media or data message of a client on a stream id: delivered only when the client owns that
    // NetStream and publishes on it. A null client stands for the server itself.
    bool deliverPublished(const ZQStreamClientPtr& client, const ZQMsgPtr& message);
    bool getReceiveFilter(const ZQStreamClientPtr& client, int32_t streamId, ZQReceiveFilterPtr& filter);
    bool publish(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId, const ZQString& name);
    // A publish with its type: "record" (any case) starts a new recording, "append" adds to the stored one,
    // any other type publishes live and starts an attached recording afresh.
    bool publish(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId, const ZQString& name,
                 const ZQString& type);
    // Writes the live stream of the name to its stored stream; false (and, unless quiet, "Failed to record")
    // when the name has no live stream or its file cannot be opened or started.
    bool recordStream(const ZQString& name, int32_t transactionId, bool quiet, bool append);
    bool truncateRecording(int32_t streamId, const ZQString& name);
    bool play(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId, const ZQString& name,
              int32_t start, int32_t length, bool reset, bool zeroTimestamps);
    bool pause(const ZQStreamClientPtr& client, int32_t streamId, int32_t mode, int32_t time, int32_t transactionId);
    bool seek(const ZQStreamClientPtr& client, int32_t streamId, int32_t time, int32_t transactionId);
    bool onRemotePlayStop(const ZQStreamClientPtr& client, int32_t streamId);
    bool attachClient(const ZQStreamClientPtr& client);
    bool removeClient(const ZQStreamClientPtr& client);
    static void refillCallback(uintptr_t manager, ZQStreamClient* client, uint32_t streamId);

    ZQLiveStreamPtr getLiveStream(const ZQString& name, bool create);
    ZQLiveStreamPtr findLiveStream(const ZQString& name);
    void collectGarbage();
    void removeUnusedStreams();
    void checkIdlePublishers();
    void forEachLiveStream(const std::function<void(const ZQLiveStreamPtr&)>& visitor);
    void forEachStream(const std::function<void(const ZQNetStreamPtr&)>& visitor);
    ZQStreamHostPtr getHost();
    void shutdown();

    int32_t maxStreamsBeforeGC() const { return maxStreamsBeforeGC_.load(); }
    int32_t keyFrameInterval() const { return keyFrameInterval_.load(); }
    bool enhancedSeek() const { return enhancedSeek_.load(); }
    size_t liveStreamCount();

    // The path (without extension) of a stream name: where the virtual host's virtual directories put it, else
    // under the instance's streams folder; false when the name cannot be one or the instance stores no streams.
    bool recordedPath(const ZQString& name, ZQString& path);
    // The stored stream of a name through the server's recorded-stream cache; null when there is none.
    ZQRecordedStreamPtr openRecorded(const ZQString& name);

    // Deletes stored streams. The path's last step is a pattern ('*' and '?' as wildcards; "*" when the path
    // ends with '/') matched against the stored streams of the folder before it and of every folder below
    // that. With removeFolders, a "*" pattern also removes the folders it empties (never the streams folder
    // itself nor a virtual directory's folder); a recording that had to be restarted clears removeFolders.
    // False when the path is refused or the instance is gone; otherwise the result of the folder's own
    // last deletion (true when nothing there matched).
    bool clearStreams(const ZQString& path, bool& removeFolders);
    // The stored streams of one folder (a stream-name folder, "" for the streams folder) whose names match
    // the pattern. A stream that is being recorded is stopped, deleted and recorded again from empty.
    bool clearFolderStreams(const ZQString& folder, const ZQString& pattern, bool& removeFolders);

    // What a play item's name stands for.
    bool isLivePublished(const ZQString& name) override;
    bool hasRecorded(const ZQString& name) override;
    uint32_t recordedDuration(const ZQString& name) override;
    bool isRecording(const ZQString& name) override;

private:
    void readSettings(bool runtime, bool onlyChanging);
    // The NetStream of an id when the caller may act on it: a client only on its own streams.
    ZQNetStreamPtr ownedStream(const ZQStreamClientPtr& client, int32_t streamId);
    void retire(const ZQNetStreamPtr& stream, const ZQStreamClientPtr& client, int32_t streamId, bool removeQueue);
    void replaceSlot(int32_t streamId);
    // Takes an id off its owner's list (under lock_).
    void forgetOwned(const ZQStreamClient* owner, int32_t streamId);
    // The physical folder of a stream-name folder; false when the name is refused or one of its steps is a
    // symlink. ownFolder tells whether the folder is a plain sub-folder of the storage (one that may be
    // removed) rather than the streams folder or a virtual directory's folder.
    bool folderDirectory(const ZQString& folder, std::string& directory, bool& ownFolder);

    ZQLock lock_; // guards liveStreams_, streams_, freeIds_, owned_, host_
    ZQStreamHostPtr host_;
    ZQXmlElementPtr config_;
    std::map<ZQString, ZQLiveStreamPtr> liveStreams_;
    // Slot n - 1 holds stream id n; a null slot is being retired and is not handed out yet.
    std::vector<ZQNetStreamPtr> streams_;
    // The ids whose slot holds a stream not handed out (the lowest goes first), and the ids each client
    // holds: a connect or a leave among thousands of players looks at its own streams only.
    std::set<int32_t> freeIds_;
    std::unordered_map<const ZQStreamClient*, std::vector<int32_t>> owned_;
    std::atomic<int32_t> maxStreamsBeforeGC_{-1};
    std::atomic<int32_t> keyFrameInterval_{1000};
    std::atomic<bool> enhancedSeek_{false};
};

using ZQStreamManagerPtr = ZQRefPtr<ZQStreamManager>;
