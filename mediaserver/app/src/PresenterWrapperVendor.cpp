// The feature lists, the vendor list queries, the object updates (preference, bookmark, play
// marks, UpdateObject, DestroyObject) and the notifications to the presenter's observers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <vxl/VXLNetworkInterface.h>

#include "PresenterText.h"
#include "presenter/UserEvents.h"
#include "DMSStrings.h"
#include "PresenterWrapper.h"
#include "SOAPApp.h"

using dmsapp::FromUtf8;
using dmsapp::PresenterText;
using dmsapp::ToUtf8Text;
using dmsapp::Utf8Text;

namespace {

// The pieces are appended in array order, so that order is the document order of the XML. The last
// piece closes a Feature element but leaves Features open, which lets GetClientFeatureList add
// more features before the closing tag goes on.
constexpr const char16_t* kFeatureBegin[] = {
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    u"<Features xmlns=\"urn:schemas-upnp-org:av:avs\"",
    u" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
    u" xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs http://www.upnp.org/schemas/av/avs.xsd\">",
    u"<Feature name=\"Brelvik_BASICVIEW\" version=\"2\">",
    u"<container id=\"1\" type=\"object.item.imageItem\"/>",
    u"<container id=\"1\" type=\"object.item.audioItem\"/>",
    u"<container id=\"1\" type=\"object.item.videoItem\"/>",
    u"</Feature>",
    u"<Feature name=\"Brelvik_MirstVIEW\" version=\"1\">",
    u"<container id=\"I_M\" type=\"IMAGE_Monthly\"/>",
    u"<container id=\"I_C\" type=\"IMAGE_Color\"/>",
    u"<container id=\"I_T\" type=\"IMAGE_Timeline\"/>",
    u"<container id=\"I_P\" type=\"IMAGE_Composition\"/>",
    u"<container id=\"I_F\" type=\"IMAGE_Folder\"/>",
    u"<container id=\"I_N\" type=\"IMAGE_Title\"/>",
    u"<container id=\"I_L\" type=\"IMAGE_LatestDate\"/>",
    u"<container id=\"I_E\" type=\"IMAGE_EarliestDate\"/>",
    u"<container id=\"A_G\" type=\"AUDIO_Genre\"/>",
    u"<container id=\"A_A\" type=\"AUDIO_Artist\"/>",
    u"<container id=\"A_F\" type=\"AUDIO_Folder\"/>",
    u"<container id=\"A_M\" type=\"AUDIO_Mood\"/>",
    u"<container id=\"A_T\" type=\"AUDIO_Title\"/>",
    u"<container id=\"A_L\" type=\"AUDIO_Album\"/>",
    u"<container id=\"V_T\" type=\"VIDEO_Title\"/>",
    u"<container id=\"V_D\" type=\"VIDEO_Date\"/>",
    u"<container id=\"V_F\" type=\"VIDEO_Folder\"/>",
    u"<container id=\"V_L\" type=\"VIDEO_LatestDate\"/>",
    u"<container id=\"V_E\" type=\"VIDEO_EarliestDate\"/>",
    u"</Feature>",
};

// Appended by GetClientFeatureList alone, after the shared beginning and ahead of the fragment
// that the kClientFeatures event may return. Every Feature element opened here is closed here too,
// so the surrounding Features element stays balanced.
constexpr const char16_t* kClientFeatures[] = {
    u"<Feature name=\"Brelvik_FOLDERVIEW\" version=\"1\">",
    u"<container id=\"1\"/>",
    u"</Feature>",
    u"<Feature name=\"Brelvik_FLATVIEW\" version=\"1\">",
    u"<container id=\"I_Z\" type=\"object.item.imageItem\"/>",
    u"<container id=\"A_Z\" type=\"object.item.audioItem\"/>",
    u"<container id=\"V_Z\" type=\"object.item.videoItem\"/>",
    u"</Feature>",
};

// Size of the address buffer including its terminating zero, so at most 149 characters of text
// fit. With 17-character addresses and commas that is eight of them: 8 * 17 + 7 = 143, while a
// ninth would bring the text to 161.
constexpr int kMacTextBytes = 150;

// The text is not well-formed XML yet: the caller owns the string and has to append the closing
// Features tag.
VXLString* FeatureBeginning() {
  auto* text = new VXLString(2048);
  for (const char16_t* piece : kFeatureBegin) {
    text->Append(piece);
  }
  return text;
}

// QLM objects are released through freeThis() instead of delete, so the smart pointers need
// deleters of their own. unique_ptr skips the deleter for a null pointer, which lets a ValueList
// be built from a list that was never filled in.
struct ListDeleter {
  void operator()(QLMLinkedList* l) const { l->freeThis(); }
};
using ValueList = std::unique_ptr<QLMLinkedList, ListDeleter>;
struct ObjectDeleter {
  void operator()(QLMObject* o) const { o->freeThis(); }
};
struct VendorResDeleter {
  void operator()(Res* r) const { r->freeThis(); }
};

// Joins the string values with commas and skips nodes without one: "a", null, "b" gives "a,b". A
// null list or a failed conversion gives an empty string, so callers can return the result without
// a null check; they own it.
VXLString* JoinValues(const QLMLinkedList* list) {
  std::string joined;
  for (const QLMLinkedList* n = list; n != nullptr; n = n->getNext()) {
    if (n->getStrValue() == nullptr) {
      continue;
    }
    if (!joined.empty()) {
      joined.push_back(',');
    }
    joined += n->getStrValue();
  }
  VXLString* out = FromUtf8(joined.c_str());
  return out != nullptr ? out : new VXLString(u"");
}

// Row id of an object given by folder object id or by view item id.
int RowIdOf(Veltroy* v, const char* id, int* orid) {
  // Folder object ids are tried first, view item ids only when that lookup fails. Either way the
  // row lands in orid; 1 means that neither lookup knew the id.
  if (v->GetORIDByOID(id, orid) == 0) {
    return 0;
  }
  return v->Mirst_Item_GetRID(id, orid) == 0 ? 0 : 1;
}

// The event is a template argument, so backup and download share one notice layout. The notice
// sits on the stack and borrows both the address and the converted text, so its pointers hold only
// until Publish returns; an observer that needs them longer has to copy them.
template <vxl_events::UserEvent E>
int PublishStart(const char* address, int deviceType, int count, const VXLString* elements) {
  Utf8Text text = ToUtf8Text(elements);
  DMSTransferStartNotice notice{address, deviceType, count, text.get()};
  return vxl_events::Publish<E>(Veltroy::GetInstance(), &notice);
}

template <vxl_events::UserEvent E>
int PublishDone(const char* address, int deviceType, int off) {
  DMSTransferDoneNotice notice{address, deviceType, 0, off};
  return vxl_events::Publish<E>(Veltroy::GetInstance(), &notice);
}

}  // namespace

