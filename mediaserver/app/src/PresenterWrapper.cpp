/*
 * Turns ContentDirectory list requests into presenter queries, and the presenter's answers into
 * DIDL-Lite text ready for the SOAP body. GetInstance builds the one adapter from the presenter's
 * property and namespace lists, including the DIDL-Lite head and tail that frame list results. A
 * list call converts its request texts to UTF-8, runs one query and hands the code and answer to
 * ListAnswer, which either keeps the presenter's text in place or copies it with repairs. The
 * adapter also observes the library and reports changes to dmsapp::NoteLibraryChange until
 * DestroyInstance unregisters it.
 */
#include "PresenterWrapper.h"

#include <cstring>
#include <mutex>

#include <vxl/DMSApp.h>
#include <vxl/text/Utf.h>

#include "PresenterText.h"
#include "dmsapp/DMSAppHelper.h"
#include "dmsapp/DMSAppMain.h"
#include "DMSStrings.h"
#include "SOAPApp.h"
#include "SystemUpdateEvents.h"

using dmsapp::OrEmpty;
using dmsapp::ToUtf8Text;
using dmsapp::Utf8Text;

namespace {

// Guards the three pointers below. They are set and cleared only in GetInstance and
// DestroyInstance, so the two lists live as long as the wrapper.
std::mutex g_wrapperMutex;
PresenterWrapper* g_wrapper = nullptr;
PropertyInfoList* g_propInfoList = nullptr;
NamespaceList* g_nsList = nullptr;

constexpr int kPresenterNotFound = 2;
constexpr int kBadSearchCriteria = 708;
constexpr int kBadSortCriteria = 709;
constexpr int kNoSuchObject = 701;

// The presenter's answer codes as the action handlers answer them: "not found" is the UPnP
// "no such object"; bad criteria keep their UPnP codes so a control point learns what it sent
// wrong; everything else is an internal failure.
int ListResult(int presenterResult) {
  // For example 2 becomes 701, 709 stays 709, and 5 or -1 becomes 1.
  switch (presenterResult) {
    case 0:
      return 0;
    case kPresenterNotFound:
      return kNoSuchObject;
    case kBadSearchCriteria:
    case kBadSortCriteria:
      return presenterResult;
    default:
      return 1;
  }
}

void FreeAnswer(BrowseArgOUT* a) {
  if (a != nullptr) {
    a->freeThis();
  }
}
using Answer = std::unique_ptr<BrowseArgOUT, void (*)(BrowseArgOUT*)>;

// The four macros of the semantic lists with their query number and sort key.
struct SemanticRow {
  // Compared with the request's search criteria without regard to case.
  const char16_t* name;
  int query;
  // The leading '-' asks for descending order, so the latest or highest values come first.
  const char* sortKey;
};
constexpr SemanticRow kSemanticRows[] = {
    {u"MACRO_RECENTLYADDED_ALL", 0, "-xal:initUpdateID"},
    {u"MACRO_RECENTLYPLAYED_ALL", 1, "-upnp:lastPlaybackTime"},
    {u"MACRO_MOSTPLAYED_ALL", 2, "-upnp:playbackCount"},
    {u"MACRO_MOSTPREFERRED_ALL", 3, "-xal:preference"},
};

}  // namespace

// ---- CDSRequestArgs ----

CDSRequestArgs::~CDSRequestArgs() {
  delete filter_;
  delete objectId_;
  delete browseFlag_;
  delete sortCriteria_;
  delete searchCriteria_;
  delete urlBase_;
}

// A setter frees the text it held and takes over the new one; null just clears the field. The new
// string must not be the object already held, because that one is deleted before the pointer is
// stored.
#define VXL_REQUEST_SETTER(Name, field)          \
  void CDSRequestArgs::Set##Name(VXLString* s) { \
    delete field;                                \
    field = s;                                   \
  }
VXL_REQUEST_SETTER(Filter, filter_)
VXL_REQUEST_SETTER(ObjectID, objectId_)
VXL_REQUEST_SETTER(BrowseFlag, browseFlag_)
VXL_REQUEST_SETTER(SortCriteria, sortCriteria_)
VXL_REQUEST_SETTER(SearchCriteria, searchCriteria_)
VXL_REQUEST_SETTER(URLBase, urlBase_)
#undef VXL_REQUEST_SETTER

// ---- life cycle ----

PresenterWrapper::PresenterWrapper() = default;

PresenterWrapper::~PresenterWrapper() {
  if (importProvider_ != nullptr) {
    importProvider_->freeThis();
  }
}

