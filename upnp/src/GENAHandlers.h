// GENA handlers of the device: SUBSCRIBE (holds one subscription and its expiry timer),
// UNSUBSCRIBE, NOTIFYClient (turns one event request into NOTIFY messages), NOTIFYClientSender
// (sends one NOTIFY and waits up to 10 s for the answer), and NOTIFY, the receiver of multicast
// events.
#pragma once

#include <cstdint>
#include <string>

#include <vxl/VXLPlatform.h>
#include <vxl/upnp/Service.h>

class UPnPControlDevice;
class UPnPService;
class UPnPSubscription;
class StateVariable;

class HTTPSubscription : public Service {
 public:
  // 400 when the header has no "HOST:", else 0.
  static int CheckHostHeader(const VXLString* header);
};

class SUBSCRIBE : public HTTPSubscription {
 public:
  SUBSCRIBE(StatusNotifier* owner, UPnPControlDevice* device);
  ~SUBSCRIBE() override;
  VXLString* GetUniqueId() override { return m_sid.get(); }
  int GetSocket() override { return m_socket; }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessSocketReadEvent(int event, HTTPInfo* request) override;
  void ProcessSocketCloseEvent(int socket) override;
  void ProcessTimerEvent(VXLString* name) override;

 private:
  void NewSubscription(HTTPInfo* request);
  void Renewal(HTTPInfo* request);
  void SendOk(HTTPInfo* request, const VXLString* sid, int timeout);
  void SendError(int code);
  void StartExpiry(int timeout);
  void RemoveSubscription();

  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  UPnPService* m_service = nullptr;
  int m_serviceId = 0;
  std::unique_ptr<VXLString> m_sid;
  int m_socket = -1;
  int m_replyState = 0;
  int m_timerId = -1;
};

class UNSUBSCRIBE : public HTTPSubscription {
 public:
  UNSUBSCRIBE(StatusNotifier* owner, UPnPControlDevice* device);
  ~UNSUBSCRIBE() override;
  int GetSocket() override { return m_socket; }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessSocketReadEvent(int event, HTTPInfo* request) override;
  void ProcessSocketCloseEvent(int socket) override;

 private:
  void Reply(int code, HTTPInfo* request);
  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  int m_serviceId = 0;
  int m_socket = -1;
};

// One prepared NOTIFY: the target (subscriber host, or the interface address of a multicast
// event), its port (0 for multicast) and the whole message in UTF-8.
class NotifySendingInfo : public VXLUncopyable {
 public:
  NotifySendingInfo(const VXLString* host, int port, const char* bytes, int length);
  ~NotifySendingInfo() override;
  std::unique_ptr<VXLString> host;
  int port;
  char* message;
  int length;
};

class NOTIFYClient : public Service {
 public:
  NOTIFYClient(StatusNotifier* owner, UPnPControlDevice* device);
  ~NOTIFYClient() override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessServiceEvent(int event, ProfileEventData* data) override;
  void ProcessTimerEvent(VXLString* name) override;

 private:
  void InitialEvent(UPnPSubscription* subscription);
  bool NotifyStateChange();                         // formerly __NotifyStateChange
  void NotifyMultiCastEvent(VXLLinkedList* pairs);  // formerly __NotifyMultiCastEvent
  bool SendUnicast(const VXLString* url, const VXLString* sid, std::uint32_t seq, const std::u16string& body);
  void StartModeration();

  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  int m_serviceId = 0;
  int m_mode = 0;
  UPnPService* m_service = nullptr;
  StateVariable* m_variable = nullptr;
  VXLLinkedList* m_pairs = nullptr;
  int m_timerId = -1;
};

class NOTIFYClientSender : public Service {
 public:
  NOTIFYClientSender(StatusNotifier* owner, UPnPControlDevice* device);
  ~NOTIFYClientSender() override;
  int GetSocket() override { return m_socket; }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessServiceEvent(int event, ProfileEventData* data) override;
  void ProcessSocketReadEvent(int event, HTTPInfo* response) override;
  void ProcessSocketCloseEvent(int socket) override;
  void ProcessTimerEvent(VXLString* name) override;

 private:
  void Finish();
  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  int m_serviceId = 0;
  int m_socket = -1;
  std::unique_ptr<NotifySendingInfo> m_info;
  int m_timerId = -1;
  int m_code = 0;
  VXLMutexHandle m_mutex;
};

// The GENA NOTIFY receiver as the device uses it: multicast events only.
class NOTIFY : public Service {
 public:
  NOTIFY(StatusNotifier* owner, void* controlPointDevice);
  ~NOTIFY() override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessSocketReadEvent(int event, HTTPInfo* request) override;
  void ProcessSocketCloseEvent(int socket) override;
  // The parse of a multicast event: 0 with the positional list (USN, SEQ, SVCID, eventLevel
  // records when present, then the list of property pairs); 400 a missing header, 412 a wrong
  // NT or NTS, 8 a body that is no property set. Exposed for tests and the fuzz target.
  static int ParseMulticastEvent(const VXLString* header, const VXLString* body, VXLLinkedList** out);

 private:
  StatusNotifier* m_owner;
  void* m_controlPoint;
  int m_serviceId = 0;
  int m_socket = -1;
};

// The property pairs of a GENA property-set body, in document order; 0, or 8 when it does not
// parse.
int ParsePropertySet(const VXLString* body, VXLLinkedList* pairs);
