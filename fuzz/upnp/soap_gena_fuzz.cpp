// Arbitrary input as a control request (SOAPACTION value, then a blank line, then the body) and
// as GENA headers: SOAPACTION and envelope parsing, CALLBACK, TIMEOUT, callback URLs and the
// multicast-event header and property-set parsers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include "GENAHandlers.h"
#include "GENARules.h"
#include "UPnPControlDevice.h"

namespace {

UPnPDevice* Device() {
  static UPnPDevice* device = [] {
    auto* d = new UPnPDevice(nullptr);
    VXLString text(
        u"<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><serviceList><service>"
        u"<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service></serviceList>"
        u"</device></root>");
    d->ParseDeviceDescFile(&text, 0);
    return d;
  }();
  return device;
}

std::unique_ptr<VXLString> Text(const std::string& bytes) {
  VXLString* s = VXLUtf8ToString(bytes.c_str());
  return std::unique_ptr<VXLString>(s != nullptr ? s : new VXLString());
}

void FreeList(VXLLinkedList* list) {
  // The last entry of a parsed multicast event is the list of properties.
  if (list->GetCount() > 0) {
    auto* properties = static_cast<VXLLinkedList*>(list->GetLast());
    list->Remove(properties);
    FreeArgumentListList(properties);
  }
  FreeArgumentListList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n\n");
  const auto first = Text(input.substr(0, split));
  const auto rest = Text(split == std::string::npos ? std::string() : input.substr(split + 2));
  const auto whole = Text(input);

  VXLString type(u"");
  VXLString action(u"");
  VXLLinkedList arguments;
  UPnPControlDevice::ParseDAAction(first.get(), rest.get(), Device(), &type, &action, &arguments);
  arguments.Clear([](void* p) { delete static_cast<ArgumentList*>(p); });

  (void)gena::TimeoutSeconds(whole.get());
  std::vector<std::u16string> urls;
  const std::u16string value(first->GetBuffer() != nullptr ? first->GetBuffer() : u"");
  (void)gena::ParseCallback(value, u"10.0.0.2", &urls);
  (void)gena::SplitUrl(value);

  VXLLinkedList* event = nullptr;
  if (NOTIFY::ParseMulticastEvent(first.get(), rest.get(), &event) == 0) FreeList(event);
  return 0;
}
