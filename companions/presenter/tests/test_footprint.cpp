// What a library costs on disk: a file shown in the folder tree and filed into several views
// stays within a bound of bytes of store, a store of the layout before upgrades in place with its
// ids and answers, and view items are still found by title inside their views.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Fixture.h"
#include "PropRecords.h"
#include "Store.h"

namespace {

class StoreFootprintTest : public PresenterTest {
 protected:
  static constexpr int kFiles = 2400;  // enough for the store to be compacted at close
  // The views each file is filed into, as the views provider files a song: artist, album, genre,
  // year, by folder and by date.
  static constexpr const char* kViews[] = {"A_A", "A_L", "A_G", "A_M", "A_F", "A_T"};

  // View items keep no path, and the path index holds none of them; inside the views no date.
  void ExpectViewItemsWithoutPathOrDate() {
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND path IS NOT NULL"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND sort_date IS NOT NULL"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obj_path' AND sql LIKE '%WHERE path IS "
                          "NOT NULL'"),
              1);
  }

  // kFiles songs in 8 folders, each with a date and an artist, filed into every view of kViews
  // (10 groups a view) and into the flat view, in one write transaction as a scan writes them.
  void BuildLibrary(int64_t* emptyBytes = nullptr) {
    PropertyInfo date(101, 0, 0, v->nsDCId, 0, 1, 0, 0, 1, 1, 1, "date", "", v->rootPropertyId);
    int id = 0;
    ASSERT_EQ(v->AddPropInfo(&date, &id), 0);
    const int artist = AddArtistProperty();
    ASSERT_GT(artist, 0);
    ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
    ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
    ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
    for (const char* view : kViews) {
      ASSERT_EQ(v->Mirst_Container_Create(view, "D_A", view, nullptr), 0);
      for (int g = 0; g < 10; ++g) {
        const std::string group = Group(view, g), title = "group " + std::to_string(g);
        ASSERT_EQ(v->Mirst_Container_Create(group.c_str(), view, title.c_str(), title.c_str()), 0);
      }
    }
    if (emptyBytes) {
      Reopen();
      *emptyBytes = StoreNumber("SELECT SUM(pgsize) FROM dbstat");
    }
    ASSERT_EQ(v->BeginWrite(), 0);
    for (int f = 0; f < 8; ++f) {
      const std::string folder = "1_" + std::to_string(f);
      ASSERT_EQ(v->CreateBasicContainer(folder.c_str(), "1", ("folder " + folder).c_str(), "object.container", 0), 0);
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = "1_" + std::to_string(i % 8), oid = folder + "_" + std::to_string(i);
      const std::string title = "song " + std::to_string(1000 + i), path = "/music/" + std::to_string(i) + ".mp3";
      const int orid =
          AddItem(oid.c_str(), folder.c_str(), title.c_str(), "object.item.audioItem.musicTrack", path.c_str());
      ASSERT_GT(orid, 0);
      int set = 0;
      ASSERT_EQ(v->GetObjectPropID(oid.c_str(), &set), 0);
      char when[32];
      snprintf(when, sizeof when, "2020-%02d-%02dT10:00:00", 1 + i % 12, 1 + i % 28);
      Property d(101, when, -1, nullptr, 0);
      ASSERT_EQ(v->AddNewProperty(&d, set), 0);
      Property a(artist, ("artist " + std::to_string(i % 10)).c_str(), -1, nullptr, 0);
      ASSERT_EQ(v->AddNewProperty(&a, set), 0);
      QLMObject* obj = nullptr;
      ASSERT_EQ(v->BrowseMetadata(orid, "*", &obj), 0);
      ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
      for (const char* view : kViews) {
        const std::string group = Group(view, i % 10), item = group + "_" + std::to_string(orid);
        ASSERT_EQ(v->Mirst_Item_UpdateCategory(item.c_str(), obj, group.c_str(), "g"), 0);
      }
      obj->freeThis();
    }
    ASSERT_EQ(v->EndWrite(), 0);
  }
  static std::string Group(const char* view, int g) { return std::string(view) + "_000" + std::to_string(g); }
  // Layouts 2 to 9 kept each object's rendered body, filed in its parent's order, its head beside
  // it, kept in step by triggers (packed: about 150 bytes a song). Whatever their bytes, they are
  // dropped; where an older objects table is made too, these come after it, since dropping a table
  // takes its triggers with it.
  static constexpr const char* kKeptBodies =
      "CREATE TABLE bodies(parent INT NOT NULL, kind INT NOT NULL, title TEXT NOT NULL, orid INT NOT NULL, body BLOB, "
      "oid TEXT, class TEXT, restricted INT, PRIMARY KEY(parent, kind, title, orid)) WITHOUT ROWID; CREATE INDEX "
      "bodies_orid ON bodies(orid); CREATE TABLE bodies_pending(orid INTEGER PRIMARY KEY); INSERT INTO bodies "
      "SELECT parent, kind, IFNULL(title, ''), orid, randomblob(150), oid, class, restricted FROM objects WHERE ref "
      "IS NULL; CREATE TRIGGER obj_body_del AFTER DELETE ON objects BEGIN DELETE FROM bodies WHERE orid = "
      "old.orid; DELETE FROM bodies_pending WHERE orid = old.orid; END; CREATE TRIGGER obj_body_move AFTER UPDATE "
      "OF parent, kind, title, oid, class, restricted ON objects WHEN new.ref IS NULL BEGIN UPDATE bodies SET "
      "parent = new.parent, kind = new.kind, title = IFNULL(new.title, ''), oid = new.oid, class = new.class, "
      "restricted = new.restricted WHERE orid = new.orid; END; ";
  // What older layouts kept of each object's rendered body.
  static constexpr const char* kBodyTables =
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('bodies', 'bodies_orid', 'bodies_pending', 'obj_body_del', "
      "'obj_body_move')";

  // Answers that read the indexes this layout narrows: a view group by title substring and by
  // date, the library by date, each group's children.
  std::string Answers() {
    std::string all;
    auto search = [&](const char* container, const char* crit, const char* sort) {
      SearchArgIN in(container, crit, "*", 0, 50, sort);
      BrowseArgOUT* out = nullptr;
      int rc = v->SearchXML("http://h:1", &in, &out);
      all += std::string(container) + " " + crit + " " + sort + " " + std::to_string(rc) + "\n";
      if (out) {
        all += std::to_string(out->GetTotalMatches()) + " ";
        all.append(out->GetRetXML()->buffer, out->GetRetXML()->length);
        out->freeThis();
      }
    };
    search("A_A_0003", "dc:title contains \"ng 10\"", "");
    search("A_A", "dc:title contains \"ong 13\"", "-dc:date");
    search("0", "dc:title contains \"ong 11\"", "");
    search("0", "upnp:class derivedfrom \"object.item\"", "-dc:date");
    search("0", "upnp:class = \"object.item.audioItem.musicTrack\"", "");
    search("A_G", "upnp:class derivedfrom \"object.item.audioItem\"", "");
    search("A_L_0002", "upnp:class = \"object.item.audioItem.musicTrack\"", "+upnp:class,-dc:title");
    search("A_M", "upnp:class derivedfrom \"object.container\"", "-upnp:class");
    search("0", "upnp:artist contains \"ist 3\"", "+upnp:artist,-dc:title");
    search("0", "res@protocolInfo contains \"audio/mpeg\" and upnp:class = \"object.item.audioItem.musicTrack\"", "");
    search("A_L", "res@protocolInfo = \"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\"", "+res@protocolInfo");
    // Every property of items, of a view item and of a folder, as BrowseMetadata shows them.
    const std::string viewItem =
        Group("A_A", 3) + "_" + std::to_string(StoreNumber("SELECT orid FROM objects WHERE oid = '1_3_3'"));
    for (const std::string& id :
         {std::string("1_3_3"), std::string("1_0_0"), std::string("1_7_7"), viewItem, std::string("1_5")}) {
      QLMString* xml = nullptr;
      all += id + " " + std::to_string(v->BrowseMetadataXML("http://h:1", id.c_str(), "*", &xml)) + "\n";
      if (xml) {
        all.append(xml->buffer, xml->length);
        QLMStringFree(xml);
      }
    }
    // The look-up behind every streamed GET, for the first and the last resources.
    for (int res : {1, 2, 3, kFiles - 1, kFiles}) {
      QLMStreamResource r;
      all += "stream " + std::to_string(v->GetStreamResource(res, res, &r)) + " " + std::to_string(r.providerId) + " " +
             r.path + " " + std::to_string(r.type) + " " + r.protocolInfo + " " + r.duration + " " + r.folder + "\n";
    }
    for (auto [c, sort] : {std::pair{"A_G_0001", "+dc:date"}, {"A_T_0009", "+dc:date"}, {"A_F_0004", "-upnp:class"}}) {
      BrowseDirectChildrenArgIN in(c, "*", 0, 0, sort);
      BrowseArgOUT* out = nullptr;
      all += std::string(c) + " " + std::to_string(v->BrowseDirectChildrenXML("http://h:1", &in, &out)) + "\n";
      if (out) {
        all.append(out->GetRetXML()->buffer, out->GetRetXML()->length);
        out->freeThis();
      }
    }
    return all;
  }

  // Every page of every container below "0", whole and 40 at a time, as a control point reads them,
  // and Searches inside a view in row order and by date.
  std::string EveryPage() {
    std::string all;
    auto add = [&](BrowseArgOUT* out) {
      all += std::to_string(out->GetNumberReturned()) + "/" + std::to_string(out->GetTotalMatches()) + " update " +
             std::to_string(out->GetUpdateID()) + "\n";
      all.append(out->GetRetXML()->buffer, out->GetRetXML()->length);
      all += "\n";
    };
    auto browse = [&](const std::string& id, int start, int count) {
      BrowseDirectChildrenArgIN in(id.c_str(), "*", start, count, "");
      BrowseArgOUT* out = nullptr;
      all += id + " " + std::to_string(start) + "+" + std::to_string(count) + ": " +
             std::to_string(v->BrowseDirectChildrenXML("http://h:1", &in, &out)) + "\n";
      if (!out) return std::make_pair(0, std::string());
      add(out);
      auto answer = std::make_pair(out->GetTotalMatches(), std::string(out->GetRetXML()->buffer));
      out->freeThis();
      return answer;
    };
    std::vector<std::string> todo{"0"};
    while (!todo.empty()) {
      const std::string id = todo.back();
      todo.pop_back();
      const auto [total, xml] = browse(id, 0, 0);
      for (int start = 0; total > 40 && start < total; start += 40) browse(id, start, 40);
      const std::string open = "&lt;container id=&quot;";
      for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const size_t from = at + open.size();
        todo.push_back(xml.substr(from, xml.find("&quot;", from) - from));
      }
    }
    for (const char* sort : {"", "-dc:date", "+dc:title"}) {
      SearchArgIN in("A_A", "*", "*", 3, 100, sort);
      BrowseArgOUT* out = nullptr;
      all += std::string("search ") + sort + ": " + std::to_string(v->SearchXML("http://h:1", &in, &out)) + "\n";
      if (out) {
        add(out);
        out->freeThis();
      }
    }
    return all;
  }

  // Every property row as its readers get it (set, entry, property, parent entry, flags, resource
  // and the value with its type), and every resource row.
  std::string PropRows() const {
    std::string all;
    sqlite3* db = nullptr;
    if (OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY) != SQLITE_OK) return all;
    for (const char* sql :
         {"SELECT set_id || ' ' || entry || ' ' || info || ' ' || parent || ' ' || attr || ' ' || quote(res) || ' ' || "
          "typeof(value) || ' ' || hex(value) FROM props ORDER BY set_id, entry",
          "SELECT id || ' ' || quote(provider) || ' ' || typeof(path) || ' ' || quote(path) || ' ' || quote(prim) || "
          "' ' || quote(parent) || ' ' || quote(type) || ' ' || quote(folder) || ' ' || quote(url) FROM res ORDER BY "
          "id"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) all += "(failed)";
      while (st && sqlite3_step(st) == SQLITE_ROW)
        (all += reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) += '\n';
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return all;
  }

  // WhileClosed, and *rowsBefore: PropRows() as the store's file then holds them, read the way its
  // layout reads them.
  bool WhileClosedReadingRows(const std::string& sql, std::string* rowsBefore) {
    Veltroy::DestroyInstance();
    sqlite3* db = nullptr;
    bool ok = OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READWRITE) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    *rowsBefore = PropRows();
    v = Veltroy::GetInstance();
    return ok && v->GetServerStatus() == QLM_SERVER_STATUS_OK;
  }
  // Every answer a control point can get of the library: each container's children a page at a
  // time (every property on one page, a Filter on the next), and each object's metadata (both).
  std::string EveryAnswer() {
    std::string all;
    std::vector<std::pair<std::string, bool>> todo = {{"0", true}};  // id, container
    const char* filters[] = {"*", "dc:title,res@size,upnp:artist"};
    for (size_t k = 0; k < todo.size(); ++k) {
      const std::string id = todo[k].first;
      for (const char* filter : filters) {
        QLMString* xml = nullptr;
        all += id + " " + std::to_string(v->BrowseMetadataXML("http://h:1", id.c_str(), filter, &xml)) + "\n";
        if (xml) {
          all.append(xml->buffer, xml->length);
          QLMStringFree(xml);
        }
      }
      if (!todo[k].second) continue;
      for (int start = 0, n = 0;; start += 97, ++n) {
        BrowseDirectChildrenArgIN in(id.c_str(), filters[n % 2], start, 97, "");
        BrowseArgOUT* out = nullptr;
        const int rc = v->BrowseDirectChildrenXML("http://h:1", &in, &out);
        all += id + " @" + std::to_string(start) + " " + std::to_string(rc) + "\n";
        if (!out) break;
        const std::string page(out->GetRetXML()->buffer, out->GetRetXML()->length);
        const int returned = out->GetNumberReturned(), total = out->GetTotalMatches();
        all += page + " " + std::to_string(returned) + "/" + std::to_string(total) + " " +
               std::to_string(out->GetUpdateID()) + "\n";
        out->freeThis();
        for (const char* head : {"&lt;container id=&quot;", "&lt;item id=&quot;"})
          for (size_t at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
            const size_t from = at + strlen(head), to = page.find("&quot;", from);
            todo.emplace_back(page.substr(from, to - from), head[4] == 'c');
          }
        if (returned == 0 || start + returned >= total) break;
      }
    }
    return all;
  }

  // The text one row of `sql` gives on the store's file, "" when none.
  std::string StoreText(const char* sql) const {
    std::string text;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
  }
  // Every object row, those of the view items kept apart among them.
