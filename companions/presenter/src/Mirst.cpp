// Categorised views: view containers and view items (objects that show another object).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Internal.h"

using namespace veltroy;

int Veltroy::Mirst_Container_Create(const char* id, const char* parentId, const char* title,
                                    const char* groupingValue) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!id || !*id || !parentId) return QLM_BAD_ARGUMENT;
  if (s_->oridOf(id)) return QLM_EXISTS;
  ObjRow p;
  if (!s_->readObjByOid(parentId, p)) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  std::string path = p.path + std::to_string(p.orid) + "/";
  if (!s_->q("INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, "
             "cat_text, media, path, view) "
             "VALUES(" VELTROY_NEXT_ORID ",?,?,0,'object.container',?,1,-1,?,?,5,?,1)")
           .bind(1, id)
           .bind(2, p.orid)
           .bind(3, title ? title : "")
           .bind(4, viewNumberOf(id))
           .bind(5, groupingValue)
           .bind(6, path)
           .exec())
    return QLM_FAIL;
  const int orid = static_cast<int>(sqlite3_last_insert_rowid(s_->db));
  s_->countClass("object.container", 1, false);
  s_->touchContainer(p.orid, 1, orid);
  w.commit();
  s_->rememberContainer(orid, p.orid, id, title ? title : "");
  return QLM_OK;
}

// The views provider asks before each filing: the count alone, not the whole row with its parent,
// with the children filed since its row was last written (which a scan writes at its commit).
int Veltroy::Mirst_Container_GetChildCount(const char* objectId) {
  Lock l(*s_, Lock::KeepPending);
  if (!objectId) return -1;
  {
    Stmt st = s_->q("SELECT child_count, orid FROM objects WHERE oid = ?");
    st.bind(1, objectId);
    if (st.row()) return st.i(0) + s_->pendingChildren(st.i(1));
  }
  return s_->derivedOrid(objectId) ? 0 : -1;  // a view item holds no children
}

int Veltroy::Mirst_Container_GetChildCount(int orid) {
  Lock l(*s_, Lock::KeepPending);
  Stmt st = s_->q("SELECT child_count FROM objects WHERE orid = ?1 UNION ALL SELECT 0 FROM view_items WHERE orid = ?1");
  st.bind(1, orid);
  return st.row() ? st.i(0) + s_->pendingChildren(orid) : -1;
}

// The remembered container rows serve the writer's own calls only: a call nested in a reading
// call of its thread reads that reader's snapshot.
static bool onWriter() { return currentReader() == nullptr; }

int Veltroy::Mirst_Container_GetRIDByOID(const char* objectId, int* outOrid) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!objectId || !outOrid || !onWriter() || noticeFor(objectId)) return GetORIDByOID(objectId, outOrid);
  if (const int orid = s_->containerOrid(objectId)) {
    *outOrid = orid;
    return QLM_OK;
  }
  Stmt st = s_->q("SELECT orid, parent, kind, title FROM objects WHERE oid = ?");
  st.bind(1, objectId);
  if (!st.row()) {  // a view item's id is derived, not stored
    const int item = s_->derivedOrid(objectId);
    if (!item) return QLM_NOT_FOUND;
    *outOrid = item;
    return QLM_OK;
  }
  *outOrid = st.i(0);
  if (st.i(2) == 0) s_->rememberContainer(st.i(0), st.i(1), objectId, st.str(3));
  return QLM_OK;
}

// A look-up by title found row `orid` titled `title` below `parentOrid`.
static void rememberTitle(VeltroyStore& s, std::pair<int, std::string> key, int orid, std::string title) {
  if (!onWriter()) return;
  if (s.titleHits.size() >= VeltroyStore::kMaxContainerRows) s.titleHits.clear();
  s.titleHits[std::move(key)] = std::make_pair(orid, std::move(title));
}

