// Reading a device description into the model: device, icons, services, embedded devices.
#include <vxl/VXLConversion.h>
#include <vxl/upnp/UPnPModel.h>
#include <vxl/upnp/XMLReader.h>

#include "ModelText.h"
#include "XMLWalk.h"

using upnp_detail::Has;
using upnp_detail::HasText;

namespace {

// AddFieldsBelow starts at depth 0 and stops above this value, so 33 levels are read; anything
// deeper is left out without an error.
constexpr int kMaxFieldDepth = 32;
// Unlike the field limit, this one is an error: once m_embeddedDepth has reached 16, a further
// nested device makes the whole parse fail.
constexpr int kMaxEmbeddedDepth = 16;

// A text field of the device set from an element's text; an element without text changes nothing.
struct TextField {
  // A longer keyword has to precede one it contains: "manufacturerURL" also contains
  // "manufacturer", so with the two swapped the URL would be stored as the manufacturer.
  const char16_t* keyword;
  void (UPnPDevice::*set)(const VXLString*);
};
// Tried in order; the first keyword the element name contains wins.
constexpr TextField kDeviceFields[] = {
    {u"deviceType", &UPnPDevice::SetDeviceType},
    {u"friendlyName", &UPnPDevice::SetFriendlyName},
    {u"xal:deviceID", &UPnPDevice::SetDeviceID},
    {u"manufacturerURL", &UPnPDevice::SetManufacturerURL},
    {u"manufacturer", &UPnPDevice::SetManufacturer},
    {u"modelDescription", &UPnPDevice::SetModelDescription},
    {u"modelName", &UPnPDevice::SetModelName},
    {u"modelNumber", &UPnPDevice::SetModelNumber},
    {u"modelURL", &UPnPDevice::SetModelURL},
    {u"serialNumber", &UPnPDevice::SetSerialNumber},
    {u"UDN", &UPnPDevice::SetUDN},
    {u"UPC", &UPnPDevice::SetUPC},
    {u"presentationURL", &UPnPDevice::SetPresentationURL},
    {u"URLBase", &UPnPDevice::SetURLBase},
};

}  // namespace

// Mode 1 reads the device's own files, the service documents included; any other mode parses the
// given text and leaves the service documents alone. Returns 0 on success, 2 for a null text, 8
// when there is no root, 9 when a service document cannot be parsed, and 1 for other failures. In
// mode 1 the text is deleted, so it must come from new or be null, and the caller must not use it
// afterwards.
int UPnPDevice::ParseDeviceDescFile(VXLString* text, int mode) {
  std::unique_ptr<VXLString> data;
  if (mode == 1) {
    delete text;  // mode 1 takes the caller's text over and reads the description file instead
    data = GetDescription(m_descURL.get());
    if (data == nullptr) {
      VXLDebugPrint(2, u"[UD] Critical Error, Can't Get Description XML of Device!!!, ParseDeviceDescFile()");
      return 1;
    }
  } else {
    if (text == nullptr) {
      VXLDebugPrint(2, u"[UPnPDevice::ParseDeviceDescFile]  pXmlData is NULL\n");
      return 2;
    }
    // This copy fills the cache that GetDescription serves from, and it stays there even if the
    // parse below fails.
    mFullDescriptionFile = std::make_unique<VXLString>(text);
    data = std::make_unique<VXLString>(text);
  }
  XMLReader* reader = VXLXmlParserGetDomMA(data.get());
  data.reset();
  if (reader == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::ParseDeviceDescFile]  pDoc is not valid \n");
    return 1;
  }
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  if (root == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::ParseDeviceDescFile]  No Root node \n");
    XMLReaderDestroy(reader);
    return 8;
  }
  XMLReaderFreeNodeInfo(root);
  const int parsed = ParseDescriptionTree(reader, mode);
  XMLReaderDestroy(reader);
  if (parsed != 0) {
    VXLDebugPrint(2, u" Parse Description Failed..\n");
    return 1;
  }
  if (mode != 1) return 0;
  // The services exist only after the walk above, so their documents are read now. The first that
  // fails ends the loop, with the device and the earlier services already filled in.
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* service = static_cast<UPnPService*>(n->data);
    const std::unique_ptr<VXLString> scpd = service->GetServDescXML();
    if (scpd == nullptr) {
      VXLDebugPrint(2, u"[UPnPDevice::ParseDeviceDescFile]  Service xml is NULL \n");
      return 1;
    }
    const int result = service->ParseServiceDescFile(scpd.get());
    if (result != 0) {
      VXLDebugPrint(2, u"[UPnPDevice::ParseDeviceDescFile]  Cannot parse service descfile \n");
      return 9;
    }
  }
  return 0;
}