#define ALL_ROWS "(SELECT orid, oid, parent, ref FROM objects UNION ALL SELECT orid, NULL, parent, ref FROM view_items)"
  // Every object's id: stored, or a view item's derived from its container's and its object's row.
  static constexpr const char* kIdsSql = "SELECT IFNULL(o.oid, p.oid || '_' || o.ref), o.orid FROM " ALL_ROWS
                                         " o LEFT JOIN objects p ON p.orid = "
                                         "o.parent";
  // Index entries (cells of every page of the B-tree) of the objects' unique ids and of the
  // children by date.
  static constexpr const char* kIdEntries =
      "SELECT SUM(ncell) FROM dbstat WHERE name IN (SELECT name FROM sqlite_master WHERE tbl_name = 'objects' AND "
      "type = 'index' AND (name = 'obj_oid' OR name LIKE 'sqlite_autoindex_objects%'))";
  static constexpr const char* kDateEntries = "SELECT SUM(ncell) FROM dbstat WHERE name = 'obj_children_date'";
  // Every object id with its row id, as the file holds them.
  std::map<std::string, int64_t> Ids() const {
    std::map<std::string, int64_t> ids;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY) == SQLITE_OK &&
        sqlite3_prepare_v2(db, kIdsSql, -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        ids[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ids;
  }
};

