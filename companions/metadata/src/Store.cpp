#include "Store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace arlenth {

namespace {

// The media columns but the path, shared by every layout.
#define ARLENTH_MEDIA_COLUMNS                                                                                     \
  "kind INT, uid TEXT, dev INT, ino INT, size INT, mtime INT, title TEXT, mime TEXT,"                             \
  " duration TEXT, bitrate INT, width INT, height INT, vcodec TEXT, acodec TEXT, container TEXT, framerate TEXT," \
  " channels INT, samplerate INT, artist TEXT, composer TEXT, album_id INT, genre TEXT, track INT, date TEXT,"    \
  " year TEXT, make TEXT, model TEXT, orientation INT, lat REAL, lon REAL, datum TEXT, iso TEXT, exposure TEXT,"  \
  " fnumber TEXT, flash TEXT, focal TEXT, exif_date TEXT, exif_mdate TEXT, color INT, composition INT, mood INT," \
  " preference INT, analysed INT"

// The first layout (user_version 0): each media row kept its whole path, indexed; each thumbnail
// row repeated it and the whole thumbnail path, and indexed both. Only its upgrade still creates
// it, to fill in the tables of a store written before all of them existed.
const char* kFirstSchema =
    "CREATE TABLE IF NOT EXISTS media(path TEXT PRIMARY KEY, " ARLENTH_MEDIA_COLUMNS
    ", avc TEXT);"
    "CREATE INDEX IF NOT EXISTS media_identity ON media(ino, dev, size, mtime);"
    "CREATE INDEX IF NOT EXISTS media_album ON media(album_id);"
    "CREATE TABLE IF NOT EXISTS thumbs(path TEXT, idx INT, width INT, height INT, bytes INT, file TEXT,"
    " PRIMARY KEY(path, idx));"
    "CREATE INDEX IF NOT EXISTS thumbs_file ON thumbs(file);"
    "CREATE TABLE IF NOT EXISTS albums(title TEXT NOT NULL, artist_key TEXT NOT NULL, artist TEXT, year TEXT,"
    " genre TEXT, art TEXT, art_w INT, art_h INT, UNIQUE(title, artist_key));";

constexpr int kLayout = 2;

// Layout 2. A media row keeps its folder (a row of `folders`, the path up to its last '/') and
// its name: a library's files share a few folders, and the folder's text, kept once, was most
// of each path and of its index. A thumbnail row belongs to its media row (by rowid) and names
// its file in the shortest form that gives the same path back: nothing when the file has the
// name the analysis gives it in the store's thumbnail folder ("<dev>_<ino>_<mtime>_<idx>.jpg",
// from its row's identity), `name` for another file in that folder, `file` for one outside it.
// The thumbnail folder is kept once, in `settings`. A media row's thumbnails go with it, also
// when INSERT OR REPLACE replaces it (recursive_triggers is on for that). Only rows that hold a
// value are indexed.
const char* kSchema =
    "CREATE TABLE folders(id INTEGER PRIMARY KEY, path TEXT UNIQUE);"
    "CREATE TABLE media(folder INT, name TEXT, " ARLENTH_MEDIA_COLUMNS
    ", avc TEXT, UNIQUE(folder, name));"
    "CREATE INDEX media_identity ON media(ino, dev, size, mtime);"
    "CREATE INDEX media_album ON media(album_id) WHERE album_id IS NOT NULL;"
    "CREATE TABLE thumbs(media INT, idx INT, width INT, height INT, bytes INT, name TEXT, file TEXT,"
    " PRIMARY KEY(media, idx)) WITHOUT ROWID;"
    "CREATE INDEX thumbs_name ON thumbs(name) WHERE name IS NOT NULL;"
    "CREATE INDEX thumbs_file ON thumbs(file) WHERE file IS NOT NULL;"
    "CREATE TRIGGER media_thumbs AFTER DELETE ON media BEGIN DELETE FROM thumbs WHERE media = old.rowid; END;"
    "CREATE TABLE settings(k TEXT PRIMARY KEY, v) WITHOUT ROWID;";
const char* kAlbums =
    "CREATE TABLE albums(title TEXT NOT NULL, artist_key TEXT NOT NULL, artist TEXT, year TEXT,"
    " genre TEXT, art TEXT, art_w INT, art_h INT, UNIQUE(title, artist_key));";

// The whole path of thumbnail row t of media row m (see kSchema).
#define ARLENTH_THUMB_FILE                                                  \
  "COALESCE(t.file, (SELECT v FROM settings WHERE k = 'thumbnails')||'/'||" \
  "COALESCE(t.name, m.dev||'_'||m.ino||'_'||m.mtime||'_'||t.idx||'.jpg'))"

// Every media column but the path, for copies between hard links.
const char* kCopyColumns =
    "kind, dev, ino, size, mtime, title, mime, duration, bitrate, width, height, vcodec, acodec, container,"
    " framerate, channels, samplerate, artist, composer, album_id, genre, track, date, year, make, model,"
    " orientation, lat, lon, datum, iso, exposure, fnumber, flash, focal, exif_date, exif_mdate, color,"
    " composition, mood, preference, analysed, avc";

constexpr int kWritesPerCommit = 256;

// A use of a cached statement: reset and unbound again when it ends.
struct Stmt {
  sqlite3_stmt* s;
  bool owned;
  explicit Stmt(Store::Prepared p) : s(p.s), owned(p.owned) {}
  ~Stmt() {
    if (owned) {
      sqlite3_finalize(s);
    } else if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int Step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  std::string Col(int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
};

// The integer text SQLite gives back for `v` once stored in an INT column, or empty when that
// may differ from `v` (not an integer, leading zeros, out of range).
std::string CanonicalInt(const std::string& v) {
  if (v.empty() || v.size() > 20) return std::string();
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || std::to_string(n) != v) return std::string();
  return v;
}

// "<dev>_<ino>_<mtime>" of a row written with `cols`, as the store renders it; empty when any
// is missing or would not read back the same.
std::string IdentityOf(const Columns& cols) {
  std::string dev, ino, mtime;
  for (const auto& c : cols) {
    if (std::strcmp(c.first, "dev") == 0) dev = CanonicalInt(c.second);
    if (std::strcmp(c.first, "ino") == 0) ino = CanonicalInt(c.second);
    if (std::strcmp(c.first, "mtime") == 0) mtime = CanonicalInt(c.second);
  }
  if (dev.empty() || ino.empty() || mtime.empty()) return std::string();
  return dev + "_" + ino + "_" + mtime;
}

}  // namespace

Store::~Store() { Close(); }

bool Store::Open(const std::string& path, const std::string& thumbDir) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA recursive_triggers=ON;") ||
      !OpenLayout(thumbDir)) {
    Close();
    return false;
  }
  return true;
}

