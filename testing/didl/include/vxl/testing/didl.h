// Reads the Result of a Browse or Search answer, escaped once as a SOAP argument, into a pugixml
// document whose root is a DIDL-Lite element with the namespaces the content store writes.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "vxl/testing/xml_text.h"

namespace vxl::testing {

inline bool ParseEscapedDidl(const std::string& escaped, pugi::xml_document* doc) {
  std::string x = XmlUnescape(escaped);
  x = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
      "xmlns:xal=\"urn:schemas-vesk-org:metadata-1-0/xal/\">" +
      x + "</DIDL-Lite>";
  return doc->load_string(x.c_str());
}

}  // namespace vxl::testing