// Bytes of B-tree pages per file (dbstat), the search indexes included, once the store is closed
// and its log copied back. Views file each file about seven times; the bound is what the
// objects' indexes, title index and property rows of such a library need, with some room. No
// rendered body is kept: a song's took 153 bytes of its own in its compact form.
TEST_F(StoreFootprintTest, BytesPerFiledFileStayBounded) {
  int64_t empty = 0;
  ASSERT_NO_FATAL_FAILURE(BuildLibrary(&empty));
  Reopen();  // indexes what is left and checkpoints at close
  ASSERT_EQ(StoreNumber("SELECT COUNT(*) FROM view_items"), kFiles * 6);
  const int64_t bytes = StoreNumber("SELECT SUM(pgsize) FROM dbstat");
  ASSERT_GT(empty, 0);
  ASSERT_GT(bytes, empty);
  // What the files added: the pages every table and index has at least are the empty store's.
  const int64_t perFile = (bytes - empty) / kFiles;
  RecordProperty("bytes_per_file", static_cast<int>(perFile));
  EXPECT_LE(perFile, 1280) << "store bytes per file";
  // A view item is a row of view_items with its entries in the two indexes (the same file took 1402
  // bytes while each of its six view items was a full row of objects with its index entries).
  const int64_t viewItemBytes =
      StoreNumber("SELECT SUM(pgsize) FROM dbstat WHERE name IN ('view_items', 'vi_children', 'vi_ref')") /
      (kFiles * 6);
  RecordProperty("view_item_bytes", static_cast<int>(viewItemBytes));
  EXPECT_LE(viewItemBytes, 72) << "bytes per view item";
  // A view item inside the views keeps no id of its own and no entry by date: the unique ids and
  // the children by date hold the other rows only, and it keeps no row in objects.
  const int64_t objects = StoreNumber("SELECT COUNT(*) FROM objects");
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE oid IS NULL OR ref IS NOT NULL"), 0);
  EXPECT_EQ(StoreNumber(kIdEntries), objects);
  EXPECT_EQ(StoreNumber(kDateEntries), objects);
  // A resource keeps its name, its folder's path once for the folder.
  const int64_t resBytes =
      StoreNumber("SELECT SUM(pgsize) FROM dbstat WHERE name IN ('res_rows', 'res_name', 'res_dirs')") / kFiles;
  RecordProperty("res_bytes_per_file", static_cast<int>(resBytes));
  EXPECT_LE(resBytes, 77) << "resources' bytes per file";
  // A song's class and protocolInfo texts are kept once for the library, not in every row.
  // An object's rows are one record: 181 bytes per file as a table of rows, 91 before digit texts.
  const int64_t propBytes =
      StoreNumber("SELECT SUM(pgsize) FROM dbstat WHERE name IN ('prop_sets', 'prop_rows')") / kFiles;
  RecordProperty("prop_bytes_per_file", static_cast<int>(propBytes));
  EXPECT_LE(propBytes, 76) << "property rows' bytes per file";
  EXPECT_EQ(CountKept(DbPath(), {3, 804}, false), 0);
  EXPECT_GT(CountKept(DbPath(), {3, 804}, true), 0);
  // The search indexes keep no sizes per row.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%fts_docsize'"), 0);
  ExpectViewItemsWithoutPathOrDate();
  // Written again in key order at the close that followed the growth.
  EXPECT_GT(StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'"), 0);
  EXPECT_EQ(StoreNumber(kBodyTables), 0);
  // The title, date and class indexes hold the objects outside the views only.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM title_fts_content"),
            StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NULL AND title != ''"));
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('obj_date', 'obj_class_view') AND sql LIKE "
                        "'%WHERE view = 0'"),
            2);
}

// A view item keeps no body and no property rows of its own: it is shown as the object it refers
// to, with its own id and parent and the object's id as refID, the rest byte for byte the object's.
TEST_F(StoreFootprintTest, ViewItemsAreShownAsTheirObjectWithoutACopy) {
  ASSERT_NO_FATAL_FAILURE(BuildLibrary());
  Reopen();
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM props p JOIN objects o ON o.orid = p.set_id WHERE o.ref IS NOT NULL"), 0);
  auto meta = [&](const std::string& id) {
    QLMString* xml = nullptr;
    EXPECT_EQ(v->BrowseMetadataXML("http://h:1", id.c_str(), "*", &xml), 0) << id;
    std::string text = xml ? std::string(xml->buffer, xml->length) : std::string();
    QLMStringFree(xml);
    return text;
  };
  const auto ids = Ids();
  for (int i : {0, 7, kFiles - 1}) {
    const std::string object = "1_" + std::to_string(i % 8) + "_" + std::to_string(i);
    const std::string shown = meta(object), orid = std::to_string(ids.at(object));
    ASSERT_NE(shown.find("dc:date"), std::string::npos);
    const size_t bodyAt = shown.find("&gt;");
    ASSERT_NE(bodyAt, std::string::npos);
    for (const char* view : kViews) {
      const std::string group = Group(view, i % 10), item = group + "_" + orid;
      SCOPED_TRACE(item);
      const std::string head = "&lt;item id=&quot;" + item + "&quot; parentID=&quot;" + group +
                               "&quot; restricted=&quot;1&quot; refID=&quot;" + object + "&quot;";
      EXPECT_EQ(meta(item), head + shown.substr(bodyAt));
    }
  }
}

// What filing a file into its views costs a scan, in statements run: its flag of the flat view
// (one statement); for each view the group's child count read and
// the row (written with the look-ups of the group and the object in one statement). The group's
// child count and the class count of a run of view items are written once, at the commit (the
// look-ups between filings leave them pending), and no savepoint guards a single insert.
TEST_F(StoreFootprintTest, FilingIntoAViewInAScanRunsTwoStatements) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  for (int g = 0; g < 3; ++g) ASSERT_EQ(v->Mirst_Container_Create(Group("A_A", g).c_str(), "A_A", "a", "a"), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 0), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  {
    // The first of its class in the views, gone again before its class is counted.
    const int video = AddItem("1_m_v", "1_m", "v", "object.item.videoItem", "/m/v");
    ASSERT_GT(video, 0);
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(video, "*", &obj), 0);
    int group = 0;
    ASSERT_EQ(v->Mirst_Container_GetRIDByOID(Group("A_A", 2).c_str(), &group), 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory((Group("A_A", 2) + "_" + std::to_string(video)).c_str(), obj,
                                           Group("A_A", 2).c_str(), "a"),
              0);
    obj->freeThis();
    ASSERT_EQ(v->Mirst_Item_DelOneCategory(video, 21, group), 0);
  }
  std::vector<int> items;
  for (int i = 0; i < 6; ++i) {
    const std::string oid = "1_m_" + std::to_string(i);
    items.push_back(AddItem(oid.c_str(), "1_m", "t", "object.item.audioItem.musicTrack", ("/m/" + oid).c_str()));
    ASSERT_GT(items.back(), 0);
  }
  for (int i = 0; i < 6; ++i) {
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(items[static_cast<size_t>(i)], "*", &obj), 0);
    const std::string group = Group("A_A", i % 3), id = group + "_" + std::to_string(items[static_cast<size_t>(i)]);
    // The flat view of its media: one statement.
    const int64_t flat = veltroy::statementsRunByThisThread();
    ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
    EXPECT_LE(veltroy::statementsRunByThisThread() - flat, 1);
    // The views provider asks for the group's children before it files into it.
    const int64_t before = veltroy::statementsRunByThisThread();
    ASSERT_GT(v->Mirst_Container_GetChildCount(group.c_str()), i < 3 ? -1 : 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory(id.c_str(), obj, group.c_str(), "a"), 0);
    EXPECT_LE(veltroy::statementsRunByThisThread() - before, 1 + 1) << id;
    // The count asked next shows the child whose row update waits for the commit.
    EXPECT_EQ(v->Mirst_Container_GetChildCount(group.c_str()), i / 3 + 1) << id;
    // Filed again: the row is there already, nothing new.
    EXPECT_EQ(v->Mirst_Item_UpdateCategory(id.c_str(), obj, group.c_str(), "a"), 0);
    obj->freeThis();
  }
  // A view item and a container have no place in a flat view.
  {
    QLMObject* item = nullptr;
    ASSERT_EQ(v->BrowseMetadata((Group("A_A", 1) + "_" + std::to_string(items[1])).c_str(), "*", &item), 0);
    EXPECT_EQ(v->Mirst_Item_CreateSkeleton(item), QLM_NOT_FOUND);
    item->freeThis();
    QLMObject* folder = nullptr;
    ASSERT_EQ(v->BrowseMetadata("1_m", "*", &folder), 0);
    EXPECT_EQ(v->Mirst_Item_CreateSkeleton(folder), QLM_NOT_FOUND);
    folder->freeThis();
  }
  // One filed item leaves again inside the same transaction.
  int first = 0;
  ASSERT_EQ(v->Mirst_Container_GetRIDByOID(Group("A_A", 0).c_str(), &first), 0);
  ASSERT_EQ(v->Mirst_Item_DelOneCategory(items[0], 21, first), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  EXPECT_EQ(v->Mirst_Container_GetChildCount(Group("A_A", 0).c_str()), 1);
  EXPECT_EQ(v->Mirst_Container_GetChildCount(Group("A_A", 1).c_str()), 2);
  // The counts per class and view are those of the rows.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM objects GROUP BY class COLLATE "
                        "NOCASE, view) g LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n"),
            0);
  // View items are counted apart from the class of the object they show, which they do not keep.
  EXPECT_EQ(StoreNumber("SELECT n FROM class_counts WHERE class = '' AND view = 1"), 5);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE skeleton = 1"), 6);
  EXPECT_EQ(
      StoreNumber("SELECT IFNULL(SUM(n), 0) FROM class_counts WHERE class = 'object.item.videoItem' AND view = 1"), 0);
}

