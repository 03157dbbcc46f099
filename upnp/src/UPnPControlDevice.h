// The device side of the stack: one control device per device profile. It loads its
// description, registers its request handlers with the HTTP servers, settles its identity,
// announces itself per interface, and turns each request into a protocol handler (description,
// search, subscription, multicast event) or, for a SOAP control request, an action for its
// profile. Requests, connection ends and timers reach it under "VXLGlobalLock".
#pragma once

#include <memory>

#include <cstdint>
#include <string>

#include <vxl/VXLPlatform.h>
#include "Generic.h"
#include "GENARules.h"
#include <vxl/upnp/Service.h>
#include <vxl/upnp/UPnPModel.h>

class DeviceProfile;
class HTTPInfo;
class ProfileClientCallback;
class ProfileServerCallback;
class SOAPMessage;

// {next, first, end}: hands out next, wrapping to first when it reaches end.
struct UPnPIdCounter {
  unsigned next = 0;
  unsigned first = 0;
  unsigned end = 0;
  void Reset(unsigned base) {
    first = base;
    next = base;
    end = base + 9999;
  }
  unsigned Take() {
    const unsigned value = next;
    ++next;
    // The range holds 9998 values: the 9999th issued is `first` again.
    if (next >= end - 1) next = first;
    return value;
  }
};

class UPnPControlDevice : public StatusNotifier, public UPnPDevice, public GenericDevice {
 public:
  UPnPControlDevice(DeviceProfile* profile, const VXLString* descriptionPath);
  ~UPnPControlDevice() override;

  // 0 ready; the parser's error; the icon registration's error; 3 no memory; 301 no services;
  // the first failing description update.
  int InitUPnPControlDevice();

  // ---- announcement ----
  int Initialize() override;  // identity, then byebye and alive; 0, or 1 without any UDN
  void SendAlive(const VXLString* deniedMac);
  void SendByeBye() override;
  void VXLReAnnounceDevice() override;
  void VXLHandleAddedInterface(const VXLString* address) override;
  void VXLHandleRemovedInterface(const VXLString* address) override;
  int ChangeFriendlyName(const VXLString* name);

  // ---- request paths (registered callbacks) ----
  void DescriptionRequestReceived(HTTPInfo* request) override;
  void ControlRequestReceived(HTTPInfo* request) override;
  void SearchRequestReceived(HTTPInfo* request) override;
  void SubscribeRequestReceived(HTTPInfo* request) override;
  void MultiCastNotificationReceived(HTTPInfo* request) override;
  void GetIconRequestReceived(HTTPInfo* request) override;
  void NetworkNotificationReceived(int kind, int socket) override;
  void GenericDeviceHTTPReceived(HTTPInfo* request) override;
  void HTTPClientNotifyRecv(int kind, int socket, int event, int error) override;

  void NotifyServiceStatus(int code, int serviceId, ProfileEventData* data) override;

  // ---- helpers of the protocol handlers ----
  ProfileClientCallback* CreateClientCallback();
  ProfileServerCallback* CreateServerCallback();
  // The HTTP server port of the configuration ("HTTPTCPServerPort"), 0 when missing.
  static int HttpServerPort();
  std::unique_ptr<VXLString> GenerateDeviceIconCompletePath(UPnPIcon* icon) const;
  DeviceProfile* GetProfile() const { return m_profile; }
  ServiceAggregator* GetAggregator() const { return m_registry.get(); }
  VXLMutexHandle GetDeviceLock() const { return m_lock; }
  // Registers a handler under the next service id and hands it nothing yet; false when it
  // could not be registered (it is then deleted).
  bool RegisterHandler(Service* handler);
  unsigned NextActionId() { return m_actionIds.Take(); }
  unsigned NextServiceId() { return m_serviceIds.Take(); }
  int CountAnnouncements() const;

  // ---- action parsing (SOAP control) ----
  // Fills service type (without version), action name and arguments from a control request;
  // a null body leaves the arguments unread. Formerly __ParseDAAction.
  static int ParseDAAction(const VXLString* soapAction, const VXLString* body, const UPnPDevice* model,
                           VXLString* serviceType, VXLString* actionName, VXLLinkedList* arguments);
  static int ParseSOAPMessage(const VXLString* body, VXLLinkedList* arguments);  // formerly __ParseSOAPMessage

  // ---- state variables, events and responses ----
  int VXLSetStateVariableValueWithoutEvent(const VXLString* service, const VXLString* variable,
                                           const VXLString* value) override;
  int VXLSetStateVariableValue(const VXLString* service, const VXLString* variable, const VXLString* value) override;
  std::unique_ptr<VXLString> VXLGetStateVariableValue(const VXLString* service, const VXLString* variable) override;
  int VXLSetStateVariableModerated(const VXLString* service, const VXLString* variable, int interval) override;
  // Modes 400-403; the ArgumentList {name, value} list stays the caller's. 0 handed out, 1 refused.
  int VXLSendEvent(int mode, const VXLString* service, VXLLinkedList* list) override;
  // `now`: the calling thread writes what the socket takes at once; only for a thread outside
  // the socket callbacks (an application's answering thread), which may not touch a
  // connection that the write ends.
  int VXLSendSOAPResponsePacket(int socket, SOAPMessage* message, bool now = false) override;
  // Answers a control request with a SOAP fault (HTTP 500); the connection closes after it.
  void SendFault(int socket, int code);
  // The HTTP head of the answer carrying `message`, followed by the envelope's head (UTF-8);
  // empty when the message has no envelope or the date cannot be had.
  std::string SOAPResponseHead(const SOAPMessage& message);

