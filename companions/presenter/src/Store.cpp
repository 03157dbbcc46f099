// Opening the store, its schema, the definition caches and the update counters.
#include <algorithm>
#include "Internal.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace veltroy {

// The objects' ids: unique where stored (a view item's derived id is checked by the code that
// files it, see derivedOrid).
static const char kOidIndex[] = "CREATE UNIQUE INDEX IF NOT EXISTS obj_oid ON objects(oid) WHERE oid IS NOT NULL";
// Layout 9's property rows, a row each, which its upgrade packs into prop_sets (packPropRows); a
// store of layout 8 or older has them moved here first (movePropRows). Until then it is read
// through the view layout 9 had in place of the props table.
static const char kPropRowsTable[] =
    "CREATE TABLE IF NOT EXISTS prop_rows(set_id INT, entry INT, info INT, parent INT, attr INT, "
    "res INT, value TEXT, PRIMARY KEY(set_id, entry)) WITHOUT ROWID";
static const char kResView[] =
    "CREATE VIEW IF NOT EXISTS res AS SELECT id, provider, (SELECT d.path FROM res_dirs d WHERE d.id = res_rows.dir) "
    "|| name AS path, prim, parent, type, folder, url FROM res_rows";
// The search indexes keep no per-row sizes (columnsize=0): only ranking reads them, and no query
// ranks; they took a fifth of the indexes' room.
static const char kTitleFts[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS title_fts USING fts5(title, tokenize='trigram', columnsize=0)";
static const char kPropFts[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS prop_fts USING fts5(value, set_id UNINDEXED, info UNINDEXED, "
    "tokenize='trigram', columnsize=0)";

static const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v)",
    "CREATE TABLE IF NOT EXISTS ns(id INTEGER PRIMARY KEY, prefix TEXT, uri TEXT)",
    "CREATE TABLE IF NOT EXISTS propinfo(id INTEGER PRIMARY KEY, dtype INT, fa INT, fb INT, "
    "fc INT, fd INT, fe INT, ff INT, fg INT, fh INT, ns INT, name TEXT, def TEXT, parent INT)",
    "CREATE TABLE IF NOT EXISTS providers(id INTEGER PRIMARY KEY, name TEXT UNIQUE, type INT)",
    // One row per object: folder containers and items, view containers and view items (ref is
    // the row a view item shows). path is the chain of ancestor rows ("1/2/"), used to scope a
    // search; null for a view item, whose parent scopes it.
    // A view item inside the views keeps no oid (layout 8): its id is its container's id, "_" and
    // the row it shows (VELTROY_OID_OF), and the text and its index entry were a tenth of a store.
    "CREATE TABLE IF NOT EXISTS objects" VELTROY_OBJECTS_COLUMNS,
    "DROP TABLE IF EXISTS xmlcache",
    // Stores before layout 10 kept each object's rendered body in a table kept in step by these
    // triggers; the table goes with the layout's upgrade, the triggers at every open.
    "DROP TRIGGER IF EXISTS obj_body_del",
    "DROP TRIGGER IF EXISTS obj_body_move",
    "CREATE INDEX IF NOT EXISTS obj_children ON objects(parent, kind, title, orid)",
    // One view item per object and container among those whose id is derived (the id is unique
    // as the stored ones are); by ref first for the look-ups of the items showing an object.
    "CREATE UNIQUE INDEX IF NOT EXISTS obj_ref ON objects(ref, parent, IFNULL(oid, '')) WHERE ref IS NOT NULL",
    // View items whose id is derived, apart from the objects (layout 10; see VELTROY_VIEW_ITEM_COLUMNS):
    // a full row of objects with its entry in the children index and in obj_ref took a quarter of
    // a store more. By their container in its order, and one per object and container.
    "CREATE TABLE IF NOT EXISTS view_items(orid INTEGER PRIMARY KEY, parent INT NOT NULL, kind INT NOT NULL, "
    "title TEXT NOT NULL, ref INT NOT NULL, category INT, cat_text TEXT, media INT)",
    "CREATE INDEX IF NOT EXISTS vi_children ON view_items(parent, kind, title)",
    "CREATE UNIQUE INDEX IF NOT EXISTS vi_ref ON view_items(ref, parent)",
    // Partial indexes: most objects have no resource (-1) and most resources no parent, and a
    // plain index would lead the planner to those long runs of -1 for "= ?". A partial index is
    // used only where the statement says "res >= 0" / "parent >= 0" itself, as the lookups do.
    "CREATE INDEX IF NOT EXISTS obj_res ON objects(res) WHERE res >= 0",
    // Search scopes: the subtree of a container is a range of path; derivedfrom a range of class.
    // View items keep no path (layout 7): inside a view a Search finds them as the children of the
    // containers of its range, and the path index holds the containers and the objects outside the
    // views only (every range test of path implies the index's condition).
    "CREATE INDEX IF NOT EXISTS obj_path ON objects(path) WHERE path IS NOT NULL",
    // Objects outside the views by class, in id order within a class. The view items (most rows
    // of a store) are left out: a Search inside a view reads its subtree by parent. Not by
    // view first: the planner would take any "view = 0" for a seek.
    "DROP INDEX IF EXISTS obj_class",
    "CREATE INDEX IF NOT EXISTS obj_class_view ON objects(class COLLATE NOCASE, view) WHERE view = 0",
    "CREATE INDEX IF NOT EXISTS obj_folderpath ON objects(cat_text) WHERE category = -1",
    "CREATE INDEX IF NOT EXISTS obj_flat ON objects(media, title, orid) WHERE skeleton = 1",
    // Property entries, kept together per object; entry order is creation order, parent 0 = top
    // of the object's tree. Entry ids are handed out in runs; entry_sets maps a run to its object
    // so that an entry id alone finds its row. An object's rows are one record of prop_sets (its
    // format in PropSets.cpp) and read through the props table, which shows a value kept once in
    // prop_texts (see textKeys) as its text. A store of layout 9 keeps them in prop_rows, one of
    // layout 8 or older in a table props, until its upgrade.
    "CREATE TABLE IF NOT EXISTS prop_sets(set_id INTEGER PRIMARY KEY, rows BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS prop_texts(key BLOB PRIMARY KEY, value TEXT NOT NULL UNIQUE) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS entry_sets(base INTEGER PRIMARY KEY, set_id INT)",
    // Resources: a path is kept as its folder (up to its last '/', one row of res_dirs for all the
    // files of a folder) and its name, looked up by both; a folder's files are one range of the
    // index. Read through the res view, which shows the whole path. A store of layout 8 or older
    // keeps a table res, with an index of whole paths, until its upgrade.
    "CREATE TABLE IF NOT EXISTS res_dirs(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS res_rows(id INTEGER PRIMARY KEY, provider INT, dir INT, name TEXT, prim INT, "
    "parent INT, type INT, folder INT, url TEXT)",
    "CREATE INDEX IF NOT EXISTS res_name ON res_rows(dir, name, provider)",
    kResView,
    "CREATE INDEX IF NOT EXISTS res_parent ON res_rows(parent) WHERE parent >= 0",
    // The property-info ids of the entries (see VeltroyStore::usedInfos).
    "CREATE TABLE IF NOT EXISTS props_infos(id INTEGER PRIMARY KEY)",
    // What a resource's file was like when it was indexed, apart from res so that older stores
    // need no new column: a scan tells an unchanged file from one rewritten meanwhile.
    "CREATE TABLE IF NOT EXISTS res_stamps(res INTEGER PRIMARY KEY, size INT, mtime INT)",
    "DROP TRIGGER IF EXISTS res_stamp_del",
    "CREATE TRIGGER res_stamp_del AFTER DELETE ON res_rows BEGIN DELETE FROM res_stamps WHERE res = old.id; END",
    // The triggers are made afresh at every open, so that a store always runs the ones of this
    // code. Substring search ("contains") through trigram indexes: titles by object row (not of view
    // items, which carry the title of the object they show and are found through it), and the text
    // properties of the dc and upnp namespaces usable in search (flag C; title and class
    // excepted, they are columns of objects) by entry: those a control point searches (artist,
    // album, genre, creator). Indexing the vendor properties too cost three quarters of the
    // insert rate. The tokenizer folds case beyond ASCII. FTS5 writes its pending terms out at every
    // statement that runs in a savepoint, so rows are indexed in batches (flushFts): changed titles
    // and values are queued (fts_pending, prop_pending), new objects and new property entries are
    // those from the marks in meta ('title_mark', 'fts_mark') on.
    kTitleFts,
    kPropFts,
    "CREATE TABLE IF NOT EXISTS fts_pending(orid INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS prop_pending(entry INTEGER PRIMARY KEY, set_id INT)",
    "CREATE TABLE IF NOT EXISTS fts_infos(id INTEGER PRIMARY KEY)",
    "DROP TRIGGER IF EXISTS propinfo_fts",
    "CREATE TRIGGER propinfo_fts AFTER INSERT ON propinfo WHEN new.dtype = 0 AND new.fc != 0 "
    "AND new.id > 3 AND new.ns IN (2, 3) BEGIN INSERT OR IGNORE INTO fts_infos VALUES(new.id); END",
    // New objects need no queue either (their row ids are above the title mark); a trigger per row
    // was a twentieth of an insert. SQLite gives a new row the highest row id plus one, so once the
    // highest rows are deleted the mark comes down with them: a row id handed out again is above it.
    "DROP TRIGGER IF EXISTS obj_fts_ins",
    "DROP TRIGGER IF EXISTS obj_fts_del",
    "CREATE TRIGGER obj_fts_del AFTER DELETE ON objects BEGIN "
    "DELETE FROM title_fts WHERE rowid = old.orid; DELETE FROM fts_pending WHERE orid = old.orid; "
    "UPDATE meta SET v = (SELECT IFNULL(MAX(orid), 0) + 1 FROM objects) WHERE k = 'title_mark' AND v > old.orid "
    "AND NOT EXISTS (SELECT 1 FROM objects WHERE orid > old.orid); END",
    "DROP TRIGGER IF EXISTS obj_fts_upd",
    "CREATE TRIGGER obj_fts_upd AFTER UPDATE OF title ON objects BEGIN "
    "DELETE FROM title_fts WHERE rowid = old.orid; INSERT OR IGNORE INTO fts_pending SELECT new.orid "
    "WHERE new.ref IS NULL; END",
    // New property rows need no queue (their entry ids are above the mark). Changed and deleted
    // ones leave the index, and changed ones are queued, by the code that writes the records
    // (valueChanged, rowsGone). A store of older code may still hold triggers that did so.
    "DROP TRIGGER IF EXISTS prop_fts_ins",
    "DROP TRIGGER IF EXISTS prop_fts_del",
    "DROP TRIGGER IF EXISTS prop_fts_upd",
    // Objects per class and view (0 outside the views), so that a Search of the whole library by
    // class counts its matches without reading them. New objects are counted by the inserting code
    // (countClass), a run of inserts of one class in one row update.
    "CREATE TABLE IF NOT EXISTS class_counts(class TEXT COLLATE NOCASE, view INT, n INT, "
    "PRIMARY KEY(class, view)) WITHOUT ROWID",
    "DROP TRIGGER IF EXISTS obj_cc_ins",
    "DROP TRIGGER IF EXISTS obj_cc_del",
    // Counted as sums, so that a delete before the insert's count is written still adds up.
    "CREATE TRIGGER obj_cc_del AFTER DELETE ON objects BEGIN "
    "INSERT INTO class_counts VALUES(old.class, old.view, -1) ON CONFLICT DO UPDATE SET n = n - 1; END",
    "DROP TRIGGER IF EXISTS obj_cc_upd",
    "CREATE TRIGGER obj_cc_upd AFTER UPDATE OF class, view ON objects BEGIN "
    "INSERT INTO class_counts VALUES(old.class, old.view, -1) ON CONFLICT DO UPDATE SET n = n - 1; "
    "INSERT INTO class_counts VALUES(new.class, new.view, 1) ON CONFLICT DO UPDATE SET n = n + 1; END",
    // A view item kept apart counts as its row in objects did: no class of its own, in the views.
    "DROP TRIGGER IF EXISTS vi_cc_del",
    "CREATE TRIGGER vi_cc_del AFTER DELETE ON view_items BEGIN "
    "INSERT INTO class_counts VALUES('', 1, -1) ON CONFLICT DO UPDATE SET n = n - 1; END",
    "CREATE TABLE IF NOT EXISTS idmap(path TEXT PRIMARY KEY, oid TEXT) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS clients(mac TEXT PRIMARY KEY COLLATE NOCASE, a INT, b INT, c INT, "
    "d INT, port INT, ua TEXT, nick TEXT, access INT)",
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, path TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS upload_folders(type INTEGER PRIMARY KEY, path TEXT)",
};

// Sorting by dc:date, the order control points ask for most after the title: the object's first
// dc:date value is kept in objects.sort_date (by the code that writes the property records, see
// resortSet), so that a sorted page is read from an index instead of looking up a
// property for every row. A view item inside the views keeps none (most rows of a store: its copy
// and its entry cost a twelfth of the store); its container's date order reads its object's.
static const char* kDateSchema[] = {
    "CREATE TABLE IF NOT EXISTS date_infos(id INTEGER PRIMARY KEY)",
    // Every child of a container outside the views keeps its oid (the view items there too), so
    // the children by date of such a container are the rows with one: the view items inside the
    // views (whose order reads their objects' dates) stay out.
    "CREATE INDEX IF NOT EXISTS obj_children_date ON objects(parent, sort_date, orid) WHERE oid IS NOT NULL",
    // Only a Search of the whole library names it, and that leaves the views out: their items
    // (most rows of a store) would double its size for no reader.
    "CREATE INDEX IF NOT EXISTS " VELTROY_DATE_INDEX " ON objects(sort_date, orid) WHERE view = 0",
    "DROP TRIGGER IF EXISTS propinfo_date",
    ("CREATE TRIGGER propinfo_date AFTER INSERT ON propinfo WHEN new.ns = 2 AND new.name = 'date' "
     "BEGIN INSERT OR IGNORE INTO date_infos VALUES(new.id); END"),
    // Dates are set by the code that writes the records: once per object (afterPropsInserted), and
    // for changed and deleted rows (valueChanged, rowsGone). A store of older code may still hold
    // triggers that did so.
    "DROP TRIGGER IF EXISTS prop_date_ins",
    "DROP TRIGGER IF EXISTS prop_date_upd",
    "DROP TRIGGER IF EXISTS prop_date_del",
};

struct BuiltIn {
  int id, dtype, a, ns, b, c, d, e, f, g, h;
  const char* name;
  int parent;
};
// Flags A..H as documented in QLMTypes.h; parent 1 is the object root, 4 the res element.
static const BuiltIn kBuiltIns[] = {
    {1, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, "root", 0},
    {2, 0, 0, 2, 0, 1, 0, 0, 1, 1, 1, "title", 1},
    {3, 0, 0, 3, 0, 1, 0, 0, 1, 1, 1, "class", 1},
    {4, 4, 1, 1, 0, 0, 0, 1, 1, 1, 1, "res", 1},
    {5, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, "itemZero", 1},
    {6, 0, 1, 3, 0, 0, 0, 1, 1, 1, 1, "albumArtURI", 1},
    {7, 0, 0, 4, 1, 0, 0, 0, 1, 1, 1, "profileID", 6},
    {8, 0, 1, 5, 0, 1, 0, 0, 0, 1, 1, "takeOutGroup", 1},
    {9, 0, 0, 5, 0, 1, 0, 0, 0, 1, 1, "uploadItemID", 1},
    {10, 0, 0, 5, 0, 1, 0, 0, 0, 1, 1, "uploadDeviceType", 1},
    {11, 0, 0, 5, 0, 1, 0, 0, 0, 1, 1, "uploadDeviceName", 1},
    {12, 0, 0, 5, 0, 1, 0, 0, 0, 1, 1, "mimetype", 1},
    {13, 0, 1, 5, 0, 1, 0, 0, 1, 1, 1, "tag", 1},
    {108, 1, 0, 3, 0, 1, 0, 0, 1, 1, 1, "playbackCount", 1},
    {109, 0, 0, 3, 0, 1, 0, 0, 1, 1, 1, "lastPlaybackTime", 1},
    {804, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, "protocolInfo", 4},
    {805, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, "size", 4},
    {806, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, "duration", 4},
    {807, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, "importUri", 4},
    {815, 0, 0, 4, 1, 0, 0, 0, 1, 1, 1, "resumeUpload", 4},
    {816, 1, 0, 4, 1, 0, 0, 0, 1, 1, 1, "uploadedSize", 4},
};

VeltroyStore::~VeltroyStore() {
  close();
  for (auto& kv : uploadFolders) delete kv.second;
  for (auto* t : retiredTexts) delete t;
}

Stmt VeltroyStore::q(const char* sql) {
  Reader* r = currentReader();
  auto& c = r ? r->cache : cache;
  sqlite3* d = r ? r->db : db;
  auto it = c.find(sql);
  if (it != c.end()) return Stmt(it->second);
  if (!d) return Stmt(nullptr);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(d, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Stmt(nullptr);
  }
  c.emplace(sql, s);
  notePrepared(sql);
  return Stmt(s);
}

sqlite3* VeltroyStore::conn() {
  Reader* r = currentReader();
  return r ? r->db : db;
}

namespace {
thread_local int64_t tStatementsRun = 0;
thread_local int tWriterDepth = 0;
thread_local Reader* tReader = nullptr;
}  // namespace

int64_t& statementsRunByThisThread() { return tStatementsRun; }
int& writerDepth() { return tWriterDepth; }
Reader*& currentReader() { return tReader; }

Reader::~Reader() {
  for (auto& kv : cache) sqlite3_finalize(kv.second);
  sqlite3_close(db);
}

// veltroy_fold(text): the text lower-cased beyond ASCII (foldCase), for substring tests of rows
// the trigram indexes, which fold so, do not hold yet.
static void foldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string folded =
      foldCase(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

void addStoreFunctions(sqlite3* conn) {
  sqlite3_create_function_v2(conn, "veltroy_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             foldFunction, nullptr, nullptr, nullptr);
  addPropsTable(conn);
}

Reader* VeltroyStore::acquireReader() {
  std::unique_lock<std::mutex> g(readersMu);
  for (;;) {
    if (!idleReaders.empty()) {
      Reader* r = idleReaders.back();
      idleReaders.pop_back();
      return r;
    }
    if (readers.size() < kMaxReaders) break;
    readersCv.wait(g);  // every reader busy: the next one released
  }
  auto r = std::make_unique<Reader>();
  if (sqlite3_open_v2(dbPath.c_str(), &r->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return nullptr;
  sqlite3_busy_timeout(r->db, kBusyMs);
  addStoreFunctions(r->db);
  // A reader never writes. Each keeps its own page cache: with the file mapped instead, page faults
  // of eight readers serialised on the process's address-space lock.
  sqlite3_exec(r->db, "PRAGMA query_only=1; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);
  readers.push_back(std::move(r));
  return readers.back().get();
}

void VeltroyStore::releaseReader(Reader* r) {
  {
    std::lock_guard<std::mutex> g(readersMu);
    idleReaders.push_back(r);
  }
  readersCv.notify_one();
}

void VeltroyStore::closeReaders() {
  std::unique_lock<std::shared_mutex> d(defsMu);  // waits for the reading calls to end
  std::lock_guard<std::mutex> g(readersMu);
  idleReaders.clear();
  readers.clear();
}

static int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool VeltroyStore::publishOpenTransaction() {
  settle();  // the child count of the container inserted into last
  if (!inTxn) return true;
  if (sqlite3_total_changes64(db) == txnChangesMark) return true;
  return commitAndReopen();
}

bool VeltroyStore::commitAndReopen() {
  saveCounters();
  if (!execSql("COMMIT")) return false;
  if (!execSql("BEGIN IMMEDIATE")) {
    inTxn = false;
    notePublished();
    return false;
  }
  txnChangesMark = sqlite3_total_changes64(db);
  notePublished();
  return true;
}

void VeltroyStore::notePublished() {
  {
    std::lock_guard<std::mutex> g(changedMu);
    changedIds.clear();
    changedAll = false;
  }
  callChangesMark = db ? sqlite3_total_changes64(db) : 0;  // the counters the commit saved are no change
  unpublished = false;
  publishWanted = false;
  lastPublishNs = steadyNs();
  ++publishes;
  // Under the waiters' mutex, so that no reader misses the wake-up between its test and its wait.
  std::lock_guard<std::mutex> g(publishMu);
  publishCv.notify_all();
}

void VeltroyStore::afterWrite() {
  if (!db) return;
  if (indexedOpen && (!inTxn || sqlite3_total_changes64(db) != indexedOpenChanges)) {
    indexedOpen = false;  // a write since, or the transaction ended: the pass looks again
    std::lock_guard<std::mutex> g(indexerMu);
    indexerCv.notify_all();
  }
  int64_t now = steadyNs();
  lastWriteNs = now;
  noteQueued();
  if (!inTxn) return;
  sqlite3_int64 changes = sqlite3_total_changes64(db);
  if (changes != callChangesMark && !callScoped) {
    std::lock_guard<std::mutex> g(changedMu);
    changedAll = true;
  }
  if (changes != txnChangesMark) unpublished = true;
  if (!publishWanted || !unpublished || now - lastPublishNs < kPublishIntervalNs) return;
  // A failed commit leaves the readers to try it themselves after their wait.
  if (!publishOpenTransaction()) publishWanted = false;
}

void VeltroyStore::noteChanged(std::initializer_list<const char*> ids) {
  if (!inTxn) return;  // the call commits its rows itself
  std::lock_guard<std::mutex> g(changedMu);
  for (const char* id : ids)
    if (id) changedIds.emplace(id);
}

bool VeltroyStore::mustPublishFor(const char* scope) {
  if (!inTxn || !unpublished) return false;
  if (!scope) return true;
  std::lock_guard<std::mutex> g(changedMu);
  return changedAll || changedIds.count(scope) != 0;
}

bool VeltroyStore::awaitPublish(const char* scope) {
  uint64_t seen = publishes;
  publishWanted = true;
  // The writer commits at the end of its first call after the interval; half an interval more for
  // that call to end.
  int64_t now = steadyNs();
  int64_t due = std::max(now, lastPublishNs + kPublishIntervalNs) + kPublishIntervalNs / 2;
  std::unique_lock<std::mutex> g(publishMu);
  return publishCv.wait_for(g, std::chrono::nanoseconds(due - now),
                            [&] { return !mustPublishFor(scope) || publishes != seen; });
}

// A Search takes this lock as a Browse of the whole store does: it indexes nothing (see
// readIndexBacklog), so that no reader's call holds the writer for a backlog of unindexed rows.
ReadLock::ReadLock(VeltroyStore& s, const char* scope) : s_(s) {
  if (currentReader()) return;  // nested in a reading call of this thread
  bool ownsTxn = s_.inTxn && s_.txnOwner.load() == std::this_thread::get_id();
  if (writerDepth() == 0 && !ownsTxn && s_.walMode) {
    // The writer's warm page cache, when no write transaction or waiting writer needs the lock.
    if (!s_.inTxn && s_.writersWaiting == 0 && s_.mu.try_lock()) {
      writer_ = std::make_unique<Lock>(s_, std::adopt_lock);
      return;
    }
    // The write transaction belongs to the store, not to the thread that opened it: a scan keeps
    // one open for its whole run while any thread adds or deletes through it. A reader connection
    // sees only committed rows, so what was written so far is committed before another thread reads.
    if (s_.mustPublishFor(scope) && !s_.awaitPublish(scope)) {
      Lock w(s_);
      if (!s_.publishOpenTransaction()) {
        writer_ = std::make_unique<Lock>(s_);  // read on the writer, which sees the open transaction
        s_.settleForRead();
        return;
      }
    }
    s_.defsMu.lock_shared();
    reader_ = s_.acquireReader();
    if (reader_) {
      currentReader() = reader_;
      return;
    }
    s_.defsMu.unlock_shared();
  }
  writer_ = std::make_unique<Lock>(s_);
  s_.settleForRead();
}

ReadLock::~ReadLock() {
  if (!reader_) return;
  currentReader() = nullptr;
  s_.releaseReader(reader_);
  s_.defsMu.unlock_shared();
}

namespace {
std::mutex gPreparedMu;
std::set<std::string> gPrepared;
}  // namespace

void notePrepared(const std::string& sql) {
  std::lock_guard<std::mutex> g(gPreparedMu);
  // Search statements vary with their criteria; a bounded sample is enough to check plans.
  if (gPrepared.size() < 512) gPrepared.insert(sql);
}

namespace {
std::atomic<int64_t> g_reprepares{0};
}  // namespace

void noteReprepared(int times) { g_reprepares += times; }
int64_t repreparedStatements() { return g_reprepares; }

void forgetPreparedStatements() {
  std::lock_guard<std::mutex> g(gPreparedMu);
  gPrepared.clear();
}

std::vector<std::string> preparedStatements() {
  std::lock_guard<std::mutex> g(gPreparedMu);
  return std::vector<std::string>(gPrepared.begin(), gPrepared.end());
}

bool VeltroyStore::execSql(const char* sql) {
  return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

static uint64_t freshToken() {
  std::random_device rd;
  uint64_t t = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  t ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return t ? t : 1;
}

// Two processes on one database would hand out the same ids from their own counters and
// overwrite each other's rows, so the store belongs to one process: an exclusive lock on
// "<database>.lock", held while the store is open.
bool VeltroyStore::lockFile(const std::string& path) {
  std::string name = path + ".lock";
  lockFd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    fprintf(stderr, "presenter: cannot open the lock file %s: %s\n", name.c_str(), strerror(errno));
    return false;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    lockFd = -1;
    if (e == EWOULDBLOCK)
      fprintf(stderr, "presenter: the database %s is in use by another process\n", path.c_str());
    else
      fprintf(stderr, "presenter: cannot lock %s: %s\n", name.c_str(), strerror(e));
    return false;
  }
  return true;
}

// The pages SQLite caches come from one bounded pool, set up before SQLite starts (false when it
// had started already, and then from malloc). A cache that fills on a first Browse takes slots
// touched before, where fresh memory cost two page faults of 13-18 µs per page read (the malloc'd
// caches were handed back to the system once bulk work ended); once the pool is nearly used up,
// each connection recycles its own least recently used pages instead of growing.
bool usePagePool() {
  static const bool pooled = [] {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    const size_t slot = (VeltroyStore::kPoolPageBytes + static_cast<size_t>(header) + 15) & ~size_t{15};
    const size_t slots = VeltroyStore::kPagePoolBytes / slot;
    // Lives as long as the process: SQLite keeps using it. Untouched slots cost no memory.
    void* pool = std::malloc(slot * slots);
    if (pool == nullptr) return false;
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool, static_cast<int>(slot), static_cast<int>(slots)) == SQLITE_OK)
      return true;
    std::free(pool);
    return false;
  }();
  return pooled;
}

bool VeltroyStore::open(const std::string& path) {
  if (!lockFile(path)) return false;
  usePagePool();
  if (!connect(path)) {
    close();
    return false;
  }
  tuneConnection(path);
  if (!execSql("BEGIN")) return false;
  bool fresh = true;
  if (!migrateSchema(&fresh)) return abandonOpen();
  if (fresh) seedNewStore();
  if (!catchUpIndexes(fresh)) return abandonOpen();
  if (!execSql("COMMIT")) {
    close();
    return false;
  }
  readCounters();
  loadDefs();
  if (!upgradeLayout()) {
    close();
    return false;
  }
  indexerStop = false;
  indexer = std::thread([this] { runIndexer(); });
  return true;
}

bool VeltroyStore::abandonOpen() {
  execSql("ROLLBACK");
  close();
  return false;
}

bool VeltroyStore::connect(const std::string& path) {
  // The store lock already serialises every use of the connection, so SQLite's own per-call
  // mutex would only add cost.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_busy_timeout(db, kBusyMs);
  addStoreFunctions(db);
  forgetTitles();
  sqlite3_rollback_hook(
      db, [](void* self) { static_cast<VeltroyStore*>(self)->forgetTitles(); }, this);
  // Every deleted object row, however it went (a subtree, a pruned group, a view item), leaves the
  // remembered container rows. Deletes of objects run only in calls under the store lock.
  sqlite3_update_hook(
      db,
      [](void* self, int op, const char*, const char* table, sqlite3_int64 row) {
        if (op == SQLITE_DELETE && std::strcmp(table, "objects") == 0)
          static_cast<VeltroyStore*>(self)->forgetContainer(static_cast<int>(row));
      },
      this);
  dbPath = path;
  return true;
}

void VeltroyStore::tuneConnection(const std::string& path) {
  // A new file gets 8 KB pages: fewer page splits and tree levels per insert than with 4 KB (3% of
  // an insert's instructions), and Browse and Search read as fast. An existing file keeps its size.
  execSql("PRAGMA page_size=8192");
  // Readers on their own connections need the write-ahead log; without it the store still works,
  // one call at a time, and says so.
  {
    Stmt st = q("PRAGMA journal_mode=WAL");
    walMode = st.row() && st.str(0) == "wal";
    if (!walMode)
      fprintf(stderr, "presenter: %s: write-ahead log refused (%s); readers wait for writers\n", path.c_str(),
              sqlite3_errmsg(db));
  }
  if (!execSql("PRAGMA synchronous=NORMAL"))
    fprintf(stderr, "presenter: %s: PRAGMA synchronous failed: %s\n", path.c_str(), sqlite3_errmsg(db));
  // 16 MB of page cache: inserts into a large store ran faster than with 64 MB (fewer fresh pages
  // to fault in), and Browse and Search did not slow down.
  execSql("PRAGMA cache_size=-16384");
  execSql("PRAGMA temp_store=MEMORY");
  // Fewer checkpoints during large scans: a page changed by many commits is copied back once.
  // The log may grow to 64 MB and is cut back to that size after a checkpoint.
  {
    Stmt st = q("PRAGMA page_size");
    const int64_t pageSize = st.row() ? st.i(0) : 0;
    if (pageSize > 0) checkpointPages = static_cast<int>(kCheckpointBytes / pageSize);
  }
  if (walMode)
    sqlite3_wal_hook(db, &VeltroyStore::onWalCommit, this);
  else
    execSql("PRAGMA wal_autocheckpoint=16384");
  fragments.watch(db);
  execSql("PRAGMA journal_size_limit=67108864");
}

bool VeltroyStore::migrateSchema(bool* fresh) {
  bool hadFts = false, hadCounts = false;
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'title_fts'");
    hadFts = st.row();
  }
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'class_counts'");
    hadCounts = st.row();
  }
  for (const char* s : kSchema)
    if (!execSql(s)) return false;
  // Of this layout's table only: an older one keeps its own unique oid until it is rebuilt.
  {
    Stmt st = q("SELECT \"notnull\" FROM pragma_table_info('objects') WHERE name = 'oid'");
    if (st.row() && st.i(0) == 0 && !execSql(kOidIndex)) return false;
  }
  bool hadDates = false;
  {
    Stmt st = q("SELECT 1 FROM pragma_table_info('objects') WHERE name = 'sort_date'");
    hadDates = st.row();
  }
  if (!hadDates && !execSql("ALTER TABLE objects ADD COLUMN sort_date TEXT")) return false;
  for (const char* s : kDateSchema)
    if (!execSql(s)) return false;
  // A store made before the date column gets it filled once.
  if (!hadDates &&
      (!execSql("INSERT OR IGNORE INTO date_infos SELECT id FROM propinfo WHERE ns = 2 AND name = 'date'") ||
       !execSql("UPDATE objects SET sort_date = " DATE_OF_SET("COALESCE(objects.ref, objects.orid)"))))
    return false;
  {
    Stmt st = q("SELECT v FROM meta WHERE k='suid'");
    *fresh = !st.row();
  }
  // A store of older code queued every new title in fts_pending: from here on the mark (1 in a new
  // store, whose roots come next).
  if (!execSql("INSERT OR IGNORE INTO fts_infos SELECT id FROM propinfo WHERE dtype = 0 AND fc != 0 AND id > 3 "
               "AND ns IN (2, 3)") ||
      !execSql("INSERT OR IGNORE INTO meta(k, v) VALUES('title_mark', (SELECT IFNULL(MAX(orid), 0) + 1 FROM objects))"))
    return false;
  // Counted afresh for a store made before the counts, and after an update of them failed.
  bool recount = !*fresh && !hadCounts;
  {
    Stmt st = q("SELECT 1 FROM meta WHERE k = 'recount_classes'");
    recount = st.row() || recount;
  }
  if (recount && (!execSql("DELETE FROM class_counts") ||
                  !execSql("INSERT INTO class_counts SELECT class, view, COUNT(*) FROM " VELTROY_ALL_OBJECTS_O
                           " GROUP BY class COLLATE NOCASE, view") ||
                  !execSql("DELETE FROM meta WHERE k = 'recount_classes'")))
    return false;
  // A store made before the search indexes gets them filled once.
  if (!*fresh && !hadFts &&
      (!execSql(
           "INSERT INTO title_fts(rowid, title) SELECT orid, title FROM objects WHERE title != '' AND ref IS NULL") ||
       !execSql("INSERT INTO prop_fts(rowid, value, set_id, info) SELECT entry, value, set_id, info FROM props "
                "WHERE value IS NOT NULL AND info IN (SELECT id FROM fts_infos)")))
    return false;
  return true;
}

void VeltroyStore::seedNewStore() {
  const char* nsRows[][2] = {{"", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"},
                             {"dc", "http://purl.org/dc/elements/1.1/"},
                             {"upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"},
                             {"dlna", "urn:schemas-dlna-org:metadata-1-0/"},
                             {"xal", "urn:schemas-vesk-org:metadata-1-0/xal/"}};
  for (int i = 0; i < 5; ++i)
    q("INSERT INTO ns(id, prefix, uri) VALUES(?,?,?)")
        .bind(1, i + 1)
        .bind(2, nsRows[i][0])
        .bind(3, nsRows[i][1])
        .exec();
  for (const BuiltIn& b : kBuiltIns)
    q("INSERT INTO propinfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'',?)")
        .bind(1, b.id)
        .bind(2, b.dtype)
        .bind(3, b.a)
        .bind(4, b.b)
        .bind(5, b.c)
        .bind(6, b.d)
        .bind(7, b.e)
        .bind(8, b.f)
        .bind(9, b.g)
        .bind(10, b.h)
        .bind(11, b.ns)
        .bind(12, b.name)
        .bind(13, b.parent)
        .exec();
  q("INSERT INTO providers(name, type) VALUES('FileProvider', 0)").exec();
  q("INSERT INTO meta VALUES('suid', 0)").exec();
  q("INSERT INTO meta VALUES('uid', 1000)").exec();
  q("INSERT INTO meta VALUES('token', ?)").bind(1, static_cast<int64_t>(freshToken())).exec();
  q("INSERT INTO meta VALUES('default_allowed', 0)").exec();
  q("INSERT INTO meta VALUES('layout', ?)").bind(1, kLayout).exec();
  // Roots: "0" (root), "1" (folder view) and "U" (upload container).
  q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, "
    "media, path) VALUES(1, '0', 0, 0, 'object.container', 'root', 1, -1, 0, 5, '')")
      .exec();
  q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, "
    "media, path) VALUES(2, '1', 1, 0, 'object.container', 'Folders', 1, -1, 0, 5, "
    "'/1/')")
      .exec();
  q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, "
    "media, path) VALUES(3, 'U', 1, 0, 'object.container', 'Upload', 0, -1, 0, 5, "
    "'/1/')")
      .exec();
  q("UPDATE objects SET child_count = 2 WHERE orid = 1").exec();
  q("INSERT INTO class_counts VALUES('object.container', 0, 3)").exec();
}

