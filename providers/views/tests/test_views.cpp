// The views filed through the real presenter and folder provider schema, from items stored the
// way the folder provider stores them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Internal.h"
#include "Language.h"
#include "compat/registry.h"
#include "folder/Dunmere.h"
#include "views/Ostvik.h"

using namespace ostvik;

TEST(OstvikIds, NextNumberNeverRestartsOrTakesTheUnknownGroup) {
  const char* cases[][3] = {
      {"A_A", "A_A_0003", "A_A_0004"},   {"A_A", "A_A_0009", "A_A_0010"},  {"A_A", "A_A_9999", "A_A_10000"},
      {"A_A", "A_A_10000", "A_A_10001"}, {"A_A", "A_A_9998", "A_A_10000"}, {"I_E", "I_E_0000", "I_E_0001"},
      {"A_F", "", "A_F_0000"},
  };
  for (auto& c : cases) EXPECT_EQ(NextCountedId(c[0], c[1]), c[2]) << c[1];
  EXPECT_EQ(NextSubgroupId("A_T_0002", "A_T_0002_3"), "A_T_0002_4");
  EXPECT_EQ(NextSubgroupId("A_T_0002", "A_T_0002_10"), "A_T_0002_11");
  EXPECT_EQ(Suffix(4), "_0004");
  EXPECT_EQ(PositionOf(kCompositions, "8192"), 5);
  EXPECT_EQ(PositionOf(kMoods, "9"), -1);
}

// Titles of ASCII are compared without ICU: the answer must be ICU's at secondary strength, for
// every pair of characters between two letters (case, ignorable controls, punctuation) and in
// each built-in language's locale.
TEST(OstvikCollation, AsciiTitlesEqualExactlyWhenIcuSaysSo) {
  for (const char* locale : {"en_US", "en_GB", "ko_KR"}) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(locale, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << locale;
    ucol_setStrength(c, UCOL_SECONDARY);
    auto icuEqual = [&](const std::u16string& a, const std::u16string& b) {
      return ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                          reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size())) == UCOL_EQUAL;
    };
    int mismatches = 0;
    for (char16_t x = 0; x < 0x80; ++x) {
      const std::u16string withX = std::u16string(u"a") + x + u"b", without = u"ab";
      if (AsciiEqualSecondary(withX.data(), withX.size(), without.data(), without.size()) != icuEqual(withX, without))
        ADD_FAILURE() << locale << " a\\x" << std::hex << int(x) << "b against ab", ++mismatches;
      for (char16_t y = 0; y < 0x80 && mismatches < 5; ++y) {
        const std::u16string withY = std::u16string(u"a") + y + u"b";
        if (AsciiEqualSecondary(withX.data(), withX.size(), withY.data(), withY.size()) != icuEqual(withX, withY))
          ADD_FAILURE() << locale << " \\x" << std::hex << int(x) << " against \\x" << int(y), ++mismatches;
      }
    }
    ucol_close(c);
  }
}

