/*
 * Answers ContentDirectory actions on a small pool of threads. A request becomes a
 * DMSAppActionInfo record, which Enqueue gives to the socket thread, to a free worker or to a
 * queue that the controller thread empties as workers come free. Whichever thread gets the record
 * passes it to DispatchAction, which finds the handler by action name and deletes the record
 * afterwards; handlers answer through Answer and SendResponsePacket. queueMutex_ guards the queue,
 * tableMutex_ guards the worker slots, stop_ and the socket thread count. Where both are held,
 * queueMutex_ is taken first, and new code has to keep that order.
 */
#include "OrbeluneAppCDS.h"
#include "presenter/UserEvents.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/GPInterface.h>

#include "dmsapp/DMSAppHelper.h"
#include "DMSAppRouting.h"
#include "DMSStrings.h"
#include "PresenterWrapper.h"
#include "SOAPApp.h"

namespace {

// Held through the whole first GetInstance, so two requests arriving together cannot build two
// instances.
std::mutex g_instanceMutex;
OrbeluneAppCDS* g_instance = nullptr;

// kOk and kFailed are internal results and are not sent as fault codes: Answer turns kFailed into
// 501. The others go out as UPnP error codes, except that Answer treats 721 as a result with a
// body.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kInvalidAction = 401;
constexpr int kInvalidArgs = 402;
constexpr int kActionFailed = 501;
constexpr int kNotImplemented = 602;
constexpr int kRestrictedSourceParent = 721;

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void DebugLine(const char* line) { DMSAppDebugPrint("%s\n", line); }

}  // namespace

// Makes its own string objects, because callers pass the addresses of locals that are gone before
// a worker runs. The argument list is not copied: the record takes it over and frees it.
DMSAppActionInfo::DMSAppActionInfo(int profileId, int actionId, const VXLString* serviceType,
                                   const VXLString* actionName, const VXLString* cpAddress, VXLLinkedList* arguments)
    : profileId_(profileId),
      actionId_(actionId),
      serviceType_(new VXLString(serviceType)),
      arguments_(arguments),
      actionName_(new VXLString(actionName)),
      cpAddress_(new VXLString(cpAddress)) {}

DMSAppActionInfo::~DMSAppActionInfo() {
  if (notice_ != nullptr) GPFreeActionNotification(notice_);  // dropped before a worker read it
  FreeCDSArgumentList(arguments_);
  delete serviceType_;
  delete actionName_;
  delete cpAddress_;
}

// Moves the arguments out of the stack's notice into the record. It runs on the thread that
// answers, so the thread that queued the request does not spend time on it. A record without a
// notice, or one already read, returns at once.
void DMSAppActionInfo::ReadNotice() {
  if (notice_ == nullptr) return;
  int count = 0;
  if (GPGetArgumentCount(notice_, &count) == 0) {
    for (int i = 0; i < count; ++i) {
      VXLChar* name = nullptr;
      VXLChar* value = nullptr;
      // An argument lacking a name or a value is left out, and the ones after it are still read.
      if (GPGetArgument(notice_, i, &name, &value) == 0 && name != nullptr && value != nullptr) {
        arguments_->Append(new CDSArgument(name, value));
      }
    }
  }
  // The pointer is cleared as the notice is freed, otherwise the destructor would free it a second
  // time.
  GPFreeActionNotification(std::exchange(notice_, nullptr));
}

// The service type is kept in two forms: the one without a version goes into faults and state
// variable lookups, the one ending in ":1" into successful answers.
OrbeluneAppCDS::OrbeluneAppCDS()
    : serviceType_(u"urn:schemas-upnp-org:service:ContentDirectory"),
      versionedServiceType_(u"urn:schemas-upnp-org:service:ContentDirectory:1"),
      strings_(CDSHelper::GetInstance()) {}

OrbeluneAppCDS::~OrbeluneAppCDS() {
  delete friendlyName_;
  delete udn_;
  delete deviceId_;
}

// Returns null when the name table is incomplete; nothing is kept then, so the next call tries
// again. The instance is published only after its threads have been started.
OrbeluneAppCDS* OrbeluneAppCDS::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) {
    auto* app = new OrbeluneAppCDS();
    if (!app->strings_->Complete()) {
      delete app;
      return nullptr;
    }
    // Created before the threads start, since handlers use it; DestroyInstance takes it down after
    // they have ended.
    PresenterWrapper::GetInstance();
    Veltroy::GetInstance()->RegisterUserDefinedObserver(app);
    app->Start();
    g_instance = app;
  }
  return g_instance;
}