// The first child that returns non-zero ends the walk and gives the result, which
// ParseDeviceDescFile reports as 1.
int UPnPDevice::ParseDescriptionTree(XMLReader* reader, int mode) {
  if (XMLReaderGetChildCount(reader) <= 0) {
    VXLDebugPrint(2, u"[UPnPDevice::__ParserDescription]  No Child node available \n");
    return 1;
  }
  return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* info) -> int {
    if (!HasText(info->name)) {
      VXLDebugPrint(2, u"[UPnPDevice::__ParserDescription]  No Tag name available \n");
      return 1;
    }
    return ParseRootDeviceChild(reader, info, mode);
  });
}

// Handles the elements known at the top level and returns 0 for others, so that an unknown element
// does not fail the description.
int UPnPDevice::ParseRootDeviceChild(XMLReader* reader, XMLNodeInfo* info, int mode) {
  if (Has(info->name, u"specVersion")) {
    return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (Has(child->name, u"major")) {
        if (child->text) SetSpecVersionMajor(child->text);
      } else if (Has(child->name, u"minor")) {
        if (child->text) SetSpecVersionMinor(child->text);
      }
      return 0;
    });
  }
  if (Has(info->name, u"URLBase")) {
    if (info->text) SetURLBase(info->text);
    return 0;
  }
  if (Has(info->name, u"device")) {
    return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (!HasText(child->name)) {
        VXLDebugPrint(2, u"[UPnPDevice::__ParserDescription]  No Tag name available \n");
        return 1;
      }
      // There is no return here: the element goes on to ParseDeviceChain, where it is also kept as
      // a description field.
      if (Has(child->name, u"X_DLNACAP") && child->text) SetDLNACap(child->text);
      return ParseDeviceChain(reader, child, this, mode, true);
    });
  }
  return 0;
}

// One child of a device element. `target` receives fields, icons and services; embedded
// devices always go to this (the device being parsed), inner ones first.
int UPnPDevice::ParseDeviceChain(XMLReader* reader, XMLNodeInfo* info, UPnPDevice* target, int mode, bool root) {
  for (const TextField& f : kDeviceFields) {
    if (!Has(info->name, f.keyword)) continue;
    // A known field without text is still used up here, so it does not end up among the
    // description fields.
    if (info->text) (target->*f.set)(info->text);
    return 0;
  }
  if (Has(info->name, u"iconList")) {
    return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (!Has(child->name, u"icon")) return 0;
      if (ParseIconElement(reader, target) != 0) {
        VXLDebugPrint(2, root ? u"[UPnPDevice::__ParserDescription]  ParseIcon failed \n"
                              : u"[UPnPDevice::__AddEmbeddedDevice] ParseIcon failed \n");
        return 3;
      }
      return 0;
    });
  }
  if (Has(info->name, u"deviceList")) {
    return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (!Has(child->name, u"device")) return 0;
      if (ParseEmbeddedDevice(reader, mode) != 0) {
        VXLDebugPrint(2, root ? u"[UPnPDevice::__ParserDescription]  __AddEmbeddedDevice failed \n"
                              : u"[UPnPDevice::__AddEmbeddedDevice] __AddEmbeddedDevice failed \n");
        return 3;
      }
      return 0;
    });
  }
  if (Has(info->name, u"serviceList")) {
    return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (!Has(child->name, u"service")) return 0;
      if (ParseServiceElement(reader, target, mode) != 0) {
        VXLDebugPrint(2, root ? u"[UPnPDevice::__ParserDescription]  __ParseService failed \n"
                              : u"[UPnPDevice::__AddEmbeddedDevice] Parse service failed \n");
        return 3;
      }
      return 0;
    });
  }
  if (!root) return 0;  // an embedded device keeps no description fields
  // An element with text becomes one field; one without is taken as a container, and its
  // descendants are searched.
  if (info->text) {
    AddDescField(info->name, info->text);
  } else {
    AddFieldsBelow(reader, 0);
  }
  return 0;
}

