// StartUpUI: the stack's start and stop behind VXLInitializeVXL / VXLTerminateVXL, and the
// hooks that plug the stack into the HTTP engine.
#include <vxl/VXLConversion.h>
#include <vxl/VXLInstance.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include "StartUp.h"

#include "CommandManager.h"

namespace {
// Starts and stops the whole stack in a fixed order and hands its entry points to the HTTP engine.
// Loading the library runs VXLInstallUPnPStackHooks, whose hooks forward to the StartUpUI,
// VXLStartUp and CommandManager singletons. m_started tells whether a start succeeded and decides
// whether the stop hook does anything.
VXLInstance<StartUpUI> g_ui;
}  // namespace

StartUpUI* StartUpUI::GetInstance() {
  return g_ui.Get([] { return new StartUpUI(); });
}

void StartUpUI::DestroyInstance() { g_ui.Destroy(); }

int StartUpUI::InitializeStack(const VXLChar* path) {
  m_startUp = VXLStartUp::GetInstance();
  VXLString text(path);
  // The transport instances are created only after this succeeds. On failure the VXLStartUp
  // instance remains, and a later start uses it again.
  if (m_startUp->Initialize(&text) != 0) {
    m_started = 0;
    return 1;
  }
  CnC::VXLCreateTransportInstances();
  m_started = 1;
  return 0;
}

void StartUpUI::TerminateStack() {
  // Peek is used so that a stop does not create an instance merely to shut it down.
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  // Called without the global lock because Terminate takes it itself, after stopping the select
  // threads. It has to precede DestroyInstance, whose destructor frees the server records without
  // closing their sockets.
  if (startUp != nullptr) startUp->Terminate();
  VXLGlobalLock::GetInstance()->Lock();
  CnC::VXLDestroyTransportInstances();
  // The ports remembered for a restart survive this, since they live in a function's static map
  // and not in the instance.
  VXLStartUp::DestroyInstance();
  m_startUp = nullptr;
  CommandManager::DestroyInstance();
  VXLGlobalLock::GetInstance()->Unlock();
  VXLPlatformTerminate();
  m_started = 0;
}

// Gives null before the first start and after a stop, when there is no VXLStartUp instance to ask.
std::unique_ptr<VXLString> StartUpUI::GetConfigValue(const VXLChar* key) {
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  return startUp != nullptr ? startUp->GetConfigValue(key) : nullptr;
}

void VXLInstallUPnPStackHooks() {
  VXLStackHooks hooks{};
  hooks.initializeStack = [](const VXLChar* path) { return StartUpUI::GetInstance()->InitializeStack(path); };
  hooks.terminateStack = [] {
    // Without the check, a stop after a failed or missing start would destroy transports and shut
    // down the platform all the same.
    if (StartUpUI* ui = StartUpUI::GetInstance(); ui->IsStarted()) ui->TerminateStack();
  };
  hooks.isStarted = [] { return StartUpUI::GetInstance()->IsStarted(); };
  hooks.destroyStartUpUI = [] { StartUpUI::DestroyInstance(); };
  // The HTTP engine's hook hands the caller a raw text it deletes.
  hooks.getConfigValue = [](const VXLChar* key) { return StartUpUI::GetInstance()->GetConfigValue(key).release(); };
  hooks.restartDeviceUsingSocket = [](int socket) {
    VXLStartUp* startUp = VXLStartUp::PeekInstance();
    return startUp != nullptr ? startUp->RestartDeviceUsingSocket(socket) : 0;
  };
  hooks.initProfile = [](UICallbackInit* callbacks, int type, const VXLChar* path) {
    return StartUpUI::GetInstance()->VXLInitProfile(callbacks, type, path);
  };
  hooks.startProfile = [](int id, void* values) { return StartUpUI::GetInstance()->VXLStartProfile(id, values); };
  hooks.stopProfile = [](int id) { return StartUpUI::GetInstance()->VXLStopProfile(id); };
  hooks.terminateProfile = [](int id) { return StartUpUI::GetInstance()->VXLTerminateProfile(id); };
  hooks.addCommand = [](Command* c) { CommandManager::GetInstance()->AddCommand(c); };
  hooks.removeCommand = [](Command* c) {
    // Peek keeps a removal that arrives after TerminateStack from creating a new manager; it then
    // does nothing.
    if (CommandManager* m = CommandManager::PeekInstance()) m->RemoveCommand(c);
  };
  VXLSetStackHooks(&hooks);
}

// Linking the stack installs it; the anchor keeps this file in every program that links it.
extern "C" {
// The value is of no interest: initializing the variable is what runs the installation.
__attribute__((visibility("default"), used)) int VXLUPnPStackAnchor = [] {
  VXLInstallUPnPStackHooks();
  return 1;
}();
}
