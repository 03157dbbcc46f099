// Life cycle, transactions, counters, schema, providers, resources, id map and observers.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Internal.h"
#include "compat/system.h"

using namespace veltroy;

namespace {
// Guards both gInstance and gDbPath. GetInstance holds it through creation and open(), so a second
// thread asking for the instance waits until the store has been opened and never gets a half-built
// one.
std::mutex gInstanceMu;
Veltroy* gInstance = nullptr;
// Empty means defaultDbPath(). It is read only while GetInstance creates the instance, so a path
// set later takes effect after DestroyInstance and the next GetInstance.
std::string gDbPath;

// The system's data folder ($VXL_DATA_DIR, else the user's XDG data folder), as every other part
// of the system finds it. $VESK_DATA_DIR, which named the store's own folder before, still comes
// first, so that a store kept apart from the other data is found again.
std::string defaultDbPath() {
  const char* own = getenv("VESK_DATA_DIR");
  if (!own || !*own) return compat::DataDir() + "/presenter.db";
  // Each prefix that ends before a slash is created in turn, then the whole path: for "/a/b" mkdir
  // gets "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the empty prefix before a leading
  // slash. The results of mkdir are not looked at.
  std::string dir = own;
  // Creates the folder chain; existing folders are fine.
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
  return dir + "/presenter.db";
}
}  // namespace

// Only allocates the store. Opening it is left to GetInstance, which knows the path.
Veltroy::Veltroy() : s_(new VeltroyStore(this)) {}
Veltroy::~Veltroy() = default;

Veltroy* Veltroy::GetInstance() {
  std::lock_guard<std::mutex> g(gInstanceMu);
  if (!gInstance) {
    // SQLite's memory statistics take one process-wide mutex on every allocation, which made
    // parallel readers queue; they must be switched off before SQLite starts (the call fails
    // harmlessly when another module started it already).
    static bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK || true;
    (void)configured;
    // The instance is kept even when open() fails, and later calls return it without trying again.
    // A new attempt takes DestroyInstance followed by GetInstance.
    gInstance = new Veltroy();
    // A store that cannot be opened leaves the instance answering 37 / GetServerStatus != 14.
    gInstance->s_->open(gDbPath.empty() ? defaultDbPath() : gDbPath);
    accessListChanged();  // another store: another access list
  }
  return gInstance;
}

void Veltroy::DestroyInstance() {
  std::lock_guard<std::mutex> g(gInstanceMu);
  if (!gInstance) return;
  {
    // This lock has its own block because it refers to the store: it must be released before the
    // delete below destroys that store. Pointers handed out earlier by GetInstance are invalid
    // from then on.
    Lock l(*gInstance->s_);
    gInstance->s_->close();
  }
  delete gInstance;
  gInstance = nullptr;
}

void Veltroy::SetDatabasePath(const char* p) {
  std::lock_guard<std::mutex> g(gInstanceMu);
  gDbPath = p ? p : "";
}

// ---- store and transactions ----
int Veltroy::BeginWrite() {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  // Calls do not nest. A second BeginWrite joins the open transaction, and the first EndWrite
  // commits the work of both.
  if (s_->inTxn) return QLM_OK;
  // IMMEDIATE takes SQLite's write lock now instead of at the first write, so a competing writer
  // makes this call fail rather than a statement in the middle of the batch.
  if (!s_->execSql("BEGIN IMMEDIATE")) return QLM_FAIL;
  // The connection's running total of changed rows at the start, a mark against which the changes
  // of this transaction can be counted.
  s_->txnChangesMark = sqlite3_total_changes64(s_->db);
  s_->txnOwner = std::this_thread::get_id();
  // Set only once BEGIN has succeeded, so a failed start leaves the store outside a transaction.
  s_->inTxn = true;
  return QLM_OK;
}

int Veltroy::EndWrite() {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  if (!s_->inTxn) return QLM_OK;
  // The counters must be written before COMMIT to be part of the same transaction. GetUID and
  // SetMediaUpdateID skip their own save while inTxn is set and rely on this one.
  s_->saveCounters();
  // On failure inTxn stays set. A COMMIT that SQLite refuses as busy leaves the transaction open,
  // so EndWrite can be called again.
  if (!s_->execSql("COMMIT")) return QLM_FAIL;
  s_->inTxn = false;
  // The rows queued for the search indexes stay queued for the background pass; a Search reads
  // them one by one meanwhile.
  s_->notePublished();
  return QLM_OK;
}

