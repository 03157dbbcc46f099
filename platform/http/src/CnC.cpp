/*
 * Forms the outer face of the HTTP stack: static calls that check or repack their arguments and
 * pass them to the client and server singletons, and C functions that reach the upper layers
 * through a table of hooks. The table starts empty and each hook is tested before it is called, so
 * the C functions have a defined answer even before hooks are set. 64-bit ids and file offsets
 * arrive as two 32-bit halves and are joined here. VXLCreateTransportInstances and
 * VXLDestroyTransportInstances frame the life of the singletons, while running profiles are owned
 * by a list kept here.
 */
#include <vxl/http/CnC.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <vxl/http/HTTPClient.h>
#include <vxl/http/HTTPTCP.h>

#include "text_adapter.h"

namespace {

// The braces set every hook to null, which the users of the table take as "not available".
VXLStackHooks g_hooks{};

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// Low 5 and high 1 give 4294967301.
std::uint64_t Join(std::uint32_t low, std::uint32_t high) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Keeps the bit pattern, so two halves of 0xFFFFFFFF become -1.
std::int64_t Join64(std::uint32_t low, std::uint32_t high) { return static_cast<std::int64_t>(Join(low, high)); }

// One entry of the running list; erasing the entry deletes the profile unless the pointer was
// moved out first.
struct RunningProfile {
  std::unique_ptr<VXLUncopyable> profile;
  int id;
};
std::vector<RunningProfile> g_running;

std::uint64_t RegisterWithKind(HTTPServerPacketHandler* handler, int kind) {
  if (handler == nullptr) return 0;
  // The kind is set before the handler is registered, so the manager never holds one without it. A
  // null handler gets id 0.
  handler->SetServerType(kind);
  return HTTPServerPacketHandlerManager::GetInstance()->RegisterHandler(handler);
}

}  // namespace

// The table is copied, so the caller's struct may go away afterwards. Null puts all hooks back to
// null.
void VXLSetStackHooks(const VXLStackHooks* hooks) { g_hooks = hooks ? *hooks : VXLStackHooks{}; }
const VXLStackHooks& VXLGetStackHooks() { return g_hooks; }

// ---- registration ----

std::uint64_t CnC::VXLRegisterTcpPacketHandler(HTTPServerPacketHandler* handler) {
  return RegisterWithKind(handler, VXL_TRANSPORT_TCP);
}

std::uint64_t CnC::VXLRegisterUdpPacketHandler(HTTPServerPacketHandler* handler) {
  return RegisterWithKind(handler, VXL_TRANSPORT_HTTPU);
}

std::uint64_t CnC::VXLRegisterMulticastPacketHandler(HTTPServerPacketHandler* handler) {
  return RegisterWithKind(handler, VXL_TRANSPORT_HTTPMU);
}

// The two halves must be those of the 64-bit id that the register call returned.
void CnC::VXLUnregisterPacketHandler(std::uint32_t idLow, std::uint32_t idHigh) {
  HTTPServerPacketHandlerManager::GetInstance()->UnregisterHandler(Join(idLow, idHigh));
}

std::uint64_t CnC::VXLAddTcpNetworkHandler(HTTPServerNetworkHandler* handler) {
  return HTTPTServer::GetInstance()->AddNetworkNotificationHandler(handler);
}

void CnC::VXLRemoveTcpNetworkHandler(std::uint32_t idLow, std::uint32_t idHigh) {
  HTTPTServer::GetInstance()->RemoveNetworkNotificationHandler(Join(idLow, idHigh));
}

// ---- sending ----

int CnC::VXLStartHTTPClient(VXLString* peer, int port, int length, const char* request, ProfileServerCallback* response,
                            ProfileClientCallback* done) {
  return HTTPTClient::GetInstance()->StartHTTPClient(peer, port, length, request, response, done);
}