int Store::Layout() {
  Stmt q(Prepare("PRAGMA user_version"));
  return q.Step() == SQLITE_ROW ? sqlite3_column_int(q.s, 0) : -1;
}

// A new store is created in the current layout, an older one upgraded, both in one
// transaction (another process may open the same store at the same time: the layout is read
// again once the write lock is held). A store of the current layout is only read.
bool Store::OpenLayout(const std::string& thumbDir) {
  if (Layout() == kLayout) {
    if (!ReadThumbDir(thumbDir) || !LoadFolders()) return false;
    // A VACUUM cut short (the process killed in the one after the upgrade, or a full disk) left
    // the upgraded store with the first layout's pages free, and nothing else takes them back. A
    // store that is mostly free pages is vacuumed once; any other is only read.
    if (MostlyFree() && Exec("VACUUM")) changesAtTruncate_ = -1;  // the log holds the whole store
    return true;
  }
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = true, upgraded = false;
  const int layout = Layout();
  if (layout != kLayout) {
    bool fresh;
    {
      Stmt q(Prepare("SELECT 1 FROM sqlite_master WHERE name = 'media'"));
      fresh = q.Step() == SQLITE_DONE;
    }
    upgraded = !fresh;
    ok = layout == 0 && (fresh ? Exec(kSchema) && Exec(kAlbums) : Upgrade(thumbDir)) &&
         Exec(("PRAGMA user_version=" + std::to_string(kLayout)).c_str());
  }
  ok = ok && ReadThumbDir(thumbDir) && LoadFolders();
  if (!ok) {
    Exec("ROLLBACK");
    return false;
  }
  if (!Exec("COMMIT")) return false;
  // The upgrade wrote the new tables beside the old ones and then dropped those: their pages
  // stayed in the file as free pages, and an upgraded store was larger than the one it came from.
  // VACUUM gives them back (rowids are kept: every table with a rowid has an index or an INTEGER
  // PRIMARY KEY). It is a transaction of its own: when it fails (a full disk) the store is whole
  // and upgraded, only larger.
  if (upgraded && Exec("VACUUM")) changesAtTruncate_ = -1;  // the log holds the whole store
  return true;
}

