// The metadata records: statements compiled once per connection, and read tables that
// sqlite3_free_table takes back as it takes sqlite3_get_table's.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Store.h"

using namespace arlenth;

class ArlenthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/arlenth-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(store_.Open(dir_ + "/meta.db"));
  }
  void TearDown() override {
    store_.Close();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // One file as the analysis writes it: its columns and a thumbnail.
  bool WriteFile(int i) {
    const std::string path = dir_ + "/f" + std::to_string(i) + ".jpg";
    Columns cols = {{"kind", "0"}, {"title", "f" + std::to_string(i)}, {"width", "64"}, {"height", "48"}};
    return store_.Write(path, cols, {ThumbRow{16, 12, 100, dir_ + "/t" + std::to_string(i) + ".jpg"}});
  }

  std::string dir_;
  Store store_;
};

namespace {

// A table as a caller sees it: the column names, then the values row by row ("NULL" for null).
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Flatten(char** t, int rows, int cols) {
  std::vector<std::string> out;
  for (int i = 0; i < (rows + 1) * cols; ++i) out.push_back(t[i] ? t[i] : "NULL");
  return out;
}

}  // namespace

// Indexing writes and reads each file through the same few statements: compiling them again for
// every file was an eighth of the indexing's CPU.
TEST_F(ArlenthStore, StatementsAreCompiledOncePerText) {
  FileIdentity id;
  char** table = nullptr;
  int rows = 0, cols = 0;
  auto oneFile = [&](int i) {
    const std::string path = dir_ + "/f" + std::to_string(i) + ".jpg";
    std::string twin;
    EXPECT_EQ(store_.Lookup(path, id, &twin), Store::Known::New);
    EXPECT_TRUE(store_.Delete(path).empty());
    EXPECT_TRUE(WriteFile(i));
    EXPECT_EQ(store_.KindOf(path), 0);
    ASSERT_EQ(
        store_.Table("SELECT ?1 AS path, title FROM media WHERE folder=?3 AND name=?4", path, 0, &table, &rows, &cols),
        0);
    EXPECT_EQ(rows, 1);
    sqlite3_free_table(table);
    store_.MaybeCommit();
  };
  oneFile(0);
  const int64_t afterFirst = store_.Prepares();
  EXPECT_GT(afterFirst, 0);
  for (int i = 1; i <= 200; ++i) oneFile(i);
  EXPECT_EQ(store_.Prepares(), afterFirst) << "statements compiled again for 200 more files";
}

// Each read of a file's records asks its kind first, and the item builder reads a file's
// records several times in a row: the kind is read once until the store writes again.
TEST_F(ArlenthStore, KindIsReadOnceUntilTheNextWrite) {
  const std::string path = dir_ + "/f0.jpg";
  ASSERT_TRUE(WriteFile(0));
  int64_t before = store_.StatementsRun();
  EXPECT_EQ(store_.KindOf(path), 0);
  EXPECT_EQ(store_.StatementsRun() - before, 1);
  before = store_.StatementsRun();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store_.KindOf(path), 0);
  EXPECT_EQ(store_.StatementsRun() - before, 0);
  // Every kind of write is seen: a new row, a replaced one, a removed one, a commit.
  EXPECT_EQ(store_.KindOf(dir_ + "/g.mp3"), -1);
  ASSERT_TRUE(store_.Write(dir_ + "/g.mp3", {{"kind", "1"}}, {}));
  EXPECT_EQ(store_.KindOf(dir_ + "/g.mp3"), 1);
  ASSERT_TRUE(store_.Write(path, {{"kind", "2"}}, {}));
  EXPECT_EQ(store_.KindOf(path), 2);
  store_.Delete(path);
  EXPECT_EQ(store_.KindOf(path), -1);
  store_.Commit();
  EXPECT_EQ(store_.KindOf(dir_ + "/g.mp3"), 1);
  EXPECT_EQ(store_.KindOf(path), -1);
}

