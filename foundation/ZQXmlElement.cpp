#include "foundation/ZQXmlElement.h"

#include "foundation/ZQDurableFile.h"
#include "foundation/ZQStdText.h"

#include <cstdio>
#include <cstring>
#include <expat.h>
#include <string>

namespace {

// Administrators send fragments, and the destructor, copies and the writer recurse: a document nested deeper than this
// is treated as malformed.
constexpr size_t kMaxDepth = 1000;

const char16_t kCdataStart[] = u"<![CDATA[";
const char16_t kCdataEnd[] = u"]]>";

using zqtext::utf8Of;

ZQString fromUtf8(const char* p, size_t n) {
    std::string copy(p, n);
    return ZQString(copy.c_str());
}

bool startsWith(const ZQString& s, const char16_t* prefix) {
    size_t n = std::char_traits<char16_t>::length(prefix);
    if (static_cast<size_t>(s.length()) < n) {
        return false;
    }
    return std::char_traits<char16_t>::compare(s.c_str(), prefix, n) == 0;
}

bool isNameStart(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD);
}

bool isNameChar(char16_t c) {
    return isNameStart(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Characters that XML 1.0 cannot hold at all, not even as references.
bool holdsNonXmlCharacters(const ZQString& s) {
    const char16_t* p = s.c_str();
    for (int i = 0; i < s.length(); ++i) {
        char16_t c = p[i];
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) {
            return true;
        }
    }
    return false;
}

bool holdsControlCharacters(const ZQString& s) {
    const char16_t* p = s.c_str();
    for (int i = 0; i < s.length(); ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F) {
            return true;
        }
    }
    return false;
}

bool isXmlSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void indent(std::string& out, uint32_t depth) {
    out.append(static_cast<size_t>(depth) * 4, ' ');
}

} // namespace

// The state of one parse, handed to the expat callbacks.
struct ZQXmlParseContext {
    ZQXmlElement* root = nullptr;
    std::vector<ZQXmlElement*> stack;
    std::string textBuffer; // UTF-8, converted when the element ends
    bool hasText = false;
    bool cdata = false;
    std::vector<ZQString> pendingComments;
    XML_Parser parser = nullptr;

    static void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes);
    static void XMLCALL onEnd(void* userData, const XML_Char* name);
    static void XMLCALL onCharacters(void* userData, const XML_Char* s, int len);
    static void XMLCALL onCdataStart(void* userData);
    static void XMLCALL onCdataEnd(void* userData);
    static void XMLCALL onComment(void* userData, const XML_Char* data);

    bool begin() {
        parser = XML_ParserCreate(nullptr);
        if (!parser) {
            return false;
        }
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, onStart, onEnd);
        XML_SetCharacterDataHandler(parser, onCharacters);
        XML_SetCdataSectionHandler(parser, onCdataStart, onCdataEnd);
        XML_SetCommentHandler(parser, onComment);
        return true;
    }

    bool feed(const char* data, size_t size, bool final) {
        if (XML_Parse(parser, data, static_cast<int>(size), final ? 1 : 0) == XML_STATUS_OK) {
            return true;
        }
        dropTree();
        return false;
    }

    void dropTree() {
        if (root) {
            delete root;
            root = nullptr;
        }
        stack.clear();
    }

    ZQXmlElementPtr finish() {
        if (parser) {
            XML_ParserFree(parser);
            parser = nullptr;
        }
        ZQXmlElementPtr result(root);
        root = nullptr;
        return result;
    }

    ~ZQXmlParseContext() {
        if (parser) {
            XML_ParserFree(parser);
        }
        dropTree();
    }
};

void XMLCALL ZQXmlParseContext::onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
    auto* ctx = static_cast<ZQXmlParseContext*>(userData);
    if (!ctx) {
        return;
    }
    if (ctx->stack.size() >= kMaxDepth) {
        XML_StopParser(ctx->parser, XML_FALSE);
        return;
    }
    auto* element = new ZQXmlElement(ZQString(name));
    if (!ctx->stack.empty()) {
        ctx->stack.back()->addChild(element, -1);
    } else if (!ctx->root) {
        ctx->root = element;
    } else {
        delete element; // expat never reports a second root; kept for safety
        return;
    }
    for (const XML_Char** a = attributes; a && a[0]; a += 2) {
        element->m_attributes[ZQString(a[0])] = ZQString(a[1]);
    }
    for (auto& c : ctx->pendingComments) {
        element->m_leadingComments.push_back(c);
    }
    ctx->pendingComments.clear();
    ctx->stack.push_back(element);
}

