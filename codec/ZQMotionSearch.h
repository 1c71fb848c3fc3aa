#pragma once
// Choice of mode and vectors of every macroblock of an inter picture, the forced intra refresh, and the
// half-sample planes the search reads.

#include <cstdint>

#include "codec/ZQFrame.h"
#include "codec/ZQH263Decoder.h"

namespace zqcodec {

enum ZQMacroblockMode : int { kModeInter = 0, kModeInterQ = 1, kModeInter4V = 2, kModeIntra = 3, kModeIntraQ = 4 };

constexpr uint32_t kRefreshPeriod = 132;

struct ZQMotionInput {
    const uint8_t* luma; // the picture to code, stride paddedWidth
    uint32_t paddedWidth, paddedHeight;
    const ZQPlane* reference; // four luminance planes: samples, then the three half-sample planes
    bool noMotionSearch;
};

struct ZQMacroblockChoice {
    int mode = kModeInter;
    ZQVector vectors[5];  // the macroblock's, then its four 8x8 blocks'
    uint32_t zeroSad = 0; // difference against the reference at the same place
};

// Search and decision for the macroblock at luminance position (x, y); refresh is its refresh counter.
void chooseMacroblock(const ZQMotionInput& in, int x, int y, uint32_t& refresh, ZQMacroblockChoice& out);

// Builds the three half-sample planes from plane 0 over the bordered area.
void buildHalfPlanes(ZQPlane* luma);

// The next refresh phase (0..131) from the process-wide generator.
uint32_t nextRefreshPhase();
// Puts the generator back to its first state; for tests.
void resetRefreshPhases();

} // namespace zqcodec
