#pragma once
// The choice of quantisers: fixed by the caller's quality, or steered towards a number of bits per picture.

#include <cstdint>

namespace zqcodec {

class ZQRateControl {
public:
    void setPicture(uint32_t targetBits, int macroblocks, uint32_t quality, bool separateKeyQuant);
    // In bit-rate mode, true when the bits spent run so far ahead that this picture is to be dropped.
    bool shouldSkip();
    int startPicture(bool inter);
    // May move the quantiser towards the row's aim; mode 0 becomes 1 and 3 becomes 4 when it does.
    void beforeMacroblock(int& mode);
    void undoChange();
    void afterMacroblock();
    void endRow(uint64_t bitsWritten);
    void endPicture(uint64_t bitsWritten);
    void setCeiling(int q);

    int quant() const { return quant_; }
    int change() const { return change_; }
    int ceiling() const { return ceiling_; }
    int64_t balance() const { return balance_; }
    void setBalance(int64_t b) { balance_ = b; }
    int keyQuant() const { return keyQuant_; }
    int interQuant() const { return interQuant_; }

private:
    bool bitRate() const { return target_ != 0; }
    void addToBalance(int64_t delta);

    int64_t balance_ = 0; // kept within the 32-bit range
    bool inter_ = false;
    bool previousInter_ = true;
    int quant_ = 1;
    int change_ = 0;
    bool firstKey_ = true;
    uint32_t target_ = 0;
    double pictureTarget_ = 0;
    int keyQuant_ = 5;
    int interQuant_ = 5;
    int rowQuant_ = 1;
    int done_ = 0;
    int count_ = 1;
    int64_t quantSum_ = 0;
    int64_t quality_ = 0;
    int ceiling_ = 31;
    bool separateKeyQuant_ = true;
};

} // namespace zqcodec