// Between a scan's filings come the look-ups it makes per file (its resource, folder, container,
// stamp, class, the media's update id): none of them reads a child count, so the counts of the view
// groups filed into wait for the commit instead of being written at the first look-up after them.
TEST_F(StoreFootprintTest, LookUpsBetweenFilingsLeaveGroupCountsPending) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  for (int g = 0; g < 3; ++g) ASSERT_EQ(v->Mirst_Container_Create(Group("A_A", g).c_str(), "A_A", "a", "a"), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 0), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  constexpr int kSongs = 4;
  std::vector<int> items;
  for (int i = 0; i < kSongs; ++i) {
    const std::string oid = "1_m_" + std::to_string(i);
    items.push_back(AddItem(oid.c_str(), "1_m", "t", "object.item.audioItem.musicTrack", ("/m/" + oid).c_str()));
    ASSERT_GT(items.back(), 0);
  }
  const std::string path = "/m/1_m_0";
  auto lookUps = [&] {
    const int64_t before = veltroy::statementsRunByThisThread();
    int n = 0;
    int64_t size = 0, mtime = 0;
    char* text = nullptr;
    EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, path.c_str(), &n), 0);
    v->GetResStampByURL(v->fileProviderId, path.c_str(), &n, &size, &mtime);
    v->GetFolderIDWithFullpath(path.c_str());
    if (v->GetContainerWithCategory("/m", -1, &text, &n) == 0) free(text);
    EXPECT_EQ(v->GetParentORIDByORID(items[0], &n), 0);
    EXPECT_EQ(v->SetMediaUpdateID(1), 0);
    v->GetObjectFolderID(items[0], &n);
    EXPECT_EQ(v->GetClass(items[0], &text), 0);
    free(text);
    EXPECT_EQ(v->GetSUID(&n), 0);
    EXPECT_EQ(v->GetOldFilepath("1_m_0", &text), 0);
    free(text);
    EXPECT_EQ(v->GetORIDByOID("1_m_0", &n), 0);
    return veltroy::statementsRunByThisThread() - before;
  };
  ASSERT_EQ(v->CommitWrite(), 0);
  const int64_t nothingPending = lookUps();
  for (int i = 0; i < kSongs; ++i) {
    for (int g = 0; g < 3; ++g) {
      const std::string group = Group("A_A", g), id = group + "_" + std::to_string(items[static_cast<size_t>(i)]);
      ASSERT_EQ(v->Mirst_Container_GetChildCount(group.c_str()), i);
      ASSERT_EQ(v->Mirst_Item_UpdateCategory(id.c_str(), nullptr, group.c_str(), "a"), 0) << id;
    }
    EXPECT_EQ(lookUps(), nothingPending) << "song " << i;
  }
  ASSERT_EQ(v->EndWrite(), 0);
  for (int g = 0; g < 3; ++g)
    EXPECT_EQ(StoreNumber("SELECT child_count FROM objects WHERE oid = ?1", Group("A_A", g).c_str()), kSongs);
}

// A scan raises the media's update id once a file: inside its transaction that writes no row
// until the commit, which keeps the last id of each media.
TEST_F(StoreFootprintTest, MediaUpdateIdsAreWrittenAtTheCommit) {
  ASSERT_EQ(v->BeginWrite(), 0);
  const int64_t before = veltroy::statementsRunByThisThread();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(v->SetMediaUpdateID(i % 2), 0);
  }
  EXPECT_EQ(veltroy::statementsRunByThisThread() - before, 0);
  int suid = 0;
  ASSERT_EQ(v->GetSUID(&suid), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'media_update_1'"), suid);
  EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'media_update_0'"), suid - 1);
  // Outside a transaction at once.
  ASSERT_EQ(v->SetMediaUpdateID(0), 0);
  EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'media_update_0'"), suid + 1);
}

// A picture's analysis changes three rows of its set, each after reading it, and then asks for
// its body again (as the folder provider does): inside a scan's transaction nothing is rendered
// for it, and what the calls between and after read is current.
TEST_F(StoreFootprintTest, AnalysisOfAFileRendersNothing) {
  const int colour = 1001, composition = 1002, summary = 208;
  for (int id : {colour, composition, summary}) {
    const char* name = id == colour ? "color" : id == composition ? "composition" : "mirstInfo";
    PropertyInfo info(id, 0, 0, v->nsVendorId, 0, 1, 0, 0, 1, 1, 1, name, "", v->rootPropertyId);
    int got = 0;
    ASSERT_EQ(v->AddPropInfo(&info, &got), 0);
  }
  ASSERT_EQ(v->CreateBasicContainer("1_p", "1", "p", "object.container", 0), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  std::vector<int> sets;
  for (int i = 0; i < 4; ++i) {
    const std::string oid = "1_p_" + std::to_string(i);
    ASSERT_GT(AddItem(oid.c_str(), "1_p", "pic", "object.item.imageItem.photo", ("/p/" + oid).c_str()), 0);
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(oid.c_str(), &set), 0);
    for (int id : {colour, composition, summary}) {
      Property p(id, "0", -1, nullptr, 0);
      ASSERT_EQ(v->AddNewProperty(&p, set), 0);
    }
    sets.push_back(set);
  }
  auto analyse = [&](int set, const char* value) {
    for (int id : {colour, composition, summary}) {
      char* old = nullptr;
      int entry = 0;
      ASSERT_EQ(v->GetPropValue(set, id, &old, &entry), 0);
      free(old);
      ASSERT_EQ(v->ModProp(entry, value), 0);
    }
    ASSERT_EQ(v->ResetObjectXMLAll(set), 0);
  };
  analyse(sets[0], "1");  // the statements of the first run are prepared
  const int64_t before = veltroy::statementsRunByThisThread();
  analyse(sets[1], "2");
  const int64_t run = veltroy::statementsRunByThisThread() - before;
  RecordProperty("statements_per_analysis", static_cast<int>(run));
  // Each change: the entry's set and row, a savepoint, the row, the object's container and its
  // update id; then the object's set found for the reset, and nothing rendered.
  EXPECT_LE(run, 3 * (1 + 8) + 1);
  // Read on this thread inside the transaction: the changes are shown.
  analyse(sets[2], "3");
  QLMString* xml = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://h:1", "1_p_2", "*", &xml), 0);
  EXPECT_NE(std::string(xml->buffer, xml->length).find("color&gt;3&lt;"), std::string::npos);
  QLMStringFree(xml);
  // Changed without the closing ResetObjectXMLAll: shown all the same.
  char* old = nullptr;
  int entry = 0;
  ASSERT_EQ(v->GetPropValue(sets[3], colour, &old, &entry), 0);
  free(old);
  ASSERT_EQ(v->ModProp(entry, "4"), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string shown = "color&gt;" + std::to_string(i + 1) + "&lt;";
    QLMString* shownXml = nullptr;
    ASSERT_EQ(v->BrowseMetadataXML("http://h:1", ("1_p_" + std::to_string(i)).c_str(), "*", &shownXml), 0);
    EXPECT_NE(std::string(shownXml->buffer, shownXml->length).find(shown), std::string::npos);
    QLMStringFree(shownXml);
  }
}

