// The UPnP control point: discovers remote devices of one type by SSDP, has their descriptions
// fetched, keeps the described devices, subscribes to their events, receives them and invokes
// SOAP actions, reporting everything to its control-point profile.
//
// The work is done by short-lived Service handlers registered in the control point's
// ServiceAggregator; each reports through NotifyServiceStatus and the control point reacts
// (next handler, device list, profile notice). Everything runs on the socket threads and the
// timer thread under "VXLGlobalLock"; an application calls in holding that lock too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/http/Callbacks.h>
#include "Generic.h"
#include <vxl/upnp/Profile.h>
#include <vxl/upnp/Service.h>
#include <vxl/upnp/UPnPModel.h>

class HTTPInfo;
class UPnPCPDevice;
class SubscriptionManager;
class DescriptionClientManagerList;
namespace cprules {
class HandlerIds;
class MulticastSeqTable;
}  // namespace cprules

// Status codes of the control point's handlers.
enum {
  EVENT_SSDP_SENDER_DONE = 1,
  EVENT_SSDP_RECEIVER_DONE = 2,
  EVENT_SUBSCRIBE_DONE = 3,
  EVENT_UNSUBSCRIBE_DONE = 4,
  // EVENT_NOTIFY_DONE = 5 (Service.h)
  EVENT_SUBSCRIBE = 7,
  EVENT_UNSUBSCRIBE = 8,
  EVENT_SUBSCRIPTION_DROP = 9,
  EVENT_GET_DESCRIPTION = 10,
  EVENT_GET_DEVICEDESCRIPTION = 11,
  EVENT_GET_DEVICEDESCRIPTION_DONE = 12,
  EVENT_GET_SERVICEDESCRIPTION = 13,
  EVENT_GET_SERVICEDESCRIPTION_DONE = 14,
  EVENT_GET_DESCRIPTION_DONE = 15,
  EVENT_DEVICE_AVAILABLE_AGAIN = 1200,
};
// Device notice types.
enum { CP_DEVICE_ADDED = 16, CP_DEVICE_REMOVED = 17 };

// One action to send: the device, the absolute control URL, the service, the action and its
// argument XML (the elements inside the action element; may be empty). Texts are owned copies.
class UPnPSOAPRequest {
 public:
  // A null text leaves the field empty (logged with the setter's name).
  void setUPnPDeviceIP(const VXLString* ip);
  void setUPnPDevicePort(int port) { m_port = port; }
  void setServiceType(const VXLString* type);  // the full URN without version
  void setServiceVersion(const VXLString* version);
  void setSoapActionName(const VXLString* name);
  void setSoapBody(const VXLString* body);
  // The absolute control URL: the control URL against URLBase or the description's location;
  // without a location, against "http://<device IP>:<port>/" (IP and port must be set first).
  void setAbsolutePath(const VXLString* location, const VXLString* urlBase, const VXLString* controlURL);

  const std::u16string& getUPnPDeviceIP() const { return m_ip; }
  int getUPnPDevicePort() const { return m_port; }
  const std::u16string& getServiceType() const { return m_serviceType; }
  const std::u16string& getServiceVersion() const { return m_serviceVersion; }
  const std::u16string& getSoapActionName() const { return m_action; }
  const std::u16string& getSoapBody() const { return m_body; }
  // Host (with port) and path of the absolute control URL; empty while there is none.
  const std::u16string& getHost();
  const std::u16string& getRelativePath();

 private:
  void SplitAbsolutePath();
  std::u16string m_ip;
  int m_port = 0;
  std::u16string m_absolute, m_host, m_path;
  bool m_split = false;
  std::u16string m_serviceType, m_serviceVersion, m_action, m_body;
};

// The subscribed service of an event SID.
struct CPSubscribedService {
  std::u16string sid;
  std::u16string udn;
  std::u16string serviceName;
};