// Whether the row a look-up by title remembered is still a container below `parentOrid` with the
// title it had.
static bool stillHolds(VeltroyStore& s, int parentOrid, int orid, const std::string& title) {
  if (onWriter())
    if (const VeltroyStore::ContainerRow* row = s.containerRow(orid))
      return row->parent == parentOrid && row->title == title;
  Stmt st = s.q("SELECT parent, kind, title, oid FROM objects WHERE orid = ?");
  st.bind(1, orid);
  if (!st.row() || st.i(0) != parentOrid || st.i(1) != 0 || st.str(2) != title) return false;
  s.rememberContainer(orid, parentOrid, st.str(3), title);
  return true;
}

int Veltroy::Mirst_Container_GetRIDwithTitle(int parentOrid, const char* title, int* outOrid) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!title || !outOrid) return QLM_BAD_ARGUMENT;
  auto key = std::make_pair(parentOrid, std::string(title));
  auto hit = s_->titleHits.find(key);
  if (hit != s_->titleHits.end()) {
    if (stillHolds(*s_, parentOrid, hit->second.first, hit->second.second)) {
      *outOrid = hit->second.first;
      return QLM_OK;
    }
    s_->titleHits.erase(hit);
  }
  if (!s_->collate) {
    Stmt st = s_->q(
        "SELECT orid, oid FROM objects WHERE parent = ? AND kind = 0 AND title = ? "
        "AND orid != ? ORDER BY orid LIMIT 1");
    st.bind(1, parentOrid).bind(2, title).bind(3, parentOrid);
    if (!st.row()) return QLM_NOT_FOUND;
    *outOrid = st.i(0);
    s_->rememberContainer(*outOrid, parentOrid, st.str(1), title);
    rememberTitle(*s_, std::move(key), *outOrid, title);
    return QLM_OK;
  }
  // The language's collation decides which titles are equal.
  std::u16string want = utf8To16(title, strlen(title));
  Stmt st = s_->q(
      "SELECT orid, title, oid FROM objects WHERE parent = ? AND kind = 0 AND orid != ? "
      "ORDER BY orid");
  st.bind(1, parentOrid).bind(2, parentOrid);
  while (st.row()) {
    std::string t = st.str(1);
    std::u16string have = utf8To16(t.data(), t.size());
    if (s_->collate(nullptr, static_cast<int>(want.size() * 2), want.data(), static_cast<int>(have.size() * 2),
                    have.data()) == 0) {
      *outOrid = st.i(0);
      s_->rememberContainer(*outOrid, parentOrid, st.str(2), t);
      rememberTitle(*s_, std::move(key), *outOrid, std::move(t));
      return QLM_OK;
    }
  }
  return QLM_NOT_FOUND;
}

int Veltroy::Mirst_Container_GetMaxRID(int parentOrid, int* outOrid) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!outOrid) return QLM_BAD_ARGUMENT;
  Stmt st = s_->q("SELECT MAX(orid) FROM objects WHERE parent = ? AND kind = 0 AND orid != ?");
  st.bind(1, parentOrid).bind(2, parentOrid);
  if (!st.row() || st.isNull(0)) return QLM_NOT_FOUND;
  *outOrid = st.i(0);
  return QLM_OK;
}

int Veltroy::Mirst_Container_GetOID(int orid, char** outObjectId) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!outObjectId) return QLM_BAD_ARGUMENT;
  if (onWriter())
    if (const VeltroyStore::ContainerRow* row = s_->containerRow(orid)) {
      *outObjectId = dupText(row->oid.c_str());
      return QLM_OK;
    }
  Stmt st = s_->q("SELECT " VELTROY_OID_OF(
      "objects") ", parent, kind, title FROM objects WHERE orid = ?1 UNION ALL "
                 "SELECT " VELTROY_OID_OF("o") ", o.parent, o.kind, o.title FROM " VELTROY_VIEW_ITEMS_O
                                               " WHERE o.orid = ?1");
  st.bind(1, orid);
  if (!st.row()) return QLM_NOT_FOUND;
  *outObjectId = dupText(st.t(0));
  if (st.i(2) == 0) s_->rememberContainer(orid, st.i(1), st.str(0), st.str(3));
  return QLM_OK;
}

int Veltroy::Mirst_Container_GetParentRIDByORID(int orid, int* outParentOrid) {
  return GetParentORIDByORID(orid, outParentOrid);
}