// A view item sorts by its object's date wherever it is filed: inside the views it keeps no date of
// its own, in a container outside them (whose date index sorts by the row) a copy that follows the
// object's; in both the order follows a change of the object's date.
TEST_F(StoreFootprintTest, ViewItemsSortByTheirObjectsDateInsideAndOutsideTheViews) {
  PropertyInfo date(101, 0, 0, v->nsDCId, 0, 1, 0, 0, 1, 1, 1, "date", "", v->rootPropertyId);
  int dateId = 0;
  ASSERT_EQ(v->AddPropInfo(&date, &dateId), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "a", "a"), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_v", "1", "v", "object.container", 0), 0);
  std::vector<int> rows;
  const char* dates[] = {"2003", "2001-05-01T00:00:00", "2002"};
  for (int i = 0; i < 3; ++i) {
    const std::string oid = "1_m_" + std::to_string(i);
    rows.push_back(AddItem(oid.c_str(), "1_m", "t", "object.item.audioItem.musicTrack", ("/m/" + oid).c_str()));
    ASSERT_GT(rows.back(), 0);
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(oid.c_str(), &set), 0);
    Property d(dateId, dates[i], -1, nullptr, 0);
    ASSERT_EQ(v->AddNewProperty(&d, set), 0);
    for (const char* group : {"A_A_0000", "1_v"}) {
      const std::string item = std::string(group) + "_" + std::to_string(rows.back());
      ASSERT_EQ(v->Mirst_Item_UpdateCategory(item.c_str(), nullptr, group, "a"), 0) << item;
    }
  }
  // The object rows (by their index) of the ids a Browse or Search lists, in its order.
  auto order = [&](const char* container, const char* sort, bool search) {
    BrowseArgOUT* out = nullptr;
    if (search) {
      SearchArgIN in(container, "*", "*", 0, 0, sort);
      EXPECT_EQ(v->SearchXML("http://h:1", &in, &out), 0);
    } else {
      BrowseDirectChildrenArgIN in(container, "*", 0, 0, sort);
      EXPECT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
    }
    std::string listed;
    if (!out) return listed;
    const std::string xml(out->GetRetXML()->buffer, out->GetRetXML()->length);
    out->freeThis();
    for (size_t at = xml.find("refID=&quot;1_m_"); at != std::string::npos; at = xml.find("refID=&quot;1_m_", at + 1))
      listed += xml[at + 16];
    return listed;
  };
  auto check = [&](const char* ascending) {
    const std::string up = ascending, descending(up.rbegin(), up.rend());
    for (const char* container : {"A_A_0000", "1_v"}) {
      SCOPED_TRACE(container);
      EXPECT_EQ(order(container, "+dc:date", false), ascending);
      EXPECT_EQ(order(container, "-dc:date", false), descending);
      EXPECT_EQ(order(container, "+dc:date,+dc:title", false), ascending);
    }
    EXPECT_EQ(order("A_A", "+dc:date", true), ascending);
    EXPECT_EQ(order("A_A", "-dc:date", true), descending);
  };
  check("120");
  // Only the copies outside the views are kept.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND sort_date IS NOT NULL"), 3);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects o JOIN objects t ON t.orid = o.ref WHERE o.parent = (SELECT orid "
                        "FROM objects WHERE oid = '1_v') AND o.sort_date IS t.sort_date"),
            3);
  ASSERT_EQ(v->ModProp(EntryOf("1_m_0", dateId), "2000"), 0);
  check("012");
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND sort_date IS NOT NULL"), 3);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects o JOIN objects t ON t.orid = o.ref WHERE o.parent = (SELECT orid "
                        "FROM objects WHERE oid = '1_v') AND o.sort_date IS t.sort_date"),
            3);
}

// A view item's derived id answers every look-up as a stored one did, and no two objects answer to
// one id: a container or item made with a view item's id is refused, a second filing of an
// object into a container is the first one, an item filed under another object's derived id keeps
// it, and an item moved elsewhere keeps its id.
TEST_F(StoreFootprintTest, DerivedIdsAnswerAndStayUnique) {
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "0", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "a", "a"), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0001", "A_A", "b", "b"), 0);
  std::vector<int> rows;
  for (const char* id : {"1_s0", "1_s1", "1_s2"}) {
    rows.push_back(AddItem(id, "1", id, "object.item.audioItem.musicTrack", (std::string("/m/") + id).c_str()));
    ASSERT_GT(rows.back(), 0);
  }
  auto file = [&](const std::string& item, int object, const char* group) {
    QLMObject* obj = nullptr;
    EXPECT_EQ(v->BrowseMetadata(object, "*", &obj), 0);
    const int rc = v->Mirst_Item_UpdateCategory(item.c_str(), obj, group, "a");
    if (obj) obj->freeThis();
    return rc;
  };
  auto rowOf = [&](const std::string& id) {
    int orid = 0;
    return v->GetORIDByOID(id.c_str(), &orid) == 0 ? orid : 0;
  };
  auto head = [&](const std::string& id) {
    QLMString* xml = nullptr;
    std::string text = v->BrowseMetadataXML("http://h:1", id.c_str(), "*", &xml) == 0 ? xml->buffer : "";
    QLMStringFree(xml);
    return text.substr(0, text.find("&gt;"));
  };
  const std::string derived = "A_A_0000_" + std::to_string(rows[0]);
  ASSERT_EQ(file(derived, rows[0], "A_A_0000"), 0);
  const int item = rowOf(derived);
  ASSERT_GT(item, 0);
  // The views' own look-up, which keeps container rows in memory, finds the item as well.
  int byViews = 0;
  EXPECT_EQ(v->Mirst_Container_GetRIDByOID(derived.c_str(), &byViews), 0);
  EXPECT_EQ(byViews, item);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM view_items"), 1);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE oid IS NULL"), 0);
  EXPECT_EQ(head(derived), "&lt;item id=&quot;" + derived +
                               "&quot; parentID=&quot;A_A_0000&quot; restricted=&quot;1&quot; refID=&quot;1_s0&quot;");
  char* text = nullptr;
  ASSERT_EQ(v->Mirst_Container_GetOID(item, &text), 0);
  EXPECT_STREQ(text, derived.c_str());
  free(text);
  EXPECT_EQ(v->Mirst_Container_GetChildCount(derived.c_str()), 0);
  // Refused: a container, a folder container and an item with its id.
  EXPECT_EQ(v->Mirst_Container_Create(derived.c_str(), "A_A", "c", "c"), QLM_EXISTS);
  EXPECT_EQ(v->CreateBasicContainer(derived.c_str(), "1", "c", "object.container", 0), QLM_EXISTS);
  EXPECT_LE(AddItem(derived.c_str(), "1", "x", "object.item.audioItem.musicTrack", "/m/x"), 0);
  EXPECT_LE(AddItem("1_below", derived.c_str(), "x", "object.item.audioItem.musicTrack", "/m/b"), 0);
  // Filed again: the same item.
  ASSERT_EQ(file(derived, rows[0], "A_A_0000"), 0);
  EXPECT_EQ(rowOf(derived), item);
  // Another object filed under the id the next filing of object 1 derives: stored; that filing
  // then finds it.
  const std::string taken = "A_A_0000_" + std::to_string(rows[1]);
  ASSERT_EQ(file(taken, rows[2], "A_A_0000"), 0);
  ASSERT_EQ(file(taken, rows[1], "A_A_0000"), 0);
  EXPECT_EQ(StoreNumber("SELECT (SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL) + (SELECT COUNT(*) FROM "
                        "view_items)"),
            2);
  // An item filed under a derived id in use takes the item over, which keeps its id.
  ASSERT_EQ(file(derived, rows[2], "A_A_0000"), 0);
  EXPECT_EQ(rowOf(derived), item);
  EXPECT_EQ(head(derived), "&lt;item id=&quot;" + derived +
                               "&quot; parentID=&quot;A_A_0000&quot; restricted=&quot;1&quot; refID=&quot;1_s2&quot;");
  // Moved to another group: the same id, the new parent.
  ASSERT_EQ(file(derived, rows[0], "A_A_0000"), 0);
  ASSERT_EQ(v->SetParentObject(item, rowOf("A_A_0001")), 0);
  EXPECT_EQ(rowOf(derived), item);
  EXPECT_EQ(head(derived), "&lt;item id=&quot;" + derived +
                               "&quot; parentID=&quot;A_A_0001&quot; restricted=&quot;1&quot; refID=&quot;1_s0&quot;");
  EXPECT_EQ(rowOf("A_A_0001_" + std::to_string(rows[0])), 0);
  // No id answers for two rows, through any restart.
  Reopen();
  const char* kDuplicates = "SELECT COUNT(*) FROM (SELECT IFNULL(o.oid, p.oid || '_' || o.ref) AS id FROM " ALL_ROWS
                            " o LEFT JOIN "
                            "objects p ON p.orid = o.parent GROUP BY id HAVING COUNT(*) > 1)";
  EXPECT_EQ(StoreNumber(kDuplicates), 0);
  EXPECT_EQ(rowOf(derived), item);
  EXPECT_EQ(rowOf(taken), StoreNumber("SELECT orid FROM objects WHERE oid = ?", taken.c_str()));
}