bool VeltroyStore::catchUpIndexes(bool fresh) {
  {
    Stmt st = q("SELECT v FROM meta WHERE k = 'next_entry'");
    if (st.row()) nextEntry = st.i64(0);
  }
  // A store of older code queued every new entry in prop_pending: from here on the mark.
  if (!execSql("INSERT OR IGNORE INTO meta(k, v) VALUES('fts_mark', "
               "COALESCE((SELECT v FROM meta WHERE k = 'next_entry'), 1))"))
    return false;
  // What the process before left unindexed (it ended between an insert and its indexing): into
  // the indexes now.
  return fresh || flushFts();
}

void VeltroyStore::readCounters() {
  Stmt st = q("SELECT k, v FROM meta");
  while (st.row()) {
    std::string k = st.str(0);
    if (k == "suid")
      suid = st.i(1);
    else if (k == "uid")
      nextUid = st.i(1);
    else if (k == "token")
      resetToken = static_cast<uint64_t>(st.i64(1));
  }
}

// The rendered bodies older layouts kept beside the rows, gone: every answer renders from the
// rows. Their pages are given back after the upgrade's commit (see upgradeLayout).
bool VeltroyStore::dropBodies() {
  return execSql("DROP TABLE IF EXISTS bodies") && execSql("DROP TABLE IF EXISTS bodies_pending");
}

