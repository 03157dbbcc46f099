// The library over its store: a store written in the first layout answers every read call as
// the first layout's statements did once upgraded, and the upgraded store opened again is left
// as it is; the write-ahead log does not stay large once the writes have ended.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/Arlenth.h"
#include "vxl/testing/wait.h"

namespace {

// The first layout's tables, as its stores hold them.
const char* kFirstLayout =
    "CREATE TABLE media(path TEXT PRIMARY KEY, kind INT, uid TEXT, dev INT, ino INT, size INT,"
    " mtime INT, title TEXT, mime TEXT, duration TEXT, bitrate INT, width INT, height INT, vcodec TEXT,"
    " acodec TEXT, container TEXT, framerate TEXT, channels INT, samplerate INT, artist TEXT, composer TEXT,"
    " album_id INT, genre TEXT, track INT, date TEXT, year TEXT, make TEXT, model TEXT, orientation INT,"
    " lat REAL, lon REAL, datum TEXT, iso TEXT, exposure TEXT, fnumber TEXT, flash TEXT, focal TEXT,"
    " exif_date TEXT, exif_mdate TEXT, color INT, composition INT, mood INT, preference INT, analysed INT,"
    " avc TEXT);"
    "CREATE INDEX media_identity ON media(ino, dev, size, mtime);"
    "CREATE INDEX media_album ON media(album_id);"
    "CREATE TABLE thumbs(path TEXT, idx INT, width INT, height INT, bytes INT, file TEXT, PRIMARY KEY(path, idx));"
    "CREATE INDEX thumbs_file ON thumbs(file);"
    "CREATE TABLE albums(title TEXT NOT NULL, artist_key TEXT NOT NULL, artist TEXT, year TEXT,"
    " genre TEXT, art TEXT, art_w INT, art_h INT, UNIQUE(title, artist_key));";

// The first layout's read statements, by read kind and the kind of the file the key names.
std::string FirstSql(int read, int fileKind, bool audioKey) {
  const char* thumbs =
      "SELECT path, idx, width, height, width||'x'||height, bytes, file FROM thumbs WHERE path=?1 ORDER BY idx";
  switch (read) {
    case ARLENTH_READ_BASIC:
      switch (fileKind) {
        case 0:
          return "SELECT path,title,width,height,exif_date,size,make,model,flash,focal,exif_mdate,mime,orientation,"
                 "lat,lon,datum,uid,mtime,container,color,composition,preference,iso,exposure,fnumber FROM media "
                 "WHERE path=?1 AND kind=0";
        case 1:
          return "SELECT path,title,size,mime,acodec,duration,artist,composer,samplerate,channels,genre,"
                 "(SELECT title FROM albums WHERE rowid=album_id),track,mood,preference,date,uid,mtime,bitrate "
                 "FROM media WHERE path=?1 AND kind=1";
        case 2:
          return "SELECT path,title,size,container,duration,bitrate,width,height,vcodec,acodec,framerate,preference,"
                 "channels,samplerate,uid,artist FROM media WHERE path=?1 AND kind=2";
        case 3:
          return "SELECT path,title,size,mtime,mime,uid FROM media WHERE path=?1 AND kind=3";
        default:
          return "SELECT path FROM media WHERE path=?1 AND 0";
      }
    case ARLENTH_READ_EXTRA:
      switch (fileKind) {
        case 0:
          return "SELECT path,title,size,mtime,uid,mime,make,model,width,height,exif_date,exif_mdate FROM media "
                 "WHERE path=?1 AND kind=0";
        case 1:
          return "SELECT path,title,size,'a'||rowid,'b'||album_id,mime,uid,genre,track,year,mtime FROM media "
                 "WHERE path=?1 AND kind=1";
        case 2:
          return "SELECT path,title,size,container,duration,bitrate,uid,mime,width,height,vcodec,acodec,framerate,"
                 "channels,samplerate,mtime,date FROM media WHERE path=?1 AND kind=2";
        default:
          return "SELECT path FROM media WHERE path=?1 AND 0";
      }
    case ARLENTH_READ_FACE_GENRE:
      if (audioKey)
        return "SELECT 'a'||rowid, path, genre, 'b'||album_id FROM media WHERE rowid=?2 AND kind=1 AND genre IS "
               "NOT NULL";
      return "SELECT path,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL FROM media WHERE path=?1 AND 0";
    case ARLENTH_READ_IMAGE_THUMBS:
      return thumbs;
    case ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK:
      if (fileKind == 1)
        return "SELECT 'b'||album_id, 'a'||rowid, track FROM media WHERE (rowid=?2 OR path=?1) AND kind=1 AND "
               "album_id IS NOT NULL";
      return thumbs;
    case ARLENTH_READ_VIDEO_AVC:
      return "SELECT path, avc FROM media WHERE path=?1 AND kind=2";
    case ARLENTH_READ_ALBUM:
      return "SELECT 'b'||rowid, title, art, art_w, art_h, (SELECT count(*) FROM media WHERE album_id=albums.rowid),"
             " artist, year, genre FROM albums WHERE rowid=?2";
  }
  return "";
}

// A table as text: the cells row by row, NULL apart from any text.
std::vector<std::string> Cells(char** t, int rows, int cols) {
  std::vector<std::string> out{std::to_string(rows) + "x" + std::to_string(cols)};
  for (int i = 0; i < (rows + 1) * cols; ++i) out.push_back(t[i] ? "'" + std::string(t[i]) : "NULL");
  return out;
}

// What the first layout answered for `key`, read straight from its store.
std::vector<std::string> FirstAnswer(sqlite3* db, int read, const std::string& key) {
  const bool audioKey = key.size() > 1 && key[0] == 'a' && key.find_first_not_of("0123456789", 1) == std::string::npos;
  const int64_t row = audioKey || key[0] == 'b' ? atoll(key.c_str() + 1) : 0;
  int fileKind = audioKey ? 1 : -1;
  if (!audioKey) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind FROM media WHERE path = ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW) fileKind = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
  }
  const std::string sql = FirstSql(read, fileKind, audioKey);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
  for (int i = 1; i <= sqlite3_bind_parameter_count(q); ++i) {
    const char* name = sqlite3_bind_parameter_name(q, i);
    if (name && std::string(name) == "?2")
      sqlite3_bind_int64(q, i, row);
    else
      sqlite3_bind_text(q, i, key.c_str(), -1, SQLITE_TRANSIENT);
  }
  // As sqlite3_get_table lays it out: names first, only when there are rows.
  std::vector<std::string> names, cells;
  int rows = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    if (rows++ == 0)
      for (int c = 0; c < sqlite3_column_count(q); ++c) names.push_back("'" + std::string(sqlite3_column_name(q, c)));
    for (int c = 0; c < sqlite3_column_count(q); ++c) {
      const unsigned char* v = sqlite3_column_text(q, c);
      cells.push_back(v ? "'" + std::string(reinterpret_cast<const char*>(v)) : "NULL");
    }
  }
  std::vector<std::string> out{std::to_string(rows) + "x" + std::to_string(rows ? sqlite3_column_count(q) : 0)};
  sqlite3_finalize(q);
  out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), cells.begin(), cells.end());
  return out;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A data folder of its own for one test, configured with the store "meta.db" and the
