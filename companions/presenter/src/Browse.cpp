// Browse, Search, semantic lists and grouping values.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Criteria.h"
#include "Internal.h"

using namespace veltroy;

namespace {

// The text of a query built from the request, kept for the life of the process, or null once
// many are kept. The connections' statement caches key on a text's address: a kept text lets a
// page query (its where clause and order vary with few request shapes; values are bound) skip
// the parse and plan it would otherwise cost on every call.
const char* keptSql(const std::string& sql) {
  static std::mutex mu;
  static std::unordered_set<std::string> texts;
  constexpr size_t kMaxTexts = 256;  // criteria vary without bound: the rest are prepared per call
  std::lock_guard<std::mutex> g(mu);
  auto it = texts.find(sql);
  if (it != texts.end()) return it->c_str();
  if (texts.size() >= kMaxTexts) return nullptr;
  return texts.insert(sql).first->c_str();
}

// A statement for SQL built from the request: the calling connection's cached one while the text
// can be kept, else one of its own, finalized after use.
class OwnedStmt {
 public:
  OwnedStmt(VeltroyStore& s, const std::string& sql) {
    if (const char* kept = keptSql(sql)) {
      Stmt cached = s.q(kept);
      s_ = cached.raw();
      if (s_) return;
    }
    if (sqlite3_prepare_v2(s.conn(), sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s_);
      s_ = nullptr;
      return;
    }
    owned_ = true;
    notePrepared(sql);
  }
  ~OwnedStmt() {
    if (owned_) sqlite3_finalize(s_);
  }
  OwnedStmt(const OwnedStmt&) = delete;
  OwnedStmt& operator=(const OwnedStmt&) = delete;
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool owned_ = false;
};

// The rows of a page in one statement (ids as a JSON array), each with the shown object's id;
// without the parent's id when the caller knows it (the children of one container).
// With `viewItems` also the view items kept apart, read from their table as their rows in objects
// were (only inside the views: elsewhere a page reads one table). A join from the list rather than
// "o.orid IN (list)", which looked each row up in the list again.
std::string rowsByOrid(bool withParent, bool viewItems) {
  std::string cols = kObjRowCols;
  if (!withParent) cols.replace(cols.find("p.oid"), 5, "NULL");
  const std::string rest = std::string(" ON o.orid = j.value") +
                           (withParent ? " LEFT JOIN objects p ON p.orid = o.parent" : "") +
                           " LEFT JOIN objects r ON r.orid = o.ref";
  std::string sql = "SELECT " + cols + ", r.oid FROM json_each(?1) j CROSS JOIN objects o" + rest;
  if (viewItems)
    sql += " UNION ALL SELECT " + cols + ", r.oid FROM json_each(?1) j CROSS JOIN " VELTROY_VIEW_ITEMS_O + rest;
  return sql;
}
const std::string kRowsByOrid[2][2] = {{rowsByOrid(false, false), rowsByOrid(false, true)},
                                       {rowsByOrid(true, false), rowsByOrid(true, true)}};

PropRef resolveProp(VeltroyStore& s, const std::string& name) {
  PropRef r;
  auto col = [&](const char* c, bool num) {
    r.kind = PropRef::Column;
    r.column = c;
    r.numeric = num;
  };
  if (name == "dc:title") {
    col("o.title", false);
    r.ftsTable = "title_fts";
  } else if (name == "upnp:class")
    col("o.class", false);
  else if (name == "@id")
    col(VELTROY_OID_OF("o"), false);
  else if (name == "@parentID")
    col("(SELECT pz.oid FROM objects pz WHERE pz.orid = o.parent)", false);
  else if (name == "@refID")
    col("(SELECT rz.oid FROM objects rz WHERE rz.orid = o.ref)", false);
  else if (name == "@childCount")
    col("o.child_count", true);
  else if (name == "xal:initUpdateID")
    col("o.orid", true);
  else {
    r.infoIds = s.infoIdsByQName(name);
    if (name == "dc:date") r.sortColumn = "o.sort_date";
    if (!r.infoIds.empty()) {
      r.kind = PropRef::Props;
      r.numeric = true;
      r.propFts = true;
      for (int id : r.infoIds) {
        const InfoDef* d = s.info(id);
        if (!d || (d->dataType != 1 && d->dataType != 2)) r.numeric = false;
        // What the prop_fts triggers index.
        if (!d || d->dataType != 0 || !d->flag('C') || id <= 3 || (d->ns != 2 && d->ns != 3)) r.propFts = false;
      }
    }
  }
  return r;
}

// The rows the trigram indexes of this snapshot do not hold yet: the titles of objects from the
// title mark on and of those queued as changed, the values of entries from the entry mark on and
// of those queued. A substring test reads them one by one beside the index (the background pass
// indexes them in bounded batches); each test here is one seek.
struct IndexBacklog {
  bool titles = false, values = false;
};

// Title mark and entry mark as SQL (older stores without them index from the first row).
#define VELTROY_TITLE_MARK "IFNULL((SELECT v FROM meta WHERE k = 'title_mark'), 1)"
#define VELTROY_ENTRY_MARK "IFNULL((SELECT v FROM meta WHERE k = 'fts_mark'), 1)"
const std::vector<std::string> kTitleBacklog = {"FROM objects b WHERE b.orid >= " VELTROY_TITLE_MARK,
                                                "FROM fts_pending f CROSS JOIN objects b ON b.orid = f.orid WHERE 1"};
const std::vector<std::string> kValueBacklog = {
    // New entries: those of the entry runs handed out from the mark on.
    "FROM entry_sets e CROSS JOIN props pp ON pp.set_id = e.set_id AND pp.entry >= " VELTROY_ENTRY_MARK
    " WHERE e.base >= " VELTROY_ENTRY_MARK,
    "FROM prop_pending f CROSS JOIN props pp ON pp.set_id = f.set_id AND pp.entry = f.entry WHERE 1"};

IndexBacklog readIndexBacklog(VeltroyStore& s) {
  IndexBacklog b;
  Stmt st = s.q("SELECT EXISTS (SELECT 1 FROM objects WHERE orid >= " VELTROY_TITLE_MARK
                ") OR EXISTS (SELECT 1 FROM fts_pending f), "
                "EXISTS (SELECT 1 FROM entry_sets WHERE base >= " VELTROY_ENTRY_MARK
                ") OR EXISTS (SELECT 1 FROM prop_pending f)");
  // Unknown (a failed read): every substring test also reads its rows one by one.
  if (!st.row()) return IndexBacklog{true, true};
  b.titles = st.i(0) != 0;
  b.values = st.i(1) != 0;
  return b;
}
#undef VELTROY_TITLE_MARK
#undef VELTROY_ENTRY_MARK

// Which rows a statement reads: the objects table only, or (inside the views) also the view items
// kept apart, each table through the same condition.
enum class Rows { Objects, WithViewItems };

// The orders a page reads from the children index (or in row id order) of each table, merged.
const char* mergedOrder(const std::string& order) {
  if (order == "o.kind, o.title, o.orid") return "2, 3, 1";
  if (order == "o.kind DESC, o.title DESC, o.orid DESC") return "2 DESC, 3 DESC, 1 DESC";
  if (order == "o.orid") return "1";
  return nullptr;
}

// Row ids of the matching objects in order; count < 0 means all.
// `from` names the table as the statement should read it (alias o, with an index hint).
bool selectIds(VeltroyStore& s, const std::string& where, const std::vector<std::string>& binds,
               const std::vector<int>& intBinds, const std::string& order, int start, int count, std::vector<int>& ids,
               const char* from = "objects o", Rows rows = Rows::Objects) {
  std::string sql;
  int arms = 1;
  if (rows == Rows::Objects) {
    sql = std::string("SELECT o.orid FROM ") + from + " WHERE " + where + " ORDER BY " + order;
  } else if (const char* merged = mergedOrder(order)) {
    // Both tables in an order each one's index holds, merged without a sort.
    sql = std::string("SELECT o.orid, o.kind, o.title FROM ") + from + " WHERE " + where +
          " UNION ALL SELECT o.orid, o.kind, o.title FROM " VELTROY_VIEW_ITEMS_O " WHERE " + where + " ORDER BY " +
          merged;
    arms = 2;
  } else {
    sql = "SELECT o.orid FROM " VELTROY_ALL_OBJECTS_O " WHERE " + where + " ORDER BY " + order;
  }
  sql += " LIMIT ? OFFSET ?";
  OwnedStmt os(s, sql);
  if (!os.get()) return false;
  Stmt st(os.get());
  int k = 1;
  for (int arm = 0; arm < arms; ++arm) {
    for (int v : intBinds) st.bind(k++, v);
    for (auto& b : binds) st.bind(k++, b);
  }
  st.bind(k, count);
  st.bind(k + 1, start);
  while (st.row()) ids.push_back(st.i(0));
  return st.finished();
}

// Whether this call reads committed rows only, so that what it renders may be shared with other
// calls: a reader always does; the writer not after it has written in the open transaction.
bool readsCommitted(VeltroyStore& s) {
  return currentReader() || sqlite3_txn_state(s.conn(), "main") != SQLITE_TXN_WRITE;
}

// The objects of an answer, rendered, and how they are written out.
struct Shown {
  std::vector<FragmentCache::Entry> items;
  std::string urlText;
  Filter f;
};

// A flat view ("All") lists the folder items themselves. Each entry gets an id of its own, the
// view's id, "_" and the item's id, and refers to the item (refID): an object id names one
// object with one parent across the whole directory.
void asFlatViewEntry(ObjRow& o, const std::string& view) {
  o.refOid = o.oid;
  o.oid = view + "_" + o.oid;
  o.ref = o.orid;
  o.hasRef = true;
}

// The item a flat view's entry id names ("A_Z_1_9" -> "1_9"), with the view's id; false when
// the id is no such entry.
bool flatViewEntryOf(const char* objectId, std::string* view, std::string* item) {
  for (const char* v : {"I_Z", "A_Z", "V_Z"}) {
    if (strncmp(objectId, v, 3) == 0 && objectId[3] == '_' && objectId[4]) {
      *view = v;
      *item = objectId + 4;
      return true;
    }
  }
  return false;
}

// Renders the objects, in the given order, after those `out` holds; false when the store fails.
// `epoch` is the fragment cache's, read before the call's snapshot began. `parent`, when given,
// is the parentID every object shows: its own parent's (`ownParent`) or a flat view's.
// `viewItems`: some ids may name view items kept apart (inside the views).
bool renderIds(VeltroyStore& s, uint64_t epoch, const std::vector<int>& ids, const std::string& urlBase,
               const Filter& f, const std::string* parent, bool ownParent, Shown& out, bool viewItems = true) {
  out.urlText = resultUrlText(urlBase);
  out.f = f;
  if (ids.empty()) return true;
  std::vector<FragmentCache::Entry> shown(ids.size());
  bool shared = readsCommitted(s) && s.fragments.find(epoch, ids, shown);
  // The ids not kept, each with its first place in the page, sorted by id (a page is a few hundred
  // at most: searched, not hashed).
  std::vector<std::pair<int, size_t>> missing;
  for (size_t k = 0; k < ids.size(); ++k) {
    auto& e = shown[k];
    if (e && (parent ? e->parent != *parent : !e->ownParent)) e = nullptr;  // shown with another parentID
    if (e && !f.all && e->marked.empty()) e = nullptr;                      // kept without its markers
    if (e) continue;
    missing.emplace_back(ids[k], k);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(
      std::unique(missing.begin(), missing.end(),
                  [](const std::pair<int, size_t>& a, const std::pair<int, size_t>& b) { return a.first == b.first; }),
      missing.end());
  std::vector<std::pair<int, FragmentCache::Entry>> fresh;
  // Every id's first place, for an id named twice.
  const std::vector<std::pair<int, size_t>> places = missing;
  if (!missing.empty()) {
    // The rows of the objects not kept, in one statement.
    std::string list = "[";
    for (const auto& m : missing) {
      if (list.size() > 1) list += ',';
      list += std::to_string(m.first);
    }
    list += ']';
    Stmt st = s.q(kRowsByOrid[parent ? 0 : 1][viewItems ? 1 : 0].c_str());
    st.bindStatic(1, list.c_str());
    std::vector<ObjRow> rows;
    rows.reserve(missing.size());
    while (st.row()) {
      rows.emplace_back();
      readObjRow(st, rows.back());
      rows.back().refOid = st.str(kObjRowColCount);
    }
    // The ids were read under the same lock: every row is there.
    if (!st.finished() || rows.size() != missing.size()) return false;
    // Their bodies, rendered from their rows in a few statements: a view item shows the body of
    // the object it refers to.
    std::vector<int> sets;
    sets.reserve(rows.size());
    for (const ObjRow& o : rows) sets.push_back(o.hasRef ? o.ref : o.orid);
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    RenderedBodies bodies;
    if (!s.renderBodies(sets, bodies)) return false;
    for (ObjRow& o : rows) {
      const size_t* at = findById(missing, o.orid);
      if (!at) return false;
      if (parent) o.parentOid = *parent;
      const std::string_view* b = findById(bodies.views, o.hasRef ? o.ref : o.orid);
      const std::string_view body = b ? *b : std::string_view();
      if (parent && !ownParent) asFlatViewEntry(o, *parent);
      auto e = std::make_shared<const Fragment>(s.renderFragment(o, !parent || ownParent, body, !f.all));
      shown[*at] = e;
      if (shared) fresh.emplace_back(o.orid, e);
    }
  }
  for (size_t k = 0; k < ids.size(); ++k) {  // an id named twice
    if (shown[k]) continue;
    const size_t* at = findById(places, ids[k]);
    if (!at || !(shown[k] = shown[*at])) return false;
  }
  out.items.insert(out.items.end(), shown.begin(), shown.end());
  s.fragments.keep(epoch, fresh);
  return true;
}

int runPage(VeltroyStore& s, const std::string& where, const std::vector<std::string>& binds,
            const std::vector<int>& intBinds, const std::string& order, int start, int count,
            const std::string& urlBase, const Filter& f, const std::string* parent, bool ownParent, Shown& shown,
            uint64_t epoch, Rows rows = Rows::Objects) {
  std::vector<int> ids;
  if (!selectIds(s, where, binds, intBinds, order, start, count, ids, "objects o", rows)) return -1;
  if (!renderIds(s, epoch, ids, urlBase, f, parent, ownParent, shown, rows == Rows::WithViewItems)) return -1;
  return static_cast<int>(ids.size());
}

void forgetKeptOrder(VeltroyStore& s);  // drops the oldest kept order

// Deep pages of a large container in an order no index holds: each page would sort every child,
// so the whole order is read once and kept while the container (or, for the flat views, the
// store) is unchanged.
const std::vector<int>* orderedIds(VeltroyStore& s, int container, int stamp, const std::string& where,
                                   const std::vector<int>& intBinds, const std::string& order, Rows rows) {
  for (auto& c : s.orderCache)
    if (c.container == container && c.order == order) {
      if (c.stamp == stamp) return &c.ids;
      c.ids.clear();
      if (!selectIds(s, where, {}, intBinds, order, 0, -1, c.ids, "objects o", rows)) return nullptr;
      c.stamp = stamp;
      return &c.ids;
    }
  if (s.orderCache.size() >= 4) forgetKeptOrder(s);
  s.orderCache.push_back(VeltroyStore::OrderCache{container, order, stamp, {}});
  auto& c = s.orderCache.back();
  if (!selectIds(s, where, {}, intBinds, order, 0, -1, c.ids, "objects o", rows)) {
    s.orderCache.pop_back();
    return nullptr;
  }
  return &c.ids;
}

// The folder order (kind, title, row) of one child as the index holds it; false when the row is
// not (or no longer) one of the children `where` selects.
struct ChildKey {
  int kind = 0, orid = 0;
  std::string title;
  bool before(const ChildKey& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (int c = title.compare(o.title)) return c < 0;  // BINARY collation: bytes, shorter first
    return orid < o.orid;
  }
};
// `keyOf` is "SELECT o.kind, o.title FROM objects o WHERE o.orid = ?1 AND " + where, for each of
// `arms` tables.
bool readChildKey(sqlite3_stmt* keyOf, int orid, const std::vector<int>& intBinds, int arms, ChildKey& key) {
  Stmt st(keyOf);
  st.bind(1, orid);
  int k = 2;
  for (int arm = 0; arm < arms; ++arm)
    for (int v : intBinds) st.bind(k++, v);
  if (!st.row()) return false;
  key.kind = st.i(0);
  key.title = st.str(1);
  key.orid = orid;
  return true;
}

// Moves the few children that changed since the order was read to their places now: each is taken
// out and, when still a child, put back where a binary search over the stored keys finds it.
void patchFolderOrder(VeltroyStore& s, VeltroyStore::OrderCache& c, const std::vector<int>& moved,
                      const std::string& where, const std::vector<int>& intBinds, Rows rows) {
  const std::string one = "SELECT o.kind, o.title FROM objects o WHERE o.orid = ?1 AND " + where;
  const int arms = rows == Rows::Objects ? 1 : 2;
  OwnedStmt keyOf(
      s, arms == 1
             ? one
             : one + " UNION ALL SELECT o.kind, o.title FROM " VELTROY_VIEW_ITEMS_O " WHERE o.orid = ?1 AND " + where);
  for (int child : moved) {
    auto at = std::find(c.ids.begin(), c.ids.end(), child);
    if (at != c.ids.end()) c.ids.erase(at);
    ChildKey key, probe;
    if (!keyOf.get() || !readChildKey(keyOf.get(), child, intBinds, arms, key)) continue;
    size_t lo = 0, hi = c.ids.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      // A row of the kept order that is gone sorts as the end; the count check catches the rest.
      if (readChildKey(keyOf.get(), c.ids[mid], intBinds, arms, probe) && probe.before(key))
        lo = mid + 1;
      else
        hi = mid;
    }
    c.ids.insert(c.ids.begin() + static_cast<std::ptrdiff_t>(lo), child);
  }
}

// Starts (or restarts) watching the children of a container whose order is kept as of `stamp`.
void watchChildren(VeltroyStore& s, int container, int stamp) {
  std::lock_guard<std::mutex> g(s.changeMu);
  s.childChanges[container] = VeltroyStore::ChildChanges{{}, stamp, true};
}

// The children to patch when every change that leads to `stamp` was seen; false otherwise.
bool changesUpTo(VeltroyStore& s, int container, int stamp, std::vector<int>& moved) {
  std::lock_guard<std::mutex> g(s.changeMu);
  auto it = s.childChanges.find(container);
  if (it == s.childChanges.end() || !it->second.patchable || it->second.expect != stamp) return false;
  moved.swap(it->second.moved);
  return true;
}

void forgetKeptOrder(VeltroyStore& s) {
  int container = s.orderCache.front().container;
  s.orderCache.erase(s.orderCache.begin());
  for (auto& c : s.orderCache)
    if (c.container == container) return;
  std::lock_guard<std::mutex> g(s.changeMu);
  s.childChanges.erase(container);
}

// A default order (held by an index) kept in memory: only once a second deep page finds the
// container unchanged, since a container that changes between pages would pay a read of every
// child each time; a folder order is patched for the few children that changed. Null when the
// order is not kept (yet): the page is read from the index.
const std::vector<int>* keptDefaultOrder(VeltroyStore& s, int container, int stamp, const std::string& where,
                                         const std::vector<int>& intBinds, const std::string& order, bool folderOrder,
                                         Rows rows) {
  for (auto& c : s.orderCache)
    if (c.container == container && c.order == order) {
      if (c.stamp == stamp) return &c.ids;
      // Every change since the order was read was seen, and this read sees all of them.
      std::vector<int> moved;
      if (folderOrder && c.stamp >= 0 && changesUpTo(s, container, stamp, moved)) {
        patchFolderOrder(s, c, moved, where, intBinds, rows);
        c.stamp = stamp;
        return &c.ids;
      }
      if (c.seen != stamp) {
        c.seen = stamp;
        c.stamp = -1;
        std::vector<int>().swap(c.ids);
        return nullptr;
      }
      c.ids.clear();
      if (folderOrder) watchChildren(s, container, stamp);
      if (!selectIds(s, where, {}, intBinds, order, 0, -1, c.ids, "objects o", rows)) {
        c.ids.clear();
        return nullptr;
      }
      c.stamp = stamp;
      return &c.ids;
    }
  if (s.orderCache.size() >= 4) forgetKeptOrder(s);
  s.orderCache.push_back(VeltroyStore::OrderCache{container, order, -1, {}, stamp});
  return nullptr;
}

// One page read straight from the index. Pages in the back half are read backwards from the end,
// so the rows skipped are at most half of the children; `reversed` is the order's exact reverse
// and `total` must be the exact number of rows.
bool deepPage(VeltroyStore& s, const std::string& where, const std::vector<int>& intBinds, const std::string& order,
              const std::string& reversed, int total, int start, int count, std::vector<int>& ids, Rows rows) {
  if (total < 0 || start <= total / 2)
    return selectIds(s, where, {}, intBinds, order, start, count, ids, "objects o", rows);
  if (start >= total) return true;
  int end = count < 0 || count > total - start ? total : start + count;
  if (!selectIds(s, where, {}, intBinds, reversed, total - end, end - start, ids, "objects o", rows)) return false;
  std::reverse(ids.begin(), ids.end());
  return true;
}

int countRows(VeltroyStore& s, const std::string& where, const std::vector<std::string>& binds,
              const std::vector<int>& intBinds, const char* from = "objects o", Rows rows = Rows::Objects) {
  const std::string one = std::string("SELECT COUNT(*) FROM ") + from + " WHERE " + where;
  const int arms = rows == Rows::Objects ? 1 : 2;
  OwnedStmt os(s, arms == 1
                      ? one
                      : "SELECT (" + one + ") + (SELECT COUNT(*) FROM " VELTROY_VIEW_ITEMS_O " WHERE " + where + ")");
  if (!os.get()) return -1;
  Stmt st(os.get());
  int k = 1;
  for (int arm = 0; arm < arms; ++arm) {
    for (int v : intBinds) st.bind(k++, v);
    for (auto& b : binds) st.bind(k++, b);
  }
  return st.row() ? st.i(0) : -1;
}

// Objects per class and view whose class_counts rows meet the condition (over o.class, o.view).
int countClasses(VeltroyStore& s, const std::string& where, const std::vector<std::string>& binds) {
  OwnedStmt os(s, "SELECT COALESCE(SUM(o.n), 0) FROM class_counts o WHERE " + where);
  if (!os.get()) return -1;
  Stmt st(os.get());
  int k = 1;
  for (auto& b : binds) st.bind(k++, b);
  return st.row() ? st.i(0) : -1;
}

// The objects outside the views whose class the class-only criteria `crit` matches, from the
// per-class counts (-1 when the store fails); `classes` receives the classes that have any, as
// the counts spell them.
int matchingClasses(VeltroyStore& s, const SqlPart& crit, std::vector<std::string>& classes) {
  OwnedStmt os(s, "SELECT o.class, o.n FROM class_counts o WHERE o.view = 0 AND (" + crit.sql + ")");
  if (!os.get()) return -1;
  Stmt st(os.get());
  int k = 1;
  for (auto& b : crit.binds) st.bind(k++, b);
  int total = 0;
  while (st.row()) {
    const int n = st.i(1);
    total += n;
    if (n > 0) classes.push_back(st.str(0));
  }
  return st.finished() ? total : -1;
}

// Rows [start, start + count) in id order of the objects outside the views (the root left out)
// whose class is one of `classes`: each class's first start + count rows, merged.
bool mergeClassPages(VeltroyStore& s, const std::vector<std::string>& classes, int start, int count,
                     std::vector<int>& page) {
  std::vector<int> ids;
  for (const std::string& cls : classes) {
    Stmt st =
        s.q("SELECT orid FROM objects INDEXED BY obj_class_view WHERE class = ? COLLATE NOCASE AND view = 0 "
            "AND orid != 1 ORDER BY orid LIMIT ?");
    st.bind(1, cls).bind(2, start + count);
    const size_t before = ids.size();
    while (st.row()) ids.push_back(st.i(0));
    if (!st.finished()) return false;
    std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
  }
  if (ids.size() > static_cast<size_t>(start))
    page.assign(ids.begin() + start, ids.begin() + std::min(ids.size(), static_cast<size_t>(start) + count));
  return true;
}

// Whether the subtree [lo, hi) of paths holds at most `limit` objects (reads at most limit + 1).
bool smallSubtree(VeltroyStore& s, const std::string& lo, const std::string& hi, int limit) {
  Stmt st =
      s.q("SELECT COUNT(*) FROM (SELECT 1 FROM objects INDEXED BY obj_path WHERE path >= ? AND path < ? LIMIT ?)");
  st.bind(1, lo).bind(2, hi).bind(3, limit + 1);
  return st.row() && st.i(0) <= limit;
}

// The same for a container inside the views, whose subtree is the children of the containers
// VELTROY_VIEW_SUBTREE lists for `scope` (its row id, the low and high end of its range).
bool smallViewSubtree(VeltroyStore& s, const std::vector<std::string>& scope, int limit) {
  Stmt st =
      s.q("SELECT COUNT(*) FROM (SELECT 1 FROM objects INDEXED BY obj_children WHERE parent IN (" VELTROY_VIEW_SUBTREE
          ") UNION ALL SELECT 1 FROM view_items INDEXED BY vi_children WHERE parent IN (" VELTROY_VIEW_SUBTREE
          ") LIMIT ?)");
  st.bind(1, scope[0]).bind(2, scope[1]).bind(3, scope[2]);
  st.bind(4, scope[0]).bind(5, scope[1]).bind(6, scope[2]).bind(7, limit + 1);
  return st.row() && st.i(0) <= limit;
}

// The objects shown as the Result text carries them, written straight into the answer's buffer,
// sized once: a page is a few hundred kB. Null when it cannot be had.
QLMString* answerText(const Shown& shown) {
  if (!shown.f.all) {
    std::string escaped;
    for (auto& e : shown.items) applyBody(escaped, e->marked, shown.f, shown.urlText);
    return QLMStringCreate(escaped.c_str(), escaped.size() + 1);
  }
  size_t size = 0;
  for (auto& e : shown.items) size += e->plain.size() + e->urls * (shown.urlText.size() - 1);
  QLMString* xml = QLMStringCreate("", size + 1);
  if (xml) {
    char* d = xml->buffer;
    for (auto& e : shown.items) d = writeFragment(d, *e, shown.urlText);
    *d = 0;
    xml->length = static_cast<size_t>(d - xml->buffer);
  }
  return xml;
}

BrowseArgOUT* makeAnswer(const Shown& shown, int n, int total, int updateId) {
  auto* out = new BrowseArgOUT();
  QLMStringFree(out->xml);
  out->xml = answerText(shown);
  out->numberReturned = n;
  out->totalMatches = total;
  out->updateId = updateId;
  return out;
}

int flatMediaOf(int category) { return category == 19 ? 0 : category == 29 ? 2 : category == 39 ? 1 : -1; }

}  // namespace

