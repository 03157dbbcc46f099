// Test helpers: a temporary tree and a recorder of scanner events with waits on conditions.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Names.h"
#include "scanner/Bremwick.h"

// Holds UTF-8 copies rather than the callback's own pointers, so an event can be read after the
// callback has returned.
struct ScanEvent {
  int type;
  std::string path;
  std::vector<std::string> companions;
};

class Recorder {
 public:
  // One shared instance, because Callback is a plain function pointer with no argument through
  // which to pass a recorder.
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  static int Callback(const char16_t* path, ScanEventType type, FS_PathList companions) {
    ScanEvent e{type, {}, {}};
    // An event with a null path is kept with an empty one.
    if (path) bremwick::Utf16ToUtf8(path, &e.path);
    for (const char16_t* c : companions) {
      std::string s;
      bremwick::Utf16ToUtf8(c, &s);
      e.companions.push_back(s);
    }
    Recorder& r = Get();
    std::function<void(const ScanEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(r.mu_);
      r.events_.push_back(e);
      hook = r.hook_;
    }
    // Runs a copy of the hook on the scanner's worker thread with mu_ released, so the hook may
    // call the recorder or the scanner. The event is already stored by then.
    if (hook) hook(e);
    r.cv_.notify_all();
    return 1;
  }
  // Drops the hook too, so SetHook must come after Clear.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    hook_ = nullptr;
  }
  void SetHook(std::function<void(const ScanEvent&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(h);
  }
  // Waits (bounded, as a safety net only) until pred holds over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<ScanEvent>&)>& pred, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait, so an event that has already arrived counts.
    // It runs with mu_ held and must not call the recorder's locking methods.
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(events_); });
  }
  bool WaitForType(int type, int seconds = 20) {
    return WaitFor(
        [type](const std::vector<ScanEvent>& ev) {
          for (const auto& e : ev)
            if (e.type == type) return true;
          return false;
        },
        seconds);
  }
  std::vector<ScanEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScanEvent> events_;
  std::function<void(const ScanEvent&)> hook_;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bremwick-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The recorder outlives each test, and leftover events would satisfy the next test's waits.
    Recorder::Get().Clear();
    ASSERT_EQ(FS_AddEventHandler(&Recorder::Callback, 0xffff), 0);
    for (const char16_t* e : {u".mp3", u".MP4", u".jpg", u".mkv", u".png", u".m4a"}) FS_AddExtension(e);
    for (const char16_t* e : {u".srt", u".smi"}) FS_AddSubExtension(e);
  }
  void TearDown() override {
    FS_Terminate();
    Recorder::Get().Clear();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  // The temporary stream closes at the end of the statement, which gives the watcher its
  // close-after-write; an existing file is truncated.
  static void Touch(const std::string& path, const std::string& content = "x") { std::ofstream(path) << content; }
  static void Mkdir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
  static std::u16string W(const std::string& s) {
    std::u16string w;
    bremwick::Utf8ToUtf16(s, &w);
    return w;
  }
  // Does not wait for the scan; tests wait for its closing event themselves.
  void StartOn(const std::string& root) {
    ASSERT_EQ(FS_Init(), 0);
    ASSERT_EQ(FS_AddPath(W(root).c_str()), 0);
    ASSERT_EQ(FS_Update(), 0);
  }
  std::string dir_;
};
