#pragma once

#include "foundation/ZQString.h"

#include <string>

class ZQXmlElement;

// Administrator passwords as the configuration stores them. New passwords are written as a salted yescrypt
// hash in modular-crypt form, marked encrypt="hash"; the older forms (encrypt="true" base64 of the UTF-8
// bytes, and plain text) are still read so that existing files keep working until the next change.
class ZQPasswordHash {
public:
    // The modular-crypt hash of the password's bytes with a fresh salt; empty when the password is empty
    // or the hash cannot be made.
    static std::string hash(const std::string& password);

    // True when the password matches the stored form. encrypt is the Password element's "encrypt"
    // attribute: "hash" a modular-crypt hash, "true" (any case) base64, anything else plain text. A stored
    // text that is empty or does not decode matches nothing, not even an empty password.
    static bool verify(const std::string& password, const ZQString& encrypt, const ZQString& stored);
    static bool verify(const ZQString& password, const ZQString& encrypt, const ZQString& stored);
    // The same against a Password element; a missing element matches nothing.
    static bool verify(const ZQString& password, const ZQXmlElement* passwordElement);

    // Writes the hash of the password into the element (encrypt="hash", other attributes kept); false,
    // element unchanged, when the password is empty or cannot be hashed.
    static bool store(ZQXmlElement& passwordElement, const ZQString& password);

    // Byte comparison whose time depends only on the lengths.
    static bool equalBytes(const std::string& a, const std::string& b);
};
