// Browse paging, sorting, Search criteria and the categorised views.
#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sqlite3.h>
#include <tuple>

#include "Fixture.h"
#include "Store.h"

namespace {

struct Page {
  int rc = -1, returned = 0, total = 0, updateId = 0;
  std::vector<std::string> ids, titles, refIds;
};

Page Collect(int rc, BrowseArgOUT* out) {
  Page p;
  p.rc = rc;
  if (rc != 0 || !out) return p;
  p.returned = out->GetNumberReturned();
  p.total = out->GetTotalMatches();
  p.updateId = out->GetUpdateID();
  pugi::xml_document doc;
  std::string x(out->GetRetXML()->buffer, out->GetRetXML()->length);
  EXPECT_TRUE(PresenterTest::ParseDidl(x, doc));
  for (pugi::xml_node n : doc.child("DIDL-Lite").children()) {
    p.ids.push_back(n.attribute("id").value());
    p.titles.push_back(n.child_value("dc:title"));
    p.refIds.push_back(n.attribute("refID").value());
  }
  out->freeThis();
  return p;
}

}  // namespace

class BrowseTest : public PresenterTest {
 protected:
  Page Browse(const char* id, int start, int count, const char* sort = "", const char* filter = "*") {
    BrowseDirectChildrenArgIN in(id, filter, start, count, sort);
    BrowseArgOUT* out = nullptr;
    int rc = v->BrowseDirectChildrenXML("http://h:1", &in, &out);
    return Collect(rc, out);
  }
  // A new container `id` under "1" with `n` audio items titled by `titleFormat` over
  // (i * 7919) % n * step: the titles in scrambled order. Row ids by title; empty on failure.
  std::map<std::string, int> AddScrambled(const char* id, int n, const char* titleFormat, int step = 1) {
    std::map<std::string, int> rows;
    if (v->CreateBasicContainer(id, "1", id, "object.container", 0) != 0 || v->BeginWrite() != 0) return {};
    char title[64];
    for (int i = 0; i < n; ++i) {
      std::string item = std::string(id) + "_" + std::to_string(i);
      snprintf(title, sizeof title, titleFormat, (i * 7919) % n * step);
      int orid = AddItem(item.c_str(), id, title, "object.item.audioItem", ("/" + item + ".mp3").c_str());
      if (orid <= 0) return {};
      rows[title] = orid;
    }
    if (v->EndWrite() != 0) return {};
    return rows;
  }
  Page Search(const char* id, const char* crit, int start = 0, int count = 0, const char* sort = "") {
    SearchArgIN in(id, crit, "*", start, count, sort);
    BrowseArgOUT* out = nullptr;
    int rc = v->SearchXML("http://h:1", &in, &out);
    return Collect(rc, out);
  }
};

TEST_F(BrowseTest, PagingOverThousandChildrenGivesExactSlices) {
  ASSERT_EQ(AddScrambled("1_c", 1000, "t%04d").size(), 1000u);
  char title[32];
  struct Case {
    int start, count, expect;
  } cases[] = {{0, 200, 200}, {200, 200, 200}, {900, 200, 100}, {999, 5, 1}, {1000, 10, 0}, {0, 0, 1000}, {-3, 2, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    Page p = Browse("1_c", c.start, c.count);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.total, 1000);
    EXPECT_EQ(p.returned, c.expect);
    ASSERT_EQ(static_cast<int>(p.titles.size()), c.expect);
    int first = c.start < 0 ? 0 : c.start;
    for (int k = 0; k < c.expect; ++k) {
      snprintf(title, sizeof title, "t%04d", first + k);  // default order: by title
      ASSERT_EQ(p.titles[static_cast<size_t>(k)], title);
    }
  }
  Page desc = Browse("1_c", 0, 3, "-dc:title");
  ASSERT_EQ(desc.titles.size(), 3u);
  EXPECT_EQ(desc.titles[0], "t0999");
  EXPECT_EQ(desc.titles[2], "t0997");
  EXPECT_EQ(Browse("1_c", 0, 3, "+nosuch:prop").rc, QLM_BAD_SORT_CRITERIA);
  EXPECT_EQ(Browse("nosuch", 0, 3).rc, QLM_NOT_FOUND);
}

// A substring Search reads its matches once and counts them itself: each page is the slice of
// the whole answer, with the same TotalMatches, also in a container and past the end.
TEST_F(BrowseTest, SubstringSearchPagesAreSlicesOfTheWholeAnswer) {
  ASSERT_EQ(AddScrambled("1_s", 600, "song %04d").size(), 600u);
  for (const char* container : {"0", "1_s"}) {
    Page all = Search(container, "dc:title contains \"ng 01\"");  // song 0100 .. song 0199
    ASSERT_EQ(all.rc, 0);
    ASSERT_EQ(all.total, 100);
    ASSERT_EQ(all.returned, 100);
    struct Case {
      int start, count, expect;
    } cases[] = {{0, 30, 30}, {30, 30, 30}, {90, 30, 10}, {99, 5, 1}, {100, 5, 0}, {500, 5, 0}, {-2, 3, 3}};
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(container) + " " + std::to_string(c.start) + "+" + std::to_string(c.count));
      Page p = Search(container, "dc:title contains \"ng 01\"", c.start, c.count);
      ASSERT_EQ(p.rc, 0);
      EXPECT_EQ(p.total, 100);
      EXPECT_EQ(p.returned, c.expect);
      int first = c.start < 0 ? 0 : c.start;
      ASSERT_EQ(static_cast<int>(p.ids.size()), c.expect);
      for (int k = 0; k < c.expect; ++k)
        EXPECT_EQ(p.ids[static_cast<size_t>(k)], all.ids[static_cast<size_t>(first + k)]);
    }
  }
}