int Veltroy::CommitWrite() {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  // With no transaction open there is nothing to commit, and the call acts as BeginWrite.
  if (!s_->inTxn) return BeginWrite();
  return s_->commitAndReopen() ? QLM_OK : QLM_FAIL;
}

int Veltroy::RefreshDBInfo() {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  s_->loadDefs();
  return QLM_OK;
}

int Veltroy::GetServerStatus() {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  // Runs a real statement, so the answer depends on the connection working and not just on the
  // handle being set.
  Stmt st = s_->q("SELECT 1");
  return st.row() ? QLM_SERVER_STATUS_OK : QLM_DB_BEGINQRY_FAIL;
}

int Veltroy::GetSUID(int* out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!out) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  *out = s_->suid;
  return QLM_OK;
}

int Veltroy::GetServiceResetToken(uint64_t* out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  *out = s_->resetToken;
  return QLM_OK;
}

int Veltroy::SetMediaUpdateID(int mediaType) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  // One new update number is taken from touch() and recorded as the latest for this media type.
  // The list keeps a single pair per type: a known type has its number overwritten, a new one is
  // appended.
  const int id = s_->touch();
  auto it = std::find_if(s_->mediaUpdates.begin(), s_->mediaUpdates.end(),
                         [mediaType](const std::pair<int, int>& m) { return m.first == mediaType; });
  if (it == s_->mediaUpdates.end())
    s_->mediaUpdates.emplace_back(mediaType, id);
  else
    it->second = id;
  // Inside a transaction EndWrite saves the counters. Outside one nothing else in this call would,
  // and the new number would exist only in memory.
  if (!s_->inTxn) s_->saveCounters();
  return QLM_OK;
}

int Veltroy::ResetObjectXMLAll(int orid) {
  Lock l(*s_);
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  int set = s_->setOf(orid);
  if (!set) return QLM_NOT_FOUND;
  return QLM_OK;  // every answer renders the object from its rows: nothing kept to reset
}

int Veltroy::GetUID() {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!s_->db) return 0;           // no store: no number could be kept unique
  // Hands out the current value and moves on: with nextUid at 500 the caller gets 500 and 501 is
  // left for the next call. The save below keeps a number from being given out again after a
  // restart.
  int id = s_->nextUid++;
  s_->countersDirty = true;
  if (!s_->inTxn) s_->saveCounters();
  return id;
}

char* Veltroy::GenerateOID(const char* parentId, const char* separator, int uid) {
  // For example "A", "$" and 12 give "A$12". Null parts become empty strings because formatting a
  // null pointer with %s is undefined.
  return QLMStringSprintf("%s%s%d", parentId ? parentId : "", separator ? separator : "", uid);
}

int Veltroy::GetOldID(const char* path, char** outId) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!path || !outId) return QLM_BAD_ARGUMENT;
  {
    // A live item of the file (its main resource) answers first.
    Stmt st = s_->q(
        "SELECT o.oid FROM res_rows r JOIN objects o ON o.res = r.id AND o.res >= 0 AND o.ref IS NULL "
        "WHERE r.dir = " RES_DIR("?1") " AND r.name = ?2 AND r.prim = 1 AND o.kind = 1 ORDER BY o.orid LIMIT 1");
    if (!st) return QLM_DB_BEGINQRY_FAIL;
    std::string dir, name;
    // The path must be split by the same function AddRes uses, since the rows hold folder and name
    // separately and both have to match.
    splitResPath(path, &dir, &name);
    st.bind(1, dir).bind(2, name);
    if (st.row()) {
      *outId = dupText(st.t(0));
      return QLM_EXISTS;
    }
  }
  // No live item has the file, so the id remembered by AddNewID is used. Either way a hit is
  // reported as QLM_EXISTS, not QLM_OK.
  Stmt st = s_->q("SELECT oid FROM idmap WHERE path = ?");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, path);
  if (!st.row()) return QLM_NOT_FOUND;
  *outId = dupText(st.t(0));
  return QLM_EXISTS;
}

int Veltroy::AddNewID(const char* path, const char* objectId) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  l.scoped();                      // the id map shows in no Browse
  if (!path || !objectId) return QLM_BAD_ARGUMENT;
  // REPLACE lets a row that collides on a unique key be overwritten instead of failing the insert.
  return s_->q("INSERT OR REPLACE INTO idmap(path, oid) VALUES(?, ?)").bind(1, path).bind(2, objectId).exec()
             ? QLM_OK
             : QLM_FAIL;
}

