// The scan bookkeeping, rescans and folder commands, upload events and file counts.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "ScanFixture.h"
#include "vxl/testing/wait.h"

using namespace bt;
namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Statements any store connection starts on a thread that counts them.
thread_local int64_t* g_statements = nullptr;
int CountStoreStatement(unsigned, void*, void*, void*) {
  if (g_statements) ++*g_statements;
  return 0;
}
int TraceStoreConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, CountStoreStatement, nullptr);
  return SQLITE_OK;
}

}  // namespace

class MediaEventTest : public ScanTest {
 protected:
  void BeforeCreate() override { sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceStoreConnection)); }
  void TearDown() override {
    ScanTest::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TraceStoreConnection));
  }
};

TEST_F(ScanTest, StateMachine) {
  fs::path a = dir / "a", b = dir / "b";
  for (const char* n : {"1.jpg", "2.jpg", "sub/3.mp3"}) Touch(a / n);
  Touch(b / "4.jpg");
  EXPECT_EQ(f->getScanningState(), SCANNING_IDLE);
  User(2003, nullptr);  // no folder under way: nothing
  Started(a);
  EXPECT_EQ(f->getScanningState(), SCANNING_STARTED);
  for (int i = 0; i < 5; ++i) User(2002, u"x");
  User(2002, nullptr);  // ignored
  EXPECT_EQ(f->getScanningState(), SCANNING_IN_PROGRESS);
  EXPECT_EQ(f->rescan(), DMS_RET_SCANNING);
  EXPECT_EQ(f->rescan(U(a.string()).c_str()), DMS_RET_SCANNING);
  Started(a / "sub");  // part of the folder under way
  Started(b);          // closes a, starts b
  char16_t* one = f->getScanningFolder();
  char16_t* two = f->getScanningFolder();
  EXPECT_NE(one, two);
  EXPECT_EQ(A(one), b.string());
  delete[] one;
  delete[] two;
  User(2003, u"");
  EXPECT_EQ(f->getScanningState(), SCANNING_IDLE);
  EXPECT_EQ(f->getScanningFolder(), nullptr);
  Drain();
  std::vector<Ev> scan;
  for (const Ev& e : rec.Events())
    if (e.type >= 7 && e.type <= 9) scan.push_back(e);
  // type, folder, state, count, total
  struct Want {
    int type;
    fs::path folder;
    int state, count, total;
  };
  auto expect = [](const Ev& e, const Want& w, size_t i) {
    EXPECT_EQ(e.type, w.type) << i;
    EXPECT_EQ(e.text, w.folder.string()) << i;
    EXPECT_EQ(e.a, w.state) << i;
    EXPECT_EQ(e.b, w.count) << i;
    EXPECT_EQ(e.c, w.total) << i;
  };
  // The files' progress may be merged into fewer records; their counts only grow, the last one
  // holds the latest count, and a record closes the folder before the next one starts.
  ASSERT_GE(scan.size(), 5u);
  ASSERT_LE(scan.size(), 9u);
  expect(scan[0], {7, a, 0, 0, 3}, 0);
  int last = 0;
  for (size_t i = 1; i + 3 < scan.size(); ++i) {
    EXPECT_EQ(scan[i].type, 8) << i;
    EXPECT_EQ(scan[i].text, a.string()) << i;
    EXPECT_EQ(scan[i].a, 1) << i;
    EXPECT_GE(scan[i].b, last) << i;
    EXPECT_EQ(scan[i].c, 3) << i;
    last = scan[i].b;
  }
  EXPECT_EQ(last, 3);
  const size_t n = scan.size();
  expect(scan[n - 3], {8, a, 1, 3, 3}, n - 3);
  expect(scan[n - 2], {7, b, 0, 0, 1}, n - 2);
  expect(scan[n - 1], {9, b, 2, 1, 1}, n - 1);
}

