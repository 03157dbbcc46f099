// What the control point knows, as records for its profile: devices, services, descriptions,
// and the subscribed service of an event.
#include <vxl/http/HTTPUtility.h>

#include "CPHandlers.h"
#include "UPnPSubscription.h"

using namespace cpdetail;

namespace {

// Finds the first service in list order whose type contains `type`, ignoring case, so a caller may
// pass a short type such as "AVTransport" instead of the whole URN. An empty `type` has to be
// refused up front because ContainsNoCase finds an empty text in any text, and the first service
// would match. The result belongs to the device, so callers here copy what they need from it.
UPnPService* ServiceByType(UPnPDevice* device, const VXLString* type) {
  if (device == nullptr || type == nullptr || type->GetLength() == 0 || device->GetServiceList() == nullptr)
    return nullptr;
  for (VXLListNode* n = device->GetServiceList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<UPnPService*>(n->data);
    if (cprules::ContainsNoCase(View(s->ServiceTypeRef()), View(type))) return s;
  }
  return nullptr;
}

// Copies the texts of the service into a record, so the record stays valid after the service is
// gone. With `versionOne` a service stored as version 2 comes out with version "1", while its type
// text is left as it is.
CPServiceDetailInfo Detail(const UPnPService* s, bool versionOne) {
  CPServiceDetailInfo info{Str(s->ServiceTypeRef()), Str(s->ServiceIdRef()),  Str(s->ServiceVersionRef()),
                           Str(s->SCPDURLRef()),     Str(s->ControlURLRef()), Str(s->EventSubURLRef())};
  // Discovered services are reported as version 1, the version every control point speaks.
  if (versionOne && info.version != u"1") info.version = u"1";
  return info;
}

// An icon URL made absolute against the device's description URL.
Text IconURL(UPnPDevice* device, const Text& url) {
  if (url.find(u"http://") != Text::npos) return url;
  // These getters hand over new strings, so each one is held in a unique_ptr to be released on all
  // return paths.
  std::unique_ptr<VXLString> base(device->GetURLBase());
  std::unique_ptr<VXLString> location(device->GetLocation());
  std::unique_ptr<VXLString> path(device->GetDescURL());
  // The description path is resolved against the base and the location. When the device has no
  // description path, its location stands in for it.
  std::unique_ptr<VXLString> absolute(
      HTTPUtility::extractAbsolutePathFromSvcURL(path ? path.get() : location.get(), base.get(), location.get()));
  const Text desc = Str(absolute.get());
  // Without an absolute description URL there is nothing to resolve against, and the caller gets
  // the relative URL back.
  if (desc.empty()) return url;
  Text out;
  if (!url.empty() && url[0] == u'/') {
    const std::size_t slash = desc.size() > 8 ? desc.find(u'/', 8) : Text::npos;
    out.assign(desc, 0, slash == Text::npos ? desc.size() : slash);
  } else {
    const std::size_t last = desc.rfind(u'/');
    out.assign(desc, 0, last == Text::npos ? desc.size() : last + 1);
    if (last == Text::npos) out.push_back(u'/');
  }
  out.append(url);
  return out;
}

// Builds the record for both a discovered device and the control point itself. Getters ending in
// Ref lend their string and are read with Str; the others return a new string that Take must
// release. Using Str on one of those would leak it.
std::unique_ptr<CPDeviceDetailInfo> DetailOf(UPnPDevice* d, const Text& target, bool external) {
  auto info = std::make_unique<CPDeviceDetailInfo>();
  info->friendlyName = Take(d->GetFriendlyName());
  info->udn = Str(d->UDNRef());
  info->ipAddress = Take(d->GetIPAddress());
  info->urlBase = Take(d->GetURLBase());
  info->port = d->GetPort();
  info->location = Take(d->GetLocation());
  info->serialNumber = Take(d->GetSerialNumber());
  info->manufacturer = Take(d->GetManufacturer());
  info->modelName = Take(d->GetModelName());
  info->modelNumber = Take(d->GetModelNumber());
  info->targetType = target;
  // A device without an icon list simply gets no icons. For an external device the icon URLs are
  // made absolute, since a profile could not fetch a relative one; the own device keeps its URLs
  // as stored.
  for (VXLListNode* n = d->GetIconListRef() ? d->GetIconListRef()->GetHeadNode() : nullptr; n; n = n->next) {
    auto* icon = static_cast<UPnPIcon*>(n->data);
    const Text url = Str(icon->URLRef());
    info->icons.push_back(CPIconInfo{Str(icon->MimeTypeRef()), external ? IconURL(d, url) : url, Str(icon->WidthRef()),
                                     Str(icon->HeightRef()), Str(icon->DepthRef())});
  }
  return info;
}

}  // namespace

