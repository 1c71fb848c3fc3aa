#include "streams/ZQStreamCommands.h"

#include <cmath>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQStringUtil.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "streams/ZQNetStreamStatus.h"

namespace {

constexpr unsigned kStreamNameMask = 36;

struct Call {
    const ZQAmfCommand& command;
    const ZQStreamClientPtr& client;
    int32_t streamId;
    int32_t transactionId;

    const ZQAmfValue& arg(size_t i) const { return command.arg(i); }
    size_t argCount() const { return command.args.size(); }

    void replyError(int status, uint32_t id, const ZQString& insert) const {
        ZQEventMessage message(ZQSeverityError, kStreamCategory, id, insert);
        if (client)
            client->sendError(streamId, transactionId, message.getText(), ZQNetStreamStatus::code(status), nullptr, -1);
    }
    void log(uint32_t id, const ZQString& insert, uint32_t severity = ZQSeverityError) const {
        if (client)
            client->logInfo(ZQEventMessage(severity, kStreamCategory, id, insert).getText());
    }
    void log(uint32_t id, const ZQString& first, const ZQString& second, uint32_t severity) const {
        if (client)
            client->logInfo(ZQEventMessage(severity, kStreamCategory, id, first, second).getText());
    }
    ZQString idText() const { return ZQString::fromInt(streamId); }
};

// A number from a peer as milliseconds; NaN takes the default, everything else saturates.
int32_t millis(const ZQAmfValue& v, int32_t ifNaN) {
    if (v.type() == ZQAmfValue::Number && std::isnan(v.number()))
        return ifNaN;
    return v.toInt();
}

} // namespace

bool ZQStreamCommands::handleStreamCommand(ZQStreamManager& manager, const ZQStreamClientPtr& client,
                                           const ZQMsgPtr& message) {
    ZQAmfCommand command(message);
    switch (command.code) {
    case ZQAmfCommand::kCloseStream:
        onCloseStream(manager, client, message);
        return true;
    case ZQAmfCommand::kCreateStream:
        onCreateStream(manager, client, message);
        return true;
    case ZQAmfCommand::kDeleteStream:
        onDeleteStream(manager, client, message);
        return true;
    case ZQAmfCommand::kOnStatus:
        onStreamStatus(manager, client, message);
        return true;
    case ZQAmfCommand::kPause:
        onPause(manager, client, message);
        return true;
    case ZQAmfCommand::kPlay:
        onPlay(manager, client, message);
        return true;
    case ZQAmfCommand::kPublish:
        onPublish(manager, client, message);
        return true;
    case ZQAmfCommand::kReceiveAudio:
        onReceiveAudio(manager, client, message);
        return true;
    case ZQAmfCommand::kReceiveVideo:
        onReceiveVideo(manager, client, message);
        return true;
    case ZQAmfCommand::kSeek:
        onSeek(manager, client, message);
        return true;
    default:
        break;
    }
    if (message->streamId() == 0)
        return false;
    // Any other command on a stream id is data for the players of what that id publishes, and only the
    // publisher itself may send it there.
    manager.deliverPublished(client, message);
    return true;
}

bool ZQStreamCommands::onCloseStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    m.closeStream(c, call.streamId, call.transactionId);
    return true;
}

bool ZQStreamCommands::onCreateStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    int32_t id = m.createStream(c);
    if (c && id != -1) {
        ZQAmfCommand reply;
        reply.setResult();
        reply.setTransactionId(command.transactionId);
        ZQAmfValue value;
        value.setNumber(id);
        reply.addArg(value);
        ZQMsgPtr out = reply.toMessage();
        if (out) {
            out->setStreamId(msg->streamId());
            c->sendMessage(out, -1, -1, nullptr);
        }
    }
    return true;
}

bool ZQStreamCommands::onDeleteStream(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (call.argCount() >= 1 && call.arg(0).type() == ZQAmfValue::Number) {
        int32_t id = call.arg(0).toInt();
        if (id > 0)
            m.deleteStream(c, id);
        return true;
    }
    call.log(ZQ_MSG_NETSTREAM_DELETED, ZQString::fromInt(call.arg(0).toInt()));
    return false;
}