// A start over a known library reports thousands of files a second: while a progress record
// waits, later files only raise its count, so a listener gets the latest count, not one call per
// file. The listener here is held in its first progress call until every file is reported.
TEST_F(ScanTest, ProgressOfManyFilesIsMerged) {
  constexpr int kFiles = 300;
  fs::path a = dir / "many";
  for (int i = 0; i < kFiles; ++i) Touch(a / (std::to_string(i) + ".jpg"));
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  rec.SetHook([&](const Ev& e) {
    std::unique_lock<std::mutex> lock(mu);
    if (e.type != 8 || held) return;
    held = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; })) << "never released";
  });
  Started(a);
  for (int i = 0; i < kFiles; ++i) User(2002, u"x");
  {
    std::unique_lock<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  Drain();
  rec.SetHook(nullptr);
  const std::vector<Ev> progress = rec.OfType(8);
  // The one held, and at most one taken meanwhile by the later files.
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), 2u);
  EXPECT_EQ(progress.back().b, kFiles);
  EXPECT_EQ(progress.back().c, kFiles);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].b, progress[i - 1].b) << i;
}

// A scan posts a media record per added object: while the event thread delivers, the records
// posted meanwhile wait for it without a wake of their own, and all arrive in order.
TEST_F(ScanTest, MediaPostedWhileTheEventThreadDeliversWakeItOnce) {
  constexpr int kRecords = 50;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  rec.SetHook([&](const Ev& e) {
    std::unique_lock<std::mutex> lock(mu);
    if (e.type != 17 || held) return;
    held = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return released; })) << "never released";
  });
  auto post = [&](int i) {
    MediaInfo info;
    const std::u16string path = bt::U("/m/" + std::to_string(i) + ".jpg");
    info.setFilepath(path.c_str());
    info.setMediaType(MEDIA_TYPE_IMAGE);
    brannock::PostMedia(f, brannock::EV_MEDIA_ADDED, &info);
  };
  const uint64_t before = f->state()->wakes;
  post(0);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return held; })) << "the first record never came";
  }
  for (int i = 1; i <= kRecords; ++i) post(i);
  // One wake for the first record, or none when the thread was about to look by itself after an
  // earlier round (the fixture's start can leave one that recent on a loaded machine).
  EXPECT_LE(f->state()->wakes - before, 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rec.WaitType(17, kRecords + 1));
  rec.SetHook(nullptr);
  const std::vector<Ev> added = rec.OfType(17);
  for (int i = 0; i <= kRecords; ++i) EXPECT_EQ(added[i].text, "/m/" + std::to_string(i) + ".jpg");
  post(kRecords + 1);  // one more just after a round of media: found by the thread's next look
  EXPECT_TRUE(rec.WaitType(17, kRecords + 2));
}

TEST_F(ScanTest, CancelAndResume) {
  Started(dir);
  EXPECT_EQ(f->rescan(), DMS_RET_SCANNING);
  brannock::CancelScanning(f, true);  // keeps the state, marks the scan cancelled
  EXPECT_EQ(f->getScanningState(), SCANNING_STARTED);
  EXPECT_TRUE(f->state()->resumeScan.load());
  EXPECT_EQ(f->rescan(), DMS_RET_SUCCESS);  // accepted after a cancel
  brannock::ResumeScanning(f);              // what the scanner's cancel report runs
  EXPECT_FALSE(f->state()->resumeScan.load());
  Started(dir / "other");
  brannock::CancelScanning(f, false);  // stop: no resume, idle
  EXPECT_EQ(f->getScanningState(), SCANNING_IDLE);
  EXPECT_FALSE(f->state()->resumeScan.load());
  EXPECT_EQ(f->stop(), DMS_RET_SUCCESS);
}

