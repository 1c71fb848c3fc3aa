#pragma once

#include "foundation/ZQString.h"

// A shared library loaded by absolute path (a relative name is refused, so the loader's search path
// never picks the file), with the loader's text for the last failure.
class ZQDynamicLibrary {
public:
    ZQDynamicLibrary() = default;
    ZQDynamicLibrary(const ZQDynamicLibrary&) = delete;
    ZQDynamicLibrary& operator=(const ZQDynamicLibrary&) = delete;
    ~ZQDynamicLibrary();

    // Loads the library (unloading one loaded before); false with the error text kept.
    bool load(const ZQString& absolutePath);
    // The symbol's address; null when nothing is loaded (no error text then) or the name is missing.
    void* getSymbol(const ZQString& name);
    // Unloads the library when one is loaded; always true.
    bool unload();

    bool isLoaded() const { return m_handle != nullptr; }
    const ZQString& lastError() const { return m_lastError; }

private:
    void* m_handle = nullptr;
    ZQString m_lastError;
};
