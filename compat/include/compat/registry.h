// A small file-backed store in place of the Windows registry. Keys are paths such as
// "Software\Corvane\Vesk\Setting" under HKCU or HKLM; key and value names are matched ignoring
// case, as the registry does. Values are strings or 32-bit numbers.
//
// The store lives in $VXL_REGISTRY_DIR when set (tests point it at a temporary folder), else in
// <DataDir>/registry; one file per root, replaced atomically on every change, and guarded by a
// lock file so that several processes can share it.
#pragma once

#include <cstdint>
#include <string>

namespace compat {

enum class RegRoot { CurrentUser, LocalMachine };

bool RegSetString(RegRoot root, const std::string& key, const std::string& name, const std::string& value);
bool RegGetString(RegRoot root, const std::string& key, const std::string& name, std::string* value);
bool RegSetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t value);
bool RegGetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t* value);
// false when the value was not there.
bool RegDeleteValue(RegRoot root, const std::string& key, const std::string& name);
std::string RegistryDir();

}  // namespace compat
