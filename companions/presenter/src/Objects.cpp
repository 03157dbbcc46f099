// Objects, containers, properties and deletion.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Internal.h"

using namespace veltroy;

// ---- store helpers ----
int VeltroyStore::setOf(int orid) {
  Stmt st = q("SELECT ref FROM objects WHERE orid = ?1 UNION ALL SELECT ref FROM view_items WHERE orid = ?1");
  st.bind(1, orid);
  if (!st.row()) return 0;
  return st.isNull(0) ? orid : st.i(0);
}

void VeltroyStore::writeTitle(int setId, const char* title) {
  q("UPDATE objects SET title = ? WHERE orid = ? OR ref = ?").bind(1, title).bind(2, setId).bind(3, setId).exec();
  q("UPDATE view_items SET title = IFNULL(?, '') WHERE ref = ?").bind(1, title).bind(2, setId).exec();
}

namespace {
int countNodes(Property* n) {
  int c = 1;
  for (int i = 0; i < n->getChildCount(); ++i) c += countNodes(n->getChild(i));
  return c;
}
using Flat = VeltroyStore::Flat;
void flatten(Property* n, int parent, int64_t& next, std::vector<Flat>& out) {
  int entry = static_cast<int>(next++);
  out.push_back({n, entry, parent});
  for (int i = 0; i < n->getChildCount(); ++i) flatten(n->getChild(i), entry, next, out);
}
// A copy of src's subtree below parent, its nodes numbered from next in flatten's order: the
// entry ids the rows of that subtree got.
void copyNumbered(const Property* src, Property* parent, int& next) {
  Property* p = new Property(src->getPropInfoId(), src->getValue(), src->getResId(), parent, src->getAttrFlag());
  p->setId(next++);
  for (int i = 0; i < src->getChildCount(); ++i) copyNumbered(src->getChild(i), p, next);
}
// The rows of st, (number, text) each, as a new list in *out; QLM_NOT_FOUND when there are none.
int listRows(Stmt& st, QLMLinkedList** out) {
  QLMLinkedList *head = nullptr, *tail = nullptr;
  while (st.row()) {
    auto* n = new QLMLinkedList(st.i(0), st.t(1));
    if (tail)
      tail->next = n;
    else
      head = n;
    tail = n;
  }
  *out = head;
  return head ? QLM_OK : QLM_NOT_FOUND;
}
}  // namespace

int VeltroyStore::allocEntries(int setId, int n) {
  int base = static_cast<int>(nextEntry);
  nextEntry += n;
  countersDirty = true;
  q("INSERT OR REPLACE INTO entry_sets(base, set_id) VALUES(?, ?)").bind(1, base).bind(2, setId).exec();
  if (!inTxn) saveCounters();
  return base;
}

void VeltroyStore::dropNewObject(int orid) {
  deleteSet(orid);
  q("DELETE FROM entry_sets WHERE set_id = ?").bind(1, orid).exec();
  q("DELETE FROM objects WHERE orid = ?").bind(1, orid).exec();
}

int VeltroyStore::setOfEntry(int entry) {
  Stmt st = q("SELECT set_id FROM entry_sets WHERE base <= ? ORDER BY base DESC LIMIT 1");
  st.bind(1, entry);
  return st.row() ? st.i(0) : 0;
}

namespace {
bool holds(const std::vector<int>& sorted, int id) { return std::binary_search(sorted.begin(), sorted.end(), id); }
}  // namespace

bool VeltroyStore::afterPropsInserted(int setId, bool indexed, bool dated, bool fresh) {
  // The new entries are above the search indexes' mark: the next batch takes them.
  if (indexed) markQueued();
  // A new object got its date with its row (AddObj), and no view item shows it yet.
  if (!dated || fresh) return true;
  return q("UPDATE objects SET sort_date = " DATE_OF_SET("?1") " WHERE orid = ?1").bind(1, setId).exec() &&
         q("UPDATE objects SET sort_date = " DATE_OF_SET("?1") " WHERE ref = ?1 AND " VELTROY_DATE_COPY_KEPT)
             .bind(1, setId)
             .exec();
}

void VeltroyStore::loadUsedInfos() {
  usedInfosLoaded = true;
  Stmt built = q("SELECT 1 FROM meta WHERE k = 'props_infos'");
  if (!built.row()) {
    // Once for a store of older code: every id its entries carry.
    if (!q("INSERT OR IGNORE INTO props_infos(id) SELECT DISTINCT info FROM props").exec() ||
        !q("INSERT OR REPLACE INTO meta(k, v) VALUES('props_infos', 1)").exec()) {
      usedInfosLoaded = false;  // asked again; meanwhile every id counts as used
      return;
    }
  }
  Stmt st = q("SELECT id FROM props_infos");
  while (st.row()) usedInfos.insert(st.i(0));
}

void VeltroyStore::infoWritten(int info) {
  if (!usedInfosLoaded) loadUsedInfos();
  if (!usedInfosLoaded || usedInfos.count(info)) return;
  // Kept in memory even if the transaction rolls back: an id counted as used only costs a read.
  usedInfos.insert(info);
  q("INSERT OR IGNORE INTO props_infos(id) VALUES(?)").bind(1, info).exec();
}

namespace {
// The properties whose values are kept once (see textKeys): the class and a resource's
// protocolInfo, a few distinct texts across a library, repeated by every object or resource. A
// value shorter than a key and its row's reference would save nothing.
bool keptOnce(int info) { return info == VeltroyStore::kClassInfo || info == VeltroyStore::kProtocolInfoInfo; }
constexpr size_t kShortestKeptOnce = 8;
// Keys 1, 2, ... as big-endian bytes without leading zeros: one byte for the first 255 texts.
std::string keyOf(int64_t n) {
  std::string k;
  for (; n > 0; n >>= 8) k.insert(k.begin(), static_cast<char>(n & 0xff));
  return k;
}
}  // namespace

bool VeltroyStore::textKey(int info, const char* value, std::string* key) {
  key->clear();
  if (!value || !keptOnce(info) || strlen(value) < kShortestKeptOnce) return true;
  auto it = textKeys.find(value);
  if (it != textKeys.end()) {
    *key = it->second;
    return true;
  }
  {
    Stmt st = q("SELECT key FROM prop_texts WHERE value = ?");
    st.bind(1, value);
    if (st.row()) {
      const void* p = sqlite3_column_blob(st.raw(), 0);
      key->assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0)));
    }
  }
  if (key->empty()) {
    // Keys are never taken back, so the next one is the count's successor; a store that lost
    // rows gets the first free one above it.
    int64_t n = 0;
    {
      Stmt st = q("SELECT COUNT(*) FROM prop_texts");
      if (!st.row()) return false;
      n = st.i64(0);
    }
    for (int tries = 0; key->empty(); ++tries) {
      if (tries == 64) return false;
      std::string k = keyOf(++n);
      if (!q("INSERT OR IGNORE INTO prop_texts(key, value) VALUES(?, ?)").bindBlob(1, k).bind(2, value).exec())
        return false;
      if (sqlite3_changes(db) == 1) *key = k;
    }
  }
  textKeys.emplace(value, *key);
  return true;
}