bool Store::MostlyFree() {
  Stmt q(Prepare("SELECT f.freelist_count * 2 > p.page_count FROM pragma_freelist_count f, pragma_page_count p"));
  return q.Step() == SQLITE_ROW && sqlite3_column_int(q.s, 0) != 0;
}

// The store's thumbnail folder: the one recorded, else (or while no thumbnail is kept) the one
// configured now when it is a whole path. Relative to another folder a name would not say where
// it is.
bool Store::ReadThumbDir(const std::string& configured) {
  thumbDir_.clear();
  {
    Stmt q(Prepare("SELECT v, EXISTS (SELECT 1 FROM thumbs) FROM settings WHERE k = 'thumbnails'"));
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      thumbDir_ = q.Col(0);
      if (thumbDir_ == configured || sqlite3_column_int(q.s, 1) != 0) return true;
    } else if (rc != SQLITE_DONE) {
      return false;
    }
  }
  if (configured.empty() || configured[0] != '/') return true;
  Stmt u(Prepare("INSERT OR REPLACE INTO settings(k, v) VALUES('thumbnails', ?)"));
  u.Text(1, configured);
  if (u.Step() != SQLITE_DONE) return false;
  thumbDir_ = configured;
  return true;
}

// From the first layout: every table it may lack, then each media row under its folder and name
// (its rowid kept: songs are known by it), and the thumbnail rows moved to their media rows, each
// file named in its shortest form (as Write names it). A thumbnail row without a media row was
// never read (every write and removal takes both) and is left out.
bool Store::Upgrade(const std::string& thumbDir) {
  if (!Exec(kFirstSchema) || !AddLaterColumns()) return false;
  if (!Exec("DROP INDEX media_identity; DROP INDEX media_album; DROP INDEX thumbs_file;"
            " ALTER TABLE media RENAME TO media_first; ALTER TABLE thumbs RENAME TO thumbs_first;") ||
      !Exec(kSchema) || !ReadThumbDir(thumbDir) || !LoadFolders())
    return false;
  int rc;
  {
    Stmt q(Prepare("SELECT rowid, path FROM media_first"));
    while ((rc = q.Step()) == SQLITE_ROW) {
      const Place at = PlaceOf(q.Col(1), true);
      Stmt m(Prepare(std::string("INSERT INTO media(rowid, folder, name, uid, ") + kCopyColumns +
                     ") SELECT rowid, ?2, ?3, uid, " + kCopyColumns + " FROM media_first WHERE rowid = ?1"));
      m.Int(1, sqlite3_column_int64(q.s, 0)).Int(2, at.folder).Text(3, at.name);
      if (at.folder == 0 || m.Step() != SQLITE_DONE) return false;
    }
    if (rc != SQLITE_DONE) return false;
  }
  Stmt q(
      Prepare("SELECT m.rowid, t.idx, t.width, t.height, t.bytes, t.file, m.dev||'_'||m.ino||'_'||m.mtime"
              " FROM thumbs_first t JOIN media_first m ON m.path = t.path"));
  while ((rc = q.Step()) == SQLITE_ROW) {
    const int64_t idx = sqlite3_column_int64(q.s, 1);
    Stmt t(Prepare("INSERT INTO thumbs(media, idx, width, height, bytes, name, file) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    t.Int(1, sqlite3_column_int64(q.s, 0)).Int(2, idx);
    for (int c = 2; c <= 4; ++c) sqlite3_bind_value(t.s, c + 1, sqlite3_column_value(q.s, c));
    if (sqlite3_column_type(q.s, 5) != SQLITE_NULL) BindThumbFile(t.s, 6, q.Col(5), idx, q.Col(6));
    if (t.Step() != SQLITE_DONE) return false;
  }
  return rc == SQLITE_DONE && Exec("DROP TABLE thumbs_first; DROP TABLE media_first;");
}

bool Store::LoadFolders() {
  folders_.clear();
  Stmt q(Prepare("SELECT id, path FROM folders"));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) folders_.emplace(q.Col(1), sqlite3_column_int64(q.s, 0));
  return rc == SQLITE_DONE;
}

// The folder is the path up to its last '/' (empty without one), the name the rest.
Store::Place Store::PlaceOf(const std::string& path, bool add) {
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string::npos ? 0 : slash + 1;
  Place at{0, path.substr(cut)};
  const std::string dir = path.substr(0, cut);
  auto it = folders_.find(dir);
  if (it != folders_.end()) {
    at.folder = it->second;
  } else if (add) {
    Stmt f(Prepare("INSERT INTO folders(path) VALUES(?)"));
    f.Text(1, dir);
    if (f.Step() == SQLITE_DONE) {
      at.folder = sqlite3_last_insert_rowid(db_);
    } else {
      // Added by another connection to the same store since the folders were read.
      Stmt q(Prepare("SELECT id FROM folders WHERE path = ?"));
      q.Text(1, dir);
      if (q.Step() == SQLITE_ROW) at.folder = sqlite3_column_int64(q.s, 0);
    }
    if (at.folder != 0) folders_.emplace(dir, at.folder);
  }
  return at;
}

// Columns added after stores were first written: an older store gains them empty (NULL), which
// readers take as "not looked at".
bool Store::AddLaterColumns() {
  sqlite3_stmt* probe = nullptr;
  const bool has = sqlite3_prepare_v2(db_, "SELECT avc FROM media LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  return has || Exec("ALTER TABLE media ADD COLUMN avc TEXT");
}

void Store::BindThumbFile(sqlite3_stmt* s, int at, const std::string& file, int64_t idx,
                          const std::string& identity) const {
  const size_t n = thumbDir_.size();
  if (n == 0 || file.size() <= n + 1 || file.compare(0, n, thumbDir_) != 0 || file[n] != '/') {
    sqlite3_bind_text(s, at + 1, file.c_str(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
    return;
  }
  const std::string name = file.substr(n + 1);
  if (!identity.empty() && name == identity + "_" + std::to_string(idx) + ".jpg") return;
  sqlite3_bind_text(s, at, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
}

void Store::Close() {
  kindKnown_ = false;
  changesAtTruncate_ = 0;
  if (!db_) return;
  Commit();
  for (auto& kv : cache_) sqlite3_finalize(kv.second);
  cache_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

bool Store::Exec(const char* sql) {
  kindKnown_ = false;
  return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t Store::StepsRun() const {
  int64_t steps = 0;
  for (const auto& kv : cache_) steps += sqlite3_stmt_status(kv.second, SQLITE_STMTSTATUS_VM_STEP, 0);
  return steps;
}

Store::Prepared Store::Prepare(const std::string& sql) {
  if (!db_) return {nullptr, false};
  ++uses_;
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (!sqlite3_stmt_readonly(it->second)) kindKnown_ = false;
    return {it->second, false};
  }
  sqlite3_stmt* s = nullptr;
  ++prepares_;
  kindKnown_ = false;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(s);
    return {nullptr, false};
  }
  // Past the cap a text is compiled for its one use: the cache never grows without end, and a
  // statement still in use is never finalized under its user.
  if (cache_.size() >= kMaxCached) return {s, true};
  cache_.emplace(sql, s);
  return {s, false};
}

void Store::Begin() {
  // A transaction SQLite rolled back on an error took the folders it added along.
  if (inTxn_ && sqlite3_get_autocommit(db_)) {
    inTxn_ = false;
    LoadFolders();
  }
  if (!inTxn_ && Exec("BEGIN")) inTxn_ = true;
}

bool Store::Commit() {
  bool ok = true;
  if (inTxn_ && !Exec("COMMIT")) {
    ok = false;
    // A transaction left open would take every later write along and never be committed.
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    LoadFolders();
  }
  inTxn_ = false;
  writes_ = 0;
  return ok;
}

bool Store::TruncateLog() {
  if (!db_) return false;
  Commit();
  const int64_t changes = sqlite3_total_changes64(db_);
  if (changes == changesAtTruncate_) return true;
  // In this process the connection is the store's only one, used under one lock; a reader of
  // another process makes the checkpoint wait, and a waiting checkpoint holds back every other
  // connection's writes: it waits a moment only, and the log is cut at a later idle time.
  sqlite3_busy_timeout(db_, 20);
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, 5000);
  if (rc != SQLITE_OK) return false;
  changesAtTruncate_ = changes;
  return true;
}

void Store::MaybeCommit() {
  if (++writes_ >= kWritesPerCommit) Commit();
}

Store::Known Store::Lookup(const std::string& path, const FileIdentity& id, std::string* twin) {
  // The file's own row first; the rows of the same identity under other paths only once that one
  // is read and found to differ (UNION ALL runs its second part when the first is done).
  // Its own row has no path in the answer (NULL), a twin's is put together.
  Stmt st(Prepare(
      "SELECT NULL, dev, ino, size, mtime FROM media WHERE folder = ?6 AND name = ?7 UNION ALL SELECT * FROM"
      " (SELECT (SELECT path FROM folders WHERE id = folder)||name, dev, ino, size, mtime FROM media"
      " WHERE ino = ?2 AND dev = ?3 AND size = ?4 AND mtime = ?5 AND NOT (folder = ?6 AND name = ?7) LIMIT 1)"));
  const Place at = PlaceOf(path, false);
  st.Int(2, id.ino).Int(3, id.dev).Int(4, id.size).Int(5, id.mtime).Int(6, at.folder).Text(7, at.name);
  bool own = false;
  while (st.Step() == SQLITE_ROW) {
    const FileIdentity row{sqlite3_column_int64(st.s, 1), sqlite3_column_int64(st.s, 2), sqlite3_column_int64(st.s, 3),
                           sqlite3_column_int64(st.s, 4)};
    if (sqlite3_column_type(st.s, 0) != SQLITE_NULL) {
      *twin = st.Col(0);
      return Known::Twin;
    }
    if (row == id) return Known::Unchanged;
    own = true;  // a changed file: a twin still counts
  }
  if (!own) absent_ = path;
  return Known::New;
}

bool Store::CopyFrom(const std::string& donor, const std::string& path, const std::string& uid) {
  if (path == absent_) absent_.clear();
  Begin();
  // A row the copy replaces takes its thumbnail rows along (the trigger).
  const Place at = PlaceOf(path, true), from = PlaceOf(donor, false);
  if (at.folder == 0) return false;
  std::string media = std::string("INSERT OR REPLACE INTO media(folder, name, uid, ") + kCopyColumns +
                      ") SELECT ?1, ?2, ?3, " + kCopyColumns + " FROM media WHERE folder = ?4 AND name = ?5";
  Stmt m(Prepare(media));
  m.Int(1, at.folder).Text(2, at.name).Int(4, from.folder).Text(5, from.name);
  if (!uid.empty()) m.Text(3, uid);
  if (m.Step() != SQLITE_DONE) return false;
  if (sqlite3_changes(db_) == 0) return true;  // no donor: nothing to copy
  // The copy has the donor's identity, so a file named from it keeps its (empty) short form.
  Stmt t(
      Prepare("INSERT INTO thumbs(media, idx, width, height, bytes, name, file)"
              " SELECT ?1, idx, width, height, bytes, name, file FROM thumbs"
              " WHERE media = (SELECT rowid FROM media WHERE folder = ?2 AND name = ?3)"));
  t.Int(1, sqlite3_last_insert_rowid(db_)).Int(2, from.folder).Text(3, from.name);
  bool ok = t.Step() == SQLITE_DONE;
  MaybeCommit();
  return ok;
}

bool Store::SetUid(const std::string& path, const std::string& uid) {
  Begin();
  Stmt st(Prepare("UPDATE media SET uid = ? WHERE folder = ? AND name = ?"));
  const Place at = PlaceOf(path, false);
  st.Text(1, uid).Int(2, at.folder).Text(3, at.name);
  return st.Step() == SQLITE_DONE;
}

bool Store::Write(const std::string& path, const Columns& cols, const std::vector<ThumbRow>& thumbs) {
  if (path == absent_) absent_.clear();
  Begin();
  const Place at = PlaceOf(path, true);
  if (at.folder == 0) return false;
  std::string names = "folder, name", marks = "?, ?";
  for (const auto& c : cols) {
    names += std::string(", ") + c.first;  // column names are this library's own constants
    marks += ", ?";
  }
  std::string sql = "INSERT OR REPLACE INTO media(" + names + ") VALUES(" + marks + ")";
  Stmt st(Prepare(sql));
  st.Int(1, at.folder).Text(2, at.name);
  for (size_t i = 0; i < cols.size(); ++i) st.Text(static_cast<int>(i + 3), cols[i].second);
  if (st.Step() != SQLITE_DONE) return false;
  const int64_t row = sqlite3_last_insert_rowid(db_);
  const std::string identity = thumbs.empty() ? std::string() : IdentityOf(cols);
  for (size_t i = 0; i < thumbs.size(); ++i) {
    Stmt t(Prepare("INSERT INTO thumbs(media, idx, width, height, bytes, name, file) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    if (!t.s) return false;
    t.Int(1, row).Int(2, int64_t(i)).Int(3, thumbs[i].width).Int(4, thumbs[i].height).Int(5, thumbs[i].bytes);
    BindThumbFile(t.s, 6, thumbs[i].file, int64_t(i), identity);
    if (t.Step() != SQLITE_DONE) return false;
  }
  MaybeCommit();
  return true;
}

int64_t Store::Album(const AlbumInfo& a) {
  Begin();
  Stmt ins(Prepare("INSERT OR IGNORE INTO albums(title, artist_key, artist, year, genre) VALUES(?, ?, ?, ?, ?)"));
  ins.Text(1, a.title).Text(2, a.artist);
  if (!a.artist.empty()) ins.Text(3, a.artist);
  if (!a.year.empty()) ins.Text(4, a.year);
  if (!a.genre.empty()) ins.Text(5, a.genre);
  if (ins.Step() != SQLITE_DONE) return 0;
  Stmt q(Prepare("SELECT rowid, art FROM albums WHERE title = ? AND artist_key = ?"));
  q.Text(1, a.title).Text(2, a.artist);
  if (q.Step() != SQLITE_ROW) return 0;
  int64_t id = sqlite3_column_int64(q.s, 0);
  if (!a.art.empty() && sqlite3_column_type(q.s, 1) == SQLITE_NULL) {
    Stmt u(Prepare("UPDATE albums SET art = ?, art_w = ?, art_h = ? WHERE rowid = ?"));
    u.Text(1, a.art).Int(2, a.artWidth).Int(3, a.artHeight).Int(4, id).Step();
  }
  return id;
}

std::vector<std::string> Store::Delete(const std::string& path) {
  Begin();
  std::vector<std::string> files, unused;
  // A new file's analysis removes the rows Lookup has just found it without (the store is used
  // under one lock, and every write of a row forgets that): a statement per new file for nothing.
  if (path == absent_) {
    absent_.clear();
    MaybeCommit();
    return unused;
  }
  // The row and its thumbnails' files in one look; the thumbnail rows go with the row.
  int64_t row = 0;
  {
    Stmt q(Prepare("SELECT m.rowid, " ARLENTH_THUMB_FILE
                   " FROM media m LEFT JOIN thumbs t ON t.media = m.rowid WHERE m.folder = ? AND m.name = ?"));
    const Place at = PlaceOf(path, false);
    q.Int(1, at.folder).Text(2, at.name);
    while (q.Step() == SQLITE_ROW) {
      row = sqlite3_column_int64(q.s, 0);
      if (sqlite3_column_type(q.s, 1) != SQLITE_NULL) files.push_back(q.Col(1));
    }
  }
  if (row == 0) {
    MaybeCommit();
    return unused;
  }
  Stmt(Prepare("DELETE FROM media WHERE rowid = ?")).Int(1, row).Step();
  for (const auto& f : files)
    if (!ThumbInUse(f)) unused.push_back(f);
  MaybeCommit();
  return unused;
}

// Whether another row names `file`, in whichever form that row keeps it: whole, by its name in
// the thumbnail folder, or by that name's parts (<dev>_<ino>_<mtime>_<idx>.jpg) found in its own
// row. Each part by index.
bool Store::ThumbInUse(const std::string& file) {
  Stmt c(
      Prepare("SELECT 1 FROM thumbs WHERE file = ?1 UNION ALL SELECT 1 FROM thumbs WHERE name = ?2 UNION ALL"
              " SELECT 1 FROM media m JOIN thumbs t ON t.media = m.rowid WHERE m.ino = ?4 AND m.dev = ?3"
              " AND m.mtime = ?5 AND t.idx = ?6 AND t.name IS NULL AND t.file IS NULL LIMIT 1"));
  c.Text(1, file);
  const size_t n = thumbDir_.size();
  if (n > 0 && file.size() > n + 1 && file.compare(0, n, thumbDir_) == 0 && file[n] == '/') {
    const std::string name = file.substr(n + 1);
    c.Text(2, name);
    // Four integers as the store writes them, '_' between, ".jpg" after.
    static const std::string kExt = ".jpg";
    if (name.size() > kExt.size() && name.compare(name.size() - kExt.size(), kExt.size(), kExt) == 0) {
      std::string parts[4];
      size_t at = 0, i = 0;
      const std::string stem = name.substr(0, name.size() - kExt.size());
      for (; i < 4 && at <= stem.size(); ++i) {
        const size_t end = i < 3 ? stem.find('_', at) : stem.size();
        if (end == std::string::npos) break;
        parts[i] = CanonicalInt(stem.substr(at, end - at));
        if (parts[i].empty()) break;
        at = end + 1;
      }
      if (i == 4)
        for (int p = 0; p < 4; ++p) c.Int(3 + p, std::strtoll(parts[p].c_str(), nullptr, 10));
    }
  }
  return c.Step() == SQLITE_ROW;
}

std::vector<std::string> Store::AllPaths() {
  std::vector<std::string> out;
  Stmt q(Prepare("SELECT f.path||m.name FROM media m JOIN folders f ON f.id = m.folder"));
  while (q.Step() == SQLITE_ROW) out.push_back(q.Col(0));
  return out;
}

std::vector<std::string> Store::UnusedAlbumArt() {
  Begin();
  std::vector<std::string> art;
  const char* orphans = "FROM albums WHERE NOT EXISTS (SELECT 1 FROM media WHERE album_id = albums.rowid)";
  Stmt q(Prepare(std::string("SELECT art ") + orphans + " AND art IS NOT NULL"));
  while (q.Step() == SQLITE_ROW) art.push_back(q.Col(0));
  Exec((std::string("DELETE ") + orphans).c_str());
  return art;
}

void Store::ForgetEmptyFolders() {
  Begin();
  Exec("DELETE FROM folders WHERE NOT EXISTS (SELECT 1 FROM media WHERE folder = folders.id)");
  LoadFolders();
}

std::string Store::FirstThumb(const std::string& path) {
  Stmt q(Prepare("SELECT " ARLENTH_THUMB_FILE
                 " FROM media m JOIN thumbs t ON t.media = m.rowid WHERE m.folder = ? AND m.name = ?"
                 " ORDER BY t.idx LIMIT 1"));
  const Place at = PlaceOf(path, false);
  q.Int(1, at.folder).Text(2, at.name);
  return q.Step() == SQLITE_ROW ? q.Col(0) : std::string();
}

bool Store::SetAnalysis(const std::string& path, int colour, int composition) {
  Begin();
  Stmt u(Prepare("UPDATE media SET color = ?, composition = ?, analysed = 1 WHERE folder = ? AND name = ?"));
  const Place at = PlaceOf(path, false);
  u.Int(1, colour).Int(2, composition).Int(3, at.folder).Text(4, at.name);
  bool ok = u.Step() == SQLITE_DONE;
  MaybeCommit();
  return ok;
}

bool Store::Analysed(const std::string& path) {
  Stmt q(Prepare("SELECT 1 FROM media WHERE folder = ? AND name = ? AND analysed = 1"));
  const Place at = PlaceOf(path, false);
  q.Int(1, at.folder).Text(2, at.name);
  return q.Step() == SQLITE_ROW;
}

int Store::KindOf(const std::string& path) {
  if (kindKnown_ && kindPath_ == path) return kind_;
  int kind = -1;
  {
    Stmt q(Prepare("SELECT kind FROM media WHERE folder = ? AND name = ?"));
    if (!q.s) return -1;
    const Place at = PlaceOf(path, false);
    q.Int(1, at.folder).Text(2, at.name);
    const int rc = q.Step();
    if (rc == SQLITE_ROW)
      kind = sqlite3_column_int(q.s, 0);
    else if (rc != SQLITE_DONE)
      return -1;  // not kept: a failed read is no answer
  }
  kindPath_ = path;
  kind_ = kind;
  kindKnown_ = true;
  return kind;
}

const char* Store::ThumbSql() {
  // The names of the columns are those of the first layout's statement, which read one table.
  return "SELECT ?1 AS path, t.idx AS idx, t.width AS width, t.height AS height,"
         " t.width||'x'||t.height AS \"width||'x'||height\", t.bytes AS bytes, " ARLENTH_THUMB_FILE
         " AS file FROM media m JOIN thumbs t ON t.media = m.rowid WHERE m.folder = ?3 AND m.name = ?4 ORDER BY t.idx";
}

namespace {

// A copy of `text` from SQLite's allocator, as sqlite3_free_table frees it; null for null.
char* TableText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(sqlite3_malloc64(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

int Store::Table(const char* sql, const std::string& key, int64_t number, char*** table, int* rows, int* cols) {
  *table = nullptr;
  *rows = *cols = 0;
  Stmt st(sql ? Prepare(sql) : Prepared{nullptr, false});
  if (!st.s) return 37;
  const Place at = PlaceOf(key, false);
  for (int i = 1; i <= sqlite3_bind_parameter_count(st.s); ++i) {
    const char* name = sqlite3_bind_parameter_name(st.s, i);
    if (name && std::strcmp(name, "?2") == 0)
      st.Int(i, number);
    else if (name && std::strcmp(name, "?3") == 0)
      st.Int(i, at.folder);
    else if (name && std::strcmp(name, "?4") == 0)
      st.Text(i, at.name);
    else
      st.Text(i, key);
  }
  // sqlite3_get_table's layout, which sqlite3_free_table undoes: the slot before the first
  // holds the number of slots in use (itself included), then the column names, then the values
  // row by row; every text comes from sqlite3_malloc. Without rows there are no names either.
  const int n = sqlite3_column_count(st.s);
  std::vector<char*> slots{nullptr};
  bool ok = true;
  int count = 0, rc;
  while (ok && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    if (count++ == 0)
      for (int c = 0; c < n && ok; ++c) {
        slots.push_back(TableText(sqlite3_column_name(st.s, c)));
        ok = slots.back() != nullptr;
      }
    for (int c = 0; c < n && ok; ++c) {
      const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st.s, c));
      slots.push_back(TableText(v));
      ok = !v || slots.back() != nullptr;
    }
  }
  ok = ok && rc == SQLITE_DONE;
  char** block = ok ? static_cast<char**>(sqlite3_malloc64(slots.size() * sizeof(char*))) : nullptr;
  if (!block) {
    for (char* p : slots) sqlite3_free(p);
    return 37;
  }
  slots[0] = reinterpret_cast<char*>(static_cast<intptr_t>(slots.size()));
  std::memcpy(block, slots.data(), slots.size() * sizeof(char*));
  *table = block + 1;
  *rows = count;
  *cols = count > 0 ? n : 0;
  return 0;
}

}  // namespace arlenth