// A page's bodies come from one statement: the stored copies ResetObjectXMLAll left for some
// objects and the rows of the others give the same answer as rendering each from its rows.
TEST_F(BrowseTest, StoredAndRenderedBodiesMixInOnePage) {
  ASSERT_EQ(v->CreateBasicContainer("1_x", "1", "Mixed", "object.container", 0), 0);
  std::vector<int> orids;
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(i);
    orids.push_back(
        AddItem(("1_x_" + n).c_str(), "1_x", ("x" + n).c_str(), "object.item.audioItem", ("/x/" + n + ".mp3").c_str()));
    ASSERT_GT(orids.back(), 0);
  }
  // Values that both escapes change, on an item that gets a stored copy and one that does not.
  for (const char* id : {"1_x_0", "1_x_1"}) ASSERT_GT(v->UpdateObject(id, nullptr, "a&b \"q\" 'x' > \xC3\xA9"), 0);
  auto page = [&] {
    BrowseDirectChildrenArgIN in("1_x", "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    EXPECT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
    if (!out) return std::string();
    std::string x(out->GetRetXML()->buffer, out->GetRetXML()->length);
    out->freeThis();
    return x;
  };
  const std::string rendered = page();
  ASSERT_NE(rendered.find("&gt;x5&lt;"), std::string::npos);
  ASSERT_NE(rendered.find("a&amp;amp;b &amp;quot;q&amp;quot; &amp;apos;x&amp;apos; &amp;gt; \xC3\xA9"),
            std::string::npos)
      << rendered;
  for (size_t i = 0; i < orids.size(); i += 2) ASSERT_EQ(v->ResetObjectXMLAll(orids[i]), 0);
  EXPECT_EQ(page(), rendered);
}

// Deep pages (from 1,000 on) are read straight from the index, the back half backwards from the
// end, and in other sort orders from an order kept in memory; after changes in the middle, at the
// end and a deletion every answer must match the order of the titles as they stand.
TEST_F(BrowseTest, DeepPagesFollowChangesInTheMiddleAtTheEndAndDeletes) {
  constexpr int kN = 2600;
  // title -> row id; titles are unique (even numbers), so title order rules
  std::map<std::string, int> model = AddScrambled("1_d", kN, "t%05d", 2);
  ASSERT_EQ(model.size(), static_cast<size_t>(kN));
  char title[32];
  // first: the first deep page after the change.
  auto check = [&](const char* step, int first) {
    std::vector<std::string> order;
    for (auto& kv : model) order.push_back(kv.first);
    int total = static_cast<int>(order.size());
    if (first < 0) first += total;
    struct Case {
      int start, count;
    } cases[] = {{first, 200}, {total - 200, 200}, {total / 2 + 1, 150}, {1000, 200}, {total - 50, 200},
                 {total, 10},  {1001, 0}};
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(step) + " " + std::to_string(c.start) + "+" + std::to_string(c.count));
      Page p = Browse("1_d", c.start, c.count);
      ASSERT_EQ(p.rc, 0);
      EXPECT_EQ(p.total, total);
      int end = c.count == 0 ? total : std::min(total, c.start + c.count);
      std::vector<std::string> want(order.begin() + std::min(c.start, total), order.begin() + end);
      EXPECT_EQ(p.returned, static_cast<int>(want.size()));
      EXPECT_EQ(p.titles, want);
    }
    Page desc = Browse("1_d", 1100, 20, "-dc:title");
    ASSERT_EQ(desc.titles.size(), 20u);
    EXPECT_EQ(desc.titles.front(), order[static_cast<size_t>(total - 1 - 1100)]);
    EXPECT_EQ(desc.titles.back(), order[static_cast<size_t>(total - 1 - 1119)]);
  };
  check("fresh", -200);  // read backwards from the end
  // A title moved to the middle of the order.
  int set = 0;
  QLMLinkedList* list = nullptr;
  ASSERT_EQ(v->GetObjectPropID("1_d_7", &set), 0);
  ASSERT_EQ(v->GetPropList(set, v->titlePropertyId, &list), 0);
  ASSERT_NE(list, nullptr);
  int entry = list->getIntValue();
  list->freeThis();
  {
    snprintf(title, sizeof title, "t%05d", (7 * 7919) % kN * 2);
    int orid = model[title];
    model.erase(title);
    ASSERT_EQ(v->ModProp(entry, "t02601"), 0);  // odd: between two existing titles
    model["t02601"] = orid;
  }
  check("moved", 1000);  // read forwards
  // Appended after the last entry.
  int last = AddItem("1_d_end", "1_d", "t99999", "object.item.audioItem", "/deep/end.mp3");
  ASSERT_GT(last, 0);
  model["t99999"] = last;
  check("appended", -50);  // backwards, past the end
  // A deletion near the front.
  int gone = std::next(model.begin(), 3)->second;
  model.erase(std::next(model.begin(), 3));
  ASSERT_EQ(v->DelObjByORID(gone), 0);
  check("deleted", -1299);  // the middle, just past half
}