int VeltroyStore::insertValue(int setId, int info, const char* value) {
  infoWritten(info);
  std::vector<PropRow> rows;
  if (!readSet(setId, &rows)) return 0;
  int entry = allocEntries(setId, 1);
  PropRow row{entry, info, 0, 0, -1, PropRecordWriter::kValueNull, {}};
  if (!setRowValue(row, info, value)) return 0;
  // After every older entry of the set, as a rule (entry ids are handed out in increasing runs).
  rows.insert(std::upper_bound(rows.begin(), rows.end(), row,
                               [](const PropRow& a, const PropRow& b) { return a.entry < b.entry; }),
              std::move(row));
  if (!writeSet(setId, rows)) return 0;
  return afterPropsInserted(setId, value && holds(ftsInfoIds, info), holds(dateInfoIds, info), false) ? entry : 0;
}

bool VeltroyStore::insertRows(const std::vector<Flat>& rows, int setId, bool fresh) {
  bool indexed = false, dated = false;
  for (const Flat& f : rows) {
    int info = f.node->getPropInfoId();
    infoWritten(info);
    indexed = indexed || (f.node->getValue() && holds(ftsInfoIds, info));
    dated = dated || holds(dateInfoIds, info);
  }
  std::string key;
  auto add = [&](PropRecordWriter& w, const Flat& f) {
    const Property* n = f.node;
    if (!textKey(n->getPropInfoId(), n->getValue(), &key)) return false;
    const char* v = key.empty() ? n->getValue() : key.data();
    const int kind = !key.empty() ? PropRecordWriter::kValueKey
                     : v          ? PropRecordWriter::kValueText
                                  : PropRecordWriter::kValueNull;
    w.add(f.entry, n->getPropInfoId(), f.parent, n->getAttrFlag(), n->getResId(), kind, v ? v : "",
          key.empty() ? (v ? strlen(v) : 0) : key.size());
    return true;
  };
  if (fresh) {
    // A new object: its record written in one statement, from the nodes as they come.
    PropRecordWriter w;
    for (const Flat& f : rows)
      if (!add(w, f)) return false;
    // "OR IGNORE" spares SQLite a statement journal; a set that has a record already (none should)
    // gets the rows added to it below instead.
    if (!q("INSERT OR IGNORE INTO prop_sets(set_id, rows) VALUES(?, ?)").bind(1, setId).bindBlob(2, w.take()).exec())
      return false;
    if (sqlite3_changes(db) == 1) return afterPropsInserted(setId, indexed, dated, fresh);
  }
  {
    // New entry ids are above every older one of the set (they are handed out in increasing runs):
    // the rows go after the stored ones, which are copied as they are.
    std::string record;
    if (!readRecord(setId, &record)) return false;
    PropRecordWriter w;
    if (!w.resume(std::move(record))) return false;
    int64_t last = w.lastEntry();
    bool after = true;
    for (const Flat& f : rows) {
      after = after && f.entry > last;
      last = f.entry;
    }
    if (after) {
      for (const Flat& f : rows)
        if (!add(w, f)) return false;
      return writeRecord(setId, w.take()) && afterPropsInserted(setId, indexed, dated, fresh);
    }
  }
  std::vector<PropRow> all;
  if (!readSet(setId, &all)) return false;
  for (const Flat& f : rows) {
    const Property* n = f.node;
    all.push_back(PropRow{
        f.entry, n->getPropInfoId(), f.parent, n->getAttrFlag(), n->getResId(), PropRecordWriter::kValueNull, {}});
    if (!setRowValue(all.back(), n->getPropInfoId(), n->getValue())) return false;
  }
  // Kept in entry order all the same.
  std::stable_sort(all.begin(), all.end(), [](const PropRow& a, const PropRow& b) { return a.entry < b.entry; });
  if (!writeSet(setId, all)) return false;
  return afterPropsInserted(setId, indexed, dated, fresh);
}

const Property* VeltroyStore::firstDate(const Property* node) const {
  if (holds(dateInfoIds, node->getPropInfoId())) return node;
  for (int i = 0; i < node->getChildCount(); ++i)
    if (const Property* d = firstDate(node->getChild(i))) return d;
  return nullptr;
}

const char* VeltroyStore::sortDateOf(const Property* root) const {
  if (!root) return nullptr;
  // Entries are numbered in this walk's order, so the first date found is the set's first.
  for (int i = 0; i < root->getChildCount(); ++i)
    if (const Property* d = firstDate(root->getChild(i))) return d->getValue();
  return nullptr;
}

bool VeltroyStore::insertTrees(Property* root, int setId, int* firstEntry) {
  std::vector<Flat> rows;
  int total = 0;
  for (int i = 0; i < root->getChildCount(); ++i) total += countNodes(root->getChild(i));
  if (total == 0) return true;
  rows.reserve(static_cast<size_t>(total));
  int64_t next = allocEntries(setId, total);
  if (firstEntry) *firstEntry = static_cast<int>(next);
  for (int i = 0; i < root->getChildCount(); ++i) flatten(root->getChild(i), 0, next, rows);
  return insertRows(rows, setId, true);
}

int VeltroyStore::insertTree(Property* node, int setId, int parentEntry) {
  std::vector<Flat> rows;
  int64_t next = allocEntries(setId, countNodes(node));
  flatten(node, parentEntry, next, rows);
  return insertRows(rows, setId, false) ? rows.front().entry : 0;
}

int VeltroyStore::setProp(int setId, int info, const std::string& value) {
  PropRowView row{};
  bool ok = replaceValue(setId, 0, info, value.c_str(), &row);
  if (ok && row.entry == 0) ok = insertValue(setId, info, value.c_str()) != 0;
  if (!ok) return QLM_FAIL;
  touchObject(setId);
  return QLM_OK;
}

void VeltroyStore::touchObject(int setId) {
  ObjRow o;
  if (!readObj(setId, o)) return;
  touchContainer(o.parent, 0, o.orid);
  q("UPDATE objects SET update_id = ?1 WHERE orid IN (SELECT parent FROM objects WHERE ref = ?2 UNION ALL SELECT "
    "parent FROM view_items WHERE ref = ?2)")
      .bind(1, suid)
      .bind(2, setId)
      .exec();
}

