// Browse, Search and X_GetSemanticList: read and check the arguments into a CDSRequestArgs,
// add the URL base under which this control point reaches the media, and let the presenter
// adapter build the answer.
#include <memory>

#include <vxl/DMSApp.h>
#include <vxl/VXLConversion.h>

#include "CDSActionUtil.h"
#include "dmsapp/DMSAppHelper.h"
#include "PresenterWrapper.h"

using namespace dmsapp;

namespace {

constexpr int kMaxRequestedCount = 200;

enum class ListAction { kBrowse, kSearch, kSemantic };

// Argument names of each action, in the order of the slots below.
enum Slot { kRequestedCount, kStartingIndex, kFilter, kObjectId, kBrowseFlag, kSortCriteria, kCriteria };

// The argument's text, moved out of the request (which is freed once answered).
VXLString* Take(VXLString*& v) {
  VXLString* taken = v != nullptr ? v : new VXLString(u"");
  v = nullptr;
  return taken;
}

// 0 with the record filled; else the fault code. `seen` marks the slots that were given.
int ReadRequest(DMSAppActionInfo* info, ListAction action, CDSRequestArgs* request, bool* seen) {
  const int needed = action == ListAction::kSemantic ? 3 : 5;
  if (ArgumentCount(info) < needed) {
    return kInvalidArgs;
  }
  bool negative = false;
  auto take = [&](Slot slot, VXLString*& value) {
    seen[slot] = true;
    switch (slot) {
      case kRequestedCount: {
        int v = ReadInt(value);
        negative |= v < 0;
        request->SetRequestedCount(v == 0 || v > kMaxRequestedCount ? kMaxRequestedCount : v);
        break;
      }
      case kStartingIndex: {
        int v = ReadInt(value);
        negative |= v < 0;
        request->SetStartingIndex(v);
        break;
      }
      case kFilter:
        request->SetFilter(Take(value));
        break;
      case kObjectId:
        request->SetObjectID(Take(value));
        break;
      case kBrowseFlag:
        request->SetBrowseFlag(Take(value));
        break;
      case kSortCriteria:
        request->SetSortCriteria(Take(value));
        break;
      case kCriteria: {
        // The control point escaped the criteria for the SOAP body; the presenter reads them plain.
        VXLString copy(value);
        request->SetSearchCriteria(VXLConversion::DlnaUnescapeXmlValueCds(&copy));
        break;
      }
    }
    return true;
  };
  bool ok = false;
  switch (action) {
    case ListAction::kBrowse:
      ok = WalkArguments(info,
                         {u"RequestedCount", u"StartingIndex", u"Filter", u"ObjectID", u"BrowseFlag", u"SortCriteria"},
                         [&](int i, VXLString*& v) { return take(static_cast<Slot>(i), v); });
      break;
    case ListAction::kSearch: {
      static constexpr Slot kSlots[] = {kRequestedCount, kStartingIndex, kFilter, kObjectId, kSortCriteria, kCriteria};
      ok = WalkArguments(
          info, {u"RequestedCount", u"StartingIndex", u"Filter", u"ContainerID", u"SortCriteria", u"SearchCriteria"},
          [&](int i, VXLString*& v) { return take(kSlots[i], v); });
      break;
    }
    case ListAction::kSemantic: {
      static constexpr Slot kSlots[] = {kRequestedCount, kStartingIndex, kCriteria};
      ok = WalkArguments(info, {u"RequestedCount", u"StartingIndex", u"SemanticQueryRequest"},
                         [&](int i, VXLString*& v) { return take(kSlots[i], v); });
      break;
    }
  }
  // A negative index or count has no meaning in a list request: the control point gets 402
  // instead of a silently widened answer.
  if (!ok || negative) {
    return kInvalidArgs;
  }
  VXLString* base = nullptr;
  int rc = BuildURLBase(info, &base);
  if (rc != kOk) {
    return rc;
  }
  request->SetURLBase(base);
  return kOk;
}

}  // namespace

void OrbeluneAppCDS::OnBrowse(DMSAppActionInfo* info) {
  CDSRequestArgs request;
  bool seen[kCriteria + 1] = {};
  int rc = ReadRequest(info, ListAction::kBrowse, &request, seen);
  if (rc != kOk) {
    NotifyCommandResponse(rc, info, nullptr);
    return;
  }
  if (!seen[kObjectId]) {
    NotifyCommandResponse(kNoSuchObject, info, nullptr);
    return;
  }
  if (!seen[kFilter]) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  CDSListAnswer out;
  const VXLString* flag = request.GetBrowseFlag();
  PresenterWrapper* presenter = PresenterWrapper::GetInstance();
  if (flag != nullptr && flag->GetBuffer() != nullptr && flag->CompareNoCase(u"BrowseMetadata") == 0) {
    rc = presenter->BrowseMetadata(&request, &out);
  } else if (flag != nullptr && flag->GetBuffer() != nullptr && flag->CompareNoCase(u"BrowseDirectChildren") == 0) {
    rc = presenter->BrowseDirectChildren(&request, &out);
  } else {
    rc = kInvalidArgs;
  }
  NotifyListResponse(rc, info, out);
}

void OrbeluneAppCDS::OnSearch(DMSAppActionInfo* info) {
  CDSRequestArgs request;
  bool seen[kCriteria + 1] = {};
  int rc = ReadRequest(info, ListAction::kSearch, &request, seen);
  if (rc == kOk && !seen[kObjectId]) {
    rc = kNoSuchObject;
  } else if (rc == kOk && !seen[kFilter]) {
    rc = kInvalidArgs;
  }
  CDSListAnswer out;
  if (rc == kOk) {
    rc = PresenterWrapper::GetInstance()->Search(&request, &out);
  }
  NotifyListResponse(rc, info, out);
  DMSAppDebugOutput(u"[CDS:Search] %d,%d\n", request.GetStartingIndex(), request.GetRequestedCount());
}

void OrbeluneAppCDS::OnX_GetSemanticList(DMSAppActionInfo* info) {
  CDSRequestArgs request;
  bool seen[kCriteria + 1] = {};
  int rc = ReadRequest(info, ListAction::kSemantic, &request, seen);
  if (rc == kOk && !seen[kCriteria]) {
    rc = kNoSuchObject;
  }
  CDSListAnswer out;
  if (rc == kOk) {
    rc = PresenterWrapper::GetInstance()->GetSemanticList(&request, &out);
  }
  NotifyListResponse(rc, info, out);
  DMSAppDebugOutput(u"[CDS:__X_GetSemanticList] %d,%d\n", request.GetStartingIndex(), request.GetRequestedCount());
}
