// What keeps the store fast at a million items: the statements it runs seek through indexes,
// Search criteria stay within bounds SQLite can parse, answers are bounded, and substring
// search folds case beyond ASCII.
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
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
  // Runs `sql` on the store's file through a connection of its own (the store closed).
  void ExecOnStore(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(OpenStoreFile(DbPath(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

// Tables of at most a few hundred rows, read whole when the store opens or lists them.
bool SmallTable(const std::string& detail) {
  for (const char* t : {"meta", "ns", "propinfo", "providers", "clients", "folders", "upload_folders", "sqlite_master",
                        "props_infos", "prop_texts"})
    if (detail == std::string("SCAN ") + t) return true;
  // Multi-row VALUES lists, and the trigram indexes (a lookup, though reported as a scan).
  // The queues of rows for the search indexes are read whole when they are moved.
  if (detail == "SCAN f" || detail.compare(0, 15, "SCAN (subquery-") == 0) return true;  // and bounded subqueries
  // The folder containers, through their own partial index: one row per shared folder's subfolder.
  if (detail == "SCAN objects USING INDEX obj_folderpath") return true;
  return detail.find("CONSTANT ROW") != std::string::npos || detail.find("VIRTUAL TABLE INDEX") != std::string::npos;
}

}  // namespace

TEST_F(ScaleTest, HotStatementsSeekThroughIndexes) {
  Reopen();  // prepares this test's statements afresh
  veltroy::forgetPreparedStatements();
  ASSERT_GT(AddArtistProperty(), 0);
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
  int64_t size = 0, mtime = 0;
  EXPECT_EQ(v->SetResStamp(res, 1, 2), 0);
  EXPECT_EQ(v->GetResStampByURL(v->fileProviderId, "/f/7.mp3", &out, &size, &mtime), 0);
  // The clean-up passes after a scan, under the writer lock while readers wait.
  EXPECT_EQ(v->GetContainerList(&list), 0);
  list->freeThis();
  EXPECT_EQ(v->DelPropertyByPropertyInfoID(99999), 0);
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
  // Filing into a view, and a Search inside it: view items are reached through their containers.
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "0", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "a", "a"), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 50; ++i) {
    int item = 0;
    ASSERT_EQ(v->GetORIDByOID(("1_f_" + std::to_string(i)).c_str(), &item), 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0000_" + std::to_string(item)).c_str(), nullptr, "A_A_0000", "a"), 0);
  }
  ASSERT_EQ(v->EndWrite(), 0);
  for (const char* crit : {"upnp:class derivedfrom \"object.item.audioItem\"", "dc:title contains \"ong 1\""}) {
    SCOPED_TRACE(crit);
    for (const char* scope : {"A_A", "A_A_0000"}) {
      EXPECT_GT(SearchTotal(scope, crit, &rc), 0) << scope;
      EXPECT_EQ(rc, 0);
    }
  }
  int orid = 0;
  ASSERT_EQ(v->GetORIDByOID("1_f_9", &orid), 0);
  EXPECT_EQ(v->DelObjByORID(orid), 0);
  EXPECT_EQ(v->DelContentsByURL(v->fileProviderId, "/f/8.mp3"), 0);
  EXPECT_EQ(v->DelContentsByFolderpath(v->fileProviderId, "/f"), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY), SQLITE_OK);
  veltroy::addStoreFunctions(db);
  int checked = 0;
  for (const std::string& sql : veltroy::preparedStatements()) {
    if (sql.compare(0, 6, "SELECT") && sql.compare(0, 6, "UPDATE") && sql.compare(0, 6, "DELETE") &&
        sql.compare(0, 6, "INSERT"))
      continue;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      // Deliberate walks: the per-class counts (one row per class and view) and a page of a class
      // that most rows have, read in id order until the page is full.
      bool deliberate = sql.find("class_counts") != std::string::npos || sql.find("NOT INDEXED") != std::string::npos;
      if (detail.compare(0, 5, "SCAN ") == 0 && !SmallTable(detail) && !deliberate)
        ADD_FAILURE() << detail << "\n  in: " << sql;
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
      {chain(100, " or "), 0},
      {chain(100, " and "), 0},
      {chain(101, " or "), QLM_BAD_SEARCH_CRITERIA},
      {chain(5000, " and "), QLM_BAD_SEARCH_CRITERIA},
      {nest(15), 0},
      {nest(16), QLM_BAD_SEARCH_CRITERIA},
      {nest(1000), QLM_BAD_SEARCH_CRITERIA},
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

TEST_F(ScaleTest, ItemsHoldNoChildrenAndUrlBaseIsEscaped) {
  ASSERT_GT(AddItem("1_i", "1", "i", "object.item.audioItem", "/i.mp3"), 0);
  EXPECT_EQ(AddItem("1_i_child", "1_i", "c", "object.item.audioItem", "/c.mp3"), 0);
  EXPECT_EQ(v->CreateBasicContainer("1_i_box", "1_i", "box", "object.container", 0), QLM_BAD_ARGUMENT);
  int orid = 0;
  EXPECT_EQ(v->GetORIDByOID("1_i_child", &orid), QLM_NOT_FOUND);
  QLMString* xml = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://h:1/a?x=1&y=<2>", "1_i", "*", &xml), 0);
  pugi::xml_document doc;
  ASSERT_TRUE(ParseDidl(std::string(xml->buffer, xml->length), doc));
  QLMStringFree(xml);
  std::string url = doc.child("DIDL-Lite").child("item").child_value("res");
  EXPECT_EQ(url.rfind("http://h:1/a?x=1&y=<2>/", 0), 0u) << url;
}

TEST_F(ScaleTest, ClassCountsFollowAddsDeletesAndClassChanges) {
  int a = AddItem("1_a", "1", "a", "object.item.audioItem.musicTrack", "/a.mp3");
  ASSERT_GT(AddItem("1_b", "1", "b", "object.item.audioItem", "/b.mp3"), 0);
  ASSERT_GT(AddItem("1_c", "1", "c", "object.item.imageItem", "/c.jpg"), 0);
  ASSERT_GT(a, 0);
  const std::string audio = "upnp:class derivedfrom \"object.item.audioItem\"";
  int rc = -1;
  EXPECT_EQ(SearchTotal("0", audio, &rc), 2);
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"OBJECT.container\"", &rc), 2);  // "1" and "U", not "0"
  QLMLinkedList* list = nullptr;
  ASSERT_EQ(v->GetPropList(a, v->classPropertyId, &list), 0);
  ASSERT_EQ(v->ModProp(list->getIntValue(), "object.item.videoItem"), 0);
  list->freeThis();
  EXPECT_EQ(SearchTotal("0", audio, &rc), 1);
  EXPECT_EQ(SearchTotal("0", "upnp:class = \"object.item.videoItem\"", &rc), 1);
  int b = 0;
  ASSERT_EQ(v->GetORIDByOID("1_b", &b), 0);
  ASSERT_EQ(v->DelObjByORID(b), 0);
  BrowseArgOUT* out = Search("0", audio, 10, &rc);
  EXPECT_EQ(rc, QLM_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetTotalMatches(), 0);
  EXPECT_EQ(out->GetNumberReturned(), 0);
  out->freeThis();
}

// Inside a write transaction the inserts of a class are counted together: a class change, a delete
// and a Search in the same transaction, and the committed store, count each object once.
TEST_F(ScaleTest, ClassCountsFollowChangesInsideATransaction) {
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_GT(AddItem(("1_t" + std::to_string(i)).c_str(), "1", "t", "object.item.audioItem",
                      ("/t/" + std::to_string(i)).c_str()),
              0);
  ASSERT_EQ(v->ModProp(EntryOf("1_t0", v->classPropertyId), "object.item.videoItem"), 0);
  ASSERT_GT(AddItem("1_t4", "1", "t", "object.item.audioItem", "/t/4"), 0);
  int orid = 0;
  ASSERT_EQ(v->GetORIDByOID("1_t1", &orid), 0);
  ASSERT_EQ(v->DelObjByORID(orid), 0);
  ASSERT_GT(AddItem("1_t5", "1", "t", "OBJECT.item.audioItem", "/t/5"), 0);
  int rc = -1;
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.audioItem\"", &rc), 4);
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.videoItem\"", &rc), 1);
  ASSERT_EQ(v->EndWrite(), 0);
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.audioItem\"", &rc), 4);
  Veltroy::DestroyInstance();
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM objects GROUP BY class COLLATE "
                        "NOCASE, view) g LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n"),
            0);
  v = Veltroy::GetInstance();
}