// The pointer is taken out under the lock but the teardown runs outside it, so joining the threads
// does not block callers of GetInstance. Returns 1 whether or not there was an instance.
int OrbeluneAppCDS::DestroyInstance() {
  OrbeluneAppCDS* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    app = g_instance;
    g_instance = nullptr;
  }
  if (app != nullptr) {
    // Running handlers finish (and answer) before the adapter they use goes away.
    Veltroy::GetInstance()->UnregisterUserDefinedObserver(app);
    app->Stop();
    delete app;
    PresenterWrapper::DestroyInstance();
  }
  return 1;
}

void OrbeluneAppCDS::Start() {
  for (int i = 0; i < kWorkers; ++i) {
    // The index is captured by value because the loop variable changes while the new thread is
    // starting.
    workers_[i].thread = std::thread([this, i] { ActionThreadCallback(i); });
  }
  controller_ = std::thread([this] { ActionThreadController(); });
}

// Stops the controller first (so no new record reaches a worker), then the workers once their
// running handlers have answered. Records still queued are dropped unanswered.
void OrbeluneAppCDS::Stop() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A null record is the stop message. The controller's wait on the queue looks only at whether
    // it is empty, so setting stop_ alone would leave an idle controller asleep.
    queue_.push_back(nullptr);
  }
  queueCv_.notify_one();
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Set under tableMutex_ because the waits on freeCv_ and wake test it under that mutex; set
    // without it, a thread between its test and its sleep could miss the wake-up.
    stop_ = true;
  }
  freeCv_.notify_all();
  controller_.join();
  for (Worker& w : workers_) {
    w.wake.notify_all();
  }
  for (Worker& w : workers_) {
    w.thread.join();
  }
  {
    // An answer running on a socket thread uses this object to its end.
    std::unique_lock<std::mutex> lock(tableMutex_);
    socketThreadDone_.wait(lock, [this] { return onSocketThread_ == 0; });
  }
  // The queue may still hold the null stop message if the controller left while waiting for a
  // worker; deleting null does nothing.
  for (DMSAppActionInfo* record : queue_) {
    delete record;
  }
  queue_.clear();
}

// Takes over the list and reads it completely before returning, unlike HandleCDSNotice, which
// leaves the arguments for later. A node without data is skipped. The result is 0 even if the
// action later ends in a fault.
int OrbeluneAppCDS::HandleCDSActionRequest(int profileId, int actionId, VXLList* list) {
  VXLChar* name = nullptr;
  VXLChar* address = nullptr;
  DMSAppGetActionName(list, &name);
  DMSAppGetCPIPAddress(list, &address);
  VXLString actionName(name);  // no entry: a string without text, which matches no action
  VXLString cpAddress(address);
  auto* arguments = new VXLLinkedList();
  VXLList* node = nullptr;
  if (DMSAppGetArgumentNodes(list, &node) == 0) {
    for (; node != nullptr; node = VXLListGetNext(node)) {
      auto* pair = static_cast<GPNameValue*>(VXLListGetData(node));
      if (pair != nullptr) {
        arguments->Append(new CDSArgument(pair->name, pair->value));
      }
    }
  }
  // Destroyed only after the name, address and arguments have been read out of it.
  DMSAppDestroyActionList(list);
  ProcessHTTPSOAPRequest(profileId, actionId, &actionName, &cpAddress, arguments);
  return 0;
}

// Reads just the name and address, which are enough to choose a thread, and leaves the arguments
// in the notice for ReadNotice.
int OrbeluneAppCDS::HandleCDSNotice(int profileId, int actionId, VXLList* notice) {
  VXLChar* name = nullptr;
  VXLChar* address = nullptr;
  GPGetActionName(notice, &name);
  GPGetCPIPAddress(notice, &address);
  const VXLString actionName(name);
  const VXLString cpAddress(address);
  auto* record = new DMSAppActionInfo(profileId, actionId, &serviceType_, &actionName, &cpAddress, new VXLLinkedList());
  // From here the notice belongs to the record, and either ReadNotice or the record's destructor
  // frees it.
  record->AdoptNotice(notice);
  Enqueue(record);
  return 0;
}

