#include "codec/ZQH263Encoder.h"

#include <cstring>

#include "codec/ZQColourConvert.h"
#include "codec/ZQTransform.h"

namespace zqcodec {

namespace {

constexpr uint32_t kLumaBorder = 32;
constexpr uint32_t kChromaBorder = 16;

// Transforms, quantises and reconstructs one intra block; levels in scan order, the DC level at 0.
bool intraBlock(const uint8_t* src, size_t srcStride, int q, int32_t* levels, uint8_t* dst, size_t dstStride) {
    int16_t samples[64];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            samples[r * 8 + c] = src[r * srcStride + c];
    int32_t coef[64];
    forwardDct(samples, coef);
    const int dc = intraDcLevel(coef[0]);
    levels[0] = dc;
    bool coded = false;
    const int32_t* qr = quantRow(q);
    for (int pos = 1; pos < 64; ++pos) {
        levels[pos] = quantiseWith(qr, coef[kZigzag[pos]]);
        coded |= levels[pos] != 0;
    }
    if (!coded) {
        for (int r = 0; r < 8; ++r)
            std::memset(dst + r * dstStride, dc, 8);
        return false;
    }
    int32_t rec[64];
    clearBlock(rec);
    rec[0] = dc * 8;
    const int32_t* dq = dequantRow(q);
    for (int pos = 1; pos < 64; ++pos)
        if (levels[pos])
            rec[kZigzag[pos]] = dequantiseWith(dq, levels[pos]);
    inverseDctPut(rec, dst, dstStride);
    return true;
}

// The same for the difference between a block and its prediction (8x8, stride 8).
bool interBlock(const uint8_t* src, size_t srcStride, const uint8_t* pred, int q, int32_t* levels, uint8_t* dst,
                size_t dstStride) {
    int16_t diff[64];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            diff[r * 8 + c] = static_cast<int16_t>(src[r * srcStride + c] - pred[r * 8 + c]);
    int32_t coef[64];
    forwardDct(diff, coef);
    bool coded = false;
    const int32_t* qr = quantRow(q);
    for (int pos = 0; pos < 64; ++pos) {
        levels[pos] = quantiseWith(qr, coef[kZigzag[pos]]);
        coded |= levels[pos] != 0;
    }
    if (!coded) {
        for (int r = 0; r < 8; ++r)
            std::memcpy(dst + r * dstStride, pred + r * 8, 8);
        return false;
    }
    int32_t rec[64];
    clearBlock(rec);
    const int32_t* dq = dequantRow(q);
    for (int pos = 0; pos < 64; ++pos)
        if (levels[pos])
            rec[kZigzag[pos]] = dequantiseWith(dq, levels[pos]);
    for (int r = 0; r < 8; ++r)
        std::memcpy(dst + r * dstStride, pred + r * 8, 8);
    inverseDctAdd(rec, dst, dstStride);
    return true;
}

} // namespace

std::unique_ptr<ZQH263Encoder> ZQH263Encoder::create(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return nullptr;
    std::unique_ptr<ZQH263Encoder> e(new (std::nothrow) ZQH263Encoder());
    if (!e)
        return nullptr;
    e->width_ = width;
    e->height_ = height;
    e->paddedWidth_ = (width + 15) & ~15u;
    e->paddedHeight_ = (height + 15) & ~15u;
    e->columns_ = static_cast<int>(e->paddedWidth_ / 16);
    e->rows_ = static_cast<int>(e->paddedHeight_ / 16);
    const size_t count = static_cast<size_t>(e->columns_) * static_cast<size_t>(e->rows_);
    try {
        e->refresh_.assign(count, 0);
        e->choices_.assign(count, ZQMacroblockChoice{});
        e->codedVectors_.assign(count * 4, ZQVector{});
        e->codedModes_.assign(count, 0);
    } catch (...) {
        return nullptr;
    }
    for (int f = 0; f < 2; ++f) {
        for (auto& p : e->luma_[f])
            if (!p.allocate(e->paddedWidth_, e->paddedHeight_, kLumaBorder))
                return nullptr;
        for (auto& p : e->chroma_[f])
            if (!p.allocate(e->paddedWidth_ / 2, e->paddedHeight_ / 2, kChromaBorder))
                return nullptr;
    }
    ZQCodeTables::get();
    return e;
}

void ZQH263Encoder::writeHeader(uint32_t type, int quant) {
    writer_.writeBits(33, 22); // start code and version 1
    writer_.writeBits(static_cast<uint32_t>(temporalReference_), 8);
    static const uint32_t fixed[5][3] = {{352, 288, 2}, {176, 144, 3}, {128, 96, 4}, {320, 240, 5}, {160, 120, 6}};
    uint32_t code = width_ >= 256 || height_ >= 256 ? 1 : 0;
    for (const auto& f : fixed)
        if (width_ == f[0] && height_ == f[1]) {
            code = f[2];
            break;
        }
    writer_.writeBits(code, 3);
    if (code == 0) {
        writer_.writeBits(width_, 8);
        writer_.writeBits(height_, 8);
    } else if (code == 1) {
        writer_.writeBits(width_, 16);
        writer_.writeBits(height_, 16);
    }
    writer_.writeBits(type, 2);
    writer_.writeBits(deblockingFlag ? 1 : 0, 1);
    writer_.writeBits(static_cast<uint32_t>(quant), 5);
    writer_.writeBits(0, 1);
}

void ZQH263Encoder::writeDquant(int change) {
    static const int codes[5] = {1, 0, -1, 2, 3}; // for changes -2..2
    if (change < -2 || change > 2 || change == 0) {
        internalError_ = 47;
        return;
    }
    writer_.writeBits(static_cast<uint32_t>(codes[change + 2]), 2);
}

void ZQH263Encoder::writeVectorDifference(const ZQVector& v, const ZQVector& p) {
    int d[2] = {v.x - p.x, v.y - p.y};
    for (int& c : d) {
        if (c < -32)
            c += 64;
        else if (c > 31)
            c -= 64;
        if (c < -32 || c > 31) {
            internalError_ = 48;
            return;
        }
    }
    const ZQCodeTables& t = ZQCodeTables::get();
    writer_.writeCode(t.mvd, d[0]);
    writer_.writeCode(t.mvd, d[1]);
}

void ZQH263Encoder::codeIntraMacroblock(const ZQEncodeArgs& a, int mbx, int mby, int mode, bool interPicture) {
    const int q = rate_.quant();
    ZQPlane* cur = luma_[current_];
    ZQPlane* cc = chroma_[current_];
    const size_t pw = paddedWidth_, cw = paddedWidth_ / 2;
    int32_t levels[6][64];
    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        bool coded;
        if (b < 4) {
            const int x = mbx * 16 + (b & 1) * 8, y = mby * 16 + (b >> 1) * 8;
            coded = intraBlock(a.y + y * pw + x, pw, q, levels[b], cur[0].at(x, y), cur[0].stride);
        } else {
            const uint8_t* src = (b == 4 ? a.u : a.v) + (mby * 8) * cw + mbx * 8;
            ZQPlane& p = cc[b - 4];
            coded = intraBlock(src, cw, q, levels[b], p.at(mbx * 8, mby * 8), p.stride);
        }
        if (coded)
            cbp |= 32 >> b;
    }
    const ZQCodeTables& t = ZQCodeTables::get();
    if (interPicture) {
        writer_.writeBits(0, 1);
        writer_.writeCode(t.interMcbpc, mode * 4 + (cbp & 3));
    } else {
        writer_.writeCode(t.intraMcbpc, (mode - 3) * 4 + (cbp & 3));
    }
    writer_.writeCode(t.cbpy, cbp >> 2);
    if (mode == kModeIntraQ)
        writeDquant(rate_.change());
    for (int b = 0; b < 6; ++b) {
        writer_.writeBits(levels[b][0] == 128 ? 255u : static_cast<uint32_t>(levels[b][0]), 8);
        if (cbp & (32 >> b))
            writeCoefficients(writer_, levels[b], 1);
    }
    const int index = mby * columns_ + mbx;
    for (int k = 0; k < 4; ++k)
        codedVectors_[index * 4 + k] = ZQVector{};
    codedModes_[index] = mode;
}