QLMObject* VeltroyStore::makeObject(int orid) {
  ObjRow o;
  if (!readObj(orid, o)) return nullptr;
  int set = o.hasRef ? o.ref : o.orid;
  Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
  root->setId(set);
  root->setFolderId(o.folder);
  std::map<int, Property*> byEntry;
  bool haveTitle = false, haveClass = false;
  {
    Stmt st =
        q("SELECT entry, info, parent, attr, res, value FROM props WHERE set_id = ? "
          "ORDER BY entry");
    st.bind(1, set);
    while (st.row()) {
      auto it = byEntry.find(st.i(2));
      Property* parent = it == byEntry.end() ? root : it->second;
      Property* p = new Property(st.i(1), st.t(5), st.isNull(4) ? -1 : st.i(4), parent, st.i(3));
      p->setId(st.i(0));
      byEntry[st.i(0)] = p;
      if (parent == root && st.i(1) == v->titlePropertyId) haveTitle = true;
      if (parent == root && st.i(1) == v->classPropertyId) haveClass = true;
    }
  }
  // Containers made without a property tree still show their title and class.
  if (!haveTitle) new Property(v->titlePropertyId, o.title.c_str(), -1, root, 0);
  if (!haveClass) new Property(v->classPropertyId, o.cls.c_str(), -1, root, 0);
  QLMObject* obj = new QLMObject(o.oid.c_str(), o.kind, root, nullptr, nullptr, o.res, o.restricted);
  obj->orid = o.orid;
  obj->parentOid = dupText(o.parentOid.c_str());
  obj->upnpClass = dupText(o.cls.c_str());
  obj->folderId = o.folder;
  obj->category = o.category;
  if (o.hasRef) {
    Stmt st = q("SELECT oid FROM objects WHERE orid = ?");
    st.bind(1, o.ref);
    if (st.row()) obj->refOid = dupText(st.t(0));
  }
  return obj;
}

std::string VeltroyStore::filePathOf(const ObjRow& o, bool& found) {
  found = false;
  if (o.kind == 0) {
    found = o.category == -1 && !o.catText.empty();
    return found ? o.catText : std::string();
  }
  int res = o.res;
  if (o.hasRef) {
    ObjRow r;
    if (!readObj(o.ref, r)) return std::string();
    res = r.res;
  }
  Stmt st = q("SELECT path FROM res WHERE id = ?");
  st.bind(1, res);
  if (!st.row() || st.isNull(0)) return std::string();
  found = true;
  return st.str(0);
}

DeleteNotice VeltroyStore::makeNotice(const ObjRow& o) {
  DeleteNotice n;
  n.obj = makeObject(o.orid);
  n.parentOrid = o.parent;
  n.path = filePathOf(o, n.hasPath);
  return n;
}

void VeltroyStore::deleteResTree(int resId) {
  std::vector<int> kids;
  {
    Stmt st = q("SELECT id FROM res WHERE parent = ? AND parent >= 0");
    st.bind(1, resId);
    while (st.row()) kids.push_back(st.i(0));
  }
  for (int k : kids)
    if (k != resId) deleteResTree(k);
  q("DELETE FROM res_rows WHERE id = ?").bind(1, resId).exec();
}

// Removes a view group that has no children left, and so on upwards; the views themselves
// (three-character ids) and the fixed containers stay.
void VeltroyStore::pruneViewGroup(int containerOrid) {
  for (int depth = 0; depth < 8 && containerOrid > 0; ++depth) {
    ObjRow c;
    if (!readObj(containerOrid, c)) return;
    if (!c.view || c.kind != 0 || c.childCount > 0 || c.oid.size() <= 3 || viewNumberOf(c.oid.c_str()) == 0) return;
    q("DELETE FROM objects WHERE orid = ?").bind(1, c.orid).exec();
    touchContainer(c.parent, -1, c.orid);
    containerOrid = c.parent;
  }
}

void VeltroyStore::deleteSubtree(int orid, std::vector<DeleteNotice>& notices) {
  ObjRow o;
  if (!readObj(orid, o)) return;
  std::vector<int> kids;
  {
    // In the order of the children index, as when every child was a row of objects: each delete
    // takes the next update id.
    Stmt st =
        q("SELECT orid, kind, title FROM objects WHERE parent = ?1 AND orid != ?1 UNION ALL SELECT orid, kind, title "
          "FROM view_items WHERE parent = ?1 ORDER BY 2, 3, 1");
    st.bind(1, orid);
    while (st.row()) kids.push_back(st.i(0));
  }
  for (int k : kids) deleteSubtree(k, notices);
  if (!o.view && !deleteObs.empty()) {
    DeleteNotice n = makeNotice(o);
    if (n.obj) notices.push_back(std::move(n));
  }
  // View items that show this object, in the order of obj_ref as when all of them were rows of
  // objects (each delete takes the next update id).
  struct Ref {
    int orid, parent;
    bool apart;
  };
  std::vector<Ref> refs;
  {
    Stmt st =
        q("SELECT orid, parent, 0, IFNULL(oid, '') FROM objects WHERE ref = ?1 UNION ALL SELECT orid, parent, 1, '' "
          "FROM view_items WHERE ref = ?1 ORDER BY 2, 4, 1");
    st.bind(1, orid);
    while (st.row()) refs.push_back(Ref{st.i(0), st.i(1), st.i(2) != 0});
  }
  for (const Ref& r : refs) {
    q(r.apart ? "DELETE FROM view_items WHERE orid = ?" : "DELETE FROM objects WHERE orid = ?").bind(1, r.orid).exec();
    touchContainer(r.parent, -1, r.orid);
    pruneViewGroup(r.parent);
  }
  if (o.kind == 1 && !o.hasRef && o.res >= 0) {
    // The item's id is kept for its file, so that a rescan gives the same id again.
    {
      Stmt st = q("SELECT path FROM res WHERE id = ?");
      st.bind(1, o.res);
      if (st.row()) q("INSERT OR REPLACE INTO idmap(path, oid) VALUES(?, ?)").bind(1, st.str(0)).bind(2, o.oid).exec();
    }
    int users = 0;
    {
      Stmt st = q("SELECT COUNT(*) FROM objects WHERE res = ? AND res >= 0 AND ref IS NULL");
      st.bind(1, o.res);
      if (st.row()) users = st.i(0);
    }
    if (users <= 1) deleteResTree(o.res);
  }
  if (o.apart) {
    q("DELETE FROM view_items WHERE orid = ?").bind(1, orid).exec();
  } else {
    deleteSet(orid);
    q("DELETE FROM objects WHERE orid = ?").bind(1, orid).exec();
  }
  touchContainer(o.parent, -1, orid);
  if (o.view) pruneViewGroup(o.parent);
}

