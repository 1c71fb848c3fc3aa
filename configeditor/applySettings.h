#pragma once

// What an installer calls in applySettings.so. Every text is NUL-terminated in the native 8-bit encoding
// (UTF-8); a text that does not convert counts as empty. The editing calls report nothing: a call whose file
// does not load, whose element path names no element or whose change cannot be made leaves the file as it
// was, and a save that fails keeps the old file.

#ifdef __cplusplus
extern "C" {
#endif

// Element paths: steps separated by '/' (empty steps skipped), each a tag or "Tag:name" for the first child
// with that tag whose attribute name equals name; no steps names the document element.
void SetAttribute(const char* filePath, const char* elementPath, const char* name, const char* value);
void ApplySettings(const char* filePath, const char* elementPath, const char* text);
// Stores a salted hash of the password, marked encrypt="hash"; an empty password changes nothing.
void ChangePassword(const char* filePath, const char* elementPath, const char* password);
// 1 when every character is an ASCII letter or digit (the empty text too), else 0.
int IsValidUserName(const char* text);
// 1 when the text is not empty and only decimal digits, else 0.
int IsStringNumber(const char* text);

#ifdef __cplusplus
}
#endif
