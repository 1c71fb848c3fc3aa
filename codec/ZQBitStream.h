#pragma once
// Bit reader and writer of the compressed pictures, and the variable-length code tables both use.
// Bits run most significant first within each byte.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zqcodec {

// One variable-length code table: symbols first .. first + count - 1, each with its code.
class ZQVlcTable {
public:
    struct Code {
        uint32_t value;
        uint8_t length; // 0: the symbol has no code
    };
    // A decoding entry: total code length (0 = no code), the symbol, or the next 256-entry level.
    struct Entry {
        int16_t symbol;
        uint8_t length;
        int16_t next; // index of the next level, -1 when the code ends here
    };

    ZQVlcTable(int first, std::vector<Code> codes);

    int first() const { return first_; }
    int count() const { return static_cast<int>(codes_.size()); }
    const Code* code(int symbol) const {
        int i = symbol - first_;
        if (i < 0 || i >= count() || codes_[i].length == 0)
            return nullptr;
        return &codes_[i];
    }
    const Entry* level(int index) const { return levels_[index].data(); }
    bool valid() const { return valid_; } // false when two codes collide (a fault in the code list)

private:
    void insert(int symbol, uint32_t value, int length);

    int first_;
    std::vector<Code> codes_;
    std::vector<std::vector<Entry>> levels_;
    bool valid_ = true;
};

// The coefficient codes (at most 12 bits) by the next 12 bits of the stream, for one lookup per event.
struct ZQCoefficientEntry {
    uint8_t length; // code length without the sign bit; 0: no code
    uint8_t run;
    uint8_t level; // |LEVEL|
    uint8_t flags; // kLastFlag, kEscapeFlag, or for no code the bits needed to know it (8 or 16)
};
constexpr uint8_t kLastFlag = 1, kEscapeFlag = 2;

// The five code tables, built once per process.
struct ZQCodeTables {
    ZQVlcTable intraMcbpc;
    ZQVlcTable interMcbpc;
    ZQVlcTable cbpy;
    ZQVlcTable mvd;
    ZQVlcTable coefficient;
    // coefficient symbol of (last, run, |level|), -1 when the table has none; index [last][run][level]
    int16_t symbolOf[2][64][13];
    // LAST, RUN and |LEVEL| of each coefficient symbol 0..101
    uint8_t lastOf[102], runOf[102], levelOf[102];
    ZQCoefficientEntry coefficientByPrefix[4096];

    static const ZQCodeTables& get();

private:
    ZQCodeTables();
};

constexpr int kCoefficientEscape = 102;
constexpr int kIntraMcbpcStuffing = 8;
constexpr int kInterMcbpcStuffing = 20;

// The zigzag scan: position in scan order -> coefficient index (row * 8 + column).
extern const uint8_t kZigzag[64];

class ZQBitReader {
public:
    void reset(const uint8_t* data, uint32_t length) {
        data_ = data;
        length_ = length;
        end_ = static_cast<uint64_t>(length) * 8;
        pos_ = 0;
        error_ = 0;
    }
    // The next n (1..25) bits; when fewer remain: error 4, result 0, position unchanged.
    uint32_t readBits(int n) {
        if (end_ - pos_ < static_cast<uint64_t>(n)) {
            error_ = 4;
            return 0;
        }
        uint32_t v = peek32() >> (32 - n);
        pos_ += n;
        return v;
    }
    bool readBit() { return readBits(1) != 0; }
    // Looks up the next code; false (error 12 or 4, nothing consumed) when there is none.
    bool readCode(const ZQVlcTable& table, int& symbol);

    // A coefficient event's code and, for every code but ESCAPE, its sign bit, from one look at the stream;
    // null (error 12 or 4, nothing consumed) when there is no code or the bits run out.
    const ZQCoefficientEntry* readCoefficient(const ZQCoefficientEntry* table, bool& negative) {
        const uint32_t bits = peek32();
        const ZQCoefficientEntry* e = &table[bits >> 20];
        if (e->length == 0) {
            error_ = bitsLeft() < e->flags ? 4 : 12;
            return nullptr;
        }
        const int length = e->length + ((e->flags & kEscapeFlag) ? 0 : 1);
        if (static_cast<uint64_t>(length) > bitsLeft()) {
            error_ = 4;
            return nullptr;
        }
        negative = (bits >> (32 - length)) & 1;
        pos_ += length;
        return e;
    }