int Veltroy::BrowseDirectChildrenXML(const char* urlBase, BrowseDirectChildrenArgIN* in, BrowseArgOUT** out) {
  ReadLock l(*s_, in ? in->objectId : nullptr);
  const uint64_t epoch = s_->fragments.epoch();  // before the snapshot begins
  ReadScope rs(*s_);
  if (!in || !out) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  ObjRow c;
  if (!s_->readObjByOid(in->objectId, c)) return QLM_NOT_FOUND;
  std::string sort, sortReversed;
  if (buildSortSql(
          in->sortCriteria,
          [&](const std::string& n) {
            PropRef r = resolveProp(*s_, n);
            if (r.kind == PropRef::Column && r.column == "o.class") r.column = VELTROY_CLASS_OF_O;
            // The view items of a view container keep no date of their own (a flat view lists items).
            if (c.view != 0 && flatMediaOf(c.category) < 0 && r.sortColumn == "o.sort_date") {
              r.sortColumn = VELTROY_DATE_OF_O;
              r.sortUnindexed = true;
            }
            return r;
          },
          sort, &sortReversed) != 0)
    return QLM_BAD_SORT_CRITERIA;
  Filter f = parseFilter(in->filter);
  int start = in->startingIndex < 0 ? 0 : in->startingIndex;
  int count = in->requestedCount <= 0 || in->requestedCount > VeltroyStore::kMaxResults ? VeltroyStore::kMaxResults
                                                                                        : in->requestedCount;
  Shown shown;
  int n = 0, total = 0;
  if (c.kind == 0) {
    int flat = flatMediaOf(c.category);
    // Inside the views (but in a flat view, which lists folder items) children may be view items
    // kept apart.
    const Rows rows = c.view != 0 && flat < 0 ? Rows::WithViewItems : Rows::Objects;
    std::string where, order;
    std::vector<int> ib;
    if (flat >= 0) {
      where = "o.skeleton = 1 AND o.media = ?";
      order = sort.empty() ? "o.title, o.orid" : sort;
      ib.push_back(flat);
      total = countRows(*s_, where, {}, ib);
    } else {
      // Only a container that is its own parent needs itself left out; for all others the test
      // would cost a look at every index entry passed over, which doubles the cost of a deep page.
      order = sort.empty() ? "o.kind, o.title, o.orid" : sort;
      if (c.parent == c.orid) {
        where = "o.parent = ? AND o.orid != ?";
        ib = {c.orid, c.orid};
      } else {
        where = "o.parent = ?";
        ib = {c.orid};
      }
      // Outside the views every child keeps its oid: the date index holds those rows only.
      if (c.view == 0 && sort.find("o.sort_date") != std::string::npos) where += " AND o.oid IS NOT NULL";
      total = c.childCount;
    }
    // The parent every child has, or a flat view shows for each.
    // A large container in an order no index holds is sorted once and its order kept for every
    // page (the first page of such an order costs as much as the whole order).
    if (start >= 1000 || (!sort.empty() && total >= 1000)) {
      // Only the default orders and the orders of an indexed column are held by an index, and they
      // have a known reverse.
      std::string reversed = sortReversed;
      if (sort.empty()) reversed = flat >= 0 ? "o.title DESC, o.orid DESC" : "o.kind DESC, o.title DESC, o.orid DESC";
      std::vector<int> page;
      if (!reversed.empty()) {
        // From the kept order while the container is unchanged, else straight from the index: a
        // copy of the whole order after each change would cost several times one page.
        bool kept = false;
        {
          std::lock_guard<std::mutex> g(s_->orderMu);
          const std::vector<int>* all = keptDefaultOrder(*s_, c.orid, flat >= 0 ? s_->suid.load() : c.updateId, where,
                                                         ib, order, flat < 0 && sort.empty(), rows);
          if (all && static_cast<int>(all->size()) == total) {
            kept = true;
            for (size_t i = static_cast<size_t>(start);
                 i < all->size() && (count < 0 || static_cast<int>(page.size()) < count); ++i)
              page.push_back((*all)[i]);
          }
        }
        if (!kept && !deepPage(*s_, where, ib, order, reversed, total, start, count, page, rows)) return QLM_FAIL;
      } else {
        std::lock_guard<std::mutex> g(s_->orderMu);  // readers share the kept orders
        const std::vector<int>* all =
            orderedIds(*s_, c.orid, flat >= 0 ? s_->suid.load() : c.updateId, where, ib, order, rows);
        if (!all) return QLM_FAIL;
        for (size_t i = static_cast<size_t>(start);
             i < all->size() && (count < 0 || static_cast<int>(page.size()) < count); ++i)
          page.push_back((*all)[i]);
      }
      if (!renderIds(*s_, epoch, page, urlBase ? urlBase : "", f, &c.oid, flat < 0, shown, rows == Rows::WithViewItems))
        return QLM_FAIL;
      n = static_cast<int>(page.size());
    } else {
      n = runPage(*s_, where, {}, ib, order, start, count, urlBase ? urlBase : "", f, &c.oid, flat < 0, shown, epoch,
                  rows);
    }
    if (n < 0 || total < 0) return QLM_FAIL;
  }
  *out = makeAnswer(shown, n, total, c.updateId);
  return QLM_OK;
}

