// A start over a library that did not change: what each known file costs the store. A start meets
// every file of the library, so anything done per file there is paid tens of thousands of times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "folder/Dunmere.h"
#include "presenter/UserEvents.h"
#include "testing/ScanPass.h"

namespace {

using vxl_events::UserEvent;

// Every statement any connection of the process runs (each connection opened after Install).
std::atomic<long> g_statements{0};

int CountStatement(unsigned, void*, void*, void*) {
  ++g_statements;
  return 0;
}

int TraceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CountStatement, nullptr);
  return SQLITE_OK;
}

class PassEnds : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    if (!vxl_events::Is(code, UserEvent::kScanEnded)) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    ++ends_;
    statementsAtEnd_ = g_statements.load();
    cv_.notify_all();
    return 0;
  }
  // The statements counted when the first pass ended; -1 when none ended in time.
  long WaitFirstEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return ends_ > 0; }) ? statementsAtEnd_ : -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
  long statementsAtEnd_ = 0;
};

// Indexes `folders` folders of `perFolder` notes, then starts again on the same store: the
// statements the start ran until its pass (and the clean-up after it) ended.
long StatementsOfAStart(int folders, int perFolder) {
  vxl::testing::ScanPass pass;
  pass.Open("dunmere-start-");
  if (::testing::Test::HasFatalFailure()) return -1;
  for (int f = 0; f < folders; ++f) {
    const std::string dir = pass.shared + "/d" + std::to_string(f);
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    for (int i = 0; i < perFolder; ++i) std::ofstream(dir + "/note" + std::to_string(i) + ".txt") << "note " << i;
  }
  long counted = -1;
  {
    PassEnds first;
    pass.v->RegisterUserDefinedObserver(&first);
    pass.Start();
    EXPECT_GE(first.WaitFirstEnd(), 0) << "the first index did not end";
    // A picture attached to each file, as the thumbnails of a video are.
    for (int f = 0; f < folders; ++f)
      for (int i = 0; i < perFolder; ++i) {
        const std::string file = pass.shared + "/d" + std::to_string(f) + "/note" + std::to_string(i) + ".txt";
        const std::string thumb = pass.top + "/data/thumb-" + std::to_string(f) + "-" + std::to_string(i) + ".jpg";
        std::ofstream(thumb) << "jpeg";
        int resId = -1, attached = -1;
        EXPECT_EQ(pass.v->GetResIDByURL(pass.v->fileProviderId, file.c_str(), &resId), QLM_OK) << file;
        Res* r = new Res(pass.v->fileProviderId, thumb.c_str(), 0, resId);
        EXPECT_EQ(pass.v->AddRes(r, &attached), QLM_OK) << thumb;
        r->freeThis();
      }
    pass.Stop();
    pass.v->UnregisterUserDefinedObserver(&first);
  }
  // The start: the store opened again, the provider made again, one pass.
  Veltroy::DestroyInstance();
  pass.v = Veltroy::GetInstance();
  {
    PassEnds start;
    pass.v->RegisterUserDefinedObserver(&start);
    const long before = g_statements.load();
    pass.Start();
    const long atEnd = start.WaitFirstEnd();
    EXPECT_GE(atEnd, 0) << "the start's pass did not end";
    if (atEnd >= 0) counted = atEnd - before;
    pass.Stop();
    pass.v->UnregisterUserDefinedObserver(&start);
  }
  pass.Close();
  return counted;
}

TEST(StartCost, KnownFilesCostNoStatementEach) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceConnection));
  // Two libraries of the same folders, one with four times the files (each with a picture
  // attached): what the start spends per file is the difference over the files added.
  const long small = StatementsOfAStart(3, 10);
  const long large = StatementsOfAStart(3, 40);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TraceConnection));
  ASSERT_GE(small, 0);
  ASSERT_GE(large, 0);
  const double perFile = static_cast<double>(large - small) / 90.0;
  EXPECT_LT(perFile, 0.2) << "statements: " << small << " for 30 known files, " << large << " for 120";
}

// Statements that write the presenter's store outside any transaction, each committed on its own
// (each connection opened after the hook is installed).
std::atomic<long> g_ownCommits{0};

int CountOwnCommit(unsigned, void*, void* stmt, void*) {
  auto* s = static_cast<sqlite3_stmt*>(stmt);
  const char* sql = sqlite3_sql(s);
  const bool begins = sql && std::strncmp(sql, "BEGIN", 5) == 0;  // opens a transaction: commits nothing
  if (sqlite3_get_autocommit(sqlite3_db_handle(s)) && !sqlite3_stmt_readonly(s) && !begins) ++g_ownCommits;
  return 0;
}

