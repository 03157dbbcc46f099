// The control point's protocol handlers and the two managers behind them. Each handler reports
// to the control point, which may delete it during that report: no handler touches its own
// state after reporting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CPRules.h"
#include <vxl/upnp/Service.h>

#include "UPnPCPDevice.h"

class HTTPInfo;
class UPnPSubscription;

namespace cpdetail {

using Text = std::u16string;

inline std::u16string_view View(const VXLString* s) {
  return s != nullptr && s->GetBuffer() != nullptr ? std::u16string_view(s->GetBuffer(), s->GetLength())
                                                   : std::u16string_view();
}
inline Text Str(const VXLString* s) { return Text(View(s)); }
// A VXLString holding `t` (owned by the caller).
inline std::unique_ptr<VXLString> Make(std::u16string_view t) { return std::make_unique<VXLString>(Text(t).c_str()); }
inline std::unique_ptr<VXLString> CopyOrNull(const VXLString* s) {
  return s != nullptr ? std::make_unique<VXLString>(s) : nullptr;
}
// The text of a VXLString returned as a new object.
inline Text Take(const std::unique_ptr<VXLString>& s) { return Str(s.get()); }
// The same for a platform call that returns a raw new VXLString.
inline Text Take(VXLString* s) { return Take(std::unique_ptr<VXLString>(s)); }

// One named one-shot platform timer of a handler.
class HandlerTimer {
 public:
  ~HandlerTimer() { Cancel(); }
  void Start(const Text& name, long long ms, Service* handler);
  void Cancel();
  bool Running() const { return m_id != -1; }

 private:
  int m_id = -1;
};

// Records the selected interface whose subnet holds `peer` as the way to reach it (the HTTP
// client only connects to peers it knows an interface for); false when none does.
bool MapPeerToInterface(const VXLString* peer);
// Absolute URL of a device-relative URL: {host, path}; false when either is missing.
bool HostAndPath(const UPnPDevice* device, const VXLString* url, Text* host, Text* path);
// Sends an HTTP request (UTF-16 text, sent as UTF-8) to the device's address; socket or -1.
int SendRequest(UPnPCPDevice* cp, const Text& ip, int port, const Text& request,
                void (UPnPCPDevice::*reply)(HTTPInfo*));
// The service's subscription of that SID, whichever place it has in the list; null when none.
inline UPnPSubscription* SubscriptionBySid(UPnPService* service, std::u16string_view sid) {
  if (service == nullptr || sid.empty()) return nullptr;
  return service->FindSubscription(Make(sid).get());
}

}  // namespace cpdetail

// Command targets and ids of the control point.
enum {
  CP_CMD_SEARCH = 103,
  CP_CMD_DESCRIPTION = 200,
  CP_CMD_DEVICE_DESCRIPTION = 201,
  CP_CMD_SERVICE_DESCRIPTION = 202,
  CP_CMD_SUBSCRIPTION = 300,
  CP_CMD_SUBSCRIBE = 301,
  CP_CMD_UNSUBSCRIBE = 302,
};

class SSDPCPSender : public Service {
 public:
  SSDPCPSender(StatusNotifier* owner, UPnPCPDevice* cp) : m_owner(owner), m_cp(cp) {}
  ~SSDPCPSender() override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  // {mode 0 search on the interface / 1 check search at the device, address, port}
  void Search(int mode, const cpdetail::Text& address, int port);
  void ProcessTimerEvent(VXLString* name) override;

 private:
  StatusNotifier* m_owner;
  UPnPCPDevice* m_cp;
  int m_serviceId = 0;
  cpdetail::HandlerTimer m_timer;
  cpdetail::Text m_interface;
};

class SSDPCPReceiver : public Service {
 public:
  SSDPCPReceiver(StatusNotifier* owner, UPnPCPDevice* cp) : m_owner(owner), m_cp(cp) {}
  ~SSDPCPReceiver() override;
  VXLString* GetUniqueId() override { return m_uniqueId.get(); }
  void SetUniqueId(VXLString* id) override { m_uniqueId = std::make_unique<VXLString>(id); }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessSocketReadEvent(int socket, HTTPInfo* message) override;
  void ProcessTimerEvent(VXLString* name) override;

 private:
  void Report(int code, int dataCode, void* data);
  void DropPacket();
  ExternalUPnPDevice* NewDevice(const cprules::SsdpPacket& packet, HTTPInfo* message);
  void RestartExpiry(int seconds);

  StatusNotifier* m_owner;
  UPnPCPDevice* m_cp;
  int m_serviceId = 0;
  std::unique_ptr<VXLString> m_uniqueId;
  bool m_requested = false;
  cpdetail::Text m_udn;
  cpdetail::HandlerTimer m_expiry;
};

// Data of the description commands: what to fetch (device, URL, location), and what came back.
struct DescriptionCommandData {
  std::unique_ptr<ExternalUPnPDevice> device;
  cpdetail::Text url;
  cpdetail::Text location;
};

class Description_Client : public Service {
 public:
  Description_Client(StatusNotifier* owner, UPnPCPDevice* cp) : m_owner(owner), m_cp(cp) {}
  ~Description_Client() override;
  int GetSocket() override { return m_socket; }
  void SetSocket(int socket) override { m_socket = socket; }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessApplicationEvent(void* command) override;  // a Command 200/201 or 200/202
  void ProcessSocketReadEvent(int socket, HTTPInfo* message) override;
  void ProcessTimerEvent(VXLString* name) override;