int Veltroy::BrowseMetadataXML(const char* urlBase, const char* objectId, const char* filter, QLMString** outXml) {
  ReadLock l(*s_, objectId);
  const uint64_t epoch = s_->fragments.epoch();  // before the snapshot begins
  ReadScope rs(*s_);
  if (!outXml) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  ObjRow o;
  std::string view, item;
  bool ownParent = true;
  if (!s_->readObjByOid(objectId, o)) {
    // An entry of a flat view: the folder item it refers to, shown below the view.
    if (!objectId || !flatViewEntryOf(objectId, &view, &item) || !s_->readObjByOid(item.c_str(), o) || o.kind != 1 ||
        o.hasRef)
      return QLM_NOT_FOUND;
    if (o.media != (view[0] == 'I' ? 0 : view[0] == 'A' ? 2 : 1)) return QLM_NOT_FOUND;
    o.parentOid = view;
    ownParent = false;
  }
  // The object as a page of its container shows it: one kept fragment serves both, so that
  // metadata asked again (or after a Browse of its container) reads no property rows.
  Shown shown;
  if (!renderIds(*s_, epoch, {o.orid}, urlBase ? urlBase : "", parseFilter(filter), &o.parentOid, ownParent, shown,
                 o.apart))
    return QLM_FAIL;
  *outXml = answerText(shown);
  return *outXml ? QLM_OK : QLM_FAIL;
}

