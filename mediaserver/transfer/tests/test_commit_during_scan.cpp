// An upload's commit from its own thread while a scan pass holds the store's write transaction:
// the upload's rows are on disk when the commit returns, and the pass's thread keeps its
// transaction (its reads see its own rows without committing them).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PendingUploads.h"
#include "folder/Dunmere.h"
#include "presenter/UserEvents.h"
#include "testing/ScanPass.h"
#include "vxl/testing/wait.h"

namespace {

using vxl_events::UserEvent;

// What another connection finds on disk: the rows committed so far.
class DiskView {
 public:
  explicit DiskView(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~DiskView() { sqlite3_close(db_); }
  bool HasObject(const std::string& oid) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM objects WHERE oid = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, oid.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs the upload's end on a thread of its own when the pass asks for it, as an upload that
// finishes while the pass builds an item.
class UploadThread {
 public:
  explicit UploadThread(Veltroy* v) : v_(v), thread_([this] { Run(); }) {}
  ~UploadThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Adds the upload's item and commits it; returns once the commit has returned.
  void FinishUpload() {
    std::unique_lock<std::mutex> lock(mu_);
    asked_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, vxl::testing::kWaitBound, [&] { return done_; }))
      ADD_FAILURE() << "the upload's commit never returned";
  }
  int added = -1;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return asked_ || stop_; });
    if (stop_) return;
    Property* root = new Property(v_->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v_->titlePropertyId, "uploaded", -1, root, 0);
    new Property(v_->classPropertyId, "object.item.imageItem", -1, root, 0);
    QLMObject parent("1", 0, nullptr, nullptr, nullptr, -1, 0);
    QLMObject* object = new QLMObject("upload_1", 1, root, nullptr, &parent, -1, 0);
    parent.child = object;
    added = v_->AddObj(object, 0, 0);
    parent.child = nullptr;
    object->freeThis();
    dmstransfer::CommitUploadRows(v_);
    done_ = true;
    cv_.notify_all();
  }

  Veltroy* v_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, done_ = false, stop_ = false;
  std::thread thread_;
};

// Sees the pass's items as they are created, on the pass's thread: the upload finishes during
// the first one, and the second one is read back by the pass's thread itself.
class PassItems : public QLMCreateObservable, public QLMUserDefinedObservable {
 public:
  PassItems(Veltroy* v, const std::string& db) : v_(v), disk_(db) {}
  void OnObjectCreated(int, QLMObject* object) override {
    if (!upload_ || object->getKind() != 1) return;
    ++items_;
    if (items_ == 1) {
      first = object->getOID();
      upload_->FinishUpload();
      uploadOnDisk = disk_.HasObject("upload_1");
      firstOnDisk = disk_.HasObject(first);
    } else if (items_ == 2) {
      second = object->getOID();
      QLMString* xml = nullptr;
      const auto start = std::chrono::steady_clock::now();
      readBack = v_->BrowseMetadataXML("", second.c_str(), "*", &xml) == QLM_OK && xml != nullptr;
      readMicros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      QLMStringFree(xml);
      secondOnDisk = disk_.HasObject(second);
    }
  }
  int OnUserDefinedEvent(int code, void*, void**) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (vxl_events::Is(code, UserEvent::kScanEnded)) ++passEnds_;
    cv_.notify_all();
    return 0;
  }
  bool WaitPassEnds(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return passEnds_ >= count; });
  }
  void Watch(UploadThread* upload) { upload_ = upload; }

  std::string first, second;
  bool uploadOnDisk = false, firstOnDisk = false, readBack = false, secondOnDisk = true;
  long long readMicros = -1;

 private:
  Veltroy* v_;
  DiskView disk_;
  UploadThread* upload_ = nullptr;
  int items_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int passEnds_ = 0;
};

class CommitDuringScan : public ::testing::Test {
 protected:
  void SetUp() override {
    pass_.Open("dmstransfer-scan-commit-");
    if (HasFatalFailure()) return;
    shared_ = pass_.shared;
    v_ = pass_.v;
    items_ = std::make_unique<PassItems>(v_, pass_.db);
    v_->RegisterUserDefinedObserver(items_.get());
    v_->RegisterCreateObserver(items_.get());
    pass_.Start();
    if (HasFatalFailure()) return;
    d_ = pass_.d;
    // A first pass over the empty folder ends with a commit on the scanner's thread, as every
    // pass does: that thread holds the transaction the next pass writes in.
    ASSERT_TRUE(items_->WaitPassEnds(1));
  }
  void TearDown() override {
    pass_.Stop();
    if (v_) {
      v_->UnregisterCreateObserver(items_.get());
      v_->UnregisterUserDefinedObserver(items_.get());
    }
    pass_.Close();
  }

  vxl::testing::ScanPass pass_;
  std::string shared_;
  Veltroy* v_ = nullptr;
  Dunmere* d_ = nullptr;
  std::unique_ptr<PassItems> items_;
};

TEST_F(CommitDuringScan, UploadCommitLeavesThePassItsTransaction) {
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) std::ofstream(shared_ + "/note" + std::to_string(i) + ".txt") << "note " << i;
  // One commit for the whole pass, at its end.
  Dunmere::SetScanCommitBatch(1000);
  UploadThread upload(v_);
  items_->Watch(&upload);
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(items_->WaitPassEnds(2));
  items_->Watch(nullptr);

  EXPECT_EQ(upload.added, QLM_OK);
  // Before the phone hears of it: the upload's rows, and what the pass wrote so far with them.
  EXPECT_TRUE(items_->uploadOnDisk);
  EXPECT_TRUE(items_->firstOnDisk);
  // The pass's thread still holds the transaction: it reads its new item without committing it.
  ASSERT_FALSE(items_->second.empty());
  EXPECT_TRUE(items_->readBack);
  EXPECT_FALSE(items_->secondOnDisk) << "the pass's read committed its item (" << items_->readMicros << " us)";
  std::printf("the pass's read of its own item: %lld us\n", items_->readMicros);
  for (int i = 0; i < kFiles; ++i) {
    int resId = -1;
    const std::string path = shared_ + "/note" + std::to_string(i) + ".txt";
    EXPECT_EQ(v_->GetResIDByURL(v_->fileProviderId, path.c_str(), &resId), QLM_OK) << path;
  }
}

}  // namespace
