// Property records: their format, the props table that reads them, and the writers' effects.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "PropRecords.h"
#include "Store.h"

// The test programs of the inner workings read the props table on their own connections too.
[[maybe_unused]] static const bool kPropsTableKnown = (PropsTableHook() = veltroy::addPropsTable, true);

using veltroy::PropRecordWriter;
using veltroy::PropRow;

namespace {
constexpr int kNull = PropRecordWriter::kValueNull, kText = PropRecordWriter::kValueText,
              kKey = PropRecordWriter::kValueKey;

bool operator==(const PropRow& a, const PropRow& b) {
  return a.entry == b.entry && a.info == b.info && a.parent == b.parent && a.attr == b.attr && a.res == b.res &&
         a.kind == b.kind && a.value == b.value;
}
}  // namespace

// Every kind of row a record holds comes back as written: entries in runs and with gaps, each way a
// parent is kept (none, the row before, the row before's parent, given, also above the entry or
// negative), resources and flags of any sign, values NULL, empty, with NUL bytes, long, and keys.
TEST(PropRecordTest, RowsComeBackAsWritten) {
  const std::string nul("a\0b", 3), longText(70000, 'x');
  const std::vector<std::vector<PropRow>> records = {
      {},
      {{1, 2, 0, 0, -1, kText, "t"}},
      {{255000, 2, 0, 0, -1, kText, "Song"},
       {255001, 3, 0, 0, -1, kKey, std::string("\x01", 1)},
       {255002, 4, 0, 0, 7, kNull, ""},
       {255003, 804, 255002, 1, -1, kKey, std::string("\x01\x00", 2)},
       {255004, 805, 255002, 1, -1, kText, "4096"},
       {255005, 806, 255002, 1, -1, kText, "0:03:00.000"},
       {255006, 4, 0, 0, 0, kNull, ""},
       {255007, 805, 255006, 0, -1, kText, ""},
       {255100, 101, 255005, -3, 123456789, kText, nul},
       {255101, 105, 0, 0, -2, kText, longText},
       {255102, 105, 255300, 0, -1, kNull, ""},
       {255103, 105, -5, INT64_MIN, INT64_MAX, kText, "edge"},
       {255104, 105, INT64_MIN, 0, -1, kText, "far below"},
       {255105, 105, INT64_MAX, 0, -1, kText, "far above"},
       {INT64_MAX, 7, 0, 0, -1, kText, "last"}},
      // Texts of digits and "-:.T x" are kept in half their bytes: any length, odd or even.
      {{9, 101, 0, 0, -1, kText, "2026-12-18T06:57:32"},
       {10, 806, 0, 1, 4, kText, "0:03:00.000"},
       {11, 803, 0, 1, 4, kText, "1920x1080"},
       {12, 805, 0, 1, 4, kText, "12"},
       {13, 805, 0, 1, 4, kText, "7"},
       {14, 2, 0, 0, -1, kText, " - :. T x 0123456789"},
       {15, 2, 0, 0, -1, kText, "2026-12-18Z"},
       {16, 2, 0, 0, -1, kText, "12\n"},
       {17, 2, 0, 0, -1, kText, "X"},
       {18, 2, 0, 1, -1, kKey, "12"}},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string record = veltroy::encodePropRows(records[i]);
    std::vector<PropRow> back;
    ASSERT_TRUE(veltroy::decodePropRows(record.data(), record.size(), &back));
    ASSERT_EQ(back.size(), records[i].size());
    for (size_t k = 0; k < back.size(); ++k) EXPECT_TRUE(back[k] == records[i][k]) << k;
    // Cut anywhere, a record reads as far as its whole rows go and is malformed past them; no read
    // leaves the record (the sanitizers watch).
    for (size_t cut = 0; cut < record.size(); cut += cut < 200 ? 1 : 997) {
      const std::string part = record.substr(0, cut);
      std::vector<PropRow> rows;
      if (veltroy::decodePropRows(part.data(), part.size(), &rows)) {
        ASSERT_LT(rows.size(), records[i].size());
        EXPECT_EQ(veltroy::encodePropRows(rows), part) << cut;
      }
    }
  }
  // A row of a resource's attributes costs its flags, property id and value.
  const std::string attrs = veltroy::encodePropRows({{10, 4, 0, 0, 3, kNull, ""}, {11, 805, 10, 0, -1, kText, "4096"}});
  EXPECT_EQ(attrs.size(), 1 + 1 + 1 + 1 + (1 + 2 + 1 + 2));
  EXPECT_EQ(veltroy::encodePropRows({{9, 101, 0, 0, -1, kText, "2026-12-18T06:57:32"}}).size(), 1 + 1 + 1 + 1 + 10);
}