  // ---- transport forwarders: the CnC calls, with this device's completion callbacks ----
  int VXLCloseClientSocket(int socket) override;
  int VXLSendHttpResponsePacket(int socket, int length, const char* bytes) override;
  int VXLStartHTTPClient(VXLString* peer, int port, int length, const char* bytes) override;
  int VXLCloseHttpClientSocket(int socket) override;
  int VXLSendHttpFilePacketEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                              std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh, int socket,
                              VXLString* header) override;
  int VXLStartChunkedHTTPClientEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                  std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                  VXLString* header, VXLString* peer, int port) override;
  int VXLCloseClientConnection(int socket) override;
  int VXLStartChunkedHTTPClient(int mode, VXLString* file, VXLString* text, std::uint32_t start, std::uint32_t end,
                                VXLString* header, VXLString* peer, int port) override;
  int VXLSendHttpFilePacket(int mode, VXLString* file, VXLString* text, std::uint32_t start, std::uint32_t end,
                            int socket, VXLString* header) override;
  int VXLCloseHttpClientConnection(int socket) override;

  // ---- queries (records of DeviceQueries.h; lists of records are new VXLLinkedLists) ----
  struct VXLDeviceInfoRecord* VXLGetDeviceInfoMA() override;
  VXLLinkedList* VXLGetDeviceServiceInfoListMA() override;
  struct VXLDetailServiceInfoRecord* VXLGetDeviceDetailServiceInfoMA(const VXLString* service) override;
  VXLLinkedList* VXLGetDeviceStateVariableInfoListMA(const VXLString* service) override;
  struct VXLDetailStateVariableInfoRecord* VXLGetDeviceDetailStateVariableInfoMA(const VXLString* service,
                                                                                 const VXLString* variable) override;
  VXLLinkedList* VXLGetDeviceActionListMA(const VXLString* service) override;
  struct VXLActionInfoRecord* VXLGetDeviceActionInfoMA(const VXLString* service, const VXLString* action) override;
  struct VXLArgumentInfoRecord* VXLGetDeviceArgumentInfoMA(const VXLString* service, const VXLString* action,
                                                           const VXLString* argument) override;

 private:
  struct Announcement {
    std::unique_ptr<VXLString> address;
    int serviceId;
  };
  std::uint64_t RegisterPacketHandler(int transport, const VXLChar* match, void (UPnPControlDevice::*op)(HTTPInfo*),
                                      const VXLChar* name, std::unique_ptr<VXLString>* path);
  int RegisterDeviceIconsURIToHTTPTServer();
  int SendRequestDeviceIconFile(const VXLString* file, const VXLString* mimeType, int socket);
  void SendNotFound(int socket);
  void SendAliveOn(const VXLString* address, const VXLString* deniedMac);  // formerly __SendAlive
  void SendByeByeOn(const VXLString* address);                             // formerly __SendByeBye
  void RemoveInterfaceSubscribers(const VXLString* address);               // formerly __RemoveInterfaceSubscribers
  void SendSocketClosedEvent(int socket);                                  // formerly __SendSocketClosedEvent
  void ProcessMulticastNotification(VXLLinkedList* list);                  // formerly __ProcessMulticastNotification
  void RemoveHandler(int serviceId);
  StateVariable* LookupVariable(const VXLString* service, const VXLString* variable, const char16_t* operation);
  void NotifyEventStatus(int code, int serviceId, ProfileEventData* data);
  Announcement* FindAnnouncement(const VXLString* address, bool unlink);
  void ClearAnnouncements();
  void ClearMulticastTable();
  // Runs `first` on a new handler after registering it; false when it could not be registered.
  template <class H, class First>
  bool Start(H* handler, First first) {
    if (!RegisterHandler(handler)) return false;
    first(handler);
    return true;
  }

  VXLMutexHandle m_lock = VXL_INVALID_HANDLE;
  DeviceProfile* m_profile;
  std::unique_ptr<ServiceAggregator> m_registry;
  UPnPIdCounter m_serviceIds;
  UPnPIdCounter m_actionIds;
  std::unique_ptr<VXLLinkedList> m_handlerIds;  // std::uint64_t cells
  std::uint64_t m_networkHandlerId = 0;
  std::unique_ptr<VXLLinkedList> m_multicastTable;  // VXLString pairs {USN, last SEQ}
  gena::MulticastSeqTable m_multicastSeqs;
  std::unique_ptr<VXLLinkedList> m_announcements;  // Announcement
  std::unique_ptr<VXLString> m_registryName;
  std::unique_ptr<VXLString> m_descriptionPath;
};