// A new file's record takes the statements the analysis needs and no more: one look for its row
// or a twin's, its row and thumbnail (the look found no rows to remove); the first file of a
// folder adds the folder's row. A file analysed again still loses its old thumbnail rows, and the
// file of a thumbnail no other row uses is handed back for removal; so does one whose row was
// written after the look that found none.
TEST_F(ArlenthStore, NewFileTakesThreeStatementsAndAChangedOneLosesItsThumbs) {
  const std::string path = dir_ + "/f0.jpg";
  const FileIdentity id{1, 2, 3, 4};
  std::string twin;
  for (int i : {0, 2}) {  // a new folder's first file, then another file of it
    const std::string p = dir_ + "/f" + std::to_string(i) + ".jpg";
    const int64_t before = store_.StatementsRun();
    EXPECT_EQ(store_.Lookup(p, id, &twin), Store::Known::New);
    EXPECT_TRUE(store_.Delete(p).empty());
    ASSERT_TRUE(WriteFile(i));
    EXPECT_EQ(store_.StatementsRun() - before, i == 0 ? 4 : 3) << p;
  }

  const std::string newThumb = dir_ + "/t0-new.jpg";
  EXPECT_EQ(store_.Lookup(path, id, &twin), Store::Known::New);  // its identity is not the row's
  EXPECT_EQ(store_.Delete(path), std::vector<std::string>{dir_ + "/t0.jpg"});
  ASSERT_TRUE(store_.Write(path, {{"kind", "0"}}, {ThumbRow{16, 12, 100, newThumb}}));
  EXPECT_EQ(store_.FirstThumb(path), newThumb);
  char** t = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(store_.Table(Store::ThumbSql(), path, 0, &t, &rows, &cols), 0);
  EXPECT_EQ(Flatten(t, rows, cols),
            (std::vector<std::string>{"path", "idx", "width", "height", "width||'x'||height", "bytes", "file", path,
                                      "0", "16", "12", "16x12", "100", newThumb}));
  sqlite3_free_table(t);

  // Written between the look and the removal (another analysis of the same file): removed.
  const std::string other = dir_ + "/f1.jpg";
  EXPECT_EQ(store_.Lookup(other, id, &twin), Store::Known::New);
  ASSERT_TRUE(WriteFile(1));
  EXPECT_EQ(store_.Delete(other), std::vector<std::string>{dir_ + "/t1.jpg"});
  EXPECT_EQ(store_.KindOf(other), -1);
}

// Files are kept under their folder's row: a folder no file is in any more goes at the clean-up,
// and a file written there later gets it back; paths without a folder or with odd bytes are
// kept as they came.
TEST_F(ArlenthStore, FoldersGoWithTheirLastFile) {
  const std::vector<std::string> paths = {
      dir_ + "/a/1.mp3", dir_ + "/a/2.mp3", dir_ + "/b/1.mp3", "plain.mp3", dir_ + "/c/it's \xc3\xa9/x.mp3",
      dir_ + "/d/"};
  for (const auto& p : paths) ASSERT_TRUE(store_.Write(p, {{"kind", "1"}}, {})) << p;
  auto sorted = [&] {
    std::vector<std::string> all = store_.AllPaths();
    std::sort(all.begin(), all.end());
    return all;
  };
  std::vector<std::string> expected = paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted(), expected);
  EXPECT_TRUE(store_.Delete(dir_ + "/b/1.mp3").empty());
  store_.ForgetEmptyFolders();
  store_.Commit();
  char** t = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(store_.Table("SELECT count(*) FROM folders WHERE path = ?1", dir_ + "/b/", 0, &t, &rows, &cols), 0);
  EXPECT_STREQ(t[1], "0");
  sqlite3_free_table(t);
  ASSERT_TRUE(store_.Write(dir_ + "/b/3.mp3", {{"kind", "2"}}, {}));
  EXPECT_EQ(store_.KindOf(dir_ + "/b/3.mp3"), 2);
  for (const auto& p : paths) EXPECT_EQ(store_.KindOf(p), p == dir_ + "/b/1.mp3" ? -1 : 1) << p;
  EXPECT_EQ(sorted().size(), paths.size());
}

// The one look tells a file unchanged since its row was written, a hard link of a file with a row
// (its twin), and a file changed since (its own row differs; a twin still counts).
TEST_F(ArlenthStore, LookupTellsUnchangedTwinAndNew) {
  const std::string a = dir_ + "/a.mp3", b = dir_ + "/b.mp3";
  const FileIdentity id{7, 8, 9, 10}, changed{7, 8, 11, 12};
  Columns cols = {{"kind", "1"}, {"dev", "7"}, {"ino", "8"}, {"size", "9"}, {"mtime", "10"}};
  ASSERT_TRUE(store_.Write(a, cols, {}));
  std::string twin;
  EXPECT_EQ(store_.Lookup(a, id, &twin), Store::Known::Unchanged);
  EXPECT_EQ(store_.Lookup(b, id, &twin), Store::Known::Twin);
  EXPECT_EQ(twin, a);
  twin.clear();
  EXPECT_EQ(store_.Lookup(a, changed, &twin), Store::Known::New);
  EXPECT_EQ(twin, "");
  ASSERT_TRUE(store_.Write(b, cols, {}));  // b now holds the old identity: a changed file finds it
  EXPECT_EQ(store_.Lookup(a, id, &twin), Store::Known::Unchanged);
  EXPECT_TRUE(store_.Delete(a).empty());
  ASSERT_TRUE(store_.Write(a, {{"kind", "1"}, {"dev", "7"}, {"ino", "8"}, {"size", "11"}, {"mtime", "12"}}, {}));
  EXPECT_EQ(store_.Lookup(a, id, &twin), Store::Known::Twin);
  EXPECT_EQ(twin, b);
}

