// The facade's life cycle: creation with its event thread and companion libraries, start and
// stop of the platform and the UPnP application, destruction, identity.
#include <cstdlib>

#include "Backend.h"
#include "Internal.h"
#include "compat/system.h"
#include "folder/Dunmere.h"
#include "vxl/VXLConversion.h"

namespace brannock {
namespace {

Brannock* g_facade = nullptr;
std::mutex g_traceMu;

// The folder of the host program.
std::u16string GetAbsPathMA() {
  std::string dir = compat::GetModuleDirectory();
  Wide16Ptr w = ToWide(dir.c_str());
  return w ? std::u16string(w.get()) : std::u16string();
}

// The descriptions carry the device's identity (UDN, friendly name, device ID): they live in the
// data folder, beside the presenter's store, so that two data folders are two devices and the
// program's own folder is never written.
std::u16string AppDataFolder(const std::u16string& host) {
  Wide16Ptr data = ToWide((compat::DataDir() + "/xml/DMS").c_str());
  return data ? std::u16string(data.get()) : host + u"/xml/DMS";
}

// Reads the configuration and brings the platform up; false when the platform did not start.
bool SetVXLConfig(Brannock::State& s) {
  Trace(u"Brannock : SetVXLConfig\n");
  std::u16string host = GetAbsPathMA();
  Trace(u"Brannock : GetAbsPathMA done\n");
  int rc = Backend().InitializePlatform(host + u"/UPnPConfig.xml");
  Trace(u"Brannock : VXLInitializeVXL done\n");
  if (rc != 0) return false;
  s.config = std::make_unique<DMSAppConfig>();
  s.config->dataFolder = AppDataFolder(host);
  std::u16string port = Backend().GetConfiguration(u"HTTPStreamingPort");
  Trace(u"Brannock : VXLGetConfigurationMA done\n");
  Utf8Ptr p = ToUtf8(port.c_str());
  // Without a value the application picks its own port (0).
  s.config->streamingPort = p ? std::atoi(p.get()) : 0;
  Trace(u"Brannock : SetVXLConfig - _ttoi done\n");
  Trace(u"Brannock : SetVXLConfig - pPort free done\n");
  return true;
}

void FreeVXLConfig(Brannock::State& s) { s.config.reset(); }

void StopServer(Brannock::State& s) {
  if (!s.configured) {
    Trace(u"Brannock : StopServer ALREADY STOPPED @@@@@@@@@@@@@@@@@@@\n");
    return;
  }
  Trace(u"Brannock : StopServer START @@@@@@@@@@@@@@@@@@@\n");
  Backend().AppStop(s.profileId);
  Trace(u"Brannock : StopServer DMSAppStop\n");
  Backend().Pause(1000);
  s.configured = false;
  Trace(u"Brannock : StopServer Sleep\n");
  Backend().AppTerminate(s.profileId);
  Trace(u"Brannock : StopServer DMSAppTerminate\n");
  FreeVXLConfig(s);
  Trace(u"Brannock : StopServer FreeVXLConfig\n");
  Backend().TerminatePlatform();
}

// Configures and starts platform and application. A failure undoes what was started.
bool Configure(Brannock::State& s) {
  if (!SetVXLConfig(s)) {
    Trace(u"Brannock : start VXLInitializeVXL FAILED\n");
    FreeVXLConfig(s);
    return false;
  }
  Trace(u"Brannock : start SetVXLConfig done\n");
  if (Backend().AppInitialize(&s.profileId, s.config.get()) != 0) {
    Trace(u"Brannock : start DMSAppInitialize FAILED\n");
    FreeVXLConfig(s);
    Backend().TerminatePlatform();
    return false;
  }
  Trace(u"Brannock : start DMSAppInitialize done\n");
  Trace(u"Brannock : start configuration done\n");
  if (Backend().AppStart(s.profileId) != 0) {
    Trace(u"Brannock : start DMSAppStart FAILED\n");
    Backend().AppTerminate(s.profileId);
    FreeVXLConfig(s);
    Backend().TerminatePlatform();
    return false;
  }
  s.configured = true;
  return true;
}

// A name given with setFriendlyName is kept as given; the device shows it with its "[PC]"
// prefix. The start's identity takes the kept text as it is, so the running device gets the name
// again the way setFriendlyName gave it: a restart announces the same name as before.
void ShowGivenFriendlyName(Brannock::State& s) {
  if (!s.presenter) return;
  Wide16Ptr name(s.presenter->GetFriendlyName());
  if (!name || std::u16string(name.get()).rfind(u"[PC]", 0) == 0) return;
  Backend().AppChangeFriendlyName(s.profileId, u"friendlyName", name.get());
}

const char16_t* KeepName(Brannock::State& s, Wide16Ptr Brannock::State::*slot, char16_t* fresh) {
  std::lock_guard<std::mutex> lock(s.namesMu);
  (s.*slot).reset(fresh);
  return (s.*slot).get();
}

}  // namespace

void Trace(const char16_t* line) {
  std::lock_guard<std::mutex> lock(g_traceMu);
  VXLDebugPrintString(u"%s", line);
}

Brannock::State* FacadeState(Brannock* facade) { return facade->state(); }

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {  // reap the finished ones
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (Task& t : running) t.thread.join();
  }
}

}  // namespace brannock