// ---- feature lists and capability texts ----

VXLString* PresenterWrapper::GetFeatureList() {
  VXLString* text = FeatureBeginning();
  text->Append(u"</Features>");
  return text;
}

// Starts like GetFeatureList, then adds the client features and whatever XML an observer returns
// for this machine's MAC addresses. The argument is ignored. The result is null when the network
// interfaces cannot be listed; otherwise the caller owns the text.
VXLString* PresenterWrapper::GetClientFeatureList(const VXLString*) {
  VXLString* text = FeatureBeginning();
  for (const char16_t* piece : kClientFeatures) {
    text->Append(piece);
  }
  VXLLinkedList interfaces;
  if (VXLGetNetworkInterfacesMA(&interfaces) < 0) {
    delete text;
    return nullptr;
  }
  std::string macs;
  for (VXLListNode* n = interfaces.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    // An interface counts only if it has both a non-empty IP address and a MAC address; the others
    // are passed over without ending the loop.
    if (info == nullptr || info->GetIPAddress() == nullptr || info->GetIPAddress()->GetLength() == 0 ||
        info->GetMacAddress() == nullptr) {
      continue;
    }
    Utf8Text mac = ToUtf8Text(info->GetMacAddress());
    if (!mac) {
      continue;
    }
    // The comma is counted from the second address on. Comparing with >= keeps one byte free for
    // the terminator: a total of 149 is accepted, 150 ends the loop.
    size_t extra = std::strlen(mac.get()) + (macs.empty() ? 0 : 1);
    if (macs.size() + extra >= kMacTextBytes) {
      break;  // the buffer holds whole addresses only
    }
    if (!macs.empty()) {
      macs.push_back(',');
    }
    macs += mac.get();
  }
  // The nodes carry untyped pointers, so the callback has to cast them back to NetInfo for the
  // right destructor to run. macs holds its own copy of the text by now.
  interfaces.Clear([](void* data) { delete static_cast<NetInfo*>(data); });
  // memcpy brings no terminator along; the zero-filled buffer supplies it, because macs is always
  // shorter than the buffer.
  char buffer[kMacTextBytes] = {};
  std::memcpy(buffer, macs.data(), macs.size());
  void* reply = nullptr;
  vxl_events::Publish<vxl_events::UserEvent::kClientFeatures>(Veltroy::GetInstance(), buffer, &reply);
  // The reply belongs to this method once it is set, and PresenterText releases it. Without a
  // reply, or if its conversion fails, the list is still completed, just without the observer's
  // features.
  if (reply != nullptr) {
    PresenterText owned(static_cast<char*>(reply));
    std::unique_ptr<VXLString> wide(FromUtf8(owned.get()));
    if (wide) {
      text->Append(wide.get());
    }
  }
  text->Append(u"</Features>");
  return text;
}