int Veltroy::GetOldFilepath(const char* objectId, char** outPath) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!objectId || !outPath) return QLM_BAD_ARGUMENT;
  // While this thread is delivering the delete notice of this very object, the answer comes from
  // the notice and not from the store's rows. That is how a delete observer can still ask for the
  // path; GetClass does the same for the class.
  if (const DeleteNotice* n = noticeFor(objectId)) {
    if (!n->hasPath) return QLM_NOT_FOUND;
    *outPath = dupText(n->path.c_str());
    return QLM_OK;
  }
  ObjRow o;
  if (!s_->readObjByOid(objectId, o)) return QLM_NOT_FOUND;
  bool found = false;
  std::string path = s_->filePathOf(o, found);
  if (!found) return QLM_NOT_FOUND;
  *outPath = dupText(path.c_str());
  return QLM_OK;
}

int Veltroy::GetClass(int orid, char** outClass) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!outClass) return QLM_BAD_ARGUMENT;
  if (const DeleteNotice* n = noticeFor(orid)) {
    *outClass = dupText(n->obj->upnpClass);
    return QLM_OK;
  }
  ObjRow o;
  if (!s_->readObj(orid, o)) return QLM_NOT_FOUND;
  *outClass = dupText(o.cls.c_str());
  return QLM_OK;
}