int Veltroy::Mirst_Container_DelByRID(int orid) { return DelObjByORID(orid); }

int Veltroy::Mirst_Item_CreateSkeleton(QLMObject* object) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!object) return QLM_BAD_ARGUMENT;
  int orid = object->orid ? object->orid : s_->oridOf(object->oid);
  if (!orid) return QLM_NOT_FOUND;
  // Once per file of a scan: one statement, which finds the item itself and needs no savepoint.
  Stmt st = s_->q("UPDATE objects SET skeleton = 1 WHERE orid = ? AND ref IS NULL AND kind = 1");
  if (!st.bind(1, orid).exec()) return QLM_FAIL;
  if (sqlite3_changes(s_->db) == 0) return QLM_NOT_FOUND;
  s_->touch();
  return QLM_OK;
}

int Veltroy::Mirst_Item_UpdateCategory(const char* itemId, QLMObject* object, const char* containerId,
                                       const char* categoryValue) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!itemId || !*itemId || !containerId) return QLM_BAD_ARGUMENT;
  int target = 0;
  if (object) {
    target = object->orid ? object->orid : s_->oridOf(object->oid);
  } else {
    // The shown object's row ends the item id: "A_A_0003_57".
    const char* us = strrchr(itemId, '_');
    if (us && us[1]) {
      char* end = nullptr;
      long v = strtol(us + 1, &end, 10);
      if (end && *end == 0 && v > 0 && v < 0x7fffffff) target = static_cast<int>(v);
    }
  }
  // A scan files each file into several views inside its write transaction: there the new row is
  // one statement that either is written or not, and needs no savepoint of its own.
  std::unique_ptr<WriteScope> w;
  if (!s_->inTxn) {
    w = std::make_unique<WriteScope>(*s_);
    if (!w->ok()) return QLM_FAIL;
  }
  // One statement finds the group and the object and writes the row (a scan files some seven
  // items a file): only the id can refuse the row, so a row not written is one that exists, or a
  // group or object that is missing or of the wrong kind (told apart below). No path: a Search
  // inside a view finds its items as the children of its containers; no date inside the views,
  // where its container's date order reads its object's. Inside the views an item whose id is the
  // derived one (its container's id, "_" and its object's row: every filing's) keeps no oid, and
  // its id is as unique as a stored one: none stored equal to it (tested in the statement), no
  // second item of the object in the container (the ref index). Any other id is stored, once no
  // derived one answers to it.
  int orid = 0, parent = 0;
  const size_t prefix = strlen(containerId);
  const bool derivedForm =
      !strncmp(itemId, containerId, prefix) && !strcmp(itemId + prefix, ("_" + std::to_string(target)).c_str());
  // Inside the views the derived form's row goes to view_items; any other to objects with its id.
  if (derivedForm) {
    Stmt st = s_->q(
        "INSERT OR IGNORE INTO view_items(orid, parent, kind, title, ref, category, cat_text, media) "
        "SELECT " VELTROY_NEXT_ORID
        ", c.orid, 1, IFNULL(t.title, ''), t.orid, ?2, ?3, IFNULL(t.media, 0) FROM objects c, "
        "objects t WHERE c.oid = ?4 AND c.kind = 0 AND IFNULL(c.view, 0) != 0 AND t.orid = ?5 AND t.ref IS NULL AND "
        "t.kind = 1 AND NOT EXISTS (SELECT 1 FROM objects x WHERE x.oid = ?1) RETURNING orid, parent");
    st.bind(1, itemId).bind(2, viewNumberOf(itemId)).bind(3, categoryValue).bind(4, containerId).bind(5, target);
    if (st.row()) {
      orid = st.i(0);
      parent = st.i(1);
    } else if (!st.finished()) {
      return QLM_FAIL;
    }
  }
  if (!orid && (derivedForm || !s_->derivedOrid(itemId))) {
    Stmt st = s_->q(
        "INSERT OR IGNORE INTO objects(orid, oid, parent, kind, class, title, restricted, res, category, cat_text, "
        "ref, media, view, sort_date) SELECT " VELTROY_NEXT_ORID
        ", ?1, c.orid, 1, '', IFNULL(t.title, ''), 1, -1, "
        "?2, ?3, t.orid, IFNULL(t.media, 0), 1, CASE WHEN IFNULL(c.view, 0) = 0 THEN t.sort_date END FROM objects c, "
        "objects t WHERE c.oid = ?4 AND c.kind = 0 AND NOT (IFNULL(c.view, 0) != 0 AND ?6) AND t.orid = ?5 AND "
        "t.ref IS NULL AND t.kind = 1 AND NOT EXISTS (SELECT 1 FROM objects x WHERE x.oid = ?1) RETURNING orid, "
        "parent");
    st.bind(1, itemId)
        .bind(2, viewNumberOf(itemId))
        .bind(3, categoryValue)
        .bind(4, containerId)
        .bind(5, target)
        .bind(6, derivedForm ? 1 : 0);
    if (st.row()) {
      orid = st.i(0);
      parent = st.i(1);
    } else if (!st.finished()) {
      return QLM_FAIL;
    }
  }
  if (orid) {
    s_->countClass("", 1, s_->inTxn);
    s_->touchForInsert(parent, orid);
    if (w) w->commit();
    return QLM_OK;
  }
  ObjRow c;
  if (!s_->readObjByOid(containerId, c) || c.kind != 0) return QLM_NOT_FOUND;
  ObjRow t;
  if (!target || !s_->readObj(target, t) || t.hasRef || t.kind != 1) return QLM_NOT_FOUND;
  if (!w) {
    w = std::make_unique<WriteScope>(*s_);
    if (!w->ok()) return QLM_FAIL;
  }
  ObjRow existing;
  if (!s_->readObjByOid(itemId, existing)) return QLM_FAIL;
  if (!existing.hasRef) return QLM_EXISTS;  // the id belongs to an ordinary object
  if (existing.apart) {
    if (existing.parent == c.orid && existing.ref == target) {
      if (!s_->q("UPDATE view_items SET cat_text = ? WHERE orid = ?")
               .bind(1, categoryValue)
               .bind(2, existing.orid)
               .exec())
        return QLM_FAIL;
      s_->touch();
      w->commit();
      return QLM_OK;
    }
    if (!s_->storeViewItem(existing.orid)) return QLM_FAIL;
  }
  // Its id stays: one derived from its place is kept before the place changes.
  if (existing.parent != c.orid) {
    s_->q("UPDATE objects SET oid = " VELTROY_OID_OF("objects") ", parent = ? WHERE orid = ?")
        .bind(1, c.orid)
        .bind(2, existing.orid)
        .exec();
    s_->touchContainer(existing.parent, -1, existing.orid);
    s_->touchContainer(c.orid, 1, existing.orid);
  }
  s_->q("UPDATE objects SET oid = CASE WHEN ref IS ?2 THEN oid ELSE " VELTROY_OID_OF(
            "objects") " END, cat_text = ?1, ref = ?2, sort_date = CASE WHEN " VELTROY_DATE_COPY_KEPT
                       " THEN (SELECT t.sort_date FROM objects t WHERE t.orid = ?2) END WHERE orid = ?3")
      .bind(1, categoryValue)
      .bind(2, target)
      .bind(3, existing.orid)
      .exec();
  s_->touch();
  w->commit();
  return QLM_OK;
}

