#include "codec/ZQH263Decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/ZQDeblockFilter.h"
#include "codec/ZQTransform.h"

namespace zqcodec {

namespace {

constexpr uint32_t kDecoderBorder = 32;

inline int median3(int a, int b, int c) {
    int mx = a > b ? (a > c ? a : c) : (b > c ? b : c);
    int mn = a < b ? (a < c ? a : c) : (b < c ? b : c);
    return a + b + c - mx - mn;
}

inline int wrapVector(int v) {
    if (v < -32)
        v += 64;
    else if (v > 31)
        v -= 64;
    return v;
}

} // namespace

uint32_t readPictureHeader(ZQBitReader& r, ZQPictureHeader& h) {
    if (r.bitsLeft() < 17 || r.readBits(17) != 1)
        return 12;
    uint32_t version = r.readBits(5);
    if (r.failed())
        return r.takeError();
    if (version > 1)
        return 12;
    ZQPictureHeader out;
    out.version = version;
    out.temporalReference = r.readBits(8);
    out.sizeCode = r.readBits(3);
    if (r.failed())
        return r.takeError();
    static const uint32_t fixed[7][2] = {{0, 0}, {0, 0}, {352, 288}, {176, 144}, {128, 96}, {320, 240}, {160, 120}};
    switch (out.sizeCode) {
    case 0:
        out.width = r.readBits(8);
        out.height = r.readBits(8);
        break;
    case 1:
        out.width = r.readBits(16);
        out.height = r.readBits(16);
        break;
    case 7:
        return 12;
    default:
        out.width = fixed[out.sizeCode][0];
        out.height = fixed[out.sizeCode][1];
    }
    out.type = r.readBits(2);
    out.deblocking = r.readBits(1);
    out.quant = r.readBits(5);
    while (!r.failed() && r.readBits(1))
        r.readBits(8);
    if (r.failed())
        return r.takeError();
    // Type 3 carries no macroblocks we could present, a quantiser of 0 has no dequantisation, and a side of 0
    // makes no picture: none of them is a stream we can decode.
    if (out.type == 3 || out.quant == 0 || out.width == 0 || out.height == 0)
        return 12;
    h = out;
    return 0;
}

ZQVector predictVector(const ZQVector* v, int columns, int mbx, int mby, int block) {
    const ZQVector zero;
    auto at = [&](int x, int y, int b) -> ZQVector {
        if (x < 0 || x >= columns)
            return zero;
        return v[(y * columns + x) * 4 + b];
    };
    ZQVector mv1, mv2, mv3;
    switch (block) {
    case 0:
        mv1 = at(mbx - 1, mby, 1);
        if (mby == 0)
            return mv1;
        mv2 = at(mbx, mby - 1, 2);
        mv3 = at(mbx + 1, mby - 1, 2);
        break;
    case 1:
        mv1 = at(mbx, mby, 0);
        if (mby == 0)
            return mv1;
        mv2 = at(mbx, mby - 1, 3);
        mv3 = at(mbx + 1, mby - 1, 2);
        break;
    case 2:
        mv1 = at(mbx - 1, mby, 3);
        mv2 = at(mbx, mby, 0);
        mv3 = at(mbx, mby, 1);
        break;
    default:
        mv1 = at(mbx, mby, 2);
        mv2 = at(mbx, mby, 0);
        mv3 = at(mbx, mby, 1);
        break;
    }
    return ZQVector{median3(mv1.x, mv2.x, mv3.x), median3(mv1.y, mv2.y, mv3.y)};
}

int chromaFromSum(int sum) {
    static const int R[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    int a = sum < 0 ? -sum : sum;
    int w = R[a % 16] + 2 * (a / 16);
    return sum < 0 ? -w : w;
}

namespace {

template <int Size>
inline void predictSized(const uint8_t* __restrict s, ptrdiff_t stride, int hx, int hy, uint8_t* __restrict dst,
                         ptrdiff_t ds) {
    if (!hx && !hy) {
        for (int r = 0; r < Size; ++r, s += stride, dst += ds)
            std::memcpy(dst, s, Size);
    } else if (!hy) {
        for (int r = 0; r < Size; ++r, s += stride, dst += ds)
            for (int c = 0; c < Size; ++c)
                dst[c] = static_cast<uint8_t>((s[c] + s[c + 1] + 1) >> 1);
    } else if (!hx) {
        for (int r = 0; r < Size; ++r, s += stride, dst += ds)
            for (int c = 0; c < Size; ++c)
                dst[c] = static_cast<uint8_t>((s[c] + s[c + stride] + 1) >> 1);
    } else {
        for (int r = 0; r < Size; ++r, s += stride, dst += ds)
            for (int c = 0; c < Size; ++c)
                dst[c] = static_cast<uint8_t>((s[c] + s[c + 1] + s[c + stride] + s[c + stride + 1] + 2) >> 2);
    }
}

} // namespace

void predictBlock(const uint8_t* ref, ptrdiff_t stride, int vx, int vy, int size, uint8_t* dst, ptrdiff_t ds) {
    const uint8_t* s = ref + (vy >> 1) * stride + (vx >> 1);
    if (size == 16)
        predictSized<16>(s, stride, vx & 1, vy & 1, dst, ds);
    else
        predictSized<8>(s, stride, vx & 1, vy & 1, dst, ds);
}

std::unique_ptr<ZQH263Decoder> ZQH263Decoder::create(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return nullptr;
    std::unique_ptr<ZQH263Decoder> d(new (std::nothrow) ZQH263Decoder());
    if (!d)
        return nullptr;
    d->width_ = width;
    d->height_ = height;
    d->paddedWidth_ = (width + 15) & ~15u;
    d->paddedHeight_ = (height + 15) & ~15u;
    d->columns_ = static_cast<int>(d->paddedWidth_ / 16);
    d->rows_ = static_cast<int>(d->paddedHeight_ / 16);
    size_t count = static_cast<size_t>(d->columns_) * static_cast<size_t>(d->rows_);
    try {
        d->mbTypes_.assign(count, 0);
        d->mbQuants_.assign(count, 0);
        d->vectors_.assign(count * 4, ZQVector{});
    } catch (...) {
        return nullptr;
    }
    for (auto& frame : d->planes_) {
        if (!frame[0].allocate(d->paddedWidth_, d->paddedHeight_, kDecoderBorder) ||
            !frame[1].allocate(d->paddedWidth_ / 2, d->paddedHeight_ / 2, kDecoderBorder) ||
            !frame[2].allocate(d->paddedWidth_ / 2, d->paddedHeight_ / 2, kDecoderBorder))
            return nullptr;
    }
    d->tables_ = &ZQCodeTables::get();
    return d;
}

uint32_t ZQH263Decoder::readHeader(const uint8_t* data, uint32_t length, ZQPictureHeader& header) {
    reader_.reset(data, length);
    uint32_t code = readPictureHeader(reader_, header);
    reader_.takeError();
    return code;
}

uint32_t ZQH263Decoder::decodePicture(const uint8_t* data, uint32_t length) {
    reader_.reset(data, length);
    ZQPictureHeader h;
    uint32_t code = readPictureHeader(reader_, h);
    if (code)
        return code;
    if (h.width != width_ || h.height != height_)
        return 30;
    header_ = h;
    quant_ = static_cast<int>(h.quant);
    ZQPlane* cur = frames_[current_];
    ZQPlane* ref = frames_[1 - current_];
    if (h.type == 0) {
        code = decodeIntraPicture(cur);
    } else {
        for (int c = 0; c < 3; ++c)
            ref[c].extendBorders();
        std::fill(vectors_.begin(), vectors_.end(), ZQVector{});
        code = decodeInterPicture(cur, ref);
    }
    reader_.takeError();
    if (code)
        return code;
    const int other = 1 - current_;
    if (h.deblocking) {
        ZQPlane* target = cur;
        if (h.type != 2) {
            // The filtered picture is only shown; the next inter picture is predicted from the unfiltered one.
            target = frames_[other];
            for (int c = 0; c < 3; ++c)
                target[c].copyPictureFrom(cur[c]);
        }
        deblockPicture(target[0].origin, target[1].origin, target[2].origin, target[0].stride, target[1].stride,
                       paddedWidth_, paddedHeight_, mbQuants_.data());
        presented_ = h.type != 2 ? other : current_;
    } else {
        presented_ = current_;
    }
    if (h.type != 2)
        current_ = other;
    return 0;
}

bool ZQH263Decoder::readCoefficients(int32_t* coef, int position) {
    const ZQCodeTables& t = *tables_;
    const int32_t* dq = dequantRow(quant_);
    for (;;) {
        bool negative = false;
        const ZQCoefficientEntry* e = reader_.readCoefficient(t.coefficientByPrefix, negative);
        if (!e)
            return false;
        int last, run, level;
        if (e->flags & kEscapeFlag) {
            int wide = header_.version == 0 ? 0 : static_cast<int>(reader_.readBits(1)) + 1;
            last = static_cast<int>(reader_.readBits(1));
            run = static_cast<int>(reader_.readBits(6));
            if (wide == 0)
                level = static_cast<int8_t>(reader_.readBits(8));
            else if (wide == 1)
                level = static_cast<int>(reader_.readBits(7) << 25) >> 25;
            else
                level = static_cast<int>(reader_.readBits(11) << 21) >> 21;
            if (reader_.failed())
                return false;
        } else {
            last = e->flags & kLastFlag;
            run = e->run;
            level = negative ? -e->level : e->level;
        }
        position += run;
        if (position > 63) {
            // A run past the block's end would place a coefficient outside it.
            reader_.setError(12);
            return false;
        }
        coef[kZigzag[position++]] = dequantiseWith(dq, level);
        if (last)
            return true;
    }
}

bool ZQH263Decoder::decodeIntraMacroblock(ZQPlane* cur, int mbx, int mby, int cbp) {
    for (int b = 0; b < 6; ++b) {
        int dc = static_cast<int>(reader_.readBits(8));
        if (reader_.failed())
            return false;
        if (dc == 255)
            dc = 128;
        ZQPlane& plane = b < 4 ? cur[0] : cur[b - 3];
        uint8_t* dst = b < 4 ? plane.at(mbx * 16 + (b & 1) * 8, mby * 16 + (b >> 1) * 8) : plane.at(mbx * 8, mby * 8);
        if (!(cbp & (32 >> b))) {
            for (int r = 0; r < 8; ++r)
                std::memset(dst + r * plane.stride, dc, 8);
            continue;
        }
        int32_t coef[64];
        clearBlock(coef);
        coef[0] = dc * 8;
        if (!readCoefficients(coef, 1))
            return false;
        inverseDctPut(coef, dst, plane.stride);
    }
    return true;
}

uint32_t ZQH263Decoder::decodeIntraPicture(ZQPlane* cur) {
    const ZQCodeTables& t = *tables_;
    for (int mby = 0; mby < rows_; ++mby) {
        for (int mbx = 0; mbx < columns_; ++mbx) {
            int symbol;
            do {
                if (!reader_.readCode(t.intraMcbpc, symbol))
                    return reader_.error();
            } while (symbol == kIntraMcbpcStuffing);
            int mbtype = 3 + symbol / 4;
            int cbpy;
            if (!reader_.readCode(t.cbpy, cbpy))
                return reader_.error();
            if (mbtype == 4) {
                static const int dq[4] = {-1, -2, 1, 2};
                quant_ += dq[reader_.readBits(2)];
                quant_ = quant_ < 1 ? 1 : quant_ > 31 ? 31 : quant_;
                if (reader_.failed())
                    return reader_.error();
            }
            mbQuants_[mby * columns_ + mbx] = static_cast<uint32_t>(quant_);
            if (!decodeIntraMacroblock(cur, mbx, mby, (cbpy << 2) | (symbol & 3)))
                return reader_.error();
        }
    }
    return 0;
}

uint32_t ZQH263Decoder::decodeInterPicture(ZQPlane* cur, ZQPlane* ref) {
    const ZQCodeTables& t = *tables_;
    for (int mby = 0; mby < rows_; ++mby) {
        for (int mbx = 0; mbx < columns_; ++mbx) {
            const int index = mby * columns_ + mbx;
            int symbol = 0;
            bool skipped = false;
            for (;;) {
                skipped = reader_.readBits(1) != 0;
                if (reader_.failed())
                    return reader_.error();
                if (skipped)
                    break;
                if (!reader_.readCode(t.interMcbpc, symbol))
                    return reader_.error();
                if (symbol != kInterMcbpcStuffing)
                    break;
            }
            if (skipped) {
                for (int r = 0; r < 16; ++r)
                    std::memcpy(cur[0].at(mbx * 16, mby * 16 + r), ref[0].at(mbx * 16, mby * 16 + r), 16);
                for (int c = 1; c < 3; ++c)
                    for (int r = 0; r < 8; ++r)
                        std::memcpy(cur[c].at(mbx * 8, mby * 8 + r), ref[c].at(mbx * 8, mby * 8 + r), 8);
                mbTypes_[index] = 0;
                continue;
            }
            const int mbtype = symbol / 4;
            if (mbtype > 4)
                return 44;
            mbTypes_[index] = static_cast<uint16_t>(mbtype);
            int cbpy;
            if (!reader_.readCode(t.cbpy, cbpy))
                return reader_.error();
            if (mbtype < 3)
                cbpy ^= 15;
            if (mbtype == 1 || mbtype == 4) {
                static const int dq[4] = {-1, -2, 1, 2};
                quant_ += dq[reader_.readBits(2)];
                quant_ = quant_ < 1 ? 1 : quant_ > 31 ? 31 : quant_;
                if (reader_.failed())
                    return reader_.error();
            }
            const int cbp = (cbpy << 2) | (symbol & 3);
            if (mbtype >= 3) {
                mbQuants_[index] = static_cast<uint32_t>(quant_);
                if (!decodeIntraMacroblock(cur, mbx, mby, cbp))
                    return reader_.error();
                continue;
            }
            ZQVector* mv = &vectors_[index * 4];
            const int count = mbtype == 2 ? 4 : 1;
            for (int k = 0; k < count; ++k) {
                ZQVector p = predictVector(vectors_.data(), columns_, mbx, mby, k);
                int dx, dy;
                if (!reader_.readCode(t.mvd, dx) || !reader_.readCode(t.mvd, dy))
                    return reader_.error();
                ZQVector v{wrapVector(p.x + dx), wrapVector(p.y + dy)};
                if (count == 1)
                    mv[0] = mv[1] = mv[2] = mv[3] = v;
                else
                    mv[k] = v;
            }
            // The prediction goes straight into the picture; coded blocks then add their residual in place.
            const ptrdiff_t ys = static_cast<ptrdiff_t>(ref[0].stride), cs = static_cast<ptrdiff_t>(ref[1].stride);
            uint8_t* dy = cur[0].at(mbx * 16, mby * 16);
            int cx, cy;
            if (count == 1) {
                predictBlock(ref[0].at(mbx * 16, mby * 16), ys, mv[0].x, mv[0].y, 16, dy, ys);
                cx = chromaComponent(mv[0].x);
                cy = chromaComponent(mv[0].y);
            } else {
                for (int b = 0; b < 4; ++b) {
                    const ptrdiff_t off = (b >> 1) * 8 * ys + (b & 1) * 8;
                    predictBlock(ref[0].at(mbx * 16, mby * 16) + off, ys, mv[b].x, mv[b].y, 8, dy + off, ys);
                }
                cx = chromaFromSum(mv[0].x + mv[1].x + mv[2].x + mv[3].x);
                cy = chromaFromSum(mv[0].y + mv[1].y + mv[2].y + mv[3].y);
            }
            predictBlock(ref[1].at(mbx * 8, mby * 8), cs, cx, cy, 8, cur[1].at(mbx * 8, mby * 8), cs);
            predictBlock(ref[2].at(mbx * 8, mby * 8), cs, cx, cy, 8, cur[2].at(mbx * 8, mby * 8), cs);
            for (int b = 0; b < 6; ++b) {
                if (!(cbp & (32 >> b)))
                    continue;
                ZQPlane& plane = b < 4 ? cur[0] : cur[b - 3];
                uint8_t* dst =
                    b < 4 ? plane.at(mbx * 16 + (b & 1) * 8, mby * 16 + (b >> 1) * 8) : plane.at(mbx * 8, mby * 8);
                int32_t coef[64];
                clearBlock(coef);
                if (!readCoefficients(coef, 0))
                    return reader_.error();
                inverseDctAdd(coef, dst, plane.stride);
            }
            mbQuants_[index] = static_cast<uint32_t>(quant_);
        }
    }
    return 0;
}

} // namespace zqcodec