static int searchImpl(VeltroyStore& s, uint64_t epoch, const char* urlBase, SearchArgIN* in, const std::string& extra,
                      BrowseArgOUT** out) {
  if (!in || !out) return QLM_BAD_ARGUMENT;
  if (!s.db) return QLM_DB_BEGINQRY_FAIL;
  ObjRow c;
  if (!s.readObjByOid(in->containerId, c)) return QLM_NOT_FOUND;
  bool backlogRead = false;
  IndexBacklog backlog;
  auto resolver = [&](const std::string& n) {
    PropRef r = resolveProp(s, n);
    // View items show the class of the object they refer to; outside the views the plain column
    // keeps the class index usable.
    if (c.view != 0 && r.kind == PropRef::Column && r.column == "o.class") r.column = VELTROY_CLASS_OF_O;
    // And the date of that object: inside the views they keep none of their own.
    if (c.view != 0 && r.sortColumn == "o.sort_date") {
      r.sortColumn = VELTROY_DATE_OF_O;
      r.sortUnindexed = true;
    }
    if (r.ftsTable.empty() && !r.propFts) return r;
    // Inside the views a title is found through the object a view item shows; outside them no
    // view item can match, and the index is read once.
    r.viaRef = !r.ftsTable.empty() && c.view != 0;
    if (!backlogRead) backlog = readIndexBacklog(s);
    backlogRead = true;
    if (!r.ftsTable.empty() && backlog.titles) {
      r.unindexed = kTitleBacklog;
      r.unindexedColumn = "b.title";
    }
    if (r.propFts && backlog.values) r.unindexed = kValueBacklog;
    return r;
  };
  SqlPart crit;
  const char* text = (in->searchCriteria && *in->searchCriteria) ? in->searchCriteria : "*";
  if (buildSearchSql(text, resolver, crit) != 0) return QLM_BAD_SEARCH_CRITERIA;
  std::string sort, sortReversed;
  if (buildSortSql(in->sortCriteria, resolver, sort, &sortReversed) != 0) return QLM_BAD_SORT_CRITERIA;
  std::vector<std::string> binds;
  std::string where;
  const char* from = "objects o";
  const Rows rows = c.view != 0 ? Rows::WithViewItems : Rows::Objects;
  if (c.orid == 1) {
    where = "o.view = 0 AND o.orid != 1";
  } else if (c.view != 0) {
    // View items keep no path: inside a view the subtree is every child of the container and of
    // the containers below it (a range of path: no view item is in it, and no item has children).
    std::string lo = c.path + std::to_string(c.orid) + "/";
    std::string hi = lo.substr(0, lo.size() - 1) + "0";
    where = "o.parent IN (" VELTROY_VIEW_SUBTREE ") AND o.view = " + std::to_string(c.view);
    binds = {std::to_string(c.orid), lo, hi};
    if (smallViewSubtree(s, binds, 5000)) from = "objects o INDEXED BY obj_children";
  } else {
    std::string lo = c.path + std::to_string(c.orid) + "/";
    std::string hi = lo.substr(0, lo.size() - 1) + "0";
    // A subtree lies inside the views or outside them whole (an object takes its parent's view),
    // so the view test changes no answer; outside the views it lets the class index be used.
    where = "o.path >= ? AND o.path < ? AND o.view = " + std::to_string(c.view);
    binds = {lo, hi};
    // A small subtree is read whole through the path index; without statistics the planner may
    // prefer an index of the criteria that spans the whole library.
    if (smallSubtree(s, lo, hi, 5000)) from = "objects o INDEXED BY obj_path";
  }
  where += " AND (" + crit.sql + ")" + extra;
  binds.insert(binds.end(), crit.binds.begin(), crit.binds.end());
  // The number of matches is counted apart from the page, so that no id beyond the page is read
  // (but for substring tests, below).
  int total = -1;
  bool byRowid = false, byIndexedSort = false;
  std::vector<std::string> classes;  // read class by class, each in id order from the class index
  int start = in->startingIndex < 0 ? 0 : in->startingIndex;
  int count = in->requestedCount <= 0 || in->requestedCount > VeltroyStore::kMaxResults ? VeltroyStore::kMaxResults
                                                                                        : in->requestedCount;
  if (crit.classOnly && c.orid == 1 && extra.empty() && !s.classCountsStale) {
    // The whole library by class: the per-class counts, less the root when it matches.
    total = matchingClasses(s, crit, classes);
    int root = countRows(s, "o.orid = 1 AND (" + crit.sql + ")", crit.binds, {});
    int all = countClasses(s, "1", {});
    int inIndex = countClasses(s, "o.view = 0 AND (" + crit.sql + ")", crit.binds);  // the class index's entries
    if (total < 0 || root < 0 || all < 0 || inIndex < 0) return QLM_FAIL;
    total -= root;
    // Rows in id order pass over about all/total rows per match shown. The class index reads an
    // entry for every match (the row is not read) and sorts them, at about the cost of a row
    // passed: the first costs less when the matches are many.
    double passed = total > 0 ? (start + 200.0) * all / total : 0;
    byRowid = sort.empty() && total > 0 && passed < inIndex;
    // In date order both read the rows they keep (for the date to sort by, or to test the class
    // and view), but the date index meets all/total rows per match shown.
    byIndexedSort = !sortReversed.empty() && total > 0 && passed < 2.0 * total;
    // Within one class and view the class index holds its rows in id order: a page in id order
    // is the merge of the first start + count entries of each matching class, read without a
    // sort or a row, when the classes are few and the page is not deep.
    if (!sort.empty() || total <= start ||
        classes.size() * (static_cast<double>(start) + count) >= std::min(passed, static_cast<double>(inIndex)))
      classes.clear();
  }
  std::vector<int> page;
  if (!classes.empty()) {
    if (!mergeClassPages(s, classes, start, count, page)) return QLM_FAIL;
  } else if (crit.substringIndex && sort.empty() && total < 0) {
    // A substring test reads its index's whole match list whether it counts or pages, so the
    // matches are read once, in id order, and counted here.
    if (!selectIds(s, where, binds, {}, "o.orid", 0, -1, page, from, rows)) return QLM_FAIL;
    total = static_cast<int>(page.size());
    size_t first = std::min(page.size(), static_cast<size_t>(start));
    page.erase(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(first));
    if (page.size() > static_cast<size_t>(count)) page.resize(static_cast<size_t>(count));
  } else {
    if (total < 0) total = countRows(s, where, binds, {}, from, rows);
    if (total < 0) return QLM_FAIL;
    if (byRowid) from = "objects o NOT INDEXED";
    if (byIndexedSort) from = "objects o INDEXED BY " VELTROY_DATE_INDEX;
    if (start < total &&
        !selectIds(s, where, binds, {}, sort.empty() ? "o.orid" : sort, start, count, page, from, rows))
      return QLM_FAIL;
  }
  Shown shown;
  if (!renderIds(s, epoch, page, urlBase ? urlBase : "", parseFilter(in->filter), nullptr, true, shown,
                 rows == Rows::WithViewItems))
    return QLM_FAIL;
  *out = makeAnswer(shown, static_cast<int>(page.size()), total, c.updateId);
  return QLM_OK;
}

