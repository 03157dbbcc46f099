// Inner working of the presenter: the SQLite store, its statement cache, the definition caches
// and the observer registries.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "presenter/Veltroy.h"

namespace veltroy {

// The index of objects in dc:date order (sort_date, orid), which a Search of the whole library
// sorted by date names for the planner.
#define VELTROY_DATE_INDEX "obj_date"
// The first dc:date value of a property set, as a sort would read it.
#define DATE_OF_SET(set) \
  "(SELECT value FROM props WHERE set_id = " set " AND info IN (SELECT id FROM date_infos) ORDER BY entry LIMIT 1)"

// The row of a resource folder's path (res_dirs), inside a statement; null when there is none.
#define RES_DIR(param) "(SELECT id FROM res_dirs WHERE path = " param ")"

// Counts the statements SQLite compiled again on their own (a bound value the plan depends on
// expires a statement at each new binding), for the test that keeps the hot ones free of it.
void noteReprepared(int times);
int64_t repreparedStatements();

// The statements this thread has run (each use of a Stmt counts once however many rows it steps
// through), for the tests that bound what an insert costs.
int64_t& statementsRunByThisThread();

// A cached prepared statement, reset and unbound when the wrapper goes out of scope.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) {
      if (int n = sqlite3_stmt_status(s_, SQLITE_STMTSTATUS_REPREPARE, 1)) noteReprepared(n);
      sqlite3_reset(s_);
      if (clear_) sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  Stmt& bind(int i, int v) {
    sqlite3_bind_int(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const char* v) {
    if (v)
      sqlite3_bind_text(s_, i, v, -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(s_, i);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // The text must stay alive until the statement has run.
  Stmt& bindStatic(int i, const char* v) {
    if (v)
      sqlite3_bind_text(s_, i, v, -1, SQLITE_STATIC);
    else
      sqlite3_bind_null(s_, i);
    return *this;
  }
  bool row() {
    if (rc_ == SQLITE_OK) ++statementsRunByThisThread();
    rc_ = s_ ? sqlite3_step(s_) : SQLITE_MISUSE;
    return rc_ == SQLITE_ROW;
  }
  // After row() has answered false: whether the rows ran out (true) or the step failed.
  bool finished() const { return rc_ == SQLITE_DONE; }
  // Runs a statement that returns no rows; true on success.
  bool exec() {
    if (!s_) return false;
    ++statementsRunByThisThread();
    int rc = sqlite3_step(s_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  int i(int c) { return sqlite3_column_int(s_, c); }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  bool isNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  const char* t(int c) { return reinterpret_cast<const char*>(sqlite3_column_text(s_, c)); }
  std::string str(int c) {
    const char* p = t(c);
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  sqlite3_stmt* raw() { return s_; }
  // For statements whose every parameter is bound on each use: the values need no clearing.
  Stmt& keepBindings() {
    clear_ = false;
    return *this;
  }

 private:
  sqlite3_stmt* s_;
  bool clear_ = true;
  int rc_ = SQLITE_OK;
};

// A resource path as res_rows keeps it: its folder, up to and with the last '/' ("" when it has
// none), and the rest.
void splitResPath(const char* path, std::string* dir, std::string* name);

// The bodies of a page's sets as renderBodies gives them: views, sorted by set, into buffers
// lent from a small pool (Didl.cpp) and given back when this goes.
struct RenderBuffers;
class RenderedBodies {
 public:
  RenderedBodies();
  ~RenderedBodies();
  RenderedBodies(const RenderedBodies&) = delete;
  RenderedBodies& operator=(const RenderedBodies&) = delete;
  std::vector<std::pair<int, std::string_view>> views;

 private:
  friend class VeltroyStore;
  std::unique_ptr<RenderBuffers> buffers_;
};

struct InfoDef {
  int id = 0, dataType = 0, ns = 0, parent = 0;
  int flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::string name, def;
  std::string qname;      // "prefix:name" ("name" in the DIDL-Lite namespace)
  std::string qnameText;  // qname as the Result text carries it, inside the escaped markup
  bool flag(char c) const { return flags[c - 'A'] != 0; }
};

struct NsDef {
  int id;
  std::string prefix, uri;
};

struct ProvDef {
  int id, type;
  std::string name;
};

// Object row fields used while rendering and answering.
struct ObjRow {
  int orid = 0, parent = 0, kind = 0, restricted = 1, res = -1, folder = 0, category = 0;
  int ref = 0, childCount = 0, updateId = 0, media = 4, view = 0;
  std::string oid, parentOid, cls, title, catText, path, refOid;
  bool hasRef = false;
  bool apart = false;  // a view item kept in view_items
};

// A deleted object as its delete notice shows it. The observers run after the delete has been
// committed and without the store lock, so the getters an observer calls (file path, class, ids,
// property values, BrowseMetadata) answer from this snapshot on the notifying thread.
struct DeleteNotice {
  QLMObject* obj = nullptr;  // a copy with the whole property tree
  int parentOrid = 0;
  bool hasPath = false;
  std::string path;  // what GetOldFilepath answered before the delete
};

// The notice being delivered on this thread (null outside a delete notice).
const DeleteNotice* currentNotice();
// The parents of the objects below a container inside the views, bound to its row id and to the
// low and high end of the paths below it: the container and the containers below it (view items
// keep no path, so the range holds none of them).
#define VELTROY_VIEW_SUBTREE "SELECT CAST(? AS INTEGER) UNION ALL SELECT orid FROM objects WHERE path >= ? AND path < ?"
// The notice's object when it is the one asked for by row id or object id, else null.
const DeleteNotice* noticeFor(int orid);
const DeleteNotice* noticeFor(const char* oid);

// The object-row columns every SELECT that fills an ObjRow starts with (o the object, p its
// parent, joined on p.orid = o.parent), and their reader; further columns follow from
// kObjRowColCount on.
extern const char kObjRowCols[];
// An object's class: a view item keeps none of its own ('') and shows its object's.
#define VELTROY_CLASS_OF_O \
  "CASE WHEN o.ref IS NULL THEN o.class ELSE (SELECT rc.class FROM objects rc WHERE rc.orid = o.ref) END"
// An object's sort date: a view item inside the views keeps none of its own (layout 7) and sorts
// by its object's; one filed into a container outside the views keeps a copy, which the folder's
// date index sorts by.
#define VELTROY_DATE_OF_O \
  "CASE WHEN o.ref IS NULL THEN o.sort_date ELSE (SELECT rd.sort_date FROM objects rd WHERE rd.orid = o.ref) END"
// The objects table's columns (layout 8: oid null for a view item whose id is derived).
#define VELTROY_OBJECTS_COLUMNS                                                                         \
  "(orid INTEGER PRIMARY KEY, oid TEXT, parent INT, kind INT, class TEXT, title TEXT, restricted INT, " \
  "res INT, folder INT, category INT, cat_text TEXT, ref INT, child_count INT DEFAULT 0, "              \
  "update_id INT DEFAULT 0, media INT, skeleton INT DEFAULT 0, view INT DEFAULT 0, path TEXT, "         \
  "scanned INT, flag INT, sort_date TEXT)"
// A view item inside the views whose id is derived (its oid null) keeps its row apart, in
// view_items (layout 10): of the objects row it had only the columns that vary (container, title
// in its container's order, object shown, view number, grouping value, media), under the same
// row id, from the same run of row ids as the objects (VELTROY_NEXT_ORID). Its row as the
// objects table kept it, for statements that read both tables as one (alias o).
#define VELTROY_VIEW_ITEM_COLUMNS                                                                        \
  "orid, NULL AS oid, parent, kind, '' AS class, title, 1 AS restricted, -1 AS res, NULL AS folder, "    \
  "category, cat_text, ref, 0 AS child_count, 0 AS update_id, media, 0 AS skeleton, 1 AS view, NULL AS " \
  "path, NULL AS scanned, NULL AS flag, NULL AS sort_date"
#define VELTROY_VIEW_ITEMS_O "(SELECT " VELTROY_VIEW_ITEM_COLUMNS " FROM view_items) o"
// Both tables as one, for statements that read them through a condition pushed into each.
#define VELTROY_ALL_OBJECTS_O                                                                                      \
  "(SELECT orid, oid, parent, kind, class, title, restricted, res, folder, category, cat_text, ref, child_count, " \
  "update_id, media, skeleton, view, path, scanned, flag, sort_date FROM objects UNION ALL "                       \
  "SELECT " VELTROY_VIEW_ITEM_COLUMNS " FROM view_items) o"
// The row id of a new object or view item: above every row of both tables, as SQLite numbers a
// new row of one table, so that row id order stays the order they were made in.
#define VELTROY_NEXT_ORID                                                                               \
  "(SELECT MAX(IFNULL((SELECT MAX(orid) FROM objects), 0), IFNULL((SELECT MAX(orid) FROM view_items), " \
  "0)) + 1)"
// An object's id, of the row `a` names: its stored oid, or a view item's derived one (its
// container's id, "_" and the row it shows) when it keeps none.
#define VELTROY_OID_OF(a) \
  "IFNULL(" a ".oid, (SELECT vc.oid FROM objects vc WHERE vc.orid = " a ".parent) || '_' || " a ".ref)"
// The view items whose copy of their object's date is kept: those in a container outside the views.
#define VELTROY_DATE_COPY_KEPT "IFNULL((SELECT pv.view FROM objects pv WHERE pv.orid = objects.parent), 0) = 0"
extern const int kObjRowColCount;
void readObjRow(Stmt& st, ObjRow& o);

// Sets up the pool SQLite's page caches take their pages from, once, before SQLite starts; whether
// it is in use.
bool usePagePool();

// A passive checkpoint of the store at `path` on `conn`, opened on first use and kept by the
// caller (closed with sqlite3_close); false when it could not run.
bool checkpointPassive(const std::string& path, sqlite3*& conn);

// Every SQL text the store has prepared in this process (the statement cache and a bounded
// sample of search statements), for the test that checks their query plans.
// The SQL functions the store's statements use (veltroy_fold), on a connection of the store's file.
void addStoreFunctions(sqlite3* conn);
// The read-only table "props" over the property records (PropSets.cpp), on a connection of the
// store's file; addStoreFunctions adds it too.
void addPropsTable(sqlite3* conn);

// One property row of an object, as its record keeps it (see PropSets.cpp). kind: the value is
// NULL, text, or the key of a text kept in prop_texts.
struct PropRow {
  int64_t entry, info, parent, attr, res;
  int kind;
  std::string value;
};
// Writes a record row after row, in increasing entry order.
class PropRecordWriter {
 public:
  enum { kValueNull = 0, kValueText = 1, kValueKey = 2 };
  void add(int64_t entry, int64_t info, int64_t parent, int64_t attr, int64_t res, int kind, const char* value,
           size_t size);
  std::string take() { return std::move(out_); }
  // Goes on after the rows of `record`, which it takes; false when the record is malformed.
  bool resume(std::string record);
  int64_t lastEntry() const { return count_ ? prevEntry_ : INT64_MIN; }

 private:
  std::string out_;
  int64_t prevEntry_ = 0, prevParent_ = 0;
  size_t count_ = 0;
};
// A row read from a record; value points into the record.
struct PropRowView {
  int64_t entry, info, parent, attr, res;
  int kind;
  const char* value;
  size_t size;
};
// Reads a record row after row. A row's view stays valid until the next row is read.
class PropRecordReader {
 public:
  PropRecordReader(const void* data, size_t size)
      : begin_(static_cast<const uint8_t*>(data)), p_(begin_), end_(begin_ + size) {}
  int next(PropRowView* r);  // 1: a row, 0: the end, -1: the record is malformed
  // Offsets in the record of the row last read, of its value, and of the end of the row.
  size_t rowAt() const { return rowAt_; }
  size_t valueAt() const { return valueAt_; }
  size_t at() const { return static_cast<size_t>(p_ - begin_); }

 private:
  const uint8_t *begin_, *p_, *end_;
  int64_t prevEntry_ = 0, prevParent_ = 0;
  size_t count_ = 0, rowAt_ = 0, valueAt_ = 0;
  std::string text_;  // a value stored in a shorter form, as text
};
std::string encodePropRows(const std::vector<PropRow>& rows);
bool decodePropRows(const void* data, size_t size, std::vector<PropRow>* rows);  // false: malformed
// Writes `value` in place of the value of the row `entry` of *record (or, entry 0, of its first
// row of property `info`); *found is that row (entry 0 when there is none). False when the record
// is malformed.
bool replacePropValue(std::string* record, int64_t entry, int64_t info, int kind, const char* value, size_t size,
                      PropRowView* found);
void notePrepared(const std::string& sql);
std::vector<std::string> preparedStatements();
void forgetPreparedStatements();

// The value of `id` among the first `end` pairs of `v`, which are sorted by id; null when absent.
template <class T>
const T* findById(const std::vector<std::pair<int, T>>& v, int id, size_t end) {
  auto last = v.begin() + static_cast<std::ptrdiff_t>(std::min(end, v.size()));
  auto at = std::lower_bound(v.begin(), last, id, [](const std::pair<int, T>& x, int key) { return x.first < key; });
  return at != last && at->first == id ? &at->second : nullptr;
}
template <class T>
const T* findById(const std::vector<std::pair<int, T>>& v, int id) {
  return findById(v, id, v.size());
}

// One registry of observers. `busy` counts the calls running per observer, so that unregistering
// from another thread waits for them.
template <class T>
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T*> list;
  std::map<T*, std::map<std::thread::id, int>> running;

  bool add(T* o) {
    std::lock_guard<std::mutex> g(mu);
    for (auto* x : list)
      if (x == o) return false;
    list.push_back(o);
    return true;
  }
  bool remove(T* o) {
    std::unique_lock<std::mutex> g(mu);
    bool found = false;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == o) {
        list.erase(list.begin() + static_cast<long>(i));
        found = true;
        break;
      }
    auto me = std::this_thread::get_id();
    cv.wait(g, [&] {
      auto it = running.find(o);
      if (it == running.end()) return true;
      for (auto& kv : it->second)
        if (kv.first != me && kv.second > 0) return false;
      return true;
    });
    return found;
  }
  std::vector<T*> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return list;
  }
  // Marks a call as running unless the observer has been removed meanwhile.
  bool enter(T* o) {
    std::lock_guard<std::mutex> g(mu);
    bool present = false;
    for (auto* x : list)
      if (x == o) present = true;
    if (!present) return false;
    running[o][std::this_thread::get_id()]++;
    return true;
  }
  void leave(T* o) {
    std::lock_guard<std::mutex> g(mu);
    auto& m = running[o];
    auto me = std::this_thread::get_id();
    if (--m[me] == 0) m.erase(me);
    if (m.empty()) running.erase(o);
    cv.notify_all();
  }
  bool empty() {
    std::lock_guard<std::mutex> g(mu);
    return list.empty();
  }
};

// A read-only connection of one reading call: Browse and Search run on these in parallel (the
// write-ahead log lets readers and the writer work at once), each with its own statements.
struct Reader {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache;
  ~Reader();
};

// One object as the Result text carries it (entity-escaped): as an answer without a Filter shows
// it (`plain`: only the URL base markers), and, once an answer with a Filter has shown it, with
// the markers applyBody reads (`marked`, empty until then: most control points ask for every
// property, and a first Browse kept both forms of each object in fresh memory).
struct Fragment {
  std::string parent;  // the parentID shown
  bool ownParent;      // that is the object's own parent, not the flat view's that showed it
  std::string marked, plain;
  size_t urls = 0;  // URL base markers in plain
};

// Rendered objects, shared by every reading call, so that a page reads no rows for the objects
// shown before. Any commit on the writer empties the cache (but one of the search indexes alone,
// which changes no rendered text), and a call may use or fill it only when no commit has begun
// since just before the call's snapshot began: the epoch is odd from a commit's start until the
// writer lock is released after it, and changes with every commit that empties the cache.
class FragmentCache {
 public:
  using Entry = std::shared_ptr<const Fragment>;
  // An object's fragment is about 1 KB (some 900 bytes of escaped DIDL; twice that once a Filter
  // asked for it): 16 MB keeps the last 8,000 to 16,000 objects shown, the pages clients go back
  // to. With `secondShow`, an object is kept only when it is shown a second time (between two
  // commits): rendered again from its rows it costs a few µs, while keeping it cost a first
  // Browse about 5 µs of page faults in fresh memory (a first Browse of 100 items took 0.8 ms
  // against 0.23 ms without keeping them; the second 0.12 ms from the cache against 0.22).
  explicit FragmentCache(size_t maxBytes = 16u << 20, bool secondShow = false)
      : maxBytes_(maxBytes), secondShow_(secondShow) {}
  // Read before the calling reader's snapshot begins; odd means the cache is not to be used.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // The cached fragments of the rows `orids` (null where none), when `epoch` is still current.
  bool find(uint64_t epoch, const std::vector<int>& orids, std::vector<Entry>& out);
  // Keeps fragments rendered in a call that began at `epoch`, unless a commit has begun since.
  void keep(uint64_t epoch, const std::vector<std::pair<int, Entry>>& fresh);
  void committing();  // the writer's commit hook
  void settled();     // the writer lock's outermost holder releases it: no commit under way
  // While on, the writer's commits leave the cache as it is: the caller's transaction writes only
  // tables that no rendered object shows (the search indexes). Set and read under the store lock.
  void spareCommits(bool on) { spare_ = on; }
  void watch(sqlite3* writer);

 private:
  using Map = std::unordered_map<int, Entry>;
  std::mutex mu_;
  std::atomic<uint64_t> epoch_{1};  // odd until watch()
  bool spare_ = false;
  // Kept under mu_; `freeLater` takes what must be freed once it is released.
  void add(int orid, const Entry& fr, std::vector<Map>& freeLater);
  // Two halves, each at most maxBytes_ / 2: when the young one is full it becomes the older one
  // and the older one goes, so a library larger than the cache keeps what is shown most.
  Map entries_, older_;
  std::vector<Map> retired_;  // emptied by commits, to be freed by the next reading call
  size_t bytes_ = 0;          // of entries_
  const size_t maxBytes_;
  // With secondShow_: the rows shown once since the last commit, a bit each (rows from
  // kMaxSeenRow on are kept at once: the bits stay within 1 MB). Whether to keep `orid` now.
  const bool secondShow_;
  static constexpr int kMaxSeenRow = 1 << 23;
  std::vector<uint64_t> seen_;
  bool seenAny_ = false;
  bool admit(int orid);
};

class VeltroyStore {
 public:
  explicit VeltroyStore(Veltroy* owner) : v(owner) {}
  ~VeltroyStore();

  bool open(const std::string& path);
  // The page cache pool (see usePagePool): slots for pages up to 8 KB, 4 MB in all.
  static constexpr size_t kPoolPageBytes = 8192;
  static constexpr size_t kPagePoolBytes = size_t{4} << 20;
  void close();
  bool lockFile(const std::string& path);  // the one-process lock; false when taken
  // The steps of open, in order: the writer's connection and its hooks; its pragmas (page size,
  // write-ahead log, caches, checkpoints); inside one transaction the tables brought to this
  // code's schema (true in *fresh for a new store), a new store's namespaces, definitions and
  // roots, and the search indexes caught up; after it the id counters read back.
  bool connect(const std::string& path);
  void tuneConnection(const std::string& path);
  bool migrateSchema(bool* fresh);
  void seedNewStore();
  bool catchUpIndexes(bool fresh);
  void readCounters();
  bool abandonOpen();  // rolls the open's transaction back and closes; false

  // Cached prepared statement of the calling thread's connection (its reader inside a ReadLock,
  // else the writer), keyed by the SQL text's address: pass only texts of static storage
  // (literals). Empty on failure.
  Stmt q(const char* sql);
  sqlite3* conn();  // the calling thread's connection, as q() uses it

  // The pool of reader connections.
  Reader* acquireReader();  // null when none can be opened (the caller reads on the writer)
  void releaseReader(Reader* r);
  void closeReaders();
  std::string dbPath;
  bool walMode = false;
  std::mutex readersMu;
  std::condition_variable readersCv;
  std::vector<std::unique_ptr<Reader>> readers;  // every open reader
  std::vector<Reader*> idleReaders;
  static constexpr size_t kMaxReaders = 16;
  // Held shared by a reading call for its whole run, exclusively while the definition caches
  // (infos, nss, provs) change and while the store closes.
  std::shared_mutex defsMu;
  std::mutex orderMu;  // orderCache, which readers fill
  FragmentCache fragments{16u << 20, true};
  bool execSql(const char* sql);

  // Cached definitions.
  void loadDefs();
  const InfoDef* info(int id) const {
    auto it = infos.find(id);
    return it == infos.end() ? nullptr : &it->second;
  }
  std::vector<int> infoIdsByQName(const std::string& qname) const;
  const ProvDef* prov(int id) const {
    auto it = provs.find(id);
    return it == provs.end() ? nullptr : &it->second;
  }

  // Update ids.
  int touch();  // raises SystemUpdateID, returns the new value
  // Child count change + container update id; `child` is the row that came, went or changed its
  // place (0 when unknown or many), so that a kept order can be patched instead of read again.
  void touchContainer(int orid, int delta, int child = 0);
  void saveCounters();
  // One more child in a container. Inside a write transaction the row update waits
  // (pendingTouches) until an operation that reads child counts takes the lock, or the commit, so
  // that a run of inserts into one container, and a scan's filings into the same view groups file
  // after file, write each container's row once.
  void touchForInsert(int orid, int child);
  void flushTouch();
  // The children a container has gained that its row does not show yet.
  int pendingChildren(int orid) const {
    for (const PendingTouch& p : pendingTouches)
      if (p.orid == orid) return p.delta;
    return 0;
  }
  struct PendingTouch {
    int orid = 0, delta = 0, updateId = 0;
  };
  // A few dozen at most: the views a scan files into and the folder it inserts into.
  static constexpr size_t kMaxPendingTouches = 64;
  std::vector<PendingTouch> pendingTouches;
  // The container AddObj inserted into last; forgotten by every other call (which may move or
  // delete it), see Lock.
  struct InsertParent {
    std::string oid, childPath;  // childPath: the path column of its children
    std::string parentOid;       // the container's own parent
    int orid = 0, view = 0;
  } insertParent;
  void settle() {
    flushTouch();
    insertParent.orid = 0;
  }
  // And the class counts, which only a Search reads (a scan's run of inserts and view filings,
  // with the look-ups it makes between them, writes each class's count once).
  void settleForRead() {
    settle();
    flushClassCounts();
  }
  // New objects of a class and view, for class_counts: at once, or with `defer` (AddObj and view
  // filing inside a write transaction) with the next reading call on the writer or the next
  // commit, so that a run of inserts of one class updates its row once. The triggers of deletes
  // and changes add their counts as sums, so a count written late still adds up.
  struct ClassCount {
    std::string cls;
    int view, n;
  };
  std::vector<ClassCount> pendingClasses;
  void countClass(const std::string& cls, int view, bool defer);
  void flushClassCounts();
  // An update of class_counts failed in this process: they are not read until the next open.
  std::atomic<bool> classCountsStale{false};

  // The trigram indexes are written apart from the inserts: trigram terms of a title or a value
  // cost more than the rest of an insert. New objects and property entries (row ids and entry ids
  // from the marks kept in meta as 'title_mark' and 'fts_mark' on), changed titles and changed
  // values (queued in fts_pending and prop_pending) are indexed in batches: by a background pass once writes pause,
  // and at close. A Search never indexes: it reads the indexes for the rows they hold and the rows
  // still queued one by one (readIndexBacklog), so that the first Search after a bulk build costs a
  // scan of what is queued, not the indexing of it under the writer lock. The queue is part of the
  // store, so a process that ends between an insert and its indexing loses nothing: the next open
  // indexes it.
  //
  // Indexes what is queued inside the caller's transaction: everything, or with `batch` about that
  // many items of it; `complete`: nothing is left. ftsQueued is cleared only once such a batch is
  // committed (noteIndexed), so that a reader that finds it clear may read the indexes.
  bool flushFts(int batch = 0, bool* complete = nullptr);
  // Rows written into the search indexes by the calling thread so far (tests: a reader's call
  // indexes none).
  static int64_t rowsIndexedByThisThread();
  void noteIndexed() {
    ftsQueued = false;
    indexedOpen = false;
    changesChecked = sqlite3_total_changes64(db);
  }
  bool indexQueued(int batch = 0);  // flushFts when something is queued, committed unless a write transaction is open
  // The media server keeps a write transaction open between its commits (EndWrite, BeginWrite):
  // the background pass indexes inside it, a batch at a time, and leaves the commit to the
  // application or to a reader's publish (a Browse of other objects must not commit an inserter's
  // rows), which then costs little. Waiting for no open transaction left a whole scan unindexed until the first
  // Search. `indexedOpen`: all that was queued is indexed in the open transaction; a later write or
  // the transaction's end clears it.
  bool indexInOpenTransaction(int batch);
  std::atomic<bool> indexedOpen{false};
  sqlite3_int64 indexedOpenChanges = -1;
  // Something may be queued or indexed but not committed. Set before the write call that queued it
  // returns (its Lock's release).
  std::atomic<bool> ftsQueued{false};
  sqlite3_int64 changesChecked = -1;  // sqlite3_total_changes64 when the queue was last found empty
  void noteQueued();                  // after a write call: whether the triggers queued something
  void markQueued();                  // something new is above a mark: wakes the background pass
  // The background pass: waits for a pause in writes, then indexes on the writer connection.
  static constexpr int64_t kIndexIdleNs = 50000000;
  // Items per batch of the background pass (some 50 ms): a writer that comes waits for one batch.
  static constexpr int kIndexBatch = 2000;
  std::atomic<int64_t> lastWriteNs{0};
  std::mutex indexerMu;
  std::condition_variable indexerCv;
  bool indexerStop = false;
  std::thread indexer;
  void runIndexer();
  // Once bulk work has been indexed and committed: the page caches of the writer and the idle
  // readers and malloc's free pages go back to the system (a scan leaves them full, and nothing
  // reads most of those pages again soon). Counted for tests.
  void releaseIdleMemory();
  // Bulk work has ended: its log (after a scan of 12,000 files some 90 MB beside a 65 MB file, its
  // frames copied back already or about to be) is copied back and cut to nothing, between a commit
  // of the open write transaction and the next, waiting at most kRestartWaitMs for readers to leave
  // it. Caller holds the writer lock; false when the log stays.
  bool truncateLog();
  static constexpr int64_t kReleaseQuietNs = 1000000000;  // writes paused this long: bulk work ended
  // Compacts the store (VACUUM) once it has doubled since the last time and has this many pages at
  // least; at the end of bulk work and at close. compactions counts them.
  static constexpr int64_t kCompactMinPages = 256;
  bool compactIfGrown();
  bool compact();  // VACUUM, and the size it left noted in meta ('compacted_pages')
  std::atomic<int> compactions{0};
  std::atomic<int> memoryReleases{0};
  void stopIndexer();
  // Checkpoints of the write-ahead log also run on that thread, on a connection of its own, beside
  // the writer: in the writer's commits they were a tenth of an insert's cost. The writer
  // checkpoints itself only when the log grows past twice checkpointPages (readers kept it from
  // starting over), waiting at most kRestartWaitMs for them (see onWalCommit).
  // The log's length that asks for a checkpoint: 64 MB, counted in pages of the file's size (8 KB
  // for a new file, 4 KB for an older one), set by open.
  static constexpr int64_t kCheckpointBytes = int64_t{64} << 20;
  int checkpointPages = 16384;
  static constexpr int kRestartWaitMs = 20;
  static constexpr int kBusyMs = 5000;  // the writer's wait for a lock held by another connection
  bool checkpointWanted = false;        // under indexerMu
  static int onWalCommit(void* self, sqlite3* conn, const char* name, int pages);
  void checkpointOn(sqlite3*& conn);

  bool readObj(int orid, ObjRow& o);
  bool readObjByOid(const char* oid, ObjRow& o);
  int oridOf(const char* oid);
  // The view item without a stored oid that answers to `oid` as its derived id; 0 when none.
  int derivedOrid(const char* oid);
  bool splitDerivedId(const char* oid, int* container, int* ref);
  bool rebuildObjects();
  // The objects that can publish a resource, in row order: those whose main resource it is or whose
  // main resource is its parent (thumbnails, captions, album art).
  std::vector<int> publishersOf(int resId);

  // Rendering (Didl.cpp).
  // The bodies of several sets (ids sorted and unique), sorted by set, as the Result text carries
  // them (escaped once more, with markers), rendered from their property rows. False when the
  // store fails.
  bool renderBodies(const std::vector<int>& sets, RenderedBodies& out);
  // The texts kept once (prop_texts) by key, for rendering: a key once committed always names the
  // same text (none is taken back or changed), so every reader shares what any of them read; a
  // text only the writer's open transaction shows is not kept, since a rollback may give its key
  // to another text.
  std::shared_mutex sharedTextsMu;
  std::unordered_map<std::string, std::string> sharedTexts;
  // The layout this code writes: 2 since bodies are kept for every object, 3 since each keeps its
  // item head beside it, 4 since view items are left out of the title and date indexes, 5 since
  // view items keep no class of their own, 6 since bodies are kept in their compact form, 7 since
  // view items keep no path and, inside the views, no date, 8 since view items inside the views
  // keep no id of their own, 9 since repeated property texts are kept once and resources keep
  // their folder apart, 10 since view items whose id is derived are kept apart, an object's
  // property rows are one record and no rendered bodies are kept (every answer renders from the
  // rows).
  static constexpr int kLayout = 10;
  static constexpr int kClassInfo = 3, kProtocolInfoInfo = 804;  // built-in property ids
  bool upgradeLayout();                                          // at open, after the definitions are read
  bool movePropRows();                                           // layout 9's steps (see upgradeLayout)
  bool moveResRows();
  bool rebuildSearchIndexes();
  bool moveViewItems();  // layout 10's steps
  bool dropBodies();
  // `marked`: the fragment keeps its marked form too.
  Fragment renderFragment(const ObjRow& o, bool ownParent, std::string_view body, bool marked);
  void renderHead(std::string& out, const ObjRow& o);  // up to the end of upnp:class

  // Objects (Objects.cpp).
  void deleteSubtree(int orid, std::vector<DeleteNotice>& notices);
  void deleteResTree(int resId);
  void deleteContentsOfRes(int resId, std::vector<DeleteNotice>& notices);
  void pruneViewGroup(int containerOrid);
  QLMObject* makeObject(int orid);  // a filled copy with its property tree
  // The notice of an object about to be deleted (its copy, file path and parent).
  DeleteNotice makeNotice(const ObjRow& o);
  std::string filePathOf(const ObjRow& o, bool& found);  // GetOldFilepath's answer
  int insertTree(Property* node, int setId, int parentEntry);
  // All nodes below root, in few statements; *firstEntry: the first entry id they got.
  bool insertTrees(Property* root, int setId, int* firstEntry = nullptr);
  struct Flat {  // one props row: the node, its entry id and its parent's
    Property* node;
    int entry, parent;
  };
  // fresh: the first rows of a new object, whose row was given its sort date (sortDateOf).
  bool insertRows(const std::vector<Flat>& rows, int setId, bool fresh);
  // What the new rows of a set need besides themselves: the search indexes told of them (`indexed`:
  // one of them is searchable), and the set's sort date (of the object and of the view items
  // showing it) when a date was among them.
  bool afterPropsInserted(int setId, bool indexed, bool dated, bool fresh);
  const char* sortDateOf(const Property* root) const;  // the first date below root, or null
  const Property* firstDate(const Property* node) const;
  int allocEntries(int setId, int n);                       // first id of a run of n entry ids
  int setOfEntry(int entry);                                // the object of an entry id, 0 when unknown
  void dropNewObject(int orid);                             // undoes a half-made AddObj inside a write transaction
  int insertValue(int setId, int info, const char* value);  // a top-level entry
  // The property record of a set (PropSets.cpp): read into *rows (none when the set has none),
  // written whole (removed when empty). False when the store fails or the record is malformed.
  bool readSet(int setId, std::vector<PropRow>* rows);
  bool writeSet(int setId, const std::vector<PropRow>& rows);
  // Sets row.value to `value` of property `info` as the record keeps it (see textKey).
  bool setRowValue(PropRow& row, int info, const char* value);
  // What follows rows of a set that went: they leave the search index and its queue, and the
  // set's sort date is read again when a date went (`dates`: not for an object that goes whole).
  bool rowsGone(int setId, const std::vector<PropRow>& gone, bool dates);
  // Writes `value` in place of the value of the set's row `entry` (entry 0: of its first row of
  // property `info`), with valueChanged's effects; *found: that row (entry 0 when there is none).
  bool replaceValue(int setId, int64_t entry, int info, const char* value, PropRowView* found);
  bool readRecord(int setId, std::string* record);  // empty when the set has none
  bool writeRecord(int setId, const std::string& record);
  // What follows a changed value: the row leaves the search index and is queued for it again when
  // searchable, and the set's sort date is read again when it is a date.
  bool valueChanged(int setId, int64_t entry, int64_t info, bool hasValue);
  bool resortSet(int setId);  // the sort date of the set's object and of the view items showing it
  bool deleteSet(int setId);  // every row of the set, with rowsGone's effects but the dates
  // Layout 10's step: the rows of prop_rows (layout 9) into one record per set.
  bool packPropRows();
  bool dropPropsView();
  // The property-info ids that props rows carry (table props_infos), so that a deletion by an id
  // no row carries reads no entry: the folder provider deletes a mark nobody sets three times at
  // the end of every scan, and each was a read of every entry under the writer lock. Loaded at
  // first need; a store of older code builds the table once from its entries.
  std::unordered_set<int> usedInfos;
  bool usedInfosLoaded = false;
  void loadUsedInfos();
  void infoWritten(int info);  // an entry with this id is being written
  int setProp(int setId, int info, const std::string& value);
  int setOf(int orid);  // property set of an object (view items: the one shown)
  // A new title of the set's object, written to its row and to those of the view items showing it.
  void writeTitle(int setId, const char* title);
  // A view item kept in view_items moved to the objects table with its id stored: its place or its
  // object changes, and its id must not.
  bool storeViewItem(int orid);
  // A property of the object changed: raises the update id of its container and of the view
  // containers that show it (their order may change).
  void touchObject(int setId);

  // The most objects one Browse or Search answers (also for RequestedCount 0): the answer is
  // built in memory, and a control point asks for pages (the ContentDirectory service for 200
  // at most).
  static constexpr int kMaxResults = 5000;

  // Browse order of large containers, kept for deep pages; valid while the stamp holds.
  struct OrderCache {
    int container;
    std::string order;
    int stamp;
    std::vector<int> ids;
    int seen = -1;  // default orders: the stamp of the last deep page read from the index
  };
  // For each container with a kept order: the children that came, went or moved since the order
  // was read, and the container's update id they lead to. A few are patched into the order; more,
  // or a change of the update id not seen here, read it again. Apart from orderMu so that a writer
  // never waits for a reader's read of a whole order.
  struct ChildChanges {
    std::vector<int> moved;
    int expect = -1;
    bool patchable = true;
  };
  static constexpr size_t kMaxMovedChildren = 8;
  std::mutex changeMu;
  std::map<int, ChildChanges> childChanges;
  void noteChildChange(int container, int child, int stamp);
  std::vector<OrderCache> orderCache;

  // Notifications, delivered without the store lock.
  void notifyCreate(std::vector<QLMObject*>& objs);
  void notifyDelete(std::vector<DeleteNotice>& notices);

  Veltroy* v;
  sqlite3* db = nullptr;
  int lockFd = -1;
  std::recursive_mutex mu;        // the store
  std::recursive_mutex notifyMu;  // content notifications
  std::atomic<bool> inTxn{false};
  std::atomic<std::thread::id> txnOwner{};  // the thread that opened the write transaction
  sqlite3_int64 txnChangesMark = 0;         // sqlite3_total_changes64 when it was opened
  // Commits the open write transaction and opens the next one at once (caller holds the writer lock),
  // so that reader connections see every row written so far. Rows queued for the search indexes
  // are committed as they are (ftsQueued stays): a Search reads those rows one by one until the
  // background pass has indexed them. True when nothing needed doing.
  bool publishOpenTransaction();
  // The same without looking for changes: the open transaction (caller holds the writer lock,
  // inTxn) is committed and the next opened, with the same owner.
  bool commitAndReopen();
  // Readers on other threads must see the rows of the open transaction, but a commit per read cost
  // an inserter beside eight readers three quarters of its rate: a reader asks (publishWanted) and
  // the writer commits at the end of its current call, at most once per kPublishIntervalNs, for every
  // reader that asked meanwhile. A reader whose writer is idle commits itself after the wait.
  static constexpr int64_t kPublishIntervalNs = 2000000;
  std::atomic<bool> unpublished{false};    // rows in the open transaction that readers cannot see
  std::atomic<bool> publishWanted{false};  // a reader waits for them
  std::atomic<uint64_t> publishes{0};      // commits of the open transaction so far
  std::atomic<int64_t> lastPublishNs{0};   // steady clock
  std::atomic<int> writersWaiting{0};      // threads waiting for the writer lock
  std::mutex publishMu;
  std::condition_variable publishCv;
  void afterWrite();     // the writer lock's outermost holder is about to release it
  void notePublished();  // the open transaction was just committed
  // A reader on another thread would miss rows. `scope`: the object id whose children or metadata
  // a Browse shows (null: the call reads more).
  bool mustPublishFor(const char* scope = nullptr);
  // A reader waits for the writer's commit; false when it did not come.
  bool awaitPublish(const char* scope = nullptr);
  // What the open transaction changed since its last commit, for a Browse of one object: an
  // inserter beside readers committed every 2 ms for readers of other folders, at a third of its
  // rate. A write call that says what its rows change (AddObj: the new object, its container and
  // the container's parent, which shows the container's child count) lists those object ids
  // (changedIds); any other call that changes a row makes every Browse wait (changedAll).
  std::mutex changedMu;
  std::unordered_set<std::string> changedIds;
  bool changedAll = false;
  sqlite3_int64 callChangesMark = 0;  // sqlite3_total_changes64 when the outermost write call began
  bool callScoped = false;            // that call lists its changes
  void beginCall() {
    callChangesMark = db ? sqlite3_total_changes64(db) : 0;
    callScoped = false;
  }
  // Called by a write call that lists its changes: `ids` (object ids; null ones are skipped).
  void noteChanged(std::initializer_list<const char*> ids);
  std::unordered_map<const char*, sqlite3_stmt*> cache;
  int64_t nextEntry = 1;  // next property entry id
  std::map<int, InfoDef> infos;
  std::vector<int> ftsInfoIds, dateInfoIds;  // sorted copies of fts_infos and date_infos
  std::map<int, NsDef> nss;
  std::map<int, ProvDef> provs;
  std::atomic<int> suid{0};
  int nextUid = 1000;
  uint64_t resetToken = 0;
  bool countersDirty = false;
  // Media update ids (SetMediaUpdateID) not yet in meta: a scan raises one per file, and they are
  // written with the counters, before the commit.
  std::vector<std::pair<int, int>> mediaUpdates;
  QLMCollateFunc collate = nullptr;
  // The writer's container rows, remembered: the views file every file into some seven groups,
  // each filing a look-up of the view by id, of the group by title and of the group's id by row,
  // and these rows change seldom. Only rows of kind 0 as the writer's connection reads them, filled
  // when a look-up reads one or a container is made, dropped when its row is deleted (the update
  // hook sees every delete, subtrees and pruned groups among them); a change of a container's
  // title or parent, a rollback (of the transaction or of a call's savepoint), another collation
  // and the close forget them all. Child counts are not kept here (see pendingTouches). Bounded:
  // once full they start over, and a look-up that misses costs the statement it always did.
  struct ContainerRow {
    int parent = 0;
    std::string oid, title;
  };
  static constexpr size_t kMaxContainerRows = 8192;
  std::unordered_map<int, ContainerRow> containerRows;
  std::unordered_map<std::string, int> containerOrids;
  void rememberContainer(int orid, int parent, std::string oid, std::string title);
  void forgetContainer(int orid);
  const ContainerRow* containerRow(int orid) const {
    auto it = containerRows.find(orid);
    return it == containerRows.end() ? nullptr : &it->second;
  }
  int containerOrid(const char* oid) const {
    auto it = containerOrids.find(oid);
    return it == containerOrids.end() ? 0 : it->second;
  }
  // Container look-ups by title, remembered: (parent row, title asked) -> (row found, its title).
  // The views file every new item through such look-ups, and under the language's collation each
  // one otherwise reads and collates every group of its view. A remembered row is checked before
  // use; a new row cannot undercut it (SQLite numbers it above every row that exists), so only
  // what can put an older equal title under the parent forgets them all: a container's title
  // changed or moved, a rollback, another collation.
  std::map<std::pair<int, std::string>, std::pair<int, std::string>> titleHits;
  void forgetTitles() {
    titleHits.clear();
    containerRows.clear();
    containerOrids.clear();
    textKeys.clear();
    dirIds.clear();
  }
  // Values many rows repeat word for word (a resource's protocolInfo, an object's class) are kept
  // once in prop_texts, and their rows hold the text's key: a blob, which no value written as text
  // is taken for. The props table shows every row with its text. Keys are remembered by text, and
  // forgotten with the titles at every rollback, which may take new keys back.
  std::unordered_map<std::string, std::string> textKeys;
  // The key of `value` of property `info` (made when new) in *key, or *key empty when the value is
  // kept in its row; false when a new key could not be written.
  bool textKey(int info, const char* value, std::string* key);
  // The row of folder `dir` in res_dirs (made when new and `make`), 0 when there is none. Remembered
  // like the text keys.
  std::unordered_map<std::string, int64_t> dirIds;
  int64_t dirId(const std::string& dir, bool make);
  // A title written to row `orid`: the remembered look-ups go when it is a container's.
  void titleWritten(int orid);
  std::map<int, std::u16string*> uploadFolders;
  std::vector<std::u16string*> retiredTexts;  // upload-folder texts handed out earlier

  Registry<QLMCreateObservable> createObs;
  Registry<QLMDeleteObservable> deleteObs;
  Registry<QLMUpdateObservable> updateObs;
  Registry<QLMUserDefinedObservable> userObs;
  Registry<QLMReadPathObservable> pathObs;
  Registry<QLMWritePathObservable> writeObs;
};

// Parsed Filter argument.
struct Filter {
  bool all = true;
  std::vector<std::string> names;
  bool has(const std::string& n) const;
  bool hasPrefix(const std::string& p) const;
};
Filter parseFilter(const char* filter);

// Applies a filter to a body (markers removed, `urlText` written for the URL base); the number of
// URL bases written.
size_t applyBody(std::string& out, std::string_view body, const Filter& f, const std::string& urlText);
// The URL base as the Result text carries it: XML inside the SOAP text.
std::string resultUrlText(const std::string& urlBase);
// Writes the plain form with the URL base at d (room for it counted with `urls`); the end.
char* writeFragment(char* d, const Fragment& fr, const std::string& urlText);

// Maps a view id prefix ("A_A") to its view number (10-39), 0 when it is none.
int viewNumberOf(const char* id);

}  // namespace veltroy