// thumbnail folder "thumbs"; removed with everything in it at the end of the test.
struct DataFolder {
  std::string dir;
  explicit DataFolder(const std::string& name) {
    std::string tmpl = "/tmp/arlenth-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    setenv("VXL_DATA_DIR", dir.c_str(), 1);
    std::ofstream(dir + "/configure.txt") << "database=meta.db\nthumbnails=thumbs\n";
  }
  ~DataFolder() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
};

}  // namespace

TEST(ArlenthUpgrade, FirstLayoutAnswersTheSameAfterItsUpgrade) {
  const DataFolder folder("upgrade");
  ASSERT_FALSE(folder.dir.empty());
  const std::string data = folder.dir, db = data + "/meta.db", th = data + "/thumbs";
  const std::string m = data + "/media";
  // Pictures (two hard links sharing a thumbnail named from their identity; one with two
  // thumbnails of other names in the folder; a name with a quote and UTF-8), videos (one
  // thumbnail outside the folder; one without the H.264 column), songs (one with an album),
  // a text; rows removed before, so that the row numbers have gaps.
  const std::string rows =
      "INSERT INTO albums(rowid, title, artist_key, artist, year, genre, art, art_w, art_h) VALUES"
      " (1, 'Old Album', 'Ann', 'Ann', '1999', 'Jazz', '" +
      th +
      "/65024_30_500_art.jpg', 160, 160),"
      " (2, 'Lonely', '', NULL, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO media(rowid, path, kind, uid, dev, ino, size, mtime, mime, width, height, title, make, model,"
      " orientation, lat, lon, datum, iso, exposure, fnumber, flash, focal, exif_date, exif_mdate, color,"
      " composition, preference, analysed) VALUES"
      " (3, '" +
      m +
      "/p1.jpg', 0, '1001', 65024, 10, 1980, 1797567696, 'image/jpeg', 64, 48, 'Beach', 'Cam', 'X1',"
      "  6, 48.8566, -2.5, 'WGS-84', '100', '1/250', 'f/2.8', 'Flash did not fire', '4.2 mm', '2020:01:02 03:04:05',"
      "  '2020:01:02 03:04:06', 7, 2, 0, 1),"
      " (4, '" +
      m +
      "/p2.jpg', 0, '1002', 65024, 10, 1980, 1797567696, 'image/jpeg', 64, 48, 'Beach', 'Cam', 'X1',"
      "  6, 48.8566, -2.5, 'WGS-84', '100', '1/250', 'f/2.8', 'Flash did not fire', '4.2 mm', '2020:01:02 03:04:05',"
      "  '2020:01:02 03:04:06', 7, 2, 0, 1),"
      " (6, '" +
      m +
      "/p3 ''é''.png', 0, '1003', 65024, 11, 469, -5, 'image/png', 300, 200, NULL, NULL, NULL,"
      "  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0);"
      "INSERT INTO media(rowid, path, kind, uid, dev, ino, size, mtime, mime, duration, bitrate, width, height,"
      " vcodec, acodec, container, framerate, channels, samplerate, date, artist, preference, avc) VALUES"
      " (7, '" +
      m +
      "/v1.mp4', 2, '1004', 65024, 12, 5390, 1797567696, 'video/mp4', '0:00:01.000', 43120, 160, 120,"
      "  'h264', 'aac', 'mov,mp4,m4a,3gp,3g2,mj2', '10/1', 2, 48000, '2021-03-04', 'Dir', 0, 'avc1.64000A'),"
      " (8, '" +
      m +
      "/v2.mp4', 2, '1005', 65024, 13, 5390, 1797567696, 'video/mp4', '0:00:02.000', 4312, 320, 240,"
      "  'h264', NULL, 'mov,mp4,m4a,3gp,3g2,mj2', '25/1', NULL, NULL, NULL, NULL, 0, NULL);"
      "INSERT INTO media(rowid, path, kind, uid, dev, ino, size, mtime, title, mime, duration, bitrate, acodec,"
      " container, channels, samplerate, artist, composer, album_id, genre, track, date, year, preference) VALUES"
      " (9, '" +
      m +
      "/s1.mp3', 1, '1006', 65024, 30, 8608, 500, 'Song', 'audio/mpeg', '0:00:01.045', 65904, 'mp3',"
      "  'mp3', 1, 44100, 'Ann', 'Bob', 1, 'Jazz', 3, '1999-05-03', '1999', 0),"
      " (11, '" +
      m +
      "/s2.mp3', 1, '1007', 65024, 31, 8608, 500, 'Other', 'audio/mpeg', '0:00:01.045', 65904,"
      "  'mp3', 'mp3', 1, 44100, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0);"
      "INSERT INTO media(rowid, path, kind, uid, dev, ino, size, mtime, title, mime) VALUES"
      " (12, '" +
      m +
      "/t.txt', 3, '1008', 65024, 32, 12, 500, 't', 'text/plain');"
      "INSERT INTO thumbs(path, idx, width, height, bytes, file) VALUES"
      " ('" +
      m + "/p1.jpg', 0, 64, 48, 1703, '" + th +
      "/65024_10_1797567696_0.jpg'),"
      " ('" +
      m + "/p2.jpg', 0, 64, 48, 1703, '" + th +
      "/65024_10_1797567696_0.jpg'),"
      " ('" +
      m + "/p3 ''é''.png', 0, 160, 107, 2048, '" + th +
      "/65024_11_-5_1.jpg'),"
      " ('" +
      m + "/p3 ''é''.png', 1, 80, 53, 1024, '" + th +
      "/sub/p3 ''é''.jpg'),"
      " ('" +
      m + "/v1.mp4', 0, 160, 120, 5062, '" + data + "/elsewhere/v1.jpg');";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, (std::string(kFirstLayout) + rows).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  const std::vector<std::string> keys = {m + "/p1.jpg", m + "/p2.jpg", m + "/p3 'é'.png",
                                         m + "/v1.mp4", m + "/v2.mp4", m + "/s1.mp3",
                                         m + "/s2.mp3", m + "/t.txt",  m + "/none.jpg",
                                         "a9",          "a11",         "a12",
                                         "a99",         "b1",          "b2",
                                         "b7",          "bx"};
  const int reads[] = {ARLENTH_READ_BASIC,
                       ARLENTH_READ_EXTRA,
                       ARLENTH_READ_FACE_GENRE,
                       ARLENTH_READ_IMAGE_THUMBS,
                       ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK,
                       ARLENTH_READ_VIDEO_AVC,
                       ARLENTH_READ_ALBUM};
  std::vector<std::vector<std::string>> first;
  for (const auto& key : keys)
    for (int read : reads) first.push_back(FirstAnswer(raw, read, key));
  sqlite3_close(raw);

  std::string upgraded;
  for (int round = 0; round < 2; ++round) {  // the upgrade, then a store already in the new layout
    ASSERT_EQ(ArlenthInit("configure.txt", nullptr), 0) << "round " << round;
    size_t i = 0;
    for (const auto& key : keys)
      for (int read : reads) {
        char** t = nullptr;
        int r = -1, c = -1;
        ASSERT_EQ(ArlenthRead(read, key.c_str(), &t, &r, &c), 0) << key << " " << read;
        EXPECT_EQ(Cells(t, r, c), first[i++]) << key << " read " << read << " round " << round;
        sqlite3_free_table(t);
      }
    EXPECT_EQ(ArlenthTerminate(), 0);
    const std::string now = FileBytes(db);
    if (round == 1) {
      EXPECT_TRUE(now == upgraded) << "an upgraded store opened again was written";
    }
    upgraded = now;
  }
  // Upgraded, not left as it was: the thumbnail rows lost their paths.
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  char** t = nullptr;
  int r = 0, c = 0;
  ASSERT_EQ(sqlite3_get_table(raw, "SELECT count(*), count(name), count(file) FROM thumbs", &t, &r, &c, nullptr),
            SQLITE_OK);
  EXPECT_EQ(Cells(t, r, c),
            (std::vector<std::string>{"1x3", "'count(*)", "'count(name)", "'count(file)", "'5", "'2", "'1"}));
  sqlite3_free_table(t);
  sqlite3_close(raw);
}