// Takes over the argument list; the name and address stay with the caller.
void OrbeluneAppCDS::ProcessHTTPSOAPRequest(int profileId, int actionId, const VXLString* actionName,
                                            const VXLString* cpAddress, VXLLinkedList* arguments) {
  Enqueue(new DMSAppActionInfo(profileId, actionId, &serviceType_, actionName, cpAddress, arguments));
}

// Takes over the record. Once one of the two direct routes has accepted it, another thread may
// already have answered and deleted it, so it must not be touched again here.
void OrbeluneAppCDS::Enqueue(DMSAppActionInfo* record) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // An idle server answers on the socket thread that read the request; with nothing queued
    // ahead, a free worker takes the record at once: going through the controller would add a
    // second thread wake-up to every answer. Otherwise the controller hands it on in order as
    // workers come free.
    if (queue_.empty() && (AnswerOnSocketThread(record) || HandToFreeWorker(record))) {
      return;
    }
    queue_.push_back(record);  // message 1027 carrying the record
  }
  queueCv_.notify_one();
}

// Returns true when the socket thread has taken the record over; on false the caller still owns
// it. Names are compared without case, so "browse" may run here, while CreateObject goes to a
// worker.
bool OrbeluneAppCDS::AnswerOnSocketThread(DMSAppActionInfo* record) {
  // Only the actions that read the store and answer: while one runs, the socket thread serves
  // no other connection, so nothing that changes the library, waits on a peer or starts other
  // work may run there.
  const VXLString* name = record->GetActionName();
  // A record without a name goes to a worker, where DispatchAction answers it with 401.
  if (name == nullptr || name->GetBuffer() == nullptr) {
    return false;
  }
  bool reading = false;
  for (const VXLString* s : {strings_->Browse, strings_->Search, strings_->GetSearchCapabilities,
                             strings_->GetSortCapabilities, strings_->GetSystemUpdateID, strings_->GetServiceResetToken,
                             strings_->GetFeatureList, strings_->X_GetFeatureList}) {
    reading = reading || name->CompareNoCase(s) == 0;
  }
  if (!reading) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (stop_ || onSocketThread_ != 0) {
      return false;
    }
    for (const Worker& w : workers_) {
      // One busy worker is enough to refuse: with four of five free the record still goes to a
      // worker.
      if (!w.free) {
        return false;
      }
    }
    // Counted before the stack takes the job: a request read meanwhile by the other socket
    // thread goes to a worker, and Stop waits for the job.
    ++onSocketThread_;
  }
  if (GPRunAfterNotice([this, record] { RunOnSocketThread(record); })) {
    return true;
  }
  // The stack did not take the job, so the count is taken back, or Stop would wait for it forever.
  // This call locks tableMutex_ itself, which is why the block above has to be closed first.
  EndOnSocketThread();
  return false;
}

// Takes the same steps as a worker. EndOnSocketThread comes last, because Stop lets the object be
// deleted once the count is zero.
void OrbeluneAppCDS::RunOnSocketThread(DMSAppActionInfo* record) {
  record->ReadNotice();
  DispatchAction(record);
  vxl_events::Publish<vxl_events::UserEvent::kActionDone>(Veltroy::GetInstance());
  EndOnSocketThread();
}

void OrbeluneAppCDS::EndOnSocketThread() {
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    --onSocketThread_;
    // Read under the same lock as the decrement. Stop is the one waiter on this condition, so
    // without a stop there is nobody to notify.
    stopping = stop_;
  }
  if (stopping) {
    socketThreadDone_.notify_all();
  }
}

// The caller must hold tableMutex_ and wake the chosen worker afterwards. The lowest free slot is
// taken: with workers 0 and 1 busy it returns 2, and with all busy it returns -1 and changes
// nothing.
int OrbeluneAppCDS::AssignToFreeWorker(DMSAppActionInfo* record) {
  for (int i = 0; i < kWorkers; ++i) {
    if (workers_[i].free) {
      workers_[i].free = false;
      workers_[i].record = record;
      return i;
    }
  }
  return -1;
}

// Does not wait: with no free worker, or once stopping, it returns false and the record stays with
// the caller.
bool OrbeluneAppCDS::HandToFreeWorker(DMSAppActionInfo* record) {
  int chosen = -1;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Workers without a record leave their loop once stop_ is set, so no new one is handed over
    // from here.
    if (stop_) {
      return false;
    }
    chosen = AssignToFreeWorker(record);
  }
  // Woken after the table is unlocked: a worker woken under it would at once sleep again on it.
  if (chosen < 0) {
    return false;
  }
  workers_[chosen].wake.notify_one();
  return true;
}

