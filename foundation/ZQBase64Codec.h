#pragma once

#include "foundation/ZQMBString.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks) of 8-bit strings.
class ZQBase64Codec {
public:
    explicit ZQBase64Codec(uint8_t padCode = 64, uint8_t invalidCode = 127)
        : m_padCode(padCode), m_invalidCode(invalidCode) {}
    virtual ~ZQBase64Codec() = default;

    // The base64 text of the string's bytes, for inputs of any length.
    ZQMBString encode(const ZQMBString& bytes) const;
    ZQMBString encode(const char* bytes, size_t length) const;

    // The code of one character: 0 to 63 for the alphabet, the pad code for '=', the invalid code for
    // anything else (white space, bytes above 127, the URL-safe '-' and '_').
    uint8_t decodeChar(char c) const;

    // The decoded bytes followed by a zero byte, with their count in *length; null (and length 0) when
    // the text does not decode. A pad or invalid character in the first or second place of a group fails
    // the whole text; in the third or fourth place it ends the decoding after that group.
    std::unique_ptr<char[]> decodeBytes(const char* text, size_t* length) const;

    // The decoded bytes up to the first zero byte; empty when the text does not decode.
    ZQMBString decode(const ZQMBString& text) const;

private:
    uint8_t m_padCode;
    uint8_t m_invalidCode;
};