// Every descendant with text becomes a description field, depth first in document order. A
// fetched description is outside input: nesting deeper than any real one is not followed.
void UPnPDevice::AddFieldsBelow(XMLReader* reader, int depth) {
  if (depth > kMaxFieldDepth) return;
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    if (!HasText(child->name)) return 0;
    // Text ends the descent: elements below one that has text are not visited.
    if (child->text) {
      VXLDebugPrint(1, u"Add Additional Field:  \n\t TagName: %s \n\t TagValue: %s \n", child->name->GetBuffer(),
                    child->text->GetBuffer());
      AddDescField(child->name, child->text);
    } else {
      AddFieldsBelow(reader, depth + 1);
    }
    return 0;
  });
}

int UPnPDevice::ParseEmbeddedDevice(XMLReader* reader, int mode) {
  // Nested device lists of a fetched description are outside input: bound the recursion.
  if (m_embeddedDepth >= kMaxEmbeddedDepth) return 3;
  // The destructor lowers the count on every return, so siblings do not add up and only true
  // nesting counts towards the limit.
  struct Depth {
    int& d;
    explicit Depth(int& v) : d(++v) {}
    ~Depth() { --d; }
  } depthGuard(m_embeddedDepth);
  std::unique_ptr<UPnPDevice> device(new (std::nothrow) UPnPDevice(m_basePath.get()));
  if (device == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__AddEmbeddedDevice] memory not available \n");
    return 3;
  }
  const int result = upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    // An unnamed child is skipped here, while in the root device it fails the parse.
    if (!HasText(child->name)) return 0;
    return ParseDeviceChain(reader, child, device.get(), mode, false);
  });
  if (result != 0) return 3;
  // Runs after the children were walked, so for a device A that holds B the list gets B, then A.
  // Until this release the unique_ptr owns the device and frees it if a child fails.
  AddEmbeddedDevice(device.release());
  return 0;
}

// Builds a service from the element's children and adds it to target even when fields are missing;
// it fails only for lack of memory or, in mode 1, of a base path.
int UPnPDevice::ParseServiceElement(XMLReader* reader, UPnPDevice* target, int mode) {
  auto* service = new (std::nothrow) UPnPService();
  if (service == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__ParseService]  No memory available \n");
    return 3;
  }
  if (mode == 1) {
    if (m_basePath == nullptr) {
      delete service;
      VXLDebugPrint(2, u"[UPnPDevice::__ParseService]  No description file path available \n");
      return 3;
    }
    // In mode 1 ParseDeviceDescFile later asks the service for its own document, so the service
    // needs the base path by then.
    service->SetDescFileBasePath(m_basePath.get());
  }
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    if (child->text == nullptr) return 0;
    if (Has(child->name, u"serviceType")) {
      // One URN fills three fields: "urn:schemas-upnp-org:service:ContentDirectory:1" gives the
      // type without ":1", the name "ContentDirectory" and the version "1". A part that cannot be
      // extracted leaves its field unset.
      if (auto type = ExtractServiceType(child->text)) service->SetServiceType(type.get());
      if (auto name = ExtractServiceName(child->text)) service->SetServiceName(name.get());
      if (auto version = ExtractServiceVersion(child->text)) service->SetServiceVersion(version.get());
    } else if (Has(child->name, u"serviceId")) {
      service->SetServiceId(child->text);
    } else if (Has(child->name, u"SCPDURL")) {
      service->SetSCPDURL(child->text);
    } else if (Has(child->name, u"controlURL")) {
      service->SetControlURL(child->text);
    } else if (Has(child->name, u"eventSubURL")) {
      service->SetEventSubURL(child->text);
    } else {
      // Elements that match no keyword are kept as copies, since the node and its texts do not
      // outlast the visit.
      service->m_descFields->Append(
          new DescField{std::make_unique<VXLString>(child->name), std::make_unique<VXLString>(child->text)});
    }
    return 0;
  });
  target->AddService(service);
  return 0;
}