// ---- schema ----
int Veltroy::AddPropInfo(PropertyInfo* info, int* outId) {
  Lock l(*s_);
  if (!info || !info->name || !*info->name) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  // The same definition already stored (also under another id): keep that id.
  for (auto& kv : s_->infos) {
    const InfoDef& d = kv.second;
    // Name, namespace and parent together identify a definition. A caller that passes no positive
    // id accepts whichever id is stored; one that asks for a certain id matches only the
    // definition holding it.
    if (d.name == info->name && d.ns == info->namespaceId && d.parent == info->parentId &&
        (info->id <= 0 || info->id == d.id)) {
      if (outId) *outId = d.id;
      return QLM_EXISTS;
    }
  }
  int id = info->id;
  // The id belongs to a different definition, since an equal one was answered above. It is refused
  // rather than overwritten.
  if (id > 0 && s_->info(id)) return QLM_BAD_ARGUMENT;
  // Ids chosen here start at 100000, apart from lower ones that callers pick. The last key of the
  // ordered map is the largest: if it is 7 the new id is 100000, if it is 100004 the new id is
  // 100005.
  if (id <= 0) {
    id = 100000;
    if (!s_->infos.empty() && s_->infos.rbegin()->first >= id) id = s_->infos.rbegin()->first + 1;
  }
  {
    // Returning before commit() abandons the write, so a failed insert leaves no definition
    // behind.
    WriteScope w(*s_);
    if (!w.ok()) return QLM_FAIL;
    bool ok = s_->q("INSERT INTO propinfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
                  .bind(1, id)
                  .bind(2, info->dataType)
                  .bind(3, info->flags[0])
                  .bind(4, info->flags[1])
                  .bind(5, info->flags[2])
                  .bind(6, info->flags[3])
                  .bind(7, info->flags[4])
                  .bind(8, info->flags[5])
                  .bind(9, info->flags[6])
                  .bind(10, info->flags[7])
                  .bind(11, info->namespaceId)
                  .bind(12, info->name)
                  .bind(13, info->defaultValue)
                  .bind(14, info->parentId)
                  .exec();
    if (!ok) return QLM_FAIL;
    s_->loadDefs();
    w.commit();
    if (outId) *outId = id;
    return QLM_OK;
  }
  s_->loadDefs();  // the definition was rolled back
  return QLM_FAIL;
}

PropertyInfoList* Veltroy::GetPropInfoList() {
  Lock l(*s_);
  auto* list = new PropertyInfoList();
  for (auto& kv : s_->infos) {
    const InfoDef& d = kv.second;
    // Mind the argument order: the constructor takes the namespace id between the first flag and
    // the other seven.
    list->items.push_back(new PropertyInfo(d.id, d.dataType, d.flags[0], d.ns, d.flags[1], d.flags[2], d.flags[3],
                                           d.flags[4], d.flags[5], d.flags[6], d.flags[7], d.name.c_str(),
                                           d.def.c_str(), d.parent));
  }
  return list;
}

NamespaceList* Veltroy::GetNSList() {
  Lock l(*s_);
  auto* list = new NamespaceList();
  for (auto& kv : s_->nss)
    list->items.push_back(QLMNamespace{kv.first, dupText(kv.second.prefix.c_str()), dupText(kv.second.uri.c_str())});
  return list;
}

int Veltroy::GetPropInfoIDByName(int namespaceId, int parentId, const char* name, int* outId) {
  Lock l(*s_);
  if (!name || !outId) return QLM_BAD_ARGUMENT;
  // An exact match of namespace, parent and name wins. The second search below ignores the parent,
  // so it must come after this one; there the lowest id with that name answers.
  for (auto& kv : s_->infos)
    if (kv.second.ns == namespaceId && kv.second.parent == parentId && kv.second.name == name) {
      *outId = kv.first;
      return QLM_OK;
    }
  // Asked under the object-property class, a resource attribute of that name answers too
  // (callers look "uploadedSize" up that way).
  if (parentId == objectPropertyClassId)
    for (auto& kv : s_->infos)
      if (kv.second.ns == namespaceId && kv.second.name == name) {
        *outId = kv.first;
        return QLM_OK;
      }
  return QLM_NOT_FOUND;
}

int Veltroy::GetPropInfo(const char* qualifiedName) {
  Lock l(*s_);
  if (!qualifiedName) return 0;
  // A qualified name can yield several ids, of which the first is used. 0 stands for an unknown or
  // null name.
  std::vector<int> ids = s_->infoIdsByQName(qualifiedName);
  return ids.empty() ? 0 : ids.front();
}

// ---- providers ----
int Veltroy::AddProv(QLMProvider* p) {
  Lock l(*s_);
  if (!p || !p->getName() || !*p->getName() || !s_->db) return 0;
  // The name alone identifies a provider. A known name gets its stored id back, written into the
  // caller's object too, and a differing type is ignored.
  for (auto& kv : s_->provs)
    if (kv.second.name == p->getName()) {
      p->id_ = kv.first;
      return kv.first;
    }
  WriteScope w(*s_);
  if (!w.ok()) return 0;
  if (!s_->q("INSERT INTO providers(name, type) VALUES(?, ?)").bind(1, p->getName()).bind(2, p->getType()).exec())
    return 0;
  // SQLite remembers only the latest insert on the connection, so the row id has to be read before
  // another row is inserted.
  int id = static_cast<int>(sqlite3_last_insert_rowid(s_->db));
  w.commit();
  // The cache is changed after the commit, so a failed insert leaves no provider in it. The
  // exclusive lock is needed only for this short change.
  std::unique_lock<std::shared_mutex> d(s_->defsMu);  // readers use the cache
  s_->provs[id] = ProvDef{id, p->getType(), p->getName()};
  p->id_ = id;
  return id;
}

int Veltroy::GetProvIDByName(const char* name, int* outId) {
  Lock l(*s_);
  if (!name || !outId) return QLM_BAD_ARGUMENT;
  for (auto& kv : s_->provs)
    if (kv.second.name == name) {
      *outId = kv.first;
      return QLM_OK;
    }
  return QLM_NOT_FOUND;
}

int Veltroy::GetProvByID(int id, QLMProvider** out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  // The cached definition is not handed out itself: the caller receives a newly allocated
  // provider, which it has to delete.
  const ProvDef* p = s_->prov(id);
  if (!p) return QLM_NOT_FOUND;
  *out = new QLMProvider(p->name.c_str(), p->type);
  (*out)->id_ = p->id;
  return QLM_OK;
}

// ---- resources ----
int Veltroy::AddRes(Res* r, int* outResId) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  // No object shows a new main resource yet (an attached one shows in its parent's item).
  if (r && r->GetParentResID() < 0) l.scoped();
  if (!r || !r->GetPath() || !s_->prov(r->GetProviderID())) return QLM_BAD_ARGUMENT;
  if (!s_->db) return QLM_DB_BEGINQRY_FAIL;
  std::string dir, name;
  splitResPath(r->GetPath(), &dir, &name);
  {
    // Two resources are the same when folder, name, provider, parent and URL all agree, so one
    // file can have several rows. IFNULL makes a null URL equal to an empty one; in SQL a plain
    // comparison with NULL would never match and each call would add a duplicate.
    Stmt st = s_->q("SELECT id FROM res_rows WHERE dir = " RES_DIR(
        "?1") " AND name = ?2 AND provider = ?3 AND parent = ?4 AND IFNULL(url, '') = IFNULL(?5, '')");
    st.bind(1, dir).bind(2, name).bind(3, r->GetProviderID()).bind(4, r->GetParentResID()).bind(5, r->GetResourceURL());
    if (st.row()) {
      // The caller's object takes the stored id, but the row keeps its own type, folder id and
      // primary flag even if the object carries other values.
      r->id_ = st.i(0);
      if (outResId) *outResId = r->id_;
      return QLM_EXISTS;
    }
  }
  const int64_t dirRow = s_->dirId(dir, true);
  // The resource row refers to its folder by number, so the folder row must exist first. If no
  // valid number came back, the insert is not attempted.
  if (dirRow <= 0 || !s_->q("INSERT INTO res_rows(provider, dir, name, prim, parent, type, folder, url) "
                            "VALUES(?,?,?,?,?,?,?,?)")
                          .bind(1, r->GetProviderID())
                          .bind(2, dirRow)
                          .bind(3, name)
                          .bind(4, r->GetPrimary())
                          .bind(5, r->GetParentResID())
                          .bind(6, r->GetType())
                          .bind(7, r->GetFolderID())
                          .bindStatic(8, r->GetResourceURL())
                          .exec())
    return QLM_FAIL;
  r->id_ = static_cast<int>(sqlite3_last_insert_rowid(s_->db));
  if (outResId) *outResId = r->id_;
  return QLM_OK;
}