int Veltroy::SearchXML(const char* urlBase, SearchArgIN* in, BrowseArgOUT** out) {
  ReadLock l(*s_);
  const uint64_t epoch = s_->fragments.epoch();  // before the snapshot begins
  ReadScope rs(*s_);
  return searchImpl(*s_, epoch, urlBase, in, "", out);
}

int Veltroy::GetSemanticList(int queryNumber, const char* urlBase, SearchArgIN* in, BrowseArgOUT** out) {
  ReadLock l(*s_);
  const uint64_t epoch = s_->fragments.epoch();  // before the snapshot begins
  ReadScope rs(*s_);
  auto valueOf = [&](std::vector<int> ids) {
    if (ids.empty()) return std::string("NULL");
    return propValueExpr(ids, true);
  };
  std::string extra;
  switch (queryNumber) {
    case 0:
      break;
    case 1:
      extra = " AND " + propValueExpr({lastPlaybackTimePropertyId}, false) + " IS NOT NULL";
      break;
    case 2:
      extra = " AND " + valueOf({playbackCountPropertyId}) + " > 0";
      break;
    case 3:
      extra = " AND " + valueOf(s_->infoIdsByQName("xal:preference")) + " > 0";
      break;
    default:
      return QLM_BAD_SEARCH_CRITERIA;
  }
  return searchImpl(*s_, epoch, urlBase, in, extra, out);
}

