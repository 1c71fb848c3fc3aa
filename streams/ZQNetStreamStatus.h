#pragma once

// The NetStream status codes, indexed by number; every onStatus reply takes its code from here.
class ZQNetStreamStatus {
public:
    enum Code {
        kPublishStart = 0,
        kPublishIdle = 1,
        kUnpublishSuccess = 2,
        kRecordStart = 3,
        kRecordStop = 4,
        kPlayStart = 5,
        kPlayStop = 6,
        kPlayReset = 7,
        kPlayPublishNotify = 8,
        kPlayUnpublishNotify = 9,
        kPlayStreamNotFound = 10,
        kPauseNotify = 11,
        kUnpauseNotify = 12,
        kSeekNotify = 13,
        kRecordNoAccess = 14,
        kSeekFailed = 15,
        kInvalidArg = 16,
        kPlayBadName = 17,
        kPublishBadName = 18,
        kFailed = 19,
        kPlayFailed = 20,
        kCount = 21,
    };

    static const char* code(int number) {
        static const char* const table[kCount] = {
            "NetStream.Publish.Start",       "NetStream.Publish.Idle",
            "NetStream.Unpublish.Success",   "NetStream.Record.Start",
            "NetStream.Record.Stop",         "NetStream.Play.Start",
            "NetStream.Play.Stop",           "NetStream.Play.Reset",
            "NetStream.Play.PublishNotify",  "NetStream.Play.UnpublishNotify",
            "NetStream.Play.StreamNotFound", "NetStream.Pause.Notify",
            "NetStream.Unpause.Notify",      "NetStream.Seek.Notify",
            "NetStream.Record.NoAccess",     "NetStream.Seek.Failed",
            "NetStream.InvalidArg",          "NetStream.Play.StreamNotFound",
            "NetStream.Publish.BadName",     "NetStream.Failed",
            "NetStream.Play.Failed",
        };
        return number >= 0 && number < kCount ? table[number] : "";
    }
};

// The event category of every stream message.
inline constexpr unsigned int kStreamCategory = 261;