int Veltroy::GetResByID(int resId, Res** out) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!out) return QLM_BAD_ARGUMENT;
  // Reads res, which offers the joined path, whereas the lookups by path use res_rows with its
  // separate folder and name.
  Stmt st = s_->q("SELECT provider, path, prim, parent, type, folder, url FROM res WHERE id = ?");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, resId);
  if (!st.row()) return QLM_NOT_FOUND;
  // Allocated for the caller, who has to delete it.
  Res* r = new Res(st.i(0), st.t(1), st.i(2), st.i(3));
  r->SetType(st.i(4));
  r->SetFolderID(st.i(5));
  r->SetResourceURL(st.t(6));
  r->id_ = resId;
  *out = r;
  return QLM_OK;
}

int Veltroy::GetResIDByURL(int providerId, const char* path, int* outResId) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!path || !outResId) return QLM_BAD_ARGUMENT;
  // Several rows may share the file. The primary one is preferred, then the lowest id: of id 5
  // with prim 0 and id 9 with prim 1, 9 is returned.
  Stmt st = s_->q("SELECT id FROM res_rows WHERE dir = " RES_DIR(
      "?1") " AND name = ?2 AND provider = ?3 ORDER BY prim DESC, id LIMIT 1");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  std::string dir, name;
  splitResPath(path, &dir, &name);
  st.bind(1, dir).bind(2, name).bind(3, providerId);
  if (!st.row()) return QLM_NOT_FOUND;
  *outResId = st.i(0);
  return QLM_OK;
}

int Veltroy::GetResStampByURL(int providerId, const char* path, int* outResId, int64_t* outSize, int64_t* outMtimeNs) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!path || !outResId || !outSize || !outMtimeNs) return QLM_BAD_ARGUMENT;
  // The left join keeps resources that have no stamp. They report size -1 and time 0, which tells
  // them from an empty file, whose size is 0.
  Stmt st = s_->q(
      "SELECT r.id, IFNULL(s.size, -1), IFNULL(s.mtime, 0) FROM res_rows r LEFT JOIN res_stamps s ON s.res = r.id "
      "WHERE r.dir = " RES_DIR("?1") " AND r.name = ?2 AND r.provider = ?3 ORDER BY r.prim DESC, r.id LIMIT 1");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  std::string dir, name;
  splitResPath(path, &dir, &name);
  st.bind(1, dir).bind(2, name).bind(3, providerId);
  if (!st.row()) return QLM_NOT_FOUND;
  *outResId = st.i(0);
  *outSize = st.i64(1);
  *outMtimeNs = st.i64(2);
  return QLM_OK;
}

