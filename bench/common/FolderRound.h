// One indexing round of the folder provider as the media server runs it, from an empty store: a
// fresh data folder, the presenter on it, the provider (and the categorised views when asked),
// the library's root shared, and the end-of-scan event (2003) waited for. The folder benches
// share it; what each one times and counts stays in the bench.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "folder/Dunmere.h"
#include "views/Ostvik.h"

namespace vxl::bench {

class FolderRound final : public QLMUserDefinedObservable {
 public:
  // `delayMs` below 0 leaves the per-file delay as it is (as shipped, unless a round before set
  // it). `onEvent` sees every user event the presenter sends, on the sending thread.
  FolderRound(const std::string& top, const std::string& root, bool views, int delayMs,
              std::function<void(int code, void* data)> onEvent = nullptr)
      : onEvent_(std::move(onEvent)) {
    std::system(("rm -rf '" + top + "/data' && mkdir -p '" + top + "/data'").c_str());
    Veltroy::SetDatabasePath((top + "/data/presenter.db").c_str());
    v_ = Veltroy::GetInstance();
    v_->RegisterUserDefinedObserver(this);
    if (delayMs >= 0) Dunmere::SetNewFileDelay(delayMs);
    d_ = Dunmere::GetInstance();
    views_ = views ? Ostvik::GetInstance() : nullptr;
    for (const char16_t* e : {u".mp3", u".jpg", u".png", u".mp4"}) FS_AddExtension(e);
    FS_AddSubExtension(u".srt");
    // The root may hold any UTF-8 (the first-scan library's names do).
    std::u16string wide(static_cast<size_t>(fqlm_string_UTF8_to_Unicode(root.c_str(), nullptr)), u'\0');
    fqlm_string_UTF8_to_Unicode(root.c_str(), &wide[0]);
    wide.resize(wide.empty() ? 0 : wide.size() - 1);
    v_->AddFolder(wide.c_str());
    // No write transaction is opened here: the media server opens none, the pass does.
    FS_Init();
    FS_AddPath(wide.c_str());
  }
  FolderRound(const FolderRound&) = delete;
  FolderRound& operator=(const FolderRound&) = delete;

  // The provider, the views and the presenter go; the store is closed.
  ~FolderRound() {
    FS_Terminate();
    if (views_) views_->freeThis();
    d_->freeThis();
    v_->UnregisterUserDefinedObserver(this);
    Veltroy::DestroyInstance();
  }

  // The whole scan: from FS_Update to the end-of-scan event.
  void Scan() {
    FS_Update();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

  Veltroy* presenter() const { return v_; }

  int OnUserDefinedEvent(int code, void* data, void**) override {
    if (onEvent_) onEvent_(code, data);
    if (code == 2003) {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    return 0;
  }

 private:
  std::function<void(int, void*)> onEvent_;
  Veltroy* v_ = nullptr;
  Dunmere* d_ = nullptr;
  Ostvik* views_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace vxl::bench
