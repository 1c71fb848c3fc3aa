#include "platform/PlatformLibrary.h"

#include <dlfcn.h>

void* platformLoadLibrary(const char* absolutePath, std::string* error) {
    if (!absolutePath || absolutePath[0] != '/') {
        if (error) {
            *error = "library path is not absolute";
        }
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(absolutePath, RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* text = dlerror();
        *error = text ? text : "cannot load library";
    }
    return handle;
}

void* platformLibrarySymbol(void* handle, const char* name, std::string* error) {
    dlerror();
    void* address = dlsym(handle, name);
    if (!address && error) {
        const char* text = dlerror();
        *error = text ? text : "symbol not found";
    }
    return address;
}

void platformUnloadLibrary(void* handle) {
    if (handle) {
        dlclose(handle);
    }
}