int Veltroy::GetResStampsInFolder(int providerId, const char* folder, std::vector<ResStamp>* out) {
  Lock l(*s_);
  if (!folder || !out) return QLM_BAD_ARGUMENT;
  out->clear();
  // The files directly in "folder/": one range of the name index. Per path the resource
  // GetResStampByURL answers comes first.
  std::string from(folder);
  // Folders are stored with their closing slash: "/music" becomes "/music/", while the root is
  // already complete. The caller must pass other folders without it, as "/music/" would turn into
  // "/music//".
  if (from != "/") from += '/';
  Stmt st = s_->q(
      "SELECT r.name, r.id, IFNULL(s.size, -1), IFNULL(s.mtime, 0) FROM res_rows r LEFT JOIN res_stamps s ON s.res = "
      "r.id WHERE r.dir = " RES_DIR("?1") " AND r.provider = ?2 ORDER BY r.name, r.prim DESC, r.id");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, from).bind(2, providerId);
  std::string last;
  // Needed beside `last`, which starts out empty: without the flag a first row with an empty name
  // would pass for a repeat.
  bool any = false;
  while (st.row()) {
    std::string name = st.str(0);
    // Rows are sorted by name, so repeats are neighbours and comparing with the previous name is
    // enough. Rows a.jpg/9 (primary), a.jpg/5 and b.jpg/7 give the resources 9 and 7.
    if (any && name == last) continue;  // a second resource of the same file
    any = true;
    last = name;
    out->push_back(ResStamp{from + name, st.i(1), st.i64(2), st.i64(3)});
  }
  // The loop also ends when a step fails, so a list cut short must be told from a complete one.
  // The rows read so far stay in the output.
  return st.finished() ? QLM_OK : QLM_DB_BEGINQRY_FAIL;
}

int Veltroy::SetResStamp(int resId, int64_t size, int64_t mtimeNs) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  l.scoped();                      // a stamp shows in no Browse
  // Selecting the id from res means an unknown resource yields no row to insert. The statement
  // then succeeds with zero changes, which the last line turns into QLM_NOT_FOUND.
  Stmt st = s_->q("INSERT OR REPLACE INTO res_stamps(res, size, mtime) SELECT id, ?, ? FROM res WHERE id = ?");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, size).bind(2, mtimeNs).bind(3, resId);
  if (!st.exec()) return QLM_FAIL;
  return sqlite3_changes(s_->db) > 0 ? QLM_OK : QLM_NOT_FOUND;
}

// Appends in constant time by keeping the tail. Both pointers are references and must start as
// null; the first node also becomes the head.
static QLMLinkedList* appendNode(QLMLinkedList*& head, QLMLinkedList*& tail, int v, const char* s) {
  auto* n = new QLMLinkedList(v, s);
  if (tail)
    tail->next = n;
  else
    head = n;
  tail = n;
  return n;
}

int Veltroy::GetResListByProvider(int providerId, QLMLinkedList** out) {
  return ResListOfProvider("SELECT id, path FROM res WHERE provider = ? ORDER BY id", providerId, out);
}

int Veltroy::GetPrimaryResListByProvider(int providerId, QLMLinkedList** out) {
  return ResListOfProvider("SELECT id, path FROM res WHERE provider = ? AND prim = 1 ORDER BY id", providerId, out);
}

// The (id, path) rows `sql` selects for `providerId`, as a list.
int Veltroy::ResListOfProvider(const char* sql, int providerId, QLMLinkedList** out) {
  // The statement must take the provider as its one parameter and return id and path in that
  // order. With no rows the output is set to null and the result is QLM_NOT_FOUND.
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  Stmt st = s_->q(sql);
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, providerId);
  QLMLinkedList *head = nullptr, *tail = nullptr;
  while (st.row()) appendNode(head, tail, st.i(0), st.t(1));
  *out = head;
  return head ? QLM_OK : QLM_NOT_FOUND;
}

int Veltroy::GetResListByParentResourceAndType(int parentResId, int type, int providerId, QLMLinkedList** out) {
  Lock l(*s_);
  if (!out) return QLM_BAD_ARGUMENT;
  // The test parent >= 0 keeps a negative parent id from matching all main resources, which carry
  // negative parents themselves. A provider id of 0 or less means any provider.
  Stmt st = s_->q(
      "SELECT id, path FROM res WHERE parent = ?1 AND parent >= 0 AND type = ?2 AND "
      "(? <= 0 OR provider = ?) ORDER BY id");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  // A bare ? takes the number after the highest used so far, so the two behind ?1 and ?2 are 3 and
  // 4. That is why the provider is bound twice.
  st.bind(1, parentResId).bind(2, type).bind(3, providerId).bind(4, providerId);
  QLMLinkedList *head = nullptr, *tail = nullptr;
  while (st.row()) appendNode(head, tail, st.i(0), st.t(1));
  *out = head;
  return head ? QLM_OK : QLM_NOT_FOUND;
}