// Inside a view, a title substring finds the view items whose object has it, before and after
// the title index holds the new rows, and after the object's title changed.
TEST_F(StoreFootprintTest, ViewItemsAreFoundByTitleThroughTheirObject) {
  ASSERT_NO_FATAL_FAILURE(BuildLibrary());
  auto total = [&](const char* container, const char* crit) {
    SearchArgIN in(container, crit, "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    int n = v->SearchXML("http://h:1", &in, &out) == 0 ? out->GetTotalMatches() : -1;
    if (out) out->freeThis();
    return n;
  };
  // song 1003, 1013, ... are in group 3 of every view: a tenth of them; "ng 100" is song
  // 1000..1009, of which 1003 only is in group 3.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "indexed" : "fresh");
    EXPECT_EQ(total("A_A_0003", "dc:title contains \"ng 100\""), 1);
    EXPECT_EQ(total("A_A", "dc:title contains \"ng 100\""), 10);
    EXPECT_EQ(total("A_A_0003", "dc:title doesNotContain \"ng 100\""), kFiles / 10 - 1);
    EXPECT_EQ(total("0", "dc:title contains \"ng 100\""), 10);
    Reopen();
  }
  ASSERT_EQ(v->ModProp(EntryOf("1_3_3", v->titlePropertyId), "renamed tune"), 0);
  EXPECT_EQ(total("A_A_0003", "dc:title contains \"ng 100\""), 0);
  EXPECT_EQ(total("A_A_0003", "dc:title contains \"named tu\""), 1);
  Reopen();
  EXPECT_EQ(total("A_A_0003", "dc:title contains \"named tu\""), 1);
  EXPECT_EQ(total("A_L", "dc:title contains \"named tu\""), 1);
}