int TracePresenterWrites(sqlite3* db, const char**, const sqlite3_api_routines*) {
  const char* file = sqlite3_db_filename(db, "main");
  const std::string name = file ? file : "";
  if (name.size() >= 12 && name.compare(name.size() - 12, 12, "presenter.db") == 0)
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CountOwnCommit, nullptr);
  return SQLITE_OK;
}

// A server's first pass after its start, with no write transaction open before it (the media
// server opens none): the pass's files are committed in batches, not statement by statement.
TEST(StartCost, AFirstPassCommitsInBatches) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TracePresenterWrites));
  vxl::testing::ScanPass pass;
  pass.Open("dunmere-commits-");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) std::ofstream(pass.shared + "/note" + std::to_string(i) + ".txt") << "note " << i;
  PassEnds first;
  pass.v->RegisterUserDefinedObserver(&first);
  // As ScanPass::Start, without its BeginWrite.
  Dunmere::SetNewFileDelay(0);
  pass.d = Dunmere::GetInstance();
  FS_AddExtension(u".txt");
  pass.v->AddFolder(vxl::testing::W(pass.shared).c_str());
  ASSERT_EQ(FS_Init(), 0);
  FS_AddPath(vxl::testing::W(pass.shared).c_str());
  const long before = g_ownCommits.load();
  FS_Update();
  EXPECT_GE(first.WaitFirstEnd(), 0) << "the first index did not end";
  const long ownCommits = g_ownCommits.load() - before;
  pass.Stop();
  pass.v->UnregisterUserDefinedObserver(&first);
  int resId = -1;
  EXPECT_EQ(pass.v->GetResIDByURL(pass.v->fileProviderId, (pass.shared + "/note7.txt").c_str(), &resId), QLM_OK);
  pass.Close();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TracePresenterWrites));
  EXPECT_EQ(ownCommits, 0) << "statements committed on their own for " << kFiles << " new files";
}

// Files rewritten, added or removed while the server was down are met by the start as such, beside
// the known ones that it skips.
TEST(StartCost, ChangesWhileDownAreCaught) {
  vxl::testing::ScanPass pass;
  pass.Open("dunmere-down-");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A folder named beyond ASCII, with a folder inside: its stamps are its own files', by bytes.
  const std::string dir = pass.shared + "/d\xc3\xa9j\xc3\xa0";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/inner'").c_str()), 0);
  for (const char* n : {"same", "longer", "retimed", "gone", "inner/same", "inner/longer"})
    std::ofstream(dir + "/" + n + ".txt") << "note";
  {
    PassEnds first;
    pass.v->RegisterUserDefinedObserver(&first);
    pass.Start();
    ASSERT_GE(first.WaitFirstEnd(), 0) << "the first index did not end";
    pass.Stop();
    pass.v->UnregisterUserDefinedObserver(&first);
  }
  Veltroy::DestroyInstance();
  // While down: one file grows, one keeps its size under a new time, one goes, one comes.
  std::ofstream(dir + "/longer.txt") << "a longer note";
  std::ofstream(dir + "/inner/longer.txt") << "a longer note";
  std::ofstream(dir + "/retimed.txt") << "NOTE";
  const struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/retimed.txt").c_str(), later, 0), 0);
  ASSERT_EQ(std::remove((dir + "/gone.txt").c_str()), 0);
  std::ofstream(dir + "/new.txt") << "new";
  pass.v = Veltroy::GetInstance();
  PassEnds start;
  pass.v->RegisterUserDefinedObserver(&start);
  pass.Start();
  ASSERT_GE(start.WaitFirstEnd(), 0) << "the start's pass did not end";
  struct Want {
    const char* name;
    bool indexed;
  };
  for (const Want& w : {Want{"same", true}, Want{"longer", true}, Want{"retimed", true}, Want{"new", true},
                        Want{"gone", false}, Want{"inner/same", true}, Want{"inner/longer", true}}) {
    const std::string path = dir + "/" + w.name + ".txt";
    int resId = -1;
    int64_t size = -1, mtimeNs = 0;
    const int rc = pass.v->GetResStampByURL(pass.v->fileProviderId, path.c_str(), &resId, &size, &mtimeNs);
    if (!w.indexed) {
      EXPECT_EQ(rc, QLM_NOT_FOUND) << w.name;
      continue;
    }
    ASSERT_EQ(rc, QLM_OK) << w.name;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The stamp kept is the file's as it is now: read again when it differed.
    EXPECT_EQ(size, st.st_size) << w.name;
    EXPECT_EQ(mtimeNs, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec) << w.name;
  }
  pass.Stop();
  pass.v->UnregisterUserDefinedObserver(&start);
  pass.Close();
}

}  // namespace