int Veltroy::GetParentResID(int resId, int* outParent) {
  Lock l(*s_);
  if (!outParent) return QLM_BAD_ARGUMENT;
  Stmt st = s_->q("SELECT parent FROM res WHERE id = ?");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, resId);
  // The upload path reads 2 as "use the resource itself", which an unknown id must not get.
  if (!st.row()) return QLM_BAD_ARGUMENT;
  // A negative parent marks a main resource: it exists but has no parent, a different answer from
  // the one for an unknown id.
  if (st.i(0) < 0) return QLM_NOT_FOUND;
  *outParent = st.i(0);
  return QLM_OK;
}

int Veltroy::GetResPropertyWithResID(int resId, int propInfoId, char** outValue) {
  Lock l(*s_);
  if (!outValue) return QLM_BAD_ARGUMENT;
  // The attribute of the first res element that publishes the resource.
  for (int set : s_->publishersOf(resId)) {
    // Here e is the res element and a an attribute below it. Entries are matched within one set,
    // hence the join on set_id as well. A publisher without a value for the attribute is passed
    // over and the next one tried.
    Stmt st = s_->q(
        "SELECT a.value FROM props e JOIN props a ON a.parent = e.entry "
        "AND a.set_id = e.set_id WHERE e.set_id = ? AND e.res = ? AND e.info = ? "
        "AND a.info = ? AND a.value IS NOT NULL ORDER BY e.entry, a.entry LIMIT 1");
    st.bind(1, set).bind(2, resId).bind(3, resPropertyId).bind(4, propInfoId);
    if (st.row()) {
      *outValue = dupText(st.t(0));
      return QLM_OK;
    }
  }
  return QLM_NOT_FOUND;
}

int Veltroy::CheckResExistance(const char* path) {
  Lock l(*s_);
  if (!path) return QLM_BAD_ARGUMENT;
  // Any provider's row counts here, unlike in GetResIDByURL.
  Stmt st = s_->q("SELECT 1 FROM res_rows WHERE dir = " RES_DIR("?1") " AND name = ?2 LIMIT 1");
  std::string dir, name;
  splitResPath(path, &dir, &name);
  st.bind(1, dir).bind(2, name);
  return st.row() ? QLM_OK : QLM_NOT_FOUND;
}

int Veltroy::DelResByID(int resId) {
  Lock l(*s_);
  // Checked before the write scope, so an unknown id starts no write and moves no update number.
  Stmt st = s_->q("SELECT 1 FROM res WHERE id = ?");
  st.bind(1, resId);
  if (!st.row()) return QLM_NOT_FOUND;
  WriteScope w(*s_);
  if (!w.ok()) return QLM_FAIL;
  s_->deleteResTree(resId);
  s_->touch();
  w.commit();
  return QLM_OK;
}

// ---- observers ----
template <class T, class F>
static void deliver(Registry<T>& reg, F call) {
  // Works on a snapshot, so observers may register or unregister during the round. One added
  // meanwhile is first called in the next round. Each successful enter() is paired with a leave()
  // after the call.
  for (T* o : reg.snapshot()) {
    if (!reg.enter(o)) continue;  // removed by an earlier observer of this round
    call(o);
    reg.leave(o);
  }
}

void VeltroyStore::notifyCreate(std::vector<QLMObject*>& objs) {
  if (objs.empty()) return;
  // Held for the whole batch, so rounds of different threads do not mix. It is recursive because
  // an observer may cause further notices on the same thread, which would otherwise deadlock. Each
  // object reaches all observers before the next one is announced.
  std::lock_guard<std::recursive_mutex> g(notifyMu);
  for (QLMObject* obj : objs) deliver(createObs, [&](QLMCreateObservable* o) { o->OnObjectCreated(0, obj); });
}

namespace {
// Per thread, so only calls made from inside the observer see the notice; other threads keep
// reading the store. It points into the vector being delivered and is valid only during that
// delivery.
thread_local const DeleteNotice* tNotice = nullptr;
}

const DeleteNotice* veltroy::currentNotice() { return tNotice; }
// Null unless the object asked for is the one being announced, so queries about other objects go
// to the store as usual.
const DeleteNotice* veltroy::noticeFor(int orid) { return tNotice && tNotice->obj->orid == orid ? tNotice : nullptr; }
const DeleteNotice* veltroy::noticeFor(const char* oid) {
  return tNotice && oid && strcmp(tNotice->obj->oid, oid) == 0 ? tNotice : nullptr;
}