// The wrapper is created under the lock, so two threads cannot build two of them. Callers that
// find it present return from inside the lock; only the creating call goes on to send the update
// id event.
PresenterWrapper* PresenterWrapper::GetInstance() {
  PresenterWrapper* created = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_wrapperMutex);
    if (g_wrapper != nullptr) {
      return g_wrapper;
    }
    Veltroy* v = Veltroy::GetInstance();
    g_propInfoList = v->GetPropInfoList();
    g_nsList = v->GetNSList();
    auto* w = new PresenterWrapper();
    // Kept in escaped form because ListAnswer puts it into the Result as it is, next to fragments
    // the presenter has already escaped.
    w->didlHead_ = "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;\r\n";
    w->strings_ = CDSHelper::GetInstance();
    w->importProvider_ = new QLMProvider("importProvider", 3);
    w->importProviderId_ = v->AddProv(w->importProvider_);
    if (g_nsList != nullptr) {
      for (int i = 0; i < g_nsList->getCount(); ++i) {
        // DIDL-Lite is already the default namespace of the head, so declaring it again with a
        // prefix is skipped. The others become attributes: prefix upnp adds xmlns:upnp with its
        // URI. The head's closing bracket is added only after this loop.
        if (g_nsList->getNamespaceId(i) == v->nsDIDLLiteId) {
          continue;
        }
        const char* prefix = g_nsList->getPrefix(i);
        const char* uri = g_nsList->getURI(i);
        w->didlHead_ += " xmlns:";
        w->didlHead_ += prefix != nullptr ? prefix : "";
        w->didlHead_ += "=&quot;";
        w->didlHead_ += uri != nullptr ? uri : "";
        w->didlHead_ += "&quot;\r\n";
      }
    }
    w->didlHead_ += "&gt;\r\n";
    w->didlTail_ = "&lt;/DIDL-Lite&gt;";
    w->mirstInfoId_ = -1;
    v->GetPropInfoIDByName(v->nsDCId, v->objectPropertyClassId, "date", &w->dateId_);
    v->GetPropInfoIDByName(v->nsUPnPId, v->objectPropertyClassId, "playbackCount", &w->playbackCountId_);
    v->GetPropInfoIDByName(v->nsUPnPId, v->objectPropertyClassId, "lastPlaybackTime", &w->lastPlaybackTimeId_);
    v->GetPropInfoIDByName(v->nsVendorId, v->objectPropertyClassId, "preference", &w->preferenceId_);
    v->GetPropInfoIDByName(v->nsVendorId, v->objectPropertyClassId, "mirstInfo", &w->mirstInfoId_);
    v->GetPropInfoIDByName(v->nsDLNAId, v->objectPropertyClassId, "uploadedSize", &w->uploadedSizeId_);
    // Registration follows the set-up so that no notice reaches a half-built wrapper.
    // DestroyInstance has to undo all three.
    v->RegisterCreateObserver(w);
    v->RegisterUpdateObserver(w);
    v->RegisterDeleteObserver(w);
    g_wrapper = w;
    created = w;
  }
  // Outside the lock: the event goes through the device stack, which may call back.
  created->SendSystemUpdateIDEvent();
  return created;
}

void PresenterWrapper::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_wrapperMutex);
  if (g_wrapper == nullptr) {
    return;
  }
  Veltroy* v = Veltroy::GetInstance();
  // The presenter was given the raw pointer, so the wrapper is unregistered before it is deleted
  // below; otherwise a later change would call a freed object.
  v->UnregisterCreateObserver(g_wrapper);
  v->UnregisterUpdateObserver(g_wrapper);
  v->UnregisterDeleteObserver(g_wrapper);
  if (g_propInfoList != nullptr) {
    g_propInfoList->freeThis();
    // Cleared so that a later GetInstance starts afresh and fetches new lists.
    g_propInfoList = nullptr;
  }
  if (g_nsList != nullptr) {
    g_nsList->freeThis();
    g_nsList = nullptr;
  }
  delete g_wrapper;
  g_wrapper = nullptr;
}

// Every change of the library is evented to the ContentDirectory's subscribers.
void PresenterWrapper::OnObjectCreated(int, QLMObject*) { dmsapp::NoteLibraryChange(); }
// The arguments are ignored: an update counts as a change whichever property it concerns.
int PresenterWrapper::OnObjectUpdated(int, const char*, int, const char*, const char*) {
  dmsapp::NoteLibraryChange();
  return 0;
}
void PresenterWrapper::OnObjectDeleted(int, QLMObject*) { dmsapp::NoteLibraryChange(); }

