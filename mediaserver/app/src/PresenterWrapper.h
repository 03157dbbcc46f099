// The one road from the ContentDirectory application and the streaming and upload server to the
// presenter (Veltroy): Browse/Search/semantic lists into Result/NumberReturned/TotalMatches/
// UpdateID, resource look-ups by request path, feature lists, vendor updates and notifications.
//
// Results are 0 for success unless stated; 1 is an internal failure (the handlers answer 501);
// 701, 708 and 709 are the presenter's "no such object", "bad SearchCriteria" and "bad
// SortCriteria", passed on so the control point gets the UPnP answer. An output list
// (VXLLinkedList of CDSArgument) is handed out only with result 0 and then belongs to the caller
// (FreeCDSArgumentList); a list answer (CDSListAnswer) is filled only with result 0. Every text handed out is a new
// VXLString the caller deletes.
//
// Thread-safe: the operations keep no state of their own per request; the presenter serialises
// its data. GetInstance/DestroyInstance are made at application start-up and tear-down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <presenter/Veltroy.h>
#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class CDSHelper;
class DMSAppActionInfo;

// The argument record of Browse, Search and X_GetSemanticList. Setters take ownership of the
// string they are given; the destructor frees every text.
class CDSRequestArgs {
 public:
  CDSRequestArgs() = default;
  ~CDSRequestArgs();
  CDSRequestArgs(const CDSRequestArgs&) = delete;
  CDSRequestArgs& operator=(const CDSRequestArgs&) = delete;

  int GetRequestedCount() const { return requestedCount_; }
  void SetRequestedCount(int v) { requestedCount_ = v; }
  int GetStartingIndex() const { return startingIndex_; }
  void SetStartingIndex(int v) { startingIndex_ = v; }
  VXLString* GetFilter() const { return filter_; }
  void SetFilter(VXLString* s);
  VXLString* GetObjectID() const { return objectId_; }  // Browse object id or Search container id
  void SetObjectID(VXLString* s);
  VXLString* GetBrowseFlag() const { return browseFlag_; }
  void SetBrowseFlag(VXLString* s);
  VXLString* GetSortCriteria() const { return sortCriteria_; }
  void SetSortCriteria(VXLString* s);
  VXLString* GetSearchCriteria() const { return searchCriteria_; }  // or the semantic query
  void SetSearchCriteria(VXLString* s);
  VXLString* GetURLBase() const { return urlBase_; }  // "http://" address ":" streaming port
  void SetURLBase(VXLString* s);

 private:
  int requestedCount_ = 0;
  int startingIndex_ = 0;
  VXLString* filter_ = nullptr;
  VXLString* objectId_ = nullptr;
  VXLString* browseFlag_ = nullptr;
  VXLString* sortCriteria_ = nullptr;
  VXLString* searchCriteria_ = nullptr;
  VXLString* urlBase_ = nullptr;
};

// The records the backup, download and wake-up notifications hand to the presenter's
// user-defined observers (events 1001/1006, 1002/1007 and 1008); texts are UTF-8, valid during
// the call.
struct DMSTransferStartNotice {
  const char* address;
  int32_t deviceType;
  int32_t numberOfContents;
  const char* elements;  // null when not given
};
struct DMSTransferDoneNotice {
  const char* address;
  int32_t deviceType;
  int32_t reserved;  // 0
  int32_t off;
};
struct DMSWakeupNotice {
  const char* systemTime;
  const char* wakeupTime;
};

// The outputs of a list action. The Result stays UTF-8 from the presenter to the socket: it is
// the bulk of every Browse and Search answer, and the presenter has already escaped it for the
// SOAP body.
struct CDSListAnswer {
  std::string result;
  // Or, when the presenter's text needs no repair, the Result in three parts (DIDL-Lite head, the
  // presenter's objects, tail), the middle one in the presenter's answer that `kept` holds: the
  // bulk of the answer is then not copied once more on its way to the body.
  std::shared_ptr<const void> kept;
  std::string_view parts[3];
  int numberReturned = 0;
  int totalMatches = 0;
  int updateId = 0;
};

class PresenterWrapper final : public QLMCreateObservable, public QLMUpdateObservable, public QLMDeleteObservable {
 public:
  static PresenterWrapper* GetInstance();
  static void DestroyInstance();