// Moves one record at a time from the queue to a worker. It waits for a free worker without
// holding queueMutex_, so new requests can be queued meanwhile.
void OrbeluneAppCDS::ActionThreadController() {
  for (;;) {
    DMSAppActionInfo* record = nullptr;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCv_.wait(lock, [this] { return !queue_.empty(); });
      record = queue_.front();
      queue_.pop_front();
    }
    if (record == nullptr) {
      return;  // the stop message
    }
    std::unique_lock<std::mutex> lock(tableMutex_);
    int chosen = -1;
    // The test itself claims a worker, storing the record in its slot, so a slot seen free cannot
    // be taken by another thread before it is used. It tries the workers before stop_, so a value
    // of -1 afterwards means the wait ended because of the stop.
    freeCv_.wait(lock, [&] { return (chosen = AssignToFreeWorker(record)) >= 0 || stop_; });
    if (chosen < 0) {
      // This record has already left the queue, so Stop would not find it to free it.
      delete record;
      return;
    }
    lock.unlock();
    workers_[chosen].wake.notify_one();
  }
}

// A slot is busy from the moment a record is assigned until its handler has returned. The record
// pointer is cleared earlier, at pick-up, so a slot with no record and free false is one at work.
void OrbeluneAppCDS::ActionThreadCallback(int index) {
  Worker& self = workers_[index];
  for (;;) {
    DMSAppActionInfo* record = nullptr;
    {
      std::unique_lock<std::mutex> lock(tableMutex_);
      self.wake.wait(lock, [&] { return self.record != nullptr || stop_; });
      // stop_ ends the loop only when no record is waiting, so one already in the slot is still
      // answered.
      if (self.record == nullptr) {
        return;
      }
      record = self.record;
      self.record = nullptr;
    }
    record->ReadNotice();
    // The record is deleted in this call and must not be used after it.
    DispatchAction(record);
    vxl_events::Publish<vxl_events::UserEvent::kActionDone>(Veltroy::GetInstance());
    {
      std::lock_guard<std::mutex> lock(tableMutex_);
      // Set last, after the event has been published, so no record is assigned while this thread
      // is still busy with the previous one.
      self.free = true;
    }
    freeCv_.notify_one();
  }
}