// The objects table made again in this layout's form, inside the caller's transaction: the
// triggers go first (a rename checks every trigger naming the table) and come back with the
// indexes from the schema.
bool VeltroyStore::rebuildObjects() {
  std::vector<std::string> triggers;
  {
    Stmt st = q("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (st.row()) triggers.push_back(st.str(0));
    if (!st.finished()) return false;
  }
  for (const std::string& t : triggers)
    if (!execSql(("DROP TRIGGER \"" + t + "\"").c_str())) return false;
  if (!execSql("DROP TABLE IF EXISTS objects_next") || !execSql("CREATE TABLE objects_next" VELTROY_OBJECTS_COLUMNS) ||
      !execSql("INSERT INTO objects_next SELECT o.orid, CASE WHEN o.ref IS NOT NULL AND IFNULL(p.view, 0) != 0 AND "
               "o.oid = p.oid || '_' || o.ref THEN NULL ELSE o.oid END, o.parent, o.kind, o.class, o.title, "
               "o.restricted, o.res, o.folder, o.category, o.cat_text, o.ref, o.child_count, o.update_id, o.media, "
               "o.skeleton, o.view, o.path, o.scanned, o.flag, o.sort_date FROM objects o LEFT JOIN objects p ON "
               "p.orid = o.parent ORDER BY o.orid") ||
      !execSql("DROP TABLE objects") || !execSql("ALTER TABLE objects_next RENAME TO objects") || !execSql(kOidIndex))
    return false;
  for (const char* s : kSchema)
    if (!execSql(s)) return false;
  for (const char* s : kDateSchema)
    if (!execSql(s)) return false;
  return true;
}

bool VeltroyStore::movePropRows() {
  bool table = false;
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'props' AND type = 'table'");
    table = st.row();
  }
  if (!table) return true;
  if (!execSql(kPropRowsTable)) return false;
  std::vector<std::string> texts;
  {
    Stmt st = q("SELECT DISTINCT value FROM props WHERE info IN (?1, ?2) AND value IS NOT NULL");
    st.bind(1, kClassInfo).bind(2, kProtocolInfoInfo);
    while (st.row()) texts.push_back(st.str(0));
    if (!st.finished()) return false;
  }
  std::string key;
  for (const std::string& t : texts)  // one with a NUL byte stays in its rows (no writer makes one)
    if (t.find('\0') == std::string::npos && !textKey(kClassInfo, t.c_str(), &key)) return false;
  const std::string kept = std::to_string(kClassInfo) + ", " + std::to_string(kProtocolInfoInfo);
  return execSql(("INSERT INTO prop_rows(set_id, entry, info, parent, attr, res, value) SELECT set_id, entry, info, "
                  "parent, attr, NULLIF(res, -1), CASE WHEN info IN (" +
                  kept +
                  ") THEN IFNULL((SELECT t.key FROM prop_texts t WHERE t.value = props.value), value) ELSE value "
                  "END FROM props")
                     .c_str()) &&
         execSql("DROP TABLE props") && execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
}

