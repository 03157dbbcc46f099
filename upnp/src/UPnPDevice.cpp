// The device part of the model: accessors and look-ups.
#include <cstring>
#include <initializer_list>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>

#include "ModelText.h"

using upnp_detail::BeginsNoCase;
using upnp_detail::CopyOrEmpty;
using upnp_detail::CopyOrNull;
using upnp_detail::FindIn;
using upnp_detail::HasText;
using upnp_detail::SetText;

using upnp_detail::DeleteItem;

// All four lists exist from the start, but m_embedded can become null later, when
// ClearEmbeddedDeviceList drops it. Code that touches it has to check for that first, as the
// methods below do.
UPnPDevice::UPnPDevice(const VXLString* basePath)
    : m_icons(new VXLLinkedList()),
      m_services(new VXLLinkedList()),
      m_embedded(new VXLLinkedList()),
      m_descFields(new VXLLinkedList()) {
  SetText(m_basePath, basePath);
}

// The device owns its icons, services and description fields, so pointers that callers got from
// the Find methods are dead after this.
UPnPDevice::~UPnPDevice() {
  m_icons->Clear(DeleteItem<UPnPIcon>);
  m_services->Clear(DeleteItem<UPnPService>);
  // The devices a description parse created belong to the device they were parsed into (every
  // depth sits in the root's list once); a holder that wants them takes the list first with
  // ClearEmbeddedDeviceList.
  if (m_embedded != nullptr) m_embedded->Clear(DeleteItem<UPnPDevice>);
  // The embedded devices have already gone through DeleteItem above, so this call only releases
  // the list object.
  ClearEmbeddedDeviceList();
  FreeDescFields(m_descFields.get());
}

void UPnPDevice::SetDescURL(const VXLString* v) { SetText(m_descURL, v); }
// Goes through CopyOrNull, as GetURLBase does, while the other getters use CopyOrEmpty. Callers of
// these two have to be ready for a null result.
std::unique_ptr<VXLString> UPnPDevice::GetDescURL() const { return CopyOrNull(m_descURL.get()); }
void UPnPDevice::SetSpecVersionMajor(const VXLString* v) { SetText(m_specMajor, v); }
// The minor version has no getter next to this setter; GetDescFieldValue reads it under the name
// "minor".
void UPnPDevice::SetSpecVersionMinor(const VXLString* v) { SetText(m_specMinor, v); }
std::unique_ptr<VXLString> UPnPDevice::GetSpecVersionMajor() const { return CopyOrEmpty(m_specMajor.get()); }
void UPnPDevice::SetDLNACap(const VXLString* v) { SetText(m_dlnaCap, v); }
std::unique_ptr<VXLString> UPnPDevice::GetDLNACap() const { return CopyOrEmpty(m_dlnaCap.get()); }
void UPnPDevice::SetDeviceType(const VXLString* v) { SetText(m_deviceType, v); }
std::unique_ptr<VXLString> UPnPDevice::GetDeviceType() const { return CopyOrEmpty(m_deviceType.get()); }
// Unlike the plain setters, this stores the result of DlnaUnescapeXmlValue instead of the text
// passed in. A null argument keeps the current name, while a text that is empty after unescaping
// clears it.
void UPnPDevice::SetFriendlyName(const VXLString* v) {
  if (v == nullptr) return;
  std::unique_ptr<VXLString> plain(VXLConversion::DlnaUnescapeXmlValue(v));
  m_friendlyName = HasText(plain.get()) ? std::move(plain) : nullptr;
}
std::unique_ptr<VXLString> UPnPDevice::GetFriendlyName() const { return CopyOrEmpty(m_friendlyName.get()); }
void UPnPDevice::SetManufacturer(const VXLString* v) { SetText(m_manufacturer, v); }
std::unique_ptr<VXLString> UPnPDevice::GetManufacturer() const { return CopyOrEmpty(m_manufacturer.get()); }
void UPnPDevice::SetManufacturerURL(const VXLString* v) { SetText(m_manufacturerURL, v); }
std::unique_ptr<VXLString> UPnPDevice::GetManufacturerURL() const { return CopyOrEmpty(m_manufacturerURL.get()); }
void UPnPDevice::SetModelDescription(const VXLString* v) { SetText(m_modelDescription, v); }
std::unique_ptr<VXLString> UPnPDevice::GetModelDescription() const { return CopyOrEmpty(m_modelDescription.get()); }
void UPnPDevice::SetModelName(const VXLString* v) { SetText(m_modelName, v); }
std::unique_ptr<VXLString> UPnPDevice::GetModelName() const { return CopyOrEmpty(m_modelName.get()); }
void UPnPDevice::SetModelNumber(const VXLString* v) { SetText(m_modelNumber, v); }
std::unique_ptr<VXLString> UPnPDevice::GetModelNumber() const { return CopyOrEmpty(m_modelNumber.get()); }
void UPnPDevice::SetModelURL(const VXLString* v) { SetText(m_modelURL, v); }
std::unique_ptr<VXLString> UPnPDevice::GetModelURL() const { return CopyOrEmpty(m_modelURL.get()); }
void UPnPDevice::SetUDN(const VXLString* v) { SetText(m_udn, v); }
std::unique_ptr<VXLString> UPnPDevice::GetUDN() const { return CopyOrEmpty(m_udn.get()); }
void UPnPDevice::SetDeviceID(const VXLString* v) { SetText(m_deviceID, v); }
std::unique_ptr<VXLString> UPnPDevice::GetDeviceID() const { return CopyOrEmpty(m_deviceID.get()); }
void UPnPDevice::SetLocation(const VXLString* v) { SetText(m_location, v); }
std::unique_ptr<VXLString> UPnPDevice::GetLocation() const { return CopyOrEmpty(m_location.get()); }
void UPnPDevice::SetURLBase(const VXLString* v) { SetText(m_urlBase, v); }
std::unique_ptr<VXLString> UPnPDevice::GetURLBase() const { return CopyOrNull(m_urlBase.get()); }
void UPnPDevice::SetUPC(const VXLString* v) { SetText(m_upc, v); }
std::unique_ptr<VXLString> UPnPDevice::GetUPC() const { return CopyOrEmpty(m_upc.get()); }
void UPnPDevice::SetSerialNumber(const VXLString* v) { SetText(m_serialNumber, v); }
std::unique_ptr<VXLString> UPnPDevice::GetSerialNumber() const { return CopyOrEmpty(m_serialNumber.get()); }
void UPnPDevice::SetPresentationURL(const VXLString* v) { SetText(m_presentationURL, v); }
std::unique_ptr<VXLString> UPnPDevice::GetPresentationURL() const { return CopyOrEmpty(m_presentationURL.get()); }
void UPnPDevice::SetIPAddress(const VXLString* v) { SetText(m_ipAddress, v); }
std::unique_ptr<VXLString> UPnPDevice::GetIPAddress() const { return CopyOrEmpty(m_ipAddress.get()); }

