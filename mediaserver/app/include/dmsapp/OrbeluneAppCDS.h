// The ContentDirectory application: takes each action from the router, queues it to a
// controller thread that hands it to one of five workers, dispatches it by name and answers
// it exactly once with a response or a UPnP fault.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class CDSHelper;
class SOAPAppMessage;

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

 private:
  int profileId_;
  int actionId_;
  VXLString* serviceType_;
  VXLLinkedList* arguments_;
  VXLString* actionName_;
  VXLString* cpAddress_;
};

class OrbeluneAppCDSCommandResponseInterface {
 public:
  virtual int NotifyCommandResponse(int result, DMSAppActionInfo* info, VXLLinkedList* outputs) = 0;

 protected:
  ~OrbeluneAppCDSCommandResponseInterface() = default;
};

class OrbeluneAppCDS final : public OrbeluneAppCDSCommandResponseInterface {
 public:
  static constexpr int kWorkers = 5;
  static constexpr int kActionMessage = 1027;

  static OrbeluneAppCDS* GetInstance();
  // Stops taking actions, lets running handlers finish, then frees everything. 1.
  static int DestroyInstance();

  // Entry of the router; takes and frees the action request list.
  int HandleCDSActionRequest(int profileId, int actionId, VXLList* list);
  // Takes the argument list (CDSArgument entries).
  void ProcessHTTPSOAPRequest(int profileId, int actionId, const VXLString* actionName, const VXLString* cpAddress,
                              VXLLinkedList* arguments);
  int NotifyCommandResponse(int result, DMSAppActionInfo* info, VXLLinkedList* outputs) override;
  int SendErrorResponse(int profileId, int actionId, const VXLString* serviceType, int errorCode);
  int __GetControlPointAddress(DMSAppActionInfo* info, VXLString** address, int* deviceType);

 private:
  OrbeluneAppCDS();
  ~OrbeluneAppCDS();
  void Start();
  void Stop();
  void ActionThreadController();
  void ActionThreadCallback(int index);
  void __DispatchAction(DMSAppActionInfo* info);
  int __SendResponsePacket(int profileId, int actionId, SOAPAppMessage* message);

  // Handlers.
  void __GetSearchCapabilities(DMSAppActionInfo* info);
  void __GetSortCapabilities(DMSAppActionInfo* info);
  void AnswerStateVariable(DMSAppActionInfo* info, const VXLString* variable, const VXLString* argument);
  void RefuseNotImplemented(DMSAppActionInfo* info);
  void NotYetAvailable(DMSAppActionInfo* info);

  struct Worker {
    std::thread thread;
    bool free = true;
    DMSAppActionInfo* record = nullptr;
    std::condition_variable wake;
  };

  std::mutex appMutex_;  // serialises the hand-over of replies
  VXLString serviceType_;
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
  bool stop_ = false;
  std::thread controller_;
};

// Router entry 0: hands a ContentDirectory request to the application.
int DMSCDSActionRequest(int profileId, int actionId, VXLList* list);