// Takes over the record and deletes it once the handler returns, so a handler must not keep the
// pointer. Each handler sends its own answer; only names without a row are answered here.
void OrbeluneAppCDS::DispatchAction(DMSAppActionInfo* info) {
  if (info == nullptr) {
    DebugLine("Address of pAI is NULL ");
    return;
  }
  using Handler = void (OrbeluneAppCDS::*)(DMSAppActionInfo*);
  // The rows are searched in order and the first match wins. An action the server knows but does
  // not carry out still has a row, pointing to RefuseNotImplemented.
  const struct {
    const VXLString* name;
    Handler handler;
    const char* line;  // null: the handler writes its own
  } table[] = {
      {strings_->GetSearchCapabilities, &OrbeluneAppCDS::OnGetSearchCapabilities, "[CDS:GetSearchCapabilities]"},
      {strings_->GetSortCapabilities, &OrbeluneAppCDS::OnGetSortCapabilities, "[CDS:GetSortCapabilities]"},
      {strings_->GetServiceResetToken, &OrbeluneAppCDS::OnGetServiceResetToken, "[CDS:GetServiceResetToken]"},
      {strings_->GetSystemUpdateID, &OrbeluneAppCDS::OnGetSystemUpdateID, "[CDS:GetSystemUpdateID]"},
      {strings_->Browse, &OrbeluneAppCDS::OnBrowse, "[CDS:Browse]"},
      {strings_->X_GetSemanticList, &OrbeluneAppCDS::OnX_GetSemanticList, "[CDS:X_GetSemanticList]"},
      {strings_->X_GetSemanticQueryCapabilities, &OrbeluneAppCDS::OnX_GetSemanticQueryCapabilities,
       "[CDS:X_GetSemanticQueryCapabilities]"},
      {strings_->Search, &OrbeluneAppCDS::OnSearch, nullptr},
      {strings_->CreateObject, &OrbeluneAppCDS::OnCreateObject, "[CDS:CreateObject]"},
      {strings_->ImportResource, &OrbeluneAppCDS::RefuseNotImplemented, "[CDS:ImportResource]"},
      {strings_->ExportResource, &OrbeluneAppCDS::RefuseNotImplemented, "[CDS:ExportResource]"},
      {strings_->DestroyObject, &OrbeluneAppCDS::OnDestroyObject, "[CDS:DestroyObject]"},
      {strings_->UpdateObject, &OrbeluneAppCDS::OnUpdateObject, "[CDS:UpdateObject]"},
      {strings_->StopTransferResource, &OrbeluneAppCDS::RefuseNotImplemented, "[CDS:StopTransferResource]"},
      {strings_->GetTransferProgress, &OrbeluneAppCDS::RefuseNotImplemented, "[CDS:GetTransferProgress]"},
      {strings_->X_GetFeatureList, &OrbeluneAppCDS::OnX_GetFeatureList, "[CDS:X_GetFeatureList]"},
      {strings_->GetFeatureList, &OrbeluneAppCDS::OnGetFeatureList, "[CDS:GetFeatureList]"},
      {strings_->X_GetIndexFromRID, &OrbeluneAppCDS::OnX_GetIndexFromRID, "[CDS:X_GetIndexFromRID]"},
      {strings_->X_GetObjectIDfromIndex, &OrbeluneAppCDS::OnX_GetObjectIDfromIndex, "[CDS:X_GetObjectIDfromIndex]"},
      {strings_->X_SetBookmark, &OrbeluneAppCDS::OnX_SetBookmark, "[CDS:X_SetBookmark]"},
      {strings_->X_SetPlayed, &OrbeluneAppCDS::OnX_SetPlayed, "[CDS:X_SetPlayed]"},
      {strings_->X_SetXALPreference, &OrbeluneAppCDS::OnX_SetXALPreference, "[CDS:X_SetPreference]"},
      {strings_->X_BACKUP_START, &OrbeluneAppCDS::OnX_BACKUP_START, "[CDS:X_BACKUP_START]"},
      {strings_->X_BACKUP_DONE, &OrbeluneAppCDS::OnX_BACKUP_DONE, "[CDS:X_BACKUP_DONE]"},
      {strings_->X_DOWNLOAD_START, &OrbeluneAppCDS::OnX_DOWNLOAD_START, "[CDS:X_DOWNLOAD_START]"},
      {strings_->X_DOWNLOAD_DONE, &OrbeluneAppCDS::OnX_DOWNLOAD_DONE, "[CDS:X_DOWNLAOD_DONE]"},
      {strings_->X_WAKEUP_START, &OrbeluneAppCDS::OnX_WAKEUP_START, "[CDS:X_WAKEUP_START]"},
      {strings_->X_GetLocusXmlUrl, &OrbeluneAppCDS::OnX_GetLocusXmlUrl, "[CDS:X_GetLocusXmlUrl]"},
      {strings_->X_GetTakeOutGroupNames, &OrbeluneAppCDS::OnX_GetTakeOutGroupNames, "[CDS:X_GetTakeOutGroupNames]"},
      {strings_->X_GetGroupingValues, &OrbeluneAppCDS::OnX_GetGroupingValues, "[CDS:X_GetGroupingValues]"},
      {strings_->X_GetGroupingCapabilities, &OrbeluneAppCDS::OnX_GetGroupingCapabilities,
       "[CDS:X_GetGroupingCapabilities]"},
  };
  const VXLString* name = info->GetActionName();
  bool handled = false;
  if (name->GetBuffer() != nullptr) {
    for (const auto& row : table) {
      if (name->CompareNoCase(row.name) == 0) {
        (this->*row.handler)(info);
        if (row.line != nullptr) {
          DebugLine(row.line);
        }
        handled = true;
        break;
      }
    }
  }
  if (!handled) {
    // CreateReference and DeleteResource have no row but are known names, so they get 602; a name
    // such as "Foo" gets 401.
    bool refused = name->CompareNoCase(strings_->CreateReference) == 0 || name->CompareNoCase(u"DeleteResource") == 0;
    SendErrorResponse(info->GetProfileID(), info->GetActionID(), &serviceType_,
                      refused ? kNotImplemented : kInvalidAction);
  }
  delete info;
}