void ZQH263Encoder::codeInterMacroblock(const ZQEncodeArgs& a, int mbx, int mby, int mode,
                                        const ZQMacroblockChoice& choice) {
    const int q = rate_.quant();
    const ZQPlane* ref = luma_[1 - current_];
    const ZQPlane* rc = chroma_[1 - current_];
    ZQPlane* cur = luma_[current_];
    ZQPlane* cc = chroma_[current_];
    const int x = mbx * 16, y = mby * 16;
    const size_t pw = paddedWidth_, cw = paddedWidth_ / 2;
    const bool four = mode == kModeInter4V;
    ZQVector mv[4];
    for (int k = 0; k < 4; ++k)
        mv[k] = four ? choice.vectors[1 + k] : choice.vectors[0];

    // Prediction: luminance from the precomputed half-sample planes, chrominance interpolated directly.
    uint8_t pred[6][64];
    for (int b = 0; b < 4; ++b) {
        const ZQVector& v = mv[b];
        const ZQPlane& plane = ref[(v.y & 1) * 2 + (v.x & 1)];
        const uint8_t* src = plane.at(x + (b & 1) * 8 + (v.x >> 1), y + (b >> 1) * 8 + (v.y >> 1));
        for (int r = 0; r < 8; ++r)
            std::memcpy(pred[b] + r * 8, src + r * plane.stride, 8);
    }
    int cx, cy;
    if (four) {
        cx = chromaFromSum(mv[0].x + mv[1].x + mv[2].x + mv[3].x);
        cy = chromaFromSum(mv[0].y + mv[1].y + mv[2].y + mv[3].y);
    } else {
        cx = chromaComponent(mv[0].x);
        cy = chromaComponent(mv[0].y);
    }
    for (int c = 0; c < 2; ++c)
        predictBlock(rc[c].at(mbx * 8, mby * 8), static_cast<ptrdiff_t>(rc[c].stride), cx, cy, 8, pred[4 + c], 8);

    int32_t levels[6][64];
    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        bool coded;
        if (b < 4) {
            const int bx = x + (b & 1) * 8, by = y + (b >> 1) * 8;
            coded = interBlock(a.y + by * pw + bx, pw, pred[b], q, levels[b], cur[0].at(bx, by), cur[0].stride);
        } else {
            const uint8_t* src = (b == 4 ? a.u : a.v) + (mby * 8) * cw + mbx * 8;
            ZQPlane& p = cc[b - 4];
            coded = interBlock(src, cw, pred[b], q, levels[b], p.at(mbx * 8, mby * 8), p.stride);
        }
        if (coded)
            cbp |= 32 >> b;
    }
    const int index = mby * columns_ + mbx;
    ZQVector* coded = &codedVectors_[index * 4];
    const ZQCodeTables& t = ZQCodeTables::get();
    if (!four && cbp == 0 && mv[0].x == 0 && mv[0].y == 0) {
        writer_.writeBits(1, 1);
        rate_.undoChange();
        for (int k = 0; k < 4; ++k)
            coded[k] = ZQVector{};
        codedModes_[index] = -1;
        return;
    }
    for (int k = 0; k < 4; ++k)
        coded[k] = mv[k];
    writer_.writeBits(0, 1);
    writer_.writeCode(t.interMcbpc, mode * 4 + (cbp & 3));
    writer_.writeCode(t.cbpy, (cbp >> 2) ^ 15);
    if (mode == kModeInterQ)
        writeDquant(rate_.change());
    for (int k = 0; k < (four ? 4 : 1); ++k)
        writeVectorDifference(mv[k], predictVector(codedVectors_.data(), columns_, mbx, mby, k));
    for (int b = 0; b < 6; ++b)
        if (cbp & (32 >> b))
            writeCoefficients(writer_, levels[b], 0);
    codedModes_[index] = mode;
}