class Views : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ostvik-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    setenv("VXL_REGISTRY_DIR", (top_ + "/registry").c_str(), 1);
    setenv("VXL_DATA_DIR", top_.c_str(), 1);
  }
  static void TearDownTestSuite() { (void)system(("rm -rf '" + top_ + "'").c_str()); }
  void SetUp() override {
    compat::RegDeleteValue(compat::RegRoot::LocalMachine, "SOFTWARE\\CORVANE\\ORBELUNE\\DMS", "Language");
    Veltroy::SetDatabasePath((top_ + "/p" + std::to_string(counter_++) + ".db").c_str());
    v = Veltroy::GetInstance();
    Dunmere::SetNewFileDelay(0);
    d = Dunmere::GetInstance();
    o = Ostvik::GetInstance();
  }
  void TearDown() override {
    if (o) o->freeThis();
    d->freeThis();
    Veltroy::DestroyInstance();
  }
  void SetLanguage(const char* tag) {
    if (tag)
      compat::RegSetString(compat::RegRoot::LocalMachine, "SOFTWARE\\CORVANE\\ORBELUNE\\DMS", "Language", tag);
    else
      compat::RegDeleteValue(compat::RegRoot::LocalMachine, "SOFTWARE\\CORVANE\\ORBELUNE\\DMS", "Language");
    o->freeThis();
    o = Ostvik::GetInstance();
  }

  // Stores an item as the folder provider does and returns its row.
  int Add(const char* cls, const char* title, std::vector<std::pair<int, const char*>> props,
          const char* path = nullptr) {
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    if (title) new Property(v->titlePropertyId, title, -1, root, 0);
    new Property(v->classPropertyId, cls, -1, root, 0);
    for (auto& p : props) new Property(d->Prop(p.first), p.second, -1, root, 0);
    int res = -1;
    if (path) {
      Res* r = new Res(v->fileProviderId, path, 1, -1);
      v->AddRes(r, &res);
      r->freeThis();
    }
    std::string id = "1_" + std::to_string(++items_);
    QLMObject* obj = new QLMObject(id.c_str(), 1, root, nullptr, nullptr, res, 2);
    obj->parentOid = strdup("1");
    EXPECT_EQ(v->AddObj(obj, 1, 1), 0);
    int row = obj->orid;
    obj->freeThis();
    return row;
  }
  bool Exists(const std::string& id) {
    int row = 0;
    return v->GetORIDByOID(id.c_str(), &row) == 0;
  }
  std::string Title(const std::string& id) {
    QLMObject* obj = nullptr;
    if (v->BrowseMetadata(id.c_str(), "*", &obj) != 0 || !obj) return "<none>";
    Property* p = Property::GetProperty(obj->getProperties(), v->titlePropertyId, 0);
    std::string t = p && p->getValue() ? p->getValue() : "";
    obj->freeThis();
    return t;
  }
  std::string In(const std::string& group, int row) { return group + "_" + std::to_string(row); }

  static std::string top_;
  static int counter_;
  int items_ = 0;
  Veltroy* v = nullptr;
  Dunmere* d = nullptr;
  Ostvik* o = nullptr;
};
std::string Views::top_;
int Views::counter_ = 0;

TEST_F(Views, FixedContainersAndViews) {
  EXPECT_EQ(Title("D"), "Shared Contents");
  for (auto& c : {std::pair<const char*, const char*>{"D_I", "Image"}, {"D_A", "Audio"}, {"D_V", "Video"}})
    EXPECT_EQ(Title(c.first), c.second);
  for (const ViewDef& view : kViews) EXPECT_EQ(Title(view.id), view.title) << view.id;
  // A second provider after freeThis creates nothing twice and still files.
  o->freeThis();
  o = Ostvik::GetInstance();
  int row = Add("object.item.audioItem", "Song", {{105, "Band"}});
  EXPECT_TRUE(Exists(In("A_A_0000", row)));
}

TEST_F(Views, AudioGroups) {
  int unknown = Add("object.item.audioItem", "Alpha", {{105, "Unknown"}, {103, "Unknown"}, {104, "Unknown"}});
  EXPECT_EQ(Title("A_A_9999"), "Unknown Artist");
  EXPECT_TRUE(Exists(In("A_A_9999", unknown)));
  EXPECT_EQ(Title("A_L_9999"), "Unknown Album");
  // "Unknown" is an ordinary genre.
  EXPECT_EQ(Title("A_G_0000"), "Unknown");
  EXPECT_TRUE(Exists(In("A_M_0005", unknown)));
  EXPECT_EQ(Title("A_M_0005"), "Unclassified");

  int a = Add("object.item.audioItem", "Blue Train", {{105, "Coltrane"}, {210, "2"}});
  EXPECT_TRUE(Exists(In("A_A_10000", a))) << "after A_A_9999 comes A_A_10000";
  int b = Add("object.item.audioItem", "Cold", {{105, "coltrane"}, {210, "9"}});
  EXPECT_TRUE(Exists(In("A_A_10000", b))) << "titles that differ in case share a group";
  int c = Add("object.item.audioItem", "Delta", {{105, "Davis"}});
  EXPECT_TRUE(Exists(In("A_A_10001", c)));
  EXPECT_EQ(Title("A_M_0002"), "Sad");
  EXPECT_TRUE(Exists(In("A_M_0002", a)));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Exists(In("A_M" + Suffix(i), b))) << "mood 9 has no group";

  // Title groups: "A-F" is the first label, subgroups by initial.
  EXPECT_EQ(Title("A_T_0000"), "A-F");
  EXPECT_EQ(Title("A_T_0000_0"), "A");
  EXPECT_TRUE(Exists(In("A_T_0000_1", a)));
  EXPECT_EQ(Title("A_T_0000_1"), "B");
  EXPECT_TRUE(Exists(In("A_T_0000_2", b)));

  // Exact class only.
  int track = Add("object.item.audioItem.musicTrack", "Echo", {{105, "Evans"}});
  EXPECT_FALSE(Exists(In("A_A_10002", track)));
}