int CnC::VXLSendHttpResponsePacket(int socket, int length, const char* bytes, ProfileClientCallback* done) {
  VXLDebugPrint(1, u"[CnC::VXLSendHttpResponsePacket] Enter");
  // Refused before a handler is created, so done still belongs to the caller and the socket stays
  // open.
  if (bytes == nullptr) {
    VXLDebugPrint(2, u"[CnC::VXLSendHttpResponsePacket] Packet Buffer pPacket is NULL!!!");
    return -1;
  }
  return HTTPTClient::GetInstance()->SendHttpResponsePacket(socket, length, bytes, done);
}

// Has no completion callback: the client closes the connection itself once the whole answer is
// out.
int CnC::VXLSendHttpResponsePacketNow(int socket, int length, const char* bytes) {
  if (bytes == nullptr) return -1;
  return HTTPTClient::GetInstance()->SendHttpResponsePacketNow(socket, length, bytes);
}

int CnC::VXLSendHttpResponseNow(int socket, const std::string_view* pieces, std::size_t count) {
  if (pieces == nullptr || count == 0) return -1;
  return HTTPTClient::GetInstance()->SendHttpResponseNow(socket, pieces, count);
}

void CnC::VXLTakeConnection(int socket) { HTTPTClient::TakeConnection(socket); }

// Passes the pieces on unchecked, unlike VXLSendHttpResponseNow: for bad pieces SendTakenResponse
// also has to close the socket, and an early return here would leave it open.
int CnC::VXLSendTakenResponse(int socket, const std::string_view* pieces, std::size_t count) {
  return HTTPTClient::GetInstance()->SendTakenResponse(socket, pieces, count);
}

bool CnC::VXLRunAfterRequest(std::function<void()> job) { return HTTPTServer::RunAfterRequest(std::move(job)); }

// Mode 1 sends the named file and mode 0 sends the text; other modes give -1. The two pairs of
// halves form the start and end of the body.
int CnC::VXLSendHttpFilePacket(int mode, VXLString* fileName, VXLString* text, std::uint32_t startLow,
                               std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh, int socket,
                               VXLString* header, ProfileClientCallback* done) {
  return HTTPTClient::GetInstance()->SendHttpFilePacket(mode, fileName, text, Join64(startLow, startHigh),
                                                        Join64(endLow, endHigh), socket, header, done);
}

int CnC::VXLStartChunkedHTTPClient(int mode, VXLString* fileName, VXLString* text, std::uint32_t startLow,
                                   std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                   VXLString* header, VXLString* peer, int port, ProfileClientCallback* done) {
  return HTTPTClient::GetInstance()->StartChunkedHTTPClient(mode, fileName, text, Join64(startLow, startHigh),
                                                            Join64(endLow, endHigh), header, peer, port, done);
}

int CnC::VXLStartImmediateHTTPUClient(VXLString* peer, int port, int length, VXLString* payload) {
  return HTTPUClient::GetInstance()->StartImmediateHTTPUClient(peer, port, length, payload);
}

int CnC::VXLStartHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                             VXLString* interfaceAddress) {
  return HTTPMClient::GetInstance()->StartHTTPMClient(destination, port, length, payload, interfaceAddress);
}

int CnC::VXLStartImmediateHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                      VXLString* interfaceAddress) {
  return HTTPMClient::GetInstance()->StartImmediateHTTPMClient(destination, port, length, payload, interfaceAddress);
}

int CnC::VXLCloseClientConnection(int socket) { return HTTPTClient::CloseConnection(socket); }
int CnC::VXLCloseClientSocket(int socket) { return HTTPTClient::CloseConnection(socket); }

// ---- start-up support ----

int CnC::VXLStartServerForBind(VXLString* interfaceAddress, int port, const VXLChar* key) {
  // The configuration key selects the socket type: both TCP keys share one path, and an unknown or
  // null key gives -1, the same value as a failed bind.
  if (key == nullptr) return -1;
  const vxl_http_text::View k(key);
  if (k == u"HTTPTCPServerPort" || k == u"HTTPStreamingPort") return VXLStartTServerForBind(interfaceAddress, port);
  if (k == u"HTTPUDPServerPort") return VXLStartUServerForBind(interfaceAddress, port);
  return -1;
}