VXLString* PresenterWrapper::GetGroupingCapabilities() {
  return new VXLString(u"@id,dc:title,dc:date,upnp:artist,upnp:album,xal:preference,xal:tag");
}

VXLString* PresenterWrapper::GetSemanticQueryCapabilities() {
  return new VXLString(
      u"MACRO_RECENTLYADDED_ALL,MACRO_RECENTLYPLAYED_ALL,MACRO_MOSTPLAYED_ALL,MACRO_MOSTPREFERRED_ALL");
}

// Pages through the distinct values of one property and returns them as comma-separated text. An
// unknown property or a failed query gives an empty string, and then neither count is written, so
// callers should initialise both. Either count pointer may be null.
VXLString* PresenterWrapper::GetGroupingValues(const VXLString* property, int startingIndex, int requestedCount,
                                               int* numberReturned, int* totalMatches) {
  Utf8Text name = ToUtf8Text(property);
  Veltroy* v = Veltroy::GetInstance();
  int id = name ? v->GetPropInfo(name.get()) : 0;
  if (id == 0) {
    return new VXLString(u"");
  }
  QLMLinkedList* raw = nullptr;
  int returned = 0;
  int total = 0;
  if (v->GetPropertyValueListGroupBy(id, startingIndex, requestedCount, &raw, &returned, &total) != 0) {
    // The list pointer can be set even though the query reported an error, so it is released here
    // before the early return.
    if (raw != nullptr) {
      raw->freeThis();
    }
    return new VXLString(u"");
  }
  ValueList list(raw);
  if (numberReturned != nullptr) {
    *numberReturned = returned;
  }
  if (totalMatches != nullptr) {
    *totalMatches = total;
  }
  return JoinValues(list.get());
}

// Runs the query of GetGroupingValues with a property id that Veltroy already holds, so no name
// lookup is needed. If the query leaves the list null, JoinValues turns that into an empty string.
VXLString* PresenterWrapper::GetTakeOutGroupNames() {
  Veltroy* v = Veltroy::GetInstance();
  QLMLinkedList* raw = nullptr;
  int returned = 0;
  int total = 0;
  v->GetPropertyValueListGroupBy(v->takeOutGroupPropertyId, 0, 0, &raw, &returned, &total);
  ValueList list(raw);
  return JoinValues(list.get());
}

// ---- index conversions ----