// The statements that read a container's child count, and those that read rows of objects (each
// connection opened after the hook is installed).
std::atomic<long> g_countReads{0}, g_objectReads{0};

int CountCountReads(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::strncmp(sql, "SELECT child_count", 18) == 0) ++g_countReads;
  if (sql && std::strncmp(sql, "SELECT", 6) == 0 && std::strstr(sql, "FROM objects")) ++g_objectReads;
  return 0;
}

int TraceCountReads(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CountCountReads, nullptr);
  return SQLITE_OK;
}

class CountedViews : public Views {
 protected:
  void SetUp() override {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceCountReads));
    Views::SetUp();
  }
  void TearDown() override {
    Views::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TraceCountReads));
  }
};

// A song filed into groups that exist already finds each group by its title and reads no child
// count (the first song of an empty view does, to start its numbering).
TEST_F(CountedViews, FilingIntoExistingGroupsReadsNoChildCount) {
  const int first = Add("object.item.audioItem", "Blue Train", {{105, "Coltrane"}, {103, "Giant"}, {104, "Jazz"}});
  EXPECT_TRUE(Exists(In("A_A_0000", first)));
  const long before = g_countReads.load();
  const int second = Add("object.item.audioItem", "Bessie", {{105, "Coltrane"}, {103, "Giant"}, {104, "Jazz"}});
  EXPECT_EQ(g_countReads.load() - before, 0);
  for (const char* group : {"A_A_0000", "A_L_0000", "A_G_0000", "A_T_0000_0"})
    EXPECT_TRUE(Exists(In(group, second))) << group;
}

// Filing a file into groups that exist reads no container row: the views, their groups and the
// groups' ids are remembered by the presenter. An item of a class no view takes is the measure of
// what storing the file reads itself.
TEST_F(CountedViews, FilingIntoExistingGroupsReadsNoContainerRow) {
  struct Case {
    const char* cls;
    std::vector<std::pair<int, const char*>> props;
    const char* path;
    int filings;  // groups the item lands in
  };
  const Case cases[] = {
      {"object.item.audioItem", {{105, "Coltrane"}, {103, "Jazz"}, {104, "Giant"}, {210, "1"}}, "/m/a/s.mp3", 6},
      {"object.item.imageItem", {{101, "2012-05-17T10:00:00"}, {1001, "3"}, {1002, "8192"}}, "/m/p/p.jpg", 8},
      {"object.item.videoItem", {{101, "2012-05-17T10:00:00"}}, "/m/v/v.mp4", 5},
  };
  auto objectReads = [&](const char* cls, const Case& c, const char* title, int n) {
    const long before = g_objectReads.load();
    const int row = Add(cls, title, c.props, (c.path + std::to_string(n)).c_str());
    EXPECT_GT(row, 0);
    return std::make_pair(row, g_objectReads.load() - before);
  };
  int n = 0;
  for (const Case& c : cases) {
    // The first file makes the groups, the second finds them by title once.
    for (const char* title : {"Blue", "Bird"}) objectReads(c.cls, c, title, ++n);
    const long unfiled = objectReads("object.item", c, "Blue", ++n).second;
    const auto filed = objectReads(c.cls, c, "Bossa", ++n);
    EXPECT_EQ(filed.second, unfiled) << c.cls;
    int views = 0;
    for (const ViewDef& view : kViews)
      if (v->Mirst_Item_GetParentRIDByRID(filed.first, view.category) > 0) ++views;
    EXPECT_EQ(views, c.filings) << c.cls;
  }
}

TEST_F(Views, NumberingSkipsIdsInUse) {
  // A group left by another language holds A_A_9999 under another title.
  ASSERT_EQ(v->Mirst_Container_Create("A_A_9999", "A_A", "Old unknown", "x"), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_10001", "A_A", "Later", "x"), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_10000", "A_A", "Other", "x"), 0);
  int row = Add("object.item.audioItem", "Song", {{105, "Unknown"}});
  EXPECT_EQ(Title("A_A_10002"), "Unknown Artist");
  EXPECT_TRUE(Exists(In("A_A_10002", row)));
  EXPECT_EQ(Title("A_A_9999"), "Old unknown");
}