// Stores the pointer itself, and the destructor deletes it. Pass a heap object, add it once, and
// don't delete it afterwards. A null service is ignored.
void UPnPDevice::AddService(UPnPService* s) {
  if (m_services != nullptr && s != nullptr) m_services->Append(s);
}
// Once ClearEmbeddedDeviceList has run there is no list to append to: the call does nothing and
// the device stays with the caller.
void UPnPDevice::AddEmbeddedDevice(UPnPDevice* d) {
  if (m_embedded != nullptr && d != nullptr) m_embedded->Append(d);
}
void UPnPDevice::AddIcon(UPnPIcon* i) {
  if (m_icons != nullptr && i != nullptr) m_icons->Append(i);
}

// Builds a new list with a new UPnPIcon per entry, so the caller must free both the list and its
// icons; the destructor deletes only the originals. A device without icons gives an empty list,
// not null.
VXLLinkedList* UPnPDevice::GetDeviceIconList() const {
  if (m_icons == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::GetDeviceIconList] IconList is NULL \n");
    return nullptr;
  }
  auto* list = new VXLLinkedList();
  for (VXLListNode* n = m_icons->GetHeadNode(); n != nullptr; n = n->next) {
    auto* icon = static_cast<UPnPIcon*>(n->data);
    auto* copy = new UPnPIcon();
    copy->SetMimeType(icon->MimeTypeRef());
    copy->SetWidth(icon->WidthRef());
    copy->SetHeight(icon->HeightRef());
    copy->SetDepth(icon->DepthRef());
    copy->SetURL(icon->URLRef());
    list->Append(copy);
  }
  return list;
}

