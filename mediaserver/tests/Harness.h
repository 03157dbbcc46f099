// Test harness of the facade: a private data folder, a fake backend that records the life-cycle
// calls, and a listener that records every event as a deep copy.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "Internal.h"
#include "folder/Dunmere.h"
#include "mediaserver/Brannock.h"
#include "presenter/Veltroy.h"

namespace bt {

inline std::u16string U(const std::string& s) {
  brannock::Wide16Ptr w = brannock::ToWide(s.c_str());
  return w ? std::u16string(w.get()) : std::u16string();
}
inline std::string A(const char16_t* s) {
  brannock::Utf8Ptr p = brannock::ToUtf8(s);
  return p ? std::string(p.get()) : std::string("(null)");
}

// The threads of this process, as the kernel counts them.
inline int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct FakeBackend : brannock::ServerBackend {
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    int failAt = -1;  // 0 platform, 1 app initialise, 2 app start
    std::u16string configPath, dataFolder;
    int streamingPort = -1;
    std::u16string preparedFolder;  // of the last AppPrepare
    int threadsAtPrepare = -1;      // the process's threads then
  };
  std::shared_ptr<Log> log;
  explicit FakeBackend(std::shared_ptr<Log> l) : log(std::move(l)) {}
  void Note(const char* c) {
    std::lock_guard<std::mutex> lock(log->mu);
    log->calls.push_back(c);
  }
  int InitializePlatform(const std::u16string& p) override {
    Note("platform");
    log->configPath = p;
    return log->failAt == 0 ? -1 : 0;
  }
  void TerminatePlatform() override { Note("terminatePlatform"); }
  std::u16string GetConfiguration(const char16_t*) override { return u"9000"; }
  int AppPrepare(const std::u16string& folder) override {
    std::lock_guard<std::mutex> lock(log->mu);
    log->preparedFolder = folder;
    log->threadsAtPrepare = ThreadCount();
    return 0;
  }
  int AppInitialize(int* id, brannock::DMSAppConfig* c) override {
    Note("appInit");
    *id = 7;
    log->dataFolder = c->dataFolder;
    log->streamingPort = c->streamingPort;
    return log->failAt == 1 ? 1 : 0;
  }
  int AppStart(int) override {
    Note("appStart");
    return log->failAt == 2 ? 1 : 0;
  }
  int AppStop(int) override {
    Note("appStop");
    return 0;
  }
  int AppTerminate(int) override {
    Note("appTerminate");
    return 0;
  }
  int AppChangeFriendlyName(int, const char16_t*, const char16_t*) override {
    Note("appName");
    return 0;
  }
  void Pause(int) override {}
};

// One recorded event: its type and the payload's fields, copied during the call.
struct Ev {
  int type;
  std::string text;  // text payload, or the path / MAC of an object payload
  int a = 0, b = 0, c = 0;
};

