// The box fitting and the thumbnail rows in a caller's transaction: no media, no outside program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cressly/Cressly.h"

namespace {

TEST(Fit, Table) {
  struct Case {
    int w, h, lw, lh, sw, sh;
  } cases[] = {{1920, 1080, 640, 360, 160, 90},
               {600, 800, 360, 480, 120, 160},
               {500, 500, 480, 480, 160, 160},
               {640, 480, 640, 480, 160, 120}};
  for (const auto& c : cases) {
    cressly::Box large{640, 480}, small{160, 160};
    cressly::Fit(c.w, c.h, large, small);
    EXPECT_EQ(large.width, c.lw) << c.w << "x" << c.h;
    EXPECT_EQ(large.height, c.lh) << c.w << "x" << c.h;
    EXPECT_EQ(small.width, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(small.height, c.sh) << c.w << "x" << c.h;
  }
}

// The caller's transaction survives a failing row: it is reported, not rolled back.
TEST(Import, AFailingRowLeavesTheCallersTransactionOpen) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE Thumbnails(content_id TEXT, width INT, height INT, resolution TEXT, "
                         "fileSize TEXT, filePath TEXT UNIQUE); CREATE TABLE Other(x INT); BEGIN; "
                         "INSERT INTO Other VALUES(1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  char large[] = "/t/1.jpg", small[] = "/t/2.jpg", size[] = "10", res1[] = "640x360", res2[] = "160x90";
  ThumbnailInfo a{-1, 360, size, res1, large}, b{160, 90, size, res2, small};
  ThumbnailInfo* info[2] = {&a, &b};
  EXPECT_EQ(ImportThumbnail("c1", info, db), 0);
  // The same paths again break the UNIQUE constraint at the step.
  EXPECT_EQ(ImportThumbnail("c1", info, db), 15);
  EXPECT_TRUE(sqlite3_get_autocommit(db) == 0) << "transaction was ended";
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM Other), (SELECT count(*) FROM Thumbnails), "
                               "(SELECT count(*) FROM Thumbnails WHERE width IS NULL)",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  EXPECT_EQ(sqlite3_column_int(st, 1), 2);
  EXPECT_EQ(sqlite3_column_int(st, 2), 1);  // width -1 is stored as NULL
  sqlite3_finalize(st);
  EXPECT_EQ(ImportThumbnail("c1", nullptr, db), 11);
  sqlite3_close(db);
}

}  // namespace