TEST_F(BrowseTest, SearchCriteriaTable) {
  ASSERT_EQ(v->CreateBasicContainer("1_a", "1", "A", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_b", "1", "B", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_a_1", "1_a", "Blue Moon", "object.item.audioItem.musicTrack", "/a/1.mp3"), 0);
  ASSERT_GT(AddItem("1_a_2", "1_a", "Red Sky", "object.item.audioItem", "/a/2.mp3"), 0);
  ASSERT_GT(AddItem("1_b_1", "1_b", "blue \"quoted\" \\ slash", "object.item.imageItem.photo", "/b/1.jpg"), 0);
  ASSERT_GT(AddItem("1_b_2", "1_b", "100% Green_x", "object.item.videoItem", "/b/2.mp4"), 0);
  PropertyInfo artist(105, 0, 1, v->nsUPnPId, 0, 1, 0, 0, 1, 1, 1, "artist", "Unknown", v->rootPropertyId);
  int artistId = 0;
  ASSERT_EQ(v->AddPropInfo(&artist, &artistId), 0);
  int set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_a_1", &set), 0);
  Property ella(105, "Ella", -1, nullptr, 0);
  ASSERT_EQ(v->AddNewProperty(&ella, set), 0);

  struct Case {
    const char* container;
    const char* crit;
    int rc, total;
  } cases[] = {
      {"0", "*", 0, 8},  // "1", "U", two folders, four items
      {"0", "upnp:class derivedfrom \"object.item\"", 0, 4},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\"", 0, 2},
      {"0", "upnp:class = \"object.item.audioItem\"", 0, 1},
      {"0", "upnp:class derivedfrom \"object.item.audio\"", 0, 0},  // whole class names only
      {"1_a", "upnp:class derivedfrom \"object.item\"", 0, 2},
      {"0", "dc:title contains \"blue\"", 0, 2},
      {"0", "dc:title contains \"BLUE mo\"", 0, 1},
      {"0", "upnp:class derivedfrom \"object.item.\"", 0, 4},  // a trailing '.' names the class
      {"0", "upnp:artist contains \"ELL\"", 0, 1},
      {"0", "upnp:artist doesNotContain \"lla\" and upnp:class derivedfrom \"object.item\"", 0, 3},
      {"0", "dc:title doesNotContain \"blue\" and upnp:class derivedfrom \"object.item\"", 0, 2},
      {"0", "dc:title contains \"\\\"quoted\\\" \\\\\"", 0, 1},
      {"0", "dc:title contains \"%\"", 0, 1},
      {"0", "dc:title contains \"_\"", 0, 1},
      {"0", "(dc:title = \"red sky\" or dc:title = \"Blue Moon\") and @parentID = \"1_a\"", 0, 2},
      {"0", "upnp:artist = \"Ella\"", 0, 1},
      {"0", "upnp:artist exists true", 0, 1},
      {"0", "upnp:artist exists false and upnp:class derivedfrom \"object.item\"", 0, 3},
      {"0", "upnp:artist != \"Ella\" and upnp:class derivedfrom \"object.item\"", 0, 3},
      {"0", "res@size >= \"1234\" and res@size < \"1235\"", 0, 4},
      {"0", "@id = \"1_b_2\"", 0, 1},
      {"0", "dc:title = \"x\" and", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "dc:title contains \"unterminated", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "(dc:title = \"x\"", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "nosuch:prop = \"x\"", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "dc:title likes \"x\"", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "dc:title = x", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "upnp:artist exists maybe", QLM_BAD_SEARCH_CRITERIA, 0},
      {"0", "dc:title = \"x\"; DROP TABLE objects", QLM_BAD_SEARCH_CRITERIA, 0},
      {"nosuch", "*", QLM_NOT_FOUND, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.crit);
    Page p = Search(c.container, c.crit);
    EXPECT_EQ(p.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(p.total, c.total);
      EXPECT_EQ(p.returned, c.total);
    }
  }
  Page sorted = Search("0", "upnp:class derivedfrom \"object.item\"", 1, 2, "+dc:title");
  ASSERT_EQ(sorted.titles.size(), 2u);
  EXPECT_EQ(sorted.total, 4);
  EXPECT_EQ(sorted.titles[0], "Blue Moon");  // after "100% Green_x"
  EXPECT_EQ(Search("0", "*", 0, 0, "-nosuch").rc, QLM_BAD_SORT_CRITERIA);
}

// The look-ups of view items by view number run once per file that the views re-file (each
// picture when its colour comes): they stay compiled whatever number is bound.
TEST_F(BrowseTest, ViewItemLookUpsAreNotCompiledAgainPerValue) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D_A", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Ella", "Ella"), 0);
  int group = 0;
  ASSERT_EQ(v->Mirst_Container_GetRIDByOID("A_A_0000", &group), 0);
  std::vector<int> rows;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "1_" + std::to_string(100 + i), path = "/s" + std::to_string(i) + ".mp3";
    const int row = AddItem(id.c_str(), "1", "Song", "object.item.audioItem", path.c_str());
    ASSERT_GT(row, 0);
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(row, "*", &obj), 0);
    ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0000_" + std::to_string(row)).c_str(), obj, "A_A_0000", "Ella"), 0);
    obj->freeThis();
    rows.push_back(row);
  }
  const int64_t before = veltroy::repreparedStatements();
  for (int category : {21, 23, 21, 25}) {
    for (int row : rows) {
      EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(row, category), category == 21 ? group : -1);
      int index = -1;
      v->Mirst_Item_GetIndexFromRID(category, row, &index);
      char* oid = nullptr;
      if (v->Mirst_Item_GetOIDFromIndex(category, 0, &oid) == 0) free(oid);
    }
  }
  for (int row : rows) EXPECT_EQ(v->Mirst_Item_DelOneCategory(row, 21, group), 0);
  EXPECT_EQ(v->Mirst_Container_GetChildCount("A_A_0000"), 0);
  EXPECT_EQ(veltroy::repreparedStatements() - before, 0);
}