// ---- update id ----

int PresenterWrapper::GetSystemUpdateID() {
  int id = 0;
  return Veltroy::GetInstance()->GetSUID(&id) == 0 ? id : -1;
}

uint64_t PresenterWrapper::GetServiceResetToken() {
  uint64_t token = 0;
  Veltroy::GetInstance()->GetServiceResetToken(&token);
  return token;
}

int PresenterWrapper::SendSystemUpdateIDEvent() {
  int id = 0;
  Veltroy::GetInstance()->GetSUID(&id);
  VXLString value;
  // The id travels as decimal text, so 42 is sent as the characters 4 and 2.
  value.Format(u"%d", id);
  DMSAppSendStateVariableEvent(DMSAppGetProfileInstance(), u"urn:schemas-upnp-org:service:ContentDirectory",
                               u"SystemUpdateID", value.GetBuffer());
  return 1;
}

// ---- lists ----

// Head, the answer's fragments and tail into the Result, with the answer's three counters.
int PresenterWrapper::ListAnswer(int result, BrowseArgOUT* answer, CDSListAnswer* out) {
  // The code is checked before the answer, so a failed query keeps its own meaning, while success
  // without an answer becomes 1.
  if (result != 0) {
    return ListResult(result);
  }
  if (answer == nullptr) {
    return 1;
  }
  QLMString* xml = answer->GetRetXML();
  const char* body = xml != nullptr && xml->buffer != nullptr ? xml->buffer : "";
  const size_t bodyLength = std::strlen(body);
  out->result.clear();
  // Sized for the text as it came. Repair can lengthen it, since U+FFFD takes three bytes where a
  // stray byte took one; the string then grows by itself.
  out->result.reserve(didlHead_.size() + bodyLength + didlTail_.size());
  out->result += didlHead_;
  // File names may hold bytes that are not UTF-8; they reach the control point as U+FFFD.
  vxl::text::AppendWellFormedUtf8(out->result, std::string_view(body, bodyLength));
  out->result += didlTail_;
  out->numberReturned = answer->GetNumberReturned();
  out->totalMatches = answer->GetTotalMatches();
  out->updateId = answer->GetUpdateID();
  return 0;
}

int PresenterWrapper::ListAnswer(int result, Answer answer, CDSListAnswer* out) {
  // Null here stands for a failed query, a missing answer or a missing text. Those cases, and text
  // that needs repair, go to the copying overload, and the presenter's answer is freed on return.
  QLMString* xml = result == 0 && answer != nullptr ? answer->GetRetXML() : nullptr;
  const std::string_view body = xml != nullptr && xml->buffer != nullptr ? std::string_view(xml->buffer) : "";
  if (xml == nullptr || !vxl::text::IsWellFormedUtf8(body)) {
    return ListAnswer(result, answer.get(), out);
  }
  out->result.clear();
  // The middle part is a view into the presenter's answer and the outer two are views into this
  // wrapper's strings, so the parts are valid only while both kept and the wrapper live.
  out->parts[0] = didlHead_;
  out->parts[1] = body;
  out->parts[2] = didlTail_;
  out->numberReturned = answer->GetNumberReturned();
  out->totalMatches = answer->GetTotalMatches();
  out->updateId = answer->GetUpdateID();
  // Comes after the counters are read, because release() empties the pointer. The answer is freed
  // when the last copy of kept goes away.
  out->kept = std::shared_ptr<const void>(
      answer.release(), [](const void* a) { FreeAnswer(static_cast<BrowseArgOUT*>(const_cast<void*>(a))); });
  return 0;
}

int PresenterWrapper::BrowseDirectChildren(CDSRequestArgs* request, CDSListAnswer* out) {
  if (request == nullptr || out == nullptr) {
    return 1;
  }
  // These owners are locals of the whole call, so the pointers taken from them stay valid until
  // the presenter has answered.
  Utf8Text id = ToUtf8Text(request->GetObjectID());
  Utf8Text filter = ToUtf8Text(request->GetFilter());
  Utf8Text sort = ToUtf8Text(request->GetSortCriteria());
  Utf8Text base = ToUtf8Text(request->GetURLBase());
  BrowseDirectChildrenArgIN in(OrEmpty(id), OrEmpty(filter), request->GetStartingIndex(), request->GetRequestedCount(),
                               OrEmpty(sort));
  BrowseArgOUT* raw = nullptr;
  int rc = Veltroy::GetInstance()->BrowseDirectChildrenXML(OrEmpty(base), &in, &raw);
  // The raw answer is wrapped even when rc is not 0, so one set along with a failure is still
  // freed.
  return ListAnswer(rc, Answer(raw, FreeAnswer), out);
}