void ZQH263Encoder::newRefreshPhases() {
    for (uint32_t& r : refresh_)
        if (r == 0)
            r = nextRefreshPhase();
}

void ZQH263Encoder::codeIntraPicture(const ZQEncodeArgs& a) {
    const int q = rate_.startPicture(false);
    writeHeader(0, q);
    for (int mby = 0; mby < rows_; ++mby) {
        for (int mbx = 0; mbx < columns_; ++mbx) {
            int mode = kModeIntra;
            rate_.beforeMacroblock(mode);
            codeIntraMacroblock(a, mbx, mby, mode, false);
            rate_.afterMacroblock();
        }
        rate_.endRow(writer_.bitsWritten());
    }
    writer_.alignToByte();
    rate_.endPicture(writer_.bitsWritten());
    newRefreshPhases();
}

void ZQH263Encoder::codeInterPicture(const ZQEncodeArgs& a, uint32_t& maxZeroSad) {
    ZQMotionInput in{a.y, paddedWidth_, paddedHeight_, luma_[1 - current_], noMotionSearch != 0};
    maxZeroSad = 0;
    for (int mby = 0; mby < rows_; ++mby)
        for (int mbx = 0; mbx < columns_; ++mbx) {
            const int i = mby * columns_ + mbx;
            chooseMacroblock(in, mbx * 16, mby * 16, refresh_[i], choices_[i]);
            if (choices_[i].zeroSad > maxZeroSad)
                maxZeroSad = choices_[i].zeroSad;
        }
    const int q = rate_.startPicture(true);
    writeHeader(geometryType_, q);
    int intraCount = 0;
    for (int mby = 0; mby < rows_; ++mby) {
        for (int mbx = 0; mbx < columns_; ++mbx) {
            const ZQMacroblockChoice& choice = choices_[mby * columns_ + mbx];
            int mode = choice.mode;
            rate_.beforeMacroblock(mode);
            if (mode == kModeIntra || mode == kModeIntraQ) {
                codeIntraMacroblock(a, mbx, mby, mode, true);
                ++intraCount;
            } else {
                codeInterMacroblock(a, mbx, mby, mode, choice);
            }
            rate_.afterMacroblock();
        }
        rate_.endRow(writer_.bitsWritten());
    }
    writer_.alignToByte();
    rate_.endPicture(writer_.bitsWritten());
    if (intraCount > 0.3 * (columns_ * rows_))
        newRefreshPhases();
}

