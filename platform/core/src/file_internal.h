// File access that the ContentDirectory side shares with the main file functions.
#pragma once

#include "vxl/VXLTypes.h"

namespace vxl {
// Zero-fills count+1 bytes of buffer and reads up to count bytes into it, byte-order mark kept.
int ReadFileRaw(VXLFileHandle h, void* buffer, int count, int* read);
}  // namespace vxl