// The icon is added even when fields are missing. Each child sets at most one field, the first
// whose keyword its name contains.
int UPnPDevice::ParseIconElement(XMLReader* reader, UPnPDevice* target) {
  auto* icon = new (std::nothrow) UPnPIcon();
  if (icon == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__ParseIcon]  No memory available \n");
    return 3;
  }
  struct IconField {
    const char16_t* keyword;
    void (UPnPIcon::*set)(const VXLString*);
  };
  static const IconField kIconFields[] = {
      {u"mimetype", &UPnPIcon::SetMimeType}, {u"width", &UPnPIcon::SetWidth}, {u"height", &UPnPIcon::SetHeight},
      {u"depth", &UPnPIcon::SetDepth},       {u"url", &UPnPIcon::SetURL},
  };
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    if (child->text == nullptr) return 0;
    for (const IconField& f : kIconFields) {
      if (Has(child->name, f.keyword)) {
        (icon->*f.set)(child->text);
        break;
      }
    }
    return 0;
  });
  target->AddIcon(icon);
  return 0;
}

// ---- service URN parts: urn:<domain>:service:<name>:<version> ----

namespace {
// The positions of ":service:" and of the last colon, or false (logged by the callers).
bool UrnParts(const VXLString* urn, int* service, int* last) {
  if (urn->Find(u"urn:") < 0) return false;
  *service = urn->Find(u":service:");
  if (*service < 0) return false;
  *last = urn->FindCharReverse(u':');
  // No test is needed for last: ":service:" itself ends with a colon, so once it is found last is
  // at least service + 8.
  return true;
}
}  // namespace

std::unique_ptr<VXLString> UPnPDevice::ExtractServiceType(const VXLString* urn) {
  if (urn == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceType] Input argument is NULL \n");
    return nullptr;
  }
  int service = 0;
  int last = 0;
  if (!UrnParts(urn, &service, &last)) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceType] :service: is not present  %s\n", urn->GetBuffer());
    return nullptr;
  }
  // In "urn:schemas-upnp-org:service:ContentDirectory:1" the last colon is at 45, so the first 45
  // characters remain, without the version and its colon.
  return std::unique_ptr<VXLString>(urn->Mid(0, last));
}

std::unique_ptr<VXLString> UPnPDevice::ExtractServiceName(const VXLString* urn) {
  if (urn == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceName] Input argument is NULL \n");
    return nullptr;
  }
  int service = 0;
  int last = 0;
  if (!UrnParts(urn, &service, &last)) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceName] :service: not found \n");
    return nullptr;
  }
  // ":service:" has 9 characters. In the same URN it starts at 20, so the name takes the 16
  // characters from 29 up to the colon at 45. Without a version the last colon is the one at from
  // - 1, and null is returned instead of asking for a negative length.
  const int from = service + 9;
  return std::unique_ptr<VXLString>(last > from ? urn->Mid(from, last - from) : nullptr);
}

std::unique_ptr<VXLString> UPnPDevice::ExtractServiceVersion(const VXLString* urn) {
  if (urn == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceVersion] Input argument is NULL \n");
    return nullptr;
  }
  int service = 0;
  int last = 0;
  if (!UrnParts(urn, &service, &last)) {
    VXLDebugPrint(2, u"[UPnPDevice::__extractServiceVersion] :service:  not found \n");
    return nullptr;
  }
  // With last at 45 and a length of 47, Mid(46, 1) gives "1"; a URN that ends in a colon has no
  // version and gives null.
  return std::unique_ptr<VXLString>(last + 1 < urn->GetLength() ? urn->Mid(last + 1, urn->GetLength() - last - 1)
                                                                : nullptr);
}