void XMLCALL ZQXmlParseContext::onEnd(void* userData, const XML_Char*) {
    auto* ctx = static_cast<ZQXmlParseContext*>(userData);
    if (!ctx) {
        return;
    }
    if (!ctx->stack.empty()) {
        ZQXmlElement* element = ctx->stack.back();
        if (ctx->hasText) {
            element->setText(fromUtf8(ctx->textBuffer.data(), ctx->textBuffer.size()), ctx->cdata);
        }
        for (auto& c : ctx->pendingComments) {
            element->m_trailingComments.push_back(c);
        }
        ctx->pendingComments.clear();
        ctx->stack.pop_back();
    }
    ctx->textBuffer.clear();
    ctx->hasText = false;
    ctx->cdata = false;
}

void XMLCALL ZQXmlParseContext::onCharacters(void* userData, const XML_Char* s, int len) {
    auto* ctx = static_cast<ZQXmlParseContext*>(userData);
    if (!ctx || len <= 0) {
        return;
    }
    bool text = false;
    for (int i = 0; i < len && !text; ++i) {
        text = !isXmlSpaceByte(s[i]);
    }
    // Only pieces with more than white space make an element's text, but white space is kept in the buffer: expat
    // splits runs of text at references, so the blank in "a &amp; b" arrives alone and dropping it would change the
    // value on every save and load. Leading and trailing blanks are trimmed when the text is stored.
    if (text) {
        ctx->hasText = true;
    }
    ctx->textBuffer.append(s, static_cast<size_t>(len));
}

void XMLCALL ZQXmlParseContext::onCdataStart(void* userData) {
    auto* ctx = static_cast<ZQXmlParseContext*>(userData);
    if (ctx) {
        ctx->cdata = true;
    }
}

void XMLCALL ZQXmlParseContext::onCdataEnd(void*) {}

void XMLCALL ZQXmlParseContext::onComment(void* userData, const XML_Char* data) {
    auto* ctx = static_cast<ZQXmlParseContext*>(userData);
    if (ctx) {
        ctx->pendingComments.push_back(ZQString(data));
    }
}

ZQXmlElement::ZQXmlElement(const ZQString& tag) : m_tag(tag) {}

ZQXmlElement::ZQXmlElement(const ZQXmlElement& other) : ZQRefObject() {
    copyFrom(other);
}

ZQXmlElement::~ZQXmlElement() {
    for (ZQXmlElement* child : m_children) {
        child->m_parent = nullptr;
        child->release();
    }
}

void ZQXmlElement::copyFrom(const ZQXmlElement& other) {
    if (&other == this) {
        return;
    }
    m_tag = other.m_tag;
    clear();
    m_attributes = other.m_attributes;
    if (other.m_children.empty()) {
        m_text = other.m_text;
    } else {
        for (ZQXmlElement* child : other.m_children) {
            addChild(new ZQXmlElement(*child), -1);
        }
    }
}

ZQXmlElement* ZQXmlElement::clone() const {
    return new ZQXmlElement(*this);
}

void ZQXmlElement::clear() {
    m_parent = nullptr;
    m_depth = 0;
    m_callback = nullptr;
    m_callbackArgument = nullptr;
    m_changing = 0;
    m_removing = 0;
    m_attributes.clear();
    removeAllChildren();
}

void ZQXmlElement::addChild(ZQXmlElement* child, int index) {
    if (!child || child == this) {
        return;
    }
    if (m_children.empty()) {
        m_text = ZQXmlText();
    }
    child->setDepth(m_depth + 1);
    child->m_parent = this;
    child->addRef();
    if (index >= 0 && static_cast<size_t>(index) < m_children.size()) {
        m_children.insert(m_children.begin() + index, child);
    } else {
        m_children.push_back(child);
    }
}

bool ZQXmlElement::removeChild(ZQXmlElement* child) {
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (*it == child) {
            m_children.erase(it);
            child->m_parent = nullptr;
            child->release();
            return true;
        }
    }
    return false;
}