// Returns a bound stream socket that the caller owns; no listen is done here. On failure nothing
// stays open and the result is -1.
int CnC::VXLStartTServerForBind(VXLString* interfaceAddress, int port) {
  if (interfaceAddress == nullptr) return -1;
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  if (s == -1) {
    VXLDebugPrint(2, u"[CnC::VXLStartTServerForBind] creation of socket failed port : %d \n", port);
    return -1;
  }
  // The :: in the close call below matters: inside this class the plain name means
  // CnC::VXLCloseSocket, which calls VXLShutdownSocket instead.
  if (!VXLSocketBind(s, VXL_AF_INET, port, VXLSocketStringToIP(interfaceAddress))) {
    ::VXLCloseSocket(s);
    VXLDebugPrint(2, u"CnC::VXLStartTServerForBind] Bind failed \n");
    return -1;
  }
  return s;
}

int CnC::VXLStartUServerForBind(VXLString* interfaceAddress, int port) {
  if (interfaceAddress == nullptr) return -1;
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
  if (s == -1) {
    VXLDebugPrint(2, u"[CnC::VXLStartUServerForBindr]VXLCreateSocket failed.port %d", port);
    return -1;
  }
  // Address 0 is the IPv4 wildcard, so datagrams are accepted on all local addresses, not just on
  // the given interface.
  if (!VXLSocketBind(s, VXL_AF_INET, port, 0)) {
    ::VXLCloseSocket(s);
    VXLDebugPrint(2, u"[CnC::VXLStartUServerForBind] VXLSocketBind failed \n");
    return -1;
  }
  return s;
}

int CnC::VXLCloseSocket(int socket) { return VXLShutdownSocket(socket); }

// The result is the caller's to delete, as the unique_ptr in VXLGetConfigurationMA shows. Null
// means no hook, no key or whatever the hook itself gives as null.
VXLString* CnC::VXLGetConfigValue(const VXLChar* key) {
  return g_hooks.getConfigValue && key ? g_hooks.getConfigValue(key) : nullptr;
}

int CnC::VXLCreateTransportInstances() {
  HTTPTServer::GetInstance();
  HTTPUServer::GetInstance();
  HTTPMServer::GetInstance();
  HTTPMClient::GetInstance();
  HTTPTClient::GetInstance();
  HTTPUClient::GetInstance();
  // Started last, when the six instances above already exist.
  VXLStartAsyncSelectThreads();
  return 0;
}

void CnC::VXLDestroyTransportInstances() {
  HTTPTServer::DestroyInstance();
  HTTPUServer::DestroyInstance();
  HTTPMServer::DestroyInstance();
  // Must come before PacketSenderQ is destroyed: the HTTPMClient destructor clears that queue
  // through GetInstance, which could otherwise create the queue anew.
  HTTPMClient::DestroyInstance();
  HTTPTClient::DestroyInstance();
  HTTPUClient::DestroyInstance();
  HTTPServerPacketHandlerManager::DestroyInstance();
  HTTPTClientManager::DestroyInstance();
  PacketSenderQ::DestroyInstance();
  HTTPManager::DestroyInstance();
  HTTPInfoManager::DestroyInstance();
}

// ---- running profiles ----

int CnC::VXLAddRunningProfile(VXLUncopyable* profile, int profileId) {
  g_running.push_back(RunningProfile{std::unique_ptr<VXLUncopyable>(profile), profileId});  // taken over
  return 0;
}