int PresenterWrapper::BrowseMetadata(CDSRequestArgs* request, CDSListAnswer* out) {
  if (request == nullptr || out == nullptr) {
    return 1;
  }
  Utf8Text id = ToUtf8Text(request->GetObjectID());
  Utf8Text filter = ToUtf8Text(request->GetFilter());
  Utf8Text base = ToUtf8Text(request->GetURLBase());
  Veltroy* v = Veltroy::GetInstance();
  QLMString* xml = nullptr;
  int rc = v->BrowseMetadataXML(OrEmpty(base), OrEmpty(id), OrEmpty(filter), &xml);
  BrowseArgOUT answer;  // carries the fragment and the counters like a list answer
  // The presenter's string is lent to a local answer so that ListAnswer can be used here too. The
  // answer's own string is set aside and put back before the local is destroyed.
  QLMString* own = answer.xml;
  answer.xml = xml;
  answer.numberReturned = 1;
  answer.totalMatches = 1;
  answer.updateId = GetSystemUpdateID();
  if (rc != 0) {
    DMSAppDebugPrint("CM : BrowseMetadata Fail!!!");
  }
  // This has to be the copying overload: the fragment is freed just below, and views into it would
  // dangle.
  int result = ListAnswer(rc, &answer, out);
  answer.xml = own;
  if (xml != nullptr) {
    QLMStringFree(xml);
  }
  return result;
}

int PresenterWrapper::Search(CDSRequestArgs* request, CDSListAnswer* out) {
  if (request == nullptr || out == nullptr) {
    return 1;
  }
  Utf8Text id = ToUtf8Text(request->GetObjectID());
  Utf8Text criteria = ToUtf8Text(request->GetSearchCriteria());
  Utf8Text filter = ToUtf8Text(request->GetFilter());
  Utf8Text sort = ToUtf8Text(request->GetSortCriteria());
  Utf8Text base = ToUtf8Text(request->GetURLBase());
  // Container id and criteria go in as null when absent or empty, while filter and sort become
  // empty strings.
  SearchArgIN in(id.get(), criteria.get(), OrEmpty(filter), request->GetStartingIndex(), request->GetRequestedCount(),
                 OrEmpty(sort));
  BrowseArgOUT* raw = nullptr;
  int rc = Veltroy::GetInstance()->SearchXML(OrEmpty(base), &in, &raw);
  return ListAnswer(rc, Answer(raw, FreeAnswer), out);
}

int PresenterWrapper::GetSemanticList(CDSRequestArgs* request, CDSListAnswer* out) {
  if (request == nullptr || out == nullptr) {
    return 1;
  }
  const SemanticRow* row = nullptr;
  VXLString* query = request->GetSearchCriteria();
  for (const SemanticRow& r : kSemanticRows) {
    // A request without a query matches no row and ends as 708, like an unknown macro. For example
    // macro_mostplayed_all picks query 2 with the sort key -upnp:playbackCount.
    if (query != nullptr && query->GetBuffer() != nullptr && query->CompareNoCase(r.name) == 0) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return kBadSearchCriteria;
  }
  Utf8Text base = ToUtf8Text(request->GetURLBase());
  // Only the paging values come from the request here; its object id, filter and sort criteria
  // have no effect on a semantic list.
  SearchArgIN in("1", "upnp:class derivedfrom \"object.item\"", "*", request->GetStartingIndex(),
                 request->GetRequestedCount(), row->sortKey);
  BrowseArgOUT* raw = nullptr;
  int rc = Veltroy::GetInstance()->GetSemanticList(row->query, OrEmpty(base), &in, &raw);
  return ListAnswer(rc, Answer(raw, FreeAnswer), out);
}

char* PresenterWrapper::ToUtf8(const VXLString* text) {
  if (text == nullptr) {
    return nullptr;
  }
  Utf8Text utf8 = ToUtf8Text(text);
  // An empty string converts to null, so the length is 0 and the caller still gets an empty text
  // of one byte. The zero-filled array supplies the terminator that memcpy leaves out.
  size_t length = utf8 ? std::strlen(utf8.get()) : 0;
  char* out = new char[length + 1]();
  if (utf8) {
    std::memcpy(out, utf8.get(), length);
  }
  return out;
}