TEST_F(Views, ImageAndVideoGroups) {
  int may = Add("object.item.imageItem", "Photo", {{101, "2012-05-17T10:00:00"}, {1001, "3"}, {1002, "8192"}},
                "/media/Pics/photo.jpg");
  for (const char* view : {"I_E", "I_L", "I_T"}) {
    std::string y = std::string(view) + "_0000";
    EXPECT_EQ(Title(y), "2012") << view;
    EXPECT_EQ(Title(y + "_5"), "5") << view;
    EXPECT_TRUE(Exists(In(y + "_5", may))) << view;
  }
  EXPECT_EQ(Title("I_M_0004"), "5");
  EXPECT_EQ(Title("I_C_0003"), "Blue");
  EXPECT_EQ(Title("I_P_0005"), "Complex");
  EXPECT_TRUE(Exists(In("I_F_0000", may)));
  EXPECT_EQ(Title("I_F_0000"), "Pics");
  EXPECT_TRUE(Exists(In("I_N_0002_0", may)));  // "M-R" / "P"

  int oct = Add("object.item.imageItem", "Photo 2", {{101, "2012-10-01T00:00:00"}});
  EXPECT_TRUE(Exists(In("I_E_0000_10", oct)));
  EXPECT_TRUE(Exists(In("I_C_0007", oct)));
  EXPECT_EQ(Title("I_C_0007"), "Unclassified");
  EXPECT_TRUE(Exists(In("I_P_0005", oct)));
  int next = Add("object.item.imageItem", "Photo 3", {{101, "2013-01-02T00:00:00"}});
  EXPECT_TRUE(Exists(In("I_E_0001_1", next)));
  EXPECT_EQ(Title("I_E_0001"), "2013");

  // A colour outside the list files like a missing one; no date: empty year and month titles and
  // no Monthly group.
  int odd = Add("object.item.imageItem", "Photo 4", {{1001, "9"}});
  EXPECT_TRUE(Exists(In("I_C_0007", odd)));
  EXPECT_EQ(Title("I_E_0002"), "");
  EXPECT_TRUE(Exists(In("I_E_0002_", odd)));
  for (int m = 0; m < 12; ++m) EXPECT_FALSE(Exists(In("I_M" + Suffix(m), odd)));

  int clip = Add("object.item.videoItem", "Clip", {{101, "2011-12-24T00:00:00"}}, "/media/Films/clip.mp4");
  for (const char* view : {"V_D", "V_E", "V_L"}) EXPECT_TRUE(Exists(In(std::string(view) + "_0000_12", clip)));
  EXPECT_TRUE(Exists(In("V_F_0000", clip)));
  EXPECT_TRUE(Exists(In("V_T_0000_0", clip)));
  EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(clip, 10), -1) << "videos have no Monthly view";
  EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(clip, 11), -1);
}

TEST_F(Views, RefilingOnUpdates) {
  int img = Add("object.item.imageItem", "Photo", {{101, "2012-05-17T10:00:00"}, {1001, "7"}, {1002, "0"}});
  int song = Add("object.item.audioItem", "Song", {{210, "5"}});
  std::string imgId = "1_1", songId = "1_2";
  ASSERT_TRUE(Exists(In("I_C_0007", img)));

  v->PublishUpdateEvent(1, imgId.c_str(), d->Prop(1001), "7", "2");
  EXPECT_FALSE(Exists("I_C_0007")) << "its last item left";
  EXPECT_EQ(Title("I_C_0002"), "Green");
  EXPECT_TRUE(Exists(In("I_C_0002", img)));

  v->PublishUpdateEvent(1, imgId.c_str(), d->Prop(1002), "0", "64");
  EXPECT_FALSE(Exists("I_P_0000"));
  EXPECT_EQ(Title("I_P_0004"), "Texture");
  EXPECT_TRUE(Exists(In("I_P_0004", img)));

  v->PublishUpdateEvent(1, songId.c_str(), d->Prop(210), "5", "1");
  EXPECT_EQ(Title("A_M_0001"), "Cheerful");
  EXPECT_TRUE(Exists(In("A_M_0001", song)));
  EXPECT_FALSE(Exists("A_M_0005"));

  // Other statuses and other properties change no view.
  v->PublishUpdateEvent(0, songId.c_str(), d->Prop(210), "1", "2");
  v->PublishUpdateEvent(1, songId.c_str(), d->Prop(105), "a", "b");
  EXPECT_TRUE(Exists(In("A_M_0001", song)));
  // A mood outside the table takes the track out of the Mood view.
  v->PublishUpdateEvent(1, songId.c_str(), d->Prop(210), "1", "17");
  EXPECT_EQ(v->Mirst_Item_GetParentRIDByRID(song, 23), -1);
  EXPECT_FALSE(Exists("A_M_0001"));
}

