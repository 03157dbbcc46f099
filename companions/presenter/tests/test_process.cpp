// One process per database: a second process that opens the same store gets a clear error and
// writes nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Fixture.h"

namespace {
const char* kSecondEnv = "VELTROY_SECOND_OPENER_DB";

// Runs one test of this program in a child process with ENV naming the database (and stderr in
// ERR_FILE when given); returns the child's exit code, or -1 when it did not exit normally.
int RunChildTest(const char* filter, const char* env, const std::string& db, const std::string& errFile = "") {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv(env, db.c_str(), 1);
    if (!errFile.empty() && !freopen(errFile.c_str(), "w", stderr)) _exit(3);
    std::string arg = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "presenter_tests", arg.c_str(), static_cast<char*>(nullptr));
    _exit(2);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}
}  // namespace

// Run only as the child of the test below: opens the database the parent holds and tries to
// write. Exit code 0 means it was refused at open and every write failed.
TEST(PresenterSecondProcess, OpensHeldDatabase) {
  const char* db = getenv(kSecondEnv);
  if (!db) GTEST_SKIP() << "runs as the child of OneProcessPerDatabase";
  Veltroy::SetDatabasePath(db);
  Veltroy* v = Veltroy::GetInstance();
  int status = v->GetServerStatus();
  int add = v->CreateBasicContainer("1_second", "1", "second", "object.container", 0);
  int uid = v->GetUID();
  Veltroy::DestroyInstance();
  _exit(status == QLM_DB_BEGINQRY_FAIL && add != QLM_OK && uid <= 1 ? 0 : 1);
}

TEST_F(PresenterTest, OneProcessPerDatabase) {
  ASSERT_EQ(v->CreateBasicContainer("1_first", "1", "first", "object.container", 0), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  int suidBefore = 0;
  ASSERT_EQ(v->GetSUID(&suidBefore), 0);
  std::string errFile = dir_ + "/child.err";
  EXPECT_EQ(RunChildTest("PresenterSecondProcess.OpensHeldDatabase", kSecondEnv, DbPath(), errFile), 0);
  std::string err;
  if (FILE* f = fopen(errFile.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) err += buf;
    fclose(f);
  }
  EXPECT_NE(err.find("is in use by another process"), std::string::npos) << err;
  // Nothing of the child's reached the store, and this process still works on it.
  int orid = 0;
  EXPECT_EQ(v->GetORIDByOID("1_second", &orid), QLM_NOT_FOUND);
  Reopen();
  int suidAfter = 0;
  ASSERT_EQ(v->GetSUID(&suidAfter), 0);
  EXPECT_EQ(suidAfter, suidBefore);
  EXPECT_EQ(v->GetORIDByOID("1_second", &orid), QLM_NOT_FOUND);
  EXPECT_EQ(v->GetORIDByOID("1_first", &orid), 0);
}

namespace {
const char* kEndedEnv = "VELTROY_ENDED_PROCESS_DB";
}

// Run only as the child of the test below: adds an item in a write transaction, lets a reader on
// another thread commit it (a Browse leaves the row queued for the search indexes) and ends without
// EndWrite.
TEST_F(PresenterTest, EndedProcessLeavesARowQueuedForSearch) {
  const char* db = getenv(kEndedEnv);
  if (!db) GTEST_SKIP() << "runs as the child of QueuedRowsOfAnEndedProcessAreFoundBySearch";
  OpenAt(db);
  bool ok = v->CreateBasicContainer("1_x", "1", "X", "object.container", 0) == 0 && v->BeginWrite() == 0 &&
            AddItem("1_x_0", "1_x", "crash survivor", "object.item.audioItem", "/x/0.mp3") > 0;
  int seen = -1;
  std::thread reader([&] {
    BrowseDirectChildrenArgIN in("1_x", "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    if (v->BrowseDirectChildrenXML("http://h:1", &in, &out) == 0) seen = out->GetTotalMatches();
    if (out) out->freeThis();
  });
  reader.join();
  _exit(ok && seen == 1 ? 0 : 1);
}

TEST_F(PresenterTest, QueuedRowsOfAnEndedProcessAreFoundBySearch) {
  Veltroy::DestroyInstance();  // the child takes the store
  ASSERT_EQ(RunChildTest("PresenterTest.EndedProcessLeavesARowQueuedForSearch", kEndedEnv, DbPath()), 0);
  v = Veltroy::GetInstance();
  SearchArgIN in("0", "dc:title contains \"survivor\"", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->SearchXML("http://h:1", &in, &out), 0);
  EXPECT_EQ(out->GetTotalMatches(), 1);
  out->freeThis();
}

namespace {
const char* kUnindexedEnv = "VELTROY_UNINDEXED_PROCESS_DB";
}

// Run only as the child of the test below: commits an item with a searchable value and ends at
// once, before the writes pause long enough for the background pass to index it.
TEST_F(PresenterTest, EndedProcessLeavesCommittedRowsUnindexed) {
  const char* db = getenv(kUnindexedEnv);
  if (!db) GTEST_SKIP() << "runs as the child of CommittedRowsOfAnEndedProcessAreFoundBySearch";
  OpenAt(db);
  bool ok = AddArtistProperty() > 0 && v->BeginWrite() == 0 &&
            AddItem("1_u", "1", "unindexed survivor", "object.item.audioItem", "/u/0.mp3") > 0 &&
            v->UpdateObject("1_u", nullptr, "<upnp:artist>Quentin Late</upnp:artist>") > 0 && v->EndWrite() == 0;
  _exit(ok ? 0 : 1);
}

TEST_F(PresenterTest, CommittedRowsOfAnEndedProcessAreFoundBySearch) {
  Veltroy::DestroyInstance();  // the child takes the store
  ASSERT_EQ(RunChildTest("PresenterTest.EndedProcessLeavesCommittedRowsUnindexed", kUnindexedEnv, DbPath()), 0);
  v = Veltroy::GetInstance();
  for (const char* crit : {"dc:title contains \"unindexed\"", "upnp:artist contains \"quentin\""}) {
    SCOPED_TRACE(crit);
    EXPECT_EQ(SearchMatches(crit), 1);
  }
}
