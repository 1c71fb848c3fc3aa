#pragma once

// A small file-backed registry in the shape of the Windows registry calls the server uses.
// A key is a folder under the registry root, a value is a file in that folder holding its type and
// data. Names and string data are UTF-8. Every call returns a Win32 error number (0 on success).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Win32 error numbers the registry and service calls return.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorCantWrite = 1013;

// Value types, numbered as the Windows registry numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// The folder that holds the whole store: ZQ_REGISTRY_ROOT, else /var/lib/quillaro/registry.
std::string registryRoot();

// Checks one step of a key path or a value name: not empty, not "." or "..", no '/' or '\\',
// no control characters, and not the prefix the store uses for its temporary files.
bool isValidRegistryName(const std::string& name);

// Splits a key path ("Software\\Velmora\\...") into checked steps; false when a step is invalid.
bool splitRegistryPath(const std::string& keyPath, std::vector<std::string>& steps);

// Opens an existing key: kErrorFileNotFound when it is missing.
uint32_t regOpenKey(const std::string& keyPath);

// Creates the key and every missing parent key (opening an existing key succeeds).
uint32_t regCreateKey(const std::string& keyPath);

// Reads a value of an existing key.
uint32_t regQueryValue(const std::string& keyPath, const std::string& valueName, uint32_t& type, std::string& data);

// Writes a value of an existing key atomically: readers see the old or the new value, never a mix.
uint32_t regSetValue(const std::string& keyPath, const std::string& valueName, uint32_t type, const std::string& data);

uint32_t regDeleteValue(const std::string& keyPath, const std::string& valueName);

// The subkey at a position of the name-sorted list of subkeys; kErrorNoMoreItems past the end.
uint32_t regEnumKey(const std::string& keyPath, uint32_t index, std::string& name);

// Deletes a subkey with its values. A subkey that still has subkeys is refused (kErrorAccessDenied).
uint32_t regDeleteKey(const std::string& parentPath, const std::string& subkeyName);

// Helpers for list values (REG_MULTI_SZ): the strings are stored NUL-separated.
std::string joinMultiString(const std::vector<std::string>& items);
std::vector<std::string> splitMultiString(const std::string& data);

} // namespace platform