void VeltroyStore::deleteContentsOfRes(int resId, std::vector<DeleteNotice>& notices) {
  std::vector<int> objs;
  {
    Stmt st = q("SELECT orid FROM objects WHERE res = ? AND res >= 0 AND ref IS NULL");
    st.bind(1, resId);
    while (st.row()) objs.push_back(st.i(0));
  }
  for (int o : objs) deleteSubtree(o, notices);
  deleteResTree(resId);
}

// ---- objects ----
static std::string topValue(Property* root, int info) {
  if (!root) return std::string();
  for (int i = 0; i < root->getChildCount(); ++i) {
    Property* c = root->getChild(i);
    if (c->getPropInfoId() == info && c->getValue()) return c->getValue();
  }
  return std::string();
}

int Veltroy::AddObj(QLMObject* obj, int notify, int scanned) {
  std::vector<QLMObject*> notices;
  int rc;
  {
    Lock l(*s_, Lock::KeepPending);
    l.scoped();  // noteChanged below
    if (!obj || !obj->oid || !*obj->oid) return QLM_BAD_ARGUMENT;
    if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
    const char* parentId = obj->parent ? obj->parent->oid : (obj->parentOid ? obj->parentOid : "0");
    if (!parentId) return QLM_NOT_FOUND;
    VeltroyStore::InsertParent& parent = s_->insertParent;
    if (!parent.orid || parent.oid != parentId) {
      Stmt st = s_->q(
          "SELECT o.orid, o.path, o.kind, p.oid, o.view FROM objects o LEFT JOIN objects p ON p.orid = o.parent "
          "WHERE o.oid = ?");
      st.bind(1, parentId);
      if (!st.row()) {
        parent.orid = 0;
        return s_->derivedOrid(parentId) ? QLM_BAD_ARGUMENT : QLM_NOT_FOUND;  // a view item holds none
      }
      if (st.i(2) != 0) {  // an item holds no children
        parent.orid = 0;
        return QLM_BAD_ARGUMENT;
      }
      parent.oid = parentId;
      parent.orid = st.i(0);
      parent.childPath = st.str(1) + std::to_string(parent.orid) + "/";
      parent.parentOid = st.str(3);
      parent.view = st.i(4);
    }
    // Refused, as a stored one is below: a view item's id. Those name a container inside the
    // views before their last "_": a folder's child named after its folder is none.
    const char* last = strrchr(obj->oid, '_');
    const bool folderChild = parent.view == 0 && last && parent.oid.size() == static_cast<size_t>(last - obj->oid) &&
                             parent.oid.compare(0, parent.oid.size(), obj->oid, parent.oid.size()) == 0;
    if (!folderChild && s_->derivedOrid(obj->oid)) return QLM_EXISTS;
    std::string title = topValue(obj->props, titlePropertyId);
    std::string cls = topValue(obj->props, classPropertyId);
    if (cls.empty()) cls = obj->kind == 0 ? "object.container" : "object.item";
    // Inside the caller's write transaction a savepoint would copy every page the insert touches
    // into the statement journal; there a failed insert is undone row by row instead.
    std::unique_ptr<WriteScope> w;
    if (!s_->inTxn) {
      w.reset(new WriteScope(*s_));
      if (!w->ok()) return QLM_FAIL;
    }
    int parentOrid = parent.orid;
    // "OR IGNORE", as for the property rows: a statement that may abort half-way beside triggers
    // copies every page it touches into a statement journal first (a tenth of an insert's cost).
    // The id is the only constraint that can refuse the row, so a row not written is one that exists.
    if (!s_->q("INSERT OR IGNORE INTO objects(orid, oid, parent, kind, class, title, restricted, res, folder, "
               "category, media, path, scanned, flag, sort_date) VALUES(" VELTROY_NEXT_ORID
               ",?,?,?,?,?,?,?,?,0,?,?,?,?,?)")
             .bindStatic(1, obj->oid)
             .bind(2, parentOrid)
             .bind(3, obj->kind)
             .bindStatic(4, cls.c_str())
             .bindStatic(5, title.c_str())
             .bind(6, obj->restricted ? 1 : 0)
             .bind(7, obj->resId)
             .bind(8, obj->folderId)
             .bind(9, mediaOfClass(cls, obj->kind))
             .bindStatic(10, parent.childPath.c_str())
             .bind(11, scanned)
             .bind(12, obj->flag)
             .bindStatic(13, s_->sortDateOf(obj->props))
             .exec())
      return QLM_FAIL;
    if (sqlite3_changes(s_->db) == 0) return QLM_EXISTS;
    int orid = static_cast<int>(sqlite3_last_insert_rowid(s_->db));
    // Browse of the new object, of its container and of the container's parent (which shows the
    // child count) may answer differently now; nothing else.
    s_->noteChanged({obj->oid, parent.oid.c_str(), parent.parentOid.c_str()});
    int firstEntry = 0;
    if (obj->props && !s_->insertTrees(obj->props, orid, &firstEntry)) {
      if (!w) {
        s_->countClass(cls, 0, false);  // counted, so that the delete's trigger takes it back
        s_->dropNewObject(orid);
      }
      return QLM_FAIL;
    }
    if (obj->props) obj->props->setId(orid);
    s_->countClass(cls, 0, s_->inTxn);
    if (!title.empty()) s_->markQueued();  // above the title mark
    s_->touchForInsert(parentOrid, orid);
    if (w) w->commit();
    obj->orid = orid;
    rc = QLM_OK;
    if (notify && !s_->createObs.empty()) {
      // The copy a reader would get (makeObject), made from the rows just written rather than
      // read back: a scan notifies once per file.
      Property* root = new Property(rootPropertyId, "0", -1, nullptr, 0);
      root->setId(orid);
      root->setFolderId(obj->folderId);
      bool haveTitle = false, haveClass = false;
      int next = firstEntry;
      for (int i = 0; obj->props && i < obj->props->getChildCount(); ++i) {
        const Property* top = obj->props->getChild(i);
        haveTitle = haveTitle || top->getPropInfoId() == titlePropertyId;
        haveClass = haveClass || top->getPropInfoId() == classPropertyId;
        copyNumbered(top, root, next);
      }
      if (!haveTitle) new Property(titlePropertyId, title.c_str(), -1, root, 0);
      if (!haveClass) new Property(classPropertyId, cls.c_str(), -1, root, 0);
      auto* c = new QLMObject(obj->oid, obj->kind, root, nullptr, nullptr, obj->resId, obj->restricted ? 1 : 0);
      c->orid = orid;
      c->parentOid = dupText(parent.oid.c_str());
      c->upnpClass = dupText(cls.c_str());
      c->folderId = obj->folderId;
      c->category = 0;
      notices.push_back(c);
    }
  }
  s_->notifyCreate(notices);
  freeNotices(notices);
  return rc;
}

