// Plain-text reading of SOAP answers in tests: the text of an element, and the five XML entities
// undone (a Result argument carries its DIDL-Lite escaped once).
#pragma once

#include <cstring>
#include <string>

namespace vxl::testing {

// The text between the first <tag> and </tag>; "" when either is missing.
inline std::string TagText(const std::string& text, const std::string& tag) {
  std::size_t a = text.find("<" + tag + ">");
  const std::size_t b = text.find("</" + tag + ">");
  if (a == std::string::npos || b == std::string::npos) return "";
  a += tag.size() + 2;
  return b < a ? "" : text.substr(a, b - a);
}

inline std::string XmlUnescape(const std::string& s) {
  static const char* const kEntities[][2] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& e : kEntities) {
        const std::size_t n = std::strlen(e[0]);
        if (s.compare(i, n, e[0]) == 0) {
          out += e[1];
          i += n - 1;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(s[i]);
  }
  return out;
}

}  // namespace vxl::testing