TEST_F(BrowseTest, ViewsShowReferencesAndFollowDeletion) {
  ASSERT_EQ(v->Mirst_Container_Create("0", "0", "root", nullptr), QLM_EXISTS);
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D_A", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Ella", "Ella"), 0);
  int row = AddItem("1_9", "1", "Song", "object.item.audioItem", "/s.mp3");
  ASSERT_GT(row, 0);
  QLMObject* obj = nullptr;
  ASSERT_EQ(v->BrowseMetadata(row, "*", &obj), 0);
  ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
  std::string itemId = "A_A_0000_" + std::to_string(row);
  ASSERT_EQ(v->Mirst_Item_UpdateCategory(itemId.c_str(), obj, "A_A_0000", "Ella"), 0);
  obj->freeThis();

  int aa = 0, found = 0, max = 0;
  ASSERT_EQ(v->Mirst_Container_GetRIDByOID("A_A", &aa), 0);
  EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(aa, "Ella", &found), 0);
  EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(aa, "Nobody", &found), QLM_NOT_FOUND);
  EXPECT_EQ(v->Mirst_Container_GetMaxRID(aa, &max), 0);
  EXPECT_EQ(max, found);
  EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(row, 21), found);
  EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(row, 23), -1);
  int shown = 0;
  EXPECT_EQ(v->Mirst_Item_GetRID(itemId.c_str(), &shown), 0);
  EXPECT_EQ(shown, row);

  Page group = Browse("A_A_0000", 0, 0);
  ASSERT_EQ(group.ids.size(), 1u);
  EXPECT_EQ(group.ids[0], itemId);
  EXPECT_EQ(group.titles[0], "Song");
  // "All" shows the folder item as an entry of its own that refers to it: no id names two
  // objects with different parents.
  Page all = Browse("A_Z", 0, 0);
  ASSERT_EQ(all.ids.size(), 1u);
  EXPECT_EQ(all.ids[0], "A_Z_1_9");
  EXPECT_EQ(all.refIds[0], "1_9");
  EXPECT_EQ(all.titles[0], "Song");
  QLMString* meta = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://h:1", "A_Z_1_9", "*", &meta), 0);
  const std::string entry = meta->buffer;
  QLMStringFree(meta);
  EXPECT_NE(entry.find("id=&quot;A_Z_1_9&quot; parentID=&quot;A_Z&quot;"), std::string::npos) << entry;
  EXPECT_NE(entry.find("refID=&quot;1_9&quot;"), std::string::npos) << entry;
  EXPECT_EQ(v->BrowseMetadataXML("http://h:1", "I_Z_1_9", "*", &meta), QLM_NOT_FOUND);  // not a picture
  EXPECT_EQ(v->BrowseMetadataXML("http://h:1", "A_Z_1_404", "*", &meta), QLM_NOT_FOUND);
  // The view item is not a second search hit outside the views.
  EXPECT_EQ(Search("0", "dc:title = \"Song\"").total, 1);
  EXPECT_EQ(Search("D", "dc:title = \"Song\"").total, 1);

  // Deleting the file's content removes its view item and the emptied group.
  ASSERT_EQ(v->DelContentsByURL(v->fileProviderId, "/s.mp3"), 0);
  EXPECT_EQ(Browse("A_A", 0, 0).total, 0);
  EXPECT_EQ(v->Mirst_Container_GetChildCount("A_A"), 0);
  EXPECT_EQ(v->Mirst_Container_GetChildCount("A_A_0000"), -1);
  EXPECT_EQ(Browse("A_Z", 0, 0).total, 0);
}

