// A user's update, seen from a control point in a peer namespace: a library indexed while the
// metadata store had its first layout (the store written back into that layout with its own
// tables), then the whole server started by this code on the same data folder. Every container
// answers as before, every URL serves the same bytes, no file is analysed again (rows keep their
// numbers, thumbnails their files and times), the store comes out upgraded, smaller and with its
// log cut; a server killed during the upgrade leaves the store whole in one layout or the other;
// a second start leaves the store's bytes alone; and a thumbnail shared by hard links goes with
// the last of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <compat/system.h>
#include <mediaserver/Brannock.h>
#include <presenter/Veltroy.h>
#include <vxl/testing/netns.h>
#include <vxl/testing/upnp_config.h>
#include <vxl/testing/wait.h>
#include <vxl/testing/xml_text.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDev = "10.77.6.1";
constexpr const char* kPeer = "10.77.6.2";
constexpr int kControlPort = 52265;

// The paths these calls take and tell are ASCII (the test's folders).
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Narrow(const char16_t* p) {
  return p != nullptr ? std::string(p, p + std::char_traits<char16_t>::length(p)) : std::string();
}

// The first layout's tables, as stores written before the second layout hold them.
const char* kFirstLayout =
    "CREATE TABLE first.media(path TEXT PRIMARY KEY, kind INT, uid TEXT, dev INT, ino INT, size INT,"
    " mtime INT, title TEXT, mime TEXT, duration TEXT, bitrate INT, width INT, height INT, vcodec TEXT,"
    " acodec TEXT, container TEXT, framerate TEXT, channels INT, samplerate INT, artist TEXT, composer TEXT,"
    " album_id INT, genre TEXT, track INT, date TEXT, year TEXT, make TEXT, model TEXT, orientation INT,"
    " lat REAL, lon REAL, datum TEXT, iso TEXT, exposure TEXT, fnumber TEXT, flash TEXT, focal TEXT,"
    " exif_date TEXT, exif_mdate TEXT, color INT, composition INT, mood INT, preference INT, analysed INT,"
    " avc TEXT);"
    "CREATE INDEX first.media_identity ON media(ino, dev, size, mtime);"
    "CREATE INDEX first.media_album ON media(album_id);"
    "CREATE TABLE first.thumbs(path TEXT, idx INT, width INT, height INT, bytes INT, file TEXT,"
    " PRIMARY KEY(path, idx));"
    "CREATE INDEX first.thumbs_file ON thumbs(file);"
    "CREATE TABLE first.albums(title TEXT NOT NULL, artist_key TEXT NOT NULL, artist TEXT, year TEXT,"
    " genre TEXT, art TEXT, art_w INT, art_h INT, UNIQUE(title, artist_key));";

const char* kColumns =
    "kind, uid, dev, ino, size, mtime, title, mime, duration, bitrate, width, height, vcodec, acodec, container,"
    " framerate, channels, samplerate, artist, composer, album_id, genre, track, date, year, make, model,"
    " orientation, lat, lon, datum, iso, exposure, fnumber, flash, focal, exif_date, exif_mdate, color,"
    " composition, mood, preference, analysed, avc";

// The cells of `sql`'s answer, row by row, '|' between cells ("" when the store cannot be read).
std::vector<std::string> Rows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
          const unsigned char* v = sqlite3_column_text(q, c);
          row += (c ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(h);
  return out;
}

std::string One(const fs::path& db, const std::string& sql) {
  const std::vector<std::string> r = Rows(db, sql);
  return r.size() == 1 ? r[0] : std::string("(") + std::to_string(r.size()) + " rows)";
}

// Every file of the thumbnail folder with its size and modification time (nanoseconds).
std::map<std::string, std::string> ThumbFiles(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0) continue;
    out[e.path().filename().string()] =
        std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// A JPEG whose EXIF says "turned right" (orientation 6), the APP1 segment right after SOI.
