// Access list, shared and upload folders, device identity. Texts arrive as UTF-16 and are stored
// as UTF-8.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Internal.h"

using namespace veltroy;

namespace {
// See Veltroy::accessListGeneration. Process-wide: a new instance (another store) must not
// match a value read from the one before it.
std::atomic<uint64_t> gAccessListGeneration{1};
}  // namespace

// Called with the store lock held, after the write: a reader that saw the new value then sees
// the write too.
void veltroy::accessListChanged() { gAccessListGeneration.fetch_add(1, std::memory_order_acq_rel); }

// Takes no store lock, so it can be polled often. A caller that keeps results from the list should
// read this value before it reads the list: a change in between then shows as a mismatch on the
// next comparison.
uint64_t Veltroy::accessListGeneration() { return gAccessListGeneration.load(std::memory_order_acquire); }

// The length is measured here, so the text must be zero-terminated.
static std::string u8(const char16_t* s) { return utf16To8(s, len16(s)); }

// Reads columns by position: a, b, c, d, port, ua, nick, access, mac. Every SELECT handed to it
// must list them in that order, and the statement must already stand on a row. The caller owns the
// returned object.
static CPInfo* readClient(Stmt& st) {
  CPInfo* c = new CPInfo();
  c->setIpaddrA(st.i(0));
  c->setIpaddrB(st.i(1));
  c->setIpaddrC(st.i(2));
  c->setIpaddrD(st.i(3));
  c->setPort(st.i(4));
  // A NULL user agent or nickname leaves the field as the constructor set it, which keeps "none
  // given" apart from an empty text.
  if (!st.isNull(5)) c->setUserAgent(utf8To16(st.t(5), strlen(st.t(5))).c_str());
  if (!st.isNull(6)) c->setNickname(utf8To16(st.t(6), strlen(st.t(6))).c_str());
  c->setAccessibility(st.i(7));
  c->setMacAddress(utf8To16(st.t(8), strlen(st.t(8))).c_str());
  return c;
}

// Returns a new object that the caller owns, or null both for a null address and for one not in
// the list.
CPInfo* Veltroy::findClient(const char16_t* mac) {
  Lock l(*s_);
  if (!mac) return nullptr;
  Stmt st = s_->q("SELECT a, b, c, d, port, ua, nick, access, mac FROM clients WHERE mac = ?");
  st.bind(1, u8(mac));
  return st.row() ? readClient(st) : nullptr;
}

// A plain INSERT: a row the table's constraints reject gives ACL_REFUSED and does not overwrite
// the existing one. Existing entries are altered through the change methods.
ACLRet Veltroy::addClient(CPInfo* c) {
  Lock l(*s_);
  if (!c || !c->getMacAddress()) return ACL_REFUSED;
  std::string ua = u8(c->getUserAgent()), nick = u8(c->getNickname());
  Stmt st = s_->q(
      "INSERT INTO clients(mac, a, b, c, d, port, ua, nick, access) "
      "VALUES(?,?,?,?,?,?,?,?,?)");
  st.bind(1, u8(c->getMacAddress()))
      .bind(2, c->getIpaddrA())
      .bind(3, c->getIpaddrB())
      .bind(4, c->getIpaddrC())
      .bind(5, c->getIpaddrD())
      .bind(6, c->getPort());
  // Bound only when there is a text: SQLite takes a parameter without a binding as NULL, which
  // readClient then skips.
  if (c->getUserAgent()) st.bind(7, ua);
  if (c->getNickname()) st.bind(8, nick);
  st.bind(9, c->getAccessibility());
  const bool ok = st.exec();
  // Counted up even when the insert failed: the worst result is that a reader rereads an unchanged
  // list.
  accessListChanged();
  return ok ? ACL_OK : ACL_REFUSED;
}

