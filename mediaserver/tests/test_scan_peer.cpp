// Sharing a folder that holds an ffmpeg-made picture, through the scanner and the folder provider.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ScanFixture.h"
#include "scanner/Bremwick.h"

using namespace bt;
namespace fs = std::filesystem;

// Share, scan, rescan and remove a real folder through the scanner and the folder provider.
TEST_F(ScanTest, ShareScanAndRemoveAFolder) {
  fs::path media = dir / "media";
  fs::create_directories(media);
  std::string cmd =
      "ffmpeg -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 -y " + (media / "red.jpg").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::u16string path = U(media.string());
  ASSERT_EQ(f->addShareFolder(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(10));
  ASSERT_TRUE(rec.WaitType(9));
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
    for (const Ev& e : ev)
      if (e.type == 17 && e.text == (media / "red.jpg").string()) return true;
    return false;
  }));
  for (const Ev& e : rec.OfType(17)) {
    if (e.text == (media / "red.jpg").string()) {
      EXPECT_EQ(e.a, MEDIA_TYPE_IMAGE);
    }
  }
  std::vector<Ev> started = rec.OfType(7);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].text, media.string());
  EXPECT_EQ(started[0].c, 1);

  EXPECT_EQ(f->setPlayed((U((media / "red.jpg").string())).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(19));
  EXPECT_EQ(rec.OfType(19)[0].a, MEDIA_TYPE_IMAGE);

  std::unique_ptr<std::list<char16_t*>> folders(f->getShareFolderList());
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(A(folders->front()), media.string());
  for (char16_t* p : *folders) std::free(p);

  ASSERT_EQ(f->removeShareFolder(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(11));
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
    for (const Ev& e : ev)
      if (e.type == 18 && e.text == (media / "red.jpg").string()) return true;
    return false;
  }));
  // A folder thread started last still finishes before destroyInstance returns.
  ASSERT_EQ(f->addShareFolder(path.c_str()), DMS_RET_SUCCESS);
}

namespace {

// The presenter's user-defined events 101 (byebye) and 102 (alive again).
class Announcements : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    if (code == 101 || code == 102) ++count;
    return 0;
  }
  std::atomic<int> count{0};
};

// The object id and the published metadata of the item of `file`; empty when it has none.
std::pair<std::string, std::string> ItemOf(const fs::path& file) {
  Veltroy* v = Veltroy::GetInstance();
  int res = -1;
  QLMLinkedList* objects = nullptr;
  if (v->GetResIDByURL(v->fileProviderId, file.c_str(), &res) != 0 || v->GetObjListByRes(res, &objects) != 0 ||
      objects == nullptr) {
    return {};
  }
  const std::string id = objects->getStrValue() != nullptr ? objects->getStrValue() : "";
  objects->freeThis();
  QLMString* xml = nullptr;
  std::string didl;
  if (v->BrowseMetadataXML("http://h:1", id.c_str(), "*", &xml) == 0 && xml != nullptr) {
    didl.assign(xml->buffer, xml->length);
    QLMStringFree(xml);
  }
  return {id, didl};
}

}  // namespace

// A folder's rescan reconciles: the items keep their ids, preferences and tags, and the server
// does not leave the network.
TEST_F(ScanTest, FolderRescanKeepsIdsAndUserData) {
  fs::path media = dir / "media";
  fs::create_directories(media);
  for (const char* name : {"red", "blue"}) {
    const std::string cmd = std::string("ffmpeg -loglevel error -f lavfi -i color=c=") + name +
                            ":s=32x32 -frames:v 1 -y " + (media / (std::string(name) + ".jpg")).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const std::u16string path = U(media.string());
  ASSERT_EQ(f->addShareFolder(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(9));
  const fs::path red = media / "red.jpg";
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
    for (const Ev& e : ev)
      if (e.type == 17 && e.text == red.string()) return true;
    return false;
  }));
  ASSERT_EQ(f->setPreference(U(red.string()).c_str(), 4), DMS_RET_SUCCESS);
  ASSERT_EQ(f->addTag(U(red.string()).c_str(), u"holiday"), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(19, 2));
  const auto before = ItemOf(red);
  ASSERT_FALSE(before.first.empty());
  ASSERT_NE(before.second.find("preference&gt;4&lt;"), std::string::npos) << before.second;
  ASSERT_NE(before.second.find("holiday"), std::string::npos) << before.second;

  Announcements announcements;
  Veltroy::GetInstance()->RegisterUserDefinedObserver(&announcements);
  ASSERT_EQ(f->rescan(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(9, 2));
  Veltroy::GetInstance()->UnregisterUserDefinedObserver(&announcements);
  const auto after = ItemOf(red);
  EXPECT_EQ(after.first, before.first);
  EXPECT_NE(after.second.find("preference&gt;4&lt;"), std::string::npos) << after.second;
  EXPECT_NE(after.second.find("holiday"), std::string::npos) << after.second;
  EXPECT_EQ(announcements.count, 0);
  for (const Ev& e : rec.OfType(18)) EXPECT_NE(e.text, red.string());
}