// A Search of the whole library by class reads rows in id order, the class index whole, or the
// first entries of each matching class (merged), by what the page costs each way; all give the
// folders' matches in id order and leave the view items out, which a Search inside the views finds.
// Under a collation, a title names the oldest container whose title it equals: also when the
// look-up is asked again after the titles changed or a container went.
TEST_F(BrowseTest, TitleLookupsFollowRenamesAndDeletions) {
  v->SetLangCollateFuction([](void*, int n1, const void* t1, int n2, const void* t2) {
    auto fold = [](const void* t, int n) {
      std::u16string s(static_cast<const char16_t*>(t), static_cast<size_t>(n) / 2);
      for (auto& c : s) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
      return s;
    };
    return fold(t1, n1).compare(fold(t2, n2));
  });
  ASSERT_EQ(v->CreateBasicContainer("g", "1", "groups", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("g_a", "g", "Ella", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("g_b", "g", "Bob", "object.container", 0), 0);
  int g = 0, a = 0, b = 0, found = 0;
  ASSERT_EQ(v->GetORIDByOID("g", &g), 0);
  ASSERT_EQ(v->GetORIDByOID("g_a", &a), 0);
  ASSERT_EQ(v->GetORIDByOID("g_b", &b), 0);
  // Through both ways a title is written: a first title property, then a change of its value.
  auto rename = [&](const char* id, const char* title) {
    int set = 0;
    QLMLinkedList* list = nullptr;
    ASSERT_EQ(v->GetObjectPropID(id, &set), 0);
    if (v->GetPropList(set, v->titlePropertyId, &list) != 0) {
      Property p(v->titlePropertyId, title, -1, nullptr, 0);
      ASSERT_EQ(v->AddNewProperty(&p, set), 0);
      return;
    }
    ASSERT_EQ(v->ModProp(list->getIntValue(), title), 0);
    list->freeThis();
  };
  auto lookup = [&](const char* title) {
    found = 0;
    return v->Mirst_Container_GetRIDwithTitle(g, title, &found);
  };
  ASSERT_EQ(lookup("BOB"), 0);
  EXPECT_EQ(found, b);
  ASSERT_EQ(lookup("BOB"), 0);  // asked again
  EXPECT_EQ(found, b);
  rename("g_a", "bob");  // the older container now equals it
  ASSERT_EQ(lookup("BOB"), 0);
  EXPECT_EQ(found, a);
  rename("g_a", "Ella");
  ASSERT_EQ(lookup("ELLA"), 0);
  EXPECT_EQ(found, a);
  rename("g_a", "Anna");  // the container found before no longer matches
  EXPECT_EQ(lookup("ELLA"), QLM_NOT_FOUND);
  ASSERT_EQ(lookup("bob"), 0);
  EXPECT_EQ(found, b);
  ASSERT_EQ(v->DelObjByORID(b), 0);
  EXPECT_EQ(lookup("bob"), QLM_NOT_FOUND);
}

TEST_F(BrowseTest, ClassPagesAreTheSameWhicheverWayTheyAreRead) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Ella", "Ella"), 0);
  std::vector<std::string> audio, video;
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 0), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 400; ++i) {
    std::string id = "1_m_" + std::to_string(i);
    const char* cls = i % 20 == 7  ? "object.item.videoItem"
                      : i % 4 == 3 ? "object.item.imageItem"
                      : i % 5 == 1 ? "object.item.audioItem"
                                   : "object.item.audioItem.musicTrack";
    int row = AddItem(id.c_str(), "1_m", "t", cls, ("/m/" + std::to_string(i)).c_str());
    ASSERT_GT(row, 0);
    if (cls[12] == 'v') video.push_back(id);
    if (cls[12] == 'a') audio.push_back(id);
    if (i % 10 != 7) continue;  // every video item and a tenth of the others also stand in a view
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(row, "*", &obj), 0);
    ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0000_" + std::to_string(row)).c_str(), obj, "A_A_0000", "Ella"), 0);
    obj->freeThis();
  }
  ASSERT_EQ(v->EndWrite(), 0);
  struct Case {
    const char* crit;
    const std::vector<std::string>& ids;
  } cases[] = {{"upnp:class derivedfrom \"object.item.audioItem\"", audio},
               {"upnp:class = \"object.item.videoItem\"", video}};
  const std::pair<int, int> pages[] = {{0, 5}, {3, 5}, {17, 5}, {250, 5}, {0, 0}};  // start, count (0: all)
  for (const Case& c : cases) {
    for (auto [start, count] : pages) {
      SCOPED_TRACE(std::string(c.crit) + " from " + std::to_string(start) + " count " + std::to_string(count));
      Page p = Search("0", c.crit, start, count);
      ASSERT_EQ(p.rc, 0);
      EXPECT_EQ(p.total, static_cast<int>(c.ids.size()));
      const std::size_t from = std::min<std::size_t>(start, c.ids.size());
      const std::size_t to = count == 0 ? c.ids.size() : std::min<std::size_t>(from + count, c.ids.size());
      EXPECT_EQ(p.ids, std::vector<std::string>(c.ids.begin() + from, c.ids.begin() + to));
    }
  }
  EXPECT_EQ(Search("D", "upnp:class = \"object.item.videoItem\"").total, static_cast<int>(video.size()));
  EXPECT_EQ(Search("A_A", "upnp:class derivedfrom \"object.item.audioItem\"").total, 20);
}

// The flat "all items" views page over every skeleton item of their media the same way.
TEST_F(BrowseTest, DeepPagesOfAFlatViewMatchTheTitleOrder) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
  constexpr int kN = 1500;
  std::map<std::string, int> model;
  char id[32], title[32], path[32];
  for (int i = 0; i < kN; ++i) {
    snprintf(id, sizeof id, "1_f_%d", i);
    snprintf(title, sizeof title, "f%05d", (i * 7919) % kN);
    snprintf(path, sizeof path, "/flat/%d.mp3", i);
    int row = AddItem(id, "1", title, "object.item.audioItem", path);
    ASSERT_GT(row, 0);
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(row, "*", &obj), 0);
    ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
    obj->freeThis();
    model[title] = row;
  }
  auto check = [&](const char* step) {
    std::vector<std::string> order;
    for (auto& kv : model) order.push_back(kv.first);
    int total = static_cast<int>(order.size());
    for (int start : {1000, total - 120, total - 30}) {
      SCOPED_TRACE(std::string(step) + " " + std::to_string(start));
      Page p = Browse("A_Z", start, 100);
      ASSERT_EQ(p.rc, 0);
      EXPECT_EQ(p.total, total);
      std::vector<std::string> want(order.begin() + start, order.begin() + std::min(total, start + 100));
      EXPECT_EQ(p.titles, want);
    }
  };
  check("fresh");
  int gone = std::next(model.begin(), 1400)->second;
  model.erase(std::next(model.begin(), 1400));
  ASSERT_EQ(v->DelObjByORID(gone), 0);
  check("deleted");
}