// View items are found by their view number as `+category`: the number is no index key, and
// written plainly SQLite weighed each bound value against the folder index's "category = -1",
// compiling the statement again at every new binding (once per picture whose colour came).
int Veltroy::Mirst_Item_GetParentRIDByRID(int itemOrid, int category) {
  Lock l(*s_);
  Stmt st = s_->q(
      "SELECT parent, orid FROM objects WHERE ref = ?1 AND +category = ?2 UNION ALL SELECT parent, orid FROM "
      "view_items WHERE ref = ?1 AND +category = ?2 ORDER BY 2 LIMIT 1");
  st.bind(1, itemOrid).bind(2, category);
  return st.row() ? st.i(0) : -1;
}

int Veltroy::Mirst_Item_DelOneCategory(int itemOrid, int category, int containerOrid) {
  Lock l(*s_);
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  s_->q("DELETE FROM objects WHERE ref = ? AND +category = ? AND parent = ?")
      .bind(1, itemOrid)
      .bind(2, category)
      .bind(3, containerOrid)
      .exec();
  int n = sqlite3_changes(s_->db);
  s_->q("DELETE FROM view_items WHERE ref = ? AND +category = ? AND parent = ?")
      .bind(1, itemOrid)
      .bind(2, category)
      .bind(3, containerOrid)
      .exec();
  n += sqlite3_changes(s_->db);
  if (n == 0) return QLM_NOT_FOUND;
  s_->touchContainer(containerOrid, -n);
  w.commit();
  return QLM_OK;
}