class Recorder : public DMSEventListener,
                 public ACLEventListener,
                 public ShareEventListener,
                 public UploadEventListener,
                 public MediaDBEventListener {
 public:
  virtual ~Recorder() = default;

  // Sets what runs on the event thread before an event is recorded, so that a test waiting for
  // the event also waits for the hook (whose state may live on that test's stack); safe while it
  // delivers.
  void SetHook(std::function<void(const Ev&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    hook = std::move(h);
  }
  void Add(Ev e) {
    std::function<void(const Ev&)> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = hook;
    }
    if (h) h(e);
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits (bounded, as a guard against a hang) until the predicate holds over the events.
  bool WaitFor(const std::function<bool(const std::vector<Ev>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(events_); });
  }
  bool WaitType(int type, int count = 1) {
    return WaitFor([&](const std::vector<Ev>& ev) {
      int n = 0;
      for (const Ev& e : ev) n += e.type == type;
      return n >= count;
    });
  }
  std::vector<Ev> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<Ev> OfType(int type) {
    std::vector<Ev> out;
    for (const Ev& e : Events())
      if (e.type == type) out.push_back(e);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

  void onStarted() override { Add({0, ""}); }
  void onStopped() override { Add({1, ""}); }
  void onFriendlyNameChanged(const char16_t* n) override { Add({2, A(n)}); }
  void Client(int t, ClientInfo* c) {
    Add({t, A(c->getMacAddress()) + "|" + A(c->getUserAgentName()), c->getAccessibility(), c->getIpaddrD(),
         c->getPort()});
  }
  void onNewClientAccessed(ClientInfo* c) override { Client(3, c); }
  void onClientInfoChanged(ClientInfo* c) override { Client(4, c); }
  void onClientAllowed(ClientInfo* c) override { Client(5, c); }
  void onClientDenied(ClientInfo* c) override { Client(6, c); }
  void Scan(int t, ScanningInfo* s) {
    Add({t, A(s->getFolderPath()), s->getScanningState(), s->getScanCount(), s->getTotalFileNumber()});
  }
  void onScanStarted(ScanningInfo* s) override { Scan(7, s); }
  void onScanProgressChanged(ScanningInfo* s) override { Scan(8, s); }
  void onScanCompleted(ScanningInfo* s) override { Scan(9, s); }
  void onShareFolderAdded(const char16_t* p) override { Add({10, A(p)}); }
  void onShareFolderRemoved(const char16_t* p) override { Add({11, A(p)}); }
  void Upload(int t, UploadInfo* u) {
    Add({t, A(u->getFilepath()), u->getUploadState(), u->getUploadSize(), u->getMediaType()});
  }
  void onUploadStarted(UploadInfo* u) override { Upload(12, u); }
  void onUploadProgressChanged(UploadInfo* u) override { Upload(13, u); }
  void onUploadCompleted(UploadInfo* u) override { Upload(14, u); }
  void onUploadInterrupted(UploadInfo* u) override { Upload(15, u); }
  void onUploadFolderChanged(UploadInfo* u) override { Upload(16, u); }
  void onMediaAdded(MediaInfo* m) override { Add({17, A(m->getFilepath()), m->getMediaType()}); }
  void onMediaRemoved(MediaInfo* m) override { Add({18, A(m->getFilepath()), m->getMediaType()}); }
  void onMediaUpdated(MediaInfo* m) override { Add({19, A(m->getFilepath()), m->getMediaType()}); }

 private:
  std::mutex mu_;
  std::function<void(const Ev&)> hook;  // under mu_
  std::condition_variable cv_;
  std::vector<Ev> events_;
};

// A facade over a fresh presenter store in a private folder, with the fake backend.
class FacadeTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<FakeBackend::Log> backend = std::make_shared<FakeBackend::Log>();
  Recorder rec;
  Brannock* f = nullptr;

  void SetUp() override {
    char tmpl[] = "/tmp/brannock_test_XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VXL_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("VESK_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("VXL_REGISTRY_DIR", (dir / "reg").c_str(), 1);
    setenv("VXL_PRIVATE_DIR", (dir / "priv").c_str(), 1);
    std::filesystem::create_directories(dir / "data");
    Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
    Dunmere::SetNewFileDelay(0);
    BeforeCreate();
    brannock::SetServerBackend(std::make_unique<FakeBackend>(backend));
    f = Brannock::getInstance();
    Listen();
  }
  virtual void BeforeCreate() {}
  void Listen() {
    f->addDMSEventListener(&rec);
    f->addACLEventListener(&rec);
    f->addShareEventListener(&rec);
    f->addUploadEventListener(&rec);
    f->addMediaDBEventListener(&rec);
  }
  void TearDown() override {
    if (f) f->destroyInstance();
    Veltroy::DestroyInstance();
    brannock::SetServerBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Everything queued before this call has been delivered once it returns.
  void Drain() {
    static int n = 0;
    std::string mark = "mark" + std::to_string(++n);
    f->setFriendlyName(U(mark).c_str());
    ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
      for (const Ev& e : ev)
        if (e.type == 2 && e.text == mark) return true;
      return false;
    }));
  }
  std::vector<int> TypesBeforeMarks() {
    std::vector<int> t;
    for (const Ev& e : rec.Events())
      if (e.type != 2) t.push_back(e.type);
    return t;
  }
  brannock::DMSObserver* Obs() { return brannock::DMSObserver::Instance(); }
};

}  // namespace bt