  // ---- lists (Browse, Search, X_GetSemanticList) ----
  int BrowseDirectChildren(CDSRequestArgs* request, CDSListAnswer* out);  // 0, 701, 709, 1
  int BrowseMetadata(CDSRequestArgs* request, CDSListAnswer* out);        // 0, 701, 1
  int Search(CDSRequestArgs* request, CDSListAnswer* out);                // 0, 701, 708, 709, 1
  int GetSemanticList(CDSRequestArgs* request, CDSListAnswer* out);       // 0, 701, 708, 1

  int GetSystemUpdateID();  // -1 when the presenter fails
  uint64_t GetServiceResetToken();
  int SendSystemUpdateIDEvent();  // 1

  // The streaming and upload server's resource look-ups (GetResourcePathByURL,
  // GetResourcePathByID, GetResourceDlnaFeatures, GetResourceDuration, ParseMarkedURL) live with
  // that server, in UTF-8: dmstransfer/ResourceLookup.h and dmstransfer/RequestUri.h.
  static char* ToUtf8(const VXLString* text);  // new[] zero-filled UTF-8 (delete[]), null for null

  // ---- feature lists and vendor lists ----
  VXLString* GetFeatureList();
  VXLString* GetClientFeatureList(const VXLString* urlBase);
  VXLString* GetGroupingCapabilities();
  VXLString* GetSemanticQueryCapabilities();
  VXLString* GetGroupingValues(const VXLString* property, int startingIndex, int requestedCount, int* numberReturned,
                               int* totalMatches);
  VXLString* GetTakeOutGroupNames();
  int GetObjectIDFromIndex(int view, int index, VXLLinkedList** out);  // 0 ("ObjectID") or 1
  int GetIndexFromRID(int view, int rid, VXLLinkedList** out);         // 0 ("Index") or 1

  // ---- object updates ----
  int SetPreference(const VXLString* objectId, int preference);
  int SetBookmark(int categoryType, int rid, const VXLString* objectId, int position);
  int SetPlayed(const VXLString* objectId);
  int UpdateObject(const VXLString* objectId, const VXLString* currentTagValue, const VXLString* newTagValue);
  int DestroyObject(const VXLString* objectId);
  // CreateObject of an upload item: "ObjectID" and "Result" into *out on 0.
  int CreateObject(const VXLString* containerId, const VXLString* elements, DMSAppActionInfo* info,
                   VXLLinkedList** out);

  // ---- notifications to the presenter's user-defined observers (presenter's result) ----
  VXLString* GetLocusXmlUrl(const VXLString* urlBase);
  int NotifyBackupStart(const char* address, int deviceType, int numberOfContents, const VXLString* elements);
  int NotifyBackupDone(const char* address, int deviceType, int off);
  int NotifyDownloadStart(const char* address, int deviceType, int numberOfContents, const VXLString* elements);
  int NotifyDownloadDone(const char* address, int deviceType, int off);
  int NotifyWakeupStart(const VXLString* systemTime, const VXLString* wakeupTime);

  // ---- ids the upload code reads ----
  int GetImportProviderID() const { return importProviderId_; }
  int GetUploadedSizePropertyID() const { return uploadedSizeId_; }
  int GetDatePropertyID() const { return dateId_; }

  // The observers: registered so the presenter knows the adapter; they keep nothing.
  void OnObjectCreated(int code, QLMObject* object) override;
  int OnObjectUpdated(int status, const char* objectId, int propertyId, const char* oldValue,
                      const char* newValue) override;
  void OnObjectDeleted(int code, QLMObject* object) override;

  PresenterWrapper(const PresenterWrapper&) = delete;
  PresenterWrapper& operator=(const PresenterWrapper&) = delete;

 private:
  PresenterWrapper();
  ~PresenterWrapper();
  int ListAnswer(int result, BrowseArgOUT* answer, CDSListAnswer* out);
  // The same for an answer the caller gives up: its text may be kept in `out`.
  int ListAnswer(int result, std::unique_ptr<BrowseArgOUT, void (*)(BrowseArgOUT*)> answer, CDSListAnswer* out);
  int ResolveMirstInfoID();
  int SetPropertyValue(int propSetId, int propInfoId, const char* value);

  QLMProvider* importProvider_ = nullptr;
  int importProviderId_ = 0;
  int mirstInfoId_ = -1;
  int uploadedSizeId_ = 0;
  int dateId_ = 0;
  int lastPlaybackTimeId_ = 0;
  int playbackCountId_ = 0;
  int preferenceId_ = 0;
  std::string didlHead_;  // escaped for the SOAP body, UTF-8
  std::string didlTail_;
  CDSHelper* strings_ = nullptr;
};
