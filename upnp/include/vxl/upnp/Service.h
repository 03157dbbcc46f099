// The protocol-handler framework: one small Service object per exchange (a description GET,
// an M-SEARCH, an announcement, a subscription, an event), registered by service id in its
// owner's ServiceAggregator and driven by socket, timer and owner events. A handler reports
// to its owner through StatusNotifier; a removal code deletes the handler before the call
// returns, so that call is always the handler's last action.
#pragma once

#include <memory>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class HTTPInfo;

// Codes the owner passes to ProcessServiceEvent.
enum {
  EVENT_NOTIFY_SENDING = 6,
  EVENT_NOTIFY_ALL_SV = 400,
  EVENT_NOTIFY_SINGLE_SV = 401,
  EVENT_NOTIFY_MULTIPLE_SV = 402,
  EVENT_NOTIFY_MULTICAST = 403,
  EVENT_SERVICE_START = 900,
};
// Codes handlers pass to StatusNotifier::NotifyServiceStatus.
enum {
  EVENT_NOTIFY_DONE = 5,
  EVENT_SERVICE_FINISHED = 901,
  EVENT_SERVICE_RELEASE = 903,
  EVENT_SERVICE_ABORTED = 907,
};

// {code, data}; owns nothing it points to.
class ProfileEventData : public VXLUncopyable {
 public:
  ProfileEventData(int code, void* data) : m_code(code), m_data(data) {}
  int GetCode() const { return m_code; }
  void* GetData() const { return m_data; }

 private:
  int m_code;
  void* m_data;
};

// The three words of an event request (codes 400-403); owns nothing.
class ProfileEventInfo : public VXLUncopyable {
 public:
  void* variableOrList = nullptr;  // StateVariable (401) or list of ArgumentList (402, 403)
  void* subscription = nullptr;    // UPnPSubscription (400)
  void* service = nullptr;         // UPnPService
};

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  virtual void NotifyServiceStatus(int code, int serviceId, ProfileEventData* data) = 0;
};

class Service : public VXLUncopyable {
 public:
  virtual VXLString* GetUniqueId() { return nullptr; }
  virtual int GetSocket() { return -1; }
  virtual int GetServiceId() = 0;
  virtual void SetServiceId(int id) = 0;
  virtual void SetSocket(int) {}
  virtual std::unique_ptr<VXLString> Describe() = 0;
  virtual void SetUniqueId(VXLString*) {}
  virtual void ProcessApplicationEvent(void*) {}
  virtual void ProcessSocketReadEvent(int event, HTTPInfo* request) {}
  virtual void ProcessSocketCloseEvent(int socket) {}
  virtual void ProcessServiceEvent(int event, ProfileEventData* data) {}
  virtual void ProcessTimerEvent(VXLString* timerName) {}
};

// The registry of one owner's live handlers, in registration order; owns them.
class ServiceAggregator : public VXLUncopyable {
 public:
  explicit ServiceAggregator(const VXLString* name);
  ~ServiceAggregator() override;
  int AddService(Service* service);  // 0 appended; 1 no list, no handler or no memory
  Service* FindServiceById(int id);
  Service* FindServiceByUniqueId(const VXLString* id);
  Service* FindServiceBySocket(int socket);
  int RemoveServiceByServiceID(int id);  // 0 removed and deleted; 1 none
  int RemoveServiceByUniqueId(const VXLString* id);
  void RemoveAllServices();
  int GetCount() const { return m_services ? m_services->GetCount() : 0; }

 private:
  int RemoveFirst(bool (*match)(Service*, const void*), const void* key);
  std::unique_ptr<VXLLinkedList> m_services;
  std::unique_ptr<VXLString> m_name;
};

// The shared timer callback of the handlers: the user word is the handler.
void ServiceTimerCallback(int timerId, void* handler, int zero);