// Query records; plain values, owned by the caller.
struct CPDeviceInfo {
  std::u16string friendlyName, udn, deviceType;
};
struct CPServiceInfo {
  std::u16string serviceType, serviceId, version;
};
struct CPServiceDetailInfo {
  std::u16string serviceType, serviceId, version, scpdURL, controlURL, eventSubURL;
};
struct CPIconInfo {
  std::u16string mimeType, url, width, height, depth;
};
struct CPStateVariableInfo {
  std::u16string name;
  int sendEvents = 0;
  std::u16string dataType;
};
struct CPStateVariableDetailInfo {
  std::u16string name;
  int sendEvents = 0;
  std::u16string dataType, value;
  std::vector<std::u16string> allowedValues;
  int maximum = 0, minimum = 0, step = 0;
};
struct CPActionInfo {
  std::u16string name;
  VXLLinkedList* arguments = nullptr;  // the action's own list of UPnPArgument: not to be freed
};
struct CPArgumentInfo {
  std::u16string name;
  int direction = 0;  // 1 in, 0 out
  std::u16string relatedStateVariable;
  int retval = 0;
};
struct CPDeviceDetailInfo {
  std::u16string friendlyName, udn, ipAddress, urlBase;
  int port = 0;
  std::u16string location, serialNumber, manufacturer, modelName, modelNumber, targetType;
  std::vector<CPIconInfo> icons;
};

// The profile side the control point reports to.
class CPProfile : public Profile {
 public:
  // The texts and lists stay the caller's.
  virtual int HandleDeviceNotification(const VXLString* udn, const VXLString* friendlyName, int type,
                                       const VXLString* deviceType, VXLLinkedList* extraHeaders) = 0;
  virtual int HandleEventNotification(const VXLString* sid, const VXLString* seq, VXLLinkedList* variables) = 0;
  virtual int HandleEventNotification(VXLLinkedList* variables, const VXLString* udn, const VXLString* service) = 0;
  virtual int HandleActionResponse(SOAPResponseInfo* response) = 0;
  virtual int HandleActionErrorResponse(int socket, const VXLString* code, const VXLString* description, int flag) = 0;
};

class UPnPCPDevice : public StatusNotifier, public UPnPDevice, public Generic {
 public:
  explicit UPnPCPDevice(const VXLString* descriptionPath);
  ~UPnPCPDevice() override;
  // 302 ready; 300 no memory; else the description parser's error.
  int InitUPnPCPDevice(CPProfile* profile, const VXLString* configurationPath);

  // ---- driving ----
  int Initialize() override;                        // handler ids from the profile id, then DiscoverDevices; 0
  int StartControlPoint() { return Initialize(); }  // what the profile's Start runs
  int StopControlPoint() { return 0; }              // nothing to stop: handlers end with the object
  int DiscoverDevices();
  int VXLDiscoverDevices() { return DiscoverDevices(); }
  void VXLReDiscoverDevices();
  void VXLCheckDevice(const VXLString* udn);
  void SetMSearchMX(int mx) { m_searchMX = mx; }
  int GetMSearchMX() const { return m_searchMX; }
  void VXLHandleAddedInterface(const VXLString* address) override;
  void VXLHandleRemovedInterface(const VXLString* address) override;
  int VXLSubscribeDevice(const VXLString* udn);
  int VXLSubscribeService(const VXLString* udn, const VXLString* serviceId);
  int VXLUnSubscribeDevice(const VXLString* udn);
  int VXLUnSubscribeService(const VXLString* udn, const VXLString* serviceId);
  // The socket of the new connection (the action's id), or -1. The request is consumed.
  int VXLSendSOAPRequestPacket(std::unique_ptr<UPnPSOAPRequest> request);
  void CloseClientSocket(int socket);
  // Transport forwarders for the profile's users; ends and errors of the connection come back to
  // HTTPClientNotifyRecv. The socket, or -1 without a target or a request header (or when the
  // send fails).
  int SendChunkedRequest(int mode, VXLString* file, VXLString* text, std::uint32_t startLow, std::uint32_t startHigh,
                         std::uint32_t endLow, std::uint32_t endHigh, VXLString* header, VXLString* peer, int port);
  int SendFileRequest(int mode, VXLString* file, VXLString* text, std::uint32_t startLow, std::uint32_t startHigh,
                      std::uint32_t endLow, std::uint32_t endHigh, int socket, VXLString* header);
  int CloseClientConnection(int socket);