void VeltroyStore::notifyDelete(std::vector<DeleteNotice>& notices) {
  if (notices.empty()) return;
  std::lock_guard<std::recursive_mutex> g(notifyMu);
  for (const DeleteNotice& n : notices) {
    // An observer that deletes from inside its notice nests; the outer notice comes back after.
    const DeleteNotice* outer = tNotice;
    // Set before the observers run, since their calls to GetClass and GetOldFilepath look here.
    tNotice = &n;
    deliver(deleteObs, [&](QLMDeleteObservable* o) { o->OnObjectDeleted(2, n.obj); });
    tNotice = outer;
  }
}

// Defines the Register and Unregister methods for one kind of observer; reg is the name of the
// store's registry member. Registering twice gives QLM_EXISTS. The registry works with plain
// pointers, so an observer must be unregistered before it is destroyed.
#define REGISTER_PAIR(Kind, Type, reg)                 \
  int Veltroy::Register##Kind##Observer(Type* o) {     \
    if (!o) return QLM_BAD_ARGUMENT;                   \
    return s_->reg.add(o) ? QLM_OK : QLM_EXISTS;       \
  }                                                    \
  int Veltroy::Unregister##Kind##Observer(Type* o) {   \
    if (!o) return QLM_BAD_ARGUMENT;                   \
    return s_->reg.remove(o) ? QLM_OK : QLM_NOT_FOUND; \
  }

REGISTER_PAIR(Create, QLMCreateObservable, createObs)
REGISTER_PAIR(Delete, QLMDeleteObservable, deleteObs)
REGISTER_PAIR(Update, QLMUpdateObservable, updateObs)
REGISTER_PAIR(UserDefined, QLMUserDefinedObservable, userObs)
REGISTER_PAIR(PathRequest, QLMReadPathObservable, pathObs)
REGISTER_PAIR(WritePath, QLMWritePathObservable, writeObs)

int Veltroy::PublishUserDefinedEvent(int code, void* data, void** outData) {
  int result = 0;
  // Every observer is called, and the first nonzero answer is kept: answers 0, 7 and 3 give 7.
  deliver(s_->userObs, [&](QLMUserDefinedObservable* o) {
    int r = o->OnUserDefinedEvent(code, data, outData);
    if (result == 0) result = r;
  });
  return result;
}

int Veltroy::PublishUpdateEvent(int status, const char* objectId, int propertyId, const char* oldValue,
                                const char* newValue) {
  // The same mutex as for create and delete notices, so update events do not interleave with those
  // of another thread.
  std::lock_guard<std::recursive_mutex> g(s_->notifyMu);
  deliver(s_->updateObs,
          [&](QLMUpdateObservable* o) { o->OnObjectUpdated(status, objectId, propertyId, oldValue, newValue); });
  return QLM_OK;
}

int Veltroy::PublishWritePathEvent(const char* clientIp, int deviceType, const char* sizeText, Property* props,
                                   char** outPath) {
  int result = QLM_NOT_FOUND;
  bool answered = false;
  // The first observer called decides, even if it returns an error; the rest are skipped. With no
  // observer the result stays QLM_NOT_FOUND.
  deliver(s_->writeObs, [&](QLMWritePathObservable* o) {
    if (answered) return;
    result = o->OnWritePath(clientIp, deviceType, sizeText, props, outPath);
    answered = true;
  });
  return result;
}

int Veltroy::GetWritePathEventRegistered() { return s_->writeObs.empty() ? QLM_NOT_FOUND : QLM_OK; }

int Veltroy::RequestPathEvent(const char* providerName, const char* url, char** outPath, char** outMime) {
  if (!providerName || !url || !outPath) return QLM_BAD_ARGUMENT;
  // Collected in local variables, so the caller's outputs stay untouched unless a path is found.
  char* path = nullptr;
  char* mime = nullptr;
  deliver(s_->pathObs, [&](QLMReadPathObservable* o) {
    // Unlike in PublishWritePathEvent, an observer that leaves the path null passes the request on
    // to the next.
    if (!path) o->OnRequestPath(providerName, url, &path, &mime);
  });
  if (!path) {
    // Released with free(), so observers must allocate the MIME text with malloc or strdup. The
    // same holds when the caller wants no MIME type; otherwise the caller takes over the strings.
    free(mime);
    return QLM_NOT_FOUND;
  }
  *outPath = path;
  if (outMime)
    *outMime = mime;
  else
    free(mime);
  return QLM_OK;
}

void Veltroy::SetLangCollateFuction(QLMCollateFunc fn) {
  Lock l(*s_);
  // Another collation can make other titles equal.
  if (fn != s_->collate) s_->forgetTitles();
  // Assigned last, because the comparison above needs the previous function. Setting the same
  // function again keeps the remembered titles.
  s_->collate = fn;
}