int Veltroy::CreateBasicContainer(const char* id, const char* parentId, const char* title, const char* upnpClass,
                                  int folderId, int flags) {
  std::vector<QLMObject*> notices;
  {
    Lock l(*s_);
    if (!id || !*id || !parentId) return QLM_BAD_ARGUMENT;
    if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
    if (s_->oridOf(id)) return QLM_EXISTS;
    ObjRow parent;
    if (!s_->readObjByOid(parentId, parent)) return QLM_NOT_FOUND;
    if (parent.kind != 0) return QLM_BAD_ARGUMENT;  // an item holds no children
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    std::string path = parent.path + std::to_string(parent.orid) + "/";
    if (!s_->q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, folder, "
               "category, media, path, flag, view) VALUES(" VELTROY_NEXT_ORID ",?,?,0,?,?,1,-1,?,0,5,?,?,?)")
             .bind(1, id)
             .bind(2, parent.orid)
             .bind(3, upnpClass ? upnpClass : "object.container")
             .bind(4, title ? title : "")
             .bind(5, folderId)
             .bind(6, path)
             .bind(7, flags)
             .bind(8, parent.view)
             .exec())
      return QLM_FAIL;
    int orid = static_cast<int>(sqlite3_last_insert_rowid(s_->db));
    s_->countClass(upnpClass ? upnpClass : "object.container", parent.view, false);
    s_->touchContainer(parent.orid, 1, orid);
    w.commit();
    if (!parent.view && !s_->createObs.empty())
      if (QLMObject* c = s_->makeObject(orid)) notices.push_back(c);
  }
  s_->notifyCreate(notices);
  freeNotices(notices);
  return QLM_OK;
}

int Veltroy::SetObjCategory(const char* objectId, int category, const char* text) {
  Lock l(*s_);
  int orid = s_->oridOf(objectId);
  if (!orid) return QLM_NOT_FOUND;
  return s_->q("UPDATE objects SET category = ?, cat_text = ? WHERE orid = ?")
                     .bind(1, category)
                     .bind(2, text)
                     .bind(3, orid)
                     .exec() &&
                 s_->q("UPDATE view_items SET category = ?, cat_text = ? WHERE orid = ?")
                     .bind(1, category)
                     .bind(2, text)
                     .bind(3, orid)
                     .exec()
             ? QLM_OK
             : QLM_FAIL;
}

int Veltroy::GetContainerWithCategory(const char* text, int category, char** outId, int* outOrid) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!text) return QLM_BAD_ARGUMENT;
  Stmt st = category == -1 ? s_->q(
                                 "SELECT oid, orid FROM objects WHERE category = -1 AND cat_text = ? "
                                 "AND kind = 0 ORDER BY orid LIMIT 1")
                           : s_->q(
                                 "SELECT oid, orid FROM objects WHERE category = ? AND cat_text = ? "
                                 "AND kind = 0 ORDER BY orid LIMIT 1");
  if (category == -1)
    st.bind(1, text);
  else
    st.bind(1, category).bind(2, text);
  if (!st.row()) return QLM_NOT_FOUND;
  if (outId) *outId = dupText(st.t(0));
  if (outOrid) *outOrid = st.i(1);
  return QLM_OK;
}

int Veltroy::GetContainerList(QLMLinkedList** out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  // Through the folder containers' own index: a read of every object's row held the writer for
  // some 200 ms on a library of 12,000 files, at each of a scan's three clean-up passes.
  Stmt st = s_->q(
      "SELECT orid, cat_text FROM objects INDEXED BY obj_folderpath WHERE category = -1 AND kind = 0 "
      "ORDER BY orid");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  return listRows(st, out);
}

// Row id of an object id; during its delete notice the deleted object still answers.
static int oridOrNotice(VeltroyStore& s, const char* oid) {
  if (const DeleteNotice* n = noticeFor(oid)) return n->obj->orid;
  return s.oridOf(oid);
}

int Veltroy::GetORIDByOID(const char* objectId, int* out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!out) return QLM_BAD_ARGUMENT;
  // A container's row, remembered (the views ask for each group's id before they number a new one).
  int orid = objectId && !currentReader() && !noticeFor(objectId) ? s_->containerOrid(objectId) : 0;
  if (!orid) orid = oridOrNotice(*s_, objectId);
  if (!orid) return QLM_NOT_FOUND;
  *out = orid;
  return QLM_OK;
}

int Veltroy::GetParentORIDByORID(int orid, int* out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!out) return QLM_BAD_ARGUMENT;
  if (const DeleteNotice* n = noticeFor(orid)) {
    *out = n->parentOrid;
    return QLM_OK;
  }
  ObjRow o;
  if (!s_->readObj(orid, o) || o.parent <= 0 || o.orid == 1) return QLM_NOT_FOUND;
  *out = o.parent;
  return QLM_OK;
}

int Veltroy::SetParentObject(int orid, int parentOrid) {
  Lock l(*s_);
  ObjRow o, p;
  if (orid <= 3 || !s_->readObj(orid, o) || !s_->readObj(parentOrid, p)) return QLM_NOT_FOUND;
  if (p.kind != 0) return QLM_BAD_ARGUMENT;
  std::string oldPrefix = o.path + std::to_string(orid) + "/";
  if (p.path.compare(0, oldPrefix.size(), oldPrefix) == 0 || parentOrid == orid)
    return QLM_BAD_ARGUMENT;  // would move an object below itself
  if (o.parent == parentOrid) return QLM_OK;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  std::string newPath = p.path + std::to_string(parentOrid) + "/";
  std::string newPrefix = newPath + std::to_string(orid) + "/";
  // A view item keeps no path (its parent scopes it), and a copy of its object's date only outside
  // the views.
  // A view item's id derived from its place is kept before the place changes.
  if (o.apart && !s_->storeViewItem(orid)) return QLM_FAIL;
  s_->q("UPDATE objects SET oid = " VELTROY_OID_OF("objects") ", parent = ?1, path = CASE WHEN ref IS NULL THEN ?2 END, sort_date = CASE WHEN ref IS NULL "
        "THEN sort_date WHEN ?4 = 0 THEN (SELECT t.sort_date FROM objects t WHERE t.orid = objects.ref) END WHERE "
        "orid = ?3")
      .bind(1, parentOrid)
      .bind(2, newPath)
      .bind(3, orid)
      .bind(4, p.view)
      .exec();
  s_->forgetTitles();  // a container moved under a parent may hold an older equal title
  std::string upper = oldPrefix.substr(0, oldPrefix.size() - 1) + "0";
  s_->q("UPDATE objects SET path = ? || substr(path, ?) WHERE path >= ? AND path < ?")
      .bind(1, newPrefix)
      .bind(2, static_cast<int>(oldPrefix.size()) + 1)
      .bind(3, oldPrefix)
      .bind(4, upper)
      .exec();
  s_->touchContainer(o.parent, -1, orid);
  s_->touchContainer(parentOrid, 1, orid);
  w.commit();
  return QLM_OK;
}