std::string WithOrientation(const std::string& jpeg) {
  const unsigned char tiff[] = {'M',  'M',  0, 42, 0, 0, 0, 8,              // big-endian, IFD0 at 8
                                0,    1,                                    // one entry
                                0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, 6, 0, 0,  // Orientation SHORT 6
                                0,    0,    0, 0};
  std::string app1 = std::string("Exif\0\0", 6) + std::string(reinterpret_cast<const char*>(tiff), sizeof tiff);
  const size_t n = app1.size() + 2;
  const std::string segment = std::string("\xff\xe1", 2) + char(n >> 8) + char(n & 0xff) + app1;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

class Listeners : public ShareEventListener, public MediaDBEventListener {
 public:
  void onScanStarted(ScanningInfo*) override {}
  void onScanProgressChanged(ScanningInfo*) override {}
  void onScanCompleted(ScanningInfo*) override { Note("scan"); }
  void onShareFolderAdded(const char16_t*) override {}
  void onShareFolderRemoved(const char16_t*) override {}
  void onMediaAdded(MediaInfo*) override {}
  void onMediaRemoved(MediaInfo* info) override { Note("removed " + Narrow(info ? info->getFilepath() : nullptr)); }
  void onMediaUpdated(MediaInfo*) override {}
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    cv.notify_all();
  }
  bool Wait(const std::string& event) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(120),
                       [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m);
    events.clear();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// What a control point sees: every container's children page by page, every URL's bytes.
struct Seen {
  std::map<std::string, std::string> containers;
  std::map<std::string, std::string> urls;
};

class StoreUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dms-store-upgrade-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    media = dir / "media";
    data = dir / "data";
    db = data / "arlenth.db";
    MakeLibrary();
    topology = std::make_unique<vxl::testing::NetTopology>();
    dev = &topology->AddNamespace("upgdev");
    peer = &topology->AddNamespace("upgpeer");
    link = topology->Connect(*dev, std::string(kDev) + "/24", *peer, std::string(kPeer) + "/24");
    for (const char* v : {"VXL_DATA_DIR", "VESK_DATA_DIR", "VXL_REGISTRY_DIR", "VXL_PRIVATE_DIR"})
      setenv(v, data.c_str(), 1);
    fs::create_directories(data);
    Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
    ASSERT_TRUE(vxl::testing::WriteUpnpConfig(fs::path(compat::GetModuleDirectory()) / "UPnPConfig.xml",
                                              {kControlPort, kControlPort + 1, kControlPort + 2}));
    ASSERT_TRUE(joined.Join(*dev));
    server = Brannock::getInstance();
    server->setDefaultAllowed();
    ASSERT_EQ(server->addShareFolder(U(media.string()).c_str()), DMS_RET_SUCCESS);
    StartServer();
  }
  void TearDown() override {
    if (server != nullptr) StopServer();
    joined.Leave();
    topology.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void Run(const std::vector<std::string>& argv) { ASSERT_EQ(vxl::testing::RunCommand(argv), 0); }
  static void Make(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run(argv);
  }

  // Videos (one turned by its display matrix, one of non-square pixels), tagged songs, pictures
  // (one with an EXIF orientation, a PNG, a pair of hard links, a name with quotes and UTF-8) in
  // nested folders, and a folder of pictures enough for the store's size to be the rows'.
  void MakeLibrary() {
    for (const char* d : {"Videos/2024/trip", "Music/Ann", "Photos/nested/deeper", "Many/a-folder-of-many-pictures"})
      fs::create_directories(media / d);
    const std::string m = media.string() + "/";
    Make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4", m + "Videos/clip.mp4"});
    Make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-c:v", "mpeg4", (dir / "flat.mp4").string()});
    Make({"-i", (dir / "flat.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
          m + "Videos/2024/trip/rotated.mp4"});
    Make({"-f", "lavfi", "-i", "testsrc=size=128x120:rate=10:duration=2", "-c:v", "mpeg4", "-vf", "setsar=4/3",
          m + "Videos/2024/wide.avi"});
    Make({"-f", "lavfi", "-i", "sine=f=440:d=1", "-metadata", "title=Walk Tune", "-metadata", "artist=Ann", "-metadata",
          "album=First Steps", "-metadata", "track=3", "-metadata", "date=2001", m + "Music/Ann/tune.mp3"});
    Make({"-f", "lavfi", "-i", "sine=f=660:d=1", "-metadata", "title=Second", "-metadata", "artist=Ann", "-metadata",
          "album=First Steps", "-metadata", "track=4", m + "Music/Ann/second.mp3"});
    Make({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", m + "Photos/plain.jpg"});
    Make({"-f", "lavfi", "-i", "testsrc=size=200x100", "-frames:v", "1", m + "Photos/nested/card.png"});
    Make({"-f", "lavfi", "-i", "testsrc=size=300x200", "-frames:v", "1", m + "Photos/nested/deeper/linked-a.jpg"});
    fs::create_hard_link(media / "Photos/nested/deeper/linked-a.jpg", media / "Photos/nested/linked-b.jpg");
    Make({"-f", "lavfi", "-i", "smptebars=size=300x200", "-frames:v", "1", m + "Photos/it's \"été\" ü.jpg"});
    Make({"-f", "lavfi", "-i", "testsrc=size=320x200", "-frames:v", "1", (dir / "plain.jpg").string()});
    std::ofstream(media / "Photos/oriented.jpg", std::ios::binary) << WithOrientation(ReadAll(dir / "plain.jpg"));
    Make({"-f", "lavfi", "-i", "testsrc=size=48x32", "-frames:v", "1", (dir / "small.jpg").string()});
    for (int i = 0; i < 250; ++i)
      fs::copy_file(dir / "small.jpg",
                    media / "Many/a-folder-of-many-pictures" / ("picture-" + std::to_string(i) + ".jpg"));
  }

  void StartServer() {
    listeners.Clear();
    if (server == nullptr) server = Brannock::getInstance();
    server->addShareEventListener(&listeners);
    server->addMediaDBEventListener(&listeners);
    ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
    ASSERT_TRUE(listeners.Wait("scan"));
    if (control.empty()) Discover();
  }
  void StopServer() {
    server->removeShareEventListener(&listeners);
    server->removeMediaDBEventListener(&listeners);
    server->stop();
    server->destroyInstance();
    server = nullptr;
    Veltroy::DestroyInstance();
  }
  void Discover() {
    std::string out;
    peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "4"}, &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Location:\\s+(\\S+)"))) << out;
    const std::string location = m[1];
    std::string description;
    peer->Exec({"curl", "-s", "--max-time", "20", location}, &description);
    ASSERT_TRUE(std::regex_search(description, m,
                                  std::regex("<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</"
                                             "serviceType>[\\s\\S]*?<controlURL>([^<]+)</controlURL>")))
        << description;
    const std::string url = m[1];
    control = url.rfind("http", 0) == 0 ? url
                                        : "http://" + std::string(kDev) + ":" + std::to_string(kControlPort) +
                                              (url[0] == '/' ? "" : "/") + url;
  }
  std::string Browse(const std::string& id, int start) {
    const fs::path body = dir / "browse.xml";
    std::ofstream(body) << "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
                           "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>"
                        << id << "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                        << "<StartingIndex>" << start << "</StartingIndex><RequestedCount>0</RequestedCount>"
                        << "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    std::string out;
    peer->Exec({"curl", "-s", "--max-time", "20", "-H",
                "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "-H",
                "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body.string(), control},
               &out);
    return out;
  }
  // Every container from the root down, and then every URL named, fetched by one curl.
  Seen Walk() {
    Seen seen;
    std::vector<std::string> todo{"0"};
    std::set<std::string> urls;
    static const std::regex kContainer("<container id=\"([^\"]+)\"");
    static const std::regex kUrl(">(http://[^<]+)<");
    while (!todo.empty()) {
      const std::string id = todo.back();
      todo.pop_back();
      if (seen.containers.count(id)) continue;
      std::string all;
      for (int start = 0;;) {
        const std::string reply = Browse(id, start);
        const std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
        const int n = std::atoi(vxl::testing::TagText(reply, "NumberReturned").c_str());
        const int total = std::atoi(vxl::testing::TagText(reply, "TotalMatches").c_str());
        all += didl;
        if (reply.find("BrowseResponse") == std::string::npos) all += "no answer: " + reply;
        start += n;
        if (n <= 0 || start >= total) break;
      }
      for (auto it = std::sregex_iterator(all.begin(), all.end(), kContainer); it != std::sregex_iterator(); ++it)
        todo.push_back(vxl::testing::XmlUnescape((*it)[1]));
      for (auto it = std::sregex_iterator(all.begin(), all.end(), kUrl); it != std::sregex_iterator(); ++it)
        urls.insert(vxl::testing::XmlUnescape((*it)[1]));
      seen.containers[id] = all;
    }
    const fs::path fetched = dir / "fetched";
    fs::remove_all(fetched);
    fs::create_directories(fetched);
    std::ofstream config(dir / "fetch.conf");
    int i = 0;
    for (const auto& u : urls)
      config << "url = \"" << u << "\"\noutput = \"" << (fetched / std::to_string(i++)).string() << "\"\n";
    config.close();
    EXPECT_EQ(peer->Exec({"curl", "-s", "-f", "--max-time", "120", "-K", (dir / "fetch.conf").string()}), 0);
    i = 0;
    for (const auto& u : urls) seen.urls[u] = ReadAll(fetched / std::to_string(i++));
    return seen;
  }
  static void ExpectSame(const Seen& before, const Seen& after, const char* when) {
    EXPECT_EQ(after.containers.size(), before.containers.size()) << when;
    for (const auto& c : before.containers) {
      auto it = after.containers.find(c.first);
      ASSERT_NE(it, after.containers.end()) << when << ": container " << c.first << " gone";
      EXPECT_EQ(it->second, c.second) << when << ": container " << c.first;
    }
    EXPECT_EQ(after.urls.size(), before.urls.size()) << when;
    for (const auto& u : before.urls) {
      auto it = after.urls.find(u.first);
      ASSERT_NE(it, after.urls.end()) << when << ": " << u.first << " gone";
      EXPECT_TRUE(it->second == u.second) << when << ": " << u.first << " serves other bytes";
    }
  }

  // The store written back into the first layout, as the code before its second layout left it:
  // the same rows under the same numbers, each thumbnail named by its whole path.
  void WriteFirstLayout() {
    const fs::path first = data / "first.db";
    fs::remove(first);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    const std::string sql =
        "ATTACH '" + first.string() + "' AS first;" + kFirstLayout + "INSERT INTO first.media(rowid, path, " +
        kColumns + ") SELECT m.rowid, f.path||m.name, " + kColumns +
        " FROM main.media m JOIN main.folders f ON f.id = m.folder;"
        "INSERT INTO first.thumbs(path, idx, width, height, bytes, file) SELECT f.path||m.name, t.idx, t.width,"
        " t.height, t.bytes, COALESCE(t.file, (SELECT v FROM main.settings WHERE k = 'thumbnails')||'/'||"
        " COALESCE(t.name, m.dev||'_'||m.ino||'_'||m.mtime||'_'||t.idx||'.jpg'))"
        " FROM main.thumbs t JOIN main.media m ON m.rowid = t.media JOIN main.folders f ON f.id = m.folder;"
        "INSERT INTO first.albums(rowid, title, artist_key, artist, year, genre, art, art_w, art_h)"
        " SELECT rowid, title, artist_key, artist, year, genre, art, art_w, art_h FROM main.albums;"
        "DETACH first;";
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(db.string() + s);
    fs::rename(first, db);
  }
  // The store's rows by number with their paths, in either layout.
  std::vector<std::string> Numbered() {
    const std::string uv = One(db, "PRAGMA user_version");
    return Rows(db, uv == "0" ? "SELECT rowid, path, uid FROM media ORDER BY rowid"
                              : "SELECT m.rowid, f.path||m.name, uid FROM media m JOIN folders f ON f.id = m.folder"
                                " ORDER BY m.rowid");
  }
  off_t Bytes(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  fs::path dir, media, data, db;
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* dev = nullptr;
  vxl::testing::Netns* peer = nullptr;
  vxl::testing::NetTopology::Link link;
  vxl::testing::JoinedNamespace joined;
  Brannock* server = nullptr;
  Listeners listeners;
  std::string control;
};

// The server side of AUsersUpdateFromTheFirstLayout's kills: a server whose process kills itself
// (SIGKILL) once the metadata store's connections have run the given number of steps (of ten
// SQLite instructions), or is killed by the test once it has scanned. Without a number it notes
// the step at which each of the store's statements started, for the test to choose its points.
std::atomic<long long> g_steps{0};
long long g_killAt = -1;
FILE* g_marks = nullptr;
int CountStep(void*) {
  if (++g_steps == g_killAt) kill(getpid(), SIGKILL);
  return 0;
}
int Mark(unsigned, void*, void*, void* text) {
  const char* sql = static_cast<const char*>(text);
  if (g_marks != nullptr && sql != nullptr && std::strncmp(sql, "--", 2) != 0)
    std::fprintf(g_marks, "%lld %.40s\n", g_steps.load(), sql);
  return 0;
}
int WatchStore(sqlite3* h, char**, const sqlite3_api_routines*) {
  const char* name = sqlite3_db_filename(h, "main");
  const std::string file = name ? name : "";
  if (file.size() >= 11 && file.compare(file.size() - 11, 11, "/arlenth.db") == 0) {
    sqlite3_progress_handler(h, 10, CountStep, nullptr);
    sqlite3_trace_v2(h, SQLITE_TRACE_STMT, Mark, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

TEST(StoreUpgradeSide, ServesUntilKilled) {
  const char* steps = std::getenv("VXL_UPGRADE_KILL_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "the server side of a StoreUpgrade test";
  g_killAt = std::atoll(steps);
  if (g_killAt < 0) g_marks = std::fopen(std::getenv("VXL_UPGRADE_MARKS"), "w");
  if (g_marks != nullptr) setvbuf(g_marks, nullptr, _IOLBF, 0);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&WatchStore));
  Veltroy::SetDatabasePath(std::getenv("VXL_UPGRADE_DB"));
  Brannock* server = Brannock::getInstance();
  Listeners listeners;
  server->addShareEventListener(&listeners);
  ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
  ASSERT_TRUE(listeners.Wait("scan"));  // the store was opened before the scan
  if (g_marks != nullptr) std::fprintf(g_marks, "%lld scanned\n", g_steps.load());
  const int ready = std::atoi(std::getenv("VXL_UPGRADE_READY"));
  ASSERT_EQ(write(ready, "r", 1), 1);
  for (;;) pause();
}

TEST_F(StoreUpgrade, AUsersUpdateFromTheFirstLayout) {
  // The library as the code before the update indexed it.
  const Seen before = Walk();
  ASSERT_GT(before.urls.size(), 500u);
  StopServer();
  WriteFirstLayout();
  ASSERT_EQ(One(db, "PRAGMA user_version"), "0");
  const std::vector<std::string> numbered = Numbered();
  ASSERT_EQ(numbered.size(), 261u);
  const std::map<std::string, std::string> thumbs = ThumbFiles(data / "arlenth-thumbnails");
  const std::string thumbRows = One(db, "SELECT count(*) FROM thumbs");
  const off_t firstBytes = Bytes(db);
  const fs::path firstCopy = dir / "first-layout.db";
  fs::copy_file(db, firstCopy);

  // Killed during its first start on that store, before, in and after the upgrade's transaction
  // and in the VACUUM after it: the store is the first layout whole until the upgrade commits,
  // then the second one whole.
  auto killedAt = [&](long long steps) {
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(db.string() + s);
    fs::copy_file(firstCopy, db);
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    auto& side = dev->StartTest(
        "StoreUpgradeSide.ServesUntilKilled",
        {"VXL_UPGRADE_KILL_STEPS=" + std::to_string(steps), "VXL_UPGRADE_MARKS=" + (dir / "marks.txt").string(),
         "VXL_UPGRADE_DB=" + (dir / "presenter.db").string(), "VXL_UPGRADE_READY=" + std::to_string(ready[1])});
    close(ready[1]);
    char c = 0;
    const bool started = read(ready[0], &c, 1) == 1;  // else it killed itself first
    close(ready[0]);
    side.Kill(9);
    side.Wait();
    const std::string uv = One(db, "PRAGMA user_version");
    std::fprintf(stderr, "killed at step %lld: layout %s, %s\n", steps, uv.c_str(),
                 started ? "once scanned" : "while starting");
    EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok") << steps;
    EXPECT_EQ(Numbered(), numbered) << "step " << steps << ", layout " << uv;
    const std::string tables = One(db,
                                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master"
                                   " WHERE type = 'table' ORDER BY name)");
    if (uv == "0") {
      EXPECT_EQ(tables, "albums media thumbs") << steps;
    } else {
      EXPECT_EQ(tables, "albums folders media settings thumbs") << steps;
    }
    EXPECT_EQ(One(db, "SELECT count(*) FROM thumbs"), thumbRows) << steps;
    return uv;
  };
  EXPECT_EQ(killedAt(-1), "2");  // the steps of a whole start, noted
  long long begin = -1, commit = -1, vacuum = -1, last = -1;
  {
    std::ifstream marks(dir / "marks.txt");
    long long at;
    std::string text;
    while (marks >> at && std::getline(marks, text)) {
      if (begin < 0 && text.find("BEGIN IMMEDIATE") != std::string::npos) begin = at;
      if (begin >= 0 && commit < 0 && text == " COMMIT") commit = at;
      if (commit >= 0 && vacuum < 0 && text == " VACUUM") vacuum = at;
      last = at;
    }
  }
  if (vacuum < 0) vacuum = commit;  // (a store left with its free pages)
  ASSERT_TRUE(begin > 0 && commit > begin && vacuum >= commit && last >= vacuum)
      << begin << " " << commit << " " << vacuum << " " << last << "\n"
      << ReadAll(dir / "marks.txt");
  for (long long at : {begin / 2, begin + 1, (begin + commit) / 2, commit - 1})
    EXPECT_EQ(killedAt(at), "0") << "killed at step " << at << " of " << begin << "-" << commit;
  for (long long at : {vacuum + 1, vacuum + (last - vacuum) / 8, vacuum + (last - vacuum) / 2, last + 1})
    EXPECT_EQ(killedAt(std::max(at, commit + 1)), "2") << "killed at step " << at << " after the commit at " << commit;

  // Started again after a kill in the VACUUM: the same answers, and the free pages given back.
  if (last > vacuum) {
    EXPECT_EQ(killedAt(vacuum + (last - vacuum) / 2), "2");
    const int freeAfterKill = std::atoi(One(db, "PRAGMA freelist_count").c_str());
    StartServer();
    ExpectSame(before, Walk(), "after a kill in the VACUUM");
    EXPECT_TRUE(vxl::testing::WaitUntil([&] { return Bytes(db.string() + "-wal") == 0; }, std::chrono::seconds(30)))
        << "after the VACUUM the log still holds " << Bytes(db.string() + "-wal") << " bytes";
    StopServer();
    EXPECT_EQ(Numbered(), numbered);
    EXPECT_EQ(One(db, "PRAGMA freelist_count"), "0") << freeAfterKill << " free after the kill";
  }

  // Started on the first layout again, whole: the same answers, nothing analysed again.
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(db.string() + s);
  fs::copy_file(firstCopy, db);
  StartServer();
  ExpectSame(before, Walk(), "after the update");
  EXPECT_EQ(ThumbFiles(data / "arlenth-thumbnails"), thumbs) << "thumbnails made again";
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return Bytes(db.string() + "-wal") == 0; }, std::chrono::seconds(30)))
      << "the log still holds " << Bytes(db.string() + "-wal") << " bytes";
  StopServer();
  EXPECT_EQ(One(db, "PRAGMA user_version"), "2");
  EXPECT_EQ(Numbered(), numbered);
  EXPECT_EQ(One(db, "PRAGMA freelist_count"), "0");
  EXPECT_LT(Bytes(db), firstBytes) << "the upgraded store is no smaller";
  RecordProperty("store_bytes", std::to_string(firstBytes) + " -> " + std::to_string(Bytes(db)));

  // A second start of this code: the store is only read.
  const std::string upgraded = ReadAll(db);
  StartServer();
  ExpectSame(before, Walk(), "on the second start");
  StopServer();
  EXPECT_TRUE(ReadAll(db) == upgraded) << "the second start wrote the store";
  EXPECT_EQ(ThumbFiles(data / "arlenth-thumbnails"), thumbs);

  // The hard-linked pair's one thumbnail stays while one of them does, and goes with the last.
  const fs::path a = media / "Photos/nested/deeper/linked-a.jpg", b = media / "Photos/nested/linked-b.jpg";
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  const std::string prefix = std::to_string(st.st_dev) + "_" + std::to_string(st.st_ino) + "_";
  auto shared = [&] {
    int n = 0;
    for (const auto& t : ThumbFiles(data / "arlenth-thumbnails")) n += t.first.rfind(prefix, 0) == 0;
    return n;
  };
  ASSERT_EQ(shared(), 1);
  StartServer();
  fs::remove(b);
  ASSERT_TRUE(listeners.Wait("removed " + b.string()));
  StopServer();  // whatever the removal does is done
  EXPECT_EQ(shared(), 1) << "the thumbnail went with one of two links";
  StartServer();
  fs::remove(a);
  ASSERT_TRUE(listeners.Wait("removed " + a.string()));
  StopServer();
  EXPECT_EQ(shared(), 0) << "the last link's thumbnail stayed";
}