TEST_F(ScanTest, FolderCommandArguments) {
  EXPECT_EQ(f->addShareFolder(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->changeShareFolder(u"/x", u"/x"), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->changeShareFolder(nullptr, u"/x"), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->removeShareFolder(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->rescan(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->rescan(u"/not/shared"), DMS_RET_NOT_FOUND);
  EXPECT_EQ(f->setPlayed(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->setPlayed(u"/no/such/file.jpg"), DMS_RET_NOT_FOUND);
  EXPECT_EQ(f->setPreference(u"/no/such/file.jpg", 3), DMS_RET_NOT_FOUND);
  EXPECT_EQ(f->addTag(u"/no/such/file.jpg", nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->delTag(u"/no/such/file.jpg", u"t"), DMS_RET_NOT_FOUND);
}

TEST_F(ScanTest, UploadEvents) {
  fs::path file = dir / "up.bin";
  std::ofstream(file) << std::string(1234, 'u');
  brannock::UploadStartRecord start{
      5, "10.0.0.2", 1000, file.c_str(), "5000", "t", nullptr, "object.item.videoItem", "U$1", "phone", "Pixel"};
  // The event thread is held at the start event, so that no progress event is delivered while
  // the test reports progress: the rule under test depends on delivery, not on timing.
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // shared: a late event may still run the hook
  rec.SetHook([gate](const Ev& e) {
    std::unique_lock<std::mutex> lock(gate->mu);
    if (e.type == 12 && !gate->opened.wait_for(lock, vxl::testing::kWaitBound, [&] { return gate->open; }))
      ADD_FAILURE() << "the test never opened the gate";
  });
  User(1004, &start);
  brannock::UploadStateRecord progress{1, 5, file.c_str(), 100};
  for (int i = 0; i < 5; ++i) User(1003, &progress);  // one event until it is delivered
  brannock::UploadStateRecord unknown{3, 5, "/nowhere", 0};
  User(1003, &unknown);
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->opened.notify_all();
  ASSERT_TRUE(rec.WaitType(13));
  Drain();
  EXPECT_EQ(rec.OfType(13).size(), 1u);
  EXPECT_EQ(rec.OfType(13)[0].b, 1234);  // the file's size when delivered
  User(1003, &progress);                 // allowed again after delivery
  brannock::UploadStateRecord closed{4, 5, file.c_str(), 0};
  User(1003, &closed);
  User(1003, &closed);  // no longer listed
  ASSERT_TRUE(rec.WaitType(15));
  Drain();
  std::vector<int> types;
  for (const Ev& e : rec.Events())
    if (e.type >= 12 && e.type <= 15) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int>{12, 13, 13, 15}));
  Ev s = rec.OfType(12)[0];
  EXPECT_EQ(s.a, UPLOAD_STARTED);
  EXPECT_EQ(s.c, MEDIA_TYPE_VIDEO);
  EXPECT_EQ(rec.OfType(15)[0].a, UPLOAD_INTERRUPTED);
  rec.SetHook(nullptr);
}

// A folder's scan reports each of its sub-folders too: those are part of the folder under way and
// count nothing, where each used to walk its whole subtree again.
TEST_F(ScanTest, SubFolderStartsWalkNothing) {
  const fs::path a = dir / "a";
  for (int i = 0; i < 20; ++i) Touch(a / ("s" + std::to_string(i)) / "deep" / "1.jpg");
  const long before = brannock::CountFilesWalks();
  Started(a);
  const long own = brannock::CountFilesWalks() - before;
  EXPECT_EQ(own, 41);  // a, and each s<i> and its deep
  for (int i = 0; i < 20; ++i) {
    Started(a / ("s" + std::to_string(i)));
    Started(a / ("s" + std::to_string(i)) / "deep");
  }
  EXPECT_EQ(brannock::CountFilesWalks() - before, own);
  User(2003, u"");
  Drain();
  const auto started = rec.OfType(7);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].c, 20);  // the total counted once, for a
}

TEST(CountFiles, NoLinkLoopsNoPathLimit) {
  char tmpl[] = "/tmp/brannock_count_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  Touch(root / "a.jpg");
  fs::path deep = root;
  for (int i = 0; i < 40; ++i) deep /= std::string(20, static_cast<char>('a' + i % 26));
  Touch(deep / "deep.jpg");  // the path is longer than 800 characters
  fs::create_directory_symlink(root, root / "loop");
  EXPECT_EQ(brannock::CountFiles(root.string()), 3);  // a.jpg, deep.jpg, the link itself
  EXPECT_EQ(brannock::CountFiles((root / "a.jpg").string()), 1);
  EXPECT_EQ(brannock::CountFiles((root / "missing").string()), 0);
  fs::remove_all(root);
}

TEST_F(ScanTest, ChangeAndRescanAFolder) {
  fs::path one = dir / "one", two = dir / "two";
  Touch(one / "a.txt");
  Touch(two / "b.txt");
  ASSERT_EQ(f->addShareFolder(U(one.string()).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(10));
  ASSERT_EQ(f->changeShareFolder(U(one.string()).c_str(), U(two.string()).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(10, 2));
  ASSERT_TRUE(rec.WaitType(11));
  std::vector<std::pair<int, std::string>> folders;
  for (const Ev& e : rec.Events())
    if (e.type == 10 || e.type == 11) folders.emplace_back(e.type, e.text);
  std::vector<std::pair<int, std::string>> want = {{10, one.string()}, {11, one.string()}, {10, two.string()}};
  EXPECT_EQ(folders, want);
  f->state()->folderThreads.JoinAll();
  // A scan may still run on the new folder; once it is over, a folder rescan is accepted.
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>&) { return f->getScanningState() == SCANNING_IDLE; }));
  EXPECT_EQ(f->rescan(U(one.string()).c_str()), DMS_RET_NOT_FOUND);
  // The rescan of one tiny folder may be over at once, so its running state is not checked here
  // (the scan state machine test covers a rescan during a scan).
  EXPECT_EQ(f->rescan(U(two.string()).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(10, 3));
}

// A new object's media event takes its media type from the copy the presenter hands out, which
// carries the class: a scan posts one a file, and each read the object's row again for it.
TEST_F(MediaEventTest, AddedObjectsClassComesFromItsCopy) {
  Veltroy* v = Veltroy::GetInstance();
  ASSERT_EQ(v->CreateBasicContainer("me_c", "0", "c", "object.container", 0), 0);
  const std::string path = (dir / "a.mp3").string();
  Touch(path);
  Res r(v->fileProviderId, path.c_str(), 1, -1);
  int resId = -1;
  ASSERT_LE(v->AddRes(&r, &resId), QLM_EXISTS);
  Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
  new Property(v->titlePropertyId, "a", -1, root, 0);
  new Property(v->classPropertyId, "object.item.audioItem.musicTrack", -1, root, 0);
  QLMObject parent("me_c", 0, nullptr, nullptr, nullptr, -1, 1);
  QLMObject* o = new QLMObject("me_c_a", 1, root, nullptr, &parent, resId, 2);
  ASSERT_EQ(v->AddObj(o, 0, 1), 0);
  const int orid = o->orid;
  o->freeThis();
  QLMObject* copy = nullptr;
  ASSERT_EQ(v->BrowseMetadata(orid, "*", &copy), 0);
  ASSERT_NE(copy->upnpClass, nullptr);
  auto post = [&] {
    int64_t n = 0;
    g_statements = &n;
    Obs()->OnObjectCreated(0, copy);
    g_statements = nullptr;
    return n;
  };
  const int64_t withClass = post();
  free(copy->upnpClass);
  copy->upnpClass = nullptr;  // a copy without it: read from the store
  const int64_t withoutClass = post();
  copy->freeThis();
  EXPECT_EQ(withClass + 1, withoutClass);
  ASSERT_TRUE(rec.WaitType(17, 2));
  const std::vector<Ev> added = rec.OfType(17);
  ASSERT_EQ(added.size(), size_t{2});
  EXPECT_EQ(added[0].text, path);
  EXPECT_EQ(added[0].a, added[1].a);
  EXPECT_NE(added[0].a, 0);
}