// An update of the per-class counts that fails is not lost in silence: Search counts the matches
// row by row from then on, and the next open counts the classes afresh (a class spelt in two
// cases is one class there).
TEST_F(ScaleTest, AFailedClassCountIsCountedAgain) {
  Veltroy::DestroyInstance();
  ExecOnStore(
      "CREATE TRIGGER poison BEFORE INSERT ON class_counts WHEN new.class = 'object.item.audioItem.poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
  v = Veltroy::GetInstance();
  ASSERT_GT(AddItem("1_p0", "1", "p", "object.item.audioItem", "/p/0"), 0);
  ASSERT_GT(AddItem("1_p1", "1", "p", "object.item.audioItem.poison", "/p/1"), 0);
  ASSERT_GT(AddItem("1_p2", "1", "p", "OBJECT.item.audioItem", "/p/2"), 0);  // one class, counted once
  int rc = -1;
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.audioItem\"", &rc), 3);
  EXPECT_EQ(rc, QLM_OK);
  Veltroy::DestroyInstance();
  ExecOnStore("DROP TRIGGER poison");
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM meta WHERE k = 'recount_classes'"), 1);
  v = Veltroy::GetInstance();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.audioItem\"", &rc), 3);
  Veltroy::DestroyInstance();
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM objects GROUP BY class COLLATE "
                        "NOCASE, view) g LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n"),
            0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM meta WHERE k = 'recount_classes'"), 0);
  v = Veltroy::GetInstance();
}

