// A scan pass and finished uploads report files found on two threads at once: the pass's
// bookkeeping (files recorded for the clean-up, the batch commit) stays the scanner thread's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folder/Dunmere.h"
#include "presenter/UserEvents.h"
#include "testing/ScanPass.h"

namespace {

using vxl_events::UserEvent;

using vxl::testing::W;

// Counts the provider's events; the ends of passes are waited for.
class Events : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (vxl_events::Is(code, UserEvent::kFolderScanStarted)) ++folderStarts_;
    if (vxl_events::Is(code, UserEvent::kScanEnded)) ++passEnds_;
    cv_.notify_all();
    return 0;
  }
  int PassEnds() {
    std::lock_guard<std::mutex> lock(mu_);
    return passEnds_;
  }
  // A folder of the pass after `ends` passes ended has begun; false once that pass has ended.
  bool WaitPassUnderWay(int ends) {
    std::unique_lock<std::mutex> lock(mu_);
    const int starts = folderStarts_;
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return folderStarts_ > starts || passEnds_ > ends; });
    return passEnds_ == ends && folderStarts_ > starts;
  }
  bool WaitPassEnds(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return passEnds_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int folderStarts_ = 0, passEnds_ = 0;
};

class ScanRace : public ::testing::Test {
 protected:
  void SetUp() override {
    pass_.Open("dunmere-race-");
    if (HasFatalFailure()) return;
    shared_ = pass_.shared;
    for (int i = 0; i < kFiles; ++i) {
      files_.push_back(shared_ + "/note" + std::to_string(i) + ".txt");
      std::ofstream(files_.back()) << "note " << i << "\n";
    }
    v_ = pass_.v;
    v_->RegisterUserDefinedObserver(&events_);
    pass_.Start();
    if (HasFatalFailure()) return;
    d_ = pass_.d;
    // The first pass indexes the notes: the passes below find them known.
    ASSERT_TRUE(events_.WaitPassEnds(1));
  }
  void TearDown() override {
    pass_.Stop();
    if (v_) v_->UnregisterUserDefinedObserver(&events_);
    pass_.Close();
  }

  static constexpr int kFiles = 24;
  vxl::testing::ScanPass pass_;
  std::string shared_;
  std::vector<std::string> files_;
  Veltroy* v_ = nullptr;
  Dunmere* d_ = nullptr;
  Events events_;
};

// While the scanner's thread reports the files of a pass (each one committed, and recorded for
// the clean-up as in a first scan), uploads into the shared folder finish on another thread
// and report their files too. Run under ThreadSanitizer; every note survives every pass.
TEST_F(ScanRace, UploadsFinishDuringAPass) {
  Dunmere::SetScanCommitBatch(1);
  for (int round = 0; round < 12; ++round) {
    const int ends = events_.PassEnds();
    d_->collectScanned = 1;
    std::atomic<bool> waited{false};  // ends the uploads of a pass that never ends
    std::thread uploads([&] {
      if (!events_.WaitPassUnderWay(ends)) return;
      for (size_t i = 0; !waited && events_.PassEnds() == ends; ++i) {
        std::u16string path = W(files_[i % files_.size()]);
        vxl_events::Publish<UserEvent::kUploadWritten>(v_, path.data());
      }
    });
    const int run = FS_Run(nullptr);
    const bool ended = run == 0 && events_.WaitPassEnds(ends + 1);
    waited = true;
    uploads.join();
    ASSERT_EQ(run, 0);
    ASSERT_TRUE(ended) << "round " << round;
  }
  for (const auto& f : files_) {
    int resId = -1;
    EXPECT_EQ(v_->GetResIDByURL(v_->fileProviderId, f.c_str(), &resId), QLM_OK) << f;
  }
}

