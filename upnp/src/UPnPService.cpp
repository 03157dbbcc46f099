// The service part of the model: accessors and look-ups.
#include <cstring>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>

#include "ModelText.h"
#include "UPnPSubscription.h"

using upnp_detail::BeginsNoCase;
using upnp_detail::CopyOrEmpty;
using upnp_detail::FindIn;
using upnp_detail::SetText;

using upnp_detail::DeleteItem;

// Holds the texts, actions, state variables, description fields and subscribers of one service and
// looks entries up by name or SID. The lists carry plain pointers: what is appended belongs to the
// service from then on and is deleted by the destructor, or for subscribers also by
// RemoveSubscription and ResetSubscriptions. The find methods lend out those same pointers, so a
// result must not be used once its entry is deleted. No method here takes a lock itself, so
// callers must keep look-ups and removals apart.
void FreeDescFields(VXLLinkedList* list) {
  if (list == nullptr) return;
  list->Clear(DeleteItem<DescField>);
}

UPnPService::UPnPService()
    : m_actions(new VXLLinkedList()),
      m_subscribers(new VXLLinkedList()),
      m_variables(new VXLLinkedList()),
      m_descFields(new VXLLinkedList()) {}

// Each list is cleared with the deleter of its own element type; mixing two of them up would run
// the wrong destructor on the entries.
UPnPService::~UPnPService() {
  m_actions->Clear(DeleteItem<UPnPAction>);
  if (m_subscribers != nullptr) m_subscribers->Clear(DeleteItem<UPnPSubscription>);
  m_variables->Clear(DeleteItem<StateVariable>);
  FreeDescFields(m_descFields.get());
}

void UPnPService::SetControlURL(const VXLString* v) { SetText(m_controlURL, v); }
void UPnPService::SetSCPDURL(const VXLString* v) { SetText(m_scpdURL, v); }
void UPnPService::SetEventSubURL(const VXLString* v) { SetText(m_eventSubURL, v); }
void UPnPService::SetServiceName(const VXLString* v) { SetText(m_serviceName, v); }
void UPnPService::SetServiceType(const VXLString* v) { SetText(m_serviceType, v); }
void UPnPService::SetServiceVersion(const VXLString* v) { SetText(m_serviceVersion, v); }
void UPnPService::SetServiceId(const VXLString* v) { SetText(m_serviceId, v); }
void UPnPService::SetDescFileBasePath(const VXLString* v) { SetText(m_descBasePath, v); }
// The getters give the caller a string of its own, so changing the result leaves the service as it
// was.
std::unique_ptr<VXLString> UPnPService::GetControlURL() const { return CopyOrEmpty(m_controlURL.get()); }
std::unique_ptr<VXLString> UPnPService::GetSCPDURL() const { return CopyOrEmpty(m_scpdURL.get()); }
std::unique_ptr<VXLString> UPnPService::GetEventSubURL() const { return CopyOrEmpty(m_eventSubURL.get()); }
std::unique_ptr<VXLString> UPnPService::GetServiceName() const { return CopyOrEmpty(m_serviceName.get()); }
std::unique_ptr<VXLString> UPnPService::GetServiceType() const { return CopyOrEmpty(m_serviceType.get()); }
std::unique_ptr<VXLString> UPnPService::GetServiceVersion() const { return CopyOrEmpty(m_serviceVersion.get()); }
std::unique_ptr<VXLString> UPnPService::GetServiceId() const { return CopyOrEmpty(m_serviceId.get()); }

// Takes the action over. Null is dropped without notice, and the same pointer must not be added
// twice, or the destructor would delete it twice.
void UPnPService::AddAction(UPnPAction* a) {
  if (m_actions != nullptr && a != nullptr) m_actions->Append(a);
}
void UPnPService::AddStateVariable(StateVariable* v) {
  if (m_variables != nullptr && v != nullptr) m_variables->Append(v);
}
void UPnPService::AddSubscription(UPnPSubscription* s) {
  if (m_subscribers != nullptr && s != nullptr) m_subscribers->Append(s);
}

// The caller owns the returned block. Null means either that there is no description text or that
// the allocation failed.
VXLChar* UPnPService::GetDescriptionXMLDataMA() const {
  if (m_scpdText == nullptr || m_scpdText->GetBuffer() == nullptr) {
    VXLDebugPrint(2, u"UPnPService::GetDescriptionXMLDataMA] No description file present\n");
    return nullptr;
  }
  const int n = m_scpdText->GetLength();
  // One character more than the text for the terminator: 5 characters ask for 6 units, 12 bytes,
  // and the zero goes to copy[5].
  auto* copy = static_cast<VXLChar*>(VXLMemAllocMA(static_cast<int>(sizeof(VXLChar)) * (n + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, m_scpdText->GetBuffer(), sizeof(VXLChar) * static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// Compares the whole name without regard to case, whereas FindAction goes by BeginsNoCase.
// Variables without a name are passed over.
StateVariable* UPnPService::FindStateVariable(const VXLString* name) const {
  if (name == nullptr) return nullptr;
  return FindIn<StateVariable>(
      m_variables, [&](StateVariable* v) { return v->NameRef() != nullptr && v->NameRef()->CompareNoCase(name) == 0; });
}

UPnPAction* UPnPService::FindAction(const VXLString* name) const {
  return FindIn<UPnPAction>(m_actions, [&](UPnPAction* a) { return BeginsNoCase(a->NameRef(), name); });
}

// SIDs are matched exactly, case and length: one subscriber's SID never reaches another's
// subscription by being its prefix.
UPnPSubscription* UPnPService::FindSubscription(const VXLString* sid) const {
  if (sid == nullptr) return nullptr;
  return FindIn<UPnPSubscription>(
      m_subscribers, [&](UPnPSubscription* s) { return s->SIDRef() != nullptr && s->SIDRef()->Compare(sid) == 0; });
}

// Deletes the object whether or not the list held it, so pass only a subscription of this service
// and drop the pointer afterwards.
void UPnPService::RemoveSubscription(UPnPSubscription* s) {
  if (s == nullptr || m_subscribers == nullptr) return;
  m_subscribers->Remove(s);
  delete s;
}

// Deletes every subscriber and puts the event key back to 0; pointers got earlier from
// FindSubscription dangle after this.
void UPnPService::ResetSubscriptions() {
  m_eventKey = 0;
  if (m_subscribers != nullptr) m_subscribers->Clear(DeleteItem<UPnPSubscription>);
  m_subscribers = std::make_unique<VXLLinkedList>();
}

// The new action is in no list yet: the caller owns it until AddAction takes it, and must check
// for null before filling it in.
UPnPAction* UPnPService::CreateAction() const { return new (std::nothrow) UPnPAction(); }
StateVariable* UPnPService::CreateStateVariable() const { return new (std::nothrow) StateVariable(); }