using namespace brannock;

Brannock::Brannock() : s_(new State()) {}
Brannock::~Brannock() { delete s_; }

Brannock* Brannock::getInstance() {
  if (g_facade) return g_facade;
  // The application's files are written before this facade starts any thread. Drawing the
  // device icons loads libgd and unloads it; the folder threads load and unload FFmpeg. The
  // loader orders the two under a lock of its own, which ThreadSanitizer does not see, and the
  // unloaded libraries' addresses, taken by the next library mapped, still carry their accesses
  // there: done first, the drawing comes before every folder thread. A failure here is found
  // again, and reported, by the start.
  Backend().AppPrepare(AppDataFolder(GetAbsPathMA()));
  Brannock* f = new Brannock();
  g_facade = f;
  f->s_->state = DMS_STATE_STOPPED;
  f->s_->quitting = 0;
  f->s_->event2 = compat::CreateEvent("event2", false, false);
  {
    std::lock_guard<std::mutex> lock(f->s_->queueMu);
    f->s_->eventThread = std::thread(EventDispatchThread, f);
    f->s_->dispatchThread = f->s_->eventThread.get_id();
  }
  f->s_->presenter = Veltroy::GetInstance();
  f->s_->observer = DMSObserver::initPresenter(f, f->s_->presenter);
  f->s_->openingPassQueued = f->s_->observer != nullptr;
  return f;
}

void Brannock::destroyInstance() {
  Trace(u"Brannock : destroyInstance\n");
  // Folder threads still use the presenter and the scanner: let them finish first.
  s_->folderThreads.JoinAll();
  s_->quitting = 1;
  compat::SetEvent(s_->event2);
  if (s_->eventThread.joinable()) s_->eventThread.join();
  if (s_->observer) DMSObserver::termPresenter();
  s_->observer = nullptr;
  compat::CloseEvent(s_->event2);
  if (g_facade == this) g_facade = nullptr;
  delete this;
}

DMSRet Brannock::start() {
  Trace(u"\n&&&&&&&&&& Brannock : start\n");
  DMSRet result = DMS_RET_SUCCESS;
  if (!s_->started) {
    std::lock_guard<std::mutex> lock(s_->stateMu);
    bool up = true;
    if (s_->state == DMS_STATE_STOPPED) {
      if (!s_->configured) up = Configure(*s_);
      if (up) {
        s_->state = DMS_STATE_RUNNING;
        ShowGivenFriendlyName(*s_);
        PostSimple(this, EV_STARTED);
      }
    }
    Trace(u"\n&&&&&&&&&& Brannock : start finished\n");
    // A failed start leaves the server stopped, so the next start tries again.
    if (up)
      s_->started = true;
    else
      result = DMS_RET_FAILED;
  }
  if (result == DMS_RET_SUCCESS) {
    SetScanEnabled(1);
    // The pass queued when the presenter opened walks every shared folder already: a second one
    // behind it would walk the whole library again. A stop cancels that pass, so later starts scan.
    if (!s_->openingPassQueued.exchange(false)) rescan();
  }
  return result;
}

DMSRet Brannock::stop() {
  if (s_->started) {
    Trace(u"\n&&&&&&&&&&&&& Brannock : Stop\n");
    {
      std::lock_guard<std::mutex> lock(s_->stateMu);
      if (s_->state == DMS_STATE_RUNNING) {
        Trace(u"Brannock : Stop Server\n");
        StopServer(*s_);
        Trace(u"Brannock : Stop Server Completed\n");
        PostSimple(this, EV_STOPPED);
        Trace(u"Brannock : Stop Server Event Completed\n");
        compat::SetEvent(s_->event2);
        s_->state = DMS_STATE_STOPPED;
      }
    }
    s_->started = false;
    Trace(u"\n&&&&&&&&&&&&& Brannock : Stop finished\n");
  }
  CancelScanning(this, false);
  return DMS_RET_SUCCESS;
}

DMSState Brannock::getDMSState() { return static_cast<DMSState>(s_->state.load()); }

DMSRet Brannock::setFriendlyName(const char16_t* name) {
  if (!name) return DMS_RET_BAD_ARGUMENT;
  if (s_->started) Backend().AppChangeFriendlyName(s_->profileId, u"friendlyName", name);
  if (s_->presenter) {
    s_->presenter->SetFriendlyName(name);
    Commit(s_->presenter);  // kept even when the process ends before the next commit
  }
  PostText(this, EV_FRIENDLY_NAME, name);
  return DMS_RET_SUCCESS;
}

const char16_t* Brannock::getFriendlyName() {
  if (!s_->presenter) return nullptr;
  return KeepName(*s_, &State::friendlyName, s_->presenter->GetFriendlyName());
}

const char16_t* Brannock::getDeviceUDN() {
  if (!s_->presenter) return nullptr;
  return KeepName(*s_, &State::udn, s_->presenter->GetUDN());
}

const char16_t* Brannock::getDeviceID() {
  if (!s_->presenter || !s_->observer) return nullptr;
  return KeepName(*s_, &State::deviceId, s_->presenter->GetXALDeviceID());
}
