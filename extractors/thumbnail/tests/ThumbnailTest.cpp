// Thumbnails of ffmpeg-made pictures and videos, and their rows in a caller's transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Media.h"
#include "cressly/Cressly.h"

namespace {

using testmedia::Make;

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

struct Source {
  const char* name;
  const char* args;
  const char* large;
  const char* small;
};

class Generate : public ::testing::TestWithParam<Source> {};

TEST_P(Generate, WritesBothThumbnailsThatFitTheirBoxes) {
  const auto& s = GetParam();
  const std::string source = Make(s.name, s.args);
  const std::string dir = testmedia::Dir() + "/thumbs-" + s.name;
  ThumbnailInfo** info = GenerateThumbnail(0, source.c_str(), dir.c_str(), "42");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info[0]->filePath), dir + "/42_thumb1.jpg");
  EXPECT_EQ(std::string(info[1]->filePath), dir + "/42_thumb2.jpg");
  EXPECT_EQ(std::string(info[0]->resolution), s.large);
  EXPECT_EQ(std::string(info[1]->resolution), s.small);
  EXPECT_EQ(testmedia::ProbeSize(info[0]->filePath), s.large);
  EXPECT_EQ(testmedia::ProbeSize(info[1]->filePath), s.small);
  EXPECT_NE(std::string(info[0]->fileSize), "0");
  EXPECT_EQ(ReleaseThumbnailMemory(info), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Generate,
    ::testing::Values(Source{"wide.png", "-f lavfi -i testsrc2=s=1920x1080 -frames:v 1", "640x360", "160x90"},
                      Source{"tall.jpg", "-f lavfi -i testsrc2=s=600x800 -frames:v 1", "360x480", "120x160"},
                      Source{"clip.mp4", "-f lavfi -i testsrc2=s=640x480:d=2 -c:v libx264 -pix_fmt yuv420p", "640x480",
                             "160x120"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

TEST(GenerateBroken, NothingForUnusableSources) {
  const std::string empty = testmedia::WriteBytes("empty.png", "", 0);
  const std::string audio = Make("audio.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
  for (const std::string& s : {empty, audio, testmedia::Dir() + "/missing.png"})
    EXPECT_EQ(GenerateThumbnail(0, s.c_str(), testmedia::Dir().c_str(), "x"), nullptr) << s;
  EXPECT_EQ(GenerateThumbnail(0, nullptr, "/tmp", "x"), nullptr);
  EXPECT_EQ(GenerateThumbnail(0, empty.c_str(), "", "x"), nullptr);
  EXPECT_EQ(GenerateThumbnail(0, empty.c_str(), "/tmp", nullptr), nullptr);
  EXPECT_EQ(ReleaseThumbnailMemory(nullptr), 0);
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