int Veltroy::GetObjListByRes(int resId, QLMLinkedList** out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  Stmt st = s_->q("SELECT orid, oid FROM objects WHERE res = ? AND res >= 0 AND ref IS NULL ORDER BY orid");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, resId);
  return listRows(st, out);
}

// Property set, resource and folder of an object that is not a view item.
static int plainObject(VeltroyStore& s, int orid, ObjRow& o) {
  if (const DeleteNotice* n = noticeFor(orid)) {  // view items have no notice
    o.orid = orid;
    o.res = n->obj->resId;
    o.folder = n->obj->folderId;
    return QLM_OK;
  }
  if (!s.readObj(orid, o) || o.hasRef) return QLM_NOT_FOUND;
  return QLM_OK;
}

// One id of a plain object; pick() stores it and says whether the object has one.
template <class Pick>
static int plainObjectField(VeltroyStore& s, int orid, int* out, Pick pick) {
  if (!out) return QLM_BAD_ARGUMENT;
  ObjRow o;
  if (plainObject(s, orid, o) != QLM_OK || !pick(o, *out)) return QLM_NOT_FOUND;
  return QLM_OK;
}

int Veltroy::GetObjectPropID(const char* objectId, int* out) {
  Lock l(*s_);
  return GetObjectPropID(oridOrNotice(*s_, objectId), out);
}
int Veltroy::GetObjectPropID(int orid, int* out) {
  Lock l(*s_);
  return plainObjectField(*s_, orid, out, [](const ObjRow& o, int& v) {
    v = o.orid;
    return true;
  });
}
int Veltroy::GetObjectResID(const char* objectId, int* out) {
  Lock l(*s_);
  return GetObjectResID(oridOrNotice(*s_, objectId), out);
}
int Veltroy::GetObjectResID(int orid, int* out) {
  Lock l(*s_);
  return plainObjectField(*s_, orid, out, [](const ObjRow& o, int& v) {
    if (o.res < 0) return false;
    v = o.res;
    return true;
  });
}
int Veltroy::GetObjectFolderID(const char* objectId, int* out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  return GetObjectFolderID(oridOrNotice(*s_, objectId), out);
}
int Veltroy::GetObjectFolderID(int orid, int* out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  return plainObjectField(*s_, orid, out, [](const ObjRow& o, int& v) {
    v = o.folder;
    return true;
  });
}

int Veltroy::GetObjectRestricted(const char* objectId) {
  Lock l(*s_);
  ObjRow o;
  if (!s_->readObjByOid(objectId, o)) return QLM_NOT_FOUND;
  return o.restricted ? QLM_RESTRICTED : QLM_OK;
}

int Veltroy::DelObjByORID(int orid) {
  std::vector<DeleteNotice> notices;
  {
    Lock l(*s_);
    if (orid <= 3) return QLM_BAD_ARGUMENT;  // the roots stay
    ObjRow o;
    if (!s_->readObj(orid, o)) return QLM_NOT_FOUND;
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    s_->deleteSubtree(orid, notices);
    w.commit();
  }
  s_->notifyDelete(notices);
  freeNotices(notices);
  return QLM_OK;
}

int Veltroy::DelContentsByURL(int providerId, const char* path) {
  std::vector<DeleteNotice> notices;
  {
    Lock l(*s_);
    if (!path) return QLM_BAD_ARGUMENT;
    std::vector<int> ids;
    {
      Stmt st = s_->q("SELECT id FROM res_rows WHERE dir = " RES_DIR("?1") " AND name = ?2 AND provider = ?3");
      std::string dir, name;
      splitResPath(path, &dir, &name);
      st.bind(1, dir).bind(2, name).bind(3, providerId);
      while (st.row()) ids.push_back(st.i(0));
    }
    if (ids.empty()) return QLM_NOT_FOUND;
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    for (int id : ids) s_->deleteContentsOfRes(id, notices);
    s_->touch();
    w.commit();
  }
  s_->notifyDelete(notices);
  freeNotices(notices);
  return QLM_OK;
}

int Veltroy::DelContentsByResID(int providerId, int resId) {
  std::vector<DeleteNotice> notices;
  {
    Lock l(*s_);
    Stmt st = s_->q("SELECT 1 FROM res WHERE id = ? AND provider = ?");
    st.bind(1, resId).bind(2, providerId);
    if (!st.row()) return QLM_NOT_FOUND;
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    s_->deleteContentsOfRes(resId, notices);
    s_->touch();
    w.commit();
  }
  s_->notifyDelete(notices);
  freeNotices(notices);
  return QLM_OK;
}

int Veltroy::DelContentsByFolderpath(int providerId, const char* folderPath) {
  std::vector<DeleteNotice> notices;
  {
    Lock l(*s_);
    if (!folderPath || !*folderPath) return QLM_BAD_ARGUMENT;
    std::string f(folderPath);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    std::string lo = f + "/", hi = f + "0";  // every path below f: [f/, f0)
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    std::vector<int> ids, conts;
    {
      // The folders below f are a range of res_dirs; their files in path order.
      Stmt st = s_->q(
          "SELECT r.id FROM res_dirs d JOIN res_rows r ON r.dir = d.id WHERE d.path >= ?2 AND d.path < ?3 AND "
          "r.provider = ?1 ORDER BY d.path || r.name, r.id");
      st.bind(1, providerId).bind(2, lo).bind(3, hi);
      while (st.row()) ids.push_back(st.i(0));
    }
    for (int id : ids) s_->deleteContentsOfRes(id, notices);
    {
      Stmt st = s_->q(
          "SELECT orid FROM objects WHERE category = -1 AND kind = 0 AND cat_text = ? UNION ALL "
          "SELECT orid FROM objects WHERE category = -1 AND kind = 0 AND cat_text >= ? AND cat_text < ? "
          "ORDER BY 1");
      st.bind(1, f).bind(2, lo).bind(3, hi);
      while (st.row()) conts.push_back(st.i(0));
    }
    for (int c : conts) s_->deleteSubtree(c, notices);  // missing when under an earlier one
    s_->touch();
    w.commit();
  }
  s_->notifyDelete(notices);
  freeNotices(notices);
  return QLM_OK;
}

