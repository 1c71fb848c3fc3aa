#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/ZQVideoCodec.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQSeekFrameBuilder.h"

// Rebuilds a key frame at a seek point of a recorded stream of codec id 2: decodes the pictures from the key
// frame before the point up to it, and encodes the last one again as a key picture. Any frame that does not
// decode, another codec, or a picture too large gives no frame, and the stream then starts at a real key frame.
// One thread at a time: the stream's pump.
class ZQKeyFrameBuilder : public ZQSeekFrameBuilder {
public:
    // The codec id of the low nibble of a video message's first byte that the builder can decode.
    static constexpr uint8_t kCodecId = 2;
    // Decoding work of one rebuild, in macroblocks: about 300 pictures of 1280 x 720, or 16 of the largest
    // size, so that a seek into huge pictures cannot keep the pump busy for long.
    static constexpr uint64_t kMaxMacroblocks = 300 * 3600;

    enum class Decoded { kNoPicture, kDecoded, kFailed };

    ZQKeyFrameBuilder();
    ~ZQKeyFrameBuilder() override;
    ZQKeyFrameBuilder(const ZQKeyFrameBuilder&) = delete;
    ZQKeyFrameBuilder& operator=(const ZQKeyFrameBuilder&) = delete;

    // Frees the handles and buffers; the next decode starts again from nothing.
    uint32_t release();
    // Makes the decoder and the picture buffer for this size; false (and released) when the codec refuses
    // the size or memory runs out.
    bool setup(uint32_t width, uint32_t height);
    // Decodes one video message; with last, the decoded picture is kept for encodeKeyFrame. Messages without
    // a picture (empty, frame type 0, command frames) are skipped.
    Decoded decode(const ZQMsgBuffer* message, bool last);
    // Encodes the kept picture as a key frame into a new video message (first byte 0x12); false when there
    // is no picture or the encoder fails, and out is then left as it was.
    bool encodeKeyFrame(ZQMsgPtr& out);

    // Decodes the frames in order, the first a key picture, and encodes the last picture among them.
    ZQMsgPtr buildKeyFrame(const std::vector<ZQMsgPtr>& frames) override;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    bool hasEncoder() const { return encoder_ != nullptr; }

    // True for a video body whose frame type carries a picture (key, inter, disposable or generated key).
    static bool carriesPicture(const ZQMsgBuffer* message);

private:
    Decoded decodePicture(const ZQMsgBuffer* message, bool last, bool first);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    ZQVideoEncoder* encoder_ = nullptr;
    ZQVideoDecoder* decoder_ = nullptr;
    ZQVideoPicture picture_{};
    std::unique_ptr<uint8_t[]> rgb_;
    std::unique_ptr<uint8_t[]> output_;
    uint32_t outputCapacity_ = 0;
    // The RGB buffer holds the picture of the last decode asked for.
    bool havePicture_ = false;
    // Macroblocks decoded in the present rebuild, against kMaxMacroblocks.
    uint64_t workDone_ = 0;
};
