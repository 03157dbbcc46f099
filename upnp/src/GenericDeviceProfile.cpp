// GenericDeviceProfile and GenericDeviceProfileUI.
#include <vxl/upnp/GenericDeviceProfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <vxl/VXLConversion.h>
#include <vxl/http/CnC.h>
#include <vxl/VXLSocket.h>
#include <presenter/UserEvents.h>
#include <vxl/VXLTimer.h>
#include <vxl/upnp/GPInterface.h>
#include <vxl/upnp/SOAP.h>
#include "UPnPControlDevice.h"

namespace {

class GlobalLock {
 public:
  GlobalLock() { VXLGlobalLock::GetInstance()->Lock(); }
  ~GlobalLock() { VXLGlobalLock::GetInstance()->Unlock(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// Started device profiles; changed under "VXLGlobalLock" and AnswerLock() both, so either
// is enough to read them.
std::vector<std::pair<GenericDeviceProfileUI*, int>>& StartedProfiles() {
  static std::vector<std::pair<GenericDeviceProfileUI*, int>> list;
  return list;
}

// What an answering thread holds instead of "VXLGlobalLock" while it finds its profile and
// takes its action's connection: the profile stays linked (and alive) meanwhile. Taken after
// the global lock where both are held, never the other way round, so answers no longer queue
// behind the socket threads, which hold the global lock for every event.
std::mutex& AnswerLock() {
  static std::mutex m;
  return m;
}

}  // namespace

GenericDeviceProfile::~GenericDeviceProfile() {
  // The connections of actions never answered belong to no one else: they left the socket
  // threads when their action was handed on.
  std::vector<Pending> unanswered;
  {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    unanswered.swap(m_pending);
  }
  for (const Pending& p : unanswered) VXLShutdownSocket(p.socket);
  SOAPGenerator::DestroyInstance();
  delete m_device;
}

int GenericDeviceProfile::InitGenericDeviceProfile(const VXLString* descriptionPath, const UICallbackInit* callbacks) {
  if (descriptionPath == nullptr || callbacks == nullptr) {
    VXLDebugPrint(2, u"[GenericDeviceProfile::InitGenericDeviceProfile] Invalid arguments\n");
    return 2;
  }
  SOAPGenerator::GetInstance();
  // Made here, under the global lock: answering threads read its templates under their own lock.
  UPnPHelper::GetInstance();
  m_callbacks = *callbacks;
  m_device = new (std::nothrow) UPnPControlDevice(this, descriptionPath);
  if (m_device == nullptr) return 300;
  const int result = m_device->InitUPnPControlDevice();
  if (result != 0) {
    delete m_device;
    m_device = nullptr;
    return result;
  }
  return 302;
}

GenericDevice* GenericDeviceProfile::Slots() const { return m_device; }

int GenericDeviceProfile::Start() { return m_device != nullptr ? Slots()->Initialize() : 1; }

int GenericDeviceProfile::Stop() {
  if (m_device != nullptr) Slots()->SendByeBye();
  return 0;
}

int GenericDeviceProfile::PendingActions() {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  return static_cast<int>(m_pending.size());
}

void GenericDeviceProfile::SocketClosed(int kind, int socket) {
  if (kind != 0) return;
  // The control device closes the connection; the action on it can no longer be answered.
  // (A connection whose action was handed on has left the socket threads: no close is told
  // for it, and its answer, or the profile's end, closes it.)
  std::lock_guard<std::mutex> guard(m_pendingLock);
  auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.socket == socket; });
  if (it != m_pending.end()) m_pending.erase(it);
}

void GenericDeviceProfile::HandleNICNotification(int type, VXLString* address) {
  if (m_device != nullptr && address != nullptr) {
    // The announcer of the address (an old one after an address change) goes first.
    Slots()->VXLHandleRemovedInterface(address);
    if (type == VXL_NOTICE_INTERFACE_UP) Slots()->VXLHandleAddedInterface(address);
  }
  if (m_callbacks.exceptions == nullptr) return;
  VXLList* list = VXLListCreate();
  auto* code = static_cast<int*>(std::malloc(sizeof(int)));
  if (list == nullptr || code == nullptr) {
    std::free(code);
    VXLFreeNotificationList(list);
    return;
  }
  *code = type;
  VXLListAppend(list, code);
  if (address != nullptr && address->GetBuffer() != nullptr) {
    const size_t bytes = sizeof(VXLChar) * (static_cast<size_t>(address->GetLength()) + 1);
    auto* text = static_cast<VXLChar*>(std::malloc(bytes));
    if (text != nullptr) {
      std::memcpy(text, address->GetBuffer(), bytes);
      VXLListAppend(list, text);
    }
  }
  m_callbacks.exceptions(m_id, list);
}

void GenericDeviceProfile::HandleAction(int socket, VXLString* address, VXLString* serviceType, VXLString* actionName,
                                        std::unique_ptr<VXLString> soapBody, int actionId) {
  if (address == nullptr || address->GetLength() == 0 || serviceType == nullptr || serviceType->GetLength() == 0 ||
      actionName == nullptr || actionName->GetLength() == 0) {
    VXLDebugPrint(2, u"[GenericDeviceProfile::HandleAction] Invalid Input Arguments..\n");
    // Every request gets an answer: one the application never sees is refused here.
    if (m_device != nullptr) m_device->SendFault(socket, 401);
    return;
  }
  if (m_callbacks.notifications == nullptr) {
    if (m_device != nullptr) m_device->SendFault(socket, 501);
    return;
  }
  // The body is read when the application first asks for the arguments, on its own thread:
  // parsing it here would hold the socket thread and the global lock.
  GPActionRequest* request = GPCreateActionRequestFromBody(address->GetBuffer(), serviceType->GetBuffer(),
                                                           actionName->GetBuffer(), std::move(soapBody));
  VXLList* list = GPCreateActionNotice(actionId, request);
  if (list == nullptr) {
    if (m_device != nullptr) m_device->SendFault(socket, 603);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_pending.push_back(Pending{actionId, socket});
  }
  // The connection leaves the socket threads here, on the socket thread that holds the global
  // lock anyway: the answering thread then owns it (through the pending entry) and writes and
  // closes it without the lock. The application may also take longer than the idle-socket
  // monitor allows.
  CnC::VXLTakeConnection(socket);
  m_callbacks.notifications(m_id, 1, VXL_NOTICE_ACTION, 0, list);
}

int GenericDeviceProfile::HandleResponse(int actionId, int, const VXLString* body) {
  SOAPMessage message;
  message.SetSOAPBody(body);
  return SendResponse(actionId, &message);
}

int GenericDeviceProfile::TakePendingSocket(int actionId) {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.actionId == actionId; });
  if (it == m_pending.end()) {
    VXLDebugPrint(2, u"[GenericDeviceProfile::HandleResponse] __MapActionIDToSocketFD returned Error.. ActionID: %d \n",
                  actionId);
    return -1;
  }
  const int socket = it->socket;
  auto first = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.socket == socket; });
  m_pending.erase(first);
  return socket;
}

