#include "foundation/ZQPasswordHash.h"

#include "foundation/ZQBase64Codec.h"
#include "foundation/ZQXmlElement.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string.h>

namespace {

// Cleared on scope exit so that hash state and decoded passwords do not linger in freed memory.
struct ScrubbedCryptData {
    crypt_data data;
    ScrubbedCryptData() { std::memset(&data, 0, sizeof(data)); }
    ~ScrubbedCryptData() { explicit_bzero(&data, sizeof(data)); }
};

void scrub(std::string& text) {
    if (!text.empty()) {
        explicit_bzero(text.data(), text.size());
    }
}

bool verifyHash(const std::string& password, const std::string& stored) {
    // Only modular-crypt settings: a bare two-character DES salt or a failure token is not a stored hash.
    if (stored.size() < 4 || stored[0] != '$') {
        return false;
    }
    ScrubbedCryptData work;
    const char* out = crypt_rn(password.c_str(), stored.c_str(), &work.data, int(sizeof(work.data)));
    if (out == nullptr || out[0] == '*') {
        return false;
    }
    return ZQPasswordHash::equalBytes(std::string(out), stored);
}

bool verifyBase64(const std::string& password, const std::string& stored) {
    size_t length = 0;
    std::unique_ptr<char[]> bytes = ZQBase64Codec(64, 127).decodeBytes(stored.c_str(), &length);
    if (!bytes) {
        return false;
    }
    // The older readers took the decoded bytes up to the first zero byte as UTF-8 text.
    std::string decoded(bytes.get(), strnlen(bytes.get(), length));
    explicit_bzero(bytes.get(), length);
    bool valid = !decoded.empty() && !ZQString(decoded.c_str()).isEmpty();
    bool match = ZQPasswordHash::equalBytes(password, decoded) && valid;
    scrub(decoded);
    return match;
}

} // namespace

bool ZQPasswordHash::equalBytes(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::string ZQPasswordHash::hash(const std::string& password) {
    if (password.empty() || password.find('\0') != std::string::npos) {
        return std::string();
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null random source makes the library draw the salt from the system's generator.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, int(sizeof(setting))) == nullptr || setting[0] == '*') {
        return std::string();
    }
    ScrubbedCryptData work;
    const char* out = crypt_rn(password.c_str(), setting, &work.data, int(sizeof(work.data)));
    if (out == nullptr || out[0] != '$') {
        return std::string();
    }
    return std::string(out);
}

bool ZQPasswordHash::verify(const std::string& password, const ZQString& encrypt, const ZQString& stored) {
    ZQMBString storedBytes = stored.toUtf8();
    std::string text(storedBytes.c_str(), size_t(storedBytes.length()));
    bool match = false;
    if (text.empty()) {
        match = false;
    } else if (encrypt.equalsIgnoreCase(u"hash")) {
        match = verifyHash(password, text);
    } else if (encrypt.equalsIgnoreCase(u"true")) {
        match = verifyBase64(password, text);
    } else {
        match = equalBytes(password, text);
    }
    scrub(text);
    return match;
}

bool ZQPasswordHash::verify(const ZQString& password, const ZQString& encrypt, const ZQString& stored) {
    ZQMBString bytes = password.toUtf8();
    std::string plain(bytes.c_str(), size_t(bytes.length()));
    bool match = verify(plain, encrypt, stored);
    scrub(plain);
    return match;
}

bool ZQPasswordHash::verify(const ZQString& password, const ZQXmlElement* passwordElement) {
    if (passwordElement == nullptr) {
        return false;
    }
    return verify(password, passwordElement->getAttribute(u"encrypt"), passwordElement->getText());
}

bool ZQPasswordHash::store(ZQXmlElement& passwordElement, const ZQString& password) {
    ZQMBString bytes = password.toUtf8();
    std::string plain(bytes.c_str(), size_t(bytes.length()));
    std::string hashed = hash(plain);
    scrub(plain);
    if (hashed.empty()) {
        return false;
    }
    if (!passwordElement.setText(ZQString(hashed.c_str()), false)) {
        return false;
    }
    passwordElement.setAttribute(u"encrypt", u"hash");
    return true;
}
