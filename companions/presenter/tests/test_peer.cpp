// Checks against outside programs: a strict XML 1.0 parser (expat through python3) reads the
// DIDL-Lite, and the sqlite3 command-line program finds the database file sound.
#include <cstdio>
#include <fstream>

#include "Fixture.h"
#include "Store.h"

// The property rows are read through the store's props table, which the sqlite3 program does not
// know: those checks read them on a connection of this program.
[[maybe_unused]] static const bool kPropsTableKnown = (PropsTableHook() = veltroy::addPropsTable, true);

static std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST_F(PresenterTest, ExpatAcceptsDidlWithHostileTitles) {
  const char* titles[] = {"A & B <c> \"d\" 'e'", "ctl\x01\x02\x1b\x7f end", "bad \xc3\x28 utf8",
                          "astral \xF0\x9F\x8E\xB5 \xF0\x90\x8D\x88", "]]> <!-- -->"};
  for (int i = 0; i < 5; ++i)
    ASSERT_GT(AddItem(("1_" + std::to_string(i)).c_str(), "1", titles[i], "object.item.audioItem",
                      ("/m/" + std::to_string(i) + ".mp3").c_str()),
              0);
  BrowseDirectChildrenArgIN in("1", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
  std::string wrapped;
  ASSERT_TRUE(Unwrap(std::string(out->GetRetXML()->buffer), wrapped));
  out->freeThis();
  std::string file = dir_ + "/didl.xml";
  std::ofstream(file) << wrapped;
  std::string r = Shell(
      "python3 -c 'import sys, xml.etree.ElementTree as E; "
      "t = E.parse(sys.argv[1]); print(len(t.getroot()))' " +
      file + " 2>&1");
  EXPECT_EQ(r, "5\n");
}

TEST_F(PresenterTest, Sqlite3ProgramFindsTheDatabaseSound) {
  for (int i = 0; i < 50; ++i)
    ASSERT_GT(AddItem(("1_" + std::to_string(i)).c_str(), "1", "t", "object.item.audioItem",
                      ("/m/" + std::to_string(i) + ".mp3").c_str()),
              0);
  ASSERT_EQ(v->BeginWrite(), 0);
  int orid = 0;
  ASSERT_EQ(v->GetORIDByOID("1_7", &orid), 0);
  ASSERT_EQ(v->DelObjByORID(orid), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  Veltroy::DestroyInstance();
  EXPECT_EQ(Shell("sqlite3 '" + DbPath() + "' 'PRAGMA integrity_check;'"), "ok\n");
  EXPECT_EQ(Shell("sqlite3 '" + DbPath() + "' \"SELECT COUNT(*) FROM objects WHERE parent = 2;\""), "49\n");
  v = Veltroy::GetInstance();
}

// The search indexes and sort dates the store keeps beside its tables agree with them after adds
// (in and out of a write transaction, as trees and as single values), title changes and deletes,
// as the sqlite3 program reads them.
TEST_F(PresenterTest, Sqlite3ProgramFindsTheSearchIndexesInStep) {
  PropertyInfo artist(105, 0, 1, v->nsUPnPId, 0, 1, 0, 0, 1, 1, 1, "artist", "", v->rootPropertyId);
  PropertyInfo date(101, 0, 0, v->nsDCId, 0, 1, 0, 0, 1, 1, 1, "date", "", v->rootPropertyId);
  int artistId = 0, dateId = 0;
  ASSERT_EQ(v->AddPropInfo(&artist, &artistId), 0);
  ASSERT_EQ(v->AddPropInfo(&date, &dateId), 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 40; ++i) {
    int orid = AddItem(("1_" + std::to_string(i)).c_str(), "1", ("Song " + std::to_string(i)).c_str(),
                       i % 2 ? "object.item.audioItem" : "object.item.videoItem", ("/m/" + std::to_string(i)).c_str());
    ASSERT_GT(orid, 0);
    // A tree with an indexed child, a date and a value-less node.
    Property* a = new Property(105, ("Singer " + std::to_string(i % 5)).c_str(), -1, nullptr, 0);
    new Property(105, nullptr, -1, a, 0);
    if (i % 3) new Property(101, ("20" + std::to_string(10 + i % 7) + "-01-01").c_str(), -1, a, 0);
    ASSERT_EQ(v->AddNewProperty(a, orid), 0);
    delete a;
  }
  // Dates inside the tree an object is added with: the first in entry order counts, nested or
  // not, also when it has no value.
  const char* firsts[] = {"1999-09-09", "1888-08-08", nullptr};
  for (int i = 0; i < 3; ++i) {
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, "Dated", -1, root, 0);
    new Property(v->classPropertyId, "object.item.audioItem", -1, root, 0);
    if (i == 0) new Property(101, firsts[0], -1, root, 0);
    Property* a = new Property(105, "Singer 9", -1, root, 0);
    if (i > 0) new Property(101, firsts[i], -1, a, 0);
    new Property(101, "2222-02-02", -1, root, 0);
    QLMObject parent("1", 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(("1_d" + std::to_string(i)).c_str(), 1, root, nullptr, &parent, -1, 2);
    EXPECT_EQ(v->AddObj(o, 1, 1), 0);
    o->freeThis();
  }
  ASSERT_EQ(v->EndWrite(), 0);
  ASSERT_EQ(v->Mirst_Container_Create("V", "0", "View", nullptr), 0);
  for (const char* id : {"1_5", "1_6"}) {
    QLMObject* obj = nullptr;
    ASSERT_EQ(v->BrowseMetadata(id, "*", &obj), 0);
    ASSERT_EQ(v->Mirst_Item_UpdateCategory((std::string("V_") + id).c_str(), obj, "V", "x"), 0);
    obj->freeThis();
  }
  // Single values outside a transaction: a date on an item without one that a view item shows.
  EXPECT_GT(v->UpdateObject("1_6", nullptr, "<dc:date>2001-02-03</dc:date>"), 0);
  EXPECT_GT(v->UpdateObject("1_5", nullptr, "<upnp:artist>Singer 3 again</upnp:artist>"), 0);
  QLMLinkedList* list = nullptr;
  int set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_3", &set), 0);
  ASSERT_EQ(v->GetPropList(set, v->titlePropertyId, &list), 0);
  ASSERT_EQ(v->ModProp(list->getIntValue(), "Renamed"), 0);
  list->freeThis();
  ASSERT_EQ(v->DelContentsByURL(v->fileProviderId, "/m/4"), 0);
  Veltroy::DestroyInstance();
  const std::string db = "sqlite3 '" + DbPath() + "' ";
  EXPECT_EQ(Shell(db + "\"INSERT INTO title_fts(title_fts) VALUES('integrity-check');\" 2>&1"), "");
  EXPECT_EQ(Shell(db + "\"INSERT INTO prop_fts(prop_fts) VALUES('integrity-check');\" 2>&1"), "");
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) FROM title_fts WHERE title_fts MATCH 'enam';\""), "1\n");
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) FROM prop_fts WHERE prop_fts MATCH '\\\"inger 1\\\"';\""), "8\n");
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) FROM prop_fts WHERE prop_fts MATCH '\\\"3 again\\\"';\""), "1\n");
  // Exactly the non-empty values of indexed definitions are in the index.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT entry FROM props WHERE value IS NOT NULL AND info IN "
                        "(SELECT id FROM fts_infos) EXCEPT SELECT rowid FROM prop_fts)"),
            0);
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT rowid FROM prop_fts EXCEPT SELECT entry FROM props)"), 0);
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) FROM prop_fts;\""), "74\n");  // 43 artists, 31 dates
  EXPECT_EQ(Shell(db + "\"SELECT group_concat(ifnull(sort_date, '-'), ' ') FROM objects WHERE oid LIKE '1_d%';\""),
            "1999-09-09 1888-08-08 -\n");
  // Every object carries the first date of its set; a view item inside the views none (its
  // container's date order reads its object's).
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM objects o WHERE sort_date IS NOT (SELECT value FROM props "
                        "WHERE set_id = o.orid AND info = 101 ORDER BY entry LIMIT 1) AND ref IS NULL"),
            0);
  // Every table but props, which only the presenter's connections know, reads in the program.
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) > 0 FROM prop_sets; SELECT COUNT(*) > 0 FROM prop_texts;\" 2>&1"), "1\n1\n");
  EXPECT_EQ(Shell(db + ".dump 2>&1 | grep -ci -e error -e 'no such'"), "0\n");
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(sort_date) || ' ' || COUNT(ref) FROM objects;\""), "28 2\n");
  // The per-class counts equal a count of the rows.
  EXPECT_EQ(Shell(db + "\"SELECT COUNT(*) FROM (SELECT class, view, COUNT(*) AS n FROM objects GROUP BY 1, 2) g "
                       "LEFT JOIN class_counts c USING(class, view) WHERE c.n IS NOT g.n;\""),
            "0\n");
  EXPECT_EQ(Shell(db + "'PRAGMA integrity_check;'"), "ok\n");
  v = Veltroy::GetInstance();
}