// Layout 9's view, which stands in the way of the props table (without it the name is the table's,
// which cannot be dropped).
bool VeltroyStore::dropPropsView() {
  bool view = false;
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'props' AND type = 'view'");
    view = st.row();
  }
  return !view || execSql("DROP VIEW props");
}

void splitResPath(const char* path, std::string* dir, std::string* name) {
  const char* slash = strrchr(path, '/');
  const size_t cut = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  dir->assign(path, cut);
  name->assign(path + cut);
}

int64_t VeltroyStore::dirId(const std::string& dir, bool make) {
  auto it = dirIds.find(dir);
  if (it != dirIds.end()) return it->second;
  int64_t id = 0;
  {
    Stmt st = q("SELECT id FROM res_dirs WHERE path = ?");
    st.bind(1, dir);
    if (st.row()) id = st.i64(0);
  }
  if (id == 0 && make) {
    if (!q("INSERT INTO res_dirs(path) VALUES(?)").bind(1, dir).exec()) return 0;
    id = sqlite3_last_insert_rowid(db);
  }
  if (id > 0) dirIds.emplace(dir, id);
  return id;
}

bool VeltroyStore::moveResRows() {
  bool table = false;
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'res' AND type = 'table'");
    table = st.row();
  }
  if (!table) return true;
  if (!execSql("INSERT INTO res_rows(id, provider, prim, parent, type, folder, url) SELECT id, provider, prim, "
               "parent, type, folder, url FROM res"))
    return false;
  {
    Stmt st = q("SELECT id, path FROM res WHERE path IS NOT NULL");
    std::string dir, name;
    while (st.row()) {
      splitResPath(st.t(1), &dir, &name);
      const int64_t d = dirId(dir, true);
      if (d <= 0 ||
          !q("UPDATE res_rows SET dir = ?, name = ? WHERE id = ?").bind(1, d).bind(2, name).bind(3, st.i(0)).exec())
        return false;
    }
    if (!st.finished()) return false;
  }
  return execSql("DROP TABLE res") && execSql(kResView) &&
         execSql("CREATE INDEX IF NOT EXISTS res_parent ON res_rows(parent) WHERE parent >= 0");
}