// Lists the available devices whose type contains the target type, ignoring case. The result is
// null, not an empty vector, when none qualifies, so callers have to test the pointer before they
// iterate.
std::unique_ptr<std::vector<CPDeviceInfo>> UPnPCPDevice::VXLGetExternalDeviceInfoListMA() {
  auto list = std::make_unique<std::vector<CPDeviceInfo>>();
  for (UPnPDevice* d : Devices()) {
    if (d->GetAvailable() == 0 || !cprules::ContainsNoCase(View(d->DeviceTypeRef()), m_targetType)) continue;
    list->push_back(CPDeviceInfo{Take(d->GetFriendlyName()), Str(d->UDNRef()), Str(d->DeviceTypeRef())});
  }
  if (list->empty()) return nullptr;
  return list;
}

// A device that is known but marked unavailable is answered like an unknown one, with null.
std::unique_ptr<CPDeviceDetailInfo> UPnPCPDevice::VXLGetExternalDeviceDetailInfoMA(const VXLString* udn) {
  UPnPDevice* d = FindDevice(udn);
  if (d == nullptr || d->GetAvailable() == 0) return nullptr;
  return DetailOf(d, m_targetType, true);
}

// Needs no lookup and no availability test, because the control point is itself a UPnPDevice and
// describes itself.
std::unique_ptr<CPDeviceDetailInfo> UPnPCPDevice::GetOwnDeviceDetailInfoMA() {
  return DetailOf(this, m_targetType, false);
}

// Null stands for an unknown or unavailable device as well as for a type that matches no service.
// The version in the record is reported as "1".
std::unique_ptr<CPServiceDetailInfo> UPnPCPDevice::VXLGetExternalDeviceDetailServiceInfoMA(const VXLString* udn,
                                                                                           const VXLString* type) {
  UPnPDevice* d = FindDevice(udn);
  if (d == nullptr || d->GetAvailable() == 0) return nullptr;
  UPnPService* s = ServiceByType(d, type);
  if (s == nullptr) return nullptr;
  return std::make_unique<CPServiceDetailInfo>(Detail(s, true));
}

std::unique_ptr<std::vector<CPServiceDetailInfo>> UPnPCPDevice::VXLGetExternalDeviceDetailServiceInfoListMA(
    const VXLString* udn) {
  UPnPDevice* d = FindDevice(udn);
  // A missing and an empty service list give the same null result, so a returned vector holds at
  // least one entry.
  if (d == nullptr || d->GetAvailable() == 0 || d->GetServiceList() == nullptr || d->GetServiceList()->GetCount() == 0)
    return nullptr;
  auto list = std::make_unique<std::vector<CPServiceDetailInfo>>();
  for (VXLListNode* n = d->GetServiceList()->GetHeadNode(); n != nullptr; n = n->next)
    list->push_back(Detail(static_cast<UPnPService*>(n->data), true));
  return list;
}

namespace {

// Shared by the external and the own query. Unlike Detail with `versionOne`, it passes on the
// version as stored, so the same service can show "2" here and "1" in the detail records.
std::unique_ptr<std::vector<CPServiceInfo>> ServiceInfoList(const UPnPDevice* d) {
  if (d->GetServiceList() == nullptr || d->GetServiceList()->GetCount() == 0) return nullptr;
  auto list = std::make_unique<std::vector<CPServiceInfo>>();
  for (VXLListNode* n = d->GetServiceList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<UPnPService*>(n->data);
    list->push_back(CPServiceInfo{Str(s->ServiceTypeRef()), Str(s->ServiceIdRef()), Str(s->ServiceVersionRef())});
  }
  return list;
}

}  // namespace

std::unique_ptr<std::vector<CPServiceInfo>> UPnPCPDevice::VXLGetExternalDeviceServiceInfoListMA(const VXLString* udn) {
  UPnPDevice* d = FindDevice(udn);
  if (d == nullptr || d->GetAvailable() == 0) {
    VXLDebugPrint(2, u"[UPnPCPDevice::VXLGetExternalDeviceServiceInfoListMA] no such device\n");
    return nullptr;
  }
  return ServiceInfoList(d);
}

std::unique_ptr<std::vector<CPServiceInfo>> UPnPCPDevice::VXLGetDeviceServiceInfoListMA() {
  return ServiceInfoList(this);
}

