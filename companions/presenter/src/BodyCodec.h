// The compact form of a stored body (see Didl.cpp for what a body holds). A body spells every
// element's name three times (marker, open and close tag) and every attribute's twice, and repeats
// the same protocolInfo and DLNA texts in every row. The compact form is a byte-oriented LZ77
// stream whose matches may reach back into a fixed dictionary of such structural texts, so that
// both the repeats inside a body and the texts every library's bodies share cost a few bytes each.
//
//   kCompactBody, varint decoded length, then tokens until the end:
//     0x00-0x7F  t + 1 literal bytes follow
//     0x80-0xFF  (t & 0x7F) + 4 bytes copied from `distance` bytes back (a varint that follows)
//                in the dictionary followed by what is decoded so far; a copy that starts in the
//                dictionary ends there
//   varint: 7 bits a byte, low bits first, high bit set on every byte but the last.
//
// The dictionary is part of the stored format: a store's bodies decode only with the dictionary
// they were written with, so a change to it needs another first byte and an upgrade step.
#pragma once

#include <cstddef>
#include <string>

namespace veltroy {

constexpr char kCompactBody = '\x08';

// Appends the compact form of `body` (its first byte kCompactBody) to `out`.
void encodeCompactBody(std::string& out, const char* body, size_t n);
// The body of a compact form (from its first byte); false, `out` empty, when the bytes are not one.
bool decodeCompactBody(std::string& out, const char* stored, size_t n);
// The structural texts matches may refer to.
const std::string& compactBodyDictionary();

}  // namespace veltroy
