// Arbitrary bytes as UTF-8 text through the XML reader (both copies), a walk of every element
// record, the device and service description readers, and the SSDP search rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include "SSDPMessages.h"
#include <vxl/upnp/UPnPModel.h>
#include <vxl/upnp/XMLReader.h>

namespace {

void Walk(XMLReader* reader, int depth) {
  if (depth > 64) return;
  for (XMLNodeInfo* info = VXLXmlParserGetChildNode(reader); info != nullptr; info = XMLReaderGetNextSibling(reader)) {
    VXLString key(u"a");
    (void)VXLXmlGetAttributeName(info, &key);
    Walk(reader, depth + 1);
    XMLReaderFreeNodeInfo(info);
  }
  XMLReaderGoToParent(reader);
}

// An input "*", n, pattern stands for the pattern repeated up to 2^(n % 22) bytes (at most 2 MiB):
// documents of hundreds of thousands of elements, past the reader's bounds, from small inputs.
std::string Expand(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 3 || data[0] != '*') return bytes;
  const size_t target = size_t{1} << (data[1] % 22);
  const std::string pattern = bytes.substr(2);
  std::string out;
  out.reserve(target + pattern.size());
  while (out.size() < target) out += pattern;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = Expand(data, size);
  VXLString* text = VXLUtf8ToString(bytes.c_str());
  if (text == nullptr) return 0;
  for (XMLReader* reader : {VXLXmlParserGetDomMA(text), VXLXmlParserGetDomMACds(text)}) {
    if (reader == nullptr) continue;
    if (XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader)) {
      Walk(reader, 0);
      XMLReaderFreeNodeInfo(root);
    }
    XMLReaderDestroy(reader);
  }
  UPnPDevice device(nullptr);
  VXLString copy(text);
  device.ParseDeviceDescFile(&copy, 0);
  UPnPService service;
  service.ParseServiceDescFile(text);
  (void)ssdp::IsValidSearchHeader(text);
  (void)ssdp::MatchSearchTarget(ssdp::Text(text), ssdp::AnnouncementSet(&device));
  delete text;
  return 0;
}