TEST_F(BrowseTest, UpdateIdsRiseWithContentChanges) {
  int s0 = 0, s1 = 0, s2 = 0;
  ASSERT_EQ(v->GetSUID(&s0), 0);
  Page before = Browse("1", 0, 0);
  ASSERT_GT(AddItem("1_5", "1", "x", "object.item.audioItem", "/x.mp3"), 0);
  ASSERT_EQ(v->GetSUID(&s1), 0);
  Page after = Browse("1", 0, 0);
  EXPECT_GT(s1, s0);
  EXPECT_GT(after.updateId, before.updateId);
  int set = 0;
  QLMLinkedList* list = nullptr;
  ASSERT_EQ(v->GetObjectPropID("1_5", &set), 0);
  ASSERT_EQ(v->GetPropList(set, v->titlePropertyId, &list), 0);
  ASSERT_EQ(v->ModProp(list->getIntValue(), "renamed"), 0);
  list->freeThis();
  ASSERT_EQ(v->GetSUID(&s2), 0);
  EXPECT_GT(s2, s1);
  EXPECT_EQ(Browse("1", 0, 0).titles.at(0), "renamed");
}

// Inside a write transaction a run of inserts updates its container's row once; every other call
// must still see the count of children and a risen update id.
TEST_F(BrowseTest, ChildCountsHoldDuringAndAfterAWriteTransaction) {
  ASSERT_EQ(v->CreateBasicContainer("1_a", "1", "A", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_b", "1", "B", "object.container", 0), 0);
  int before = Browse("1_a", 0, 0).updateId;
  ASSERT_EQ(v->BeginWrite(), 0);
  char id[32], path[32];
  for (int i = 0; i < 30; ++i) {
    const char* parent = i % 3 == 2 ? "1_b" : "1_a";  // runs of two, then a switch
    snprintf(id, sizeof id, "%s_%d", parent, i);
    snprintf(path, sizeof path, "/ab/%d.mp3", i);
    ASSERT_GT(AddItem(id, parent, id, "object.item.audioItem", path), 0);
    if (i == 10) {
      EXPECT_EQ(v->Mirst_Container_GetChildCount("1_a"), 8);
      EXPECT_EQ(v->Mirst_Container_GetChildCount("1_b"), 3);
      Page a = Browse("1_a", 0, 0);
      EXPECT_EQ(a.total, 8);
      EXPECT_GT(a.updateId, before);
    }
  }
  EXPECT_EQ(v->Mirst_Container_GetChildCount("1_a"), 20);
  EXPECT_EQ(v->Mirst_Container_GetChildCount("1_b"), 10);
  ASSERT_GT(AddItem("1_b_x", "1_b", "x", "object.item.audioItem", "/ab/x.mp3"), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  Reopen();
  EXPECT_EQ(v->Mirst_Container_GetChildCount("1_a"), 20);
  EXPECT_EQ(v->Mirst_Container_GetChildCount("1_b"), 11);
  EXPECT_EQ(Browse("1_b", 0, 0).total, 11);
}

// Orders by dc:date are read from an index: the first value of the object (its target's, for a
// view item), ties by row in the same direction, objects without a date first going up. They must
// follow date changes, reach the view items, and survive a store made before the date column.
TEST_F(BrowseTest, DateOrdersFollowChangesViewsAndOldStores) {
  PropertyInfo info(101, 0, 0, v->nsDCId, 0, 1, 0, 0, 1, 1, 1, "date", "0", v->rootPropertyId);
  int dateInfo = -1;
  ASSERT_EQ(v->AddPropInfo(&info, &dateInfo), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_big", "1", "Big", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_small", "1", "Small", "object.container", 0), 0);
  struct Item {
    std::string date, title;
    int orid;
  };
  std::map<std::string, std::vector<Item>> model;  // container -> items
  auto addDated = [&](const char* parent, int i, int n) {
    char id[32], title[32], path[40], date[32];
    snprintf(id, sizeof id, "%s_%d", parent, i);
    snprintf(title, sizeof title, "%c%05d", parent[2], i);
    snprintf(path, sizeof path, "/%s/%d.mp3", parent, i);
    snprintf(date, sizeof date, "20%02d-01-01", (i * 13) % n);  // ties on purpose
    int row = AddItem(id, parent, title, "object.item.audioItem", path);
    ASSERT_GT(row, 0);
    std::string d = i % 10 == 3 ? "" : date;
    if (!d.empty()) {
      int set = 0;
      ASSERT_EQ(v->GetObjectPropID(row, &set), 0);
      Property* p = new Property(dateInfo, d.c_str(), -1, nullptr, 0);
      EXPECT_EQ(v->AddNewProperty(p, set), 0);
      delete p;
    }
    model[parent].push_back(Item{d, title, row});
  };
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 1200; ++i) addDated("1_big", i, 37);
  for (int i = 0; i < 40; ++i) addDated("1_small", i, 7);
  ASSERT_EQ(v->EndWrite(), 0);
  for (const Item& it : model["1_small"]) {
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(it.orid, "*", &obj), 0);
    ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
    obj->freeThis();
  }
  auto ordered = [&](std::vector<Item> items, bool desc) {
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
      auto ka = std::make_tuple(!a.date.empty(), a.date, a.orid), kb = std::make_tuple(!b.date.empty(), b.date, b.orid);
      return desc ? kb < ka : ka < kb;
    });
    std::vector<std::string> titles;
    for (auto& it : items) titles.push_back(it.title);
    return titles;
  };
  auto check = [&](const char* step) {
    for (bool desc : {true, false}) {
      const char* sort = desc ? "-dc:date" : "+dc:date";
      for (const char* c : {"1_big", "1_small"}) {
        auto want = ordered(model[c], desc);
        int total = static_cast<int>(want.size());
        for (int start : {0, total / 2 + 7, total - 150}) {
          if (start < 0) continue;
          SCOPED_TRACE(std::string(step) + " " + c + " " + sort + " " + std::to_string(start));
          Page p = Browse(c, start, 100, sort);
          ASSERT_EQ(p.rc, 0);
          EXPECT_EQ(p.total, total);
          EXPECT_EQ(p.titles,
                    std::vector<std::string>(want.begin() + start, want.begin() + std::min(total, start + 100)));
        }
      }
      SCOPED_TRACE(std::string(step) + " view " + sort);
      EXPECT_EQ(Browse("A_Z", 0, 0, sort).titles, ordered(model["1_small"], desc));
      std::vector<Item> all = model["1_big"];
      all.insert(all.end(), model["1_small"].begin(), model["1_small"].end());
      auto want = ordered(all, desc);
      Page found = Search("0", "upnp:class derivedfrom \"object.item.audioItem\"", 0, 25, sort);
      EXPECT_EQ(found.total, 1240);
      EXPECT_EQ(found.titles, std::vector<std::string>(want.begin(), want.begin() + 25));
    }
  };
  check("fresh");
  // A date changed, a date added where there was none: the rows and their view items move.
  auto setDate = [&](const char* c, size_t k, const char* date) {
    Item& it = model[c][k];
    int set = 0, entry = 0;
    ASSERT_EQ(v->GetObjectPropID(it.orid, &set), 0);
    if (it.date.empty()) {
      Property* p = new Property(dateInfo, date, -1, nullptr, 0);
      EXPECT_EQ(v->AddNewProperty(p, set), 0);
      delete p;
    } else {
      char* old = nullptr;
      ASSERT_EQ(v->GetPropValue(set, dateInfo, &old, &entry), 0);
      free(old);
      ASSERT_EQ(v->ModProp(entry, date), 0);
    }
    it.date = date;
  };
  setDate("1_small", 5, "2099-12-31");
  setDate("1_small", 3, "1900-01-01");
  setDate("1_big", 600, "2098-01-01");
  check("changed");
  // A date deleted: the row and its view items move among the dateless.
  for (auto [c, k] : {std::pair<const char*, size_t>{"1_small", 6}, {"1_big", 601}}) {
    Item& it = model[c][k];
    ASSERT_FALSE(it.date.empty());
    const std::string id = std::string(c) + "_" + std::to_string(k);
    ASSERT_GT(v->UpdateObject(id.c_str(), ("<dc:date>" + it.date + "</dc:date>").c_str(), nullptr), 0);
    it.date.clear();
  }
  check("deleted");
  // A store from before the date column: the column, its indexes and triggers are made at open.
  Veltroy::DestroyInstance();
  sqlite3* db = nullptr;
  ASSERT_EQ(OpenStoreFile(DbPath(), &db), SQLITE_OK);
  for (const char* sql : {"DROP INDEX obj_children_date", "DROP INDEX obj_date", "DROP TRIGGER propinfo_date",
                          "DROP TABLE date_infos", "ALTER TABLE objects DROP COLUMN sort_date"})
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  v = Veltroy::GetInstance();
  check("old store");
  // Every date dropped at once: no object keeps one.
  ASSERT_GT(StoreNumber("SELECT COUNT(*) FROM objects WHERE sort_date IS NOT NULL"), 0);
  ASSERT_EQ(v->DelPropertyByPropertyInfoID(dateInfo), 0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects WHERE sort_date IS NOT NULL"), 0);
}

