// Full scans: event order, companions, links, cancel.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "Recorder.h"

namespace {

int IndexOf(const std::vector<ScanEvent>& ev, int type, const std::string& path = "") {
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i].type == type && (path.empty() || ev[i].path == path)) return static_cast<int>(i);
  return -1;
}

}  // namespace

TEST_F(ScannerTest, FullScanReportsEachFileOnceInOrder) {
  Mkdir(dir_ + "/Music");
  Mkdir(dir_ + "/Video");
  Mkdir(dir_ + "/Video/Deep");
  Touch(dir_ + "/Music/song.MP3");
  Touch(dir_ + "/Music/notes.doc");
  Touch(dir_ + "/Video/movie.mp4");
  Touch(dir_ + "/Video/movie.srt");
  Touch(dir_ + "/Video/movie.SMI");
  Touch(dir_ + "/Video/Deep/clip.mkv");
  Touch(dir_ + "/Video/.hidden.mp4");
  Touch(dir_ + "/top.jpg");
  StartOn(dir_);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  auto ev = Recorder::Get().Events();

  // 20 comes before anything else, then 15; 16 ends the pass.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, FS_METADATA_START);
  EXPECT_EQ(ev[1].type, FS_SCAN_START);
  EXPECT_EQ(ev.back().type, FS_SCAN_COMPLETE);

  // Every file once, each inside its own folder's 13 ... 14.
  std::multiset<std::string> files;
  std::string open;
  for (const auto& e : ev) {
    if (e.type == FS_DIR_SCAN_START) {
      EXPECT_TRUE(open.empty());
      open = e.path;
    } else if (e.type == FS_DIR_SCAN_COMPLETE) {
      EXPECT_EQ(e.path, open);
      open.clear();
    } else if (e.type == FS_FILE_FOUND) {
      EXPECT_EQ(e.path.substr(0, e.path.rfind('/')), open) << e.path;
      files.insert(e.path);
    }
  }
  EXPECT_EQ(files, (std::multiset<std::string>{dir_ + "/Music/song.MP3", dir_ + "/Video/movie.mp4",
                                               dir_ + "/Video/Deep/clip.mkv", dir_ + "/top.jpg"}));
  for (const char* d : {"", "/Music", "/Video", "/Video/Deep"})
    EXPECT_GE(IndexOf(ev, FS_DIR_SCAN_START, dir_ + d), 0) << d;

  int movie = IndexOf(ev, FS_FILE_FOUND, dir_ + "/Video/movie.mp4");
  ASSERT_GE(movie, 0);
  EXPECT_EQ(ev[movie].companions, (std::vector<std::string>{dir_ + "/Video/movie.SMI", dir_ + "/Video/movie.srt"}));

  std::list<const char16_t*> roots;
  ASSERT_EQ(FS_GetPathList(&roots), 0);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::u16string(roots.front()), W(dir_));
  FS_INFO info;
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [&](const std::vector<ScanEvent>&) { return FS_GetStatus(&info) == 0 && info.status == 0; }));
  EXPECT_EQ(info.rootCount, 1);
}