int GenericDeviceProfile::SendResponse(int actionId, SOAPMessage* message, bool now) {
  const int socket = TakePendingSocket(actionId);
  if (socket == -1) return 1;
  Slots()->VXLSendSOAPResponsePacket(socket, message, now);
  return 0;
}

int GenericDeviceProfile::TakeResponse(int actionId, const SOAPMessage& message, int* socket, std::string* head) {
  *socket = TakePendingSocket(actionId);
  if (*socket == -1) return 1;
  *head = m_device->SOAPResponseHead(message);
  if (head->empty()) {
    // No answer can be built: the control point sees its connection end instead of waiting.
    VXLShutdownSocket(*socket);
    return 2;
  }
  return 0;
}

int GenericDeviceProfile::HandleMultiCastEventNotification(VXLLinkedList* variables, int, int) {
  if (variables == nullptr) return 2;
  if (variables->GetCount() == 0 || m_callbacks.deviceStatus == nullptr) return 0;
  VXLList* pairs = GPCopyArgumentPairs(variables);
  if (pairs == nullptr) return 3;
  m_callbacks.deviceStatus(m_id, 1, VXL_NOTICE_MULTICAST_EVENT, 0, pairs);
  return 0;
}

int GenericDeviceProfile::HandleEventing(VXLString* service, VXLLinkedList* variables) {
  if (variables == nullptr || variables->GetCount() == 0 || service == nullptr || service->GetLength() == 0) {
    VXLDebugPrint(2, u"[GenericDeviceProfile::HandleEventing] Invalid Arguments.. \n");
    return 2;
  }
  for (VXLListNode* n = variables->GetHeadNode(); n != nullptr; n = n->next) {
    auto* pair = static_cast<ArgumentList*>(n->data);
    const int result = Slots()->VXLSetStateVariableValueWithoutEvent(service, pair->name.get(), pair->value.get());
    if (result != 0) return result;
  }
  return Slots()->VXLSendEvent(variables->GetCount() == 1 ? 401 : 402, service, variables);
}

// ---- GenericDeviceProfileUI ----

GenericDeviceProfileUI::GenericDeviceProfileUI(GenericDeviceProfile* profile) : m_profile(profile) {
  Veltroy::GetInstance()->RegisterUserDefinedObserver(this);
}

GenericDeviceProfileUI::~GenericDeviceProfileUI() { Veltroy::GetInstance()->UnregisterUserDefinedObserver(this); }

int GenericDeviceProfileUI::OnUserDefinedEvent(int code, void* data, void**) {
  using vxl_events::UserEvent;
  const bool byebye = vxl_events::Is(code, UserEvent::kByeBye);
  if (!byebye && !vxl_events::Is(code, UserEvent::kAlive)) return 0;
  GlobalLock lock;
  if (m_profile == nullptr || m_profile->Device() == nullptr) return 0;
  if (byebye) {
    m_profile->Slots()->SendByeBye();
  } else {
    m_profile->Device()->SendAlive(vxl_events::DataOf<UserEvent::kAlive>(data));
  }
  return 0;
}

