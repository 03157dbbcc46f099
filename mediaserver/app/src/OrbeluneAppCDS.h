// The ContentDirectory application: takes each action from the router, queues it to a
// controller thread that hands it to one of five workers (or, on an idle server, has the socket
// thread that read it run it), dispatches it by name and answers it exactly once with a
// response or a UPnP fault.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <presenter/Veltroy.h>
#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class CDSHelper;
class SOAPAppMessage;
struct CDSListAnswer;

class DMSAppActionInfo {
 public:
  DMSAppActionInfo(int profileId, int actionId, const VXLString* serviceType, const VXLString* actionName,
                   const VXLString* cpAddress, VXLLinkedList* arguments);
  ~DMSAppActionInfo();
  DMSAppActionInfo(const DMSAppActionInfo&) = delete;
  DMSAppActionInfo& operator=(const DMSAppActionInfo&) = delete;
  int GetProfileID() const { return profileId_; }
  int GetActionID() const { return actionId_; }
  VXLString* GetServiceType() const { return serviceType_; }
  VXLLinkedList* GetArgumentList() const { return arguments_; }  // CDSArgument entries
  VXLString* GetActionName() const { return actionName_; }
  VXLString* GetIPAddress() const { return cpAddress_; }
  // Takes the stack's action notice; ReadNotice, on the worker, moves its arguments (parsing
  // the SOAP body) into the argument list and frees it.
  void AdoptNotice(VXLList* notice) { notice_ = notice; }
  void ReadNotice();

 private:
  int profileId_;
  int actionId_;
  VXLString* serviceType_;
  VXLLinkedList* arguments_;
  VXLString* actionName_;
  VXLString* cpAddress_;
  VXLList* notice_ = nullptr;
};

class OrbeluneAppCDSCommandResponseInterface {
 public:
  virtual int NotifyCommandResponse(int result, DMSAppActionInfo* info, VXLLinkedList* outputs) = 0;

 protected:
  ~OrbeluneAppCDSCommandResponseInterface() = default;
};

class OrbeluneAppCDS final : public OrbeluneAppCDSCommandResponseInterface, public QLMUserDefinedObservable {
 public:
  static constexpr int kWorkers = 5;
  static constexpr int kActionMessage = 1027;

  static OrbeluneAppCDS* GetInstance();
  // Stops taking actions, lets running handlers finish, then frees everything. 1.
  static int DestroyInstance();

  // Entry of the router; takes and frees the action request list.
  int HandleCDSActionRequest(int profileId, int actionId, VXLList* list);
  // Entry for the stack's notice, taken whole: its arguments are read on the worker.
  int HandleCDSNotice(int profileId, int actionId, VXLList* notice);
  // Takes the argument list (CDSArgument entries).
  void ProcessHTTPSOAPRequest(int profileId, int actionId, const VXLString* actionName, const VXLString* cpAddress,
                              VXLLinkedList* arguments);
  int NotifyCommandResponse(int result, DMSAppActionInfo* info, VXLLinkedList* outputs) override;
  // As NotifyCommandResponse, with the four outputs of a list answer (Browse, Search, semantic
  // lists), whose Result goes into the body as UTF-8 without conversions.
  int NotifyListResponse(int result, DMSAppActionInfo* info, const CDSListAnswer& answer);
  int SendErrorResponse(int profileId, int actionId, const VXLString* serviceType, int errorCode);
  // Formerly __GetControlPointAddress.
  int GetControlPointAddress(DMSAppActionInfo* info, VXLString** address, int* deviceType);
  // Event 5001 of the device stack: the device's friendly name, UDN and device id. 0.
  int OnUserDefinedEvent(int code, void* data, void** outData) override;

 private:
  OrbeluneAppCDS();
  ~OrbeluneAppCDS();
  void Start();
  void Stop();
  void ActionThreadController();
  // A free worker takes the record at once when nothing is queued ahead; else it is queued.
  void Enqueue(DMSAppActionInfo* record);
  // Gives the record to a free worker: false when none is free (or the workers stop).
  bool HandToFreeWorker(DMSAppActionInfo* record);
  // When no worker is busy, the socket thread that read a request that only reads the store
  // (Browse, Search, the capabilities, the update id, the feature list) answers it once the stack
  // is done with the request (GPRunAfterNotice): an idle server then wakes no other thread.
  // False when not taken.
  bool AnswerOnSocketThread(DMSAppActionInfo* record);
  void RunOnSocketThread(DMSAppActionInfo* record);
  void EndOnSocketThread();
  // A free worker takes the record (table lock held): its index, or -1 when all are busy. The
  // caller wakes it once the lock is released.
  int AssignToFreeWorker(DMSAppActionInfo* record);
  void ActionThreadCallback(int index);
  void DispatchAction(DMSAppActionInfo* info);                                   // formerly __DispatchAction
  int SendResponsePacket(int profileId, int actionId, SOAPAppMessage* message);  // formerly __SendResponsePacket
  // The common steps of the two Notify calls; `generate` writes the success body.
  template <class Generate>
  int Answer(int result, DMSAppActionInfo* info, Generate generate);

