#pragma once
// Decoding of one compressed picture into 4:2:0 frames, keeping the last reference picture for the next one.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/ZQBitStream.h"
#include "codec/ZQFrame.h"

namespace zqcodec {

struct ZQPictureHeader {
    uint32_t version = 0;
    uint32_t temporalReference = 0;
    uint32_t sizeCode = 0;
    uint32_t width = 0, height = 0;
    uint32_t type = 0; // 0 intra, 1 inter, 2 disposable inter
    uint32_t deblocking = 0;
    uint32_t quant = 0;
};

// Reads start code, version and picture header; 0, 4 or 12.
uint32_t readPictureHeader(ZQBitReader& reader, ZQPictureHeader& header);

struct ZQVector {
    int x = 0, y = 0;
};

// The median predictor of a vector from its left, above and above-right candidates, for block 0 (or the whole
// macroblock) to 3 of the macroblock at (mbx, mby); vectors holds four block vectors per macroblock.
ZQVector predictVector(const ZQVector* vectors, int columns, int mbx, int mby, int block);

// Chrominance vector of a one-vector macroblock, per component.
inline int chromaComponent(int v) {
    if (v % 4 == 0)
        return v / 2;
    int a = ((v < 0 ? -v : v) / 2) | 1;
    return v < 0 ? -a : a;
}
// Chrominance vector of a four-vector macroblock from the sum of its four luminance components.
int chromaFromSum(int sum);

// Half-sample motion compensation of a size x size block, with the rounded means of the format.
void predictBlock(const uint8_t* ref, ptrdiff_t refStride, int vx, int vy, int size, uint8_t* dst, ptrdiff_t dstStride);

class ZQH263Decoder {
public:
    static std::unique_ptr<ZQH263Decoder> create(uint32_t width, uint32_t height);

    uint32_t decodePicture(const uint8_t* data, uint32_t length);
    uint32_t readHeader(const uint8_t* data, uint32_t length, ZQPictureHeader& header);

    // The three planes of the picture last presented.
    const ZQPlane* presented() const { return frames_[presented_]; }
    // The three planes of the unfiltered reference picture.
    const ZQPlane* reference() const { return frames_[1 - current_]; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    const ZQPictureHeader& lastHeader() const { return header_; }

private:
    ZQH263Decoder() = default;
    uint32_t decodeIntraPicture(ZQPlane* cur);
    uint32_t decodeInterPicture(ZQPlane* cur, ZQPlane* ref);
    bool decodeIntraMacroblock(ZQPlane* cur, int mbx, int mby, int cbp);
    bool readCoefficients(int32_t* coef, int position);

    uint32_t width_ = 0, height_ = 0, paddedWidth_ = 0, paddedHeight_ = 0;
    int columns_ = 0, rows_ = 0;
    ZQBitReader reader_;
    const ZQCodeTables* tables_ = nullptr;
    ZQPictureHeader header_;
    int quant_ = 1;
    std::vector<uint16_t> mbTypes_;
    std::vector<uint32_t> mbQuants_;
    std::vector<ZQVector> vectors_;
    ZQPlane planes_[2][3];
    ZQPlane* frames_[2] = {planes_[0], planes_[1]};
    int current_ = 0;
    int presented_ = 0;
};

} // namespace zqcodec
