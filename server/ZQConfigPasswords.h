#pragma once

// Keeps passwords out of what configuration keys read and write: a key naming a Password element, and an XML
// value holding one, are recognised, and copies read back lose every Password element.

#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"

#include <vector>

// The tag of one step of a configuration key ("Tag" or "Tag:name").
ZQString configStepTag(const ZQString& step);

// True when a step of the key names a Password element.
bool keyNamesPassword(const std::vector<ZQString>& steps);

// True when the element is a Password element or holds one below it.
bool holdsPasswordElement(const ZQXmlElement& element);

// Removes every Password element below the element.
void stripPasswords(ZQXmlElement& element);
