// Test fixture: a presenter over a fresh database file in a private temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "presenter/Veltroy.h"

// Makes the store's props table known on a connection a test opens to its file: set by the test
// programs linked with the presenter's inner workings (veltroy::addPropsTable), none elsewhere.
inline void (*&PropsTableHook())(sqlite3*) {
  static void (*hook)(sqlite3*) = nullptr;
  return hook;
}
// Opens the store file at `path` as the store's own connections see it.
inline int OpenStoreFile(const std::string& path, sqlite3** db, int flags = SQLITE_OPEN_READWRITE) {
  const int rc = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
  if (rc == SQLITE_OK && PropsTableHook()) PropsTableHook()(*db);
  return rc;
}

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltroy-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Veltroy::SetDatabasePath((dir_ + "/presenter.db").c_str());
    v = Veltroy::GetInstance();
    ASSERT_EQ(v->GetServerStatus(), QLM_SERVER_STATUS_OK);
  }
  void TearDown() override {
    Veltroy::DestroyInstance();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  void Reopen() {
    Veltroy::DestroyInstance();
    v = Veltroy::GetInstance();
  }
  std::string DbPath() const { return dir_ + "/presenter.db"; }
  // Runs `sql` on the store file while no presenter has it open, then opens it again.
  bool WhileClosed(const char* sql) {
    Veltroy::DestroyInstance();
    sqlite3* db = nullptr;
    bool ok =
        OpenStoreFile(DbPath(), &db) == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    v = Veltroy::GetInstance();
    return ok && v->GetServerStatus() == QLM_SERVER_STATUS_OK;
  }
  // A child process of a test takes the store at `db` in place of its own.
  void OpenAt(const char* db) {
    Veltroy::DestroyInstance();
    Veltroy::SetDatabasePath(db);
    v = Veltroy::GetInstance();
  }
  // Registers the searchable upnp:artist property; returns its id, 0 when that failed.
  int AddArtistProperty() {
    PropertyInfo artist(105, 0, 1, v->nsUPnPId, 0, 1, 0, 0, 1, 1, 1, "artist", "", v->rootPropertyId);
    int artistId = 0;
    return v->AddPropInfo(&artist, &artistId) == 0 ? artistId : 0;
  }

  // Adds an item below `parentId` with a main resource for `path`; returns its row id.
  int AddItem(const char* id, const char* parentId, const char* title, const char* cls, const char* path,
              int* resIdOut = nullptr) {
    Res r(v->fileProviderId, path, 1, -1);
    r.SetType(cls && std::string(cls).find("audio") != std::string::npos ? 1 : 0);
    int resId = -1;
    if (v->AddRes(&r, &resId) > QLM_EXISTS || resId < 0) return 0;
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, title, -1, root, 0);
    new Property(v->classPropertyId, cls, -1, root, 0);
    Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
    new Property(v->protocolInfoPropertyId, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", -1, res, 1);
    new Property(v->sizePropertyId, "1234", -1, res, 1);
    QLMObject parent(parentId, 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(id, 1, root, nullptr, &parent, resId, 2);
    int rc = v->AddObj(o, 1, 1);
    int orid = rc == QLM_OK ? o->orid : 0;
    o->freeThis();
    if (resIdOut) *resIdOut = resId;
    return orid;
  }

  // The entry id of the first `info` property of an object, 0 when there is none.
  int EntryOf(const char* id, int info) {
    int set = 0, entry = 0;
    QLMLinkedList* list = nullptr;
    if (v->GetObjectPropID(id, &set) == 0 && v->GetPropList(set, info, &list) == 0 && list) {
      entry = list->getIntValue();
      list->freeThis();
    }
    return entry;
  }

  // The first column of the first row of `sql` (with `text` bound to ?1) as another connection to
  // the store file reads it: what is committed. -1 on failure.
  int64_t StoreNumber(const std::string& sql, const char* text = nullptr) const {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        (!text || sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT) == SQLITE_OK) && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // TotalMatches of a Search of the whole library, -1 when the Search fails.
  int SearchMatches(const char* criteria) {
    SearchArgIN in("0", criteria, "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    int n = v->SearchXML("http://h:1", &in, &out) == 0 ? out->GetTotalMatches() : -1;
    if (out) out->freeThis();
    return n;
  }

 public:
  // Unescapes the answer once and parses it inside a DIDL-Lite element with every namespace.
  static bool ParseDidl(const std::string& escaped, pugi::xml_document& doc) {
    std::string wrapped;
    if (!Unwrap(escaped, wrapped)) return false;
    return doc.load_string(wrapped.c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
  }

  // Unescapes the answer once and wraps it in a DIDL-Lite element declaring every namespace.
  static bool Unwrap(const std::string& escaped, std::string& wrapped) {
    std::string x;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] != '&') {
        x.push_back(escaped[i]);
        continue;
      }
      static const char* ents[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
      bool done = false;
      for (auto& e : ents)
        if (escaped.compare(i, strlen(e[0]), e[0]) == 0) {
          x += e[1];
          i += strlen(e[0]) - 1;
          done = true;
          break;
        }
      if (!done) return false;  // every '&' of the answer belongs to an entity
    }
    wrapped =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:xal=\"urn:schemas-vesk-org:metadata-1-0/xal/\">" +
        x + "</DIDL-Lite>";
    return true;
  }

 protected:
  Veltroy* v = nullptr;
  std::string dir_;
};
