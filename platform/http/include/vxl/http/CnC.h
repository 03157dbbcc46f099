// The transport layer through which the UPnP stack and the application use the HTTP engine:
// handler registration, sending, probe sockets, singletons, running profiles, the C entry
// points of the stack, and the Command record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <vxl/http/Callbacks.h>
#include <vxl/http/HTTPServer.h>

class Command;
struct UICallbackInit;

// The stack start-up and profile framework sit above this library; they install these entry
// points when they are linked in. Missing entries make the functions that need them fail.
struct VXLStackHooks {
  // StartUpUI: stack start (0 ok, 1 failure), stop, the started flag, singleton deletion.
  int (*initializeStack)(const VXLChar* configPath);
  void (*terminateStack)();
  int (*isStarted)();
  void (*destroyStartUpUI)();
  // VXLStartUp: new copy of a configuration value, or null; restart of a failed interface.
  VXLString* (*getConfigValue)(const VXLChar* key);
  int (*restartDeviceUsingSocket)(int listeningSocket);
  // Profile operations of StartUpUI.
  int (*initProfile)(UICallbackInit* callbacks, int type, const VXLChar* descriptionPath);
  int (*startProfile)(int profileId, void* initialValues);
  int (*stopProfile)(int profileId);
  int (*terminateProfile)(int profileId);
  // CommandManager registry.
  void (*addCommand)(Command* command);
  void (*removeCommand)(Command* command);
};
// Stores a copy; null clears every entry.
void VXLSetStackHooks(const VXLStackHooks* hooks);
const VXLStackHooks& VXLGetStackHooks();

class CnC {
 public:
  // ---- handler registration (each takes the object over on success) ----
  static std::uint64_t VXLRegisterTcpPacketHandler(HTTPServerPacketHandler* handler);
  static std::uint64_t VXLRegisterUdpPacketHandler(HTTPServerPacketHandler* handler);
  static std::uint64_t VXLRegisterMulticastPacketHandler(HTTPServerPacketHandler* handler);
  static void VXLUnregisterPacketHandler(std::uint32_t idLow, std::uint32_t idHigh);
  static std::uint64_t VXLAddTcpNetworkHandler(HTTPServerNetworkHandler* handler);
  static void VXLRemoveTcpNetworkHandler(std::uint32_t idLow, std::uint32_t idHigh);

  // ---- sending (callbacks are taken over when the call succeeds) ----
  static int VXLStartHTTPClient(VXLString* peer, int port, int length, const char* request,
                                ProfileServerCallback* response, ProfileClientCallback* done);
  static int VXLSendHttpResponsePacket(int socket, int length, const char* bytes, ProfileClientCallback* done);
  // Sends from the calling thread at once (see HTTPTClient::SendHttpResponsePacketNow).
  static int VXLSendHttpResponsePacketNow(int socket, int length, const char* bytes);
  // The same for a reply in pieces (see HTTPTClient::SendHttpResponseNow).
  static int VXLSendHttpResponseNow(int socket, const std::string_view* pieces, std::size_t count);
  // The same without the global lock (see HTTPTClient::TakeConnection).
  static void VXLTakeConnection(int socket);
  static int VXLSendTakenResponse(int socket, const std::string_view* pieces, std::size_t count);
  // From a request handler called in a server connection's read callback: runs `job` on this
  // same socket thread once the callback is done with the connection, with "VXLGlobalLock"
  // released while it runs (so a small answer costs no wake-up of another thread). True when
  // taken; false (nothing is run) outside such a callback, for a second job of one request, or
  // while other work waits for this thread: a connection in a listener's queue or another
  // connection's unread request, or such work was waiting when the last job ended (then for
  // HTTPTServer::kAfterRequestPauseMs). The job must not throw.
  static bool VXLRunAfterRequest(std::function<void()> job);
  static int VXLSendHttpFilePacket(int mode, VXLString* fileName, VXLString* text, std::uint32_t startLow,
                                   std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh, int socket,
                                   VXLString* header, ProfileClientCallback* done);
  static int VXLStartChunkedHTTPClient(int mode, VXLString* fileName, VXLString* text, std::uint32_t startLow,
                                       std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                       VXLString* header, VXLString* peer, int port, ProfileClientCallback* done);
  static int VXLStartImmediateHTTPUClient(VXLString* peer, int port, int length, VXLString* payload);
  static int VXLStartHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                 VXLString* interfaceAddress);
  static int VXLStartImmediateHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                          VXLString* interfaceAddress);
  static int VXLCloseClientConnection(int socket);
  static int VXLCloseClientSocket(int socket);

  // ---- start-up support ----
  static int VXLStartServerForBind(VXLString* interfaceAddress, int port, const VXLChar* key);
  static int VXLStartTServerForBind(VXLString* interfaceAddress, int port);
  static int VXLStartUServerForBind(VXLString* interfaceAddress, int port);
  static int VXLCloseSocket(int socket);
  static VXLString* VXLGetConfigValue(const VXLChar* key);
  static int VXLCreateTransportInstances();
  static void VXLDestroyTransportInstances();

  // ---- running profiles (objects deleted through their virtual destructor) ----
  static int VXLAddRunningProfile(VXLUncopyable* profile, int profileId);
  static int VXLRemoveRunningProfile(int profileId);
  static int VXLGetRunningProfileCount();
};

// The stack's event record; registered with the command registry while it exists.
class Command : public VXLUncopyable {
 public:
  Command(int target, int commandId);
  ~Command() override;
  int SetData(void* data);  // 0; 2 for null (data unchanged)
  void* GetData() const { return m_data; }
  int GetCommandId() const { return m_commandId; }
  int GetTarget() const { return m_target; }

 private:
  int m_target;
  int m_commandId;
  void* m_data = nullptr;
};

// ---- C entry points of the stack ----
int VXLInitializeVXL(const VXLChar* configPath);
void VXLTerminateVXL();
VXLChar* VXLGetConfigurationMA(const VXLChar* key);  // malloc'd copy; caller frees with free
int VXLIsStarted();
int VXLInitProfile(UICallbackInit* callbacks, int type, const VXLChar* descriptionPath);
int VXLStartProfile(int profileId, void* initialValues);
int VXLStopProfile(int profileId);
int VXLTerminateProfile(int profileId);