// Removes the first profile with this id and returns 0, or 20 if there is none.
int CnC::VXLRemoveRunningProfile(int profileId) {
  for (auto it = g_running.begin(); it != g_running.end(); ++it) {
    if (it->id != profileId) continue;
    // Out of the list before it is deleted: its destructor may add or remove profiles.
    const std::unique_ptr<VXLUncopyable> profile = std::move(it->profile);
    // erase makes the iterator invalid, and the profile's destructor, run by the return below, may
    // change the list again, so the loop must not go on.
    g_running.erase(it);
    return 0;
  }
  return 20;
}

int CnC::VXLGetRunningProfileCount() { return static_cast<int>(g_running.size()); }

// ---- Command ----

Command::Command(int target, int commandId) : m_target(target), m_commandId(commandId) {
  // The hook receives the object while its base part is being built, so a derived class is not
  // ready yet and the hook should do no more than note the pointer.
  if (g_hooks.addCommand) g_hooks.addCommand(this);
}

// By now the derived part is already destroyed; the hook can use the pointer to find its entry,
// but not as a full command.
Command::~Command() {
  if (g_hooks.removeCommand) g_hooks.removeCommand(this);
}

// Stores the pointer without copying what it points to, so the data must outlive its use. Null is
// refused with 2 and leaves the earlier pointer in place.
int Command::SetData(void* data) {
  if (data == nullptr) {
    VXLDebugPrint(2, u"[Command :: SetData] pData is NULL ");
    return 2;
  }
  m_data = data;
  return 0;
}

// ---- C entry points ----

int VXLInitializeVXL(const VXLChar* configPath) {
  // Results set here: 2 for a null path, 0 if the stack already runs, and 1 if no initialize hook
  // is set. Anything else comes from the hook.
  if (configPath == nullptr) return 2;
  if (g_hooks.isStarted && g_hooks.isStarted()) return 0;
  if (g_hooks.initializeStack == nullptr) return 1;
  const int result = g_hooks.initializeStack(configPath);
  // A failed start also takes down the start-up UI, since VXLTerminateVXL may never be called
  // after it.
  if (result != 0 && g_hooks.destroyStartUpUI) g_hooks.destroyStartUpUI();
  return result;
}

void VXLTerminateVXL() {
  if (g_hooks.terminateStack) g_hooks.terminateStack();
  if (g_hooks.destroyStartUpUI) g_hooks.destroyStartUpUI();
}

// Returns a zero-terminated copy made with malloc, which the caller has to release with free. Null
// stands for no key, no value or no memory.
VXLChar* VXLGetConfigurationMA(const VXLChar* key) {
  if (key == nullptr) return nullptr;
  const std::unique_ptr<VXLString> value(CnC::VXLGetConfigValue(key));
  if (value == nullptr || value->GetBuffer() == nullptr) return nullptr;
  // Counted in characters, hence the factor sizeof(VXLChar) below and the one extra character for
  // the terminator.
  const std::size_t count = static_cast<std::size_t>(value->GetLength());
  auto* copy = static_cast<VXLChar*>(std::malloc((count + 1) * sizeof(VXLChar)));
  if (copy != nullptr) {
    std::memcpy(copy, value->GetBuffer(), count * sizeof(VXLChar));
    copy[count] = 0;
  }
  return copy;
}

int VXLIsStarted() { return g_hooks.isStarted ? g_hooks.isStarted() : 0; }

// Like the three functions below it, answers -1 when its hook is not set.
int VXLInitProfile(UICallbackInit* callbacks, int type, const VXLChar* descriptionPath) {
  return g_hooks.initProfile ? g_hooks.initProfile(callbacks, type, descriptionPath) : -1;
}

int VXLStartProfile(int profileId, void* initialValues) {
  return g_hooks.startProfile ? g_hooks.startProfile(profileId, initialValues) : -1;
}

int VXLStopProfile(int profileId) { return g_hooks.stopProfile ? g_hooks.stopProfile(profileId) : -1; }

int VXLTerminateProfile(int profileId) { return g_hooks.terminateProfile ? g_hooks.terminateProfile(profileId) : -1; }