int PresenterWrapper::GetObjectIDFromIndex(int view, int index, VXLLinkedList** out) {
  char* raw = nullptr;
  // Evaluation stops at a null out, so the lookup is not run and raw is still null in that case;
  // free accepts null, which lets one branch serve all three failures.
  if (out == nullptr || Veltroy::GetInstance()->Mirst_Item_GetOIDFromIndex(view, index, &raw) != 0 || raw == nullptr) {
    std::free(raw);
    return 1;
  }
  PresenterText id(raw);
  std::unique_ptr<VXLString> wide(FromUtf8(id.get()));
  // Checked before *out is assigned, so a failure leaves the caller's pointer untouched. On
  // success the caller gets a new list, which FreeCDSArgumentList releases together with its
  // arguments.
  if (!wide) {
    return 1;
  }
  *out = new VXLLinkedList();
  (*out)->Append(new CDSArgument(strings_->ObjectID->GetBuffer(), wide->GetBuffer()));
  return 0;
}

// Takes a row id where GetObjectIDFromIndex deals in object ids, and returns the index as decimal
// text, since action outputs are strings. *out is written only on success.
int PresenterWrapper::GetIndexFromRID(int view, int rid, VXLLinkedList** out) {
  int index = 0;
  if (out == nullptr || Veltroy::GetInstance()->Mirst_Item_GetIndexFromRID(view, rid, &index) != 0) {
    return 1;
  }
  VXLString text;
  text.Format(u"%d", index);
  *out = new VXLLinkedList();
  (*out)->Append(new CDSArgument(strings_->Index->GetBuffer(), text.GetBuffer()));
  return 0;
}

// ---- object updates ----

int PresenterWrapper::ResolveMirstInfoID() {
  // -1 marks an id that is not resolved yet. The lookup result is kept in the member, so later
  // calls skip the query; as long as the member stays -1, each call tries again.
  if (mirstInfoId_ == -1) {
    Veltroy* v = Veltroy::GetInstance();
    v->GetPropInfoIDByName(v->nsVendorId, v->objectPropertyClassId, "mirstInfo", &mirstInfoId_);
  }
  return mirstInfoId_;
}

// Changes the value if the property set already has an entry for this property and adds a new
// entry otherwise, so callers need not know which case applies. Returns 0 on success and 1 on
// failure.
int PresenterWrapper::SetPropertyValue(int propSetId, int propInfoId, const char* value) {
  Veltroy* v = Veltroy::GetInstance();
  QLMLinkedList* raw = nullptr;
  if (v->GetPropList(propSetId, propInfoId, &raw) == 0 && raw != nullptr) {
    ValueList entry(raw);
    // The int value of a list entry is the id of the stored property, which is what ModProp
    // expects. Only the first entry is changed.
    return v->ModProp(entry->getIntValue(), value) == 0 ? 0 : 1;
  }
  if (raw != nullptr) {
    raw->freeThis();
  }
  auto* head = new Property(0, nullptr, 0, nullptr, 0);
  head->setId(propSetId);
  auto* node = new Property(propInfoId, value, 0, head, 0);
  int rc = v->AddNewProperty(node, propSetId);
  head->freeThis();
  return rc == 0 ? 0 : 1;
}

// Accepts folder object ids and view item ids. All lookups come before the first write, so an
// unknown id returns 1 with nothing changed.
int PresenterWrapper::SetPreference(const VXLString* objectId, int preference) {
  Utf8Text id = ToUtf8Text(objectId);
  if (!id) {
    return 1;
  }
  Veltroy* v = Veltroy::GetInstance();
  int propSet = 0;
  int orid = 0;
  // A view item id has no property set under its own name, so it is first turned into a row id and
  // the property set is looked up by that row.
  if (v->GetObjectPropID(id.get(), &propSet) != 0) {
    int viewRow = 0;
    if (v->Mirst_Item_GetRID(id.get(), &viewRow) != 0 || v->GetObjectPropID(viewRow, &propSet) != 0) {
      return 1;
    }
  }
  if (RowIdOf(v, id.get(), &orid) != 0) {
    return 1;
  }
  int resId = 0;
  QLMLinkedList* objects = nullptr;
  // The list itself is not read afterwards; the query acts as a precondition, and its failure ends
  // the update before anything is written.
  if (v->GetObjectResID(orid, &resId) != 0 || v->GetObjListByRes(resId, &objects) != 0) {
    if (objects != nullptr) {
      objects->freeThis();
    }
    return 1;
  }
  ValueList owned(objects);
  char number[16];
  std::snprintf(number, sizeof number, "%d", preference);
  if (SetPropertyValue(propSet, preferenceId_, number) != 0) {
    return 1;
  }
  v->SetPreference(orid, preference);
  // Comes after both writes; run earlier, the reset would take place while the old preference was
  // still stored.
  v->ResetObjectXMLAll(orid);
  return 0;
}

