// The device profile: owns one control device, hands its actions to the application's callback
// table and sends the application's answers back on the action's socket.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <presenter/Veltroy.h>
#include <vxl/upnp/Profile.h>
#include <vxl/upnp/SOAP.h>

class GenericDevice;
class UPnPControlDevice;

class GenericDeviceProfile : public DeviceProfile {
 public:
  GenericDeviceProfile() = default;
  ~GenericDeviceProfile() override;
  // 302 ready; 2 null argument; 300 no control device; else the control device's error.
  int InitGenericDeviceProfile(const VXLString* descriptionPath, const UICallbackInit* callbacks);

  int Start() override;
  int Stop() override;
  std::unique_ptr<VXLString> GetName() override { return std::make_unique<VXLString>(u"Generic Device Profile"); }
  int GetType() override { return 1; }
  void SetId(int id) override { m_id = id; }
  int GetId() override { return m_id; }
  void SocketClosed(int kind, int socket) override;
  void HandleNICNotification(int type, VXLString* address) override;
  void HandleAction(int socket, VXLString* controlPointAddress, VXLString* serviceType, VXLString* actionName,
                    std::unique_ptr<VXLString> soapBody, int actionId) override;
  int HandleMultiCastEventNotification(VXLLinkedList* variables, int, int) override;
  int HandleEventing(VXLString* service, VXLLinkedList* variables) override;

  // 0 sent; 1 the action id is not pending. Callers hold "VXLGlobalLock".
  int HandleResponse(int actionId, int errorCode, const VXLString* body);
  // As HandleResponse, for a message already built (outside the lock); `now` as for
  // UPnPControlDevice::VXLSendSOAPResponsePacket.
  int SendResponse(int actionId, SOAPMessage* message, bool now = false);
  // The first half of sending `message` without the global lock: the connection of the pending
  // action (taken from the socket threads when the action was handed on) is taken out of the
  // pending list and the head written; the caller then writes `*head`, the body and the tail
  // with CnC::VXLSendTakenResponse(`*socket`, ...). Needs no lock but the profile's lifetime.
  // 0 taken; 1 the action id is not pending; 2 no head could be built (the connection is closed).
  int TakeResponse(int actionId, const SOAPMessage& message, int* socket, std::string* head);
  UPnPControlDevice* Device() const { return m_device; }
  // The device as the interface its profile drives it through.
  GenericDevice* Slots() const;
  int PendingActions();

 private:
  int TakePendingSocket(int actionId);  // the socket of a pending action, out of the list; -1
  struct Pending {
    int actionId;
    int socket;
  };
  UPnPControlDevice* m_device = nullptr;
  int m_id = 0;
  UICallbackInit m_callbacks{};
  // Filled on the socket threads, read by the application's answering threads. An entry owns
  // its connection (out of the socket threads): whoever takes it out closes it, and the
  // profile's end closes those left.
  std::mutex m_pendingLock;
  std::vector<Pending> m_pending;
};

// The per-profile face of a started device profile: the C interface reaches the profile through
// it, and it relays the presenter's events 101 (byebye) and 102 (alive again).
class GenericDeviceProfileUI final : public QLMUserDefinedObservable {
 public:
  explicit GenericDeviceProfileUI(GenericDeviceProfile* profile);
  ~GenericDeviceProfileUI();  // unregisters: never while holding "VXLGlobalLock"
  int OnUserDefinedEvent(int code, void* data, void** out) override;
  int GDPSendActionResponse(int actionId, int errorCode, VXLList* response);
  // The same for a UTF-8 body of `length` bytes; the envelope is built before the lock is taken
  // and the answer written from the calling thread, which must not be a socket callback.
  int GDPSendActionResponseUtf8(int actionId, int errorCode, const char* body, size_t length);
  // The same, taking the body over (no copy of a large answer).
  int GDPSendActionResponseUtf8(int actionId, int errorCode, std::string body);
  // GenericDeviceProfile::TakeResponse of the linked profile (1 when there is none); the caller
  // holds the answer lock of GenericDeviceProfile.cpp (or "VXLGlobalLock"), which keeps the
  // link.
  int TakeResponseLocked(int actionId, const SOAPMessage& message, int* socket, std::string* head);
  int GDPSendEventNotification(const VXLString* service, const VXLString* variable, const VXLString* value);
  VXLChar* GDPGetStateVariableValue(const VXLString* service, const VXLString* variable);
  int GDPChangeFriendlyName(const VXLString* name);
  // Cuts the link to the profile (under "VXLGlobalLock" and the answer lock) before the profile
  // is deleted.
  void Detach() { m_profile = nullptr; }
  GenericDeviceProfile* Profile() const { return m_profile; }

 private:
  GenericDeviceProfile* m_profile;
};

GenericDeviceProfileUI* GDPFindProfileUI(int profileId);
// GenericDeviceProfileUI::GDPSendActionResponseUtf8 of the started profile `profileId`, with its
// look-up under the same hold of the answer lock as the connection's (never the global lock):
// 2 when it is not started.
int GDPSendProfileActionResponseUtf8(int profileId, int actionId, std::string body);
int GDPAddProfileUI(GenericDeviceProfileUI* ui, int profileId);
// Unlinks the entry and returns its UI for the caller to delete outside "VXLGlobalLock".
GenericDeviceProfileUI* GDPRemoveProfileUI(int profileId);