// Sends either the body made by generate, which returns 0 on success, or a fault. Results 0 and
// 721 lead to a body, 1 becomes fault 501, and others such as 402 go out unchanged. Returns 0 only
// when a body was handed to the stack; every fault returns 1.
template <class Generate>
int OrbeluneAppCDS::Answer(int result, DMSAppActionInfo* info, Generate generate) {
  if (info == nullptr) {
    return 1;
  }
  int fault = result == kFailed ? kActionFailed : result;
  if (result == kOk || result == kRestrictedSourceParent) {
    SOAPAppMessage message;
    if (generate(&message) == 0) {
      if (SendResponsePacket(info->GetProfileID(), info->GetActionID(), &message) == 1) {
        return 0;
      }
    }
    // Reached when the body could not be generated or turned out missing. It also replaces 721, so
    // the control point sees 501.
    fault = kActionFailed;
  }
  SendErrorResponse(info->GetProfileID(), info->GetActionID(), &serviceType_, fault);
  return 1;
}

// The outputs stay with the caller, who frees them. They may be null when the result is a fault,
// since the generator does not run then.
int OrbeluneAppCDS::NotifyCommandResponse(int result, DMSAppActionInfo* info, VXLLinkedList* outputs) {
  return Answer(result, info, [&](SOAPAppMessage* message) {
    return SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&versionedServiceType_, info->GetActionName(), outputs,
                                                             message);
  });
}

int OrbeluneAppCDS::NotifyListResponse(int result, DMSAppActionInfo* info, const CDSListAnswer& answer) {
  return Answer(result, info, [&](SOAPAppMessage* message) {
    const std::string numberReturned = std::to_string(answer.numberReturned);
    const std::string totalMatches = std::to_string(answer.totalMatches);
    const std::string updateId = std::to_string(answer.updateId);
    // The order is that of the output arguments of Browse and Search in ContentDirectory, which
    // UPnP requires answers to keep. A kept answer passes its Result in three parts, any other as
    // one text.
    const SOAPAppOutput outputs[] = {
        answer.kept ? SOAPAppOutput{"Result", answer.parts[0], {answer.parts[1], answer.parts[2]}}
                    : SOAPAppOutput{"Result", answer.result},
        {"NumberReturned", numberReturned},
        {"TotalMatches", totalMatches},
        {"UpdateID", updateId},
    };
    return SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&versionedServiceType_, info->GetActionName(), outputs,
                                                             sizeof outputs / sizeof outputs[0], message);
  });
}

// Returns 0 whatever happens; if no fault body could be made, SendResponsePacket logs that and
// nothing is sent.
int OrbeluneAppCDS::SendErrorResponse(int profileId, int actionId, const VXLString* serviceType, int errorCode) {
  SOAPAppMessage message;
  SOAPAppGenerator::GetInstance()->GenerateErrorSOAPBody(errorCode, serviceType, &message);
  SendResponsePacket(profileId, actionId, &message);
  return 0;
}

// Returns 1 once the body is handed to the stack, which does not tell whether the control point
// received it, and 0 when there is no body.
int OrbeluneAppCDS::SendResponsePacket(int profileId, int actionId, SOAPAppMessage* message) {
  if (message == nullptr || message->GetBody() == nullptr) {
    DMSAppDebugPrint("[OrbeluneAppCDS::SendResponsePacket] No SOAPBody!!! ");
    return 0;
  }
  // The body stays UTF-8 on its way to the socket: a Result of 200 objects is a few hundred
  // kilobytes, and each wide round trip cost more than the presenter's query. Sent without the
  // application mutex: the stack serialises what needs it under its own lock, and holding the
  // mutex made the five workers' answers wait for each other's envelope and socket write.
  DMSAppSendResponseUtf8(profileId, actionId, message->TakeBody());
  return 1;
}

// On success the caller owns the new string. Without an address it returns 402 and leaves both
// outputs untouched; deviceType may be null.
int OrbeluneAppCDS::GetControlPointAddress(DMSAppActionInfo* info, VXLString** address, int* deviceType) {
  if (info == nullptr || address == nullptr || info->GetIPAddress() == nullptr ||
      info->GetIPAddress()->GetBuffer() == nullptr) {
    return kInvalidArgs;
  }
  *address = new VXLString(info->GetIPAddress());
  if (deviceType != nullptr) {
    *deviceType = 1000;
  }
  return kOk;
}

