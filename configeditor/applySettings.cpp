// The configuration editor an installer loads: it changes one attribute, one element text or one
// administrator password in an XML configuration file, and checks the names and numbers of its dialogs.
// Every editing call loads the whole file, changes one element and writes the whole file back; a call that
// cannot find its element, or whose change cannot be made, leaves the file untouched.

#include "configeditor/applySettings.h"

#include "foundation/ZQCharset.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQPasswordHash.h"
#include "foundation/ZQString.h"
#include "foundation/ZQStringPool.h"
#include "foundation/ZQXmlElement.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#define QL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Arguments arrive in the native 8-bit encoding; one that does not convert counts as the empty text.
ZQString argument(const char* text) {
    return ZQNativeString(text).toString();
}

// The file that is really edited: a symlinked configuration file is rewritten where it lives, so that the
// replacement does not turn the link into a plain file. A path that does not resolve is kept as given.
ZQString resolveFilePath(const ZQString& path) {
    std::string bytes = utf16ToUtf8(path.c_str());
    for (char& c : bytes) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (bytes.empty()) {
        return ZQString();
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(bytes.c_str(), nullptr), &std::free);
    return ZQString(real ? real.get() : bytes.c_str());
}

// The steps of an element path; empty steps (leading, trailing or doubled '/') are skipped.
std::vector<ZQString> splitSteps(const ZQString& path) {
    std::vector<ZQString> steps;
    int start = 0;
    int n = path.length();
    for (int i = 0; i <= n; ++i) {
        if (i == n || path.charAt(i) == u'/') {
            if (i > start) {
                steps.push_back(path.substring(start, i - start));
            }
            start = i + 1;
        }
    }
    return steps;
}

// Characters an XML 1.0 document cannot hold even escaped; writing one would leave a file that no longer
// loads.
bool holdsNonXmlCharacters(const ZQString& text) {
    for (char16_t c : text.view()) {
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) {
            return true;
        }
    }
    return false;
}

} // namespace

// True when the file exists, parses and the path names an element; document and target are then set.
bool findElementByPath(const ZQString& filePath, const char* elementPath, ZQXmlElementPtr& document,
                       ZQXmlElementPtr& target) {
    document = ZQXmlElementPtr();
    target = ZQXmlElementPtr();
    if (filePath.isEmpty() || !fileExists(filePath)) {
        return false;
    }
    document = ZQXmlElement::loadFile(filePath);
    if (!document) {
        return false;
    }
    ZQXmlElementPtr current = document;
    for (const ZQString& step : splitSteps(argument(elementPath))) {
        ZQString tag;
        ZQString name;
        splitTagAndName(step, tag, name);
        current = current->findChild(tag, name, false);
        if (!current) {
            return false;
        }
    }
    target = current;
    return true;
}

// Writes the whole tree back in place of the file; false, old file intact, when it cannot be written.
bool saveDocument(const ZQXmlElementPtr& document, const ZQString& filePath) {
    return document && document->saveToFile(filePath);
}

QL_EXPORT void SetAttribute(const char* filePath, const char* elementPath, const char* name, const char* value) {
    ZQString path = resolveFilePath(argument(filePath));
    ZQXmlElementPtr document;
    ZQXmlElementPtr target;
    if (!findElementByPath(path, elementPath, document, target)) {
        return;
    }
    ZQString attributeValue = argument(value);
    // An attribute whose name is not an XML name is refused by the element: nothing changed, nothing written.
    if (holdsNonXmlCharacters(attributeValue) || !target->setAttribute(argument(name), attributeValue)) {
        return;
    }
    saveDocument(document, path);
}

QL_EXPORT void ApplySettings(const char* filePath, const char* elementPath, const char* text) {
    ZQString path = resolveFilePath(argument(filePath));
    ZQXmlElementPtr document;
    ZQXmlElementPtr target;
    if (!findElementByPath(path, elementPath, document, target)) {
        return;
    }
    ZQString content = argument(text);
    if (holdsNonXmlCharacters(content)) {
        return;
    }
    // A CDATA text that does not parse still replaces the element's children, as the caller asked.
    target->setText(content, false);
    saveDocument(document, path);
}

QL_EXPORT void ChangePassword(const char* filePath, const char* elementPath, const char* password) {
    ZQString path = resolveFilePath(argument(filePath));
    ZQXmlElementPtr document;
    ZQXmlElementPtr target;
    if (!findElementByPath(path, elementPath, document, target)) {
        return;
    }
    // An empty password, or one that does not convert, would store a hash that an empty password verifies
    // against; such a call changes nothing. The hash is salted and marked encrypt="hash".
    ZQString plain = argument(password);
    if (plain.isEmpty() || !ZQPasswordHash::store(*target, plain)) {
        return;
    }
    saveDocument(document, path);
}

QL_EXPORT int IsValidUserName(const char* text) {
    ZQString name = argument(text);
    // Bytes that do not convert are not letters or digits, although the converted text is empty.
    if (name.isEmpty() && text && text[0] != 0) {
        return 0;
    }
    for (char16_t c : name.view()) {
        bool digit = c >= u'0' && c <= u'9';
        bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (!digit && !letter) {
            return 0;
        }
    }
    return 1;
}

QL_EXPORT int IsStringNumber(const char* text) {
    ZQString number = argument(text);
    if (number.isEmpty()) {
        return 0;
    }
    for (char16_t c : number.view()) {
        if (c < u'0' || c > u'9') {
            return 0;
        }
    }
    return 1;
}

// An installer may load and unload the library several times: the interned strings go with it. The pool
// itself is kept by the foundation for the life of the process.
__attribute__((destructor)) static void releaseStringPool() {
    ZQStringPool::clearAll();
}
