#pragma once

#include "net/ZQMsgBuffer.h"
#include "streams/ZQStreamClient.h"
#include "streams/ZQStreamManager.h"

// The NetStream commands of a client (AMF0 type 20): each checks and converts its arguments and calls the
// instance's stream manager. Argument errors answer with an error status and never end the connection.
class ZQStreamCommands {
public:
    // True when handled here; false leaves a stream-0 command to the script. A malformed command raises
    // ZQBreakConnection for the caller to end the client.
    static bool handleStreamCommand(ZQStreamManager& manager, const ZQStreamClientPtr& client, const ZQMsgPtr& message);

    static bool onCloseStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onCreateStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onDeleteStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onStreamStatus(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onPause(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onPlay(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onPublish(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onReceiveAudio(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onReceiveVideo(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
    static bool onSeek(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg);
};