std::unique_ptr<VXLString> UPnPCPDevice::VXLGetExternalDeviceDescriptionXMLMA(const VXLString* udn) {
  UPnPDevice* d = FindDevice(udn);
  if (d == nullptr || d->GetAvailable() == 0) return nullptr;
  // An embedded device is described by its root's document.
  for (auto& root : m_devices) {
    // The device may be the root itself or an entry of the root's embedded list. Pointers are
    // compared, which works because FindDevice returns the stored object, not a copy.
    bool holds = root.get() == d;
    for (VXLListNode* n = root->GetEmbeddedDeviceList() ? root->GetEmbeddedDeviceList()->GetHeadNode() : nullptr;
         n && !holds; n = n->next)
      holds = n->data == d;
    if (!holds) continue;
    // The platform buffer belongs to the caller: it is copied into the result first and then given
    // back with VXLMemFree, the release that matches it.
    VXLChar* text = root->GetDescriptionXMLDataMA();
    if (text == nullptr) return nullptr;
    auto copy = std::make_unique<VXLString>(text);
    VXLMemFree(text);
    return copy;
  }
  return nullptr;
}

std::unique_ptr<VXLString> UPnPCPDevice::VXLGetExternalServiceDescriptionXMLMA(const VXLString* udn,
                                                                               const VXLString* type) {
  UPnPDevice* d = FindDevice(udn);
  // The availability test comes before the service lookup, so an unavailable device yields no
  // service and the method returns null.
  UPnPService* s = d != nullptr && d->GetAvailable() != 0 ? ServiceByType(d, type) : nullptr;
  if (s == nullptr) return nullptr;
  // The buffer is owned here as well, so the copy must be made before it is freed.
  VXLChar* text = s->GetDescriptionXMLDataMA();
  if (text == nullptr) return nullptr;
  auto copy = std::make_unique<VXLString>(text);
  VXLMemFree(text);
  return copy;
}

// Walks the subscriptions of all services of the known devices until one has the given SID, and
// returns copies of the names, so the caller keeps no pointer into the device tree.
std::unique_ptr<CPSubscribedService> UPnPCPDevice::GetSubscribedServiceBySID(const VXLString* sidText) {
  if (sidText == nullptr || sidText->GetLength() == 0) return nullptr;
  Text sid = Str(sidText);
  // Subscriptions hold the SID without its "uuid:" prefix, as SubscriptionSid delivers it.
  // Dropping everything through the first colon turns "uuid:1234-ab" into "1234-ab"; a SID without
  // a colon is used unchanged. The comparison below is exact, including case.
  const std::size_t colon = sid.find(u':');
  if (colon != Text::npos) sid.erase(0, colon + 1);
  for (UPnPDevice* d : Devices()) {
    for (VXLListNode* n = d->GetServiceList() ? d->GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
      auto* s = static_cast<UPnPService*>(n->data);
      for (VXLListNode* m = s->GetSubscriberList() ? s->GetSubscriberList()->GetHeadNode() : nullptr; m; m = m->next) {
        if (View(static_cast<UPnPSubscription*>(m->data)->SIDRef()) == sid)
          return std::make_unique<CPSubscribedService>(
              CPSubscribedService{sid, Str(d->UDNRef()), Str(s->ServiceNameRef())});
      }
    }
  }
  return nullptr;
}

// Returns 2 when one of the texts is null or empty, 6 when the device, service or variable is not
// found, and 0 once the value is set. An empty `value` therefore counts as a bad argument and
// cannot clear a variable.
int UPnPCPDevice::VXLSetStateVariableValue(const VXLString* udn, const VXLString* type, const VXLString* variable,
                                           const VXLString* value) {
  for (const VXLString* t : {udn, type, variable, value})
    if (t == nullptr || t->GetLength() == 0) return 2;
  // FindDevice may yield null here; ServiceByType accepts that and returns null in turn.
  UPnPService* s = ServiceByType(FindDevice(udn), type);
  StateVariable* sv = s != nullptr ? s->FindStateVariable(variable) : nullptr;
  if (sv == nullptr) return 6;
  sv->SetValue(value);
  return 0;
}

// ---- actions, arguments and state variables ----

namespace {

// Common lookup of the queries below. With `own` set the control point's own services are searched
// and `udn` is ignored, so it may be null; otherwise the device must be known and available.
UPnPService* QueriedService(UPnPCPDevice* cp, bool own, const VXLString* udn, const VXLString* type) {
  if (own) return ServiceByType(cp, type);
  UPnPDevice* d = cp->FindDevice(udn);
  return d != nullptr && d->GetAvailable() != 0 ? ServiceByType(d, type) : nullptr;
}

}  // namespace