// The table is the one sqlite3_get_table gives for the same statement, and sqlite3_free_table
// takes it back (the sanitizers check the layout): rows with NULL values, and no rows at all.
TEST_F(ArlenthStore, TableMatchesGetTable) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteFile(i));
  store_.Commit();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/meta.db").c_str(), &db), SQLITE_OK);
  struct Case {
    const char* bound;
    std::string literal;
    std::string key;
    int64_t number;
  };
  const std::string f1 = "f1.jpg";
  const Case cases[] = {
      {"SELECT name, title, artist, width FROM media WHERE name=?1",
       "SELECT name, title, artist, width FROM media WHERE name='" + f1 + "'", f1, 0},
      {"SELECT name, kind, width||'x'||height FROM media WHERE name<>?1 ORDER BY name",
       "SELECT name, kind, width||'x'||height FROM media WHERE name<>'" + f1 + "' ORDER BY name", f1, 0},
      {"SELECT 'a'||rowid, title FROM media WHERE rowid=?2", "SELECT 'a'||rowid, title FROM media WHERE rowid=2", "",
       2},
      {"SELECT name FROM media WHERE name=?1 AND 0", "SELECT name FROM media WHERE name='x' AND 0", "x", 0},
  };
  for (const Case& c : cases) {
    char **ours = nullptr, **theirs = nullptr;
    int rows = -1, cols = -1, theirRows = -1, theirCols = -1;
    ASSERT_EQ(store_.Table(c.bound, c.key, c.number, &ours, &rows, &cols), 0) << c.bound;
    ASSERT_EQ(sqlite3_get_table(db, c.literal.c_str(), &theirs, &theirRows, &theirCols, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, theirRows) << c.bound;
    EXPECT_EQ(cols, theirCols) << c.bound;
    if (rows == theirRows && cols == theirCols) {
      EXPECT_EQ(Flatten(ours, rows, cols), Flatten(theirs, rows, cols));
    }
    sqlite3_free_table(ours);
    sqlite3_free_table(theirs);
  }
  char** bad = nullptr;
  int rows = 0, cols = 0;
  EXPECT_EQ(store_.Table("SELECT nothing FROM nowhere", "", 0, &bad, &rows, &cols), 37);
  EXPECT_EQ(bad, nullptr);
  sqlite3_close(db);
}

// A store written before a column was kept opens with the column added, its records' cells NULL
// (read as "not looked at"), and takes the column from then on.
TEST(ArlenthStoreSchema, OlderStoreGainsTheAvcColumn) {
  char dir[] = "/tmp/arlenth-older-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, db = d + "/meta.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE media(path TEXT PRIMARY KEY, kind INT, uid TEXT, dev INT, ino INT, size INT,"
                         " mtime INT, title TEXT, mime TEXT, duration TEXT, bitrate INT, width INT, height INT,"
                         " vcodec TEXT, acodec TEXT, container TEXT, framerate TEXT, channels INT, samplerate INT,"
                         " artist TEXT, composer TEXT, album_id INT, genre TEXT, track INT, date TEXT, year TEXT,"
                         " make TEXT, model TEXT, orientation INT, lat REAL, lon REAL, datum TEXT, iso TEXT,"
                         " exposure TEXT, fnumber TEXT, flash TEXT, focal TEXT, exif_date TEXT, exif_mdate TEXT,"
                         " color INT, composition INT, mood INT, preference INT, analysed INT);"
                         "INSERT INTO media(path, kind, vcodec) VALUES('/old.mp4', 2, 'h264');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  for (int round = 0; round < 2; ++round) {  // the second open finds the column there
    Store store;
    ASSERT_TRUE(store.Open(db)) << "round " << round;
    if (round == 0) {
      ASSERT_TRUE(store.Write("/new.mp4", {{"kind", "2"}, {"avc", "avc1.64001F"}}, {}));
    }
    const char* sql = "SELECT f.path||m.name AS path, avc FROM media m JOIN folders f ON f.id = m.folder ORDER BY 1";
    char** t = nullptr;
    int rows = 0, cols = 0;
    ASSERT_EQ(store.Table(sql, "", 0, &t, &rows, &cols), 0);
    EXPECT_EQ(Flatten(t, rows, cols),
              (std::vector<std::string>{"path", "avc", "/new.mp4", "avc1.64001F", "/old.mp4", "NULL"}));
    sqlite3_free_table(t);
  }
  std::system(("rm -rf '" + d + "'").c_str());
}