// A store written by an older layout opens, is brought to this layout in place and keeps every id
// and answer: layout 9 (view items as rows of objects, property rows as a table read through a
// view, each object's rendered body kept beside its rows; its room given back at once), layout 8 (also property rows
// and resources as tables of texts), layout 7 (every id stored, every child in the date index), layout 6 (view items
// with the path of their parent, in the path index, and a copy of their object's date), layout 5 (also bodies without
// their outer escaping), layout 4 (also view items with a copy of their object's class) and layout 3 (also view items
// in the title index, every object in the date and class indexes, bodies as the Result carries them).
TEST_F(StoreFootprintTest, StoreOfTheLayoutBeforeUpgradesKeepingIdsAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(BuildLibrary());
  Reopen();
  // Layout 9 kept a row per property entry, read through a view, with triggers that kept the
  // search index and the sort dates (as that code made them).
  const std::string rowTable =
      "CREATE TABLE prop_rows(set_id INT, entry INT, info INT, parent INT, attr INT, res INT, value TEXT, PRIMARY "
      "KEY(set_id, entry)) WITHOUT ROWID; INSERT INTO prop_rows SELECT set_id, entry, info, parent, attr, NULLIF(res, "
      "-1), CASE WHEN info IN (3, 804) THEN IFNULL((SELECT t.key FROM prop_texts t WHERE t.value = props.value), "
      "value) ELSE value END FROM props ORDER BY set_id, entry; DROP TABLE prop_sets; "
      "CREATE VIEW props AS SELECT set_id, entry, info, parent, attr, CAST(IFNULL(res, -1) AS INT) AS res, CAST(CASE "
      "WHEN typeof(value) = 'blob' THEN (SELECT t.value FROM prop_texts t WHERE t.key = prop_rows.value) ELSE value "
      "END AS TEXT) AS value FROM prop_rows; "
      "CREATE TRIGGER prop_fts_del AFTER DELETE ON prop_rows BEGIN DELETE FROM prop_fts WHERE rowid = old.entry; "
      "DELETE FROM prop_pending WHERE entry = old.entry; END; "
      "CREATE TRIGGER prop_fts_upd AFTER UPDATE OF value ON prop_rows BEGIN DELETE FROM prop_fts WHERE rowid = "
      "old.entry; INSERT OR IGNORE INTO prop_pending SELECT new.entry, new.set_id WHERE new.value IS NOT NULL AND "
      "EXISTS (SELECT 1 FROM fts_infos WHERE id = new.info); END; "
      "CREATE TRIGGER prop_date_upd AFTER UPDATE OF value, info ON prop_rows WHEN EXISTS (SELECT 1 FROM date_infos "
      "WHERE id IN (new.info, old.info)) BEGIN UPDATE objects SET sort_date = " DATE_OF_SET("new.set_id") " WHERE "
      "orid = new.set_id; UPDATE objects SET sort_date = " DATE_OF_SET("new.set_id") " WHERE ref = new.set_id AND "
      VELTROY_DATE_COPY_KEPT "; END; "
      "CREATE TRIGGER prop_date_del AFTER DELETE ON prop_rows WHEN EXISTS (SELECT 1 FROM date_infos WHERE id = "
      "old.info) BEGIN UPDATE objects SET sort_date = " DATE_OF_SET("old.set_id") " WHERE orid = old.set_id; UPDATE "
      "objects SET sort_date = " DATE_OF_SET("old.set_id") " WHERE ref = old.set_id AND " VELTROY_DATE_COPY_KEPT
      "; END; ";
  // A damaged value (a NUL byte inside) and one equal to a key's bytes stay as they are.
  std::string rowsFirst;
  ASSERT_TRUE(WhileClosedReadingRows(
      rowTable +
          "UPDATE prop_rows SET value = CAST(x'687474702D6765743A2A3A6100623A2A' AS TEXT) WHERE entry = (SELECT "
          "MIN(entry) FROM prop_rows WHERE info = 804); UPDATE prop_rows SET value = CAST(x'01' AS TEXT) WHERE entry = "
          "(SELECT MAX(entry) FROM prop_rows WHERE info = 804); UPDATE meta SET v = 9 WHERE k = 'layout'",
      &rowsFirst));
  const std::string answers = Answers();
  EXPECT_EQ(answers.find("\n0 "), std::string::npos) << "every search finds something";
  const std::string rows = PropRows();
  EXPECT_EQ(rowsFirst, rows);
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(StoreNumber("SELECT COUNT(*) FROM " ALL_ROWS)));
  const std::string pages = EveryPage();
  const std::string every = EveryAnswer();
  ASSERT_GT(every.size(), static_cast<size_t>(kFiles) * 1000);
  // The pages of a store without bodies, compacted at the close that followed its growth.
  const int64_t pageCount = StoreNumber("SELECT page_count FROM pragma_page_count");
  const char* kSchemaText =
      "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master WHERE type IN "
      "('trigger', 'index') AND sql IS NOT NULL ORDER BY name)";
  const std::string schema = StoreText(kSchemaText);
  // Up to layout 9 every view item was a row of objects.
  const std::string viewItemRows =
      "INSERT INTO objects(orid, oid, parent, kind, class, title, restricted, res, folder, category, cat_text, ref, "
      "child_count, update_id, media, skeleton, view, path, scanned, flag, sort_date) SELECT orid, NULL, parent, kind, "
      "'', title, 1, -1, NULL, category, cat_text, ref, 0, 0, media, 0, 1, NULL, NULL, NULL, NULL FROM view_items; "
      "DROP TABLE view_items; ";
  const std::string classCopies =
      "UPDATE objects SET class = (SELECT r.class FROM objects r WHERE r.orid = objects.ref) WHERE ref IS NOT NULL; "
      "DELETE FROM class_counts; INSERT INTO class_counts SELECT class, view, COUNT(*) FROM objects GROUP BY class "
      "COLLATE NOCASE, view; ";
  // Up to layout 8 the property rows were a table of texts, the resources a table of whole paths
  // with an index of them, and the search indexes kept their sizes per row.
  const std::string textRows =
      "CREATE TABLE old_props(set_id INT, entry INT, info INT, parent INT, attr INT, res INT, value TEXT, "
      "PRIMARY KEY(set_id, entry)) WITHOUT ROWID; INSERT INTO old_props SELECT * FROM props; "
      "DROP TABLE prop_sets; DROP TABLE prop_texts; ALTER TABLE old_props RENAME TO props; "
      "CREATE TABLE old_res(id INTEGER PRIMARY KEY, provider INT, path TEXT, prim INT, parent INT, type INT, "
      "folder INT, url TEXT); INSERT INTO old_res SELECT * FROM res; DROP VIEW res; DROP TABLE res_rows; "
      "DROP TABLE res_dirs; ALTER TABLE old_res RENAME TO res; CREATE INDEX res_path ON res(path, provider); "
      "CREATE INDEX res_parent ON res(parent) WHERE parent >= 0; "
      "CREATE TEMP TABLE t AS SELECT rowid AS id, title FROM title_fts; DROP TABLE title_fts; "
      "CREATE VIRTUAL TABLE title_fts USING fts5(title, tokenize='trigram'); "
      "INSERT INTO title_fts(rowid, title) SELECT id, title FROM t; DROP TABLE t; "
      "CREATE TEMP TABLE t AS SELECT rowid AS id, value, set_id, info FROM prop_fts; DROP TABLE prop_fts; "
      "CREATE VIRTUAL TABLE prop_fts USING fts5(value, set_id UNINDEXED, info UNINDEXED, tokenize='trigram'); "
      "INSERT INTO prop_fts(rowid, value, set_id, info) SELECT id, value, set_id, info FROM t; DROP TABLE t; ";
  const std::string viewPaths =
      textRows +
      "DROP INDEX obj_path; CREATE INDEX obj_path ON objects(path); UPDATE objects SET path = (SELECT p.path || p.orid "
      "|| '/' FROM objects p WHERE p.orid = objects.parent), sort_date = (SELECT t.sort_date FROM objects t WHERE "
      "t.orid = objects.ref) WHERE ref IS NOT NULL; ";
  // Every id stored and unique, every child in the date index (the triggers on the table come
  // back at the next open).
  const std::string storedIds =
      "PRAGMA legacy_alter_table = ON; CREATE TABLE objects7(orid INTEGER PRIMARY KEY, oid TEXT NOT NULL UNIQUE, "
      "parent INT, kind INT, class TEXT, title TEXT, restricted INT, res INT, folder INT, category INT, cat_text TEXT, "
      "ref INT, child_count INT DEFAULT 0, update_id INT DEFAULT 0, media INT, skeleton INT DEFAULT 0, view INT "
      "DEFAULT 0, path TEXT, scanned INT, flag INT, sort_date TEXT); INSERT INTO objects7 SELECT o.orid, "
      "IFNULL(o.oid, p.oid || '_' || o.ref), o.parent, o.kind, o.class, o.title, o.restricted, o.res, o.folder, "
      "o.category, o.cat_text, o.ref, o.child_count, o.update_id, o.media, o.skeleton, o.view, o.path, o.scanned, "
      "o.flag, o.sort_date FROM objects o LEFT JOIN objects p ON p.orid = o.parent; DROP TABLE objects; ALTER TABLE "
      "objects7 RENAME TO objects; CREATE INDEX obj_children ON objects(parent, kind, title, orid); CREATE INDEX "
      "obj_ref ON objects(ref) WHERE ref IS NOT NULL; CREATE INDEX obj_res ON objects(res) WHERE res >= 0; CREATE "
      "INDEX obj_path ON objects(path) WHERE path IS NOT NULL; CREATE INDEX obj_class_view ON objects(class COLLATE "
      "NOCASE, view) WHERE view = 0; CREATE INDEX obj_folderpath ON objects(cat_text) WHERE category = -1; CREATE "
      "INDEX obj_flat ON objects(media, title, orid) WHERE skeleton = 1; CREATE INDEX obj_children_date ON "
      "objects(parent, sort_date, orid); CREATE INDEX obj_date ON objects(sort_date, orid) WHERE view = 0; ";
  struct Case {
    int layout;
    std::string sql;
  } cases[] = {
      {9, viewItemRows + rowTable + kKeptBodies + "UPDATE meta SET v = 9 WHERE k = 'layout'"},
      {8, viewItemRows + textRows + kKeptBodies + "UPDATE meta SET v = 8 WHERE k = 'layout'"},
      {7, viewItemRows + storedIds + textRows + kKeptBodies + "UPDATE meta SET v = 7 WHERE k = 'layout'"},
      {6, viewItemRows + storedIds + viewPaths + kKeptBodies + "UPDATE meta SET v = 6 WHERE k = 'layout'"},
      {5, viewItemRows + storedIds + viewPaths + kKeptBodies + "UPDATE meta SET v = 5 WHERE k = 'layout'"},
      {4,
       viewItemRows + storedIds + viewPaths + kKeptBodies + classCopies + "UPDATE meta SET v = 4 WHERE k = 'layout'"},
      {3, viewItemRows + storedIds + viewPaths + kKeptBodies + classCopies +
              "DROP INDEX obj_date; CREATE INDEX obj_date ON objects(sort_date, orid); DROP INDEX obj_class_view; "
              "CREATE INDEX obj_class_view ON objects(class COLLATE NOCASE, view); "
              "INSERT INTO title_fts(rowid, title) SELECT orid, title FROM objects WHERE ref IS NOT NULL AND title != "
              "''; UPDATE meta SET v = 3 WHERE k = 'layout'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // The rows the older layout's own readers read are the ones this layout reads.
    std::string rowsBefore;
    ASSERT_TRUE(WhileClosedReadingRows(c.sql, &rowsBefore));
    EXPECT_EQ(rowsBefore, rows);
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'layout'"), veltroy::VeltroyStore::kLayout);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND class != ''"), 0);
    ExpectViewItemsWithoutPathOrDate();
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM (SELECT class, view FROM "
                          "objects UNION ALL SELECT '', 1 FROM view_items) GROUP BY class COLLATE NOCASE, view) g "
                          "LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n"),
              0);
    // The bodies gone, their room given back at once.
    EXPECT_EQ(StoreNumber(kBodyTables), 0);
    EXPECT_EQ(StoreNumber("SELECT freelist_count FROM pragma_freelist_count"), 0);
    EXPECT_LE(StoreNumber("SELECT page_count FROM pragma_page_count"), pageCount + pageCount / 50);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM title_fts_content"),
              StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NULL AND title != ''"));
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('obj_date', 'obj_class_view') AND sql "
                          "LIKE '%WHERE view = 0'"),
              2);
    // The view items' ids derived again, out of the unique ids and the children by date, and their
    // rows apart from the objects.
    const int64_t objects = StoreNumber("SELECT COUNT(*) FROM objects");
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM view_items"), kFiles * 6);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE oid IS NULL OR ref IS NOT NULL"), 0);
    EXPECT_EQ(StoreNumber(kIdEntries), objects);
    EXPECT_EQ(StoreNumber(kDateEntries), objects);
    EXPECT_EQ(Ids(), ids);
    EXPECT_EQ(Answers(), answers);
    EXPECT_EQ(EveryPage(), pages);
    EXPECT_EQ(StoreText(kSchemaText), schema);  // the triggers and indexes of a new store
    EXPECT_EQ(PropRows(), rows);
    EXPECT_EQ(StoreText("SELECT group_concat(name || ' ' || type, ', ') FROM (SELECT name, type FROM sqlite_master "
                        "WHERE name IN ('props', 'res', 'prop_rows', 'prop_sets') ORDER BY name)"),
              "prop_sets table, res view");
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM res_dirs"), 1);
    EXPECT_EQ(CountKept(DbPath(), {3, 804}, false), 2);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM props WHERE hex(value) IN ('687474702D6765743A2A3A6100623A2A', '01')"),
              2);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM prop_texts"), 2);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%fts_docsize'"), 0);
    // The room the rows before, the moved rows, the copies and the longer bodies took is given back
    // at once.
    EXPECT_EQ(StoreNumber("PRAGMA freelist_count"), 0);
    const int64_t compacted = StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'");
    EXPECT_EQ(compacted, StoreNumber("PRAGMA page_count"));
    // A store of this layout is not upgraded nor compacted again at the next open.
    Reopen();
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'"), compacted);
    EXPECT_EQ(EveryAnswer(), every);
  }
  // And a new file filed after the upgrade is found like the others.
  const int orid = AddItem("1_0_new", "1_0", "song 1000 again", "object.item.audioItem.musicTrack", "/music/n.mp3");
  ASSERT_GT(orid, 0);
  QLMObject* obj = nullptr;
  ASSERT_EQ(v->BrowseMetadata(orid, "*", &obj), 0);
  ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0003_" + std::to_string(orid)).c_str(), obj, "A_A_0003", "g"), 0);
  obj->freeThis();
  SearchArgIN in("A_A_0003", "dc:title contains \"ng 100\"", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->SearchXML("http://h:1", &in, &out), 0);
  EXPECT_EQ(out->GetTotalMatches(), 2);
  out->freeThis();
}

