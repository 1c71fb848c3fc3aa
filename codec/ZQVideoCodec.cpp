#include "codec/ZQVideoCodec.h"

#include <new>

#include "codec/ZQColourConvert.h"
#include "codec/ZQH263Decoder.h"
#include "codec/ZQH263Encoder.h"

using namespace zqcodec;

struct ZQVideoDecoder {
    std::unique_ptr<ZQH263Decoder> state;
    ZQYuvToRgbTables colours;
    uint32_t width = 0, height = 0;
};

struct ZQVideoEncoder {
    std::unique_ptr<ZQH263Encoder> state;
    uint32_t width = 0, height = 0;
    AlignedBytes y, u, v;
};

namespace {

bool acceptedSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kZQVideoMaxSide && height <= kZQVideoMaxSide;
}

// A picture record must describe exactly the handle's size, in a known format, with rows that fit the stride.
uint32_t checkPicture(const ZQVideoPicture* p, uint32_t width, uint32_t height) {
    if (!p || !p->pixels || (p->format != ZQ_PICTURE_BGR24 && p->format != ZQ_PICTURE_BGRX32))
        return ZQ_CODEC_BAD_FORMAT;
    uint64_t rowBytes = static_cast<uint64_t>(p->width) * (p->format == ZQ_PICTURE_BGRX32 ? 4 : 3);
    if (p->width != width || p->height != height || p->stride < rowBytes)
        return ZQ_CODEC_BAD_FORMAT;
    return ZQ_CODEC_OK;
}

} // namespace

ZQVideoDecoder* videoDecoderCreate(uint32_t width, uint32_t height) {
    if (!acceptedSize(width, height))
        return nullptr;
    std::unique_ptr<ZQVideoDecoder> d(new (std::nothrow) ZQVideoDecoder());
    if (!d)
        return nullptr;
    d->state = ZQH263Decoder::create(width, height);
    if (!d->state)
        return nullptr;
    d->width = width;
    d->height = height;
    return d.release();
}

uint32_t videoDecoderDecode(ZQVideoDecoder* d, const uint8_t* data, uint32_t length, const ZQVideoPicture* picture) {
    if (!d)
        return ZQ_CODEC_INVALID_BITSTREAM;
    if (!data)
        length = 0;
    uint32_t code = d->state->decodePicture(data, length);
    if (code || !picture)
        return code;
    if (uint32_t bad = checkPicture(picture, d->width, d->height))
        return bad;
    const ZQPlane* f = d->state->presented();
    yuvToRgb(d->colours, f[0].origin, f[0].stride, f[1].origin, f[2].origin, f[1].stride, d->width, d->height,
             picture->format, picture->flip != 0, picture->pixels, picture->stride);
    return ZQ_CODEC_OK;
}

uint32_t videoDecoderReadHeader(ZQVideoDecoder* d, const uint8_t* data, uint32_t length, uint32_t* pictureType,
                                uint32_t* width, uint32_t* height) {
    if (!d)
        return ZQ_CODEC_INVALID_BITSTREAM;
    if (!data)
        length = 0;
    ZQPictureHeader h;
    uint32_t code = d->state->readHeader(data, length, h);
    if (code)
        return code;
    if (pictureType)
        *pictureType = h.type;
    if (width)
        *width = h.width;
    if (height)
        *height = h.height;
    return ZQ_CODEC_OK;
}

uint32_t videoDecoderDestroy(ZQVideoDecoder* d) {
    delete d;
    return ZQ_CODEC_OK;
}

ZQVideoEncoder* videoEncoderCreate(uint32_t width, uint32_t height) {
    if (!acceptedSize(width, height))
        return nullptr;
    std::unique_ptr<ZQVideoEncoder> e(new (std::nothrow) ZQVideoEncoder());
    if (!e)
        return nullptr;
    e->state = ZQH263Encoder::create(width, height);
    if (!e->state)
        return nullptr;
    e->width = width;
    e->height = height;
    const size_t pw = e->state->paddedWidth(), ph = e->state->paddedHeight();
    e->y = allocateAligned(pw * ph, 0);
    e->u = allocateAligned(pw * ph / 4, 0);
    e->v = allocateAligned(pw * ph / 4, 0);
    if (!e->y || !e->u || !e->v)
        return nullptr;
    return e.release();
}