namespace {

// The thumbnail the analysis makes for the file of identity `id`: its name comes from the
// identity, in the thumbnail folder.
std::string ThumbFor(const std::string& thumbDir, const FileIdentity& id) {
  return thumbDir + "/" + std::to_string(id.dev) + "_" + std::to_string(id.ino) + "_" + std::to_string(id.mtime) +
         "_0.jpg";
}

// A record as the analysis writes it for a picture of identity `id`.
Columns PictureColumns(const FileIdentity& id, int uid) {
  return {{"kind", "0"},
          {"uid", std::to_string(uid)},
          {"dev", std::to_string(id.dev)},
          {"ino", std::to_string(id.ino)},
          {"size", std::to_string(id.size)},
          {"mtime", std::to_string(id.mtime)},
          {"mime", "image/jpeg"},
          {"width", "64"},
          {"height", "48"},
          {"color", "7"},
          {"composition", "2"},
          {"preference", "0"},
          {"analysed", "1"}};
}

// The file column of a path's thumbnail table, row by row.
std::vector<std::string> ThumbFiles(Store& store, const std::string& path) {
  char** t = nullptr;
  int rows = 0, cols = 0;
  std::vector<std::string> files;
  if (store.Table(Store::ThumbSql(), path, 0, &t, &rows, &cols) != 0) return {"(failed)"};
  for (int r = 1; r <= rows; ++r) files.push_back(t[r * cols + 6] ? t[r * cols + 6] : "NULL");
  sqlite3_free_table(t);
  return files;
}

}  // namespace

// A first index of pictures, songs and videos (three of four with a thumbnail, named as the
// analysis names them): what the store takes per file. Each thumbnail row repeated the file's
// path and the thumbnail's, and indexed both, and each media row and its index held the whole
// path: some 480 bytes a file in all, 200 with folders and short thumbnail names.
TEST(ArlenthStoreFootprint, BytesPerIndexedFile) {
  char dir[] = "/tmp/arlenth-footprint-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, thumbs = d + "/data/arlenth-thumbnails";
  constexpr int kFiles = 2000;
  auto nameOf = [](int i) {
    char name[64];
    snprintf(name, sizeof name, "/library/d%d/f%05d_%c.%s", i / 100, i, "vaip"[i % 4],
             i % 4 == 0   ? "mp4"
             : i % 4 == 1 ? "mp3"
                          : "jpg");
    return std::string(name);
  };
  {
    Store store;
    ASSERT_TRUE(store.Open(d + "/meta.db", thumbs));
    int64_t steps = 0, again = 0;
    for (int i = 0; i < kFiles; ++i) {
      const FileIdentity id{65024, 11231275 + i, 1000 + i, 1797567696};
      const std::string name = nameOf(i);
      Columns cols = PictureColumns(id, 1000 + i);
      std::vector<ThumbRow> thumb{ThumbRow{64, 48, 1703, ThumbFor(thumbs, id)}};
      if (i % 4 == 1) {
        cols[0].second = "1";
        cols.insert(cols.end(), {{"title", "Bench Song"}, {"duration", "0:00:01.045"}, {"acodec", "mp3"}});
        thumb.clear();
      } else if (i % 4 == 0) {
        cols[0].second = "2";
        cols.insert(cols.end(), {{"vcodec", "h264"}, {"avc", "avc1.64000A"}, {"framerate", "10/1"}});
      }
      std::string twin;
      const int64_t before = store.StepsRun();
      ASSERT_EQ(store.Lookup(d + name, id, &twin), Store::Known::New);
      ASSERT_TRUE(store.Delete(d + name).empty());
      ASSERT_TRUE(store.Write(d + name, cols, thumb));
      steps += store.StepsRun() - before;
      store.MaybeCommit();
    }
    // A scan's second pass: each file found unchanged, its kind read.
    for (int i = 0; i < kFiles; ++i) {
      const FileIdentity id{65024, 11231275 + i, 1000 + i, 1797567696};
      const std::string name = nameOf(i);
      std::string twin;
      const int64_t before = store.StepsRun();
      ASSERT_EQ(store.Lookup(d + name, id, &twin), Store::Known::Unchanged);
      ASSERT_EQ(store.KindOf(d + name), i % 4 == 1 ? 1 : i % 4 == 0 ? 2 : 0);
      again += store.StepsRun() - before;
    }
    printf("steps per file: first index %.1f, unchanged %.1f\n", double(steps) / kFiles, double(again) / kFiles);
    store.Commit();
    char** t = nullptr;
    int rows = 0, cols = 0;
    ASSERT_EQ(
        store.Table("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", "", 0, &t, &rows, &cols),
        0);
    ASSERT_EQ(rows, 1);
    const double perFile = std::atof(t[1]) / kFiles;
    sqlite3_free_table(t);
    EXPECT_LT(perFile, 215) << "bytes per file";
    RecordProperty("bytes_per_file", std::to_string(perFile));
    printf("store: %.0f bytes per file\n", perFile);
  }
  std::system(("rm -rf '" + d + "'").c_str());
}