void ZQXmlElement::removeAllChildren() {
    std::vector<ZQXmlElement*> children;
    children.swap(m_children);
    for (ZQXmlElement* child : children) {
        child->m_parent = nullptr;
        child->release();
    }
}

void ZQXmlElement::setDepth(uint32_t depth) {
    m_depth = depth;
    for (ZQXmlElement* child : m_children) {
        child->setDepth(depth + 1);
    }
}

void ZQXmlElement::setParent(ZQXmlElement* parent) {
    if (parent != this) {
        m_parent = parent;
    }
}

ZQXmlElementPtr ZQXmlElement::getParent() const {
    return ZQXmlElementPtr(m_parent);
}

bool ZQXmlElement::setAttribute(const ZQString& name, const ZQString& value) {
    if (!isValidName(name)) {
        return false;
    }
    m_attributes[name] = value;
    return true;
}

ZQString ZQXmlElement::getAttribute(const ZQString& name) const {
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? ZQString() : it->second;
}

ZQXmlElementPtr ZQXmlElement::findChild(const ZQString& tag) const {
    for (ZQXmlElement* child : m_children) {
        if (child->m_tag == tag) {
            return ZQXmlElementPtr(child);
        }
    }
    return ZQXmlElementPtr();
}

std::vector<ZQXmlElement*> ZQXmlElement::findChildren(const ZQString& tag) const {
    std::vector<ZQXmlElement*> found;
    for (ZQXmlElement* child : m_children) {
        if (child->m_tag == tag) {
            found.push_back(child);
        }
    }
    return found;
}

ZQXmlElementPtr ZQXmlElement::findChild(const ZQString& tag, const ZQString& name, bool create) {
    static const ZQString kName(u"name");
    for (ZQXmlElement* child : m_children) {
        if (child->m_tag == tag && (name.isEmpty() || child->getAttribute(kName) == name)) {
            return ZQXmlElementPtr(child);
        }
    }
    if (!create || !isValidName(tag)) {
        return ZQXmlElementPtr();
    }
    ZQXmlElementPtr made(new ZQXmlElement(tag));
    if (!name.isEmpty()) {
        made->m_attributes[kName] = name;
    }
    addChild(made.get(), -1);
    return made;
}

ZQString escapeXml(const ZQString& text) {
    std::u16string out;
    const char16_t* p = text.c_str();
    int n = text.length();
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (p[i]) {
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'\'':
            out += u"&apos;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        default:
            out += p[i];
        }
    }
    return ZQString(out.c_str(), static_cast<int>(out.size()));
}

ZQString ZQXmlElement::getText(bool asWritten) const {
    if (!asWritten) {
        return m_text.text;
    }
    if (!m_text.cdata) {
        return escapeXml(m_text.text);
    }
    // A "]]>" inside the text would end the section early; it is split over two sections instead.
    std::u16string out(kCdataStart);
    const char16_t* p = m_text.text.c_str();
    int n = m_text.text.length();
    for (int i = 0; i < n; ++i) {
        if (p[i] == u']' && i + 2 < n && p[i + 1] == u']' && p[i + 2] == u'>') {
            out += u"]]]]><![CDATA[>";
            i += 2;
        } else {
            out += p[i];
        }
    }
    out += kCdataEnd;
    return ZQString(out.c_str(), static_cast<int>(out.size()));
}

bool ZQXmlElement::setText(const ZQString& text, bool cdata) {
    if (!m_children.empty()) {
        removeAllChildren();
    }
    ZQString trimmed(text);
    trimmed.trim();
    if (cdata) {
        m_text.text = trimmed;
        m_text.cdata = 1;
        return true;
    }
    if (!startsWith(trimmed, kCdataStart)) {
        m_text.text = trimmed;
        m_text.cdata = 0;
        return true;
    }
    int len = trimmed.length();
    int last = trimmed.reverseFind(kCdataEnd);
    if (last < 9 || last != len - 3) {
        return false;
    }
    ZQString content = trimmed.substring(9, len - 12);
    ZQString wrapped(u"<tag>");
    wrapped += text;
    wrapped += u"</tag>";
    if (!parse(wrapped)) {
        return false;
    }
    m_text.text = content;
    m_text.cdata = 1;
    return true;
}