uint32_t ZQH263Encoder::similarityOf(uint32_t maxSad, double factor, float frameRate) const {
    const int s = static_cast<int>((1.0 - maxSad * factor) * 100.0);
    double r = frameRate <= 10.0f ? (3000 - 30 * s) * 0.14 * 0.1 + s : (3000 - 30 * s) * 0.14 / frameRate + s;
    if (!(r > 0))
        return 0;
    return r >= 100 ? 100 : static_cast<uint32_t>(r);
}

uint32_t ZQH263Encoder::encodePicture(const ZQEncodeArgs& a, bool wantSimilarity, ZQEncodeResult& result) {
    result = ZQEncodeResult{};
    internalError_ = 0;
    writer_.reset(a.output, a.capacity);
    // Targets beyond any real picture are capped so that the bit arithmetic cannot overflow.
    const uint32_t bytes = a.bytesPerFrame > (1u << 28) ? (1u << 28) : a.bytesPerFrame;
    rate_.setPicture(bytes * 8, columns_ * rows_, a.quality, separateKeyQuant != 0);
    if (qualityFloorOn && rate_.shouldSkip()) {
        result.skipped = true;
        return 0;
    }
    temporalReference_ = (temporalReference_ + 1) % 256;
    if (a.keyFrame) {
        geometryType_ = 0;
        disposableCount_ = 0;
        if (wantSimilarity && pictures_ > 0) {
            const ZQPlane& ref = luma_[1 - current_][0];
            uint32_t maxSad = 0;
            for (int mby = 0; mby < rows_; ++mby)
                for (int mbx = 0; mbx < columns_; ++mbx) {
                    uint32_t s = sad16(a.y + static_cast<size_t>(mby * 16) * paddedWidth_ + mbx * 16, paddedWidth_,
                                       ref.at(mbx * 16, mby * 16), ref.stride, UINT32_MAX);
                    maxSad = s > maxSad ? s : maxSad;
                }
            result.hasSimilarity = true;
            result.similarity = similarityOf(maxSad, static_cast<double>(1.5318628e-5f), a.frameRate);
        }
        codeIntraPicture(a);
    } else {
        if (disposableCount_ < disposableFrames) {
            geometryType_ = 2;
            ++disposableCount_;
        } else {
            geometryType_ = 1;
            disposableCount_ = 0;
        }
        ZQPlane* ref = luma_[1 - current_];
        ref[0].extendBorders();
        chroma_[1 - current_][0].extendBorders();
        chroma_[1 - current_][1].extendBorders();
        if (!noMotionSearch)
            buildHalfPlanes(ref);
        uint32_t maxZeroSad = 0;
        codeInterPicture(a, maxZeroSad);
        if (wantSimilarity) {
            result.hasSimilarity = true;
            result.similarity = similarityOf(maxZeroSad, static_cast<double>(1.7836757e-5f), a.frameRate);
        }
    }
    uint32_t error = writer_.takeError();
    if (!error)
        error = internalError_;
    if (error)
        return error;
    result.frameType = geometryType_;
    ++pictures_;
    lastCoded_ = current_;
    if (geometryType_ != 2)
        current_ = 1 - current_;
    result.size = writer_.byteLength();
    return 0;
}

} // namespace zqcodec