// Must run directly after the statement it judges, under the same lock, because sqlite3_changes
// reports the connection's latest completed write. That is also why `ok` is tested first: after a
// failed statement the count would belong to an earlier one. An unknown address changes 0 rows and
// gives ACL_REFUSED, while writing the value a row already has still counts as 1 and gives ACL_OK.
static ACLRet changed(VeltroyStore& s, bool ok) {
  accessListChanged();
  return ok && sqlite3_changes(s.db) > 0 ? ACL_OK : ACL_REFUSED;
}

ACLRet Veltroy::changeIPAddress(const char16_t* mac, int a, int b, int c, int d, int port) {
  Lock l(*s_);
  if (!mac) return ACL_REFUSED;
  bool ok = s_->q("UPDATE clients SET a = ?, b = ?, c = ?, d = ?, port = ? WHERE mac = ?")
                .bind(1, a)
                .bind(2, b)
                .bind(3, c)
                .bind(4, d)
                .bind(5, port)
                .bind(6, u8(mac))
                .exec();
  return changed(*s_, ok);
}

ACLRet Veltroy::changeUserAgent(const char16_t* mac, const char16_t* userAgent) {
  Lock l(*s_);
  if (!mac) return ACL_REFUSED;
  Stmt st = s_->q("UPDATE clients SET ua = ? WHERE mac = ?");
  // A null user agent is accepted, unlike a null address, and leaves the parameter without a text.
  if (userAgent) st.bind(1, u8(userAgent));
  st.bind(2, u8(mac));
  return changed(*s_, st.exec());
}

ACLRet Veltroy::changeAccessability(const char16_t* mac, int accessibility) {
  Lock l(*s_);
  if (!mac) return ACL_REFUSED;
  bool ok = s_->q("UPDATE clients SET access = ? WHERE mac = ?").bind(1, accessibility).bind(2, u8(mac)).exec();
  return changed(*s_, ok);
}

ACLRet Veltroy::removeClient(const char16_t* mac) {
  Lock l(*s_);
  if (!mac) return ACL_REFUSED;
  bool ok = s_->q("DELETE FROM clients WHERE mac = ?").bind(1, u8(mac)).exec();
  return changed(*s_, ok);
}

// Succeeds on an empty list too, since the row count is not consulted as it is in changed(). Only
// listed clients are touched; the default_allowed setting stays as it was.
ACLRet Veltroy::allowAllClient() {
  Lock l(*s_);
  const bool ok = s_->q("UPDATE clients SET access = 0").exec();
  accessListChanged();
  return ok ? ACL_OK : ACL_REFUSED;
}

ACLRet Veltroy::denyAllClient() {
  Lock l(*s_);
  const bool ok = s_->q("UPDATE clients SET access = 1").exec();
  accessListChanged();
  return ok ? ACL_OK : ACL_REFUSED;
}

// The list and its elements belong to the caller. With no matching row the list is empty, not
// null.
static std::list<CPInfo*>* clientList(VeltroyStore& s, const char* sql) {
  auto* list = new std::list<CPInfo*>();
  Stmt st = s.q(sql);
  while (st.row()) list->push_back(readClient(st));
  return list;
}

std::list<CPInfo*>* Veltroy::getAllClient() {
  Lock l(*s_);
  return clientList(*s_,
                    "SELECT a, b, c, d, port, ua, nick, access, mac FROM clients "
                    "ORDER BY rowid");
}

std::list<CPInfo*>* Veltroy::getAllAllowedClient() {
  Lock l(*s_);
  return clientList(*s_,
                    "SELECT a, b, c, d, port, ua, nick, access, mac FROM clients "
                    "WHERE access = 0 ORDER BY rowid");
}

// Any nonzero access counts as denied: a 2 set through changeAccessability appears here and not
// among the allowed, though denyAllClient itself writes 1.
std::list<CPInfo*>* Veltroy::getAllDeniedClient() {
  Lock l(*s_);
  return clientList(*s_,
                    "SELECT a, b, c, d, port, ua, nick, access, mac FROM clients "
                    "WHERE access != 0 ORDER BY rowid");
}