// A value written in place gives the record that all its rows written anew give, whatever the
// kinds before and after (a digit text to a longer or shorter one, a key, NULL, other text).
TEST(PropRecordTest, ValuesReplacedInPlaceAreThoseWrittenAnew) {
  const std::vector<PropRow> rows = {{100, 2, 0, 0, -1, kText, "title"},
                                     {101, 4, 0, 0, 3, kNull, ""},
                                     {102, 804, 101, 1, -1, kKey, std::string("\x02", 1)},
                                     {103, 805, 101, 1, -1, kText, "4096"},
                                     {110, 101, 0, 0, -1, kText, "2026-12-18"}};
  const std::vector<std::pair<int, std::string>> values = {
      {kText, "2027-01-01T00:00:00"}, {kText, "1"}, {kText, "x y"}, {kText, ""}, {kKey, "\x07"}, {kNull, ""}};
  for (size_t at = 0; at < rows.size(); ++at)
    for (const auto& [kind, value] : values) {
      SCOPED_TRACE(std::to_string(at) + " " + value);
      std::string record = veltroy::encodePropRows(rows);
      veltroy::PropRowView found{};
      const bool byEntry = at % 2 == 0;
      ASSERT_TRUE(veltroy::replacePropValue(&record, byEntry ? rows[at].entry : 0, rows[at].info, kind, value.data(),
                                            value.size(), &found));
      EXPECT_EQ(found.entry, rows[at].entry);
      EXPECT_EQ(found.parent, rows[at].parent);
      std::vector<PropRow> edited = rows;
      edited[at].kind = kind;
      edited[at].value = value;
      EXPECT_EQ(record, veltroy::encodePropRows(edited));
    }
  std::string record = veltroy::encodePropRows(rows);
  veltroy::PropRowView found{};
  ASSERT_TRUE(veltroy::replacePropValue(&record, 105, 0, kText, "v", 1, &found));
  EXPECT_EQ(found.entry, 0);
  EXPECT_EQ(record, veltroy::encodePropRows(rows));
}

// Rows added after a stored record (a property added to an object) give the record that all its
// rows written at once give; a damaged record is not gone on with.
TEST(PropRecordTest, RowsAddedAfterAStoredRecordAreThoseWrittenAtOnce) {
  const std::vector<PropRow> rows = {{100, 2, 0, 0, -1, kText, "title"},
                                     {101, 4, 0, 0, 3, kNull, ""},
                                     {102, 804, 101, 1, -1, kKey, std::string("\x02", 1)},
                                     {103, 805, 101, 1, -1, kText, "4096"},
                                     {110, 101, 0, 0, -1, kText, "2026-12-18"},
                                     {111, 105, 110, 0, -1, kText, "below"},
                                     {112, 105, 110, 0, -1, kNull, ""}};
  for (size_t cut = 0; cut <= rows.size(); ++cut) {
    SCOPED_TRACE(cut);
    PropRecordWriter w;
    ASSERT_TRUE(w.resume(veltroy::encodePropRows({rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut)})));
    EXPECT_EQ(w.lastEntry(), cut ? rows[cut - 1].entry : INT64_MIN);
    for (size_t k = cut; k < rows.size(); ++k)
      w.add(rows[k].entry, rows[k].info, rows[k].parent, rows[k].attr, rows[k].res, rows[k].kind, rows[k].value.data(),
            rows[k].value.size());
    EXPECT_EQ(w.take(), veltroy::encodePropRows(rows));
  }
  PropRecordWriter w;
  EXPECT_FALSE(w.resume(std::string("\x80", 1)));
}