// A store of older code had a class index without the view: the open replaces it, and a Search
// by class answers the same.
TEST_F(ScaleTest, AStoreOfOlderCodeGetsTheClassIndexWithTheView) {
  ASSERT_GT(AddItem("1_o0", "1", "o", "object.item.audioItem", "/o/0"), 0);
  ASSERT_GT(AddItem("1_o1", "1", "o", "object.item.imageItem", "/o/1"), 0);
  Veltroy::DestroyInstance();
  ExecOnStore("DROP INDEX obj_class_view; CREATE INDEX obj_class ON objects(class COLLATE NOCASE)");
  v = Veltroy::GetInstance();
  ASSERT_NE(v, nullptr);
  int rc = -1;
  EXPECT_EQ(SearchTotal("0", "upnp:class derivedfrom \"object.item.audioItem\"", &rc), 1);
  Veltroy::DestroyInstance();
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obj_class'"), 0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obj_class_view' AND sql LIKE '%class%view%'"),
            1);
  v = Veltroy::GetInstance();
}

// A scan larger than one batch of the background pass: once the writes pause the pass indexes it
// all, batch by batch, without a Search asking, and every title and value is in the indexes once.
// The media server commits with EndWrite and opens its next transaction at once (BeginWrite), so
// the pass must also work inside an open transaction: there it indexes without committing, and the
// server's next commit carries the indexes.
class BackgroundIndexTest : public ScaleTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Transaction, BackgroundIndexTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "LeftOpen" : "Closed"; });