int GenericDeviceProfileUI::GDPSendActionResponse(int actionId, int errorCode, VXLList* response) {
  if (response == nullptr || response->data == nullptr) return 2;
  VXLString body(static_cast<VXLChar*>(response->data));
  // Answers come from the application's threads: the stack's lists are touched under its lock.
  GlobalLock lock;
  if (m_profile == nullptr) return 1;
  return m_profile->HandleResponse(actionId, errorCode, &body);
}

int GenericDeviceProfileUI::GDPSendActionResponseUtf8(int actionId, int errorCode, const char* body, size_t length) {
  if (body == nullptr) return 2;
  std::string copy;
  try {
    copy.assign(body, length);
  } catch (const std::bad_alloc&) {
    return 3;
  }
  return GDPSendActionResponseUtf8(actionId, errorCode, std::move(copy));
}

namespace {

// Only the look-up of the action's connection needs a lock, and not the global one: the
// connection left the socket threads when the action was handed on, so the answer is built,
// taken and written without waiting for them. `find` runs under AnswerLock() and gives the
// profile's face, or null.
template <class Find>
int SendWithoutLock(Find find, int actionId, std::string body) {
  SOAPMessage message;
  if (message.SetSOAPBodyUtf8(std::move(body)) != 0) return 3;
  int socket = -1;
  std::string head;
  {
    std::lock_guard<std::mutex> lock(AnswerLock());
    GenericDeviceProfileUI* ui = find();
    if (ui == nullptr) return 2;
    const int taken = ui->TakeResponseLocked(actionId, message, &socket, &head);
    if (taken != 0) return taken == 1 ? 1 : 0;  // no head: the connection is closed, nothing sent
  }
  const std::string_view pieces[] = {head, message.Body(), message.Tail()};
  CnC::VXLSendTakenResponse(socket, pieces, sizeof pieces / sizeof pieces[0]);
  return 0;
}

}  // namespace

int GenericDeviceProfileUI::TakeResponseLocked(int actionId, const SOAPMessage& message, int* socket,
                                               std::string* head) {
  if (m_profile == nullptr) return 1;
  return m_profile->TakeResponse(actionId, message, socket, head);
}

int GenericDeviceProfileUI::GDPSendActionResponseUtf8(int actionId, int, std::string body) {
  return SendWithoutLock([this] { return this; }, actionId, std::move(body));
}

int GDPSendProfileActionResponseUtf8(int profileId, int actionId, std::string body) {
  return SendWithoutLock(
      [profileId]() -> GenericDeviceProfileUI* {
        for (auto& entry : StartedProfiles()) {
          if (entry.second == profileId) return entry.first;
        }
        return nullptr;
      },
      actionId, std::move(body));
}

int GenericDeviceProfileUI::GDPSendEventNotification(const VXLString* service, const VXLString* variable,
                                                     const VXLString* value) {
  if (service == nullptr || variable == nullptr || value == nullptr) return 2;
  auto* list = new VXLLinkedList();
  list->Append(new ArgumentList(variable, value));
  VXLString serviceCopy(service);
  int result = 2;
  {
    GlobalLock lock;
    if (m_profile != nullptr) result = m_profile->HandleEventing(&serviceCopy, list);
  }
  FreeArgumentListList(list);
  return result;
}

VXLChar* GenericDeviceProfileUI::GDPGetStateVariableValue(const VXLString* service, const VXLString* variable) {
  std::unique_ptr<VXLString> value;
  {
    GlobalLock lock;
    if (m_profile != nullptr && m_profile->Device() != nullptr) {
      value = m_profile->Slots()->VXLGetStateVariableValue(service, variable);
    }
  }
  return value != nullptr ? GPDupText(value->GetBuffer() != nullptr ? value->GetBuffer() : u"") : nullptr;
}

int GenericDeviceProfileUI::GDPChangeFriendlyName(const VXLString* name) {
  GlobalLock lock;
  if (m_profile == nullptr || m_profile->Device() == nullptr) return 1;
  return m_profile->Device()->ChangeFriendlyName(name);
}

GenericDeviceProfileUI* GDPFindProfileUI(int profileId) {
  GlobalLock lock;
  for (auto& entry : StartedProfiles()) {
    if (entry.second == profileId) return entry.first;
  }
  return nullptr;
}

int GDPAddProfileUI(GenericDeviceProfileUI* ui, int profileId) {
  GlobalLock lock;
  std::lock_guard<std::mutex> answers(AnswerLock());
  StartedProfiles().emplace_back(ui, profileId);
  return 0;
}

GenericDeviceProfileUI* GDPRemoveProfileUI(int profileId) {
  GlobalLock lock;
  std::lock_guard<std::mutex> answers(AnswerLock());
  auto& list = StartedProfiles();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->second != profileId) continue;
    GenericDeviceProfileUI* ui = it->first;
    list.erase(it);
    ui->Detach();
    return ui;
  }
  return nullptr;
}
