// A printf engine over UTF-16 format texts with the Win32 wide-printf rules
// (%s is UTF-16 text, %S narrow). Internal to the core.
#pragma once

#include <cstdarg>

#include "vxl/VXLTypes.h"

namespace vxl {
// Writes at most cap-1 characters and a terminator; returns the number written (cut output
// counts what was kept).
int FormatWide(VXLChar* out, int cap, const VXLChar* format, va_list args);
}  // namespace vxl