// A commit from another thread (an upload's, a reader's publish) can come between the calls that
// build one item: after the file's resource is stored and before its item is. A process that ends
// right after leaves that resource on disk alone; the next pass builds the file's item.
TEST_F(ScanRace, AFileLeftWithoutItsItemIsBuiltAgain) {
  const std::string path = shared_ + "/torn.txt";
  std::ofstream(path) << "torn\n";
  Res torn(v_->fileProviderId, path.c_str(), 1, -1);
  torn.SetType(RES_TYPE_TEXT);
  torn.SetFolderID(v_->GetFolderIDWithFullpath(path.c_str()));
  int resId = -1;
  ASSERT_EQ(v_->AddRes(&torn, &resId), QLM_OK);
  ASSERT_EQ(v_->CommitWrite(), QLM_OK);
  const int ends = events_.PassEnds();
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(events_.WaitPassEnds(ends + 1));
  int found = -1;
  ASSERT_EQ(v_->GetResIDByURL(v_->fileProviderId, path.c_str(), &found), QLM_OK);
  QLMLinkedList* items = nullptr;
  EXPECT_EQ(v_->GetObjListByRes(found, &items), QLM_OK);
  EXPECT_NE(items, nullptr) << "the file has no item";
  if (items) items->freeThis();
}

// While no upload folder is set, uploads go to the data folder's "Upload", outside every shared
// folder: a pass never meets them, and its clean-up must know them as uploads, as the upload
// side does, rather than as files that went away.
TEST_F(ScanRace, AnUploadInTheDefaultFolderOutlivesAPass) {
  const std::string upload = pass_.top + "/data/Upload/snap.txt";
  ASSERT_EQ(std::system(("mkdir -p '" + pass_.top + "/data/Upload'").c_str()), 0);
  std::ofstream(upload) << "uploaded\n";
  Res kept(v_->fileProviderId, upload.c_str(), 1, -1);
  kept.SetType(RES_TYPE_TEXT);
  int resId = -1;
  ASSERT_EQ(v_->AddRes(&kept, &resId), QLM_OK);
  ASSERT_EQ(v_->CommitWrite(), QLM_OK);
  d_->collectScanned = 1;  // a full pass, whose clean-up removes what it did not meet
  const int ends = events_.PassEnds();
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(events_.WaitPassEnds(ends + 1));
  int found = -1;
  EXPECT_EQ(v_->GetResIDByURL(v_->fileProviderId, upload.c_str(), &found), QLM_OK) << "the pass removed the upload";
}

// Renames a folder when the pass reaches another one, on the scanner's thread.
class RenameAt : public QLMUserDefinedObservable {
 public:
  RenameAt(std::string at, std::string from, std::string to)
      : at_(std::move(at)), from_(std::move(from)), to_(std::move(to)) {}
  int OnUserDefinedEvent(int code, void* data, void**) override {
    if (!vxl_events::Is(code, UserEvent::kFolderScanStarted) || done_) return 0;
    const std::u16string folder(vxl_events::DataOf<UserEvent::kFolderScanStarted>(data));
    if (folder == W(at_)) done_ = std::rename(from_.c_str(), to_.c_str()) == 0;
    return 0;
  }
  std::atomic<bool> done_{false};

 private:
  std::string at_, from_, to_;
};

// A folder renamed while a full pass runs (as the first scan does) is in the library under its
// new name when the pass ends: the pass's clean-up, which removes what the pass did not meet,
// must count what it met under the new name.
TEST_F(ScanRace, AFolderRenamedDuringAPassStaysInTheLibrary) {
  const std::string tiny = shared_ + "/tiny", album = shared_ + "/album", renamed = shared_ + "/renamed";
  ASSERT_EQ(std::system(("mkdir -p '" + tiny + "' '" + album + "'").c_str()), 0);
  std::ofstream(tiny + "/one.txt") << "one\n";
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("page" + std::to_string(i) + ".txt");
    std::ofstream(album + "/" + names.back()) << "page " << i << "\n";
  }
  // Folders come from the fewest files up: the tiny one (1) before the album (6) and the notes (24).
  RenameAt rename(tiny, album, renamed);
  v_->RegisterUserDefinedObserver(&rename);
  d_->collectScanned = 1;
  const int ends = events_.PassEnds();
  ASSERT_EQ(FS_Run(nullptr), 0);
  const bool ended = events_.WaitPassEnds(ends + 1);
  v_->UnregisterUserDefinedObserver(&rename);
  ASSERT_TRUE(ended) << "the pass never ended";
  ASSERT_TRUE(rename.done_) << "the rename never happened";
  for (const std::string& n : names) {
    int resId = -1;
    EXPECT_EQ(v_->GetResIDByURL(v_->fileProviderId, (renamed + "/" + n).c_str(), &resId), QLM_OK) << n << " is missing";
    EXPECT_NE(v_->GetResIDByURL(v_->fileProviderId, (album + "/" + n).c_str(), &resId), QLM_OK) << n << " is stale";
  }
}