int Veltroy::Mirst_Item_GetRID(const char* itemId, int* outOrid) {
  Lock l(*s_);
  if (!outOrid) return QLM_BAD_ARGUMENT;
  ObjRow o;
  if (!s_->readObjByOid(itemId, o) || !o.hasRef) return QLM_NOT_FOUND;
  *outOrid = o.ref;
  return QLM_OK;
}

static int flatMedia(int category) { return category == 19 ? 0 : category == 29 ? 2 : category == 39 ? 1 : -1; }

int Veltroy::Mirst_Item_GetIndexFromRID(int category, int orid, int* outIndex) {
  Lock l(*s_);
  if (!outIndex) return QLM_BAD_ARGUMENT;
  int flat = flatMedia(category);
  if (flat >= 0) {
    ObjRow o;
    if (!s_->readObj(orid, o) || o.media != flat) return QLM_NOT_FOUND;
    Stmt chk = s_->q("SELECT skeleton FROM objects WHERE orid = ?");
    chk.bind(1, orid);
    if (!chk.row() || chk.i(0) != 1) return QLM_NOT_FOUND;
    Stmt st = s_->q(
        "SELECT COUNT(*) FROM objects WHERE skeleton = 1 AND media = ? AND "
        "(title < ? OR (title = ? AND orid < ?))");
    st.bind(1, flat).bind(2, o.title).bind(3, o.title).bind(4, orid);
    *outIndex = st.row() ? st.i(0) : 0;
    return QLM_OK;
  }
  int vo;
  {
    Stmt st = s_->q(
        "SELECT orid FROM objects WHERE ref = ?1 AND +category = ?2 UNION ALL SELECT orid FROM view_items WHERE "
        "ref = ?1 AND +category = ?2 ORDER BY 1 LIMIT 1");
    st.bind(1, orid).bind(2, category);
    if (!st.row()) return QLM_NOT_FOUND;
    vo = st.i(0);
  }
  Stmt st = s_->q(
      "SELECT (SELECT COUNT(*) FROM objects WHERE +category = ?1 AND ref IS NOT NULL AND orid < ?2) + (SELECT "
      "COUNT(*) FROM view_items WHERE +category = ?1 AND orid < ?2)");
  st.bind(1, category).bind(2, vo);
  *outIndex = st.row() ? st.i(0) : 0;
  return QLM_OK;
}

int Veltroy::Mirst_Item_GetOIDFromIndex(int category, int index, char** outObjectId) {
  Lock l(*s_);
  if (!outObjectId || index < 0) return QLM_BAD_ARGUMENT;
  int flat = flatMedia(category);
  Stmt st = flat >= 0 ? s_->q(
                            "SELECT oid FROM objects WHERE skeleton = 1 AND media = ? "
                            "ORDER BY title, orid LIMIT 1 OFFSET ?")
                      : s_->q("SELECT " VELTROY_OID_OF(
                            "o") ", o.orid FROM objects o WHERE +o.category = ?1 AND o.ref IS "
                                 "NOT NULL UNION ALL SELECT " VELTROY_OID_OF(
                                     "o") ", o.orid FROM " VELTROY_VIEW_ITEMS_O
                                          " WHERE +o.category = ?1 ORDER BY 2 LIMIT 1 OFFSET ?2");
  st.bind(1, flat >= 0 ? flat : category).bind(2, index);
  if (!st.row()) return QLM_NOT_FOUND;
  *outObjectId = dupText(st.t(0));
  return QLM_OK;
}