// Replaces the BM= entry inside the comma-separated mirstInfo property and keeps the other entries
// in their order. With position 30, "A=1,BM=5,C=2" becomes "A=1,BM=30,C=2". The first argument is
// ignored.
int PresenterWrapper::SetBookmark(int, int rid, const VXLString* objectId, int position) {
  Veltroy* v = Veltroy::GetInstance();
  Utf8Text id = ToUtf8Text(objectId);
  int propSet = 0;
  int orid = rid;
  // The row id has priority. The object id is consulted only if the row has no property set, and
  // then orid is replaced too, so that the reset at the end hits the row that was really changed.
  if (v->GetObjectPropID(rid, &propSet) != 0) {
    if (!id || v->GetObjectPropID(id.get(), &propSet) != 0 || v->GetORIDByOID(id.get(), &orid) != 0) {
      return 1;
    }
  }
  int mirst = ResolveMirstInfoID();
  QLMLinkedList* raw = nullptr;
  if (mirst == -1 || v->GetPropList(propSet, mirst, &raw) != 0 || raw == nullptr) {
    if (raw != nullptr) {
      raw->freeThis();
    }
    return 1;
  }
  ValueList entry(raw);
  std::string old = entry->getStrValue() != nullptr ? entry->getStrValue() : "";
  std::string updated;
  updated.reserve(1024);
  size_t start = 0;
  // The bound is <= because a trailing comma leaves start equal to the size, where substr still
  // yields an empty token. Empty tokens are dropped, so ",A=1,,BM=5," comes out without stray
  // commas.
  while (start <= old.size()) {
    size_t comma = old.find(',', start);
    std::string token = old.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!token.empty()) {
      if (!updated.empty()) {
        updated.push_back(',');
      }
      updated += token.find("BM=") != std::string::npos ? "BM=" + std::to_string(position) : token;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  v->ModProp(entry->getIntValue(), updated.c_str());
  v->ResetObjectXMLAll(orid);
  return 0;
}

// Records a playback: stores the current local time as the last playback time and raises the play
// count by one. Every lookup must succeed before the first write.
int PresenterWrapper::SetPlayed(const VXLString* objectId) {
  Utf8Text id = ToUtf8Text(objectId);
  if (!id) {
    return 1;
  }
  Veltroy* v = Veltroy::GetInstance();
  int propSet = 0;
  int orid = 0;
  int resId = 0;
  QLMLinkedList* objects = nullptr;
  if (v->GetObjectPropID(id.get(), &propSet) != 0 || v->GetORIDByOID(id.get(), &orid) != 0 ||
      v->GetObjectResID(id.get(), &resId) != 0 || v->GetObjListByRes(resId, &objects) != 0) {
    if (objects != nullptr) {
      objects->freeThis();
    }
    return 1;
  }
  ValueList owned(objects);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[80];
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets: year 124 and month 2 print
  // as 2024-03. The text carries local time without a zone suffix.
  std::snprintf(when, sizeof when, "%4d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  SetPropertyValue(propSet, lastPlaybackTimeId_, when);
  v->SetPlayTime(orid, when);
  QLMLinkedList* raw = nullptr;
  if (v->GetPropList(propSet, playbackCountId_, &raw) == 0 && raw != nullptr) {
    ValueList entry(raw);
    // A missing value counts as 0, so the first playback stores 1 and a stored "4" becomes 5. The
    // same number goes to the property and to the object row, which keeps the two in step.
    long count = std::strtol(entry->getStrValue() != nullptr ? entry->getStrValue() : "0", nullptr, 10) + 1;
    char text[24];
    std::snprintf(text, sizeof text, "%ld", count);
    v->ModProp(entry->getIntValue(), text);
    v->SetPlayCount(orid, static_cast<int>(count));
  } else if (raw != nullptr) {
    raw->freeThis();
  }
  v->ResetObjectXMLAll(orid);
  return 0;
}

int PresenterWrapper::UpdateObject(const VXLString* objectId, const VXLString* currentTagValue,
                                   const VXLString* newTagValue) {
  Utf8Text id = ToUtf8Text(objectId);
  Utf8Text current = ToUtf8Text(currentTagValue);
  Utf8Text next = ToUtf8Text(newTagValue);
  return Veltroy::GetInstance()->UpdateObject(id.get(), current.get(), next.get()) == 0 ? 1 : 0;
}

// Deletes by resource, not by object row: the object leads to its resource, whose provider id and
// path then select the contents to delete. Any lookup that fails returns 1 before the deletion.
int PresenterWrapper::DestroyObject(const VXLString* objectId) {
  Utf8Text id = ToUtf8Text(objectId);
  if (!id) {
    return 1;
  }
  Veltroy* v = Veltroy::GetInstance();
  int orid = 0;
  QLMObject* rawObject = nullptr;
  if (v->GetORIDByOID(id.get(), &orid) != 0 || v->BrowseMetadata(orid, "*", &rawObject) != 0 || rawObject == nullptr) {
    return 1;
  }
  std::unique_ptr<QLMObject, ObjectDeleter> object(rawObject);
  // Objects flagged as restricted are refused here, before their resource is even looked up.
  if (object->getRestricted() != 0) {
    return 1;
  }
  Res* rawRes = nullptr;
  if (v->GetResByID(object->getResID(), &rawRes) != 0 || rawRes == nullptr) {
    return 1;
  }
  std::unique_ptr<Res, VendorResDeleter> res(rawRes);
  return v->DelContentsByURL(res->GetProviderID(), res->GetPath()) == 0 ? 0 : 1;
}

// ---- notifications ----

VXLString* PresenterWrapper::GetLocusXmlUrl(const VXLString* urlBase) {
  Utf8Text base = ToUtf8Text(urlBase);
  void* reply = nullptr;
  vxl_events::Publish<vxl_events::UserEvent::kLocus>(Veltroy::GetInstance(), base.get(), &reply);
  // Without a reply the caller gets null, not the bare base URL. With one, the converted reply is
  // appended to a copy of urlBase that the caller owns.
  if (reply == nullptr) {
    return nullptr;
  }
  PresenterText owned(static_cast<char*>(reply));
  std::unique_ptr<VXLString> tail(FromUtf8(owned.get()));
  auto* url = new VXLString(urlBase);
  if (tail) {
    url->Append(tail.get());
  }
  return url;
}

int PresenterWrapper::NotifyBackupStart(const char* address, int deviceType, int numberOfContents,
                                        const VXLString* elements) {
  return PublishStart<vxl_events::UserEvent::kBackupStart>(address, deviceType, numberOfContents, elements);
}

int PresenterWrapper::NotifyBackupDone(const char* address, int deviceType, int off) {
  return PublishDone<vxl_events::UserEvent::kBackupDone>(address, deviceType, off);
}

int PresenterWrapper::NotifyDownloadStart(const char* address, int deviceType, int numberOfContents,
                                          const VXLString* elements) {
  return PublishStart<vxl_events::UserEvent::kDownloadStart>(address, deviceType, numberOfContents, elements);
}

int PresenterWrapper::NotifyDownloadDone(const char* address, int deviceType, int off) {
  return PublishDone<vxl_events::UserEvent::kDownloadDone>(address, deviceType, off);
}

// a and b have to outlive the Publish call, because the notice only borrows their buffers.
int PresenterWrapper::NotifyWakeupStart(const VXLString* systemTime, const VXLString* wakeupTime) {
  Utf8Text a = ToUtf8Text(systemTime);
  Utf8Text b = ToUtf8Text(wakeupTime);
  DMSWakeupNotice notice{a.get(), b.get()};
  return vxl_events::Publish<vxl_events::UserEvent::kWakeupStart>(Veltroy::GetInstance(), &notice);
}
