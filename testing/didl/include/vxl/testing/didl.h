// Reads the Result of a Browse or Search answer, escaped once as a SOAP argument, into a pugixml
// document whose root is a DIDL-Lite element with the namespaces the content store writes.
#pragma once

#include <cstring>
#include <string>

#include <pugixml.hpp>

namespace vxl::testing {

inline bool ParseEscapedDidl(const std::string& escaped, pugi::xml_document* doc) {
  std::string x;
  static const char* ents[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  for (size_t i = 0; i < escaped.size(); ++i) {
    bool done = false;
    for (auto& e : ents)
      if (escaped.compare(i, std::strlen(e[0]), e[0]) == 0) {
        x += e[1];
        i += std::strlen(e[0]) - 1;
        done = true;
        break;
      }
    if (!done) x.push_back(escaped[i]);
  }
  x = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
      "xmlns:xal=\"urn:schemas-vesk-org:metadata-1-0/xal/\">" +
      x + "</DIDL-Lite>";
  return doc->load_string(x.c_str());
}

}  // namespace vxl::testing