  // ---- packets from the engine ----
  void SSDPNotifyReceived(HTTPInfo* message) override;
  void SearchResponseReceived(HTTPInfo* message) override;
  void MultiCastNotificationReceived(HTTPInfo* message) override;
  void NotifyReceived(HTTPInfo* message) override;
  void CPProfileHTTPReceived(HTTPInfo* message) override;
  void GenericCPHTTPReceived(HTTPInfo* message) override;
  void HTTPClientNotifyRecv(int kind, int socket, int event, int error) override;
  void GetIconRequestReceived(HTTPInfo* message) override;  // a control point serves no icons

  // ---- status handling (the control point's state machine) ----
  void NotifyServiceStatus(int code, int serviceId, ProfileEventData* data) override;

  // ---- queries (null / empty when unknown) ----
  // A listed device, or an embedded device of one, by UDN (exact).
  UPnPDevice* FindDevice(const VXLString* udn);
  // Every listed device and the embedded devices of each, in list order.
  std::vector<UPnPDevice*> Devices() const;
  int DeviceCount() const { return static_cast<int>(m_devices.size()); }
  std::unique_ptr<std::vector<CPDeviceInfo>> VXLGetExternalDeviceInfoListMA();
  std::unique_ptr<CPDeviceDetailInfo> VXLGetExternalDeviceDetailInfoMA(const VXLString* udn);
  std::unique_ptr<CPDeviceDetailInfo> GetOwnDeviceDetailInfoMA();
  std::unique_ptr<CPServiceDetailInfo> VXLGetExternalDeviceDetailServiceInfoMA(const VXLString* udn,
                                                                               const VXLString* serviceType);
  std::unique_ptr<std::vector<CPServiceDetailInfo>> VXLGetExternalDeviceDetailServiceInfoListMA(const VXLString* udn);
  // The services of a discovered device (its embedded devices' not included) / of the own
  // description; null when there is none.
  std::unique_ptr<std::vector<CPServiceInfo>> VXLGetExternalDeviceServiceInfoListMA(const VXLString* udn);
  std::unique_ptr<std::vector<CPServiceInfo>> VXLGetDeviceServiceInfoListMA();
  std::unique_ptr<VXLString> VXLGetExternalDeviceDescriptionXMLMA(const VXLString* udn);
  std::unique_ptr<VXLString> VXLGetExternalServiceDescriptionXMLMA(const VXLString* udn, const VXLString* serviceType);
  std::unique_ptr<CPSubscribedService> GetSubscribedServiceBySID(const VXLString* sid);
  // Service details of a discovered device (`own` false) or of the own description (`own`
  // true, the udn is then ignored); the service is the first whose type contains `type`.
  std::unique_ptr<CPActionInfo> GetActionInfo(bool own, const VXLString* udn, const VXLString* type,
                                              const VXLString* action);
  std::unique_ptr<std::vector<CPActionInfo>> GetActionList(bool own, const VXLString* udn, const VXLString* type);
  // The first argument of the action whose name begins with `argument` (case-insensitive).
  std::unique_ptr<CPArgumentInfo> GetArgumentInfo(bool own, const VXLString* udn, const VXLString* type,
                                                  const VXLString* action, const VXLString* argument);
  std::unique_ptr<std::vector<CPStateVariableInfo>> GetStateVariableList(bool own, const VXLString* udn,
                                                                         const VXLString* type);
  std::unique_ptr<CPStateVariableDetailInfo> GetStateVariableDetail(bool own, const VXLString* udn,
                                                                    const VXLString* type, const VXLString* variable);
  int VXLSetStateVariableValue(const VXLString* udn, const VXLString* serviceType, const VXLString* variable,
                               const VXLString* value);

  // ---- events that overtake their subscription's grant ----
  // A device may send the initial event before its SUBSCRIBE reply has been read; while a
  // grant is awaited such an event is held (at most a few) and replayed once its SID is known.
  void AwaitGrant(int delta) { m_awaitingGrants += delta; }
  int AwaitingGrants() const { return m_awaitingGrants; }
  void HoldEvent(const std::u16string& sid, HTTPInfo* message);
  void ReplayHeldEvents(const std::u16string& sid);

