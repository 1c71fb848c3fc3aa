#include "streams/ZQKeyFrameBuilder.h"

#include <cstring>
#include <new>

#include "foundation/ZQTime.h"

namespace {

// The first body byte of a video message: frame type in the high nibble, codec id in the low one.
uint8_t frameTypeOf(const ZQMsgBuffer* message) {
    return uint8_t(message->data()[0] >> 4);
}

uint64_t macroblocksOf(uint32_t width, uint32_t height) {
    return uint64_t((width + 15) / 16) * ((height + 15) / 16);
}

} // namespace

ZQKeyFrameBuilder::ZQKeyFrameBuilder() = default;

ZQKeyFrameBuilder::~ZQKeyFrameBuilder() {
    release();
}

uint32_t ZQKeyFrameBuilder::release() {
    if (encoder_)
        videoEncoderDestroy(encoder_);
    if (decoder_)
        videoDecoderDestroy(decoder_);
    encoder_ = nullptr;
    decoder_ = nullptr;
    output_.reset();
    rgb_.reset();
    outputCapacity_ = 0;
    picture_ = ZQVideoPicture{};
    width_ = 0;
    height_ = 0;
    havePicture_ = false;
    return 0;
}

bool ZQKeyFrameBuilder::setup(uint32_t width, uint32_t height) {
    release();
    // The codec refuses a side of 0 or above its cap, so the products below stay far inside size_t.
    decoder_ = videoDecoderCreate(width, height);
    if (!decoder_)
        return false;
    rgb_.reset(new (std::nothrow) uint8_t[size_t(width) * height * 4]);
    if (!rgb_) {
        release();
        return false;
    }
    width_ = width;
    height_ = height;
    picture_ = ZQVideoPicture{ZQ_PICTURE_BGRX32, width, height, 0, width * 4, rgb_.get()};
    return true;
}

bool ZQKeyFrameBuilder::carriesPicture(const ZQMsgBuffer* message) {
    if (!message || message->length() == 0)
        return false;
    uint8_t type = frameTypeOf(message);
    return type >= 1 && type <= 4;
}

ZQKeyFrameBuilder::Decoded ZQKeyFrameBuilder::decode(const ZQMsgBuffer* message, bool last) {
    workDone_ = 0;
    return decodePicture(message, last, false);
}

ZQKeyFrameBuilder::Decoded ZQKeyFrameBuilder::decodePicture(const ZQMsgBuffer* message, bool last, bool first) {
    if (!carriesPicture(message))
        return Decoded::kNoPicture;
    const uint8_t* body = message->data();
    uint32_t length = message->length();
    if ((body[0] & 0x0F) != kCodecId)
        return Decoded::kFailed;
    if (last)
        havePicture_ = false;
    if (!decoder_ && !setup(16, 16))
        return Decoded::kFailed;
    // Initialised, since a header that ends early leaves them unwritten.
    uint32_t type = ~0u, width = 0, height = 0;
    if (videoDecoderReadHeader(decoder_, body + 1, length - 1, &type, &width, &height) != ZQ_CODEC_OK)
        return Decoded::kFailed;
    // A rebuild must start from an intra picture; an inter picture after a size change would have no
    // reference of its size.
    if (first && type != 0)
        return Decoded::kFailed;
    if (width != width_ || height != height_) {
        if (type != 0 || !setup(width, height))
            return Decoded::kFailed;
    }
    workDone_ += macroblocksOf(width, height);
    if (workDone_ > kMaxMacroblocks)
        return Decoded::kFailed;
    if (videoDecoderDecode(decoder_, body + 1, length - 1, last ? &picture_ : nullptr) != ZQ_CODEC_OK)
        return Decoded::kFailed;
    if (last)
        havePicture_ = true;
    return Decoded::kDecoded;
}

bool ZQKeyFrameBuilder::encodeKeyFrame(ZQMsgPtr& out) {
    if (!havePicture_ || !decoder_)
        return false;
    if (!encoder_) {
        encoder_ = videoEncoderCreate(width_, height_);
        if (!encoder_)
            return false;
        outputCapacity_ = videoEncoderMaxOutputSize(width_, height_);
        output_.reset(outputCapacity_ ? new (std::nothrow) uint8_t[outputCapacity_] : nullptr);
        ZQEncoderSettings settings{};
        settings.size = sizeof(ZQEncoderSettings);
        bool ready = output_ && videoEncoderGetParams(encoder_, &settings) == ZQ_CODEC_OK;
        if (ready) {
            // Intra pictures at the finest quantiser: the client starts from this picture, so it should be as
            // close to the decoded one as the format allows.
            settings.disposableFrames = 1;
            settings.qualityFloorOn = 1;
            settings.qualityFloor = 0;
            settings.noMotionSearch = 1;
            settings.deblockingFlag = 0;
            settings.separateKeyQuant = 1;
            ready = videoEncoderSetParams(encoder_, &settings) == ZQ_CODEC_OK;
        }
        if (!ready) {
            videoEncoderDestroy(encoder_);
            encoder_ = nullptr;
            output_.reset();
            outputCapacity_ = 0;
            return false;
        }
    }
    uint32_t size = outputCapacity_;
    uint32_t similarity = 0;
    uint32_t frameType = ~0u;
    uint32_t code =
        videoEncoderEncode(encoder_, &picture_, 1, 0, 100, 15.0f, output_.get(), &size, &similarity, &frameType);
    // Only a key picture lets the client start here.
    if (code != ZQ_CODEC_OK || frameType != 0 || size == 0 || size > outputCapacity_)
        return false;
    ZQMsgPtr message = ZQMsgPtr::adopt(newMsgBuffer());
    if (!message || !message->resize(size + 1))
        return false;
    message->setType(9);
    // The stream sends it at its own position.
    message->setTimestamp(currentTickMs());
    message->data()[0] = 0x10 | kCodecId;
    std::memcpy(message->data() + 1, output_.get(), size);
    out = message;
    return true;
}

ZQMsgPtr ZQKeyFrameBuilder::buildKeyFrame(const std::vector<ZQMsgPtr>& frames) {
    if (frames.size() > kMaxFrames)
        return nullptr;
    size_t last = frames.size();
    for (size_t i = frames.size(); i-- > 0;)
        if (carriesPicture(frames[i].get())) {
            last = i;
            break;
        }
    if (last == frames.size())
        return nullptr;
    havePicture_ = false;
    workDone_ = 0;
    bool first = true;
    for (size_t i = 0; i <= last; ++i) {
        Decoded r = decodePicture(frames[i].get(), i == last, first);
        // A picture that does not decode would leave a wrong one behind every later frame.
        if (r == Decoded::kFailed)
            return nullptr;
        if (r == Decoded::kDecoded)
            first = false;
    }
    ZQMsgPtr key(nullptr);
    if (!encodeKeyFrame(key))
        return nullptr;
    return key;
}