bool VeltroyStore::rebuildSearchIndexes() {
  return execSql("CREATE TEMP TABLE fts_copy AS SELECT rowid AS id, title FROM title_fts") &&
         execSql("DROP TABLE title_fts") && execSql(kTitleFts) &&
         execSql("INSERT INTO title_fts(rowid, title) SELECT id, title FROM temp.fts_copy") &&
         execSql("DROP TABLE temp.fts_copy") &&
         execSql("CREATE TEMP TABLE fts_copy AS SELECT rowid AS id, value, set_id, info FROM prop_fts") &&
         execSql("DROP TABLE prop_fts") && execSql(kPropFts) &&
         execSql(
             "INSERT INTO prop_fts(rowid, value, set_id, info) SELECT id, value, set_id, info FROM temp.fts_copy") &&
         execSql("DROP TABLE temp.fts_copy") &&
         execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
}

// A store of an older layout is brought to this one once, at open: its users' next Browse must
// find what this code reads. A new store is of this layout from the start.
bool VeltroyStore::upgradeLayout() {
  int layout = 1;
  {
    Stmt st = q("SELECT v FROM meta WHERE k = 'layout'");
    if (st.row()) layout = st.i(0);
  }
  if (layout >= kLayout) return true;
  if (!execSql("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  // Layout 4: view items leave the title index, and the date and class indexes keep only the
  // objects outside the views. The rows and their ids stay as they are.
  if (ok && layout < 4)
    ok = execSql("DELETE FROM title_fts WHERE rowid IN (SELECT orid FROM objects WHERE ref IS NOT NULL)") &&
         execSql("DELETE FROM fts_pending WHERE orid IN (SELECT orid FROM objects WHERE ref IS NOT NULL)") &&
         execSql("DROP INDEX IF EXISTS " VELTROY_DATE_INDEX) &&
         execSql("CREATE INDEX " VELTROY_DATE_INDEX " ON objects(sort_date, orid) WHERE view = 0") &&
         execSql("DROP INDEX IF EXISTS obj_class_view") &&
         execSql("CREATE INDEX obj_class_view ON objects(class COLLATE NOCASE, view) WHERE view = 0");
  // Layout 5: view items keep no class of their own (they show their object's); counted again,
  // and the store compacted at the next pause so that the room they took is given back.
  if (ok && layout < 5)
    ok = execSql("UPDATE objects SET class = '' WHERE ref IS NOT NULL AND class IS NOT ''") &&
         execSql("DELETE FROM class_counts") &&
         execSql(
             "INSERT INTO class_counts SELECT class, view, COUNT(*) FROM objects GROUP BY class COLLATE NOCASE, "
             "view") &&
         execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
  // Layout 6 packed the bodies, which layout 10 drops.
  // Layout 7: view items keep no path and leave the path index (a Search inside a view reaches
  // them through their containers), and those inside the views no copy of their object's date;
  // the room they took is given back at the next pause.
  if (ok && layout < 7)
    ok = execSql("DROP INDEX IF EXISTS obj_path") &&
         execSql("UPDATE objects SET path = NULL WHERE ref IS NOT NULL AND path IS NOT NULL") &&
         execSql("CREATE INDEX obj_path ON objects(path) WHERE path IS NOT NULL") &&
         execSql(
             "UPDATE objects SET sort_date = NULL WHERE ref IS NOT NULL AND sort_date IS NOT NULL AND NOT "
             "(" VELTROY_DATE_COPY_KEPT ")") &&
         execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
  // Layout 8: view items inside the views whose id is the derived one keep none, and the table
  // is made again without the unique oid column (the partial index in its place); every row id
  // stays. The room is given back at the next pause.
  if (ok && layout < 8)
    ok = rebuildObjects() && execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
  // Layout 9: property rows move to prop_rows with the values kept once (class, protocolInfo) as
  // keys, read through the props view; the search indexes are made again without their per-row
  // sizes, with the same rows. The room given back at the next pause.
  if (ok && layout < 9) ok = movePropRows() && moveResRows() && rebuildSearchIndexes();
  // Layout 10: view items whose id is derived move to view_items with their row ids, each object's
  // property rows become one record (packPropRows), read through the props table in place of
  // layout 9's view (the ids, values and order of the rows stay), and no rendered bodies are kept.
  // The store is noted as not compacted, so that the next pause compacts it when the compaction
  // below does not happen.
  if (ok && layout < 10)
    ok = moveViewItems() && packPropRows() && dropPropsView() && dropBodies() &&
         execSql("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', 0)");
  ok = ok && q("INSERT OR REPLACE INTO meta(k, v) VALUES('layout', ?)").bind(1, kLayout).exec() && execSql("COMMIT");
  // What the steps left free is given back at once, in a transaction of its own. When it fails (a
  // full disk, the process killed) the store is whole and upgraded, only larger. Row ids are kept:
  // every table with them has an INTEGER PRIMARY KEY.
  if (ok) {
    compact();
    return true;
  }
  fprintf(stderr, "presenter: %s: the store could not be brought to layout %d: %s\n", dbPath.c_str(), kLayout,
          sqlite3_errmsg(db));
  execSql("ROLLBACK");
  return false;
}

bool VeltroyStore::storeViewItem(int orid) {
  // Counted as the row leaves view_items (vi_cc_del) and again as it comes to objects.
  if (!q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, cat_text, ref, media, "
         "view) SELECT v.orid, (SELECT c.oid FROM objects c WHERE c.orid = v.parent) || '_' || v.ref, v.parent, "
         "v.kind, '', v.title, 1, -1, v.category, v.cat_text, v.ref, v.media, 1 FROM view_items v WHERE v.orid = ?")
           .bind(1, orid)
           .exec())
    return false;
  if (sqlite3_changes(db) == 0) return true;
  if (!q("DELETE FROM view_items WHERE orid = ?").bind(1, orid).exec()) return false;
  countClass("", 1, inTxn);
  return true;
}

bool VeltroyStore::moveViewItems() {
  // Deleting them from objects ran the count trigger for each: the classes are counted again.
  return execSql(
             "INSERT INTO view_items(orid, parent, kind, title, ref, category, cat_text, media) SELECT orid, parent, "
             "kind, IFNULL(title, ''), ref, category, cat_text, media FROM objects WHERE ref IS NOT NULL AND oid IS "
             "NULL ORDER BY orid") &&
         execSql("DELETE FROM objects WHERE ref IS NOT NULL AND oid IS NULL") && execSql("DELETE FROM class_counts") &&
         execSql("INSERT INTO class_counts SELECT class, view, COUNT(*) FROM " VELTROY_ALL_OBJECTS_O
                 " GROUP BY class COLLATE NOCASE, view");
}

namespace {
thread_local int64_t tRowsIndexed = 0;
}  // namespace

int64_t VeltroyStore::rowsIndexedByThisThread() { return tRowsIndexed; }

// CROSS JOIN keeps the queue as the outer loop: without statistics the planner would walk the
// large table instead.
bool VeltroyStore::flushFts(int batch, bool* complete) {
  // Counts the rows the INSERT just run wrote into an index.
  auto counted = [this] {
    tRowsIndexed += sqlite3_changes(db);
    return true;
  };
  int64_t mark = 1, titleMark = 1;
  {
    Stmt st = q("SELECT (SELECT v FROM meta WHERE k = 'fts_mark'), (SELECT v FROM meta WHERE k = 'title_mark')");
    if (st.row()) {
      mark = st.i64(0);
      titleMark = st.i64(1);
    }
  }
  // The first queued row of each kind that this batch leaves (no limit without a batch).
  int64_t nextTitle = INT64_MAX, nextChange = INT64_MAX, next = std::max(mark, nextEntry), nextObject = INT64_MAX;
  bool partial = false;
  auto cut = [&](Stmt st, int64_t& at) {
    if (batch > 0 && st.bind(1, batch).row()) {
      at = std::min(at, st.i64(0));
      partial = true;
    }
  };
  cut(q("SELECT orid FROM fts_pending f ORDER BY orid LIMIT 1 OFFSET ?1"), nextTitle);
  cut(q("SELECT entry FROM prop_pending f ORDER BY entry LIMIT 1 OFFSET ?1"), nextChange);
  if (batch > 0) {
    Stmt st = q("SELECT base FROM entry_sets WHERE base >= ?1 ORDER BY base LIMIT 1 OFFSET ?2");
    if (st.bind(1, mark).bind(2, batch).row() && st.i64(0) < next) {
      next = st.i64(0);
      partial = true;
    }
    Stmt o = q("SELECT orid FROM objects WHERE orid >= ?1 ORDER BY orid LIMIT 1 OFFSET ?2");
    if (o.bind(1, titleMark).bind(2, batch).row()) {
      nextObject = o.i64(0);
      partial = true;
    }
  }
  if (nextObject == INT64_MAX) {
    Stmt st = q("SELECT IFNULL(MAX(orid), 0) + 1 FROM objects");
    nextObject = st.row() ? std::max(titleMark, st.i64(0)) : titleMark;
  }
  // Changed titles of indexed objects (below the title mark), and changed values of entries below
  // the mark. A title changed above the title mark is indexed with the new objects.
  bool ok = q("INSERT INTO title_fts(rowid, title) SELECT o.orid, o.title FROM fts_pending f "
              "CROSS JOIN objects o ON o.orid = f.orid WHERE f.orid < ?1 AND f.orid < ?2 AND o.ref IS NULL")
                .bind(1, nextTitle)
                .bind(2, titleMark)
                .exec() &&
            counted() &&
            q("DELETE FROM fts_pending WHERE (orid < ?1 AND orid < ?2) OR (orid >= ?2 AND orid < ?3)")
                .bind(1, nextTitle)
                .bind(2, titleMark)
                .bind(3, nextObject)
                .exec() &&
            q("INSERT INTO prop_fts(rowid, value, set_id, info) SELECT p.entry, p.value, p.set_id, p.info "
              "FROM prop_pending f CROSS JOIN props p ON p.set_id = f.set_id AND p.entry = f.entry "
              "WHERE f.entry < ?1 AND f.entry < ?2")
                .bind(1, mark)
                .bind(2, nextChange)
                .exec() &&
            counted() && q("DELETE FROM prop_pending WHERE entry < ?1").bind(1, nextChange).exec();
  // New objects, with their current titles. Older code, which knows no title mark, may have indexed
  // some of them itself: those go first (as a rule there are none, found with one seek).
  if (ok && nextObject > titleMark)
    ok = q("DELETE FROM title_fts WHERE rowid >= ?1 AND rowid < ?2").bind(1, titleMark).bind(2, nextObject).exec() &&
         q("INSERT INTO title_fts(rowid, title) SELECT orid, title FROM objects WHERE orid >= ?1 AND orid < ?2 "
           "AND title != '' AND ref IS NULL")
             .bind(1, titleMark)
             .bind(2, nextObject)
             .exec() &&
         counted() && q("UPDATE meta SET v = ?1 WHERE k = 'title_mark'").bind(1, nextObject).exec();
  // New entries, with their current values: those of the sets of the entry runs handed out since
  // the mark. Older code, which knows no mark, may have indexed some of them itself: those go
  // first (as a rule there are none, found with one seek).
  if (ok && next > mark)
    ok = q("DELETE FROM prop_fts WHERE rowid >= ?1 AND rowid < ?2").bind(1, mark).bind(2, next).exec() &&
         q("INSERT INTO prop_fts(rowid, value, set_id, info) SELECT p.entry, p.value, p.set_id, p.info "
           "FROM (SELECT DISTINCT set_id FROM entry_sets WHERE base >= ?1 AND base < ?2) f CROSS JOIN props p "
           "ON p.set_id = f.set_id AND p.entry >= ?1 AND p.entry < ?2 "
           "WHERE p.value IS NOT NULL AND p.info IN (SELECT id FROM fts_infos)")
             .bind(1, mark)
             .bind(2, next)
             .exec() &&
         counted() && q("INSERT OR REPLACE INTO meta(k, v) VALUES('fts_mark', ?)").bind(1, next).exec();
  // A failed batch is rolled back with its statement or transaction: it stays queued.
  if (!ok) ftsQueued = true;
  if (complete) *complete = ok && !partial;
  return ok;
}

bool VeltroyStore::indexQueued(int batch) {
  if (!ftsQueued) return true;
  // Inside the open transaction the rows are indexed for this connection; ftsQueued stays until a
  // commit that indexes (publishOpenTransaction).
  if (inTxn) return flushFts(batch);
  if (!execSql("BEGIN IMMEDIATE")) return false;
  bool indexed = false;
  if (flushFts(batch, &indexed)) {
    // The transaction wrote the search indexes only: the rendered objects kept stay valid.
    fragments.spareCommits(true);
    const bool committed = execSql("COMMIT");
    fragments.spareCommits(false);
    if (committed) {
      if (indexed) noteIndexed();
      return true;
    }
  }
  execSql("ROLLBACK");
  ftsQueued = true;
  return false;
}

bool VeltroyStore::indexInOpenTransaction(int batch) {
  bool complete = false;
  if (!flushFts(batch, &complete)) return false;
  if (complete) {
    indexedOpenChanges = sqlite3_total_changes64(db);
    indexedOpen = true;
  }
  return true;
}

void VeltroyStore::markQueued() {
  if (ftsQueued.exchange(true)) return;
  std::lock_guard<std::mutex> g(indexerMu);
  indexerCv.notify_all();
}

void VeltroyStore::noteQueued() {
  if (ftsQueued) return;
  sqlite3_int64 n = sqlite3_total_changes64(db);
  if (n == changesChecked) return;
  // The triggers of changed titles and values queue them; new entries and the objects AddObj makes
  // say so themselves, other new objects are above the title mark.
  Stmt st =
      q("SELECT EXISTS (SELECT 1 FROM fts_pending f) OR EXISTS (SELECT 1 FROM prop_pending f) OR "
        "EXISTS (SELECT 1 FROM objects WHERE orid >= (SELECT v FROM meta WHERE k = 'title_mark'))");
  if (!st.row()) return;
  if (st.i(0) == 0) {
    changesChecked = n;
    return;
  }
  markQueued();
}

// Indexing holds the writer (some 20 µs an item), so it waits until no write call has come for
// kIndexIdleNs, then goes on in batches while nobody waits for the lock. A Search does not wait
// for this pass: it reads what is still queued row by row.
void VeltroyStore::runIndexer() {
  sqlite3* ckpt = nullptr;
  bool goingOn = false;  // the last batch left more: no pause before the next
  bool indexedSinceRelease = false;
  std::unique_lock<std::mutex> g(indexerMu);
  while (!indexerStop) {
    if (checkpointWanted) {
      checkpointWanted = false;
      g.unlock();
      checkpointOn(ckpt);
      g.lock();
      continue;
    }
    if (!ftsQueued || indexedOpen) {
      // All indexed: after bulk work, once writes have paused a while, the caches go back.
      const int64_t quiet = steadyNs() - lastWriteNs;
      if (indexedSinceRelease && quiet >= kReleaseQuietNs) {
        indexedSinceRelease = false;
        g.unlock();
        releaseIdleMemory();
        g.lock();
      } else if (indexedSinceRelease) {
        indexerCv.wait_for(g, std::chrono::nanoseconds(kReleaseQuietNs - quiet));
      } else {
        indexerCv.wait(g);
      }
      continue;
    }
    int64_t idle = steadyNs() - lastWriteNs;
    if (!goingOn && idle < kIndexIdleNs) {
      indexerCv.wait_for(g, std::chrono::nanoseconds(kIndexIdleNs - idle));
      continue;
    }
    g.unlock();
    bool done = false;
    if (writersWaiting == 0 && mu.try_lock()) {
      Lock l(*this, std::adopt_lock);
      if (db && inTxn) {
        l.scoped();  // index rows change no object a Browse shows
        done = indexInOpenTransaction(kIndexBatch);
      } else if (db) {
        done = indexQueued(kIndexBatch);
      }
    }
    indexedSinceRelease = indexedSinceRelease || done;
    goingOn = done && ftsQueued && !indexedOpen;
    g.lock();
    if (!done && !indexerStop && !checkpointWanted) indexerCv.wait_for(g, std::chrono::nanoseconds(kIndexIdleNs));
  }
  g.unlock();
  sqlite3_close(ckpt);  // before the writer's close, which then checkpoints the rest and removes the log
}

void VeltroyStore::releaseIdleMemory() {
  if (writersWaiting == 0 && mu.try_lock()) {  // a writer that comes keeps its cache
    Lock l(*this, std::adopt_lock);
    if (db) {
      truncateLog();
      sqlite3_db_release_memory(db);
    }
  }
  {
    std::lock_guard<std::mutex> g(readersMu);
    for (Reader* r : idleReaders) sqlite3_db_release_memory(r->db);
  }
  malloc_trim(0);
  ++memoryReleases;
}

// A scan fills the B-trees in the order the file system lists the files, not in key order, and
// leaves their pages about two thirds full: written again in key order the store takes a tenth
// less room. Done once the store has doubled since it was last compacted, with writes paused (a
// few ms a megabyte), so that the work stays a fraction of what the growth cost. Outside a
// transaction.
bool VeltroyStore::compactIfGrown() {
  int64_t pages = 0, compacted = 0;
  {
    Stmt st =
        q("SELECT (SELECT page_count FROM pragma_page_count), "
          "IFNULL((SELECT v FROM meta WHERE k = 'compacted_pages'), 0)");
    if (!st.row()) return false;
    pages = st.i64(0);
    compacted = st.i64(1);
  }
  if (pages < kCompactMinPages || pages < 2 * compacted) return true;
  return compact();
}

bool VeltroyStore::compact() {
  // The copy is built in a file, not in memory: it is as large as the store.
  execSql("PRAGMA temp_store=FILE");
  const bool ok = execSql("VACUUM");
  execSql("PRAGMA temp_store=MEMORY");
  if (!ok) {
    fprintf(stderr, "presenter: %s: the store could not be compacted: %s\n", dbPath.c_str(), sqlite3_errmsg(db));
    return false;
  }
  ++compactions;
  return q("INSERT OR REPLACE INTO meta(k, v) VALUES('compacted_pages', (SELECT page_count FROM pragma_page_count))")
      .exec();
}

bool VeltroyStore::truncateLog() {
  if (!walMode) return true;
  const bool open = inTxn;
  if (open) {
    saveCounters();
    if (!execSql("COMMIT")) return false;
  }
  compactIfGrown();
  sqlite3_busy_timeout(db, kRestartWaitMs);
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyMs);
  if (open) {
    if (!execSql("BEGIN IMMEDIATE")) inTxn = false;
    txnChangesMark = sqlite3_total_changes64(db);
    notePublished();
  }
  return rc == SQLITE_OK && inTxn == open;
}