// Bytes that are no record (a damaged file) fail the statement that reads them, not the process.
TEST(PropRecordTest, MalformedRecordsFailTheirReader) {
  const std::vector<std::string> bad = {std::string("\x80", 1),                // a next entry first
                                        std::string("\x00\x01", 2),            // no property id
                                        std::string("\x0c\x05\x03\x12", 4),    // digits past the end
                                        std::string("\x04\x05\x02\x09x", 5)};  // value longer than the record
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  veltroy::addPropsTable(db);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE prop_sets(set_id INTEGER PRIMARY KEY, rows BLOB NOT NULL); CREATE TABLE "
                         "prop_texts(key BLOB PRIMARY KEY, value TEXT NOT NULL UNIQUE) WITHOUT ROWID",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<PropRow> rows;
    EXPECT_FALSE(veltroy::decodePropRows(bad[i].data(), bad[i].size(), &rows));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO prop_sets VALUES(1, ?)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, bad[i].data(), static_cast<int>(bad[i].size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    for (const char* sql : {"SELECT * FROM props WHERE set_id = 1", "SELECT * FROM props"}) {
      ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
      int rc = SQLITE_ROW;
      for (int n = 0; rc == SQLITE_ROW && n < 10; ++n) rc = sqlite3_step(st);
      EXPECT_EQ(sqlite3_finalize(st), SQLITE_CORRUPT) << sql;
    }
  }
  sqlite3_close(db);
}

