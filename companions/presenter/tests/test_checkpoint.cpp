// The write-ahead log is copied back into the store by the background checkpoint.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Store.h"
#include "presenter/Veltroy.h"

TEST(StoreCheckpoint, BackgroundCheckpointCopiesTheLogBack) {
  char dir[] = "/tmp/presenter-ckpt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Cleanup {  // also when an assertion ends the test early
    const char* dir;
    ~Cleanup() {
      Veltroy::DestroyInstance();
      std::filesystem::remove_all(dir);
    }
  } cleanup{dir};
  const std::string path = std::string(dir) + "/store.db";
  // A store of its own beside the instance's (which only lends the ids the store fills in), so
  // that the test drives the checkpoint itself.
  Veltroy::SetDatabasePath((std::string(dir) + "/instance.db").c_str());
  Veltroy* owner = Veltroy::GetInstance();
  ASSERT_NE(owner, nullptr);
  {
    veltroy::VeltroyStore store(owner);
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