  // Handlers.
  void OnGetSearchCapabilities(DMSAppActionInfo* info);  // formerly __GetSearchCapabilities
  void OnGetSortCapabilities(DMSAppActionInfo* info);    // formerly __GetSortCapabilities
  void AnswerStateVariable(DMSAppActionInfo* info, const VXLString* variable, const VXLString* argument);
  void RefuseNotImplemented(DMSAppActionInfo* info);

  // Browse, Search and the semantic lists (CDSListActions.cpp).
  void OnBrowse(DMSAppActionInfo* info);             // formerly __Browse
  void OnSearch(DMSAppActionInfo* info);             // formerly __Search
  void OnX_GetSemanticList(DMSAppActionInfo* info);  // formerly __X_GetSemanticList
  // The other actions (CDSObjectActions.cpp).
  void OnGetServiceResetToken(DMSAppActionInfo* info);            // formerly __GetServiceResetToken
  void OnGetSystemUpdateID(DMSAppActionInfo* info);               // formerly __GetSystemUpdateID
  void OnX_GetSemanticQueryCapabilities(DMSAppActionInfo* info);  // formerly __X_GetSemanticQueryCapabilities
  void OnX_GetGroupingCapabilities(DMSAppActionInfo* info);       // formerly __X_GetGroupingCapabilities
  void OnX_GetTakeOutGroupNames(DMSAppActionInfo* info);          // formerly __X_GetTakeOutGroupNames
  void OnX_GetFeatureList(DMSAppActionInfo* info);                // formerly __X_GetFeatureList
  void OnGetFeatureList(DMSAppActionInfo* info);                  // formerly __GetFeatureList
  void OnX_GetLocusXmlUrl(DMSAppActionInfo* info);                // formerly __X_GetLocusXmlUrl
  void OnX_SetXALPreference(DMSAppActionInfo* info);              // formerly __X_SetXALPreference
  void OnX_SetBookmark(DMSAppActionInfo* info);                   // formerly __X_SetBookmark
  void OnX_SetPlayed(DMSAppActionInfo* info);                     // formerly __X_SetPlayed
  void OnUpdateObject(DMSAppActionInfo* info);                    // formerly __UpdateObject
  void OnDestroyObject(DMSAppActionInfo* info);                   // formerly __DestroyObject
  void OnX_GetIndexFromRID(DMSAppActionInfo* info);               // formerly __X_GetIndexFromRID
  void OnX_GetObjectIDfromIndex(DMSAppActionInfo* info);          // formerly __X_GetObjectIDfromIndex
  void OnX_BACKUP_START(DMSAppActionInfo* info);                  // formerly __X_BACKUP_START
  void OnX_BACKUP_DONE(DMSAppActionInfo* info);                   // formerly __X_BACKUP_DONE
  void OnX_DOWNLOAD_START(DMSAppActionInfo* info);                // formerly __X_DOWNLOAD_START
  void OnX_DOWNLOAD_DONE(DMSAppActionInfo* info);                 // formerly __X_DOWNLOAD_DONE
  void OnX_WAKEUP_START(DMSAppActionInfo* info);                  // formerly __X_WAKEUP_START
  void OnX_GetGroupingValues(DMSAppActionInfo* info);             // formerly __X_GetGroupingValues
  void OnCreateObject(DMSAppActionInfo* info);                    // formerly __CreateObject
  // Answers with one text output, or 501 when there is no text.
  void AnswerText(DMSAppActionInfo* info, VXLString* text, const VXLChar* name, bool escape);
  void TransferNotice(DMSAppActionInfo* info, bool backup, bool start);

  struct Worker {
    std::thread thread;
    bool free = true;
    DMSAppActionInfo* record = nullptr;
    std::condition_variable wake;
  };

  std::mutex appMutex_;  // guards the identity texts
  VXLString* friendlyName_ = nullptr;
  VXLString* udn_ = nullptr;
  VXLString* deviceId_ = nullptr;
  VXLString serviceType_;
  VXLString versionedServiceType_;  // the namespace of answers, as ConnectionManager's carry it
  CDSHelper* strings_;

  // Message queue of the controller: records in arrival order; null wakes it to stop.
  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<DMSAppActionInfo*> queue_;

  // Worker table; the controller waits on freeCv_ for "some worker is free" under the same
  // lock the workers free themselves under, so no wake-up can fall between check and wait.
  std::mutex tableMutex_;
  std::condition_variable freeCv_;
  Worker workers_[kWorkers];
  int onSocketThread_ = 0;  // answers taken by a socket thread and not yet sent (at most one)
  std::condition_variable socketThreadDone_;
  bool stop_ = false;
  std::thread controller_;
};

// Router entry 0: hands a ContentDirectory request to the application.
int DMSCDSActionRequest(int profileId, int actionId, VXLList* list);
// Notice entry: hands the stack's notice of a ContentDirectory action to the application.
int DMSCDSNoticeRequest(int profileId, int actionId, VXLList* notice);
