#pragma once

#include <string>

#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"

// std::string helpers for the places that hand text to the C and C++ libraries.
namespace zqtext {

inline std::string utf8Of(const ZQString& s) {
    ZQMBString mb = s.toUtf8();
    return std::string(mb.c_str(), static_cast<size_t>(mb.length()));
}

// ASCII letters only: host names and keywords, where a locale must not change the result.
inline std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

} // namespace zqtext