void ZQXmlElement::writeTo(std::string& out, uint32_t depth) const {
    for (const ZQString& c : m_leadingComments) {
        indent(out, depth);
        out += "<!--" + utf8Of(c) + "-->\n";
    }
    indent(out, depth);
    out += "<" + utf8Of(m_tag);
    for (const auto& [name, value] : m_attributes) {
        out += " " + utf8Of(name) + "=\"" + utf8Of(escapeXml(value)) + "\"";
    }
    out += ">";
    if (m_children.empty()) {
        out += utf8Of(getText(true));
        for (const ZQString& c : m_trailingComments) {
            out += "<!--" + utf8Of(c) + "-->";
        }
        out += "</" + utf8Of(m_tag) + ">\n";
        return;
    }
    out += "\n";
    for (ZQXmlElement* child : m_children) {
        child->writeTo(out, depth + 1);
    }
    if (!m_trailingComments.empty()) {
        out += "\n";
        for (const ZQString& c : m_trailingComments) {
            indent(out, depth + 1);
            out += "<!--" + utf8Of(c) + "-->\n";
        }
    }
    indent(out, depth);
    out += "</" + utf8Of(m_tag) + ">\n";
}

std::string ZQXmlElement::toFileText() const {
    std::string out;
    writeTo(out, 0);
    return out;
}

bool ZQXmlElement::namesValid() const {
    if (!isValidName(m_tag)) {
        return false;
    }
    for (const auto& entry : m_attributes) {
        if (!isValidName(entry.first)) {
            return false;
        }
    }
    for (ZQXmlElement* child : m_children) {
        if (!child->namesValid()) {
            return false;
        }
    }
    return true;
}

bool ZQXmlElement::saveToFile(const ZQString& path) const {
    if (path.isEmpty() || !namesValid()) {
        return false;
    }
    std::string target = utf8Of(path);
    for (char& c : target) {
        if (c == '\\') {
            c = '/';
        }
    }
    return ZQDurableFile::writeFile(target, toFileText());
}

void ZQXmlElement::writeCompact(ZQString& out) const {
    out += u"<";
    out += m_tag;
    for (const auto& [name, value] : m_attributes) {
        out += u" ";
        out += name;
        out += u"=\"";
        out += escapeXml(value);
        out += u"\"";
    }
    out += u">";
    if (m_children.empty()) {
        out += getText(true);
    } else {
        for (ZQXmlElement* child : m_children) {
            child->writeCompact(out);
        }
    }
    out += u"</";
    out += m_tag;
    out += u">";
}

ZQString ZQXmlElement::toString() const {
    ZQString out;
    writeCompact(out);
    return out;
}

bool ZQXmlElement::isProtected() const {
    static const ZQString kOverride(u"override");
    for (const ZQXmlElement* e = this; e; e = e->m_parent) {
        ZQString value = e->getAttribute(kOverride);
        if (!value.isEmpty() && value.equalsIgnoreCase(u"no")) {
            return true;
        }
    }
    return false;
}

bool ZQXmlElement::merge(const ZQXmlElementPtr& other) {
    if (!other || !(other->m_tag == m_tag)) {
        return false;
    }
    if (other->isProtected()) {
        if (!m_parent) {
            return false;
        }
        // Removing this element from its parent may drop its last reference: keep it alive until done.
        ZQXmlElementPtr self(this);
        ZQXmlElement* parent = m_parent;
        parent->removeChild(this);
        parent->addChild(other->clone(), -1);
        return true;
    }
    for (ZQXmlElement* giving : other->m_children) {
        ZQXmlElementPtr receiving = findChild(giving->m_tag);
        if (receiving) {
            receiving->merge(ZQXmlElementPtr(giving));
        } else {
            addChild(giving->clone(), -1);
        }
    }
    return true;
}

void ZQXmlElement::setChangeCallback(ZQXmlChangeCallback callback, void* argument) {
    m_callback = callback;
    m_callbackArgument = argument;
}