// Rendered bodies are kept between calls (from an object's second showing on): each kind of change
// shows in the next Browse and Search after a Browse that kept the old body, and every call gets
// its own URL base.
TEST_F(BrowseTest, KeptBodiesFollowEveryChangeAndTheCallersUrlBase) {
  ASSERT_EQ(v->CreateBasicContainer("1_k", "1", "K", "object.container", 0), 0);
  int orid = AddItem("1_k_0", "1_k", "kept", "object.item.audioItem", "/k/0.mp3");
  ASSERT_GT(orid, 0);
  // A view item shows the item's body.
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D_A", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Ella", "Ella"), 0);
  QLMObject* obj = nullptr;
  ASSERT_EQ(v->BrowseMetadata(orid, "*", &obj), 0);
  ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
  ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0000_" + std::to_string(orid)).c_str(), obj, "A_A_0000", "Ella"), 0);
  obj->freeThis();
  int set = 0, size = 0;
  ASSERT_EQ(v->GetObjectPropID("1_k_0", &set), 0);
  ASSERT_EQ(v->GetPropValue(set, v->sizePropertyId, nullptr, &size), 0);
  auto didlOf = [this](const char* container, const char* base, bool search) {
    BrowseArgOUT* out = nullptr;
    int rc;
    if (search) {
      SearchArgIN in(container, "upnp:class derivedfrom \"object.item\"", "*", 0, 0, "");
      rc = v->SearchXML(base, &in, &out);
    } else {
      BrowseDirectChildrenArgIN in(container, "*", 0, 0, "");
      rc = v->BrowseDirectChildrenXML(base, &in, &out);
    }
    std::string wrapped;
    if (rc == 0 && !Unwrap(std::string(out->GetRetXML()->buffer, out->GetRetXML()->length), wrapped))
      wrapped = "unwrap failed";
    if (out) out->freeThis();
    return wrapped;
  };
  struct Step {
    const char* what;
    std::function<bool()> change;
    const char* shown;
  } steps[] = {
      {"nothing", [] { return true; }, "size=\"1234\""},
      {"a res attribute", [&] { return v->ModProp(size, "99") == 0; }, "size=\"99\""},
      {"a tag added", [&] { return v->UpdateObject("1_k_0", nullptr, "<xal:tag>kept tag</xal:tag>") > 0; },
       "<xal:tag>kept tag</xal:tag>"},
      {"a definition's rows dropped", [&] { return v->DelPropertyByPropertyInfoID(v->sizePropertyId) == 0; },
       "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\">"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Shown twice: the second showing keeps the body as it is before the change.
    didlOf("1_k", "http://h:1", false);
    didlOf("1_k", "http://h:1", false);
    ASSERT_TRUE(s.change());
    for (const char* c : {"1_k", "A_A_0000"})
      for (bool search : {false, true}) {
        SCOPED_TRACE(std::string(c) + (search ? " search" : " browse"));
        std::string d = didlOf(c, "http://h:1", search);
        EXPECT_NE(d.find(s.shown), std::string::npos) << d;
      }
  }
  // Inside an open write transaction, its writer sees its own change at once, and all see it after.
  int tag = 0;
  ASSERT_EQ(v->GetPropValue(set, v->tagPropertyId, nullptr, &tag), 0);
  didlOf("1_k", "http://h:1", false);
  didlOf("1_k", "http://h:1", false);
  ASSERT_EQ(v->BeginWrite(), 0);
  ASSERT_EQ(v->ModProp(tag, "open tag"), 0);
  EXPECT_NE(didlOf("1_k", "http://h:1", false).find("<xal:tag>open tag</xal:tag>"), std::string::npos);
  ASSERT_EQ(v->EndWrite(), 0);
  EXPECT_NE(didlOf("A_A_0000", "http://h:1", false).find("<xal:tag>open tag</xal:tag>"), std::string::npos);
  // Two callers with their own URL bases (one needing escapes) in turns, each gets its own.
  for (int round = 0; round < 2; ++round)
    for (const char* base : {"http://10.0.0.1:9000", "http://[fe80::1]:9000/a&b"}) {
      SCOPED_TRACE(base);
      for (bool search : {false, true}) {
        std::string d = didlOf("1_k", base, search);
        std::string escaped = std::string(base) == "http://10.0.0.1:9000" ? base : "http://[fe80::1]:9000/a&amp;b";
        EXPECT_NE(d.find(">" + escaped + "/"), std::string::npos) << d;
        EXPECT_EQ(d.find(std::string(base) == "http://10.0.0.1:9000" ? "fe80" : "10.0.0.1"), std::string::npos) << d;
      }
    }
}