// A VACUUM cut short (the process killed in the one right after the upgrade's commit) left the
// upgraded store with the first layout's pages free for good: 42 MB instead of 11 MB for 63,000
// files. A store opened with most of its pages free is vacuumed; one with a few is only read.
TEST(ArlenthStoreSchema, MostlyFreeStoreIsVacuumedAtOpen) {
  char tmp[] = "/tmp/arlenth-free-XXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  const std::string d = tmp, db = d + "/meta.db";
  auto path = [&](int i) {
    return d + "/library/folder-" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".jpg";
  };
  auto removeRows = [&](int from, int to) {
    Store store;
    ASSERT_TRUE(store.Open(db, d + "/thumbs"));
    for (int i = from; i < to; ++i) store.Delete(path(i));
    store.Commit();
  };
  auto pragma = [&](const char* name) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, (std::string("PRAGMA ") + name).c_str(), -1, &q, nullptr), SQLITE_OK);
    const int v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(raw);
    return v;
  };
  {
    Store store;
    ASSERT_TRUE(store.Open(db, d + "/thumbs"));
    for (int i = 0; i < 3000; ++i) {
      const Columns cols = {
          {"kind", "0"}, {"dev", "65024"}, {"ino", std::to_string(1000 + i)}, {"mtime", "1797567696"}};
      ASSERT_TRUE(
          store.Write(path(i), cols,
                      {ThumbRow{16, 12, 100, d + "/thumbs/65024_" + std::to_string(1000 + i) + "_1797567696_0.jpg"}}));
    }
    store.Commit();
  }
  removeRows(0, 300);
  const int fewFree = pragma("freelist_count");
  ASSERT_GT(fewFree, 0);
  const std::string before = ReadBytes(db);
  {
    Store store;
    ASSERT_TRUE(store.Open(db, d + "/thumbs"));
  }
  EXPECT_TRUE(ReadBytes(db) == before) << "a store with " << fewFree << " free pages was written at its opening";
  removeRows(300, 2700);
  const int pages = pragma("page_count"), mostlyFree = pragma("freelist_count");
  ASSERT_GT(mostlyFree * 2, pages);
  {
    Store store;
    ASSERT_TRUE(store.Open(db, d + "/thumbs"));
    EXPECT_EQ(store.AllPaths().size(), 300u);
  }
  EXPECT_EQ(pragma("freelist_count"), 0);
  EXPECT_LT(pragma("page_count"), pages - mostlyFree / 2) << mostlyFree << " of " << pages << " pages were free";
  std::system(("rm -rf '" + d + "'").c_str());
}