ZQXmlElementPtr ZQXmlElement::parse(const ZQString& text) {
    if (text.isEmpty()) {
        return ZQXmlElementPtr();
    }
    ZQXmlParseContext ctx;
    if (!ctx.begin()) {
        return ZQXmlElementPtr();
    }
    std::string bytes = utf8Of(text);
    if (bytes.empty()) {
        return ZQXmlElementPtr();
    }
    ctx.feed(bytes.data(), bytes.size(), true);
    return ctx.finish();
}

ZQXmlElementPtr ZQXmlElement::loadFile(const ZQString& path) {
    if (path.isEmpty()) {
        return ZQXmlElementPtr();
    }
    std::string native = utf8Of(path);
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (native.empty()) {
        return ZQXmlElementPtr();
    }
    FILE* f = std::fopen(native.c_str(), "rb");
    if (!f) {
        return ZQXmlElementPtr();
    }
    ZQXmlParseContext ctx;
    if (!ctx.begin()) {
        std::fclose(f);
        return ZQXmlElementPtr();
    }
    char buf[1024];
    size_t n = std::fread(buf, 1, 3, f);
    size_t skip = (n == 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    bool good = ctx.feed(buf + skip, n - skip, false);
    while (good) {
        n = std::fread(buf, 1, sizeof(buf), f);
        if (n > 0) {
            good = ctx.feed(buf, n, false);
            continue;
        }
        if (std::ferror(f)) {
            // A read error leaves the document unfinished: no tree.
            ctx.dropTree();
            good = false;
        } else {
            good = ctx.feed(buf, 0, true);
        }
        break;
    }
    std::fclose(f);
    return ctx.finish();
}

bool ZQXmlElement::isValidName(const ZQString& name) {
    const char16_t* p = name.c_str();
    int n = name.length();
    if (n == 0) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        char16_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A supplementary character (U+10000 to U+EFFFF) is a name character when its pair is whole.
            if (i + 1 >= n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF || c > 0xDB7F) {
                return false;
            }
            ++i;
            continue;
        }
        if (i == 0 ? !isNameStart(c) : !isNameChar(c)) {
            return false;
        }
    }
    return true;
}

void splitTagAndName(const ZQString& step, ZQString& tag, ZQString& name) {
    int colon = step.find(u':');
    if (colon < 0) {
        tag = step;
        name = ZQString();
        return;
    }
    tag = step.substring(0, colon);
    name = step.substring(colon + 1, -1);
}

bool setXmlPathValue(const ZQXmlElementPtr& root, const std::vector<ZQString>& path, const ZQString& value) {
    if (!root) {
        return false;
    }
    // Path steps and values come from administrators: a step that is not a plain name could rewrite the file's
    // structure, and characters XML cannot hold would make the file unreadable.
    for (const ZQString& step : path) {
        ZQString tag, name;
        splitTagAndName(step, tag, name);
        if (!ZQXmlElement::isValidName(tag) || holdsControlCharacters(name)) {
            return false;
        }
    }
    if (holdsNonXmlCharacters(value)) {
        return false;
    }
    ZQXmlElementPtr parsed = ZQXmlElement::parse(value);
    if (!value.isEmpty() && !parsed) {
        // A text that cannot be stored (a CDATA form that is not well formed) is refused before anything
        // changes, rather than reported as stored.
        ZQXmlElement probe(u"probe");
        if (!probe.setText(value, false)) {
            return false;
        }
    }
    ZQXmlElementPtr target = root;
    for (const ZQString& step : path) {
        ZQString tag, name;
        splitTagAndName(step, tag, name);
        target = target->findChild(tag, name, true);
        if (!target) {
            return false;
        }
    }
    if (target->isProtected()) {
        return false;
    }
    if (!value.isEmpty()) {
        if (parsed) {
            target->addChild(parsed.get(), -1);
        } else {
            target->setText(value, false);
        }
    } else {
        target->m_removing = 1;
    }
    target->m_changing = 1;
    for (ZQXmlElement* e = target->m_parent; e; e = e->m_parent) {
        if (e->m_callback) {
            e->m_callback(e->m_callbackArgument);
            break;
        }
    }
    target->m_changing = 0;
    if (value.isEmpty()) {
        if (!target->m_parent) {
            target->m_text = ZQXmlText();
        } else {
            target->m_parent->removeChild(target.get());
        }
    }
    return true;
}
