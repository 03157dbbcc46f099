// Arbitrary input as what a control point reads from the network: an SSDP datagram (search
// response or announcement), a device description with its relative URLs, a GENA NOTIFY
// (header checks and property-set body) and a SOAP action reply or fault. The first byte picks
// the reader, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/text/Utf.h>
#include "CPRules.h"
#include "GENAHandlers.h"
#include <vxl/upnp/UPnPModel.h>

namespace {

void Ssdp(const std::u16string& text) {
  cprules::SsdpPacket p = cprules::ClassifySsdp(text, u"urn:schemas-upnp-org:device:MediaServer");
  cprules::LocationParts parts;
  cprules::SplitLocation(p.location, &parts);
  cprules::Pairs extra;
  cprules::UnknownHeaders(text, &extra);
}

void Description(const std::u16string& text) {
  ExternalUPnPDevice device;
  VXLString body(text.c_str());
  if (device.ParseDeviceDescFile(&body, 0) != 0) return;
  VXLString location(u"http://10.0.0.7:8200/dev/desc.xml");
  device.SetLocation(&location);
  for (VXLListNode* n = device.GetServiceList() ? device.GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
    auto* s = static_cast<UPnPService*>(n->data);
    VXLString scpd(text.c_str());
    s->ParseServiceDescFile(&scpd);
  }
}

void Notify(const std::u16string& text) {
  const std::size_t split = text.find(u"\r\n\r\n");
  const std::u16string header = text.substr(0, split);
  const std::u16string body = split == std::u16string::npos ? std::u16string() : text.substr(split + 4);
  cprules::ValidateEventHeader(header, true, [](std::u16string_view sid) { return sid == u"s-1"; });
  cprules::EventSeq(header);
  cprules::ApplySubscribeReply(1, header, u"");
  cprules::ApplySubscribeReply(2, header, u"s-1");
  VXLString b(body.c_str());
  VXLLinkedList pairs;
  ParsePropertySet(&b, &pairs);
  pairs.Clear([](void* p) { delete static_cast<ArgumentList*>(p); });
}

void Soap(const std::u16string& text) {
  cprules::ActionReply reply;
  cprules::ParseActionResponse(text, &reply);
  std::u16string code, description;
  cprules::ParseFault(text, &code, &description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::u16string text =
      vxl::text::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // The readers stop at a NUL as the network layer's text does.
  const std::u16string cut = text.substr(0, text.find(u'\0'));
  switch (data[0] % 4) {
    case 0:
      Ssdp(cut);
      break;
    case 1:
      Description(cut);
      break;
    case 2:
      Notify(cut);
      break;
    default:
      Soap(cut);
      break;
  }
  return 0;
}