TEST_P(BackgroundIndexTest, BackgroundPassIndexesALargeScanInBatches) {
  const bool leftOpen = GetParam();
  ASSERT_GT(AddArtistProperty(), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_b", "1", "B", "object.container", 0), 0);
  const int items = 2 * veltroy::VeltroyStore::kIndexBatch + 500;
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < items; ++i) {
    std::string id = "1_b_" + std::to_string(i), n = std::to_string(i);
    ASSERT_GT(AddItem(id.c_str(), "1_b", ("Batch " + n).c_str(), "object.item.audioItem", ("/b/" + n).c_str()), 0);
    ASSERT_GT(v->UpdateObject(id.c_str(), nullptr, ("<upnp:artist>Player " + n + "</upnp:artist>").c_str()), 0);
  }
  // A title changed before it was indexed: queued as a change, beside the new rows.
  ASSERT_EQ(v->ModProp(EntryOf("1_b_7", v->titlePropertyId), "Renamed seven"), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY), SQLITE_OK);
  auto number = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  // Nothing queued: no pending title or value, and the mark at the next entry id.
  const char* kQueued =
      "SELECT (SELECT COUNT(*) FROM fts_pending) + (SELECT COUNT(*) FROM prop_pending) + "
      "(SELECT COUNT(*) FROM props WHERE entry >= (SELECT v FROM meta WHERE k = 'fts_mark'))";
  if (leftOpen) {
    // As the server does after a scan: commit and open the next transaction at once, with pauses
    // (longer than the pass's idle wait) in which only the pass can index, inside the open one.
    for (int polls = 0; polls < 600; ++polls) {
      ASSERT_EQ(v->EndWrite(), 0);
      ASSERT_EQ(v->BeginWrite(), 0);
      if (number(kQueued) == 0) break;
      usleep(100000);
    }
  } else {
    for (int polls = 0; number(kQueued) != 0 && polls < 60000; ++polls) usleep(2000);
  }
  EXPECT_EQ(number(kQueued), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM prop_fts WHERE prop_fts MATCH '\"player\"'"), items);
  EXPECT_EQ(number("SELECT COUNT(*) FROM title_fts WHERE title_fts MATCH '\"batch\"'"), items - 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM title_fts WHERE title_fts MATCH '\"renamed\"'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM (SELECT rowid FROM prop_fts EXCEPT SELECT entry FROM props)"), 0);
  sqlite3_close(db);
  int rc = 0;
  EXPECT_EQ(SearchTotal("0", "upnp:artist contains \"player 4321\"", &rc), 1);
  EXPECT_EQ(SearchTotal("0", "dc:title contains \"seven\"", &rc), 1);
  if (leftOpen) {
    EXPECT_EQ(v->EndWrite(), 0);
  }
}

// A bulk build leaves the trigram indexes behind; the first Search after it indexes nothing in its
// own call (the reader's work is the rows it reads, not the backlog indexed under the writer lock):
// the rows not indexed yet are compared one by one, so the answers are whole whatever the
// background pass has done meanwhile. Counted by the rows the calling thread indexed, not timed.
TEST_F(ScaleTest, SearchAfterABulkBuildIndexesNothingInItsCall) {
  ASSERT_GT(AddArtistProperty(), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_k", "1", "K", "object.container", 0), 0);
  const int items = veltroy::VeltroyStore::kIndexBatch + 300;
  for (bool leftOpen : {true, false}) {
    SCOPED_TRACE(leftOpen ? "write transaction left open" : "committed");
    const std::string tag = leftOpen ? "open" : "done";
    ASSERT_EQ(v->BeginWrite(), 0);
    for (int i = 0; i < items; ++i) {
      std::string id = "1_k_" + tag + std::to_string(i), n = std::to_string(i);
      ASSERT_GT(AddItem(id.c_str(), "1_k", ("Bulk " + tag + " " + n).c_str(), "object.item.audioItem",
                        ("/k/" + tag + n).c_str()),
                0);
      ASSERT_GT(v->UpdateObject(id.c_str(), nullptr, ("<upnp:artist>Singer " + tag + n + "</upnp:artist>").c_str()), 0);
    }
    ASSERT_EQ(v->ModProp(EntryOf(("1_k_" + tag + "7").c_str(), v->titlePropertyId), ("Retitled " + tag).c_str()), 0);
    if (!leftOpen) {
      ASSERT_EQ(v->EndWrite(), 0);
    }
    struct Case {
      std::string crit;
      int total;
    } cases[] = {
        {"upnp:class derivedfrom \"object.item.audioItem\"", leftOpen ? items : 2 * items},
        {"dc:title contains \"bulk " + tag + "\"", items - 1},
        {"dc:title contains \"retitled " + tag + "\"", 1},
        {"upnp:artist contains \"singer " + tag + "1234\"", 1},
        {"upnp:artist contains \"singer " + tag + "\"", items},
        {"dc:title doesNotContain \"bulk " + tag + "\" and dc:title contains \"" + tag + "\"", 1},
    };
    // On another thread, as a client's call comes: a reader beside the writer.
    int64_t indexedInCalls = -1;
    std::vector<int> totals;
    std::thread reader([&] {
      const int64_t before = veltroy::VeltroyStore::rowsIndexedByThisThread();
      for (const Case& c : cases) {
        int rc = -1;
        totals.push_back(SearchTotal("0", c.crit, &rc));
        if (rc != 0) totals.back() = -rc;
      }
      indexedInCalls = veltroy::VeltroyStore::rowsIndexedByThisThread() - before;
    });
    reader.join();
    EXPECT_EQ(indexedInCalls, 0);
    ASSERT_EQ(totals.size(), sizeof cases / sizeof *cases);
    for (size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], cases[i].total) << cases[i].crit;
    if (leftOpen) {
      ASSERT_EQ(v->EndWrite(), 0);
    }
  }
}

// Objects rendered before a commit of the search indexes alone are still served after it (the
// background indexer commits often); any other commit drops them before a reader could use them.
TEST(FragmentCacheTest, IndexCommitsKeepRenderedObjectsOtherCommitsDropThem) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  veltroy::FragmentCache cache;
  cache.watch(db);
  cache.settled();
  const uint64_t epoch = cache.epoch();
  ASSERT_EQ(epoch % 2, 0u);
  const auto kept = std::make_shared<const veltroy::Fragment>(veltroy::Fragment{"p", true, "m", "x", 0});
  cache.keep(epoch, {{7, kept}});
  struct Row {
    bool indexOnly;
    bool keptAfter;
  };
  for (const Row& row : {Row{true, true}, Row{false, false}}) {
    cache.spareCommits(row.indexOnly);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
    cache.spareCommits(false);
    cache.settled();
    std::vector<veltroy::FragmentCache::Entry> found;
    EXPECT_EQ(cache.find(epoch, {7}, found) && found[0] == kept, row.keptAfter) << row.indexOnly;
    EXPECT_EQ(cache.epoch() == epoch, row.keptAfter) << row.indexOnly;
  }
  sqlite3_close(db);
}

