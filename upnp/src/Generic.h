// The interfaces through which a profile and the stack's registered callbacks drive a device:
// `Generic`, the operations the device side and the control point share, and `GenericDevice`,
// the device side's further ones. A slot that one side has no use for does nothing there.
#pragma once

#include <cstdint>
#include <memory>

class HTTPInfo;
class SOAPMessage;
class VXLString;
class VXLLinkedList;
struct VXLActionInfoRecord;
struct VXLArgumentInfoRecord;
struct VXLDetailServiceInfoRecord;
struct VXLDetailStateVariableInfoRecord;
struct VXLDeviceInfoRecord;

class Generic {
 public:
  virtual ~Generic() = default;
  virtual int Initialize() = 0;  // the device's identity and announcement; the control point's discovery
  virtual void SendByeBye() {}
  // Requests to a device.
  virtual void DescriptionRequestReceived(HTTPInfo*) {}
  virtual void ControlRequestReceived(HTTPInfo*) {}
  virtual void SearchRequestReceived(HTTPInfo*) {}
  virtual void SubscribeRequestReceived(HTTPInfo*) {}
  virtual void UnusedNotificationReceived(HTTPInfo*) {}  // a notification slot neither side uses
  // Announcements and events.
  virtual void SSDPNotifyReceived(HTTPInfo*) {}
  virtual void MultiCastNotificationReceived(HTTPInfo*) {}
  virtual void GetIconRequestReceived(HTTPInfo*) {}
  virtual void SearchResponseReceived(HTTPInfo*) {}
  virtual void NotifyReceived(HTTPInfo*) {}
  // Connections.
  virtual void NetworkNotificationReceived(int kind, int socket) {}
  virtual void DeviceProfileHTTPReceived(HTTPInfo*) {}
  virtual void CPProfileHTTPReceived(HTTPInfo*) {}
  virtual void GenericCPHTTPReceived(HTTPInfo*) {}
  virtual void GenericDeviceHTTPReceived(HTTPInfo*) {}
  virtual void HTTPClientNotifyRecv(int kind, int socket, int event, int error) {}
  // Interfaces.
  virtual void VXLHandleAddedInterface(const VXLString* address) = 0;
  virtual void VXLHandleRemovedInterface(const VXLString* address) = 0;
};

// The device side: its queries, state variables, events, responses and transport forwarders.
// Query results are new records and lists of DeviceQueries.h that the caller frees.
class GenericDevice : public Generic {
 public:
  virtual VXLActionInfoRecord* VXLGetDeviceActionInfoMA(const VXLString* service, const VXLString* action) = 0;
  virtual VXLLinkedList* VXLGetDeviceActionListMA(const VXLString* service) = 0;
  virtual VXLArgumentInfoRecord* VXLGetDeviceArgumentInfoMA(const VXLString* service, const VXLString* action,
                                                            const VXLString* argument) = 0;
  virtual VXLDetailServiceInfoRecord* VXLGetDeviceDetailServiceInfoMA(const VXLString* service) = 0;
  virtual VXLDetailStateVariableInfoRecord* VXLGetDeviceDetailStateVariableInfoMA(const VXLString* service,
                                                                                  const VXLString* variable) = 0;
  virtual VXLDeviceInfoRecord* VXLGetDeviceInfoMA() = 0;
  virtual VXLLinkedList* VXLGetDeviceServiceInfoListMA() = 0;
  virtual VXLLinkedList* VXLGetDeviceStateVariableInfoListMA(const VXLString* service) = 0;
  virtual void VXLReAnnounceDevice() = 0;
  virtual std::unique_ptr<VXLString> VXLGetStateVariableValue(const VXLString* service, const VXLString* variable) = 0;
  virtual int VXLSendEvent(int mode, const VXLString* service, VXLLinkedList* list) = 0;
  virtual int VXLSendSOAPResponsePacket(int socket, SOAPMessage* message, bool now = false) = 0;
  virtual int VXLCloseClientSocket(int socket) = 0;
  virtual int VXLSendHttpResponsePacket(int socket, int length, const char* bytes) = 0;
  virtual int VXLStartHTTPClient(VXLString* peer, int port, int length, const char* bytes) = 0;
  virtual int VXLCloseHttpClientSocket(int socket) = 0;
  virtual int VXLSendHttpFilePacketEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                      std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh, int socket,
                                      VXLString* header) = 0;
  virtual int VXLStartChunkedHTTPClientEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                          std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                          VXLString* header, VXLString* peer, int port) = 0;
  virtual int VXLCloseClientConnection(int socket) = 0;
  virtual int VXLSetStateVariableValue(const VXLString* service, const VXLString* variable, const VXLString* value) = 0;
  virtual int VXLSetStateVariableValueWithoutEvent(const VXLString* service, const VXLString* variable,
                                                   const VXLString* value) = 0;
  virtual int VXLStartChunkedHTTPClient(int mode, VXLString* file, VXLString* text, std::uint32_t start,
                                        std::uint32_t end, VXLString* header, VXLString* peer, int port) = 0;
  virtual int VXLSendHttpFilePacket(int mode, VXLString* file, VXLString* text, std::uint32_t start, std::uint32_t end,
                                    int socket, VXLString* header) = 0;
  virtual int VXLCloseHttpClientConnection(int socket) = 0;
  virtual int VXLSetStateVariableModerated(const VXLString* service, const VXLString* variable, int interval) = 0;
};