// The props table answers every form of statement as a table of the same rows and column types
// would: look-ups by set (also as text, or a set of them), by entry, joins, ranges, orders it
// keeps and orders it leaves to SQLite.
TEST_F(PresenterTest, PropsTableAnswersAsATableOfItsRows) {
  const int artist = AddArtistProperty();
  ASSERT_GT(artist, 0);
  std::vector<int> sets;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "1_p" + std::to_string(i);
    ASSERT_GT(AddItem(id.c_str(), "1", ("tune " + std::to_string(i)).c_str(), "object.item.audioItem",
                      ("/p/" + std::to_string(i) + ".mp3").c_str()),
              0);
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(id.c_str(), &set), 0);
    sets.push_back(set);
  }
  // Later objects first: entries of one set come between those of others.
  for (int i = 5; i >= 0; --i)
    ASSERT_GT(v->UpdateObject(("1_p" + std::to_string(i)).c_str(), nullptr,
                              ("<upnp:artist>Singer " + std::to_string(i % 2) + "</upnp:artist>").c_str()),
              0);
  Veltroy::DestroyInstance();
  sqlite3* db = nullptr;
  ASSERT_EQ(OpenStoreFile(DbPath(), &db, SQLITE_OPEN_READONLY), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TEMP TABLE t(set_id INT, entry INT, info INT, parent INT, attr INT, res INT, "
                         "value TEXT); INSERT INTO t SELECT * FROM props",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  const std::string s1 = std::to_string(sets[1]), s4 = std::to_string(sets[4]);
  int64_t entry = 0;
  {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT MAX(entry) - 2 FROM t WHERE set_id = " + s4).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    entry = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  const std::string e = std::to_string(entry);
  const std::vector<std::string> queries = {
      "SELECT * FROM X WHERE set_id = " + s4 + " ORDER BY entry",
      "SELECT * FROM X WHERE set_id = '" + s4 + "' ORDER BY entry",
      "SELECT * FROM X WHERE set_id = " + s4 + " ORDER BY entry DESC",
      "SELECT * FROM X WHERE set_id = " + s4 + " AND entry = " + e,
      "SELECT * FROM X WHERE set_id = " + s4 + " AND entry = '" + e + "'",
      "SELECT * FROM X WHERE set_id = " + s4 + ".0 AND entry = " + e + ".0",
      "SELECT * FROM X WHERE set_id = " + s4 + ".5",
      "SELECT * FROM X WHERE set_id = 'x' OR set_id = NULL",
      "SELECT * FROM X WHERE set_id IN (" + s4 + ", " + s1 + ") ORDER BY set_id, entry",
      "SELECT * FROM X WHERE set_id IN (" + s4 + ", " + s1 + ") ORDER BY entry",
      "SELECT * FROM X WHERE set_id IN (" + s4 + ", " + s1 + ") ORDER BY set_id DESC, entry",
      "SELECT * FROM X WHERE set_id IN (" + s4 + ", " + s4 + ", 'x', " + s1 + ") AND entry = " + e,
      "SELECT * FROM X WHERE set_id IN (SELECT value FROM json_each('[" + s4 + ", " + s1 +
          ", 99999]')) ORDER BY "
          "set_id, entry",
      "SELECT * FROM X WHERE set_id IN () ORDER BY set_id, entry",
      "SELECT * FROM X ORDER BY set_id, entry",
      "SELECT * FROM X ORDER BY entry DESC",
      "SELECT * FROM X WHERE entry >= " + e + " ORDER BY entry",
      "SELECT * FROM X WHERE entry = " + e,
      "SELECT a.* FROM X e JOIN X a ON a.parent = e.entry AND a.set_id = e.set_id WHERE e.set_id = " + s1 +
          " AND e.info = 4 ORDER BY e.entry, a.entry",
      "SELECT o.orid, p.entry, p.value FROM objects o LEFT JOIN X p ON p.set_id = o.orid ORDER BY o.orid, p.entry",
      "SELECT value, COUNT(*) FROM X WHERE info = " + std::to_string(artist) + " GROUP BY value ORDER BY value",
      "SELECT COUNT(DISTINCT value), COUNT(*), SUM(res = -1), SUM(attr) FROM X WHERE value IS NOT NULL",
      "SELECT * FROM X WHERE value = 'Singer 1' AND set_id > " + s1 + " ORDER BY set_id, entry",
      "SELECT (SELECT value FROM X WHERE set_id = o.orid AND info IN (2, 3) ORDER BY entry LIMIT 1) FROM objects o "
      "ORDER BY orid",
  };
  auto run = [&](std::string sql, const char* table) {
    for (size_t at; (at = sql.find(" X ")) != std::string::npos;) sql.replace(at + 1, 1, table);
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("(failed) ") + sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        out += std::to_string(sqlite3_column_type(st, c)) + ":";
        const unsigned char* t = sqlite3_column_text(st, c);
        out.append(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  };
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    const std::string want = run(sql, "t");
    EXPECT_EQ(run(sql, "props"), want);
    EXPECT_EQ(want.find("(failed)"), std::string::npos);
  }
  EXPECT_NE(run(queries[0], "props"), "");
  sqlite3_close(db);
  v = Veltroy::GetInstance();
}

namespace {
// A value of the store read on a connection of its own, as after a restart: "-" when none.
std::string Committed(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string text = "-";
  if (OpenStoreFile(path, &db, SQLITE_OPEN_READONLY) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0))
    text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return text;
}
}  // namespace

// An edited value, a deleted entry (and the entries below it), a property dropped from every object
// and a deleted object are what another connection reads at once, and what the store reads after a
// restart; the search index follows each.
TEST_F(PresenterTest, EditedRecordsReadRightElsewhereAndAfterARestart) {
  const int artist = AddArtistProperty();
  ASSERT_GT(artist, 0);
  const std::string a = std::to_string(artist);
  std::vector<int> sets;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "1_e" + std::to_string(i);
    ASSERT_GT(AddItem(id.c_str(), "1", ("edit " + std::to_string(i)).c_str(), "object.item.audioItem",
                      ("/e/" + std::to_string(i) + ".mp3").c_str()),
              0);
    ASSERT_GT(v->UpdateObject(id.c_str(), nullptr,
                              ("<upnp:artist>Alfa " + std::to_string(i) + "</upnp:artist>,<upnp:artist>Bravo " +
                               std::to_string(i) + "</upnp:artist>")
                                  .c_str()),
              0);
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(id.c_str(), &set), 0);
    sets.push_back(set);
  }
  const std::string s0 = std::to_string(sets[0]), s1 = std::to_string(sets[1]), s2 = std::to_string(sets[2]);
  Reopen();  // the values indexed
  auto artists = [&](const std::string& set) {
    return Committed(DbPath(), "SELECT group_concat(value, ',') FROM (SELECT value FROM props WHERE set_id = " + set +
                                   " AND info = " + a + " ORDER BY entry)");
  };
  ASSERT_EQ(artists(s0), "Alfa 0,Bravo 0");
  // Edited.
  ASSERT_EQ(v->ModProp(EntryOf("1_e0", artist), "Charlie 0"), 0);
  // Deleted, with a value below it.
  const int resEntry = EntryOf("1_e1", v->resPropertyId);
  ASSERT_GT(resEntry, 0);
  const std::string belowRes =
      "SELECT COUNT(*) FROM props WHERE set_id = " + s1 + " AND parent = " + std::to_string(resEntry);
  const std::string resAttrs = Committed(DbPath(), belowRes);
  ASSERT_NE(resAttrs, "0");
  ASSERT_GT(v->UpdateObject("1_e1", "<upnp:artist>Bravo 1</upnp:artist>", nullptr), 0);
  // A whole object.
  ASSERT_EQ(v->DelContentsByURL(v->fileProviderId, "/e/2.mp3"), 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after a restart" : "at once");
    EXPECT_EQ(artists(s0), "Charlie 0,Bravo 0");
    EXPECT_EQ(artists(s1), "Alfa 1");
    EXPECT_EQ(Committed(DbPath(), "SELECT COUNT(*) FROM props WHERE set_id = " + s2), "0");
    EXPECT_EQ(Committed(DbPath(), "SELECT COUNT(*) FROM prop_sets WHERE set_id = " + s2), "0");
    EXPECT_EQ(Committed(DbPath(), belowRes), resAttrs);
    char* got = nullptr;
    ASSERT_EQ(v->GetPropValue(sets[0], artist, &got, nullptr), 0);
    EXPECT_STREQ(got, "Charlie 0");
    free(got);
    for (const auto& [crit, n] : std::vector<std::pair<std::string, int>>{{"charlie 0", 1},
                                                                          {"alfa 0", 0},
                                                                          {"bravo 0", 1},
                                                                          {"bravo 1", 0},
                                                                          {"alfa 1", 1},
                                                                          {"alfa 2", 0},
                                                                          {"bravo 2", 0}}) {
      SCOPED_TRACE(crit);
      EXPECT_EQ(SearchMatches(("upnp:artist contains \"" + crit + "\"").c_str()), n);
    }
    Reopen();
  }
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT rowid FROM prop_fts EXCEPT SELECT entry FROM props)"), 0);
  // A property dropped from every object: its rows and the rows below a dropped row go.
  ASSERT_EQ(v->DelPropertyByPropertyInfoID(v->resPropertyId), 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "dropped, after a restart" : "dropped, at once");
    EXPECT_EQ(Committed(DbPath(), "SELECT COUNT(*) FROM props WHERE info IN (4, 804, 805, 806)"), "0");
    EXPECT_EQ(Committed(DbPath(), "SELECT group_concat(info) FROM (SELECT info FROM props WHERE set_id = " + s1 +
                                      " ORDER BY entry)"),
              "2,3," + a);
    EXPECT_EQ(SearchMatches("upnp:artist contains \"bravo 0\""), 1);
    Reopen();
  }
}
