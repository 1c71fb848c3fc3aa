#include "codec/ZQBitStream.h"

#include <cstdlib>
#include <utility>

namespace zqcodec {

const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

ZQVlcTable::ZQVlcTable(int first, std::vector<Code> codes) : first_(first), codes_(std::move(codes)) {
    levels_.emplace_back(256, Entry{0, 0, -1});
    for (int i = 0; i < count(); ++i)
        if (codes_[i].length)
            insert(first_ + i, codes_[i].value, codes_[i].length);
}

void ZQVlcTable::insert(int symbol, uint32_t value, int length) {
    int level = 0;
    int remaining = length;
    while (remaining > 8) {
        int index = (value >> (remaining - 8)) & 0xff;
        Entry& e = levels_[level][index];
        if (e.length) {
            valid_ = false;
            return;
        }
        if (e.next < 0) {
            e.next = static_cast<int16_t>(levels_.size());
            levels_.emplace_back(256, Entry{0, 0, -1});
        }
        level = levels_[level][index].next;
        remaining -= 8;
    }
    uint32_t prefix = value & ((1u << remaining) - 1);
    int from = static_cast<int>(prefix << (8 - remaining));
    int to = static_cast<int>((prefix + 1) << (8 - remaining));
    for (int i = from; i < to; ++i) {
        Entry& e = levels_[level][i];
        if (e.length || e.next >= 0)
            valid_ = false;
        e = Entry{static_cast<int16_t>(symbol), static_cast<uint8_t>(length), -1};
    }
}

bool ZQBitReader::readCode(const ZQVlcTable& table, int& symbol) {
    uint32_t bits = peek32();
    int shift = 24;
    int depth = 1;
    const ZQVlcTable::Entry* e = &table.level(0)[bits >> 24];
    while (e->next >= 0) {
        shift -= 8;
        ++depth;
        e = &table.level(e->next)[(bits >> shift) & 0xff];
    }
    if (e->length == 0) {
        // A miss that depends on bits past the end may be a code cut short rather than a wrong one.
        error_ = bitsLeft() < static_cast<uint64_t>(depth) * 8 ? 4 : 12;
        return false;
    }
    if (e->length > bitsLeft()) {
        error_ = 4;
        return false;
    }
    pos_ += e->length;
    symbol = e->symbol;
    return true;
}

namespace {

using Code = ZQVlcTable::Code;

std::vector<Code> intraMcbpcCodes() {
    return {{1, 1}, {1, 3}, {2, 3}, {3, 3}, {1, 4}, {1, 6}, {2, 6}, {3, 6}, {1, 9}};
}

std::vector<Code> interMcbpcCodes() {
    return {{1, 1}, {3, 4}, {2, 4}, {5, 6}, {3, 3}, {7, 7}, {6, 7}, {5, 9}, {2, 3}, {5, 7}, {4, 7},
            {5, 8}, {3, 5}, {4, 8}, {3, 8}, {3, 7}, {4, 6}, {4, 9}, {3, 9}, {2, 9}, {1, 9}};
}

std::vector<Code> cbpyCodes() {
    return {{3, 4}, {5, 5}, {4, 5}, {9, 4},  {3, 5}, {7, 4}, {2, 6}, {11, 4},
            {2, 5}, {3, 6}, {5, 4}, {10, 4}, {4, 4}, {8, 4}, {6, 4}, {3, 2}};
}

// Codes of |difference| 0..32 in half samples; a sign bit follows every code but that of 0.
const Code kMagnitude[33] = {{1, 1},   {1, 2},  {1, 3},   {1, 4},   {3, 6},   {5, 7},   {4, 7},   {3, 7},   {11, 9},
                             {10, 9},  {9, 9},  {17, 10}, {16, 10}, {15, 10}, {14, 10}, {13, 10}, {12, 10}, {11, 10},
                             {10, 10}, {9, 10}, {8, 10},  {7, 10},  {6, 10},  {5, 10},  {4, 10},  {7, 11},  {6, 11},
                             {5, 11},  {4, 11}, {3, 11},  {2, 11},  {3, 12},  {2, 12}};

std::vector<Code> mvdCodes() {
    std::vector<Code> codes;
    for (int d = -32; d <= 31; ++d) {
        if (d == 0) {
            codes.push_back({1, 1});
            continue;
        }
        const Code& m = kMagnitude[std::abs(d)];
        codes.push_back({(m.value << 1) | (d < 0 ? 1u : 0u), static_cast<uint8_t>(m.length + 1)});
    }
    return codes;
}

const Code kCoefficientCodes[103] = {
    {0x2, 2},   {0xf, 4},   {0x15, 6},  {0x17, 7},  {0x1f, 8},  {0x25, 9},  {0x24, 9},  {0x21, 10}, {0x20, 10},
    {0x7, 11},  {0x6, 11},  {0x20, 11}, {0x6, 3},   {0x14, 6},  {0x1e, 8},  {0xf, 10},  {0x21, 11}, {0x50, 12},
    {0xe, 4},   {0x1d, 8},  {0xe, 10},  {0x51, 12}, {0xd, 5},   {0x23, 9},  {0xd, 10},  {0xc, 5},   {0x22, 9},
    {0x52, 12}, {0xb, 5},   {0xc, 10},  {0x53, 12}, {0x13, 6},  {0xb, 10},  {0x54, 12}, {0x12, 6},  {0xa, 10},
    {0x11, 6},  {0x9, 10},  {0x10, 6},  {0x8, 10},  {0x16, 7},  {0x55, 12}, {0x15, 7},  {0x14, 7},  {0x1c, 8},
    {0x1b, 8},  {0x21, 9},  {0x20, 9},  {0x1f, 9},  {0x1e, 9},  {0x1d, 9},  {0x1c, 9},  {0x1b, 9},  {0x1a, 9},
    {0x22, 11}, {0x23, 11}, {0x56, 12}, {0x57, 12}, {0x7, 4},   {0x19, 9},  {0x5, 11},  {0xf, 6},   {0x4, 11},
    {0xe, 6},   {0xd, 6},   {0xc, 6},   {0x13, 7},  {0x12, 7},  {0x11, 7},  {0x10, 7},  {0x1a, 8},  {0x19, 8},
    {0x18, 8},  {0x17, 8},  {0x16, 8},  {0x15, 8},  {0x14, 8},  {0x13, 8},  {0x18, 9},  {0x17, 9},  {0x16, 9},
    {0x15, 9},  {0x14, 9},  {0x13, 9},  {0x12, 9},  {0x11, 9},  {0x7, 10},  {0x6, 10},  {0x5, 10},  {0x4, 10},
    {0x24, 11}, {0x25, 11}, {0x26, 11}, {0x27, 11}, {0x58, 12}, {0x59, 12}, {0x5a, 12}, {0x5b, 12}, {0x5c, 12},
    {0x5d, 12}, {0x5e, 12}, {0x5f, 12}, {0x3, 7}};

} // namespace

ZQCodeTables::ZQCodeTables()
    : intraMcbpc(0, intraMcbpcCodes()), interMcbpc(0, interMcbpcCodes()), cbpy(0, cbpyCodes()), mvd(-32, mvdCodes()),
      coefficient(0, std::vector<Code>(kCoefficientCodes, kCoefficientCodes + 103)) {
    for (auto& a : symbolOf)
        for (auto& b : a)
            for (auto& c : b)
                c = -1;
    // The run/level pairs in table order: for each run, the largest level, LAST 0 then LAST 1.
    static const int maxLevel0[27] = {12, 6, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int symbol = 0;
    for (int run = 0; run < 27; ++run)
        for (int level = 1; level <= maxLevel0[run]; ++level, ++symbol) {
            lastOf[symbol] = 0;
            runOf[symbol] = static_cast<uint8_t>(run);
            levelOf[symbol] = static_cast<uint8_t>(level);
            symbolOf[0][run][level] = static_cast<int16_t>(symbol);
        }
    for (int run = 0; run <= 40; ++run) {
        int top = run == 0 ? 3 : run == 1 ? 2 : 1;
        for (int level = 1; level <= top; ++level, ++symbol) {
            lastOf[symbol] = 1;
            runOf[symbol] = static_cast<uint8_t>(run);
            levelOf[symbol] = static_cast<uint8_t>(level);
            symbolOf[1][run][level] = static_cast<int16_t>(symbol);
        }
    }
    for (uint32_t prefix = 0; prefix < 4096; ++prefix) {
        const ZQVlcTable::Entry* e = &coefficient.level(0)[prefix >> 4];
        const bool deep = e->next >= 0;
        if (deep)
            e = &coefficient.level(e->next)[(prefix << 4) & 0xff];
        ZQCoefficientEntry& out = coefficientByPrefix[prefix];
        if (e->length == 0 || e->next >= 0) {
            out = ZQCoefficientEntry{0, 0, 0, static_cast<uint8_t>(deep ? 16 : 8)};
        } else if (e->symbol == kCoefficientEscape) {
            out = ZQCoefficientEntry{e->length, 0, 0, kEscapeFlag};
        } else {
            out = ZQCoefficientEntry{e->length, runOf[e->symbol], levelOf[e->symbol],
                                     static_cast<uint8_t>(lastOf[e->symbol] ? kLastFlag : 0)};
        }
    }
}

const ZQCodeTables& ZQCodeTables::get() {
    // Built once, on first use, and kept for the life of the process: handles on several threads only read it.
    static const ZQCodeTables tables;
    return tables;
}

void writeCoefficients(ZQBitWriter& writer, const int32_t* levels, int start) {
    const ZQCodeTables& t = ZQCodeTables::get();
    int last = -1;
    for (int pos = 63; pos >= start; --pos)
        if (levels[pos]) {
            last = pos;
            break;
        }
    int run = 0;
    for (int pos = start; pos <= last; ++pos) {
        const int level = levels[pos];
        if (!level) {
            ++run;
            continue;
        }
        const int isLast = pos == last ? 1 : 0;
        const int magnitude = level < 0 ? -level : level;
        const int symbol = magnitude <= 12 ? t.symbolOf[isLast][run][magnitude] : -1;
        if (symbol >= 0) {
            writer.writeCode(t.coefficient, symbol);
            writer.writeBits(level < 0 ? 1 : 0, 1);
        } else {
            writer.writeCode(t.coefficient, kCoefficientEscape);
            const bool wide = level < -64 || level > 63;
            writer.writeBits(wide ? 1 : 0, 1);
            writer.writeBits(static_cast<uint32_t>(isLast), 1);
            writer.writeBits(static_cast<uint32_t>(run), 6);
            writer.writeBits(static_cast<uint32_t>(level), wide ? 11 : 7);
        }
        run = 0;
    }
}

} // namespace zqcodec