TEST_F(Views, DeletingAnItemPrunesItsGroups) {
  int a = Add("object.item.audioItem", "Song", {{105, "Solo"}});
  int img = Add("object.item.imageItem", "Photo", {{101, "2012-05-17T10:00:00"}});
  ASSERT_TRUE(Exists(In("A_A_0000", a)));
  ASSERT_EQ(v->DelObjByORID(a), 0);
  EXPECT_FALSE(Exists(In("A_A_0000", a)));
  EXPECT_FALSE(Exists("A_A_0000"));
  EXPECT_FALSE(Exists("A_T_0003_0"));
  EXPECT_FALSE(Exists("A_T_0003"));
  ASSERT_EQ(v->DelObjByORID(img), 0);
  EXPECT_FALSE(Exists("I_E_0000_5"));
  EXPECT_FALSE(Exists("I_E_0000"));
  EXPECT_TRUE(Exists("I_E")) << "the view itself stays";
}

// Groups removed once emptied are made again, with the same ids, by the next file that needs them,
// after look-ups that found them before the removal.
TEST_F(Views, GroupRemovedWhenEmptiedIsMadeAgainByTheNextFile) {
  std::vector<int> songs;
  for (const char* title : {"Song", "Sway"}) songs.push_back(Add("object.item.audioItem", title, {{105, "Solo"}}));
  ASSERT_TRUE(Exists(In("A_A_0000", songs[1])));
  ASSERT_TRUE(Exists(In("A_T_0003_0", songs[1])));
  for (int song : songs) ASSERT_EQ(v->DelObjByORID(song), 0);
  ASSERT_FALSE(Exists("A_A_0000"));
  ASSERT_FALSE(Exists("A_T_0003"));
  const int again = Add("object.item.audioItem", "Swing", {{105, "Solo"}});
  EXPECT_TRUE(Exists(In("A_A_0000", again)));
  EXPECT_EQ(Title("A_A_0000"), "Solo");
  EXPECT_TRUE(Exists(In("A_T_0003_0", again)));
  EXPECT_EQ(Title("A_T_0003_0"), "S");
  const int more = Add("object.item.audioItem", "Samba", {{105, "Solo"}});
  EXPECT_TRUE(Exists(In("A_A_0000", more)));
  EXPECT_FALSE(Exists("A_A_0001"));
  EXPECT_TRUE(Exists(In("A_T_0003_0", more)));
}

TEST_F(Views, DeletedViewItemPrunesBothLevels) {
  int a = Add("object.item.audioItem", "Song", {{105, "Solo"}});
  // The notice a presenter would give for the view item itself.
  for (const char* id : {"A_A_0000", "A_T_0003_0"}) {
    QLMObject* item = nullptr;
    ASSERT_EQ(v->BrowseMetadata(In(id, a).c_str(), "*", &item), 0);
    o->OnObjectDeleted(2, item);
    item->freeThis();
  }
  EXPECT_FALSE(Exists("A_A_0000"));
  EXPECT_FALSE(Exists("A_T_0003_0"));
  EXPECT_FALSE(Exists("A_T_0003"));
  EXPECT_TRUE(Exists(In("A_G_9999", a))) << "other views keep it";
}

TEST_F(Views, OneItemThatCannotBeFiledIsSkipped) {
  int bad = Add("object.item.audioItem", nullptr, {{105, "Nameless"}});
  EXPECT_TRUE(Exists(In("A_A_0000", bad))) << "the views before the failing one keep it";
  int good = Add("object.item.audioItem", "Tune", {{105, "Named"}});
  EXPECT_TRUE(Exists(In("A_A_0001", good)));
  EXPECT_TRUE(Exists(In("A_T_0003_0", good)));
}