// Serves actions that take no input: any argument gives 402. Only a null value gives 501; an empty
// text is still a valid answer.
void OrbeluneAppCDS::AnswerStateVariable(DMSAppActionInfo* info, const VXLString* variable, const VXLString* argument) {
  if (info->GetArgumentList()->GetCount() != 0) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  VXLChar* value = nullptr;
  DMSAppGetStateVariableText(info->GetProfileID(), serviceType_.GetBuffer(), variable->GetBuffer(), &value);
  if (value == nullptr) {
    NotifyCommandResponse(kActionFailed, info, nullptr);
    return;
  }
  auto* outputs = new VXLLinkedList();
  outputs->Append(new CDSArgument(argument->GetBuffer(), value));
  VXLMemFree(value);
  NotifyCommandResponse(kOk, info, outputs);
  // Freed only after the answer has been generated from it.
  FreeCDSArgumentList(outputs);
}

void OrbeluneAppCDS::OnGetSearchCapabilities(DMSAppActionInfo* info) {
  AnswerStateVariable(info, strings_->SearchCapabilitiesSV, strings_->SearchCaps);
}

void OrbeluneAppCDS::OnGetSortCapabilities(DMSAppActionInfo* info) {
  AnswerStateVariable(info, strings_->SortCapabilitiesSV, strings_->SortCaps);
}

// Leaves the arguments unchecked, so the answer is 602 even when they are wrong.
void OrbeluneAppCDS::RefuseNotImplemented(DMSAppActionInfo* info) {
  NotifyCommandResponse(kNotImplemented, info, nullptr);
}

// Stores the device's identity strings when that event arrives and ignores other events. appMutex_
// is held while they are replaced.
int OrbeluneAppCDS::OnUserDefinedEvent(int code, void* data, void**) {
  if (!vxl_events::Is(code, vxl_events::UserEvent::kDeviceIdentity) || data == nullptr) {
    return 0;
  }
  auto* node = vxl_events::DataOf<vxl_events::UserEvent::kDeviceIdentity>(data);
  std::lock_guard<std::mutex> lock(appMutex_);
  // At most three nodes are read, and one without text counts among them. The node's number picks
  // the field, not its position: nodes numbered 2 and 0 set deviceId_ and friendlyName_ and leave
  // udn_ as it was.
  for (int i = 0; i < 3 && node != nullptr; ++i, node = node->getNext()) {
    if (node->getStrValue() == nullptr) {
      continue;
    }
    VXLString* text = VXLUtf8ToString(node->getStrValue());
    VXLString** slot = nullptr;
    const char* line = nullptr;
    switch (node->getIntValue()) {
      case 0:
        slot = &friendlyName_;
        line = "[OrbeluneAppCDS:ActionThreadController] Friendly Name %s \n";
        break;
      case 1:
        slot = &udn_;
        line = "[OrbeluneAppCDS:ActionThreadController] UDN %s \n";
        break;
      case 2:
        slot = &deviceId_;
        line = "[OrbeluneAppCDS:ActionThreadController] ID %s \n";
        break;
      default:
        break;
    }
    // No field takes over the text of an unknown number, so it is freed here.
    if (slot == nullptr) {
      delete text;
      continue;
    }
    DMSAppDebugPrint(line, node->getStrValue());
    // Frees the earlier value, which is null the first time, so repeated events do not pile up
    // strings.
    delete *slot;
    *slot = text;
  }
  return 0;
}

int DMSCDSActionRequest(int profileId, int actionId, VXLList* list) {
  OrbeluneAppCDS* app = OrbeluneAppCDS::GetInstance();
  if (app == nullptr) {
    std::fputs("[DMSAppMain:DMSCDSActionRequest] ERROR !!! OrbeluneAppCDS::GetInstance() failed.\n", stderr);
    // No instance took the list over, so it has to be destroyed here.
    DMSAppDestroyActionList(list);
    return 1;
  }
  return app->HandleCDSActionRequest(profileId, actionId, list);
}

int DMSCDSNoticeRequest(int profileId, int actionId, VXLList* notice) {
  OrbeluneAppCDS* app = OrbeluneAppCDS::GetInstance();
  if (app == nullptr) {
    std::fputs("[DMSAppMain:DMSCDSNoticeRequest] ERROR !!! OrbeluneAppCDS::GetInstance() failed.\n", stderr);
    // A notice is released with the stack's own call, not with DMSAppDestroyActionList as the list
    // above is.
    GPFreeActionNotification(notice);
    return 1;
  }
  return app->HandleCDSNotice(profileId, actionId, notice);
}
