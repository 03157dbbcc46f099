// File access of the description documents.
#pragma once

#include <memory>

#include <vxl/VXLString.h>

namespace upnp_detail {

// Whether the base path names the description file itself (".xml" after its first character).
bool IsDescriptionFile(const VXLString* basePath);
// The whole file as text (UTF-8 read, a leading byte-order mark dropped), or null.
std::unique_ptr<VXLString> ReadUtf8File(const VXLString* path);
// Replaces the file's content through a temporary file and a rename: 0 written, 10 the file is
// read-only, 1 any other failure. A crash mid-write leaves the old file whole.
int WriteFileAtomically(const VXLString* path, const char* bytes, int length);
// Escapes '<', '>' and every '&' that does not begin an entity reference, so text that is
// already escaped stays as it is and raw text cannot open markup.
std::unique_ptr<VXLString> EscapeForSplice(const VXLString* text);

}  // namespace upnp_detail
