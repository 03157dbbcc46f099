// The control device's model as plain records.
#include "DeviceQueries.h"

#include <cstring>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include "UPnPControlDevice.h"

#include "ModelText.h"

namespace {

// Answers queries about the device model by copying parts of it into zero-filled records that the
// caller then owns. Queries that name a service look up the wanted part first and return null when
// it is not found, so no record is allocated for something that does not exist. List queries walk
// one of the model's lists and build a new list of records, keeping what they have gathered when
// an allocation fails. Texts are handed over as owned pointers, while argument and allowed-value
// lists remain the model's, so a record's list pointers are good only while the model keeps those
// lists.
template <class T>
T* NewRecord(const char16_t* operation) {
  // No constructor runs on this memory, so T must stay a plain struct of pointers and numbers.
  auto* r = static_cast<T*>(VXLMemAllocMA(static_cast<int>(sizeof(T))));
  if (r == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::%s] Memory Allocation Fail!!!, %s()", operation, operation);
    return nullptr;
  }
  // Zeroing leaves the reserved fields null, since no query writes them.
  std::memset(r, 0, sizeof(T));
  return r;
}

// The records below belong to the C interface (freed with GPFreeDeviceInfo and its kin), so
// their texts are raw owning pointers released from our owners.
VXLString* Copy(const VXLString* s) { return upnp_detail::CopyOrEmpty(s).release(); }

}  // namespace

// The getters return owning pointers, and release() moves each text into the record. Without it
// the texts would die with the temporaries and the record would hold dangling pointers.
VXLDeviceInfoRecord* UPnPControlDevice::VXLGetDeviceInfoMA() {
  auto* r = NewRecord<VXLDeviceInfoRecord>(u"VXLGetDeviceInfoMA");
  if (r == nullptr) return nullptr;
  r->friendlyName = GetFriendlyName().release();
  r->udn = GetUDN().release();
  r->ipAddress = GetIPAddress().release();
  r->serialNumber = GetSerialNumber().release();
  r->manufacturer = GetManufacturer().release();
  r->modelName = GetModelName().release();
  r->modelNumber = GetModelNumber().release();
  r->deviceType = GetDeviceType().release();
  return r;
}

VXLLinkedList* UPnPControlDevice::VXLGetDeviceServiceInfoListMA() {
  // Null is returned only when there is no service list at all. A list without entries gives an
  // empty list, so callers must handle both results.
  VXLLinkedList* services = GetServiceList();
  if (services == nullptr) {
    VXLDebugPrint(
        2,
        u"[UPnPControlDevice::VXLGetDeviceServiceInfoListMA] No Serivce in Deivce!!!, VXLGetDeviceServiceInfoListMA()");
    return nullptr;
  }
  auto* list = new VXLLinkedList();
  for (VXLListNode* n = services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<UPnPService*>(n->data);
    auto* r = NewRecord<VXLServiceInfoRecord>(u"VXLGetDeviceServiceInfoListMA");
    // A failed allocation ends the walk but keeps the earlier records: with three services and a
    // failure on the second, the caller gets a list of one.
    if (r == nullptr) break;
    r->serviceType = Copy(s->ServiceTypeRef());
    r->serviceId = Copy(s->ServiceIdRef());
    r->version = Copy(s->ServiceVersionRef());
    list->Append(r);
  }
  return list;
}

VXLDetailServiceInfoRecord* UPnPControlDevice::VXLGetDeviceDetailServiceInfoMA(const VXLString* service) {
  // A null service skips the lookup and ends in the same null result as an unknown one, here
  // without a log line.
  UPnPService* s = service != nullptr ? FindServiceByType(service) : nullptr;
  if (s == nullptr) return nullptr;
  auto* r = NewRecord<VXLDetailServiceInfoRecord>(u"VXLGetDeviceDetailServiceInfoMA");
  if (r == nullptr) return nullptr;
  r->serviceType = Copy(s->ServiceTypeRef());
  r->serviceId = Copy(s->ServiceIdRef());
  r->version = Copy(s->ServiceVersionRef());
  r->scpdURL = Copy(s->SCPDURLRef());
  r->controlURL = Copy(s->ControlURLRef());
  r->eventSubURL = Copy(s->EventSubURLRef());
  return r;
}

VXLLinkedList* UPnPControlDevice::VXLGetDeviceStateVariableInfoListMA(const VXLString* service) {
  UPnPService* s = service != nullptr ? FindServiceByType(service) : nullptr;
  // The service is tested first because its variable list can be read only when the lookup
  // succeeded.
  if (s == nullptr || s->GetStateVariableList() == nullptr) {
    VXLDebugPrint(2,
                  u"[UPnPControlDevice::VXLGetDeviceStateVariableInfoListMA] No Status variables in Service!!!, "
                  u"VXLGetDeviceStateVariableInfoListMA()");
    return nullptr;
  }
  auto* list = new VXLLinkedList();
  for (VXLListNode* n = s->GetStateVariableList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* v = static_cast<StateVariable*>(n->data);
    auto* r = NewRecord<VXLStateVariableInfoRecord>(u"VXLGetDeviceStateVariableInfoListMA");
    if (r == nullptr) break;
    r->name = Copy(v->NameRef());
    r->sendEvents = v->GetSendEvents();
    // GetDataType() already yields an owned text, so it is released directly. NameRef() only lends
    // the model's text and has to go through Copy.
    r->dataType = v->GetDataType().release();
    list->Append(r);
  }
  return list;
}

