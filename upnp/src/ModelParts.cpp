// Arguments, actions, state variables, icons and subscriptions of the model.
#include <vxl/upnp/UPnPModel.h>
#include <vxl/upnp/UPnPSubscription.h>

#include "ModelText.h"

using upnp_detail::CopyOrEmpty;
using upnp_detail::CopyOrNull;
using upnp_detail::SetText;

ArgumentList::ArgumentList(const VXLString* n, const VXLString* v) {
  SetText(name, n);
  SetText(value, v);
}

ArgumentList::~ArgumentList() {
  delete name;
  delete value;
}

void FreeArgumentListList(VXLLinkedList* list) {
  if (list == nullptr) return;
  list->Clear([](void* p) { delete static_cast<ArgumentList*>(p); });
  delete list;
}

// ---- UPnPArgument ----
UPnPArgument::~UPnPArgument() {
  delete m_name;
  delete m_related;
  delete m_retVal;
}
void UPnPArgument::SetName(const VXLString* v) { SetText(m_name, v); }
VXLString* UPnPArgument::GetName() const { return CopyOrEmpty(m_name); }
void UPnPArgument::SetRelatedStateVariable(const VXLString* v) { SetText(m_related, v); }
VXLString* UPnPArgument::GetRelatedStateVariable() const { return CopyOrEmpty(m_related); }
void UPnPArgument::SetRetVal(RetValMarker* marker) {
  delete m_retVal;
  m_retVal = marker;
}

// ---- UPnPAction ----
UPnPAction::UPnPAction() : m_arguments(new VXLLinkedList()) {}
UPnPAction::~UPnPAction() {
  delete m_name;
  ClearArguments();
}
void UPnPAction::SetName(const VXLString* v) { SetText(m_name, v); }
VXLString* UPnPAction::GetName() const { return CopyOrEmpty(m_name); }
UPnPArgument* UPnPAction::CreateArgument() const { return new (std::nothrow) UPnPArgument(); }
void UPnPAction::AddArgument(UPnPArgument* argument) {
  if (m_arguments != nullptr && argument != nullptr) m_arguments->Append(argument);
}
void UPnPAction::ClearArguments() {
  if (m_arguments == nullptr) return;
  m_arguments->Clear([](void* p) { delete static_cast<UPnPArgument*>(p); });
  delete m_arguments;
  m_arguments = nullptr;
}

// ---- StateVariable ----
StateVariable::StateVariable() : m_allowed(new VXLLinkedList()) {}
StateVariable::~StateVariable() {
  ClearAllowedValues();
  delete m_allowed;
  delete m_dataType;
  delete m_name;
  delete m_value;
}
void StateVariable::SetName(const VXLString* v) {
  if (v != nullptr) SetText(m_name, v);
}
VXLString* StateVariable::GetName() const { return CopyOrNull(m_name); }
void StateVariable::SetDataType(const VXLString* v) {
  if (v != nullptr) SetText(m_dataType, v);
}
VXLString* StateVariable::GetDataType() const { return CopyOrNull(m_dataType); }
void StateVariable::SetValue(const VXLString* v) {
  if (v == nullptr) return;
  SetText(m_value, v);
  m_valueChanged = 1;
}
VXLString* StateVariable::GetValue() const { return CopyOrEmpty(m_value); }
void StateVariable::AddAllowedValue(const VXLString* v) {
  if (v != nullptr) m_allowed->Append(new VXLString(v));
}
void StateVariable::ClearAllowedValues() {
  m_allowed->Clear([](void* p) { delete static_cast<VXLString*>(p); });
}

// ---- UPnPIcon ----
UPnPIcon::~UPnPIcon() {
  delete m_mimeType;
  delete m_width;
  delete m_height;
  delete m_depth;
  delete m_url;
  delete m_localPath;
}
void UPnPIcon::SetMimeType(const VXLString* v) { SetText(m_mimeType, v); }
void UPnPIcon::SetWidth(const VXLString* v) { SetText(m_width, v); }
void UPnPIcon::SetHeight(const VXLString* v) { SetText(m_height, v); }
void UPnPIcon::SetDepth(const VXLString* v) { SetText(m_depth, v); }
void UPnPIcon::SetURL(const VXLString* v) { SetText(m_url, v); }
void UPnPIcon::SetLocalPath(const VXLString* v) { SetText(m_localPath, v); }
VXLString* UPnPIcon::GetMimeType() const { return CopyOrNull(m_mimeType); }
VXLString* UPnPIcon::GetWidth() const { return CopyOrNull(m_width); }
VXLString* UPnPIcon::GetHeight() const { return CopyOrNull(m_height); }
VXLString* UPnPIcon::GetDepth() const { return CopyOrNull(m_depth); }
VXLString* UPnPIcon::GetURL() const { return CopyOrNull(m_url); }

// ---- UPnPSubscription ----
UPnPSubscription::UPnPSubscription() : m_urls(new VXLLinkedList()) {}
UPnPSubscription::~UPnPSubscription() {
  delete m_sid;
  delete m_peer;
  ClearCallbackURLs();
  delete m_urls;
}
void UPnPSubscription::SetSID(const VXLString* sid) { SetText(m_sid, sid); }
VXLString* UPnPSubscription::GetSID() const { return CopyOrEmpty(m_sid); }
void UPnPSubscription::SetCallbackURLs(VXLLinkedList* urls) {
  ClearCallbackURLs();
  delete m_urls;
  m_urls = urls != nullptr ? urls : new VXLLinkedList();
}
void UPnPSubscription::AddCallbackURL(const VXLString* url) {
  if (url != nullptr) m_urls->Append(new VXLString(url));
}
void UPnPSubscription::ClearCallbackURLs() {
  if (m_urls != nullptr) m_urls->Clear([](void* p) { delete static_cast<VXLString*>(p); });
}
void UPnPSubscription::SetPeerAddress(const VXLString* address) { SetText(m_peer, address); }
VXLString* UPnPSubscription::GetPeerAddress() const { return CopyOrEmpty(m_peer); }
