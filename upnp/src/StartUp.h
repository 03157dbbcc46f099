// Stack start-up: the configuration file "UPnPConfig.xml", the port probe, the four listening
// servers of every interface, interface notices, restarts after an accept failure, and the
// records of the registered profiles. StartUpUI wraps it for the C entry points.
#pragma once

#include <functional>
#include <memory>

#include <vxl/VXLList.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLString.h>
#include <vxl/upnp/Profile.h>

class Argument : public VXLUncopyable {
 public:
  Argument(const VXLString* n, const VXLString* v)
      : name(std::make_unique<VXLString>(n)), value(std::make_unique<VXLString>(v)) {}
  std::unique_ptr<VXLString> name;
  std::unique_ptr<VXLString> value;
};

class ProfileInfo : public VXLUncopyable {
 public:
  int type = 2;  // 1 device, 0 control point, 2 neither
  int id = 0;
  Profile* profile = nullptr;  // not owned
  std::unique_ptr<VXLString> name;
  std::unique_ptr<VXLString> descriptionPath;
  std::unique_ptr<UICallbackInit> callbacks;
};

struct RunNetworkInfo {
  std::unique_ptr<VXLString> name;
  std::unique_ptr<VXLString> address;
  int tcpSocket;
  int udpSocket;
  int ssdpSocket;
  int eventSocket;
};

// The probe of one port key over n interfaces: bind(interface index, port) tells whether the
// port can be bound there. Returns the first port, from start upward (wrapping after
// start + 100), that binds on every interface in one pass; -1 once every port of the range
// has failed.
int VXLProbePort(int start, int interfaces, const std::function<bool(int, int)>& bind);

// Whether a port binds on every interface within a short while: a quick restart finds the port
// of its last run still held by the run that is ending, and devices must find the server at the
// LOCATION they know. Tries once and then after each of up to `retries` pauses.
constexpr int kVXLPortRetries = 30;  // pauses of 100 ms
bool VXLAwaitPort(int port, int interfaces, const std::function<bool(int, int)>& bind,
                  const std::function<void()>& pause, int retries = kVXLPortRetries);
// The pause between those tries (100 ms unless a test puts its own); null restores it.
void VXLSetPortRetryPause(void (*pause)());

class VXLStartUp : public NetworkEventListener, public VXLUncopyable {
 public:
  static VXLStartUp* GetInstance();
  static void DestroyInstance();
  static VXLStartUp* PeekInstance();
  ~VXLStartUp() override;

  int Initialize(const VXLString* path);  // 0 ok, 1 failure
  void Terminate();
  int GetDescFilePathFromConfigFile();
  // Keeps the path and reads the file afresh (the lists of an earlier attempt are dropped).
  int ReadConfigFile(const VXLString* path);
  std::unique_ptr<VXLString> GetConfigValue(const VXLChar* key);
  int SetConfigValue(const VXLChar* key, const VXLString* value);
  int ProbeServerPorts(VXLLinkedList* interfaces);  // 1 done; 0 a port could not be found
  int StartHttpServersOnInterface(const VXLString* name,
                                  const VXLString* address);  // formerly __StartHttpServersOnInterface
  void StopServersOnInterface(const VXLString* name);
  void StopAllServers();
  int Notify(int kind, int type, VXLString* interfaceName) override;
  int RestartDeviceUsingSocket(int socket);
  void SendNotificationToProfiles(int type, const VXLString* address);  // formerly __SendNotificationToProfiles

  // ---- profile records (callers hold "VXLGlobalLock") ----
  int AddProfile(const UICallbackInit* callbacks, int type, const VXLString* descriptionPath);
  ProfileInfo* FindProfile(int id);
  ProfileInfo* FindConfiguredProfile(int type);
  int SetProfileInstance(int id, Profile* profile, const VXLString* name);
  int ClearProfileInstance(int id);
  int RemoveProfile(int id);
  int NewProfileId();  // formerly __GetNewProfileId

  VXLLinkedList* RunningNetworks() { return &m_running; }

 private:
  VXLStartUp() = default;
  RunNetworkInfo* FindRunning(const VXLString* name);
  void ReadProfileList(struct XMLReader* reader);

  int m_listenerId = -1;
  VXLLinkedList m_config;      // Argument
  VXLLinkedList m_registered;  // ProfileInfo
  VXLLinkedList m_configured;  // ProfileInfo
  VXLLinkedList m_running;     // RunNetworkInfo
  std::unique_ptr<VXLString> m_path;
  unsigned m_nextProfileId = 20000;
};

class StartUpUI : public VXLUncopyable {
 public:
  static StartUpUI* GetInstance();
  static void DestroyInstance();
  ~StartUpUI() override { m_startUp = nullptr; }
  int InitializeStack(const VXLChar* path);
  void TerminateStack();
  int IsStarted() const { return m_started; }
  void SetStarted(int started) { m_started = started; }
  std::unique_ptr<VXLString> GetConfigValue(const VXLChar* key);

  // ---- profile operations ----
  int VXLInitProfile(const UICallbackInit* callbacks, int type, const VXLChar* descriptionPath);
  int VXLStartProfile(int profileId, void* initialValues);
  int VXLStopProfile(int profileId);
  int VXLTerminateProfile(int profileId);

 private:
  StartUpUI() = default;
  VXLStartUp* m_startUp = nullptr;
  int m_started = 0;
};

// Installs the stack's entry points into the HTTP engine (done once when the library loads).
void VXLInstallUPnPStackHooks();
