#include "codec/ZQRateControl.h"

#include <cstdint>

namespace zqcodec {

namespace {

inline int limit(int64_t v, int lo, int hi) {
    return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

constexpr double kGain = static_cast<double>(1.2f);

} // namespace

void ZQRateControl::setPicture(uint32_t targetBits, int macroblocks, uint32_t quality, bool separateKeyQuant) {
    target_ = targetBits;
    count_ = macroblocks > 0 ? macroblocks : 1;
    quality_ = quality;
    separateKeyQuant_ = separateKeyQuant;
}

void ZQRateControl::addToBalance(int64_t delta) {
    int64_t b = balance_ + delta;
    balance_ = b < INT32_MIN ? INT32_MIN : b > INT32_MAX ? INT32_MAX : b;
}

bool ZQRateControl::shouldSkip() {
    if (!bitRate())
        return false;
    if (balance_ < -static_cast<int64_t>(target_ / 2)) {
        addToBalance(target_);
        return true;
    }
    return false;
}

int ZQRateControl::startPicture(bool inter) {
    inter_ = inter;
    change_ = 0;
    if (!bitRate()) {
        quant_ = limit((3050 - 30 * quality_) / 100 + 1, 1, ceiling_ < 1 ? 1 : ceiling_);
        return quant_;
    }
    if (!inter) {
        if (firstKey_) {
            keyQuant_ = interQuant_ = 5;
            firstKey_ = false;
        }
        quant_ = separateKeyQuant_ ? keyQuant_ : interQuant_;
        pictureTarget_ = target_;
    } else {
        pictureTarget_ = balance_ >= -0.5 * target_ ? static_cast<double>(balance_ + target_)
                                                    : static_cast<double>(static_cast<int64_t>(0.5 * target_));
        quant_ = interQuant_;
    }
    quant_ = limit(quant_, 1, ceiling_);
    rowQuant_ = quant_;
    done_ = 0;
    quantSum_ = 0;
    return quant_;
}

void ZQRateControl::beforeMacroblock(int& mode) {
    if (!bitRate())
        return;
    change_ = 0;
    if (mode != 2 && rowQuant_ != quant_) {
        change_ = limit(rowQuant_ - quant_, -2, 2);
        if (change_) {
            quant_ += change_;
            mode += 1;
        }
    }
}

void ZQRateControl::undoChange() {
    if (!bitRate())
        return;
    quant_ -= change_;
    change_ = 0;
}

void ZQRateControl::afterMacroblock() {
    if (!bitRate())
        return;
    ++done_;
    quantSum_ += quant_;
}

void ZQRateControl::endRow(uint64_t bits) {
    if (!bitRate())
        return;
    if (inter_ && done_ > 0 && pictureTarget_ > 0) {
        double meanQuant = static_cast<double>(quantSum_) / done_;
        double expected = static_cast<double>(done_) / count_ * pictureTarget_;
        double q = ((static_cast<double>(bits) - expected) * kGain / pictureTarget_ + 1.0) * meanQuant + 0.5;
        rowQuant_ = limit(static_cast<int64_t>(q < -1e9 ? -1e9 : q > 1e9 ? 1e9 : q), 1, 31);
    } else {
        rowQuant_ = quant_;
    }
    rowQuant_ = limit(rowQuant_, 1, ceiling_);
}

void ZQRateControl::endPicture(uint64_t bits) {
    if (!bitRate()) {
        keyQuant_ = quant_;
        previousInter_ = inter_;
        return;
    }
    double meanQuant = static_cast<double>(quantSum_) / count_;
    addToBalance(static_cast<int64_t>(target_) - static_cast<int64_t>(bits));
    int q = static_cast<int>(meanQuant + 0.5);
    interQuant_ = keyQuant_ = q;
    if (inter_) {
        keyQuant_ = static_cast<int>((q + 1.0) * 0.5);
        if (keyQuant_ < 1)
            keyQuant_ = 1;
    } else if (!previousInter_ && pictureTarget_ > 0) {
        double meanF = static_cast<double>(static_cast<float>(meanQuant));
        double k = ((static_cast<double>(bits) - pictureTarget_) * kGain / pictureTarget_ + 1.0) * meanF + 0.5;
        keyQuant_ = limit(static_cast<int64_t>(k < -1e9 ? -1e9 : k > 1e9 ? 1e9 : k), 1, 31);
    }
    previousInter_ = inter_;
}

void ZQRateControl::setCeiling(int q) {
    ceiling_ = q < 1 ? 1 : q > 31 ? 31 : q;
    if (quant_ > ceiling_)
        quant_ = ceiling_;
}

} // namespace zqcodec