// BrowseMetadata answers with the very text a Browse of the object's container shows for it (a
// flat view's entry: the view's Browse), whichever of the two is asked first, with or without a
// Filter, and after a change of the object.
TEST_F(BrowseTest, MetadataIsTheTextItsContainerShows) {
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "M", "object.container", 0), 0);
  const int orid = AddItem("1_m_0", "1_m", "meta & <one>", "object.item.audioItem", "/m/0.mp3");
  ASSERT_GT(orid, 0);
  const int other = AddItem("1_m_1", "1_m", "meta two", "object.item.audioItem", "/m/1.mp3");
  ASSERT_GT(other, 0);
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
  QLMObject* obj = nullptr;
  ASSERT_EQ(v->BrowseMetadata(orid, "*", &obj), 0);
  ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
  obj->freeThis();
  auto text = [](int rc, QLMString* xml) {
    std::string s = rc == 0 && xml ? std::string(xml->buffer, xml->length) : "failed";
    if (xml) QLMStringFree(xml);
    return s;
  };
  auto metadata = [&](const char* id, const char* filter) {
    QLMString* xml = nullptr;
    int rc = v->BrowseMetadataXML("http://h:1/a&b", id, filter, &xml);
    return text(rc, xml);
  };
  // The object's text in its container's page: the page of the other children is known.
  auto shown = [&](const char* container, const char* filter) {
    BrowseDirectChildrenArgIN in(container, filter, 0, 0, "");
    BrowseArgOUT* out = nullptr;
    int rc = v->BrowseDirectChildrenXML("http://h:1/a&b", &in, &out);
    std::string page = rc == 0 && out ? std::string(out->xml->buffer, out->xml->length) : "failed";
    if (out) out->freeThis();
    return page;
  };
  const struct {
    const char* id;
    const char* container;
  } objects[] = {{"1_m_0", "1_m"}, {"A_Z_1_m_0", "A_Z"}};
  int size = 0, set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_m_0", &set), 0);
  ASSERT_EQ(v->GetPropValue(set, v->sizePropertyId, nullptr, &size), 0);
  for (int change = 0; change < 2; ++change) {
    if (change) {
      ASSERT_EQ(v->ModProp(size, "4321"), 0);
    }
    for (const auto& o : objects)
      for (const char* filter : {"*", "dc:title,res@size"})
        for (bool metadataFirst : {true, false}) {
          SCOPED_TRACE(std::string(o.id) + " " + filter + (metadataFirst ? " metadata first" : " browse first"));
          ASSERT_EQ(v->ResetObjectXMLAll(other), 0);  // a commit: nothing kept
          std::string m, page;
          if (metadataFirst) m = metadata(o.id, filter);
          page = shown(o.container, filter);
          if (!metadataFirst) m = metadata(o.id, filter);
          ASSERT_NE(m, "failed");
          EXPECT_NE(page.find(m), std::string::npos) << m << "\nnot in\n" << page;
          EXPECT_NE(m.find(change ? "4321" : "1234"), std::string::npos) << m;
          EXPECT_EQ(metadata(o.id, filter), m);  // and again, from what the first call kept
        }
  }
}