bool ZQStreamCommands::onStreamStatus(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (!command.name.getString() || ZQMBString(command.name.getString()) != ZQMBString("onStatus"))
        return false;
    const ZQAmfValue& info = call.arg(0);
    ZQMBString values[4];
    uint16_t t = info.type();
    if ((t == ZQAmfValue::Object || t == ZQAmfValue::EcmaArray || t == ZQAmfValue::StrictArray ||
         t == ZQAmfValue::TypedObject) &&
        info.object()) {
        // A typed object's first property is its class name, not the level.
        size_t first = t == ZQAmfValue::TypedObject ? 1 : 0;
        for (size_t i = 0; i < 4; ++i)
            if (first + i < info.object()->count())
                values[i] = info.object()->valueAt(first + i).getString();
    }
    const ZQMBString& level = values[0];
    const ZQMBString& code = values[1];
    if (code.equalsIgnoreCase("NetStream.Play.Reset"))
        return true;
    if (code.equalsIgnoreCase("NetStream.Play.Stop"))
        return m.onRemotePlayStop(c, call.streamId);
    ZQNetStreamPtr stream = m.getStream(call.streamId);
    // Only the stream's own publisher speaks for it.
    if (!stream || (c && stream->getOwner() != c))
        return true;
    ZQLiveStreamPtr live = stream->getPublishedStream();
    if (!live)
        return true;
    ZQString description(values[2].c_str());
    const char* details = values[3].length() ? values[3].c_str() : nullptr;
    if (level.equalsIgnoreCase("status"))
        live->sendStatus(description, code.c_str(), details, -1);
    else if (level.equalsIgnoreCase("error"))
        live->sendError(description, code.c_str(), details, -1);
    return true;
}

bool ZQStreamCommands::onPause(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (call.argCount() != 2) {
        call.replyError(ZQNetStreamStatus::kFailed, ZQ_MSG_PAUSE_INVALID_ARGUMENTS, call.idText());
        return false;
    }
    if (call.arg(1).type() != ZQAmfValue::Number)
        return false;
    int32_t time = millis(call.arg(1), 0);
    int32_t mode = 2;
    if (call.arg(0).type() == ZQAmfValue::Boolean)
        mode = call.arg(0).boolean() ? 1 : 0;
    m.pause(c, call.streamId, mode, time, call.transactionId);
    return true;
}

bool ZQStreamCommands::onPlay(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (call.argCount() == 0) {
        call.replyError(ZQNetStreamStatus::kFailed, ZQ_MSG_FAILED_PLAY_STREAM_ID, call.idText());
        return false;
    }
    const ZQAmfValue& first = call.arg(0);
    if (first.type() == ZQAmfValue::String) {
        ZQString name(first.getString());
        ZQStreamHostPtr host = m.getHost();
        bool admin = host && host->isAdminApplication();
        if (!admin && !isValidUriPath(name, kStreamNameMask)) {
            call.replyError(ZQNetStreamStatus::kPlayBadName, ZQ_MSG_INVALID_ZANQUIL_OBJECT_NAME, call.idText());
            return false;
        }
        int32_t start = ZQPlayItem::kDefaultStart;
        if (call.arg(1).type() == ZQAmfValue::Number)
            start = millis(call.arg(1), ZQPlayItem::kDefaultStart);
        int32_t length = ZQPlayItem::kLive;
        if (call.arg(2).type() == ZQAmfValue::Number)
            length = millis(call.arg(2), ZQPlayItem::kLive);
        bool reset = true, zero = false;
        const ZQAmfValue& fourth = call.arg(3);
        if (fourth.type() == ZQAmfValue::Boolean) {
            reset = fourth.boolean() != 0;
        } else if (fourth.type() == ZQAmfValue::Number) {
            double n = fourth.number();
            if (n == 0) {
                reset = false;
            } else if (n == 2) {
                reset = false;
                zero = true;
            } else if (n == 3) {
                zero = true;
            }
        }
        return m.play(c, call.streamId, call.transactionId, name, start, length, reset, zero);
    }
    if (first.type() == ZQAmfValue::Boolean) {
        if (!m.closeStream(c, call.streamId, call.transactionId)) {
            call.log(ZQ_MSG_FAILED_STOP_PLAYING, call.idText());
            return false;
        }
        return true;
    }
    call.replyError(ZQNetStreamStatus::kFailed, ZQ_MSG_FAILED_PLAY_STREAM_ID, call.idText());
    return false;
}