std::unique_ptr<CPActionInfo> UPnPCPDevice::GetActionInfo(bool own, const VXLString* udn, const VXLString* type,
                                                          const VXLString* action) {
  UPnPService* s = QueriedService(this, own, udn, type);
  UPnPAction* a = s != nullptr && action != nullptr ? s->FindAction(action) : nullptr;
  if (a == nullptr) return nullptr;
  // The name is copied, but the argument list is passed on as GetArgumentList returns it.
  // GetArgumentInfo relies on it being usable right after this call.
  return std::make_unique<CPActionInfo>(CPActionInfo{Str(a->NameRef()), a->GetArgumentList()});
}

std::unique_ptr<std::vector<CPActionInfo>> UPnPCPDevice::GetActionList(bool own, const VXLString* udn,
                                                                       const VXLString* type) {
  UPnPService* s = QueriedService(this, own, udn, type);
  if (s == nullptr || s->GetActionList() == nullptr) return nullptr;
  // A service whose action list exists but is empty gives an empty vector, whereas a missing
  // service or list gives null.
  auto list = std::make_unique<std::vector<CPActionInfo>>();
  for (VXLListNode* n = s->GetActionList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<UPnPAction*>(n->data);
    list->push_back(CPActionInfo{Str(a->NameRef()), a->GetArgumentList()});
  }
  return list;
}

std::unique_ptr<CPArgumentInfo> UPnPCPDevice::GetArgumentInfo(bool own, const VXLString* udn, const VXLString* type,
                                                              const VXLString* action, const VXLString* argument) {
  auto info = GetActionInfo(own, udn, type, action);
  // An empty argument name is refused here, since it would match the first argument of the action.
  if (!info || info->arguments == nullptr || argument == nullptr || argument->GetLength() == 0) return nullptr;
  for (VXLListNode* n = info->arguments->GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<UPnPArgument*>(n->data);
    const Text name = Take(a->GetName());
    // Only as many characters of the name as `argument` has are compared, ignoring case, so this
    // is a test of how the name begins: "Instance" finds "InstanceID". The first hit in list order
    // wins.
    if (name.size() < static_cast<std::size_t>(argument->GetLength()) ||
        !cprules::ContainsNoCase(std::u16string_view(name).substr(0, argument->GetLength()), View(argument)))
      continue;
    return std::make_unique<CPArgumentInfo>(
        CPArgumentInfo{name, a->GetDirection(), Take(a->GetRelatedStateVariable()), a->GetRetVal() != nullptr ? 1 : 0});
  }
  return nullptr;
}

std::unique_ptr<std::vector<CPStateVariableInfo>> UPnPCPDevice::GetStateVariableList(bool own, const VXLString* udn,
                                                                                     const VXLString* type) {
  UPnPService* s = QueriedService(this, own, udn, type);
  // Null means that the service or its list is missing; an existing but empty list yields an empty
  // vector.
  if (s == nullptr || s->GetStateVariableList() == nullptr) return nullptr;
  auto list = std::make_unique<std::vector<CPStateVariableInfo>>();
  for (VXLListNode* n = s->GetStateVariableList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* v = static_cast<StateVariable*>(n->data);
    list->push_back(CPStateVariableInfo{Str(v->NameRef()), v->GetSendEvents(), Take(v->GetDataType())});
  }
  return list;
}

std::unique_ptr<CPStateVariableDetailInfo> UPnPCPDevice::GetStateVariableDetail(bool own, const VXLString* udn,
                                                                                const VXLString* type,
                                                                                const VXLString* variable) {
  UPnPService* s = QueriedService(this, own, udn, type);
  StateVariable* v = s != nullptr && variable != nullptr ? s->FindStateVariable(variable) : nullptr;
  if (v == nullptr) return nullptr;
  auto info = std::make_unique<CPStateVariableDetailInfo>();
  info->name = Str(v->NameRef());
  info->sendEvents = v->GetSendEvents();
  info->dataType = Take(v->GetDataType());
  info->value = Str(v->ValueRef());
  // A variable without an allowed value list leaves `allowedValues` empty, and the rest of the
  // record is filled all the same.
  for (VXLListNode* n = v->GetAllowedValueList() ? v->GetAllowedValueList()->GetHeadNode() : nullptr; n; n = n->next)
    info->allowedValues.push_back(Str(static_cast<VXLString*>(n->data)));
  info->maximum = v->GetMaximum();
  info->minimum = v->GetMinimum();
  info->step = v->GetStep();
  return info;
}