int Veltroy::IncChildCount(int orid) {
  Lock l(*s_);
  ObjRow o;
  return s_->readObj(orid, o) ? QLM_OK : QLM_NOT_FOUND;
}

int Veltroy::IncClassCount(int mediaType, int orid) {
  Lock l(*s_);
  ObjRow o;
  return s_->readObj(orid, o) ? QLM_OK : QLM_NOT_FOUND;
}

// ---- properties ----
int Veltroy::AddNewProperty(Property* property, int propSetId) {
  Lock l(*s_);
  if (!property) return QLM_BAD_ARGUMENT;
  ObjRow o;
  if (plainObject(*s_, propSetId, o) != QLM_OK) return QLM_NOT_FOUND;
  int parentEntry = 0;
  Property* par = property->getParent();
  if (par && par->getId() != propSetId) {
    Stmt st = s_->q("SELECT 1 FROM props WHERE set_id = ? AND entry = ?");
    st.bind(1, propSetId).bind(2, par->getId());
    if (st.row()) parentEntry = par->getId();
  }
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  int entry = s_->insertTree(property, propSetId, parentEntry);
  if (!entry) return QLM_FAIL;
  property->setId(entry);
  if (parentEntry == 0 && property->getValue()) {
    if (property->getPropInfoId() == titlePropertyId) s_->writeTitle(propSetId, property->getValue());
    if (property->getPropInfoId() == titlePropertyId) s_->titleWritten(propSetId);
  }
  s_->touchObject(propSetId);
  w.commit();
  return QLM_OK;
}

// The entries of a property in a deleted object's tree, in entry order.
static std::vector<Property*> noticeEntries(const DeleteNotice& n, int propInfoId) {
  std::vector<Property*> found;
  std::vector<Property*> todo{n.obj->props};
  while (!todo.empty()) {
    Property* p = todo.back();
    todo.pop_back();
    for (int i = 0; i < p->getChildCount(); ++i) {
      Property* c = p->getChild(i);
      // Nodes without an entry id were made up for the copy (a container's title and class).
      if (c->getPropInfoId() == propInfoId && c->getId() != 0) found.push_back(c);
      todo.push_back(c);
    }
  }
  std::sort(found.begin(), found.end(), [](Property* a, Property* b) { return a->getId() < b->getId(); });
  return found;
}

int Veltroy::GetPropList(int propSetId, int propInfoId, QLMLinkedList** out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  if (const DeleteNotice* n = noticeFor(propSetId)) {
    QLMLinkedList *head = nullptr, *tail = nullptr;
    for (Property* p : noticeEntries(*n, propInfoId)) {
      auto* node = new QLMLinkedList(p->getId(), p->getValue());
      (tail ? tail->next : head) = node;
      tail = node;
    }
    *out = head;
    return head ? QLM_OK : QLM_NOT_FOUND;
  }
  Stmt st = s_->q("SELECT entry, value FROM props WHERE set_id = ? AND info = ? ORDER BY entry");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, propSetId).bind(2, propInfoId);
  return listRows(st, out);
}

int Veltroy::GetPropValue(int propSetId, int propInfoId, char** outValue, int* outEntryId) {
  Lock l(*s_);
  if (const DeleteNotice* n = noticeFor(propSetId)) {
    std::vector<Property*> found = noticeEntries(*n, propInfoId);
    if (found.empty()) return QLM_NOT_FOUND;
    if (outEntryId) *outEntryId = found.front()->getId();
    if (outValue) *outValue = dupText(found.front()->getValue());
    return QLM_OK;
  }
  Stmt st = s_->q(
      "SELECT entry, value FROM props WHERE set_id = ? AND info = ? ORDER BY entry "
      "LIMIT 1");
  st.bind(1, propSetId).bind(2, propInfoId);
  if (!st.row()) return QLM_NOT_FOUND;
  if (outEntryId) *outEntryId = st.i(0);
  if (outValue) *outValue = dupText(st.t(1));
  return QLM_OK;
}

int Veltroy::ModProp(int entryId, const char* value) {
  Lock l(*s_);
  int set = s_->setOfEntry(entryId), info, parent;
  if (entryId <= 0 || set == 0) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  PropRowView row{};
  if (!s_->replaceValue(set, entryId, 0, value, &row)) return QLM_FAIL;
  if (row.entry == 0) {
    w.commit();  // nothing was written: nothing to roll back
    return QLM_NOT_FOUND;
  }
  info = static_cast<int>(row.info);
  parent = static_cast<int>(row.parent);
  if (parent == 0 && info == titlePropertyId) s_->writeTitle(set, value ? value : "");
  if (parent == 0 && info == titlePropertyId) s_->titleWritten(set);
  if (parent == 0 && info == classPropertyId && value) {
    s_->q("UPDATE objects SET class = CASE WHEN ref IS NULL THEN ?1 ELSE class END, media = ?2 WHERE orid = ?3 OR "
          "ref = ?3")
        .bind(1, value)
        .bind(2, mediaOfClass(value, 1))
        .bind(3, set)
        .exec();
    s_->q("UPDATE view_items SET media = ?1 WHERE ref = ?2").bind(1, mediaOfClass(value, 1)).bind(2, set).exec();
  }
  s_->touchObject(set);
  w.commit();
  return QLM_OK;
}

