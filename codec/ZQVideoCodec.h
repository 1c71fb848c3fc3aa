#pragma once
// The plain function interface of the video codec (codec id 2): decoder and encoder handles that exchange
// RGB pictures with their caller. Results are small integer codes, 0 for success.

#include <cstddef>
#include <cstdint>

// Result codes of every codec call.
enum : uint32_t {
    ZQ_CODEC_OK = 0,
    ZQ_CODEC_OUTPUT_FULL = 2,
    ZQ_CODEC_DATA_EXHAUSTED = 4,
    ZQ_CODEC_INVALID_BITSTREAM = 12,
    ZQ_CODEC_SYMBOL_NOT_CODED = 13,
    ZQ_CODEC_BAD_SETTINGS = 16,
    ZQ_CODEC_SIZE_DIFFERS = 30,
    ZQ_CODEC_INVALID_MB_TYPE = 44,
    ZQ_CODEC_ZERO_DQUANT = 47,
    ZQ_CODEC_VECTOR_RANGE = 48,
    ZQ_CODEC_BAD_FORMAT = 50,
};

// Picture formats of ZQVideoPicture::format.
enum : uint32_t {
    ZQ_PICTURE_BGR24 = 2,
    ZQ_PICTURE_BGRX32 = 3,
};

// Largest picture side a handle accepts; a header may carry up to 65535, which would need gigabytes of frames.
constexpr uint32_t kZQVideoMaxSide = 4096;

struct ZQVideoPicture {
    uint32_t format; // 2: bytes blue, green, red; 3: blue, green, red, one more byte (255 on output)
    uint32_t width;  // must equal the handle's width
    uint32_t height; // must equal the handle's height
    uint32_t flip;   // non-zero: the first row in memory is the bottom row
    uint32_t stride; // bytes from one row to the next
    uint8_t* pixels;
};

struct ZQEncoderSettings {
    uint32_t size; // must be sizeof(ZQEncoderSettings), 28
    uint32_t disposableFrames;
    uint32_t qualityFloorOn;
    uint32_t qualityFloor;
    uint32_t noMotionSearch;
    uint32_t deblockingFlag;
    uint32_t separateKeyQuant;
};
static_assert(sizeof(ZQEncoderSettings) == 28);

struct ZQVideoDecoder;
struct ZQVideoEncoder;

ZQVideoDecoder* videoDecoderCreate(uint32_t width, uint32_t height);
uint32_t videoDecoderDecode(ZQVideoDecoder* decoder, const uint8_t* data, uint32_t length,
                            const ZQVideoPicture* picture);
uint32_t videoDecoderReadHeader(ZQVideoDecoder* decoder, const uint8_t* data, uint32_t length, uint32_t* pictureType,
                                uint32_t* width, uint32_t* height);
uint32_t videoDecoderDestroy(ZQVideoDecoder* decoder);

ZQVideoEncoder* videoEncoderCreate(uint32_t width, uint32_t height);
// size: on entry the capacity of output in bytes (a capacity below 3 holds no picture and gives 2), on success
// the bytes written. videoEncoderMaxOutputSize gives a capacity that always suffices.
uint32_t videoEncoderEncode(ZQVideoEncoder* encoder, const ZQVideoPicture* picture, uint32_t keyFrame,
                            uint32_t bytesPerFrame, uint32_t quality, float frameRate, uint8_t* output, uint32_t* size,
                            uint32_t* similarity, uint32_t* frameType);
uint32_t videoEncoderDestroy(ZQVideoEncoder* encoder);
uint32_t videoEncoderSetParams(ZQVideoEncoder* encoder, const ZQEncoderSettings* settings);
uint32_t videoEncoderGetParams(ZQVideoEncoder* encoder, ZQEncoderSettings* settings);

// The worst-case size of one compressed picture of this size, plus the writer's reserve; 0 for a size that no
// handle accepts.
uint32_t videoEncoderMaxOutputSize(uint32_t width, uint32_t height);