TEST_F(ScannerTest, LinksAreFollowedOnlyInsideTheRootAndNeverInALoop) {
  std::string root = dir_ + "/root", outside = dir_ + "/outside";
  Mkdir(root);
  Mkdir(outside);
  Mkdir(root + "/a");
  Touch(root + "/a/in.mp3");
  Touch(outside + "/out.mp3");
  ASSERT_EQ(symlink("..", (root + "/a/loop").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/out.mp3").c_str(), (root + "/linked-out.mp3").c_str()), 0);
  ASSERT_EQ(symlink((root + "/a/in.mp3").c_str(), (root + "/linked-in.mp3").c_str()), 0);
  StartOn(root);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  std::set<std::string> files;
  for (const auto& e : Recorder::Get().Events()) {
    if (e.type == FS_FILE_FOUND) {
      EXPECT_TRUE(files.insert(e.path).second) << "twice: " << e.path;
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{root + "/a/in.mp3", root + "/linked-in.mp3"}));
}

TEST_F(ScannerTest, MissingRootEndsThePassWithoutFiles) {
  StartOn(dir_ + "/not-there");
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  for (const auto& e : Recorder::Get().Events()) EXPECT_NE(e.type, FS_FILE_FOUND);
}

TEST_F(ScannerTest, CancelDuringALargeScanGivesCanceled) {
  // 10,000 files in 100 folders; the cancel is made from inside the callback of the first
  // file event, so it lands while the walk is in full swing.
  for (int d = 0; d < 100; ++d) {
    std::string sub = dir_ + "/d" + std::to_string(d);
    Mkdir(sub);
    for (int f = 0; f < 100; ++f) {
      int fd = open((sub + "/f" + std::to_string(f) + ".mp3").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  std::atomic<bool> cancelled{false};
  Recorder::Get().SetHook([&](const ScanEvent& e) {
    if (e.type == FS_FILE_FOUND && !cancelled.exchange(true)) {
      EXPECT_EQ(FS_Cancel(), 0);
    }
  });
  StartOn(dir_);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_CANCELED));
  auto ev = Recorder::Get().Events();
  EXPECT_EQ(ev.back().type, FS_SCAN_CANCELED);
  EXPECT_EQ(IndexOf(ev, FS_SCAN_COMPLETE), -1);
  long files = std::count_if(ev.begin(), ev.end(), [](const ScanEvent& e) { return e.type == FS_FILE_FOUND; });
  EXPECT_EQ(files, 1);
  FS_INFO info;
  ASSERT_EQ(FS_GetStatus(&info), 0);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(FS_Cancel(), 1);  // nothing left to cancel

  // A later run walks everything.
  Recorder::Get().Clear();
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE, 60));
  ev = Recorder::Get().Events();
  files = std::count_if(ev.begin(), ev.end(), [](const ScanEvent& e) { return e.type == FS_FILE_FOUND; });
  EXPECT_EQ(files, 10000);
}

TEST_F(ScannerTest, RemovedRootIsForgottenAndAddedRootScanned) {
  Mkdir(dir_ + "/a");
  Mkdir(dir_ + "/b");
  Touch(dir_ + "/a/1.mp3");
  Touch(dir_ + "/b/2.mp3");
  StartOn(dir_ + "/a");
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  Recorder::Get().Clear();
  ASSERT_EQ(FS_RemovePath(W(dir_ + "/a").c_str()), 0);
  ASSERT_EQ(FS_RemovePath(W(dir_ + "/a").c_str()), 2);
  ASSERT_EQ(FS_AddPath(W(dir_ + "/b/").c_str()), 0);
  ASSERT_EQ(FS_Update(), 0);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  auto ev = Recorder::Get().Events();
  EXPECT_GE(IndexOf(ev, FS_FILE_FOUND, dir_ + "/b/2.mp3"), 0);
  EXPECT_EQ(IndexOf(ev, FS_FILE_FOUND, dir_ + "/a/1.mp3"), -1);
  std::list<const char16_t*> roots;
  FS_GetPathList(&roots);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::u16string(roots.front()), W(dir_ + "/b/"));
}