// Searches in two stages: first the fixed table of members, then the fields collected by
// AddDescField. Null means that the name is null or that neither stage has an answer, whereas a
// known name without a value goes through CopyOrEmpty.
std::unique_ptr<VXLString> UPnPDevice::GetDescFieldValue(const VXLChar* name) const {
  if (name == nullptr) return nullptr;
  struct Known {
    const char16_t* name;
    // A pointer to member isn't tied to an instance, so one static table serves every device and
    // the loop applies it to this one.
    std::unique_ptr<VXLString> UPnPDevice::*field;
    bool fallThroughWhenEmpty;
  };
  static const Known kKnown[] = {
      {u"major", &UPnPDevice::m_specMajor, false},
      {u"minor", &UPnPDevice::m_specMinor, false},
      {u"URLBase", &UPnPDevice::m_urlBase, true},
      {u"deviceType", &UPnPDevice::m_deviceType, false},
      {u"friendlyName", &UPnPDevice::m_friendlyName, false},
      {u"manufacturer", &UPnPDevice::m_manufacturer, false},
      {u"manufacturerURL", &UPnPDevice::m_manufacturerURL, false},
      {u"modelDescription", &UPnPDevice::m_modelDescription, false},
      {u"modelName", &UPnPDevice::m_modelName, false},
      {u"modelNumber", &UPnPDevice::m_modelNumber, false},
      {u"modelURL", &UPnPDevice::m_modelURL, false},
      {u"serialNumber", &UPnPDevice::m_serialNumber, false},
      {u"UDN", &UPnPDevice::m_udn, false},
      {u"UPC", &UPnPDevice::m_upc, false},
      {u"presentationURL", &UPnPDevice::m_presentationURL, false},
      {u"DescURL", &UPnPDevice::m_descURL, true},
      {u"DLNACap", &UPnPDevice::m_dlnaCap, false},
      {u"xal:deviceID", &UPnPDevice::m_deviceID, false},
  };
  VXLString key(name);
  for (const Known& k : kKnown) {
    // Table names must match in exact case, while the collected fields below ignore case. Asking
    // for "udn" therefore misses m_udn and can only find a collected field of that name.
    if (key.Compare(k.name) != 0) continue;
    const VXLString* value = (this->*(k.field)).get();
    // Leaves the table loop, not the method, so an empty URLBase or DescURL is still looked up
    // among the collected fields. Other table names return at once, even without a value, and hide
    // a collected field of the same name.
    if (k.fallThroughWhenEmpty && !HasText(value)) break;
    return CopyOrEmpty(value);
  }
  if (m_descFields->GetCount() == 0) {
    VXLDebugPrint(2, u"[UPnPDevice::GetDescFieldValue]  DescriptionField is NULL \n");
    return nullptr;
  }
  for (VXLListNode* n = m_descFields->GetHeadNode(); n != nullptr; n = n->next) {
    auto* field = static_cast<DescField*>(n->data);
    if (field->name->CompareNoCase(&key) == 0) return CopyOrEmpty(field->value.get());
  }
  return nullptr;
}