// After every commit of the writer (SQLite's WAL hook): `pages` is the length of the log.
int VeltroyStore::onWalCommit(void* self, sqlite3* conn, const char* name, int pages) {
  auto* s = static_cast<VeltroyStore*>(self);
  if (pages >= 2 * s->checkpointPages) {
    // The log starts over only at a write that finds it all copied back and no reader in it, which
    // readers that keep coming never leave: beside eight of them it grew past 250 MB, and every
    // page any connection read was looked up in all of it. Here the writer copies what is left and
    // waits (a few ms, one read) until every reader reads the file alone; its next commit then
    // writes the log from the start. A long read that holds its old view makes it give up.
    sqlite3_busy_timeout(conn, kRestartWaitMs);
    sqlite3_wal_checkpoint_v2(conn, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(conn, kBusyMs);
  } else if (pages >= s->checkpointPages) {
    std::lock_guard<std::mutex> g(s->indexerMu);
    s->checkpointWanted = true;
    s->indexerCv.notify_all();
  }
  return SQLITE_OK;
}

void VeltroyStore::checkpointOn(sqlite3*& conn) { checkpointPassive(dbPath, conn); }

bool checkpointPassive(const std::string& path, sqlite3*& conn) {
  if (!conn) {
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(conn);
      conn = nullptr;
      return false;
    }
    // A connection learns that the file is in WAL mode from its header, at its first read; until
    // then a checkpoint asked of it does nothing and says it succeeded. The log of a whole scan
    // was never copied back so: every page of the store was read from a log of 200 MB.
    if (sqlite3_exec(conn, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(conn);
      conn = nullptr;
      return false;
    }
  }
  // Passive: copies what no reader still needs and never waits for the writer or the readers.
  return sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

void VeltroyStore::stopIndexer() {
  if (!indexer.joinable()) return;
  {
    std::lock_guard<std::mutex> g(indexerMu);
    indexerStop = true;
  }
  indexerCv.notify_all();
  indexer.join();
}

void VeltroyStore::titleWritten(int orid) {
  if (containerRows.count(orid)) return forgetTitles();
  if (titleHits.empty()) return;
  Stmt st = q("SELECT kind FROM objects WHERE orid = ?");
  st.bind(1, orid);
  if (!st.row() || st.i(0) == 0) forgetTitles();
}

void VeltroyStore::rememberContainer(int orid, int parent, std::string oid, std::string title) {
  if (currentReader()) return;  // a reader's snapshot is not the writer's
  if (containerRows.size() >= kMaxContainerRows && !containerRows.count(orid)) {
    containerRows.clear();
    containerOrids.clear();
  }
  auto same = containerOrids.find(oid);
  if (same != containerOrids.end() && same->second != orid) containerRows.erase(same->second);
  ContainerRow& row = containerRows[orid];
  if (!row.oid.empty() && row.oid != oid) containerOrids.erase(row.oid);
  containerOrids[oid] = orid;
  row.parent = parent;
  row.oid = std::move(oid);
  row.title = std::move(title);
}

void VeltroyStore::forgetContainer(int orid) {
  auto it = containerRows.find(orid);
  if (it == containerRows.end()) return;
  containerOrids.erase(it->second.oid);
  containerRows.erase(it);
}

void VeltroyStore::close() {
  forgetTitles();
  stopIndexer();
  closeReaders();
  if (lockFd >= 0 && !db) {
    ::close(lockFd);
    lockFd = -1;
  }
  if (!db) return;
  flushTouch();
  if (inTxn) {
    saveCounters();
    flushFts();
    execSql("COMMIT");
    inTxn = false;
    notePublished();
  } else {
    indexQueued();
  }
  compactIfGrown();
  for (auto& kv : cache) sqlite3_finalize(kv.second);
  cache.clear();
  sqlite3_close(db);
  db = nullptr;
  if (lockFd >= 0) ::close(lockFd);
  lockFd = -1;
}

void VeltroyStore::loadDefs() {
  std::unique_lock<std::shared_mutex> d(defsMu);  // readers use the caches
  nss.clear();
  infos.clear();
  provs.clear();
  {
    Stmt st = q("SELECT id, prefix, uri FROM ns ORDER BY id");
    while (st.row()) nss[st.i(0)] = NsDef{st.i(0), st.str(1), st.str(2)};
  }
  {
    Stmt st =
        q("SELECT id, dtype, fa, fb, fc, fd, fe, ff, fg, fh, ns, name, def, parent "
          "FROM propinfo");
    while (st.row()) {
      InfoDef d;
      d.id = st.i(0);
      d.dataType = st.i(1);
      for (int k = 0; k < 8; ++k) d.flags[k] = st.i(2 + k);
      d.ns = st.i(10);
      d.name = st.str(11);
      d.def = st.str(12);
      d.parent = st.i(13);
      auto n = nss.find(d.ns);
      d.qname = (n == nss.end() || n->second.prefix.empty()) ? d.name : n->second.prefix + ":" + d.name;
      appendEntityEscaped(d.qnameText, d.qname.data(), d.qname.size());
      infos[d.id] = d;
    }
  }
  // The definitions whose new rows go to the search index or change the sort date, as the
  // definition triggers keep them; the inserting code looks them up for every row.
  ftsInfoIds.clear();
  dateInfoIds.clear();
  {
    Stmt st = q("SELECT id FROM fts_infos ORDER BY id");
    while (st.row()) ftsInfoIds.push_back(st.i(0));
  }
  {
    Stmt st = q("SELECT id FROM date_infos ORDER BY id");
    while (st.row()) dateInfoIds.push_back(st.i(0));
  }
  {
    Stmt st = q("SELECT id, name, type FROM providers");
    while (st.row()) provs[st.i(0)] = ProvDef{st.i(0), st.i(2), st.str(1)};
  }
  for (auto& kv : provs)
    if (kv.second.name == "FileProvider") v->fileProviderId = kv.first;
}

// Search and sort name of a definition: "dc:title", "res@size", "res@xal:width",
// "upnp:albumArtURI@dlna:profileID".
static std::string searchName(const std::map<int, InfoDef>& infos, const InfoDef& d) {
  if (d.flag('B') && d.parent > 1) {
    auto p = infos.find(d.parent);
    if (p != infos.end()) return p->second.qname + "@" + d.qname;
  }
  return d.qname;
}

std::vector<int> VeltroyStore::infoIdsByQName(const std::string& qname) const {
  std::vector<int> ids;
  for (auto& kv : infos)
    if (searchName(infos, kv.second) == qname) ids.push_back(kv.first);
  return ids;
}

int VeltroyStore::touch() {
  ++suid;
  countersDirty = true;
  if (!inTxn) saveCounters();
  return suid;
}

void VeltroyStore::touchContainer(int orid, int delta, int child) {
  int id = touch();
  // A count still waiting for the same row will write this update id, not its older one. It stays
  // waiting: a savepoint rolled back after this update leaves it as it was.
  for (PendingTouch& p : pendingTouches)
    if (p.orid == orid) p.updateId = id;
  q("UPDATE objects SET child_count = child_count + ?, update_id = ? WHERE orid = ?")
      .bind(1, delta)
      .bind(2, id)
      .bind(3, orid)
      .exec();
  noteChildChange(orid, child, id);
}

void VeltroyStore::touchForInsert(int orid, int child) {
  if (!inTxn) {
    touchContainer(orid, 1, child);
    return;
  }
  auto it = std::find_if(pendingTouches.begin(), pendingTouches.end(),
                         [orid](const PendingTouch& p) { return p.orid == orid; });
  if (it == pendingTouches.end()) {
    if (pendingTouches.size() >= kMaxPendingTouches) flushTouch();
    pendingTouches.push_back(PendingTouch{orid, 0, 0});
    it = pendingTouches.end() - 1;
  }
  it->delta++;
  it->updateId = touch();
  noteChildChange(orid, child, it->updateId);
}

void VeltroyStore::noteChildChange(int container, int child, int stamp) {
  std::lock_guard<std::mutex> g(changeMu);
  auto it = childChanges.find(container);
  if (it == childChanges.end()) return;
  ChildChanges& c = it->second;
  c.expect = stamp;
  bool known = std::find(c.moved.begin(), c.moved.end(), child) != c.moved.end();
  if (child <= 0 || (!known && c.moved.size() >= kMaxMovedChildren))
    c.patchable = false;
  else if (!known)
    c.moved.push_back(child);
}

void VeltroyStore::flushTouch() {
  if (pendingTouches.empty()) return;
  std::vector<PendingTouch> pending;
  pending.swap(pendingTouches);
  for (const PendingTouch& p : pending)
    q("UPDATE objects SET child_count = child_count + ?, update_id = ? WHERE orid = ?")
        .bind(1, p.delta)
        .bind(2, p.updateId)
        .bind(3, p.orid)
        .exec();
  pending.clear();
  if (pendingTouches.empty()) pendingTouches.swap(pending);  // keeps its memory
}

void VeltroyStore::countClass(const std::string& cls, int view, bool defer) {
  auto it = std::find_if(pendingClasses.begin(), pendingClasses.end(),
                         [&](const ClassCount& c) { return c.view == view && c.cls == cls; });
  if (it == pendingClasses.end())
    pendingClasses.push_back({cls, view, 1});
  else
    ++it->n;
  if (!defer) flushClassCounts();
}

void VeltroyStore::flushClassCounts() {
  bool failed = false;
  std::string error;
  for (const ClassCount& c : pendingClasses)
    if (!q("INSERT INTO class_counts VALUES(?1, ?2, ?3) ON CONFLICT DO UPDATE SET n = n + ?3")
             .bind(1, c.cls)
             .bind(2, c.view)
             .bind(3, c.n)
             .exec() &&
        !failed) {
      failed = true;
      error = sqlite3_errmsg(db);
    }
  pendingClasses.clear();
  if (!failed) return;
  // The counts no longer hold: Search counts its matches row by row from here on, and the next
  // open counts them afresh.
  if (!classCountsStale.exchange(true))
    fprintf(stderr,
            "presenter: %s: the objects per class could not be counted (%s); they are counted again at the next open\n",
            dbPath.c_str(), error.c_str());
  if (!q("INSERT OR REPLACE INTO meta(k, v) VALUES('recount_classes', 1)").exec())
    fprintf(stderr, "presenter: %s: the recount of the objects per class could not be noted (%s)\n", dbPath.c_str(),
            sqlite3_errmsg(db));
}

void VeltroyStore::saveCounters() {
  flushTouch();  // before every commit: what a reader sees counts every child
  flushClassCounts();
  if (db)
    for (const auto& m : mediaUpdates)
      q("INSERT OR REPLACE INTO meta(k, v) VALUES(?, ?)")
          .bind(1, "media_update_" + std::to_string(m.first))
          .bind(2, m.second)
          .exec();
  mediaUpdates.clear();
  if (!countersDirty || !db) return;
  q("UPDATE meta SET v = ? WHERE k = 'suid'").bind(1, suid).exec();
  q("UPDATE meta SET v = ? WHERE k = 'uid'").bind(1, nextUid).exec();
  q("INSERT OR REPLACE INTO meta(k, v) VALUES('next_entry', ?)").bind(1, nextEntry).exec();
  countersDirty = false;
}

const char kObjRowCols[] =
    "o.orid, o.parent, o.kind, o.restricted, o.res, o.folder, o.category, o.ref, o.child_count, "
    "o.update_id, o.media, o.view, " VELTROY_OID_OF("o") ", p.oid, " VELTROY_CLASS_OF_O
                                                         ", o.title, o.cat_text, o.path, o.oid IS NULL";
const int kObjRowColCount = 19;

void readObjRow(Stmt& st, ObjRow& o) {
  o.orid = st.i(0);
  o.parent = st.i(1);
  o.kind = st.i(2);
  o.restricted = st.i(3);
  o.res = st.isNull(4) ? -1 : st.i(4);
  o.folder = st.i(5);
  o.category = st.i(6);
  o.hasRef = !st.isNull(7);
  o.ref = st.i(7);
  o.childCount = st.i(8);
  o.updateId = st.i(9);
  o.media = st.i(10);
  o.view = st.i(11);
  o.oid = st.str(12);
  o.parentOid = st.str(13);
  o.cls = st.str(14);
  o.title = st.str(15);
  o.catText = st.str(16);
  o.path = st.str(17);
  o.apart = st.i(18) != 0;
}

static const std::string kObjSelect =
    std::string("SELECT ") + kObjRowCols + " FROM objects o LEFT JOIN objects p ON p.orid = o.parent ";

// A view item kept apart, read as its row in objects was.
static const std::string kViewItemSelect =
    std::string("SELECT ") + kObjRowCols + " FROM " VELTROY_VIEW_ITEMS_O " LEFT JOIN objects p ON p.orid = o.parent ";

bool VeltroyStore::readObj(int orid, ObjRow& o) {
  static const std::string sql = kObjSelect + "WHERE o.orid = ?1 UNION ALL " + kViewItemSelect + "WHERE o.orid = ?1";
  Stmt st = q(sql.c_str());
  st.bind(1, orid);
  if (!st.row()) return false;
  readObjRow(st, o);
  return true;
}

bool VeltroyStore::readObjByOid(const char* oid, ObjRow& o) {
  if (!oid) return false;
  {
    static const std::string sql = kObjSelect + "WHERE o.oid = ?";
    Stmt st = q(sql.c_str());
    st.bind(1, oid);
    if (st.row()) {
      readObjRow(st, o);
      return true;
    }
  }
  const int derived = derivedOrid(oid);
  return derived && readObj(derived, o);
}

int VeltroyStore::oridOf(const char* oid) {
  if (!oid) return 0;
  {
    Stmt st = q("SELECT orid FROM objects WHERE oid = ?");
    st.bind(1, oid);
    if (st.row()) return st.i(0);
  }
  return derivedOrid(oid);
}

int VeltroyStore::derivedOrid(const char* oid) {
  int container = 0, ref = 0;
  if (!splitDerivedId(oid, &container, &ref)) return 0;
  Stmt st = q("SELECT orid FROM view_items WHERE ref = ? AND parent = ?");
  st.bind(1, ref).bind(2, container);
  return st.row() ? st.i(0) : 0;
}

// "<container id>_<row>" with the row written as the filing writes it (no sign, no leading
// zero), and a container inside the views (the only place of derived ids): its row id and the row.
bool VeltroyStore::splitDerivedId(const char* oid, int* container, int* ref) {
  const char* us = oid ? strrchr(oid, '_') : nullptr;
  if (!us || us == oid || us[1] < '1' || us[1] > '9' || strlen(us + 1) > 10) return false;
  int64_t n = 0;
  for (const char* d = us + 1; *d; ++d) {
    if (*d < '0' || *d > '9') return false;
    n = n * 10 + (*d - '0');
  }
  if (n > INT32_MAX) return false;
  Stmt st = q("SELECT orid FROM objects WHERE oid = ? AND kind = 0 AND view != 0");
  st.bind(1, std::string(oid, static_cast<size_t>(us - oid)));
  if (!st.row()) return false;
  *container = st.i(0);
  *ref = static_cast<int>(n);
  return true;
}

std::vector<int> VeltroyStore::publishersOf(int resId) {
  std::vector<int> sets;
  Stmt st =
      q("SELECT orid FROM objects WHERE ref IS NULL AND res >= 0 AND (res = ?1 OR res = "
        "(SELECT parent FROM res WHERE id = ?1 AND parent >= 0)) ORDER BY orid");
  st.bind(1, resId);
  while (st.row()) sets.push_back(st.i(0));
  return sets;
}

int viewNumberOf(const char* id) {
  static const struct {
    const char* p;
    int n;
  } kViews[] = {{"I_M", 10}, {"I_C", 11}, {"I_T", 12}, {"I_P", 13}, {"I_F", 14}, {"I_N", 15}, {"I_L", 16}, {"I_E", 17},
                {"I_Z", 19}, {"A_G", 20}, {"A_A", 21}, {"A_F", 22}, {"A_M", 23}, {"A_T", 24}, {"A_L", 25}, {"A_Z", 29},
                {"V_T", 30}, {"V_D", 31}, {"V_F", 32}, {"V_L", 33}, {"V_E", 34}, {"V_Z", 39}};
  if (!id || strlen(id) < 3) return 0;
  for (auto& v : kViews)
    if (strncmp(id, v.p, 3) == 0 && (id[3] == 0 || id[3] == '_')) return v.n;
  return 0;
}

}  // namespace veltroy