// Non-ASCII titles go through ICU, ASCII ones not; both at secondary strength.
TEST_F(Views, TitlesCompareThroughTheSelectedLanguage) {
  auto compare = [](const std::u16string& a, const std::u16string& b) {
    return CompareStr16(nullptr, static_cast<int>(a.size() * 2), a.data(), static_cast<int>(b.size() * 2), b.data());
  };
  const struct {
    const char16_t *a, *b;
    bool equal;
  } cases[] = {
      {u"Abba", u"ABBA", true},
      {u"Abba", u"Abb", false},
      {u"Caf\u00E9", u"CAF\u00C9", true},
      {u"Caf\u00E9", u"Cafe", false},
      {u"Cafe\u0301", u"Caf\u00E9", true},
      {u"\uAC00\uBC29", u"\uAC00\uBC29", true},
  };
  SetLanguage("en-US");
  for (const auto& c : cases) EXPECT_EQ(compare(c.a, c.b) == 0, c.equal) << "case " << (&c - cases);
}

TEST_F(Views, LanguageSwitch) {
  SetLanguage("ko-KR");
  int k = Add("object.item.audioItem", "\xEA\xB0\x80\xEB\xB0\xA9", {});              // 가방
  EXPECT_EQ(Title("A_A_9999"), "\xEA\xB0\x80\xEC\x88\x98\xEC\x97\x86\xEC\x9D\x8C");  // 가수없음
  EXPECT_EQ(Title("A_T_0000"), "\xE3\x84\xB1-\xE3\x84\xB9");                         // ㄱ-ㄹ
  EXPECT_TRUE(Exists(In("A_T_0000_0", k)));

  SetLanguage("en-GB");
  int e = Add("object.item.audioItem", "Zebra", {});
  EXPECT_EQ(Title("A_L_10000"), "Unknown Album") << "9999 is held by the Korean title";
  EXPECT_EQ(Title("A_T_0003"), "S-Z");
  EXPECT_TRUE(Exists(In("A_T_0003_0", e)));
  // "A-F" would be A_T_0000, which the Korean group holds: the next free number is taken.
  int a = Add("object.item.audioItem", "Apple", {});
  EXPECT_EQ(Title("A_T_0000"), "\xE3\x84\xB1-\xE3\x84\xB9");
  EXPECT_EQ(Title("A_T_0001"), "A-F");
  EXPECT_TRUE(Exists(In("A_T_0001_0", a)));

  // A tag with no built-in language falls back to English, not to the Korean titles.
  SetLanguage("de-DE");
  int g = Add("object.item.audioItem", "Zug", {});
  EXPECT_TRUE(Exists(In("A_A_10000", g)));
  EXPECT_FALSE(Exists(In("A_A_9999", g)));
  EXPECT_TRUE(Exists(In("A_T_0003_0", g)));  // the English S-Z title group
  SetLanguage(nullptr);
  int u = Add("object.item.audioItem", "Yak", {{105, "Unknown"}, {104, "Unknown"}});
  EXPECT_TRUE(Exists(In("A_L_10000", u))) << "the English unknown album again";
  EXPECT_TRUE(Exists(In("A_A_10000", u)));
}

// Every Browse page of every container below "0" (the whole answer and page by page) and a
// Search inside a view, as a control point reads them.
std::string EveryPage(Veltroy* v) {
  std::string all;
  auto browse = [&](const std::string& id, int start, int count, std::string* xml) {
    BrowseDirectChildrenArgIN in(id.c_str(), "*", start, count, "");
    BrowseArgOUT* out = nullptr;
    if (v->BrowseDirectChildrenXML("http://h:1", &in, &out) != 0 || !out) return -1;
    *xml = out->GetRetXML()->buffer;
    all += id + " " + std::to_string(start) + "+" + std::to_string(count) + ": " +
           std::to_string(out->GetNumberReturned()) + "/" + std::to_string(out->GetTotalMatches()) + " update " +
           std::to_string(out->GetUpdateID()) + "\n" + *xml + "\n";
    const int total = out->GetTotalMatches();
    out->freeThis();
    return total;
  };
  std::vector<std::string> todo{"0"};
  while (!todo.empty()) {
    const std::string id = todo.back();
    todo.pop_back();
    std::string xml, page;
    const int total = browse(id, 0, 0, &xml);
    if (total < 0) {
      all += id + ": browse failed\n";
      continue;
    }
    for (int start = 0; total > 1 && start < total; ++start) browse(id, start, 1, &page);
    // The children that are containers, in the order shown.
    const std::string open = "&lt;container id=&quot;";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
      const size_t from = at + open.size();
      todo.push_back(xml.substr(from, xml.find("&quot;", from) - from));
    }
  }
  SearchArgIN in("D_A", "dc:title contains \"o\"", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  if (v->SearchXML("http://h:1", &in, &out) == 0 && out) {
    all += "search: " + std::to_string(out->GetTotalMatches()) + "\n" + out->GetRetXML()->buffer + "\n";
    out->freeThis();
  }
  return all;
}

