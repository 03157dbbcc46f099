// What keeps the store fast at a million items: the statements it runs seek through indexes,
// Search criteria stay within bounds SQLite can parse, answers are bounded, and substring
// search folds case beyond ASCII.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "Store.h"

namespace {

class ScaleTest : public PresenterTest {
 protected:
  BrowseArgOUT* Search(const char* id, const std::string& crit, int count, int* rc) {
    SearchArgIN in(id, crit.c_str(), "*", 0, count, "");
    BrowseArgOUT* out = nullptr;
    *rc = v->SearchXML("http://h:1", &in, &out);
    return out;
  }
  int SearchTotal(const char* id, const std::string& crit, int* rc) {
    BrowseArgOUT* out = Search(id, crit, 0, rc);
    int total = out ? out->GetTotalMatches() : -1;
    if (out) out->freeThis();
    return total;
  }
};

// Tables of at most a few hundred rows, read whole when the store opens or lists them.
bool SmallTable(const std::string& detail) {
  for (const char* t : {"meta", "ns", "propinfo", "providers", "clients", "folders", "upload_folders", "sqlite_master"})
    if (detail == std::string("SCAN ") + t) return true;
  // Multi-row VALUES lists, and the trigram indexes (a lookup, though reported as a scan).
  return detail.find("CONSTANT ROW") != std::string::npos || detail.find("VIRTUAL TABLE INDEX") != std::string::npos;
}

}  // namespace

