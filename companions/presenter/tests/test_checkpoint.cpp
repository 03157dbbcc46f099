// The write-ahead log is copied back into the store by the background checkpoint, and cut once
// bulk work has ended; the page caches take their pages from a bounded pool.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Store.h"
#include "presenter/Veltroy.h"

namespace {

// A folder of the test's own, with the presenter instance's store in it: the instance only lends
// the ids a store fills in (and its first open sets up the page pool), so that a test drives a
// store of its own. Both go at the end of the test, also when an assertion ends it early.
struct Scratch {
  Scratch() {
    char name[] = "/tmp/presenter-ckpt-XXXXXX";
    if (mkdtemp(name) != nullptr) dir = name;
    Veltroy::SetDatabasePath((dir + "/instance.db").c_str());
    owner = Veltroy::GetInstance();
  }
  ~Scratch() {
    Veltroy::DestroyInstance();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  Veltroy* owner = nullptr;
  std::string storePath() const { return dir + "/store.db"; }  // the test's own store
};

}  // namespace

TEST(StoreCheckpoint, BackgroundCheckpointCopiesTheLogBack) {
  Scratch scratch;
  ASSERT_NE(scratch.owner, nullptr);
  const std::string path = scratch.storePath();
  {
    veltroy::VeltroyStore store(scratch.owner);
    ASSERT_TRUE(store.open(path));
    ASSERT_TRUE(store.execSql("CREATE TABLE probe(x); INSERT INTO probe VALUES (zeroblob(400000))"));
    const auto before = std::filesystem::file_size(path);
    sqlite3* conn = nullptr;  // as the indexer thread starts: no connection yet
    store.checkpointOn(conn);
    ASSERT_NE(conn, nullptr);
    // The blob's pages are in the file now, not only in the log.
    EXPECT_GE(std::filesystem::file_size(path), before + 400000);
    sqlite3_close(conn);
    store.close();
  }
}

// Once bulk work has ended the log is given back: copied into the store and cut to nothing, while
// the write transaction the media server keeps open stays open and what it wrote is committed.
TEST(StoreCheckpoint, BulkWorkEndedCutsTheLogAndKeepsTheTransactionOpen) {
  Scratch scratch;
  const std::string path = scratch.storePath();
  ASSERT_NE(scratch.owner, nullptr);
  veltroy::VeltroyStore store(scratch.owner);
  ASSERT_TRUE(store.open(path));
  ASSERT_TRUE(store.walMode);
  ASSERT_TRUE(store.execSql("BEGIN IMMEDIATE; CREATE TABLE probe(x); INSERT INTO probe VALUES (zeroblob(400000))"));
  store.inTxn = true;
  ASSERT_TRUE(store.execSql("COMMIT; BEGIN IMMEDIATE; INSERT INTO probe VALUES (1)"));
  ASSERT_GE(std::filesystem::file_size(path + "-wal"), 400000u);
  store.releaseIdleMemory();
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_TRUE(store.inTxn);
  EXPECT_EQ(sqlite3_txn_state(store.db, "main"), SQLITE_TXN_WRITE);
  // Another connection reads both rows, from the store file alone.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM probe", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(other);
  store.execSql("COMMIT");
  store.inTxn = false;
  store.close();
}

// A connection that reads more pages than the pool holds takes its pages from the pool and, once
// the pool is nearly used up, recycles them: no page memory comes from malloc, where each first
// read of a page would fault fresh memory in.
TEST(StorePages, ReadingMoreThanThePoolHoldsRecyclesPoolPages) {
  Scratch scratch;
  ASSERT_NE(scratch.owner, nullptr);
  // Run on its own (as ctest runs it), this process's first store set the pool up; after other
  // tests SQLite may have started before any store.
  if (!veltroy::usePagePool()) GTEST_SKIP() << "SQLite started before the first store of this process";
  const std::string path = scratch.dir + "/pages.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // About twice the pool, in rows of a quarter page.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA page_size=8192; PRAGMA cache_size=-16384; CREATE TABLE t(x); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                         "INSERT INTO t SELECT randomblob(2000) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_int64 now = 0, most = 0;
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &most, 1);  // from here on
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(x) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 4000);
  sqlite3_finalize(st);
  sqlite3_int64 used = 0, usedMost = 0;
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_USED, &used, &usedMost, 0);
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &most, 0);
  EXPECT_GT(used, 0);
  EXPECT_LT(most, 512 * 1024) << "page memory taken from malloc";
  sqlite3_close(db);
}