// The upgrade on a disk too full for the compaction after it (a tmpfs of the store's size and a
// little more, in a mount namespace of a child process): the store opens upgraded, with the same
// answers, its bodies' pages free and noted for the next pause to give back.
TEST_F(StoreFootprintTest, UpgradeOnAFullDiskKeepsTheStoreAndLeavesTheCompactionForLater) {
  ASSERT_NO_FATAL_FAILURE(BuildLibrary());
  Reopen();
  const std::string every = EveryAnswer();
  // Written into the layout before while closed, and left closed.
  Veltroy::DestroyInstance();  // the child opens the store alone, with no thread of ours
  v = nullptr;
  {
    sqlite3* db = nullptr;
    const std::string sql = std::string(kKeptBodies) + "UPDATE meta SET v = 9 WHERE k = 'layout'";
    ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  ASSERT_NE(access((DbPath() + "-wal").c_str(), F_OK), 0) << "a closed store keeps no log";
  const std::string disk = DbPath() + ".disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no namespace or tmpfs of its own (not root); 3: the copy failed; 4: the store did not
    // open; 5: not upgraded; 6: other answers; 7: compacted after all, or not noted for later.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    const std::string size = "size=" + std::to_string(st.st_size + (1024 << 10));
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) _exit(2);
    const std::string copy = disk + "/presenter.db";
    if (system(("cp '" + DbPath() + "' '" + copy + "'").c_str()) != 0) _exit(3);
    Veltroy::SetDatabasePath(copy.c_str());
    v = Veltroy::GetInstance();
    if (v->GetServerStatus() != QLM_SERVER_STATUS_OK) _exit(4);
    sqlite3* db = nullptr;
    auto number = [&](const char* sql) {
      sqlite3_stmt* q = nullptr;
      int64_t n = -1;
      if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        n = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
      return n;
    };
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) _exit(4);
    if (number("SELECT v FROM meta WHERE k = 'layout'") != veltroy::VeltroyStore::kLayout || number(kBodyTables) != 0)
      _exit(5);
    if (EveryAnswer() != every) _exit(6);
    if (number("SELECT freelist_count FROM pragma_freelist_count") <= 0 ||
        number("SELECT v FROM meta WHERE k = 'compacted_pages'") != 0)
      _exit(7);
    sqlite3_close(db);
    Veltroy::DestroyInstance();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  v = Veltroy::GetInstance();  // for the teardown
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace of its own (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every field and node of an object as observers and readers see it.
std::string Describe(const QLMObject* o) {
  std::string out = std::string(o->getOID()) + "|" + std::to_string(o->getKind()) + "|" + std::to_string(o->getORID()) +
                    "|" + (o->parentOid ? o->parentOid : "(null)") + "|" + (o->refOid ? o->refOid : "(null)") + "|" +
                    (o->upnpClass ? o->upnpClass : "(null)") + "|" + std::to_string(o->getResID()) + "|" +
                    std::to_string(o->getRestricted()) + "|" + std::to_string(o->folderId) + "|" +
                    std::to_string(o->category) + "|" + std::to_string(o->flag) + "\n";
  std::vector<std::pair<const Property*, int>> todo;
  if (o->getProperties()) todo.push_back({o->getProperties(), 0});
  while (!todo.empty()) {
    auto [p, depth] = todo.back();
    todo.pop_back();
    out += std::string(static_cast<size_t>(depth), ' ') + std::to_string(p->getId()) + " " +
           std::to_string(p->getFolderId()) + " " + std::to_string(p->getPropInfoId()) + " " +
           (p->getValue() ? "'" + std::string(p->getValue()) + "'" : "(null)") + " " + std::to_string(p->getResId()) +
           " " + std::to_string(p->getAttrFlag()) + "\n";
    for (int i = p->getChildCount() - 1; i >= 0; --i) todo.push_back({p->getChild(i), depth + 1});
  }
  return out;
}

class NoticeKeeper : public QLMCreateObservable {
 public:
  void OnObjectCreated(int, QLMObject* obj) override { seen.push_back(Describe(obj)); }
  std::vector<std::string> seen;
};

// The copy a new object's observers get is the object as BrowseMetadata reads it, and making it
// reads nothing: a scan notifies once per file, and each was a read of the row and its properties.
TEST_F(StoreFootprintTest, CreateNoticeShowsTheStoredObjectWithoutReadingItBack) {
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 7), 0);
  Res r(v->fileProviderId, "/m/a.mp3", 1, -1);
  int resId = -1;
  ASSERT_LE(v->AddRes(&r, &resId), QLM_EXISTS);
  struct Case {
    const char* oid;
    int kind;
    bool title, cls, props;
  };
  const Case cases[] = {{"1_m_a", 1, true, true, true},
                        {"1_m_b", 1, false, true, true},
                        {"1_m_c", 1, true, false, true},
                        {"1_m_d", 0, false, false, false}};
  auto add = [&](const Case& c, const std::string& oid) {
    Property* root = nullptr;
    if (c.props) {
      root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
      new Property(v->sizePropertyId, nullptr, 3, root, 0);
      if (c.title) new Property(v->titlePropertyId, "A title & more", -1, root, 0);
      Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
      new Property(v->protocolInfoPropertyId, "http-get:*:audio/mpeg:*", -1, res, 1);
      Property* size = new Property(v->sizePropertyId, "", -1, res, 1);
      new Property(v->sizePropertyId, "nested", -1, size, 0);
      if (c.cls) new Property(v->classPropertyId, "object.item.audioItem.musicTrack", -1, root, 0);
    }
    QLMObject parent("1_m", 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(oid.c_str(), c.kind, root, nullptr, &parent, resId, 2);
    o->folderId = 9;
    o->flag = 1;
    const int64_t before = veltroy::statementsRunByThisThread();
    const int rc = v->AddObj(o, 1, 1);
    const int64_t run = veltroy::statementsRunByThisThread() - before;
    const int orid = rc == QLM_OK ? o->orid : 0;
    o->freeThis();
    return std::make_pair(orid, run);
  };
  NoticeKeeper keeper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    ASSERT_GT(add(c, std::string(c.oid) + "_first").first, 0);  // its texts and infos seen once
    const auto quiet = add(c, std::string(c.oid) + "_quiet");
    ASSERT_GT(quiet.first, 0);
    ASSERT_EQ(v->RegisterCreateObserver(&keeper), 0);
    keeper.seen.clear();
    const auto heard = add(c, c.oid);
    ASSERT_EQ(v->UnregisterCreateObserver(&keeper), 0);
    ASSERT_GT(heard.first, 0);
    EXPECT_EQ(heard.second, quiet.second);  // the notice costs no statement
    ASSERT_EQ(keeper.seen.size(), size_t{1});
    QLMObject* read = nullptr;
    ASSERT_EQ(v->BrowseMetadata(heard.first, "*", &read), 0);
    EXPECT_EQ(keeper.seen[0], Describe(read));
    read->freeThis();
  }
}

}  // namespace
