/*
 * Converts between platform strings and narrow text, and parses dotted addresses.
 */
#include "text_util.h"

#include <arpa/inet.h>

#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

namespace vxl::net {

std::string Narrow(const VXLString* s) {
  char* u8 = VXLStringToUtf8(s);
  if (!u8) return std::string();
  std::string out(u8);
  VXLMemFree(u8);
  return out;
}

VXLString* Wide(const std::string& text) { return VXLUtf8ToString(text.c_str()); }

// Two null strings do not count as the same text.
bool SameText(const VXLString* a, const VXLString* b) { return a && b && a->Compare(b) == 0; }

bool ParseIPv4(const std::string& text, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

}  // namespace vxl::net