namespace {

// At the scanner's report of its `nth` picture, counts through a connection of its own the
// pictures of `folder` that the library has committed.
class CommittedAtFile : public QLMUserDefinedObservable {
 public:
  CommittedAtFile(std::string database, std::string folder, int nth)
      : database_(std::move(database)), folder_(std::move(folder)), nth_(nth) {}
  int OnUserDefinedEvent(int code, void* data, void**) override {
    if (code != 2002 || data == nullptr) return 0;
    const std::u16string path(static_cast<const char16_t*>(data));
    if (path.size() < 4 || path.compare(path.size() - 4, 4, u".jpg") != 0 || ++seen_ != nth_) return 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT COUNT(*) FROM res WHERE path LIKE '" + folder_ + "/%'";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        committed = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return 0;
  }
  std::atomic<int> committed{-1};

 private:
  std::string database_;
  std::string folder_;
  int nth_;
  int seen_ = 0;
};

}  // namespace

// A first scan commits in batches: while it still runs, what it indexed before the last batch
// is already in the database, so a crash would not lose it.
TEST_F(ScanTest, FirstScanCommitsInBatches) {
  fs::path media = dir / "many";
  fs::create_directories(media);
  const std::string first = (media / "p0.jpg").string();
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=green:s=16x16 -frames:v 1 -y " + first).c_str()),
            0);
  for (int i = 1; i < 6; ++i) fs::copy_file(first, media / ("p" + std::to_string(i) + ".jpg"));
  Dunmere::SetScanCommitBatch(2);
  CommittedAtFile probe((dir / "presenter.db").string(), media.string(), 5);
  Veltroy::GetInstance()->RegisterUserDefinedObserver(&probe);
  ASSERT_EQ(f->addShareFolder(U(media.string()).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(9));
  Veltroy::GetInstance()->UnregisterUserDefinedObserver(&probe);
  Dunmere::SetScanCommitBatch(0);
  EXPECT_GE(probe.committed, 4);  // two batches of two were committed before the fifth picture
}

namespace {

// The scanner's passes, counted on its thread.
std::mutex gPassMu;
std::condition_variable gPassCv;
int gPassStarts = 0, gPassEnds = 0;

int CountPasses(const char16_t*, ScanEventType type, FS_PathList) {
  if (type != FS_SCAN_START && type != FS_SCAN_COMPLETE && type != FS_SCAN_CANCELED) return 0;
  std::lock_guard<std::mutex> g(gPassMu);
  ++(type == FS_SCAN_START ? gPassStarts : gPassEnds);
  gPassCv.notify_all();
  return 0;
}

bool ScannerIdle() {
  FS_INFO info{};
  return FS_GetStatus(&info) == 0 && info.status == 0;
}

}  // namespace

// Opening a library with a shared folder and starting walks the folder once, and that one pass
// keeps what was indexed: the same item under the same id.
TEST_F(ScanTest, OneScanAtStart) {
  fs::path media = dir / "media";
  fs::create_directories(media);
  const fs::path red = media / "red.jpg";
  ASSERT_EQ(
      std::system(("ffmpeg -loglevel error -f lavfi -i color=c=red:s=16x16 -frames:v 1 -y " + red.string()).c_str()),
      0);
  ASSERT_EQ(f->addShareFolder(U(media.string()).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(9));
  const std::string id = ItemOf(red).first;
  ASSERT_FALSE(id.empty());
  f->destroyInstance();
  f = nullptr;
  Veltroy::DestroyInstance();

  // The scanner's handlers are cleared when the server ends; this one sees every pass from here.
  {
    std::lock_guard<std::mutex> g(gPassMu);
    gPassStarts = gPassEnds = 0;
  }
  ASSERT_EQ(FS_AddEventHandler(&CountPasses, 0xffff), 0);
  // The opening pass holds its reports until the start has returned, as on a library whose tree
  // takes longer to read than the start takes.
  FS_SetDeletingStatus(1);
  f = Brannock::getInstance();
  Listen();
  ASSERT_EQ(f->start(), DMS_RET_SUCCESS);
  FS_SetDeletingStatus(0);
  {
    // What start queued is queued once it returns; the scanner is idle only just before it
    // reports the end of a pass, so each report is a moment to look again.
    std::unique_lock<std::mutex> g(gPassMu);
    ASSERT_TRUE(gPassCv.wait_for(g, std::chrono::seconds(60), [] { return gPassEnds > 0 && ScannerIdle(); }));
    EXPECT_EQ(gPassStarts, 1);
  }
  EXPECT_EQ(ItemOf(red).first, id);
}