// Records, at each item deleted from the store, how many of `files` the store still holds; counts
// the items created.
class ItemsGoneAndMade : public QLMDeleteObservable, public QLMCreateObservable {
 public:
  ItemsGoneAndMade(Veltroy* v, std::vector<std::string> files) : v_(v), files_(std::move(files)) {}
  void OnObjectDeleted(int, QLMObject* o) override {
    if (!o || o->getKind() != 1) return;
    int held = 0;
    for (const std::string& f : files_) {
      int resId = -1;
      held += v_->GetResIDByURL(v_->fileProviderId, f.c_str(), &resId) == QLM_OK;
    }
    std::lock_guard<std::mutex> lock(mu_);
    held_.push_back(held);
    cv_.notify_all();
  }
  void OnObjectCreated(int, QLMObject* o) override {
    if (!o || o->getKind() != 1) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++created_;
    cv_.notify_all();
  }
  bool Wait(int deleted, int created) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120),
                        [&] { return static_cast<int>(held_.size()) >= deleted && created_ >= created; });
  }
  std::vector<int> Held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  Veltroy* v_;
  std::vector<std::string> files_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  int created_ = 0;
};

// A folder renamed once the scan is done leaves the store item by item: each file reported gone
// takes its own item alone, so that the store is free for requests between them, rather than the
// first one taking the whole folder in one call (seconds for a thousand files, with no request
// answered meanwhile). Every file is then in the library under the new name alone.
TEST_F(ScanRace, AFolderRenamedAfterTheScanLeavesItemByItem) {
  constexpr int kPages = 30;
  const std::string album = shared_ + "/album", renamed = shared_ + "/renamed";
  ASSERT_EQ(std::system(("mkdir -p '" + album + "'").c_str()), 0);
  std::vector<std::string> old, now;
  for (int i = 0; i < kPages; ++i) {
    const std::string name = "/page" + std::to_string(i) + ".txt";
    old.push_back(album + name);
    now.push_back(renamed + name);
    std::ofstream(old.back()) << "page " << i << "\n";
  }
  const int ends = events_.PassEnds();
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(events_.WaitPassEnds(ends + 1)) << "the pass never ended";
  for (const std::string& f : old) {
    int resId = -1;
    ASSERT_EQ(v_->GetResIDByURL(v_->fileProviderId, f.c_str(), &resId), QLM_OK) << f << " was not indexed";
  }
  ItemsGoneAndMade seen(v_, old);
  v_->RegisterDeleteObserver(&seen);
  v_->RegisterCreateObserver(&seen);
  ASSERT_EQ(std::rename(album.c_str(), renamed.c_str()), 0);
  const bool handled = seen.Wait(kPages, kPages);
  pass_.Stop();  // no event after the observers go
  v_->UnregisterDeleteObserver(&seen);
  v_->UnregisterCreateObserver(&seen);
  ASSERT_TRUE(handled) << "the rename was not handled within 120 s";
  // One item per store call: after the k-th item gone, the others are still there.
  const std::vector<int> held = seen.Held();
  for (size_t k = 0; k < held.size(); ++k)
    ASSERT_EQ(held[k], kPages - 1 - static_cast<int>(k)) << "item " << k + 1 << " went with others in one call";
  for (int i = 0; i < kPages; ++i) {
    int resId = -1;
    EXPECT_EQ(v_->GetResIDByURL(v_->fileProviderId, now[i].c_str(), &resId), QLM_OK) << now[i] << " is missing";
    EXPECT_NE(v_->GetResIDByURL(v_->fileProviderId, old[i].c_str(), &resId), QLM_OK) << old[i] << " is stale";
  }
  char* id = nullptr;
  int orid = 0;
  EXPECT_NE(v_->GetContainerWithCategory(album.c_str(), -1, &id, &orid), QLM_OK) << "the old folder is still listed";
  free(id);
}

}  // namespace