int Veltroy::DelPropertyByPropertyInfoID(int propInfoId) {
  Lock l(*s_);
  // No entry has the property (as a rule: a scan clears its marks three times at its end): no
  // write, and none of the passes below over every entry, each as long as a read of all of them.
  if (!s_->usedInfosLoaded) s_->loadUsedInfos();
  if (s_->usedInfosLoaded && !s_->usedInfos.count(propInfoId)) return QLM_OK;
  {
    Stmt any = s_->q("SELECT 1 FROM props WHERE info = ? LIMIT 1");
    any.bind(1, propInfoId);
    if (!any.row()) return QLM_OK;
  }
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  // The records that change, written once the reading is done.
  struct Change {
    int set;
    std::vector<PropRow> kept, gone;
  };
  std::vector<Change> changes;
  std::vector<PropRow> rows, kept, gone;
  std::vector<int64_t> entries;
  {
    Stmt st = s_->q("SELECT set_id, rows FROM prop_sets");
    while (st.row()) {
      const int set = st.i(0);
      if (!decodePropRows(sqlite3_column_blob(st.raw(), 1), static_cast<size_t>(sqlite3_column_bytes(st.raw(), 1)),
                          &rows))
        return QLM_FAIL;
      kept.clear();
      gone.clear();
      for (PropRow& r : rows) {
        if (r.info == propInfoId) {
          gone.push_back(std::move(r));
        } else {
          kept.push_back(std::move(r));
        }
      }
      // Then every entry whose parent element is not in its set, until none is left (an entry's
      // parent may have gone with the one before).
      for (bool again = true; again;) {
        again = false;
        entries.clear();
        for (const PropRow& r : kept) entries.push_back(r.entry);
        for (auto it = kept.begin(); it != kept.end();) {
          if (it->parent != 0 && !std::binary_search(entries.begin(), entries.end(), it->parent)) {
            again = true;
            gone.push_back(std::move(*it));
            it = kept.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!gone.empty()) changes.push_back(Change{set, std::move(kept), std::move(gone)});
    }
    if (!st.finished()) return QLM_FAIL;
  }
  for (const Change& c : changes) {
    if (!s_->writeSet(c.set, c.kept) || !s_->rowsGone(c.set, c.gone, true)) return QLM_FAIL;
  }
  s_->touch();
  w.commit();
  return QLM_OK;
}

int Veltroy::SetPlayCount(int orid, int count) {
  Lock l(*s_);
  int set = s_->setOf(orid);
  if (!set) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  int rc = s_->setProp(set, playbackCountPropertyId, std::to_string(count));
  if (rc == QLM_OK) w.commit();
  return rc;
}

int Veltroy::SetPlayTime(int orid, const char* timeText) {
  Lock l(*s_);
  int set = s_->setOf(orid);
  if (!set || !timeText) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  int rc = s_->setProp(set, lastPlaybackTimePropertyId, timeText);
  if (rc == QLM_OK) w.commit();
  return rc;
}

int Veltroy::SetPreference(int orid, int preference) {
  Lock l(*s_);
  int set = s_->setOf(orid);
  std::vector<int> ids = s_->infoIdsByQName("xal:preference");
  if (!set || ids.empty()) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  int rc = s_->setProp(set, ids.front(), std::to_string(preference));
  if (rc == QLM_OK) w.commit();
  return rc;
}

// ---- UpdateObject ----
// Splits a CDS tag-value list at commas that are not escaped as "\,".
static std::vector<std::string> splitTags(const char* s) {
  std::vector<std::string> out;
  std::string cur;
  if (!s) return out;
  for (const char* p = s; *p; ++p) {
    if (*p == '\\' && p[1] == ',') {
      cur.push_back(',');
      ++p;
    } else if (*p == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  out.push_back(cur);
  return out;
}

static std::string xmlUnescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      r.push_back(s[i]);
      continue;
    }
    size_t e = s.find(';', i);
    if (e == std::string::npos) {
      r.push_back('&');
      continue;
    }
    std::string ent = s.substr(i + 1, e - i - 1);
    if (ent == "amp")
      r.push_back('&');
    else if (ent == "lt")
      r.push_back('<');
    else if (ent == "gt")
      r.push_back('>');
    else if (ent == "quot")
      r.push_back('"');
    else if (ent == "apos")
      r.push_back('\'');
    else {
      r.push_back('&');
      continue;
    }
    i = e;
  }
  return r;
}

struct TagValue {
  bool empty = true;
  int info = 0;
  std::string value;
};

// "<ns:name>text</ns:name>" or plain text (an xal:tag value); false when malformed or unknown.
static bool parseTag(VeltroyStore& s, const std::string& raw, TagValue& t) {
  size_t a = raw.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return true;
  std::string f = raw.substr(a, raw.find_last_not_of(" \t\r\n") - a + 1);
  t.empty = false;
  if (f[0] != '<') {
    t.info = s.v->tagPropertyId;
    t.value = xmlUnescape(f);
    return true;
  }
  size_t gt = f.find('>');
  if (gt == std::string::npos) return false;
  std::string name = f.substr(1, gt - 1);
  size_t sp = name.find_first_of(" \t");
  if (sp != std::string::npos) name = name.substr(0, sp);
  std::string close = "</" + name + ">";
  if (f.size() < gt + 1 + close.size() || f.compare(f.size() - close.size(), close.size(), close)) return false;
  for (int id : s.infoIdsByQName(name)) {
    const InfoDef* d = s.info(id);
    if (d && !d->flag('B') && d->parent <= 1) {
      t.info = id;
      t.value = xmlUnescape(f.substr(gt + 1, f.size() - close.size() - gt - 1));
      return true;
    }
  }
  return false;
}

int Veltroy::UpdateObject(const char* objectId, const char* currentTagValue, const char* newTagValue) {
  Lock l(*s_);
  int orid = s_->oridOf(objectId);
  int set = orid ? s_->setOf(orid) : 0;
  if (!set) return 0;
  std::vector<std::string> cur = splitTags(currentTagValue), nxt = splitTags(newTagValue);
  if (!currentTagValue) cur.assign(nxt.size(), std::string());
  if (!newTagValue) nxt.assign(cur.size(), std::string());
  if (cur.size() != nxt.size()) return 0;
  WriteScope w(*s_);
  if (!w.ok()) return 0;
  for (size_t i = 0; i < cur.size(); ++i) {
    TagValue c, n;
    if (!parseTag(*s_, cur[i], c) || !parseTag(*s_, nxt[i], n)) return 0;
    if (!c.empty && !n.empty && c.info != n.info) return 0;
    int entry = 0;
    if (!c.empty) {
      if (c.info == titlePropertyId || c.info == classPropertyId) {
        if (n.empty) return 0;  // required properties cannot be removed
      }
      Stmt st = s_->q(
          "SELECT entry FROM props WHERE set_id = ? AND info = ? AND parent = 0 AND "
          "value = ? ORDER BY entry LIMIT 1");
      st.bind(1, set).bind(2, c.info).bind(3, c.value);
      if (!st.row()) return 0;
      entry = st.i(0);
    }
    if (c.empty && !n.empty) {
      if (!s_->insertValue(set, n.info, n.value.c_str())) return 0;
    } else if (!c.empty && n.empty) {
      std::vector<PropRow> rows, gone;
      if (!s_->readSet(set, &rows)) return 0;
      auto goes = [&](const PropRow& r) { return r.entry == entry || r.parent == entry; };
      for (const PropRow& r : rows)
        if (goes(r)) gone.push_back(r);
      rows.erase(std::remove_if(rows.begin(), rows.end(), goes), rows.end());
      if (!s_->writeSet(set, rows) || !s_->rowsGone(set, gone, true)) return 0;
    } else if (!c.empty) {
      PropRowView row{};
      if (!s_->replaceValue(set, entry, 0, n.value.c_str(), &row) || row.entry == 0) return 0;
      if (n.info == titlePropertyId) {
        s_->writeTitle(set, n.value.c_str());
        s_->titleWritten(set);
      }
    }
  }
  s_->touchObject(set);
  w.commit();
  return set;
}
