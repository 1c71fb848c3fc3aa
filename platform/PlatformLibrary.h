#pragma once

#include <string>

// Loads a shared library by absolute path (a relative name is refused, so the dynamic linker's search
// path never decides which file runs). Null on failure, with the loader's text in *error.
void* platformLoadLibrary(const char* absolutePath, std::string* error);
// The address of a symbol, or null with the loader's text in *error.
void* platformLibrarySymbol(void* handle, const char* name, std::string* error);
void platformUnloadLibrary(void* handle);
