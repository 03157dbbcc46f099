// List and record helpers of the streaming interface.
#include "vxl/HTTPStreamingUtils.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLPlatform.h"

namespace {

// Folds only A to Z, which is enough for HTTP header names. "Host" and "HOST" match; "Host" and
// "Hosts" part at index 4, where 0 meets s, so neither string is read past its terminator.
bool EqualNoCase(const VXLChar* a, const VXLChar* b) {
  for (;; ++a, ++b) {
    VXLChar x = *a, y = *b;
    if (x >= u'A' && x <= u'Z') x = VXLChar(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = VXLChar(y - u'A' + u'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void FreeNameValue(void* p) {
  auto* nv = static_cast<VXLHTTPNameValue*>(p);
  if (!nv) return;
  VXLMemFree(nv->name);
  VXLMemFree(nv->value);
  VXLMemFree(nv);
}

void FreeProfileEntry(void* p) {
  auto* e = static_cast<VXLHTTPProfileEntry*>(p);
  if (!e) return;
  VXLMemFree(e->ipAddress);
  VXLMemFree(e);
}

}  // namespace

int VXLHTTPGetListCount(VXLList* list) {
  int n = 0;
  // Nodes without data are not counted, so a list with no entry yet gives 0.
  for (VXLList* node = list; node; node = VXLListGetNext(node))
    if (VXLListGetData(node)) ++n;
  return n;
}

// Positions start at 1: position 3 takes two steps from the head. 2 reports a bad argument, 1 a
// position past the end. Each output may be null, and *ipAddress points to the entry's own text,
// so the caller must not free it.
int VXLHTTPGetListItem(VXLList* list, int position, int* connectionId, int* profileId, VXLChar** ipAddress) {
  if (!list || position <= 0) return 2;
  VXLList* node = list;
  for (int i = 1; node && i < position; ++i) node = VXLListGetNext(node);
  auto* e = node ? static_cast<VXLHTTPProfileEntry*>(VXLListGetData(node)) : nullptr;
  if (!e) return 1;
  if (connectionId) *connectionId = e->connectionId;
  if (profileId) *profileId = e->profileId;
  if (ipAddress) *ipAddress = e->ipAddress;
  return 0;
}

int VXLHTTPGetFirstItem(VXLList* list, void** entry) {
  if (!list || !entry) return 2;
  *entry = VXLListGetData(list);
  return 0;
}

// Looks only at the first node: 0 when it has data, 2 for an empty or null list.
int VXLHTTPIsListEmpty(VXLList* list) { return (list && VXLListGetData(list)) ? 0 : 2; }

VXLChar* VXLHTTPGetHeaderValue(VXLList* list, const VXLChar* name) {
  if (!list || !name) return nullptr;
  for (VXLList* node = list; node; node = VXLListGetNext(node)) {
    auto* nv = static_cast<VXLHTTPNameValue*>(VXLListGetData(node));
    // The first match wins when a name occurs twice, and the value still belongs to the list.
    if (nv && nv->name && EqualNoCase(nv->name, name)) return nv->value;
  }
  return nullptr;
}

int VXLHTTPAddNameValue(VXLList* list, const VXLChar* name, const VXLChar* value) {
  if (!list || !name || !value) return 2;
  auto* nv = static_cast<VXLHTTPNameValue*>(VXLMemAllocMA(sizeof(VXLHTTPNameValue)));
  if (!nv) return 3;
  nv->name = VXLHTTPCopyText(name);
  nv->value = VXLHTTPCopyText(value);
  // The list takes over the pair only with a successful append; until then it is freed here.
  if (!nv->name || !nv->value || VXLListAppend(list, nv) != 0) {
    FreeNameValue(nv);
    return 3;
  }
  return 0;
}

// Copies each entry with its address text, so the two lists can be freed independently. An entry
// that cannot be allocated or appended is skipped, and the result is still 0.
int VXLHTTPAppendList(VXLList* destination, VXLList* source) {
  if (!destination) return 2;
  for (VXLList* node = source; node; node = VXLListGetNext(node)) {
    auto* src = static_cast<VXLHTTPProfileEntry*>(VXLListGetData(node));
    if (!src) continue;
    auto* e = static_cast<VXLHTTPProfileEntry*>(VXLMemAllocMA(sizeof(VXLHTTPProfileEntry)));
    if (!e) continue;
    e->connectionId = src->connectionId;
    e->profileId = src->profileId;
    e->ipAddress = VXLHTTPCopyText(src->ipAddress);
    if (VXLListAppend(destination, e) != 0) FreeProfileEntry(e);
  }
  return 0;
}

int VXLHTTPRemoveListItem(VXLList** list, int position) {
  if (!list || !*list || position <= 0) return 2;
  VXLList* node = *list;
  for (int i = 1; node && i < position; ++i) node = VXLListGetNext(node);
  void* data = node ? VXLListGetData(node) : nullptr;
  if (!data) return 1;
  // The list goes by address because removing the first node can change the head.
  VXLListRemove(list, data, FreeProfileEntry);
  return 0;
}

// Only for lists of profile entries; name and value lists need VXLHTTPFreeNameValueList, as the
// entry types differ.
int VXLHTTPFreeList(VXLList* list) {
  if (list) VXLListDestroy(list, FreeProfileEntry);
  return 0;
}

void VXLHTTPFreeNameValueList(VXLList* list) {
  if (list) VXLListDestroy(list, FreeNameValue);
}

void VXLHTTPFreeRequestHeaderInfo(VXLHTTPRequestHeaderInfo* r) {
  if (!r) return;
  // A text field added to the record has to be added here too, or it leaks.
  VXLChar* texts[] = {r->url,
                      r->date,
                      r->connection,
                      r->host,
                      r->peerIPAddress,
                      r->accept,
                      r->ifModifiedSince,
                      r->contentType,
                      r->transferEncoding,
                      r->expect,
                      r->contentRange};
  for (VXLChar* t : texts) VXLMemFree(t);
  VXLHTTPFreeNameValueList(r->otherHeaders);
  VXLMemFree(r);
}

void VXLHTTPFreeResponseHeaderInfo(VXLHTTPResponseHeaderInfo* r) {
  if (!r) return;
  VXLChar* texts[] = {r->statusText,      r->contentLanguage, r->url,         r->date,          r->connection,
                      r->server,          r->acceptRanges,    r->contentType, r->contentLength, r->lastModified,
                      r->contentFeatures, r->transferEncoding};
  for (VXLChar* t : texts) VXLMemFree(t);
  VXLHTTPFreeNameValueList(r->extraHeaders);
  VXLMemFree(r);
}

int VXLHTTPFreeNotificationInfo(VXLHTTPNotificationInfo* info) {
  if (!info) return 2;
  VXLList* second = VXLListGetNext(info);
  if (!second) return 2;
  auto* kind = static_cast<int32_t*>(VXLListGetData(second));
  void* record = VXLListGetData(info);
  // Any other kind, or a missing one, has the record freed as a request, so the kind given to
  // MakeNotificationInfo must match the record's type.
  if (kind && *kind == VXL_HTTP_NOTIFY_RESPONSE)
    VXLHTTPFreeResponseHeaderInfo(static_cast<VXLHTTPResponseHeaderInfo*>(record));
  else
    VXLHTTPFreeRequestHeaderInfo(static_cast<VXLHTTPRequestHeaderInfo*>(record));
  VXLMemFree(kind);
  // No destructor is passed, since the record and the kind cell have just been freed.
  VXLListDestroy(info, nullptr);
  return 0;
}