uint32_t videoEncoderMaxOutputSize(uint32_t width, uint32_t height) {
    if (!acceptedSize(width, height))
        return 0;
    // The largest macroblock: four vectors of 13-bit codes and six blocks of 64 escaped coefficients (26 bits
    // each), with its header: under 1280 bytes. The picture header and the writer's reserve fit in 64 more.
    const uint64_t macroblocks = uint64_t((width + 15) / 16) * ((height + 15) / 16);
    return static_cast<uint32_t>(macroblocks * 1280 + 64);
}

uint32_t videoEncoderEncode(ZQVideoEncoder* e, const ZQVideoPicture* picture, uint32_t keyFrame, uint32_t bytesPerFrame,
                            uint32_t quality, float frameRate, uint8_t* output, uint32_t* size, uint32_t* similarity,
                            uint32_t* frameType) {
    if (!e || !size)
        return ZQ_CODEC_OUTPUT_FULL;
    if (uint32_t bad = checkPicture(picture, e->width, e->height))
        return bad;
    if (!output)
        return ZQ_CODEC_OUTPUT_FULL;
    ZQH263Encoder& s = *e->state;
    rgbToYuv(picture->pixels, picture->stride, picture->format, picture->flip != 0, e->width, e->height, e->y.get(),
             e->u.get(), e->v.get(), s.paddedWidth(), s.paddedHeight());
    ZQEncodeArgs args;
    args.y = e->y.get();
    args.u = e->u.get();
    args.v = e->v.get();
    args.keyFrame = keyFrame != 0;
    args.bytesPerFrame = bytesPerFrame;
    args.quality = quality;
    args.frameRate = frameRate;
    args.output = output;
    args.capacity = *size;
    ZQEncodeResult result;
    uint32_t code = s.encodePicture(args, similarity != nullptr, result);
    if (code)
        return code;
    *size = result.size;
    if (result.skipped)
        return ZQ_CODEC_OK;
    if (frameType)
        *frameType = result.frameType;
    if (similarity && result.hasSimilarity)
        *similarity = result.similarity;
    return ZQ_CODEC_OK;
}

uint32_t videoEncoderDestroy(ZQVideoEncoder* e) {
    delete e;
    return ZQ_CODEC_OK;
}

uint32_t videoEncoderSetParams(ZQVideoEncoder* e, const ZQEncoderSettings* settings) {
    if (!e || !settings || settings->size != sizeof(ZQEncoderSettings))
        return ZQ_CODEC_BAD_SETTINGS;
    ZQH263Encoder& s = *e->state;
    s.deblockingFlag = settings->deblockingFlag;
    s.noMotionSearch = settings->noMotionSearch;
    s.disposableFrames = settings->disposableFrames;
    s.qualityFloorOn = settings->qualityFloorOn;
    s.qualityFloor = settings->qualityFloor;
    if (settings->qualityFloorOn) {
        const int64_t floor = settings->qualityFloor;
        s.rateControl().setCeiling(static_cast<int>((3050 - 30 * floor) / 100 + 1));
    }
    s.separateKeyQuant = settings->separateKeyQuant;
    return ZQ_CODEC_OK;
}

uint32_t videoEncoderGetParams(ZQVideoEncoder* e, ZQEncoderSettings* settings) {
    if (!e || !settings || settings->size != sizeof(ZQEncoderSettings))
        return ZQ_CODEC_BAD_SETTINGS;
    const ZQH263Encoder& s = *e->state;
    settings->disposableFrames = s.disposableFrames;
    settings->qualityFloorOn = s.qualityFloorOn;
    settings->qualityFloor = s.qualityFloor;
    settings->noMotionSearch = s.noMotionSearch;
    settings->deblockingFlag = s.deblockingFlag;
    settings->separateKeyQuant = s.separateKeyQuant;
    return ZQ_CODEC_OK;
}