    uint64_t bitsLeft() const { return end_ - pos_; }
    uint64_t position() const { return pos_; }
    uint32_t error() const { return error_; }
    bool failed() const { return error_ != 0; }
    void setError(uint32_t e) { error_ = e; }
    uint32_t takeError() {
        uint32_t e = error_;
        error_ = 0;
        return e;
    }

private:
    // The next 32 bits from the current position, zero past the end; never reads beyond the data.
    uint32_t peek32() const {
        const uint64_t byte = pos_ >> 3;
        uint64_t v = 0;
        if (byte + 8 <= length_) {
            std::memcpy(&v, data_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little)
                v = __builtin_bswap64(v);
        } else {
            for (int i = 0; i < 8; ++i)
                v = (v << 8) | (byte + i < length_ ? data_[byte + i] : 0);
        }
        return static_cast<uint32_t>((v << (pos_ & 7)) >> 32);
    }

    const uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    uint64_t end_ = 0;
    uint64_t pos_ = 0;
    uint32_t error_ = 0;
};

class ZQBitWriter {
public:
    // capacity in bytes; 24 bits are held back, and a capacity below 3 holds nothing.
    void reset(uint8_t* data, uint32_t capacity) {
        data_ = data;
        out_ = data;
        bits_ = 0;
        free_ = capacity >= 3 ? static_cast<uint64_t>(capacity) * 8 - 24 : 0;
        acc_ = 0;
        accBits_ = 0;
        error_ = 0;
    }
    // Writes the n (0..32) low bits of value; when they do not fit: error 2 and nothing is written.
    void writeBits(uint32_t value, int n) {
        if (static_cast<uint64_t>(n) > free_) {
            error_ = 2;
            return;
        }
        if (n == 0)
            return;
        free_ -= n;
        bits_ += n;
        uint64_t v = n == 32 ? value : (value & ((1u << n) - 1));
        acc_ = (acc_ << n) | v;
        accBits_ += n;
        while (accBits_ >= 8) {
            accBits_ -= 8;
            *out_++ = static_cast<uint8_t>(acc_ >> accBits_);
        }
        acc_ &= (uint64_t(1) << accBits_) - 1;
    }
    // Writes the code of a symbol; error 13 when the table has none.
    void writeCode(const ZQVlcTable& table, int symbol) {
        const ZQVlcTable::Code* c = table.code(symbol);
        if (!c) {
            error_ = 13;
            return;
        }
        writeBits(c->value, c->length);
    }
    int alignToByte() {
        int pad = static_cast<int>((8 - (bits_ & 7)) & 7);
        // Padding always fits: the reserve held back at reset covers it.
        if (pad) {
            bits_ += pad;
            free_ = free_ >= static_cast<uint64_t>(pad) ? free_ - pad : 0;
            *out_++ = static_cast<uint8_t>(acc_ << (8 - accBits_));
            acc_ = 0;
            accBits_ = 0;
        }
        return pad;
    }
    uint64_t bitsWritten() const { return bits_; }
    uint32_t byteLength() const { return static_cast<uint32_t>((bits_ + 7) / 8); }
    uint32_t error() const { return error_; }
    void setError(uint32_t e) { error_ = e; }
    uint32_t takeError() {
        uint32_t e = error_;
        error_ = 0;
        return e;
    }

private:
    uint8_t* data_ = nullptr;
    uint8_t* out_ = nullptr;
    uint64_t bits_ = 0;
    uint64_t free_ = 0;
    uint64_t acc_ = 0;
    int accBits_ = 0;
    uint32_t error_ = 0;
};

// Writes the coefficient events of a block's levels (in scan order) from scan position start: the table's code
// and a sign bit where there is one, else the wide escape form.
void writeCoefficients(ZQBitWriter& writer, const int32_t* levels, int start);

} // namespace zqcodec
