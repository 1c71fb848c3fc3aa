#pragma once
// Encoding of one 4:2:0 picture into a compressed picture, keeping the reconstruction exactly as a decoder will
// hold it, so that inter pictures are predicted from what the decoder has.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/ZQBitStream.h"
#include "codec/ZQFrame.h"
#include "codec/ZQMotionSearch.h"
#include "codec/ZQRateControl.h"

namespace zqcodec {

struct ZQEncodeArgs {
    const uint8_t* y; // stride paddedWidth
    const uint8_t* u; // stride paddedWidth / 2
    const uint8_t* v;
    bool keyFrame = false;
    uint32_t bytesPerFrame = 0;
    uint32_t quality = 0;
    float frameRate = 15.0f;
    uint8_t* output = nullptr;
    uint32_t capacity = 0;
};

struct ZQEncodeResult {
    uint32_t size = 0;
    bool skipped = false;
    uint32_t frameType = 0;
    bool hasSimilarity = false;
    uint32_t similarity = 0;
};

class ZQH263Encoder {
public:
    static std::unique_ptr<ZQH263Encoder> create(uint32_t width, uint32_t height);

    uint32_t encodePicture(const ZQEncodeArgs& args, bool wantSimilarity, ZQEncodeResult& result);

    // Settings.
    uint32_t disposableFrames = 0;
    uint32_t qualityFloorOn = 0;
    uint32_t qualityFloor = 0;
    uint32_t noMotionSearch = 0;
    uint32_t deblockingFlag = 0;
    uint32_t separateKeyQuant = 1;
    ZQRateControl& rateControl() { return rate_; }

    uint32_t paddedWidth() const { return paddedWidth_; }
    uint32_t paddedHeight() const { return paddedHeight_; }
    // The planes of the picture last coded, as a decoder reconstructs it (luminance, then U and V).
    const ZQPlane& reconstructed(int component) const {
        return component == 0 ? luma_[lastCoded_][0] : chroma_[lastCoded_][component - 1];
    }
    // The mode of each macroblock in the picture last coded (0..4, or -1 when skipped).
    const std::vector<int>& codedModes() const { return codedModes_; }

private:
    ZQH263Encoder() = default;
    void writeHeader(uint32_t type, int quant);
    void codeIntraPicture(const ZQEncodeArgs& a);
    void codeInterPicture(const ZQEncodeArgs& a, uint32_t& maxZeroSad);
    void codeIntraMacroblock(const ZQEncodeArgs& a, int mbx, int mby, int mode, bool interPicture);
    void codeInterMacroblock(const ZQEncodeArgs& a, int mbx, int mby, int mode, const ZQMacroblockChoice& choice);
    void writeDquant(int change);
    void writeVectorDifference(const ZQVector& v, const ZQVector& predictor);
    void newRefreshPhases();
    uint32_t similarityOf(uint32_t maxSad, double factor, float frameRate) const;

    uint32_t pictures_ = 0;
    int temporalReference_ = -1;
    uint32_t width_ = 0, height_ = 0, paddedWidth_ = 0, paddedHeight_ = 0;
    int columns_ = 0, rows_ = 0;
    ZQRateControl rate_;
    ZQBitWriter writer_;
    int current_ = 0;
    int lastCoded_ = 0;
    ZQPlane luma_[2][4];
    ZQPlane chroma_[2][2];
    std::vector<uint32_t> refresh_;
    std::vector<ZQMacroblockChoice> choices_;
    std::vector<ZQVector> codedVectors_; // four per macroblock, as the decoder will predict from them
    std::vector<int> codedModes_;
    uint32_t disposableCount_ = 0;
    uint32_t geometryType_ = 0;
    uint32_t internalError_ = 0;
};

} // namespace zqcodec
