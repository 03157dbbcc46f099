// Arguments, actions, state variables, icons and subscriptions of the model.
#include <vxl/upnp/UPnPModel.h>

#include "ModelText.h"
#include "UPnPSubscription.h"

using upnp_detail::CopyOrEmpty;
using upnp_detail::CopyOrNull;
using upnp_detail::SetText;

// Both texts are copied, so the caller keeps its own; a null text leaves the field null, which
// SOAPActionResponseBody treats as an error for the name and as an empty element for the value.
ArgumentList::ArgumentList(const VXLString* n, const VXLString* v) {
  SetText(name, n);
  SetText(value, v);
}

ArgumentList::~ArgumentList() = default;

// Deletes the items and the list itself, so the pointer is dead afterwards; null is ignored.
void FreeArgumentListList(VXLLinkedList* list) { upnp_detail::DeleteList<ArgumentList>(list); }

// ---- UPnPArgument ----
UPnPArgument::~UPnPArgument() { delete m_retVal; }
void UPnPArgument::SetName(const VXLString* v) { SetText(m_name, v); }
// A name that was never set comes back as an empty text, not as null; the caller owns the copy.
std::unique_ptr<VXLString> UPnPArgument::GetName() const { return CopyOrEmpty(m_name.get()); }
void UPnPArgument::SetRelatedStateVariable(const VXLString* v) { SetText(m_related, v); }
std::unique_ptr<VXLString> UPnPArgument::GetRelatedStateVariable() const { return CopyOrEmpty(m_related.get()); }
// Takes ownership of the marker and deletes the one held before; null leaves none.
void UPnPArgument::SetRetVal(RetValMarker* marker) {
  delete m_retVal;
  m_retVal = marker;
}

// ---- UPnPAction ----
UPnPAction::UPnPAction() : m_arguments(new VXLLinkedList()) {}
UPnPAction::~UPnPAction() { ClearArguments(); }
void UPnPAction::SetName(const VXLString* v) { SetText(m_name, v); }
std::unique_ptr<VXLString> UPnPAction::GetName() const { return CopyOrEmpty(m_name.get()); }
// The new argument belongs to the caller until AddArgument takes it, and is null when memory runs
// out.
UPnPArgument* UPnPAction::CreateArgument() const { return new (std::nothrow) UPnPArgument(); }
void UPnPAction::AddArgument(UPnPArgument* argument) {
  if (m_arguments != nullptr && argument != nullptr) m_arguments->Append(argument);
}
// Drops the list as well as its items, so AddArgument has no effect from then on.
void UPnPAction::ClearArguments() {
  // The destructor calls this too, possibly after an earlier clear has already dropped the list.
  if (m_arguments == nullptr) return;
  m_arguments->Clear(upnp_detail::DeleteItem<UPnPArgument>);
  m_arguments.reset();
}

// ---- StateVariable ----
StateVariable::StateVariable() : m_allowed(new VXLLinkedList()) {}
StateVariable::~StateVariable() { ClearAllowedValues(); }
// Null keeps the old name here, whereas null clears the name of an action or argument.
void StateVariable::SetName(const VXLString* v) {
  if (v != nullptr) SetText(m_name, v);
}
// Null tells a variable without a name from one with an empty name.
std::unique_ptr<VXLString> StateVariable::GetName() const { return CopyOrNull(m_name.get()); }
void StateVariable::SetDataType(const VXLString* v) {
  if (v != nullptr) SetText(m_dataType, v);
}
std::unique_ptr<VXLString> StateVariable::GetDataType() const { return CopyOrNull(m_dataType.get()); }
void StateVariable::SetValue(const VXLString* v) {
  if (v == nullptr) return;
  SetText(m_value, v);
  // Set on every assignment, even when the new text equals the old one.
  m_valueChanged = 1;
}
std::unique_ptr<VXLString> StateVariable::GetValue() const { return CopyOrEmpty(m_value.get()); }
void StateVariable::AddAllowedValue(const VXLString* v) {
  if (v != nullptr) m_allowed->Append(new VXLString(v));
}
// Keeps the empty list, so AddAllowedValue can fill it again.
void StateVariable::ClearAllowedValues() { m_allowed->Clear(upnp_detail::DeleteItem<VXLString>); }

// ---- UPnPIcon ----
UPnPIcon::~UPnPIcon() = default;
// The icon setters clear their field on null, and the getters then return null.
void UPnPIcon::SetMimeType(const VXLString* v) { SetText(m_mimeType, v); }
void UPnPIcon::SetWidth(const VXLString* v) { SetText(m_width, v); }
void UPnPIcon::SetHeight(const VXLString* v) { SetText(m_height, v); }
void UPnPIcon::SetDepth(const VXLString* v) { SetText(m_depth, v); }
void UPnPIcon::SetURL(const VXLString* v) { SetText(m_url, v); }
void UPnPIcon::SetLocalPath(const VXLString* v) { SetText(m_localPath, v); }
std::unique_ptr<VXLString> UPnPIcon::GetMimeType() const { return CopyOrNull(m_mimeType.get()); }
std::unique_ptr<VXLString> UPnPIcon::GetWidth() const { return CopyOrNull(m_width.get()); }
std::unique_ptr<VXLString> UPnPIcon::GetHeight() const { return CopyOrNull(m_height.get()); }
std::unique_ptr<VXLString> UPnPIcon::GetDepth() const { return CopyOrNull(m_depth.get()); }
std::unique_ptr<VXLString> UPnPIcon::GetURL() const { return CopyOrNull(m_url.get()); }

// ---- UPnPSubscription ----
UPnPSubscription::UPnPSubscription() : m_urls(new VXLLinkedList()) {}
UPnPSubscription::~UPnPSubscription() { ClearCallbackURLs(); }
void UPnPSubscription::SetSID(const VXLString* sid) { SetText(m_sid, sid); }
std::unique_ptr<VXLString> UPnPSubscription::GetSID() const { return CopyOrEmpty(m_sid.get()); }
// Takes over the list and the VXLString items in it, so the caller must not delete either.
void UPnPSubscription::SetCallbackURLs(VXLLinkedList* urls) {
  // The items go first, because resetting the pointer would delete only the list that refers to
  // them.
  ClearCallbackURLs();
  // Null becomes an empty list, since AddCallbackURL appends without a check.
  m_urls.reset(urls != nullptr ? urls : new VXLLinkedList());
}
void UPnPSubscription::AddCallbackURL(const VXLString* url) {
  if (url != nullptr) m_urls->Append(new VXLString(url));
}
void UPnPSubscription::ClearCallbackURLs() {
  if (m_urls != nullptr) m_urls->Clear(upnp_detail::DeleteItem<VXLString>);
}
void UPnPSubscription::SetPeerAddress(const VXLString* address) { SetText(m_peer, address); }
std::unique_ptr<VXLString> UPnPSubscription::GetPeerAddress() const { return CopyOrEmpty(m_peer.get()); }