int Veltroy::BrowseMetadata(const char* objectId, const char* filter, QLMObject** outObject) {
  ReadLock l(*s_, objectId);
  if (const DeleteNotice* n = noticeFor(objectId)) return BrowseMetadata(n->obj->orid, filter, outObject);
  return BrowseMetadata(s_->oridOf(objectId), filter, outObject);
}

static Property* cloneTree(const Property* src, Property* parent) {
  Property* p = new Property(src->getPropInfoId(), src->getValue(), src->getResId(), parent, src->getAttrFlag());
  p->setId(src->getId());
  p->setFolderId(src->getFolderId());
  for (int i = 0; i < src->getChildCount(); ++i) cloneTree(src->getChild(i), p);
  return p;
}

// A copy of the deleted object its notice shows.
static QLMObject* cloneNotice(const DeleteNotice& n) {
  const QLMObject* s = n.obj;
  auto* o = new QLMObject(s->oid, s->kind, s->props ? cloneTree(s->props, nullptr) : nullptr, nullptr, nullptr,
                          s->resId, s->restricted);
  o->orid = s->orid;
  o->parentOid = dupText(s->parentOid);
  o->refOid = dupText(s->refOid);
  o->upnpClass = dupText(s->upnpClass);
  o->folderId = s->folderId;
  o->flag = s->flag;
  o->category = s->category;
  return o;
}