int Veltroy::getAllowedClientNumber() {
  Lock l(*s_);
  Stmt st = s_->q("SELECT COUNT(*) FROM clients WHERE access = 0");
  return st.row() ? st.i(0) : 0;
}

ACLRet Veltroy::setDefaultAllowed(bool allowed) {
  Lock l(*s_);
  const bool ok =
      s_->q("INSERT OR REPLACE INTO meta(k, v) VALUES('default_allowed', ?)").bind(1, allowed ? 1 : 0).exec();
  // The default is part of what the generation covers, so kept decisions are dropped although no
  // client row changed.
  accessListChanged();
  return ok ? ACL_OK : ACL_REFUSED;
}

// With no stored row the answer is false.
bool Veltroy::getDefaultAllowed() {
  Lock l(*s_);
  Stmt st = s_->q("SELECT v FROM meta WHERE k = 'default_allowed'");
  return st.row() && st.i(0) != 0;
}

// ---- shared folders ----
int Veltroy::AddFolder(const char16_t* path) {
  Lock l(*s_);
  if (!path || !*path) return QLM_BAD_ARGUMENT;
  std::string p = u8(path);
  {
    // Paths are compared as given, so "/m" and "/m/" are two entries here. The inner block ends
    // this statement before the insert starts.
    Stmt st = s_->q("SELECT 1 FROM folders WHERE path = ?");
    st.bind(1, p);
    if (st.row()) return QLM_EXISTS;
  }
  return s_->q("INSERT INTO folders(path) VALUES(?)").bind(1, p).exec() ? QLM_OK : QLM_FAIL;
}

// Only the path column is updated, so the folder keeps its id. QLM_NOT_FOUND covers a failed
// statement as well as an old path that matches no row.
int Veltroy::ChangeFolder(const char16_t* oldPath, const char16_t* newPath) {
  Lock l(*s_);
  if (!oldPath || !newPath || !*newPath) return QLM_BAD_ARGUMENT;
  bool ok = s_->q("UPDATE folders SET path = ? WHERE path = ?").bind(1, u8(newPath)).bind(2, u8(oldPath)).exec();
  return ok && sqlite3_changes(s_->db) > 0 ? QLM_OK : QLM_NOT_FOUND;
}

int Veltroy::DelFolder(const char16_t* path) {
  Lock l(*s_);
  if (!path) return QLM_BAD_ARGUMENT;
  bool ok = s_->q("DELETE FROM folders WHERE path = ?").bind(1, u8(path)).exec();
  return ok && sqlite3_changes(s_->db) > 0 ? QLM_OK : QLM_NOT_FOUND;
}

std::list<char16_t*>* Veltroy::getFolderList() {
  Lock l(*s_);
  auto* list = new std::list<char16_t*>();
  Stmt st = s_->q("SELECT path FROM folders ORDER BY id");
  while (st.row()) {
    std::string p = st.str(0);
    // Each entry is a copy of its own, because the converted string dies at the end of this
    // statement.
    list->push_back(dupText16(utf8To16(p.data(), p.size()).c_str()));
  }
  return list;
}

int Veltroy::GetFolderIDWithFullpath(const char16_t* path) {
  if (!path) return 0;
  return GetFolderIDWithFullpath(u8(path).c_str());
}

// Returns the id of the shared folder that equals or contains the path, or 0 when none does.
int Veltroy::GetFolderIDWithFullpath(const char* utf8Path) {
  Lock l(*s_, Lock::KeepPending);  // reads no child counts
  if (!utf8Path) return 0;
  std::string p(utf8Path);
  int best = 0;
  size_t bestLen = 0;
  Stmt st = s_->q("SELECT id, path FROM folders ORDER BY id");
  while (st.row()) {
    std::string f = st.str(1);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // The character after the prefix must be a slash: "/m/a" holds "/m/a/x" but not "/m/ab", where
    // p[4] is 'b'. The root "/" keeps its slash when trimmed and so needs its own case.
    bool inside = p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (p[f.size()] == '/' || f == "/"));
    // With "/m" and "/m/photos" both shared, "/m/photos/x.jpg" gives the id of "/m" (length 2
    // against 9). On equal lengths the lower id stays, as rows come in id order.
    if (inside && (best == 0 || f.size() < bestLen)) {  // the shortest shared root holds it
      best = st.i(0);
      bestLen = f.size();
    }
  }
  return best;
}