bool ZQStreamCommands::onPublish(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (call.argCount() == 0) {
        call.replyError(ZQNetStreamStatus::kFailed, ZQ_MSG_PUBLISH_INVALID_ARGUMENTS, call.idText());
        return false;
    }
    const ZQAmfValue& first = call.arg(0);
    if (first.type() == ZQAmfValue::String) {
        ZQString name(first.getString());
        if (!isValidUriPath(name, kStreamNameMask)) {
            call.replyError(ZQNetStreamStatus::kPublishBadName, ZQ_MSG_INVALID_ZANQUIL_OBJECT_NAME, call.idText());
            return false;
        }
        ZQString type(u"live");
        if (call.argCount() > 1 && call.arg(1).type() == ZQAmfValue::String)
            type = ZQString(call.arg(1).getString());
        m.publish(c, call.streamId, call.transactionId, name, type);
        return true;
    }
    if (first.type() == ZQAmfValue::Boolean)
        m.closeStream(c, call.streamId, call.transactionId);
    return true;
}

bool ZQStreamCommands::onReceiveAudio(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    bool on = true;
    if (call.argCount() == 1 && call.arg(0).type() == ZQAmfValue::Boolean)
        on = call.arg(0).boolean() != 0;
    else if (call.argCount() == 1 && call.arg(0).type() == ZQAmfValue::Undefined)
        on = false;
    else if (call.argCount() != 0) {
        call.log(ZQ_MSG_FAILED_ENABLE_AUDIO_RECEIVING, call.idText());
        return false;
    }
    ZQReceiveFilterPtr filter;
    if (!m.getReceiveFilter(c, call.streamId, filter)) {
        call.log(ZQ_MSG_FAILED_ENABLE_AUDIO_RECEIVING, call.idText());
        return false;
    }
    if (c)
        c->dropStreamKind(uint32_t(call.streamId), 0);
    if (on) {
        filter->clearFlag(ZQReceiveFilter::kAudioOff);
        call.log(ZQ_MSG_AUDIO_RECEIVING_ENABLED, call.idText(), ZQSeverityInfo);
    } else {
        filter->setFlag(ZQReceiveFilter::kAudioOff);
        if (c)
            c->sendEmptyAudio(call.streamId, -1);
        call.log(ZQ_MSG_AUDIO_RECEIVING_DISABLED, call.idText(), ZQSeverityInfo);
    }
    return true;
}

bool ZQStreamCommands::onReceiveVideo(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    int kind = 0; // 0 switch on, 1 switch off, 2 frame rate
    if (call.argCount() == 0)
        kind = 0;
    else if (call.argCount() == 1 && call.arg(0).type() == ZQAmfValue::Boolean)
        kind = call.arg(0).boolean() ? 0 : 1;
    else if (call.argCount() == 1 && call.arg(0).type() == ZQAmfValue::Undefined)
        kind = 1;
    else if (call.argCount() == 1 && call.arg(0).type() == ZQAmfValue::Number)
        kind = 2;
    else {
        call.log(ZQ_MSG_FAILED_RECEIVE_VIDEO, call.idText());
        return false;
    }
    ZQReceiveFilterPtr filter;
    if (!m.getReceiveFilter(c, call.streamId, filter)) {
        call.log(ZQ_MSG_FAILED_RECEIVE_VIDEO, call.idText());
        return false;
    }
    if (c)
        c->dropStreamKind(uint32_t(call.streamId), 1);
    if (kind == 0) {
        filter->clearFlag(ZQReceiveFilter::kVideoOff | ZQReceiveFilter::kFrameRateLimit);
        call.log(ZQ_MSG_VIDEO_RECEIVING_ENABLED, call.idText(), ZQSeverityInfo);
    } else if (kind == 1) {
        filter->setFlag(ZQReceiveFilter::kVideoOff);
        call.log(ZQ_MSG_VIDEO_RECEIVING_DISABLED, call.idText(), ZQSeverityInfo);
    } else {
        double f = call.arg(0).number();
        if (f == 0.0)
            filter->setFlag(ZQReceiveFilter::kVideoOff);
        else
            filter->setFrameRate(f);
        call.log(ZQ_MSG_SET_VIDEO_FPS, ZQString::fromDouble(f), call.idText(), ZQSeverityInfo);
    }
    return true;
}

bool ZQStreamCommands::onSeek(ZQStreamManager& m, const ZQStreamClientPtr& c, const ZQMsgPtr& msg) {
    ZQAmfCommand command(msg);
    Call call{command, c, int32_t(msg->streamId()), command.transactionId.toInt()};
    if (call.argCount() != 1 || (call.arg(0).type() == ZQAmfValue::Number && std::isnan(call.arg(0).number()))) {
        call.replyError(ZQNetStreamStatus::kInvalidArg, ZQ_MSG_FAILED_SEEK, call.idText());
        return false;
    }
    int32_t time = call.arg(0).type() == ZQAmfValue::Number ? call.arg(0).toInt() : 0;
    return m.seek(c, call.streamId, time, call.transactionId);
}
