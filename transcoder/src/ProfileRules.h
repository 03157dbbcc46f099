// The reading rules every class of the job profile model follows: how an element or attribute
// is found and how its text becomes a number, a bit rate, a GUID, wide text or a path.
// Numbers that do not convert throw the boost conversion exceptions, whose texts the final
// report carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "Guid.h"

namespace qvt::rules {

// "child": the first direct child element of exactly that name.
inline pugi::xml_node Child(pugi::xml_node node, const char* name) { return node.child(name); }
// "text": the first character-data child's value (plain or CDATA); empty when there is none.
std::string Text(pugi::xml_node node);
// "present with content": the element exists and has at least one child node.
inline bool HasContent(pugi::xml_node node) { return node && node.first_child(); }

// "attribute number": strtol in base 10 with a 32-bit long: leading blanks, a sign, digits up
// to the first other character; no digits gives 0; out of range clamps; never fails.
int32_t AttributeNumber(const char* value);
// The same with strtoul: a minus negates modulo 2^32, out of range gives 0xFFFFFFFF.
uint32_t AttributeUnsigned(const char* value);

// "integer": an optional sign and decimal digits, nothing else, within 32 bits;
// throws boost::bad_lexical_cast otherwise.
int32_t Integer(const std::string& text);
// The unsigned lexical conversion: as Integer, but a leading minus negates modulo 2^32.
uint32_t Unsigned(const std::string& text);
// "real": decimal or exponent notation, inf, infinity, nan; throws boost::bad_lexical_cast.
double Real(const std::string& text);
// "bit rate": kilobits per second (real) times 1000, truncated to an unsigned 32-bit number;
// throws boost::numeric::negative_overflow / positive_overflow out of range (also for NaN,
// which has no number of bits to truncate to).
uint32_t BitRate(const std::string& text);

// "GUID": the 36-character form; nullopt for anything else (also 64 characters or more).
std::optional<Guid> GuidFromText(const std::string& text);

// "wide text": UTF-8 to UTF-16, malformed bytes dropped.
std::u16string Wide(const std::string& text);

// The one rule that maps a Windows path in a profile to a POSIX path, applied wherever the
// model stores a file-system path (file sources, index paths, segment directories):
//   1. every backslash becomes "/";
//   2. a drive prefix ("C:", any letter) is dropped, so the drive's root is the root "/":
//      C:\media\a.mp4 -> /media/a.mp4;
//   3. a UNC prefix \\host\share names the host's share where the automounter puts it:
//      \\nas\video\a.mp4 -> /net/nas/video/a.mp4;
//   4. anything else (a POSIX path already, a relative path) keeps its text.
// Double quotes around the text stay where they are; the prefix rules look past leading ones.
std::u16string MapProfilePath(const std::u16string& text);

}  // namespace qvt::rules