  // ---- for the handlers ----
  int NextServiceId();
  int AddDevice(ExternalUPnPDevice* device);  // 0 added (taken over), 7 already listed, 2 null, 3 no UDN
  void RemoveUnRespondedDevices();
  // A fully described root device (report 15): listed when it is, or embeds, the target type;
  // taken over.
  void AcceptDescribedDevice(ExternalUPnPDevice* root);
  void Lock() { VXLLockMutex(m_lock); }
  void Unlock() { VXLUnlockMutex(m_lock); }
  const std::u16string& TargetType() const { return m_targetType; }  // own deviceType without version
  const std::u16string& TargetTypeFull() const { return m_targetTypeFull; }
  std::unique_ptr<VXLString> GetUserAgent() const;  // a new copy, or null before InitUPnPCPDevice
  // The described root devices (embedded ones inside each); null before InitUPnPCPDevice.
  const std::vector<std::unique_ptr<ExternalUPnPDevice>>* GetDeviceList() const;
  int OwnPort() const { return GetPort(); }
  void SetUnknownSSDPHeaders(VXLLinkedList* headers);  // takes over; frees the old list
  VXLLinkedList* GetUnknownSSDPHeaders() const { return m_unknownHeaders; }
  ServiceAggregator* GetAggregator() const { return m_aggregator.get(); }
  SubscriptionManager* GetSubscriptionManager() const { return m_subscriptions.get(); }
  ProfileServerCallback* CreateServerCallback(void (UPnPCPDevice::*op)(HTTPInfo*));
  ProfileClientCallback* CreateClientCallback();
  // A new handler: id, registration under the lock, then `run`. False (handler deleted) when
  // the registration failed.
  template <class H, class Run>
  bool Start(H* handler, Run&& run);

 private:
  void DispatchSsdp(HTTPInfo* message);
  void DispatchGena(HTTPInfo* message);
  void OnReceiverDone(int serviceId, ProfileEventData* data);
  void OnDescriptionDone(ProfileEventData* data);
  void OnNotifyDone(ProfileEventData* data);
  void OnDescriptionFetched(int code, ProfileEventData* data);
  // Removes a listed device (a root with its embedded devices, or one embedded device) with its
  // handlers, description manager and subscriptions; with `notify` the profile hears 17 for each
  // device of the target type that leaves.
  void ForgetDevice(const std::u16string& udn, bool notify, VXLLinkedList* headers);
  void NotifyDevice(UPnPDevice* device, int type, VXLLinkedList* headers);
  void FilterMulticastEvent(VXLLinkedList* list);
  int SendMSearch(const VXLString* address, int port, int mode);
  std::uint64_t Register(int transport, const VXLChar* filter, void (UPnPCPDevice::*op)(HTTPInfo*), VXLString** path);

  VXLMutexHandle m_lock = VXL_INVALID_HANDLE;
  CPProfile* m_profile = nullptr;
  std::unique_ptr<ServiceAggregator> m_aggregator;
  std::u16string m_configPath;
  std::u16string m_userAgent;
  std::u16string m_targetType;
  std::u16string m_targetTypeFull;
  std::unique_ptr<cprules::HandlerIds> m_ids;
  std::uint64_t m_packetHandlers[4] = {0, 0, 0, 0};
  std::vector<std::unique_ptr<ExternalUPnPDevice>> m_devices;
  std::unique_ptr<DescriptionClientManagerList> m_managers;
  std::unique_ptr<SubscriptionManager> m_subscriptions;
  std::unique_ptr<cprules::MulticastSeqTable> m_multicastSeq;
  int m_searchMX = 10;
  VXLLinkedList* m_unknownHeaders = nullptr;
  int m_awaitingGrants = 0;
  struct HeldEvent {
    std::u16string sid;
    std::unique_ptr<VXLString> header, body;
    std::uint32_t peer;
  };
  std::vector<HeldEvent> m_heldEvents;
};

template <class H, class Run>
bool UPnPCPDevice::Start(H* handler, Run&& run) {
  if (handler == nullptr || m_aggregator == nullptr) {
    delete handler;
    return false;
  }
  handler->SetServiceId(NextServiceId());
  const int id = handler->GetServiceId();
  Lock();
  const int added = m_aggregator->AddService(handler);
  Unlock();
  if (added != 0) {
    delete handler;
    VXLDebugPrint(2, u"[UPnPCPDevice::__InvokeService] AddSerivce failed \n");
    return false;
  }
  (void)id;
  run(handler);
  return true;
}