// ---- upload folders ----
static bool uploadType(int t) { return t == 0 || t == 1 || t == 2 || t == 5; }

int Veltroy::setUploadFolder(int mediaType, const char16_t* path) {
  Lock l(*s_);
  if (!uploadType(mediaType) || !path || !*path) return QLM_BAD_ARGUMENT;
  if (!s_->q("INSERT OR REPLACE INTO upload_folders(type, path) VALUES(?, ?)")
           .bind(1, mediaType)
           .bind(2, u8(path))
           .exec())
    return QLM_FAIL;
  // Done only after the write succeeded, so a failed one leaves the kept text matching the table.
  // The next getUploadFolder reads the new path.
  auto it = s_->uploadFolders.find(mediaType);
  if (it != s_->uploadFolders.end()) {
    s_->retiredTexts.push_back(it->second);  // callers may still hold the old text
    s_->uploadFolders.erase(it);
  }
  return QLM_OK;
}

// The returned text belongs to the store and must not be freed by the caller. Null means an
// unsupported type or no stored folder; that result is not kept, so the next call queries the
// table again.
const char16_t* Veltroy::getUploadFolder(int mediaType) {
  Lock l(*s_);
  if (!uploadType(mediaType)) return nullptr;
  auto it = s_->uploadFolders.find(mediaType);
  if (it != s_->uploadFolders.end()) return it->second->c_str();
  Stmt st = s_->q("SELECT path FROM upload_folders WHERE type = ?");
  st.bind(1, mediaType);
  if (!st.row()) return nullptr;
  std::string p = st.str(0);
  auto* text = new std::u16string(utf8To16(p.data(), p.size()));
  s_->uploadFolders[mediaType] = text;
  return text->c_str();
}

// ---- identity ----
static int setMeta(VeltroyStore& s, const char* key, const char16_t* value) {
  // Null is refused before the write, so the value stored earlier stays.
  if (!value) return QLM_BAD_ARGUMENT;
  return s.q("INSERT OR REPLACE INTO meta(k, v) VALUES(?, ?)").bind(1, key).bind(2, u8(value)).exec() ? QLM_OK
                                                                                                      : QLM_FAIL;
}

// Takes no lock itself: callers hold the store's. Returns a fresh copy that the caller owns, or
// null when the key is missing or its value is NULL.
static char16_t* getMeta(VeltroyStore& s, const char* key) {
  Stmt st = s.q("SELECT v FROM meta WHERE k = ?");
  st.bind(1, key);
  if (!st.row() || st.isNull(0)) return nullptr;
  std::string v = st.str(0);
  return dupText16(utf8To16(v.data(), v.size()).c_str());
}

// The identity values share the meta table with default_allowed, so their keys must stay distinct.
// They do not touch the access list generation.
int Veltroy::SetFriendlyName(const char16_t* name) {
  Lock l(*s_);
  return setMeta(*s_, "friendly_name", name);
}
char16_t* Veltroy::GetFriendlyName() {
  Lock l(*s_);
  return getMeta(*s_, "friendly_name");
}
int Veltroy::SetUDN(const char16_t* udn) {
  Lock l(*s_);
  return setMeta(*s_, "udn", udn);
}
char16_t* Veltroy::GetUDN() {
  Lock l(*s_);
  return getMeta(*s_, "udn");
}
int Veltroy::SetXalDeviceID(const char16_t* id) {
  Lock l(*s_);
  return setMeta(*s_, "device_id", id);
}
char16_t* Veltroy::GetXalDeviceID() {
  Lock l(*s_);
  return getMeta(*s_, "device_id");
}