 private:
  int SendGet();
  void Fail();  // reported 100 ms later from the timer
  void Report(int code);
  bool TakeDeviceDescription(const VXLString* body);
  bool TakeServiceDescription(const VXLString* body);
  void CloseSocket();

  StatusNotifier* m_owner;
  UPnPCPDevice* m_cp;
  int m_serviceId = 0;
  int m_socket = -1;
  int m_kind = -1;
  std::unique_ptr<ExternalUPnPDevice> m_device;
  cpdetail::Text m_url;
  cpdetail::Text m_location;
  cpdetail::HandlerTimer m_timer;
};

// Drives the description of one device: the device description, then each SCPD in turn.
class DescriptionClientManager {
 public:
  explicit DescriptionClientManager(UPnPCPDevice* cp) : m_cp(cp) {}
  ~DescriptionClientManager();
  void Start(const cpdetail::Text& targetType, ExternalUPnPDevice* device);
  void HandleDeviceDescriptionResponse(ExternalUPnPDevice* device);
  void HandleServiceDescriptionResponse(const cpdetail::Text& url, ExternalUPnPDevice* device);
  void HandleErrorResponse();
  const cpdetail::Text& Location() const { return m_location; }
  const cpdetail::Text& UDN() const { return m_udn; }
  // The described device, handed over with report 15.
  ExternalUPnPDevice* TakeDevice() { return m_device.release(); }

 private:
  void RequestNext();
  void ReportDone(int code);
  UPnPCPDevice* m_cp;
  cpdetail::Text m_udn, m_location, m_targetType;
  std::unique_ptr<ExternalUPnPDevice> m_device;
};

class DescriptionClientManagerList {
 public:
  DescriptionClientManager* FindByLocation(const cpdetail::Text& location);
  DescriptionClientManager* FindByUDN(const cpdetail::Text& udn);
  void Add(std::unique_ptr<DescriptionClientManager> manager) { m_managers.push_back(std::move(manager)); }
  void Remove(DescriptionClientManager* manager);

 private:
  std::vector<std::unique_ptr<DescriptionClientManager>> m_managers;
};

struct SubscribeCommandData {
  UPnPDevice* device = nullptr;    // not owned
  UPnPService* service = nullptr;  // not owned
  cpdetail::Text callbackPath;
  int handlerId = 0;  // of the unsubscribe and drop requests
};
struct SubscribeDoneData {
  cpdetail::Text udn, serviceId;
};

class SUBSCRIPTION_Client : public Service {
 public:
  SUBSCRIPTION_Client(StatusNotifier* owner, UPnPCPDevice* cp) : m_owner(owner), m_cp(cp) {}
  ~SUBSCRIPTION_Client() override;
  int GetSocket() override { return m_socket; }
  void SetSocket(int socket) override { m_socket = socket; }
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessApplicationEvent(void* command) override;  // Command 300/301 or 300/302
  void ProcessSocketReadEvent(int socket, HTTPInfo* message) override;
  void ProcessSocketCloseEvent(int socket) override;
  void ProcessTimerEvent(VXLString* name) override;
  int State() const { return m_state; }

 private:
  int Subscribe();
  int Renew();
  int Unsubscribe();
  UPnPService* FindService(UPnPDevice** device);
  void ReportDone();
  void CloseSocket();
  cpdetail::Text ResponseTimerName() const;
  void SetAwaiting(bool awaiting);
  bool m_awaiting = false;

  StatusNotifier* m_owner;
  UPnPCPDevice* m_cp;
  int m_serviceId = 0;
  int m_socket = -1;
  int m_state = 0;  // 0 idle, 1 subscribe sent, 2 renewal sent, 3 unsubscribe sent
  cpdetail::Text m_udn, m_sid, m_callbackPath, m_eventURL, m_remoteServiceId;
  cpdetail::HandlerTimer m_renewal, m_response;
};

class SubscriptionManager {
 public:
  explicit SubscriptionManager(UPnPCPDevice* cp) : m_cp(cp) {}
  void AddSubscriptionType(const cpdetail::Text& serviceType, const cpdetail::Text& eventURL);
  // The callback path of a service type (without version, exact), or empty.
  cpdetail::Text ReadEventURL(const cpdetail::Text& serviceType) const;
  void UpdateSubscribedService(const cpdetail::Text& udn, const cpdetail::Text& serviceId, int handlerId);
  void Subscribe(UPnPDevice* device, const VXLString* serviceId);  // null: every known service
  // 0 done, 16 not subscribed, 6 no device or no UDN (1 a device without services).
  int Unsubscribe(UPnPDevice* device, const VXLString* serviceId);
  void RemoveSubscribedService(const cpdetail::Text& udn, const cpdetail::Text& serviceId);
  void RemoveSubscribedDevice(const cpdetail::Text& udn);
  int Count() const { return static_cast<int>(m_subscribed.size()); }

 private:
  struct Record {
    cpdetail::Text udn, serviceType, serviceId;
    int handlerId = 0;
  };
  void Request(int code, int commandId, std::unique_ptr<SubscribeCommandData> data);
  UPnPCPDevice* m_cp;
  std::vector<std::pair<cpdetail::Text, cpdetail::Text>> m_types;
  std::vector<Record> m_subscribed;
};

// The unicast event path of the NOTIFY receiver on a control point: checks, SEQ bookkeeping,
// the reply, and the event list [uuid:SID, event key, variable pairs]. Returns the header
// verdict (0, 1, 400, 412); *list is null unless an event list was built.
int CPReceiveUnicastEvent(UPnPCPDevice* cp, HTTPInfo* message, VXLLinkedList** list);
