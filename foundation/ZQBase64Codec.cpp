#include "foundation/ZQBase64Codec.h"

#include <cstring>
#include <string>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

ZQMBString ZQBase64Codec::encode(const ZQMBString& bytes) const {
    return encode(bytes.c_str(), static_cast<size_t>(bytes.length()));
}

ZQMBString ZQBase64Codec::encode(const char* bytes, size_t length) const {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        out += kAlphabet[in[i] >> 2];
        out += kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        out += kAlphabet[((in[i + 1] & 15) << 2) | (in[i + 2] >> 6)];
        out += kAlphabet[in[i + 2] & 63];
    }
    if (length - i == 1) {
        out += kAlphabet[in[i] >> 2];
        out += kAlphabet[(in[i] & 3) << 4];
        out += "==";
    } else if (length - i == 2) {
        out += kAlphabet[in[i] >> 2];
        out += kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        out += kAlphabet[(in[i + 1] & 15) << 2];
        out += '=';
    }
    return ZQMBString(out.c_str(), static_cast<int>(out.size()));
}

uint8_t ZQBase64Codec::decodeChar(char c) const {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<uint8_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0' + 52);
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return c == '=' ? m_padCode : m_invalidCode;
}

std::unique_ptr<char[]> ZQBase64Codec::decodeBytes(const char* text, size_t* length) const {
    if (length) {
        *length = 0;
    }
    size_t n = text ? std::strlen(text) : 0;
    // Three bytes per four characters, plus the terminating zero.
    std::unique_ptr<char[]> out(new char[n / 4 * 3 + 4]());
    size_t count = 0;
    const char* p = text;
    while (n > 0) {
        size_t take = n < 4 ? n : 4;
        uint8_t c[4] = {0, 0, 0, 0};
        size_t k = take;
        for (size_t j = 0; j < take; ++j) {
            c[j] = decodeChar(p[j]);
            if (c[j] > 63) {
                k = j;
                break;
            }
        }
        if (k < 2) {
            return nullptr;
        }
        out[count++] = static_cast<char>((c[0] << 2) | (c[1] >> 4));
        if (k >= 3) {
            out[count++] = static_cast<char>((c[1] << 4) | (c[2] >> 2));
        }
        if (k == 4) {
            out[count++] = static_cast<char>((c[2] << 6) | c[3]);
            p += 4;
            n -= 4;
            continue;
        }
        break;
    }
    out[count] = 0;
    if (length) {
        *length = count;
    }
    return out;
}

ZQMBString ZQBase64Codec::decode(const ZQMBString& text) const {
    size_t length = 0;
    std::unique_ptr<char[]> bytes = decodeBytes(text.c_str(), &length);
    if (!bytes) {
        return ZQMBString();
    }
    return ZQMBString(bytes.get());
}