// A file renamed, one re-tagged and one removed move or leave their view items, and a restart (a
// new connection to the store) reads every view as it was answered before it.
TEST_F(Views, ViewItemsFollowTheirFilesThroughARestart) {
  const int blue = Add("object.item.audioItem", "Blue", {{105, "Coltrane"}, {210, "2"}});
  const int cold = Add("object.item.audioItem", "Cold", {{105, "Coltrane"}});
  const int delta = Add("object.item.audioItem", "Delta", {{105, "Davis"}});
  const int same = Add("object.item.audioItem", "Cold", {{105, "Coltrane"}});  // a title twice in a group
  const int photo = Add("object.item.imageItem", "Photo", {{101, "2012-05-17T10:00:00"}, {1001, "7"}});
  ASSERT_TRUE(Exists(In("A_A_0000", blue)));
  ASSERT_TRUE(Exists(In("A_A_0001", delta)));
  ASSERT_TRUE(Exists(In("I_C_0007", photo)));

  // Renamed: each of its view items shows the new title, in its place by that title ("Blue" came
  // before "Cold", "Dusk" comes after).
  int set = 0;
  QLMLinkedList* entries = nullptr;
  ASSERT_EQ(v->GetObjectPropID("1_1", &set), 0);
  ASSERT_EQ(v->GetPropList(set, v->titlePropertyId, &entries), 0);
  ASSERT_NE(entries, nullptr);
  const int titleEntry = entries->getIntValue();
  entries->freeThis();
  ASSERT_EQ(v->ModProp(titleEntry, "Dusk"), 0);
  EXPECT_EQ(Title(In("A_A_0000", blue)), "Dusk");
  // Re-tagged: its colour and its mood move it to other groups.
  ASSERT_EQ(d->UpdateColorComposition("1_5", "2", "0"), 1);
  ASSERT_EQ(d->UpdateMood("1_1", "0"), 1);
  EXPECT_FALSE(Exists(In("I_C_0007", photo)));
  EXPECT_TRUE(Exists(In("I_C_0002", photo)));
  EXPECT_FALSE(Exists(In("A_M_0002", blue)));
  EXPECT_TRUE(Exists(In("A_M_0000", blue)));
  // Removed: gone from every view, and its emptied groups with it.
  ASSERT_EQ(v->DelObjByORID(delta), 0);
  EXPECT_FALSE(Exists(In("A_A_0001", delta)));
  EXPECT_FALSE(Exists("A_A_0001"));

  const std::string before = EveryPage(v);
  const std::string group = "A_A_0000_";
  const size_t first = before.find(group + std::to_string(cold) + "&quot;");
  const size_t second = before.find(group + std::to_string(same) + "&quot;");
  const size_t dusk = before.find(group + std::to_string(blue) + "&quot;");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(dusk, std::string::npos);
  EXPECT_LT(first, second) << "equal titles in the order they were filed";
  EXPECT_LT(second, dusk) << "the renamed file after both Cold";
  EXPECT_EQ(before.find("Delta"), std::string::npos);
  EXPECT_EQ(before.find("browse failed"), std::string::npos);

  o->freeThis();
  d->freeThis();
  Veltroy::DestroyInstance();
  Veltroy::SetDatabasePath((top_ + "/p" + std::to_string(counter_ - 1) + ".db").c_str());
  v = Veltroy::GetInstance();
  d = Dunmere::GetInstance();
  o = Ostvik::GetInstance();
  EXPECT_EQ(EveryPage(v), before);
}