TEST_F(ScannerTest, SmallFoldersAreReportedBeforeAHugeOne) {
  // "A" comes first by name and holds most files; a depth-first walk reported everything in it
  // before any other folder appeared.
  Mkdir(dir_ + "/A");
  Mkdir(dir_ + "/A/Inner");
  Mkdir(dir_ + "/B");
  Mkdir(dir_ + "/C");
  Mkdir(dir_ + "/C/D");
  for (int i = 0; i < 6; ++i) Touch(dir_ + "/A/f" + std::to_string(i) + ".mp3");
  Touch(dir_ + "/A/Inner/x.mp3");
  Touch(dir_ + "/B/b.mp3");
  Touch(dir_ + "/C/D/d1.mp3");
  Touch(dir_ + "/C/D/d2.mp3");
  StartOn(dir_);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
  auto ev = Recorder::Get().Events();
  std::vector<std::string> order;
  for (const auto& e : ev)
    if (e.type == FS_DIR_SCAN_START) order.push_back(e.path.substr(dir_.size()));
  EXPECT_EQ(order, (std::vector<std::string>{"", "/C", "/B", "/A/Inner", "/C/D", "/A"}));
  int files = 0;
  for (const auto& e : ev) files += e.type == FS_FILE_FOUND;
  EXPECT_EQ(files, 10);
}

// A folder renamed while the pass runs is found by that pass under its new name: its files come
// as files found (the pass's own, which its clean-up counts), before the pass ends; the old name
// gets no folder report of its own after the rename, only its files' moves out.
TEST_F(ScannerTest, AFolderRenamedDuringThePassIsFoundUnderItsNewName) {
  Mkdir(dir_ + "/small");
  Touch(dir_ + "/small/a.mp3");
  Mkdir(dir_ + "/album");
  const std::vector<std::string> names = {"1.jpg", "2.jpg", "3.jpg", "4.jpg"};
  for (const auto& n : names) Touch(dir_ + "/album/" + n);
  // The smaller folder is reported first: the rename comes before the album's turn.
  std::atomic<bool> renamed{false};
  const std::string from = dir_ + "/album", to = dir_ + "/renamed";
  Recorder::Get().SetHook([&](const ScanEvent& e) {
    if (e.type == FS_DIR_SCAN_START && e.path == dir_ + "/small" && !renamed.exchange(true)) {
      EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0);
    }
  });
  StartOn(dir_);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE)) << "the pass never ended";
  ASSERT_TRUE(renamed);
  const auto ev = Recorder::Get().Events();
  const int end = IndexOf(ev, FS_SCAN_COMPLETE);
  for (const auto& n : names) {
    const int found = IndexOf(ev, FS_FILE_FOUND, to + "/" + n);
    EXPECT_TRUE(found >= 0 && found < end) << n << " not found under the new name by the pass";
    EXPECT_EQ(IndexOf(ev, FS_FILE_FOUND, from + "/" + n), -1) << n << " reported under the old name";
  }
  EXPECT_EQ(IndexOf(ev, FS_DIR_SCAN_START, from), -1) << "the old name was reported as a folder of the pass";
  const int into = IndexOf(ev, FS_DIR_SCAN_START, to);
  EXPECT_TRUE(into >= 0 && into < end);
}

// A folder moved in just before the pass reads its parent is read by the pass and also reported
// by its watch: the pass reports its files once.
TEST_F(ScannerTest, AFolderMovedInBeforeItsParentIsReadIsFoundOnce) {
  Touch(dir_ + "/top.mp3");
  StartOn(dir_);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE)) << "the first pass never ended";
  const std::string outside = dir_ + "-outside", inside = dir_ + "/arrived";
  Mkdir(outside);
  Touch(outside + "/song.mp3");
  Recorder::Get().Clear();
  std::atomic<bool> moved{false};
  Recorder::Get().SetHook([&](const ScanEvent& e) {
    if (e.type == FS_SCAN_START && !moved.exchange(true)) {
      EXPECT_EQ(std::rename(outside.c_str(), inside.c_str()), 0);
    }
  });
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE)) << "the second pass never ended";
  ASSERT_TRUE(moved);
  int found = 0;
  for (const auto& e : Recorder::Get().Events()) found += e.type == FS_FILE_FOUND && e.path == inside + "/song.mp3";
  EXPECT_EQ(found, 1);
  (void)system(("rm -rf '" + outside + "'").c_str());  // left only when the move failed
}