TEST_F(ScaleTest, HotStatementsSeekThroughIndexes) {
  Reopen();  // prepares this test's statements afresh
  veltroy::forgetPreparedStatements();
  PropertyInfo artist(105, 0, 1, v->nsUPnPId, 0, 1, 0, 0, 1, 1, 1, "artist", "", v->rootPropertyId);
  int artistId = 0;
  ASSERT_EQ(v->AddPropInfo(&artist, &artistId), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_f", "1", "F", "object.container.storageFolder", 0), 0);
  ASSERT_EQ(v->SetObjCategory("1_f", -1, "/f"), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  int res = 0;
  for (int i = 0; i < 1100; ++i) {
    std::string id = "1_f_" + std::to_string(i), path = "/f/" + std::to_string(i) + ".mp3";
    ASSERT_GT(AddItem(id.c_str(), "1_f", ("Song " + std::to_string(i)).c_str(), "object.item.audioItem.musicTrack",
                      path.c_str(), &res),
              0);
  }
  ASSERT_EQ(v->EndWrite(), 0);
  int set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_f_5", &set), 0);
  Property ella(105, "Ella", -1, nullptr, 0);
  ASSERT_EQ(v->AddNewProperty(&ella, set), 0);
  Res sub(v->fileProviderId, "/f/5.srt", 0, res);
  int subId = 0;
  ASSERT_EQ(v->AddRes(&sub, &subId), 0);

  // The calls of a scan, a rescan, Browse, Search and deletion.
  char* text = nullptr;
  EXPECT_EQ(v->GetOldID("/f/unknown.mp3", &text), QLM_NOT_FOUND);
  EXPECT_EQ(v->GetOldID("/f/7.mp3", &text), QLM_EXISTS);
  free(text);
  int out = 0;
  EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, "/f/7.mp3", &out), 0);
  EXPECT_EQ(v->GetParentResID(subId, &out), 0);
  QLMLinkedList* list = nullptr;
  EXPECT_EQ(v->GetObjListByRes(res, &list), 0);
  list->freeThis();
  EXPECT_EQ(v->GetResPropertyWithResID(res, v->sizePropertyId, &text), 0);
  free(text);
  for (int start : {0, 500, 1050}) {
    BrowseDirectChildrenArgIN in("1_f", "*", start, 20, "");
    BrowseArgOUT* page = nullptr;
    ASSERT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &page), 0);
    page->freeThis();
  }
  int rc = 0;
  for (const char* crit : {"upnp:class derivedfrom \"object.item.audioItem\"", "dc:title contains \"ong 10\"",
                           "upnp:artist contains \"ella\"", "upnp:class = \"object.item.audioItem.musicTrack\""}) {
    SCOPED_TRACE(crit);
    EXPECT_GT(SearchTotal("0", crit, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(SearchTotal("1_f", crit, &rc), 0);
    EXPECT_EQ(rc, 0);
  }
  int orid = 0;
  ASSERT_EQ(v->GetORIDByOID("1_f_9", &orid), 0);
  EXPECT_EQ(v->DelObjByORID(orid), 0);
  EXPECT_EQ(v->DelContentsByURL(v->fileProviderId, "/f/8.mp3"), 0);
  EXPECT_EQ(v->DelContentsByFolderpath(v->fileProviderId, "/f"), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int checked = 0;
  for (const std::string& sql : veltroy::preparedStatements()) {
    if (sql.compare(0, 6, "SELECT") && sql.compare(0, 6, "UPDATE") && sql.compare(0, 6, "DELETE") &&
        sql.compare(0, 6, "INSERT"))
      continue;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      if (detail.compare(0, 5, "SCAN ") == 0 && !SmallTable(detail)) ADD_FAILURE() << detail << "\n  in: " << sql;
    }
    sqlite3_finalize(st);
    ++checked;
  }
  sqlite3_close(db);
  EXPECT_GT(checked, 40);
}

TEST_F(ScaleTest, CriteriaChainsAndNestingAreBoundedWith708) {
  ASSERT_GT(AddItem("1_x", "1", "x", "object.item.audioItem", "/x.mp3"), 0);
  auto chain = [](int n, const char* op) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? op : "") + "dc:title = \"x\"";
    return s;
  };
  auto nest = [](int n) { return std::string(n, '(') + "dc:title = \"x\"" + std::string(n, ')'); };
  struct Case {
    std::string crit;
    int rc;
  } cases[] = {
      {chain(100, " or "), 0},   {chain(100, " and "), 0},  {chain(101, " or "), QLM_BAD_SEARCH_CRITERIA},
      {chain(5000, " and "), QLM_BAD_SEARCH_CRITERIA},      {nest(15), 0},
      {nest(16), QLM_BAD_SEARCH_CRITERIA},                  {nest(1000), QLM_BAD_SEARCH_CRITERIA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crit.substr(0, 60));
    int rc = -1;
    int total = SearchTotal("0", c.crit, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(total, 1);
    }
  }
}

TEST_F(ScaleTest, ContainsFoldsCaseBeyondAscii) {
  ASSERT_GT(AddItem("1_u", "1", "Großer Ärger", "object.item.audioItem", "/u.mp3"), 0);
  for (const char* crit : {"dc:title contains \"äRGER\"", "dc:title contains \"GROß\"", "dc:title contains \"Är\""}) {
    SCOPED_TRACE(crit);
    int rc = -1;
    EXPECT_EQ(SearchTotal("0", crit, &rc), 1);
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(ScaleTest, AnswersAreBounded) {
  const int n = veltroy::VeltroyStore::kMaxResults + 1;
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < n; ++i) {
    std::string id = "1_" + std::to_string(i), path = "/b/" + std::to_string(i);
    ASSERT_GT(AddItem(id.c_str(), "1", "t", "object.item.imageItem", path.c_str()), 0);
  }
  ASSERT_EQ(v->EndWrite(), 0);
  BrowseDirectChildrenArgIN in("1", "dc:title", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
  EXPECT_EQ(out->GetNumberReturned(), n - 1);
  EXPECT_EQ(out->GetTotalMatches(), n);
  out->freeThis();
  int rc = -1;
  out = Search("1", "upnp:class derivedfrom \"object.item\"", 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out->GetNumberReturned(), n - 1);
  EXPECT_EQ(out->GetTotalMatches(), n);
  out->freeThis();
}