// Hard links share their thumbnail: it stays while either keeps its record and is handed back
// for removal with the last one, in each form the store keeps a file in: named from the
// identity, another name in the thumbnail folder, a file outside it.
TEST_F(ArlenthStore, HardLinksShareAThumbnailUntilTheLastGoes) {
  Store store;
  store_.Close();
  const std::string thumbs = dir_ + "/thumbs";
  ASSERT_TRUE(store.Open(dir_ + "/twins.db", thumbs));
  const FileIdentity id{65024, 77, 9, 1797567696};
  const std::string files[] = {ThumbFor(thumbs, id), thumbs + "/cover.jpg", dir_ + "/elsewhere/77.jpg"};
  for (const std::string& file : files) {
    const std::string a = dir_ + "/a.jpg", b = dir_ + "/b.jpg";
    ASSERT_TRUE(store.Write(a, PictureColumns(id, 1), {ThumbRow{64, 48, 1703, file}})) << file;
    std::string twin;
    ASSERT_EQ(store.Lookup(b, id, &twin), Store::Known::Twin) << file;
    ASSERT_TRUE(store.CopyFrom(twin, b, "2")) << file;
    EXPECT_EQ(ThumbFiles(store, a), std::vector<std::string>{file});
    EXPECT_EQ(ThumbFiles(store, b), std::vector<std::string>{file});
    EXPECT_EQ(store.FirstThumb(b), file);
    EXPECT_TRUE(store.Delete(a).empty()) << file << ": still used by the other link";
    EXPECT_EQ(ThumbFiles(store, b), std::vector<std::string>{file});
    EXPECT_EQ(store.Delete(b), std::vector<std::string>{file});
    EXPECT_TRUE(ThumbFiles(store, b).empty());
  }
  // Another file's thumbnail of another identity is not a twin's.
  const FileIdentity other{65024, 78, 9, 1797567696};
  ASSERT_TRUE(store.Write(dir_ + "/c.jpg", PictureColumns(id, 3), {ThumbRow{64, 48, 1, ThumbFor(thumbs, id)}}));
  ASSERT_TRUE(store.Write(dir_ + "/d.jpg", PictureColumns(other, 4), {ThumbRow{64, 48, 1, ThumbFor(thumbs, other)}}));
  EXPECT_EQ(store.Delete(dir_ + "/c.jpg"), std::vector<std::string>{ThumbFor(thumbs, id)});
  EXPECT_EQ(ThumbFiles(store, dir_ + "/d.jpg"), std::vector<std::string>{ThumbFor(thumbs, other)});
}

// The store names files by the thumbnail folder it recorded: opened later with another folder
// configured, it still answers the whole paths it wrote, and new files in the new folder keep
// theirs. While it keeps no thumbnail it takes the folder configured.
TEST_F(ArlenthStore, ThumbnailFolderConfiguredElsewhereLater) {
  store_.Close();
  const std::string db = dir_ + "/moved.db", first = dir_ + "/first", second = dir_ + "/second";
  const FileIdentity a{1, 2, 3, 4}, b{1, 5, 3, 4};
  {
    Store store;
    ASSERT_TRUE(store.Open(db, first));
    ASSERT_TRUE(store.Write(dir_ + "/a.jpg", PictureColumns(a, 1), {ThumbRow{64, 48, 1, ThumbFor(first, a)}}));
  }
  for (int round = 0; round < 2; ++round) {
    Store store;
    ASSERT_TRUE(store.Open(db, second));
    if (round == 0) {
      ASSERT_TRUE(store.Write(dir_ + "/b.jpg", PictureColumns(b, 2), {ThumbRow{64, 48, 1, ThumbFor(second, b)}}));
    }
    EXPECT_EQ(ThumbFiles(store, dir_ + "/a.jpg"), std::vector<std::string>{ThumbFor(first, a)}) << round;
    EXPECT_EQ(ThumbFiles(store, dir_ + "/b.jpg"), std::vector<std::string>{ThumbFor(second, b)}) << round;
  }
  {
    Store store;
    ASSERT_TRUE(store.Open(db, second));
    EXPECT_EQ(store.Delete(dir_ + "/a.jpg"), std::vector<std::string>{ThumbFor(first, a)});
    EXPECT_EQ(store.Delete(dir_ + "/b.jpg"), std::vector<std::string>{ThumbFor(second, b)});
  }
  Store store;
  ASSERT_TRUE(store.Open(db, second));
  ASSERT_TRUE(store.Write(dir_ + "/a.jpg", PictureColumns(a, 1), {ThumbRow{64, 48, 1, ThumbFor(second, a)}}));
  store.Commit();
  char** t = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(store.Table("SELECT count(*) FROM thumbs WHERE name IS NULL AND file IS NULL", "", 0, &t, &rows, &cols), 0);
  EXPECT_STREQ(t[1], "1") << "the new folder's name kept whole";
  sqlite3_free_table(t);
}
