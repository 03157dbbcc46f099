// What a library costs on disk: a file shown in the folder tree and filed into several views
// stays within a bound of bytes of store, a store of the layout before upgrades in place with its
// ids and answers, and view items are still found by title inside their views.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Fixture.h"
#include "Store.h"

namespace {

class StoreFootprintTest : public PresenterTest {
 protected:
  static constexpr int kFiles = 1000;  // enough for the store to be compacted at close
  // The views each file is filed into, as the views provider files a song: artist, album, genre,
  // year, by folder and by date.
  static constexpr const char* kViews[] = {"A_A", "A_L", "A_G", "A_M", "A_F", "A_T"};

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

  // Every object id with its row id, as the file holds them.
  std::map<std::string, int64_t> Ids() const {
    std::map<std::string, int64_t> ids;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT oid, orid FROM objects", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        ids[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ids;
  }
};

// Bytes of B-tree pages per file (dbstat), the search indexes included, once the store is closed
// and its log copied back. Views file each file about seven times; the bound is what the
// objects' indexes, title index and bodies of such a library need, with some room.
TEST_F(StoreFootprintTest, BytesPerFiledFileStayBounded) {
  int64_t empty = 0;
  ASSERT_NO_FATAL_FAILURE(BuildLibrary(&empty));
  Reopen();  // indexes what is left and checkpoints at close
  ASSERT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL"), kFiles * 6);
  const int64_t bytes = StoreNumber("SELECT SUM(pgsize) FROM dbstat");
  ASSERT_GT(empty, 0);
  ASSERT_GT(bytes, empty);
  // What the files added: the pages every table and index has at least are the empty store's.
  const int64_t perFile = (bytes - empty) / kFiles;
  RecordProperty("bytes_per_file", static_cast<int>(perFile));
  EXPECT_LE(perFile, 2100) << "store bytes per file";
  // View items keep no path, and the path index holds none of them; inside the views no date.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND path IS NOT NULL"), 0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND sort_date IS NOT NULL"), 0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obj_path' AND sql LIKE '%WHERE path IS NOT "
                        "NULL'"),
            1);
  // Written again in key order at the close that followed the growth.
  EXPECT_GT(StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'"), 0);
  // Bodies are kept without their outer escaping.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM bodies WHERE body LIKE '%&lt;%'"), 0);
  EXPECT_GE(StoreNumber("SELECT COUNT(*) FROM bodies WHERE substr(body, 1, 1) = char(7)"), kFiles);
  // The title, date and class indexes hold the objects outside the views only.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM title_fts_docsize"),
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
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM bodies b JOIN objects o USING(orid) WHERE o.ref IS NOT NULL"), 0);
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

// A stored body without its outer escaping gives the body back byte for byte; one that would not
// (text no escaping of ours makes) is kept as it is.
TEST(PackedBodyTest, PackedBodiesGiveTheBodyBack) {
  struct Case {
    const char* body;
    bool packed;
  } cases[] = {
      {"\x02"
       "dc:date\x03&lt;dc:date&gt;2020&lt;/dc:date&gt;\x04",
       true},
      {"&lt;dc:title&gt;a &amp;amp; &amp;lt;b&amp;gt; &apos;q&apos; &quot;\xC3\xA9&lt;/dc:title&gt;", true},
      {"\x05res@size\x03 size=&quot;4 &amp;amp; 5&quot;\x06&lt;res&gt;\x01/P/1.mp3&lt;/res&gt;", true},
      {"", false},
      {"plain text", false},
      {"&lt;a&gt; raw > sign", false},
      {"&unknown; &lt;", false},
      {"&amp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string packed = veltroy::packBody(c.body);
    EXPECT_EQ(!packed.empty() && packed[0] == veltroy::kPackedBody, c.packed);
    if (c.packed) {
      EXPECT_LT(packed.size(), strlen(c.body));
    }
    EXPECT_EQ(veltroy::unpackBody(packed.data(), packed.size()), c.body);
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
// its body again (as the folder provider does): inside a scan's transaction the body is rendered
// once, and what the calls between and after read is current.
TEST_F(StoreFootprintTest, AnalysisOfAFileRendersItsBodyOnce) {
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
  // update id; then one rendering of the body (the object's set, its rows read, the old body out,
  // the new in).
  EXPECT_LE(run, 3 * (1 + 8) + 5);
  // Read on this thread inside the transaction: the changes are shown.
  analyse(sets[2], "3");
  QLMString* xml = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://h:1", "1_p_2", "*", &xml), 0);
  EXPECT_NE(std::string(xml->buffer, xml->length).find("color&gt;3&lt;"), std::string::npos);
  QLMStringFree(xml);
  // Changed without the closing ResetObjectXMLAll: written at the commit.
  char* old = nullptr;
  int entry = 0;
  ASSERT_EQ(v->GetPropValue(sets[3], colour, &old, &entry), 0);
  free(old);
  ASSERT_EQ(v->ModProp(entry, "4"), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string shown = "%color>" + std::to_string(i + 1) + "<%";
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM bodies WHERE orid = " + std::to_string(sets[static_cast<size_t>(i)]) +
                              " AND body LIKE ?1",
                          shown.c_str()),
              1);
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
  // song 1003, 1013, ... 1993 are in group 3 of every view: 100 of them; "ng 100" is song 1000..1009,
  // of which 1003 only is in group 3.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "indexed" : "fresh");
    EXPECT_EQ(total("A_A_0003", "dc:title contains \"ng 100\""), 1);
    EXPECT_EQ(total("A_A", "dc:title contains \"ng 100\""), 10);
    EXPECT_EQ(total("A_A_0003", "dc:title doesNotContain \"ng 100\""), 99);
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
// and answer: layout 6 (view items with the path of their parent, in the path index, and a copy of
// their object's date), layout 4
// (view items with a copy of their object's class too) and layout 3 (view items in the title
// index, every object in the date and class indexes, bodies as the Result carries them).
TEST_F(StoreFootprintTest, StoreOfTheLayoutBeforeUpgradesKeepingIdsAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(BuildLibrary());
  Reopen();
  const std::string answers = Answers();
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(StoreNumber("SELECT COUNT(*) FROM objects")));
  const std::string classCopies =
      "UPDATE objects SET class = (SELECT r.class FROM objects r WHERE r.orid = objects.ref) WHERE ref IS NOT NULL; "
      "DELETE FROM class_counts; INSERT INTO class_counts SELECT class, view, COUNT(*) FROM objects GROUP BY class "
      "COLLATE NOCASE, view; ";
  const std::string viewPaths =
      "DROP INDEX obj_path; CREATE INDEX obj_path ON objects(path); UPDATE objects SET path = (SELECT p.path || p.orid "
      "|| '/' FROM objects p WHERE p.orid = objects.parent), sort_date = (SELECT t.sort_date FROM objects t WHERE "
      "t.orid = objects.ref) WHERE ref IS NOT NULL; ";
  struct Case {
    int layout;
    std::string sql;
  } cases[] = {
      {6, viewPaths + "UPDATE meta SET v = 6 WHERE k = 'layout'"},
      {4, viewPaths + classCopies + "UPDATE meta SET v = 4 WHERE k = 'layout'"},
      {3, viewPaths + classCopies +
              "DROP INDEX obj_date; CREATE INDEX obj_date ON objects(sort_date, orid); DROP INDEX obj_class_view; "
              "CREATE INDEX obj_class_view ON objects(class COLLATE NOCASE, view); "
              "INSERT INTO title_fts(rowid, title) SELECT orid, title FROM objects WHERE ref IS NOT NULL AND title != "
              "''; UPDATE bodies SET body = replace(replace(replace(replace(replace(substr(body, 2), '&', '&amp;'), "
              "'<', '&lt;'), '>', '&gt;'), char(34), '&quot;'), char(39), '&apos;') WHERE substr(body, 1, 1) = "
              "char(7); UPDATE meta SET v = 3 WHERE k = 'layout'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ASSERT_TRUE(WhileClosed(c.sql.c_str()));
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'layout'"), veltroy::VeltroyStore::kLayout);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND class != ''"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND path IS NOT NULL"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NOT NULL AND sort_date IS NOT NULL"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obj_path' AND sql LIKE '%WHERE path IS "
                          "NOT NULL'"),
              1);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM objects GROUP BY class COLLATE "
                          "NOCASE, view) g LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n"),
              0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM bodies WHERE body LIKE '%&lt;%'"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM title_fts_docsize"),
              StoreNumber("SELECT COUNT(*) FROM objects WHERE ref IS NULL AND title != ''"));
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('obj_date', 'obj_class_view') AND sql "
                          "LIKE '%WHERE view = 0'"),
              2);
    EXPECT_EQ(Ids(), ids);
    EXPECT_EQ(Answers(), answers);
    // The room the copies took is given back at the next pause.
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'"), 0);
    Reopen();
    EXPECT_GT(StoreNumber("SELECT v FROM meta WHERE k = 'compacted_pages'"), 0);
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

}  // namespace
