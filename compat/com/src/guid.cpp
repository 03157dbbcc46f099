/*
 * Converts GUIDs between their text form and the structure. Parsing checks length, braces, dashes
 * and digits and writes the result only after the whole text has passed, so a failed parse leaves
 * the output untouched.
 */
#include <cstdio>

#include "com/types.h"

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseGuidText(const char* text, GUID* out) {
  if (!text || !out) return false;
  size_t len = std::strlen(text);
  bool braced = len == 38 && text[0] == '{' && text[37] == '}';
  if (!braced && len != 36) return false;
  const char* p = braced ? text + 1 : text;
  uint8_t bytes[16];
  int n = 0;
  // Each pass takes two digits, and the extra increment skips the second. Every group has an even
  // length, so a pair never spans a dash.
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (p[i] != '-') return false;
      continue;
    }
    int hi = HexValue(p[i]);
    int lo = HexValue(p[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  // The bytes are in text order, so shifting gives the same value on any byte order: 00 00 01 0C
  // becomes 0x10C.
  out->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  out->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = bytes[8 + i];
  return true;
}

void FormatGuidText(const GUID& g, char out[39]) {
  // 38 characters and the terminating zero fill the 39 bytes exactly.
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}