// Returns a separate zero-terminated block that the caller owns. It comes from VXLMemAllocMA, so
// it must be released with the matching platform call, not with delete.
VXLChar* UPnPDevice::GetDescriptionXMLDataMA() const {
  if (mFullDescriptionFile == nullptr || mFullDescriptionFile->GetBuffer() == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::GetDescriptionXMLDataMA] mFullDescriptionFile is  NULL \n");
    return nullptr;
  }
  const int n = mFullDescriptionFile->GetLength();
  // One character more than the text, for the terminator: a length of 5 allocates 6 characters,
  // copies 5 and puts the zero in copy[5].
  auto* copy = static_cast<VXLChar*>(VXLMemAllocMA(static_cast<int>(sizeof(VXLChar)) * (n + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, mFullDescriptionFile->GetBuffer(), sizeof(VXLChar) * static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// Cuts at the last colon: in "device:Basic:1" that is index 12, which leaves "device:Basic".
// Returns null when there is no type or no colon in it, so the result needs a check.
std::unique_ptr<VXLString> UPnPDevice::GetDeviceTypeWithoutVersion() const {
  if (m_deviceType == nullptr) return nullptr;
  const int colon = m_deviceType->FindCharReverse(u':');
  return std::unique_ptr<VXLString>(colon < 0 ? nullptr : m_deviceType->Mid(0, colon));
}

// Matches when the service's type contains the text, ignoring case. A type without its version
// thus finds a service of any version, and a short fragment can match more than one type.
UPnPService* UPnPDevice::FindServiceByType(const VXLString* text) const {
  if (text == nullptr) return nullptr;
  return FindIn<UPnPService>(m_services, [&](UPnPService* s) {
    return s->ServiceTypeRef() != nullptr && s->ServiceTypeRef()->FindNoCase(text) >= 0;
  });
}

// Case is forgiven only by the BeginsNoCase test; a match further inside the id must have exact
// case. For the id "urn:upnp-org:serviceId:AVTransport", the text "AVTransport" is found through
// Find, but "avtransport" is not.
UPnPService* UPnPDevice::FindServiceById(const VXLString* text) const {
  if (text == nullptr) return nullptr;
  return FindIn<UPnPService>(m_services, [&](UPnPService* s) {
    const VXLString* id = s->ServiceIdRef();
    return BeginsNoCase(id, text) || (id != nullptr && id->Find(text) >= 0);
  });
}

UPnPService* UPnPDevice::FindServiceByName(const VXLString* text) const {
  return FindIn<UPnPService>(m_services, [&](UPnPService* s) { return BeginsNoCase(s->ServiceNameRef(), text); });
}

// Compares the whole URL in exact case, so the text must have the same form as the stored event
// URL; a fragment or a longer URL doesn't match.
UPnPService* UPnPDevice::FindServiceByEventSubURL(const VXLString* text) const {
  if (text == nullptr) return nullptr;
  return FindIn<UPnPService>(m_services, [&](UPnPService* s) {
    return s->EventSubURLRef() != nullptr && s->EventSubURLRef()->Compare(text) == 0;
  });
}

// The test runs the other way round from FindServiceByType: the text must contain the service's
// type. A longer text such as "urn:schemas-upnp-org:service:AVTransport:1#Play" therefore matches
// a service whose type is the part before the "#".
int UPnPDevice::HasServiceType(const VXLString* text) const {
  if (text == nullptr) return 0;
  return FindIn<UPnPService>(m_services,
                             [&](UPnPService* s) {
                               // A service without a type is skipped, so that an empty search
                               // string can't count as contained in the text.
                               return HasText(s->ServiceTypeRef()) && text->FindNoCase(s->ServiceTypeRef()) >= 0;
                             }) != nullptr
             ? 1
             : 0;
}

// Here the embedded device's type must contain the text, so a type without version is enough,
// unlike in HasServiceType.
int UPnPDevice::HasEmbeddedDeviceOfType(const VXLString* text) const {
  if (text == nullptr) return 0;
  return FindIn<UPnPDevice>(m_embedded,
                            [&](UPnPDevice* d) {
                              return d->m_deviceType != nullptr && d->m_deviceType->FindNoCase(text) >= 0;
                            }) != nullptr
             ? 1
             : 0;
}

// Gives null when memory runs out instead of throwing. The new service isn't linked to this device
// and belongs to the caller until AddService takes it.
UPnPService* UPnPDevice::CreateService() const { return new (std::nothrow) UPnPService(); }
UPnPIcon* UPnPDevice::CreateIcon() const { return new (std::nothrow) UPnPIcon(); }

// Unlinks before deleting, so the destructor doesn't meet the device again. The delete doesn't
// depend on Remove having found it, so pass only a device from this list. After
// ClearEmbeddedDeviceList nothing is deleted, and the result is 0 in every case.
int UPnPDevice::RemoveEmbeddedDevice(UPnPDevice* device) {
  if (device == nullptr || m_embedded == nullptr) return 0;
  m_embedded->Remove(device);
  delete device;
  return 0;
}

// Clears without DeleteItem, so the devices stay alive and whoever took their pointers beforehand
// must delete them. The list object goes too, and later AddEmbeddedDevice calls have no effect.
int UPnPDevice::ClearEmbeddedDeviceList() {
  if (m_embedded != nullptr) {
    m_embedded->Clear();
    m_embedded.reset();
  }
  return 0;
}

// Reaches only this device's own services; those of embedded devices need a call on each of these
// devices.
void UPnPDevice::ResetSubscriptions() {
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    static_cast<UPnPService*>(n->data)->ResetSubscriptions();
  }
}

// Makes its own strings from both arguments, which stay with the caller. Duplicate names aren't
// checked: both are appended, and GetDescFieldValue returns the first one it meets from the head
// of the list.
void UPnPDevice::AddDescField(const VXLString* name, const VXLString* value) {
  auto* field = new DescField{std::make_unique<VXLString>(name), std::make_unique<VXLString>(value)};
  m_descFields->Append(field);
}