VXLDetailStateVariableInfoRecord* UPnPControlDevice::VXLGetDeviceDetailStateVariableInfoMA(const VXLString* service,
                                                                                           const VXLString* variable) {
  StateVariable* v = LookupVariable(service, variable, u"VXLGetDeviceDetailStateVariableInfoMA");
  if (v == nullptr) return nullptr;
  auto* r = NewRecord<VXLDetailStateVariableInfoRecord>(u"VXLGetDeviceDetailStateVariableInfoMA");
  if (r == nullptr) return nullptr;
  r->name = Copy(v->NameRef());
  r->sendEvents = v->GetSendEvents();
  r->dataType = v->GetDataType().release();
  // Borrowed pointer, unlike the name and data type beside it. The limits and the step below are
  // plain numbers taken at the time of the call.
  r->allowedValues = v->GetAllowedValueList();
  r->maximum = v->GetMaximum();
  r->minimum = v->GetMinimum();
  r->step = v->GetStep();
  return r;
}

VXLLinkedList* UPnPControlDevice::VXLGetDeviceActionListMA(const VXLString* service) {
  UPnPService* s = service != nullptr ? FindServiceByType(service) : nullptr;
  // An unknown service and a service without an action list are reported alike, both with null.
  if (s == nullptr || s->GetActionList() == nullptr) {
    VXLDebugPrint(2,
                  u"[UPnPControlDevice::VXLGetDeviceActionListMA] No Actions in Device!!!, VXLGetDeviceActionInfoMA()");
    return nullptr;
  }
  auto* list = new VXLLinkedList();
  for (VXLListNode* n = s->GetActionList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<UPnPAction*>(n->data);
    auto* r = NewRecord<VXLActionInfoRecord>(u"VXLGetDeviceActionListMA");
    if (r == nullptr) break;
    r->name = Copy(a->NameRef());
    // The record shares this list with the model, so whoever frees the record deletes the name and
    // leaves the arguments alone.
    r->arguments = a->GetArgumentList();
    list->Append(r);
  }
  return list;
}

VXLActionInfoRecord* UPnPControlDevice::VXLGetDeviceActionInfoMA(const VXLString* service, const VXLString* action) {
  UPnPService* s = service != nullptr ? FindServiceByType(service) : nullptr;
  // Ends up null for an unknown service, a null action or an unknown action, so one test below
  // covers all three.
  UPnPAction* a = s != nullptr && action != nullptr ? s->FindAction(action) : nullptr;
  if (a == nullptr) {
    VXLDebugPrint(2, u"No action in %s Service!!!", service != nullptr ? service->GetBuffer() : u"");
    return nullptr;
  }
  auto* r = NewRecord<VXLActionInfoRecord>(u"VXLGetDeviceActionInfoMA");
  if (r == nullptr) return nullptr;
  r->name = Copy(a->NameRef());
  r->arguments = a->GetArgumentList();
  return r;
}

VXLArgumentInfoRecord* UPnPControlDevice::VXLGetDeviceArgumentInfoMA(const VXLString* service, const VXLString* action,
                                                                     const VXLString* argument) {
  UPnPService* s = service != nullptr ? FindServiceByType(service) : nullptr;
  UPnPAction* a = s != nullptr && action != nullptr ? s->FindAction(action) : nullptr;
  // A null argument name is refused here, before the loop compares against it.
  if (a == nullptr || argument == nullptr) {
    VXLDebugPrint(2, u"No action in %s Service!!!", service != nullptr ? service->GetBuffer() : u"");
    return nullptr;
  }
  if (a->GetArgumentList() == nullptr) {
    VXLDebugPrint(
        2, u"[UPnPControlDevice::VXLGetDeviceArgumentInfoMA] No Arguments in Device!!!, VXLGetDeviceArgumentInfoMA()");
    return nullptr;
  }
  for (VXLListNode* n = a->GetArgumentList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* arg = static_cast<UPnPArgument*>(n->data);
    // The first argument that BeginsNoCase accepts is the answer, so list order decides if several
    // would match. The temporary that owns the name lives until this condition has been evaluated,
    // which keeps the raw pointer valid for the comparison.
    if (!upnp_detail::BeginsNoCase(arg->GetName().get(), argument)) continue;
    auto* r = NewRecord<VXLArgumentInfoRecord>(u"VXLGetDeviceArgumentInfoMA");
    if (r == nullptr) return nullptr;
    r->name = arg->GetName().release();
    r->direction = arg->GetDirection();
    r->relatedStateVariable = arg->GetRelatedStateVariable().release();
    // Only the presence of a return-value mark counts; its content is not read.
    r->retval = arg->GetRetVal() != nullptr ? 1 : 0;
    return r;
  }
  VXLDebugPrint(
      2, u"[UPnPControlDevice::VXLGetDeviceArgumentInfoMA] No Arguments in Action!!!, VXLGetDeviceArgumentInfoMA()");
  return nullptr;
}
