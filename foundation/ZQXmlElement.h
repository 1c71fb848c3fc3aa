#pragma once

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The text part of an element, with the flag that it came from (or is written as) a CDATA section.
struct ZQXmlText {
    ZQString text;
    uint8_t cdata = 0;
};

class ZQXmlElement;

// The counted reference that every lookup and loader returns; empty when nothing was found.
class ZQXmlElementPtr : public ZQRefPtr<ZQXmlElement> {
public:
    using ZQRefPtr<ZQXmlElement>::ZQRefPtr;
    using ZQRefPtr<ZQXmlElement>::operator=;
    ZQXmlElementPtr() = default;
    ZQXmlElementPtr(const ZQRefPtr<ZQXmlElement>& other) : ZQRefPtr<ZQXmlElement>(other) {}
};

// Called with its stored argument when a value at or below the element changes through setXmlPathValue.
using ZQXmlChangeCallback = void (*)(void*);

// One node of a configuration tree. Elements hold either text or children, never both (mixed content is
// not kept). Children are held by counted references; the parent pointer holds none. A tree is not
// locked: its owner serialises readers and writers.
class ZQXmlElement : public ZQRefObject {
public:
    explicit ZQXmlElement(const ZQString& tag);
    // A deep copy without comments and without change callback.
    ZQXmlElement(const ZQXmlElement& other);
    ZQXmlElement& operator=(const ZQXmlElement&) = delete;
    ~ZQXmlElement() override;

    void copyFrom(const ZQXmlElement& other);
    // A deep copy with a count of 0: the caller wraps or inserts it.
    ZQXmlElement* clone() const;
    // Detaches the element (parent, depth, callback, flags) and drops its attributes and children; the
    // tag, text and comments stay.
    void clear();

    // Inserts child in front of index, or appends for an index outside the children. A first child
    // clears the element's text.
    void addChild(ZQXmlElement* child, int index = -1);
    bool removeChild(ZQXmlElement* child);
    void removeAllChildren();
    void setDepth(uint32_t depth);
    void setParent(ZQXmlElement* parent);
    ZQXmlElementPtr getParent() const;
    ZQString getName() const { return m_tag; }
    uint32_t getDepth() const { return m_depth; }
    const std::vector<ZQXmlElement*>& getChildren() const { return m_children; }

    // Inserts or replaces; false (nothing stored) when name is not a valid XML name.
    bool setAttribute(const ZQString& name, const ZQString& value);
    // Empty when absent.
    ZQString getAttribute(const ZQString& name) const;
    const std::map<ZQString, ZQString>& getAttributes() const { return m_attributes; }

    const std::vector<ZQString>& getLeadingComments() const { return m_leadingComments; }
    const std::vector<ZQString>& getTrailingComments() const { return m_trailingComments; }
    void addLeadingComment(const ZQString& comment) { m_leadingComments.push_back(comment); }
    void addTrailingComment(const ZQString& comment) { m_trailingComments.push_back(comment); }

    // The first direct child with the tag (exact compare), empty when none.
    ZQXmlElementPtr findChild(const ZQString& tag) const;
    // Every direct child with the tag, in document order; valid while the tree is unchanged.
    std::vector<ZQXmlElement*> findChildren(const ZQString& tag) const;
    // The first direct child with the tag and, when name is not empty, the attribute "name" equal to it.
    // With create set a missing child is appended (refused when the tag is not a valid XML name).
    ZQXmlElementPtr findChild(const ZQString& tag, const ZQString& name, bool create);

    // With asWritten clear, the text as stored; set, the text as written into a document (escaped, or
    // between CDATA markers).
    ZQString getText(bool asWritten = false) const;
    bool isCdata() const { return m_text.cdata != 0; }
    // Removes all children, then stores the trimmed text. A text given between CDATA markers is stored as
    // CDATA when it is well formed; false otherwise.
    bool setText(const ZQString& text, bool cdata = false);

    // Writes the tree as a configuration file: UTF-8 without declaration, four spaces a level, attributes
    // in name order, comments kept. The old file is replaced only once the new one is complete on disk;
    // false (old file untouched) when it cannot be written or the tree holds a name that is not valid XML.
    bool saveToFile(const ZQString& path) const;
    // The file's bytes as saveToFile writes them.
    std::string toFileText() const;
    // The compact text: no white space, no comments.
    ZQString toString() const;

    // Adds to this tree what the other (same tag) has and this one lacks; elements of the other marked
    // override="no" (or below such) replace this tree's element whole.
    bool merge(const ZQXmlElementPtr& other);

    void setChangeCallback(ZQXmlChangeCallback callback, void* argument);
    bool isChanging() const { return m_changing != 0; }
    bool isRemoving() const { return m_removing != 0; }

    // The root of the tree in the text; empty for an empty or malformed text.
    static ZQXmlElementPtr parse(const ZQString& text);
    // The root of the tree in the file ('\' read as '/'; a UTF-8 byte-order mark skipped); empty for an
    // empty path, a missing or unreadable file or a malformed document.
    static ZQXmlElementPtr loadFile(const ZQString& path);

    // True for a valid XML name without ':' (tags and attribute names the system writes).
    static bool isValidName(const ZQString& name);

    // True when this element or an ancestor has override="no" (any case).
    bool isProtected() const;

private:
    friend struct ZQXmlParseContext;
    friend bool setXmlPathValue(const ZQXmlElementPtr&, const std::vector<ZQString>&, const ZQString&);

    void writeTo(std::string& out, uint32_t depth) const;
    void writeCompact(ZQString& out) const;
    bool namesValid() const;

    ZQString m_tag;
    ZQXmlElement* m_parent = nullptr;
    uint32_t m_depth = 0;
    ZQXmlText m_text;
    std::vector<ZQXmlElement*> m_children;
    std::map<ZQString, ZQString> m_attributes;
    std::vector<ZQString> m_leadingComments;
    std::vector<ZQString> m_trailingComments;
    uint8_t m_changing = 0;
    uint8_t m_removing = 0;
    ZQXmlChangeCallback m_callback = nullptr;
    void* m_callbackArgument = nullptr;
};

// A copy in which < > & ' " are written as entity references.
ZQString escapeXml(const ZQString& text);

// Splits a path step at its first ':' into tag and name ("VirtualHost:_defaultVHost_").
void splitTagAndName(const ZQString& step, ZQString& tag, ZQString& name);

// Walks the path from root, creating missing elements, and stores value at its end: a well-formed element
// is appended as a child, other text becomes the element's text, and an empty value removes the element.
// The first ancestor with a change callback is told. False for an empty root, a protected target, a step
// whose tag is not a valid XML name or whose name holds control characters, a value with characters
// that XML cannot hold, or a CDATA value that is not well formed; nothing is created then (for a protected
// target the elements walked to stay).
bool setXmlPathValue(const ZQXmlElementPtr& root, const std::vector<ZQString>& path, const ZQString& value);
