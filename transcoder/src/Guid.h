// A class or interface id in the Windows layout, and its parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  bool operator==(const Guid& o) const;
  bool operator!=(const Guid& o) const { return !(*this == o); }
  bool operator<(const Guid& o) const;
};

inline constexpr Guid GUID_NULL{};

// The 36-character form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (hexadecimal digits of either
// case, no braces), as UuidFromString takes it; nothing else parses.
std::optional<Guid> ParseGuid(std::u16string_view text);

// Upper-case form with braces, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, for logs.
std::string GuidToString(const Guid& g);

}  // namespace qvt
