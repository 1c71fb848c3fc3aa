#include "codec/ZQMotionSearch.h"

#include <atomic>
#include <climits>
#include <cstdlib>

#include "codec/ZQColourConvert.h"

namespace zqcodec {

namespace {

std::atomic<uint32_t> refreshState{0x3445};

struct Window {
    int x0, x1, y0, y1;
    bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

const int kNeighbours[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}; // (dy, dx)

// Half-sample refinement around (xi, yi): the winner's offsets in dx, dy; best lowered when one wins.
template <typename Sad>
void refine(const ZQPlane* ref, const Window& w, int xi, int yi, int64_t& best, int& dx, int& dy, Sad sad) {
    dx = dy = 0;
    for (const auto& n : kNeighbours) {
        int ny = n[0], nx = n[1];
        if (!w.contains(xi + nx, yi + ny))
            continue;
        int plane = nx && ny ? 3 : nx ? 1 : 2;
        const uint8_t* r = ref[plane].at(nx == -1 ? xi - 1 : xi, ny == -1 ? yi - 1 : yi);
        uint32_t limit = best < 0 ? 0 : static_cast<uint32_t>(best);
        int64_t s = sad(r, ref[plane].stride, limit);
        if (s < best) {
            best = s;
            dx = nx;
            dy = ny;
        }
    }
}

} // namespace

void buildHalfPlanes(ZQPlane* luma) {
    const ZQPlane& p0 = luma[0];
    const int b = static_cast<int>(p0.border);
    const int w = static_cast<int>(p0.width), h = static_cast<int>(p0.height);
    const ptrdiff_t stride = static_cast<ptrdiff_t>(p0.stride);
    // The last bordered row and column have no neighbour below or to the right; the search never reads them.
    for (int y = -b; y < h + b - 1; ++y) {
        const uint8_t* s = p0.at(-b, y);
        uint8_t* h1 = luma[1].at(-b, y);
        uint8_t* h2 = luma[2].at(-b, y);
        uint8_t* h3 = luma[3].at(-b, y);
        for (int x = 0; x < w + 2 * b - 1; ++x) {
            int a = s[x], r = s[x + 1], d = s[x + stride], e = s[x + stride + 1];
            h1[x] = static_cast<uint8_t>((a + r + 1) >> 1);
            h2[x] = static_cast<uint8_t>((a + d + 1) >> 1);
            h3[x] = static_cast<uint8_t>((a + r + d + e + 2) >> 2);
        }
    }
}

uint32_t nextRefreshPhase() {
    uint32_t g = refreshState.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (32699u * (65535u - g)) & 0xffffu;
    } while (!refreshState.compare_exchange_weak(g, next, std::memory_order_relaxed));
    return static_cast<uint32_t>(static_cast<int64_t>(next / 65535.0 * 132 + 0.5) % 132);
}

void resetRefreshPhases() {
    refreshState.store(0x3445);
}

void chooseMacroblock(const ZQMotionInput& in, int x, int y, uint32_t& refresh, ZQMacroblockChoice& out) {
    const ZQPlane* ref = in.reference;
    const size_t cs = in.paddedWidth;
    const uint8_t* cur = in.luma + static_cast<size_t>(y) * cs + x;
    out = ZQMacroblockChoice{};
    out.zeroSad = sad16(cur, cs, ref[0].at(x, y), ref[0].stride, UINT32_MAX);
    if (++refresh >= kRefreshPeriod) {
        refresh = 0;
        out.mode = kModeIntra;
        return;
    }
    int64_t best = static_cast<int64_t>(out.zeroSad) - 100;
    int64_t sum4 = INT32_MAX;
    ZQVector mv;
    if (!in.noMotionSearch) {
        const int pw = static_cast<int>(in.paddedWidth), ph = static_cast<int>(in.paddedHeight);
        Window w{x - 4 > -8 ? x - 4 : -8, x + 3 < pw - 8 ? x + 3 : pw - 8, y - 4 > -8 ? y - 4 : -8,
                 y + 3 < ph - 8 ? y + 3 : ph - 8};
        int xi = x, yi = y;
        for (int yy = w.y0; yy <= w.y1; ++yy)
            for (int xx = w.x0; xx <= w.x1; ++xx) {
                if (xx == x && yy == y)
                    continue;
                uint32_t limit = best < 0 ? 0 : static_cast<uint32_t>(best);
                int64_t s = sad16(cur, cs, ref[0].at(xx, yy), ref[0].stride, limit);
                if (s < best) {
                    best = s;
                    xi = xx;
                    yi = yy;
                }
            }
        int dx, dy;
        refine(ref, w, xi, yi, best, dx, dy,
               [&](const uint8_t* r, size_t rs, uint32_t limit) { return sad16(cur, cs, r, rs, limit); });
        mv = ZQVector{2 * (xi - x) + dx, 2 * (yi - y) + dy};
        sum4 = 0;
        for (int b = 0; b < 4; ++b) {
            const int bx = x + (b & 1) * 8, by = y + (b >> 1) * 8;
            const uint8_t* bc = in.luma + static_cast<size_t>(by) * cs + bx;
            Window bw{bx - 1 > -8 ? bx - 1 : -8, bx < pw - 8 ? bx : pw - 8, by - 1 > -8 ? by - 1 : -8,
                      by < ph - 8 ? by : ph - 8};
            int64_t best8 = INT32_MAX;
            int bxi = bx, byi = by;
            for (int yy = bw.y0; yy <= bw.y1; ++yy)
                for (int xx = bw.x0; xx <= bw.x1; ++xx) {
                    int64_t s = sad8(bc, cs, ref[0].at(xx, yy), ref[0].stride, static_cast<uint32_t>(best8));
                    if (s < best8) {
                        best8 = s;
                        bxi = xx;
                        byi = yy;
                    }
                }
            refine(ref, bw, bxi, byi, best8, dx, dy,
                   [&](const uint8_t* r, size_t rs, uint32_t limit) { return sad8(bc, cs, r, rs, limit); });
            out.vectors[1 + b] = ZQVector{2 * (bxi - bx) + dx, 2 * (byi - by) + dy};
            sum4 += best8;
        }
    }
    out.vectors[0] = mv;
    int64_t s = best;
    out.mode = kModeInter;
    if (sum4 < best - 100) {
        out.mode = kModeInter4V;
        s = sum4;
    }
    int64_t activity = 0;
    for (int b = 0; b < 4; ++b) {
        const uint8_t* bc = in.luma + static_cast<size_t>(y + (b >> 1) * 8) * cs + x + (b & 1) * 8;
        int mean = static_cast<int>((sum8(bc, cs) + 32) >> 6);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                activity += std::abs(bc[r * cs + c] - mean);
    }
    if (activity < s - 500)
        out.mode = kModeIntra;
    if (out.mode == kModeInter) {
        for (int b = 1; b < 5; ++b)
            out.vectors[b] = mv;
    } else if (out.mode == kModeIntra) {
        for (auto& v : out.vectors)
            v = ZQVector{};
        refresh = 0;
    }
}

} // namespace zqcodec
