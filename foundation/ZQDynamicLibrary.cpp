#include "foundation/ZQDynamicLibrary.h"

#include "foundation/ZQMBString.h"
#include "platform/PlatformLibrary.h"

#include <string>

ZQDynamicLibrary::~ZQDynamicLibrary() {
    unload();
}

bool ZQDynamicLibrary::load(const ZQString& absolutePath) {
    unload();
    std::string error;
    ZQMBString path = absolutePath.toUtf8();
    m_handle = platformLoadLibrary(path.c_str(), &error);
    if (!m_handle) {
        m_lastError = ZQString(error.c_str());
        return false;
    }
    return true;
}

void* ZQDynamicLibrary::getSymbol(const ZQString& name) {
    if (!m_handle) {
        return nullptr;
    }
    std::string error;
    ZQMBString symbol = name.toUtf8();
    void* address = platformLibrarySymbol(m_handle, symbol.c_str(), &error);
    if (!address) {
        m_lastError = ZQString(error.c_str());
    }
    return address;
}

bool ZQDynamicLibrary::unload() {
    if (m_handle) {
        platformUnloadLibrary(m_handle);
        m_handle = nullptr;
    }
    return true;
}