// The upgrade wrote its tables beside the first layout's and dropped those: the store of 3,000
// pictures kept their pages free and came out larger than it went in (2.18 MB from 2.01 MB in a
// whole server's run). Once upgraded it is smaller, with no free page, and every row keeps its
// number.
TEST(ArlenthUpgrade, UpgradedStoreIsSmallerAndKeepsItsRowNumbers) {
  const DataFolder folder("shrink");
  ASSERT_FALSE(folder.dir.empty());
  const std::string data = folder.dir, db = data + "/meta.db", th = data + "/thumbs";
  // Pictures in 30 folders, each with the thumbnail the analysis names from its identity; every
  // seventh row removed, so that the numbers have gaps.
  std::string rows = std::string(kFirstLayout) + "BEGIN;";
  for (int i = 0; i < 3500; ++i) {
    const std::string ino = std::to_string(1000 + i), mtime = "1797569268";
    const std::string path =
        data + "/media/Pictures/folder-with-a-longish-name-" + std::to_string(i % 30) + "/picture-" + ino + ".jpg";
    rows += "INSERT INTO media(path, kind, uid, dev, ino, size, mtime, title, mime, width, height) VALUES('" + path +
            "', 0, '" + std::to_string(i) + "', 65024, " + ino + ", 1234, " + mtime + ", 'picture " + ino +
            "', 'image/jpeg', 96, 64);"
            "INSERT INTO thumbs(path, idx, width, height, bytes, file) VALUES('" +
            path + "', 0, 96, 64, 2000, '" + th + "/65024_" + ino + "_" + mtime + "_0.jpg');";
  }
  rows +=
      "DELETE FROM thumbs WHERE path IN (SELECT path FROM media WHERE rowid % 7 = 0);"
      "DELETE FROM media WHERE rowid % 7 = 0; COMMIT;";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  auto column = [&](const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &q, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    return out;
  };
  // VACUUM once, so that the first layout's own free pages do not count.
  ASSERT_EQ(sqlite3_exec(raw, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::vector<std::string> numbered = column("SELECT rowid||' '||path FROM media ORDER BY rowid");
  ASSERT_EQ(numbered.size(), 3000u);
  sqlite3_close(raw);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  const off_t before = st.st_size;

  ASSERT_EQ(ArlenthInit("configure.txt", nullptr), 0);
  EXPECT_EQ(ArlenthTerminate(), 0);
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_LT(st.st_size, before) << "the upgraded store is no smaller";
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(column("PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(column("PRAGMA freelist_count"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(
      column("SELECT m.rowid||' '||f.path||m.name FROM media m JOIN folders f ON f.id = m.folder ORDER BY m.rowid"),
      numbered);
  EXPECT_EQ(column("SELECT count(*)||' '||count(name)||' '||count(file) FROM thumbs"),
            std::vector<std::string>{"3000 0 0"});
  sqlite3_close(raw);
}

// After an index the log held every page written since its last checkpoint (4 MB after 12,000
// files) for as long as the library stayed up. Once the analysis has nothing left to do, it is
// copied back and cut to nothing: after the upgrade's writes at the start, and after a scan that
// gave every file a new number. (Files whose records are current: the analysis module, whose
// libraries' initialisers LeakSanitizer would report, is never loaded.)
TEST(ArlenthLog, CutOnceTheWritesHaveEnded) {
  const DataFolder folder("log");
  ASSERT_FALSE(folder.dir.empty());
  const std::string data = folder.dir, db = data + "/meta.db", wal = db + "-wal";
  constexpr int kFiles = 300;
  std::string rows = kFirstLayout;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = data + "/t" + std::to_string(i) + ".txt";
    std::ofstream(path) << "text " << i << "\n";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    rows += "INSERT INTO media(path, kind, uid, dev, ino, size, mtime, title, mime) VALUES('" + path + "', 3, '" +
            std::to_string(i) + "', " + std::to_string(st.st_dev) + ", " + std::to_string(st.st_ino) + ", " +
            std::to_string(st.st_size) + ", " + std::to_string(st.st_mtime) + ", 't', 'text/plain');";
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  auto walBytes = [&] {
    struct stat st;
    return stat(wal.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  ASSERT_EQ(ArlenthInit("configure.txt", nullptr), 0);
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return walBytes() == 0; }, std::chrono::seconds(20)))
      << "after the upgrade the log still holds " << walBytes() << " bytes";
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = data + "/t" + std::to_string(i) + ".txt", uid = "n" + std::to_string(i);
    MetadataRequest rec{};
    rec.count = 1;
    rec.path = const_cast<char*>(path.c_str());
    rec.uid = const_cast<char*>(uid.c_str());
    ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0) << path;
  }
  MetadataRequest none{};
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, &none), 0);
  EXPECT_GT(walBytes(), 0) << "the scan's commit wrote no log";
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return walBytes() == 0; }, std::chrono::seconds(20)))
      << "after the scan the log still holds " << walBytes() << " bytes";
  // The records were written back, not lost with the log.
  char** t = nullptr;
  int r = 0, c = 0;
  const std::string last = data + "/t" + std::to_string(kFiles - 1) + ".txt";
  ASSERT_EQ(ArlenthRead(ARLENTH_READ_BASIC, last.c_str(), &t, &r, &c), 0);
  ASSERT_EQ(r, 1);
  EXPECT_STREQ(t[c + 5], ("n" + std::to_string(kFiles - 1)).c_str());
  sqlite3_free_table(t);
  EXPECT_EQ(ArlenthTerminate(), 0);
}
