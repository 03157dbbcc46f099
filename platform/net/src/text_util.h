// Small conversions between the platform's UTF-16 strings and the narrow texts of the system
// calls, and dotted IPv4 parsing.
#pragma once

#include <cstdint>
#include <string>

class VXLString;

namespace vxl::net {

// Narrow copy of a string's text; empty for null or empty.
std::string Narrow(const VXLString* s);
// New VXLString of a narrow text (caller deletes); null for no memory.
VXLString* Wide(const std::string& text);
// True when both are present and hold the same text.
bool SameText(const VXLString* a, const VXLString* b);
// Dotted IPv4 text to a host-order value; false for anything else.
bool ParseIPv4(const std::string& text, uint32_t* out);

}  // namespace vxl::net