int Veltroy::BrowseMetadata(int orid, const char* filter, QLMObject** outObject) {
  ReadLock l(*s_);
  if (!outObject) return QLM_BAD_ARGUMENT;
  if (const DeleteNotice* n = noticeFor(orid)) {
    *outObject = cloneNotice(*n);
    return QLM_OK;
  }
  QLMObject* o = s_->makeObject(orid);
  if (!o) return QLM_NOT_FOUND;
  *outObject = o;
  return QLM_OK;
}

int Veltroy::GetPropertyValueListGroupBy(int propInfoId, int startingIndex, int requestedCount, QLMLinkedList** outList,
                                         int* numberReturned, int* totalMatches) {
  Lock l(*s_);
  if (!outList) return QLM_BAD_ARGUMENT;
  if (!s_->info(propInfoId)) return QLM_NOT_FOUND;
  {
    Stmt st = s_->q("SELECT COUNT(DISTINCT value) FROM props WHERE info = ? AND value IS NOT NULL");
    st.bind(1, propInfoId);
    if (totalMatches) *totalMatches = st.row() ? st.i(0) : 0;
  }
  Stmt st = s_->q(
      "SELECT value, COUNT(*) FROM props WHERE info = ? AND value IS NOT NULL "
      "GROUP BY value ORDER BY value LIMIT ? OFFSET ?");
  st.bind(1, propInfoId)
      .bind(2, requestedCount <= 0 ? -1 : requestedCount)
      .bind(3, startingIndex < 0 ? 0 : startingIndex);
  QLMLinkedList *head = nullptr, *tail = nullptr;
  int n = 0;
  while (st.row()) {
    auto* node = new QLMLinkedList(st.i(1), st.t(0));
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
    ++n;
  }
  *outList = head;
  if (numberReturned) *numberReturned = n;
  return QLM_OK;
}