// A library larger than the cache: when the young half is full it becomes the older half and the
// older one goes, and what is found in the older half moves to the young one, so the objects shown
// again and again stay while the rest turns over.
TEST(FragmentCacheTest, FullHalvesTurnOverAndKeepWhatIsShown) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  veltroy::FragmentCache cache(400);  // halves of 200 bytes: two fragments of 100 each
  cache.watch(db);
  cache.settled();
  const uint64_t epoch = cache.epoch();
  auto fragment = [] {
    return std::make_shared<const veltroy::Fragment>(veltroy::Fragment{"", true, std::string(99, 'm'), "", 0});
  };
  auto has = [&](int id) {
    std::vector<veltroy::FragmentCache::Entry> found;
    return cache.find(epoch, {id}, found) && found[0] != nullptr;
  };
  cache.keep(epoch, {{1, fragment()}, {2, fragment()}});
  cache.keep(epoch, {{3, fragment()}});  // the half is full: 1 and 2 become the older half
  EXPECT_TRUE(has(1));                   // ... and 1, found there, moves back to the young half
  cache.keep(epoch, {{4, fragment()}});  // full again (3 and 1): 2 goes, never shown again
  EXPECT_FALSE(has(2));
  for (int id : {1, 3, 4}) EXPECT_TRUE(has(id)) << id;
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);  // a commit
  cache.settled();
  std::vector<veltroy::FragmentCache::Entry> found;
  ASSERT_TRUE(cache.find(cache.epoch(), {1, 3, 4}, found));  // both halves went with the commit
  for (auto& e : found) EXPECT_EQ(e, nullptr);
  sqlite3_close(db);
}

// The store keeps an object's fragment from its second showing on: a first Browse of a page leaves
// no memory behind, and a commit forgets what was shown once.
TEST(FragmentCacheTest, KeptFromTheSecondShowingOn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  veltroy::FragmentCache cache(16u << 20, true);
  cache.watch(db);
  cache.settled();
  auto fragment = [] { return std::make_shared<const veltroy::Fragment>(veltroy::Fragment{"", true, "", "x", 0}); };
  auto has = [&](int id) {
    std::vector<veltroy::FragmentCache::Entry> found;
    return cache.find(cache.epoch(), {id}, found) && found[0] != nullptr;
  };
  cache.keep(cache.epoch(), {{5, fragment()}, {700, fragment()}});
  EXPECT_FALSE(has(5));
  EXPECT_FALSE(has(700));
  cache.keep(cache.epoch(), {{5, fragment()}});
  EXPECT_TRUE(has(5));
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);  // a commit
  cache.settled();
  cache.keep(cache.epoch(), {{700, fragment()}});  // shown once since the commit
  EXPECT_FALSE(has(700));
  cache.keep(cache.epoch(), {{700, fragment()}});
  EXPECT_TRUE(has(700));
  sqlite3_close(db);
}
