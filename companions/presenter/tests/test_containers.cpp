// The container look-ups a scan makes for every file it files into the views (a group's row by its
// id, a group by its title, a group's id by its row): answered from the rows the writer remembers,
// and always what the store holds, through deletes, renames, moves and rollbacks.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "Store.h"

namespace {

// Titles equal when they differ in ASCII case only, as a language's collation might say.
int FoldedCompare(void*, int len1, const void* text1, int len2, const void* text2) {
  const auto* a = static_cast<const char16_t*>(text1);
  const auto* b = static_cast<const char16_t*>(text2);
  const int n1 = len1 / 2, n2 = len2 / 2;
  for (int i = 0; i < n1 && i < n2; ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
  }
  return n1 == n2 ? 0 : n1 < n2 ? -1 : 1;
}

// Titles equal only when their code units are.
int ExactCompare(void*, int len1, const void* text1, int len2, const void* text2) {
  const std::u16string a(static_cast<const char16_t*>(text1), static_cast<size_t>(len1 / 2));
  const std::u16string b(static_cast<const char16_t*>(text2), static_cast<size_t>(len2 / 2));
  return a.compare(b);
}

class ContainerLookUpTest : public PresenterTest {
 protected:
  struct Group {
    std::string parent, oid, title;
  };

  int Row(const std::string& oid) {
    int row = 0;
    return v->GetORIDByOID(oid.c_str(), &row) == QLM_OK ? row : -1;
  }

  // What each look-up answers for the group, against what another connection reads in the store
  // (-1: none).
  void ExpectAnswersOfTheStore(const Group& g) {
    SCOPED_TRACE(g.parent + " / " + g.oid + " / " + g.title);
    const int64_t row = StoreNumber("SELECT IFNULL(MAX(orid), -1) FROM objects WHERE oid = ?1", g.oid.c_str());
    const int64_t parent = StoreNumber("SELECT IFNULL(MAX(orid), -1) FROM objects WHERE oid = ?1", g.parent.c_str());
    int got = 0;
    EXPECT_EQ(v->Mirst_Container_GetRIDByOID(g.oid.c_str(), &got) == QLM_OK ? got : -1, row);
    EXPECT_EQ(v->GetORIDByOID(g.oid.c_str(), &got) == QLM_OK ? got : -1, row);
    if (parent > 0) {
      const int64_t titled = StoreNumber("SELECT IFNULL(MIN(orid), -1) FROM objects WHERE kind = 0 AND parent = " +
                                             std::to_string(parent) + " AND title = ?1",
                                         g.title.c_str());
      EXPECT_EQ(
          v->Mirst_Container_GetRIDwithTitle(static_cast<int>(parent), g.title.c_str(), &got) == QLM_OK ? got : -1,
          titled);
    }
    if (row > 0) {
      char* id = nullptr;
      ASSERT_EQ(v->Mirst_Container_GetOID(static_cast<int>(row), &id), QLM_OK);
      EXPECT_STREQ(id, g.oid.c_str());
      free(id);
    }
  }
};

// Filing into a group: the view's row by its id, the group by its title, the group's id by its
// row. Asked again, as every further file of the group asks, none of them runs a statement, with or
// without a language's collation.
TEST_F(ContainerLookUpTest, FilingLooksUpItsGroupWithoutAStatement) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  for (int g = 0; g < 4; ++g) {
    const std::string id = "A_A_000" + std::to_string(g), title = "Group " + std::to_string(g);
    ASSERT_EQ(v->Mirst_Container_Create(id.c_str(), "A_A", title.c_str(), title.c_str()), 0);
  }
  Reopen();  // nothing remembered from making them
  auto find = [&](const char* title, std::string* id) {
    const int64_t before = veltroy::statementsRunByThisThread();
    int view = 0, row = 0;
    char* oid = nullptr;
    EXPECT_EQ(v->Mirst_Container_GetRIDByOID("A_A", &view), QLM_OK);
    EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(view, title, &row), QLM_OK) << title;
    EXPECT_EQ(v->Mirst_Container_GetOID(row, &oid), QLM_OK);
    *id = oid ? oid : "";
    free(oid);
    return veltroy::statementsRunByThisThread() - before;
  };
  for (bool collated : {false, true}) {
    SCOPED_TRACE(collated ? "collated" : "exact");
    v->SetLangCollateFuction(collated ? &FoldedCompare : nullptr);
    for (int g = 0; g < 4; ++g) {
      const std::string title = (collated ? "GROUP " : "Group ") + std::to_string(g);
      std::string first, again;
      EXPECT_GT(find(title.c_str(), &first), 0);
      EXPECT_EQ(find(title.c_str(), &again), 0) << title;
      EXPECT_EQ(first, "A_A_000" + std::to_string(g));
      EXPECT_EQ(again, first);
    }
  }
}

// Each change that can make a remembered row wrong, followed by the answers of every look-up for
// every group concerned against the store.
TEST_F(ContainerLookUpTest, AnswersFollowTheStore) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_L", "D", "Album", nullptr), 0);
  const std::vector<Group> groups = {{"A_A", "A_A_0000", "Jazz"},    {"A_A", "A_A_0001", "Blues"},
                                     {"A_A", "A_A_0002", "Soul"},    {"A_A", "A_A_0000", "Swing"},
                                     {"A_L", "A_A_0002", "Soul"},    {"A_A", "A_A_0002_0", "S"},
                                     {"A_A_0002", "A_A_0002_0", "S"}};
  auto expectAll = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const Group& g : groups) ExpectAnswersOfTheStore(g);
  };
  for (bool collated : {false, true}) {
    SCOPED_TRACE(collated ? "collated" : "exact");
    v->SetLangCollateFuction(collated ? &FoldedCompare : nullptr);
    ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Jazz", "Jazz"), 0);
    ASSERT_EQ(v->Mirst_Container_Create("A_A_0001", "A_A", "Blues", "Blues"), 0);
    expectAll("made");
    // The newest row goes and its number is given to the next row made, under another id and title.
    const int blues = Row("A_A_0001");
    ASSERT_EQ(v->Mirst_Container_DelByRID(blues), 0);
    expectAll("deleted");
    ASSERT_EQ(v->Mirst_Container_Create("A_A_0002", "A_A", "Soul", "Soul"), 0);
    EXPECT_EQ(Row("A_A_0002"), blues) << "SQLite numbers a row after the highest that exists";
    expectAll("its row number taken again");
    // Removed and made again with the same id and title.
    ASSERT_EQ(v->Mirst_Container_DelByRID(Row("A_A_0000")), 0);
    expectAll("removed");
    ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Jazz", "Jazz"), 0);
    expectAll("made again");
    // Renamed.
    Property title(v->titlePropertyId, "Swing", -1, nullptr, 0);
    ASSERT_EQ(v->AddNewProperty(&title, Row("A_A_0000")), 0);
    expectAll("renamed");
    // Moved to another view, with a group below it.
    ASSERT_EQ(v->Mirst_Container_Create("A_A_0002_0", "A_A_0002", "S", "S"), 0);
    expectAll("a group below");
    ASSERT_EQ(v->SetParentObject(Row("A_A_0002"), Row("A_L")), 0);
    expectAll("moved");
    // A group deleted with the subtree of its parent.
    ASSERT_EQ(v->DelObjByORID(Row("A_A_0002")), 0);
    EXPECT_EQ(Row("A_A_0002_0"), -1);
    expectAll("subtree deleted");
    ASSERT_EQ(v->DelObjByORID(Row("A_A_0000")), 0);
    expectAll("cleared");
    Reopen();
    expectAll("reopened");
  }
}

// A group found by a title under one language's collation is not found by it under another that
// tells the titles apart, nor without a collation.
TEST_F(ContainerLookUpTest, AnotherCollationForgetsWhatTheLastOneFound) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Jazz", "Jazz"), 0);
  const int view = Row("A_A");
  for (QLMCollateFunc next : {&ExactCompare, static_cast<QLMCollateFunc>(nullptr)}) {
    v->SetLangCollateFuction(&FoldedCompare);
    int row = 0;
    ASSERT_EQ(v->Mirst_Container_GetRIDwithTitle(view, "JAZZ", &row), QLM_OK);
    EXPECT_EQ(row, Row("A_A_0000"));
    v->SetLangCollateFuction(next);
    EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(view, "JAZZ", &row), QLM_NOT_FOUND) << (next ? "exact" : "none");
    EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(view, "Jazz", &row), QLM_OK);
  }
}

// Containers made in a write transaction that is rolled back are forgotten with it, their rows
// among them, also when the statement that ends the transaction runs in no savepoint of its own (a
// scan files into a view inside its transaction with one statement).
TEST_F(ContainerLookUpTest, RollbackForgetsTheContainersMadeInIt) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_m", "1", "m", "object.container", 0), 0);
  // A view item that ends its whole transaction, as a full disk would.
  ASSERT_TRUE(
      WhileClosed("CREATE TRIGGER doom BEFORE INSERT ON view_items WHEN new.title = 'Doomed' BEGIN "
                  "SELECT RAISE(ROLLBACK, 'doomed'); END"));
  const int view = Row("A_A");
  ASSERT_GT(view, 0);
  ASSERT_EQ(v->BeginWrite(), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Kept", "Kept"), 0);
  const int item = AddItem("1_m_0", "1_m", "Doomed", "object.item.audioItem", "/m/0");
  ASSERT_GT(item, 0);
  int row = 0, found = 0;
  ASSERT_EQ(v->Mirst_Container_GetRIDByOID("A_A_0000", &row), 0);
  ASSERT_EQ(v->Mirst_Container_GetRIDwithTitle(view, "Kept", &found), 0);
  EXPECT_EQ(found, row);
  const std::string filed = "A_A_0000_" + std::to_string(item);
  EXPECT_NE(v->Mirst_Item_UpdateCategory(filed.c_str(), nullptr, "A_A_0000", "Kept"), 0);
  EXPECT_EQ(v->Mirst_Container_GetRIDByOID("A_A_0000", &found), QLM_NOT_FOUND);
  EXPECT_EQ(v->GetORIDByOID("A_A_0000", &found), QLM_NOT_FOUND);
  EXPECT_EQ(v->Mirst_Container_GetRIDwithTitle(view, "Kept", &found), QLM_NOT_FOUND);
  char* id = nullptr;
  EXPECT_EQ(v->Mirst_Container_GetOID(row, &id), QLM_NOT_FOUND);
  free(id);
  v->EndWrite();
  ExpectAnswersOfTheStore({"A_A", "A_A_0000", "Kept"});
  // The same id made again gets a row of its own.
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Kept", "Kept"), 0);
  ExpectAnswersOfTheStore({"A_A", "A_A_0000", "Kept"});
}

// A library of more groups than are remembered (100,000 albums) keeps only the last ones made or
// read: an older one costs the statement again, and every answer stays right.
TEST_F(ContainerLookUpTest, RememberedRowsAreBounded) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_L", "D", "Album", nullptr), 0);
  const int groups = static_cast<int>(veltroy::VeltroyStore::kMaxContainerRows) + 10;
  auto id = [](int g) { return "A_L_" + std::to_string(g); };
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int g = 0; g < groups; ++g) ASSERT_EQ(v->Mirst_Container_Create(id(g).c_str(), "A_L", "x", "x"), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  auto lookUp = [&](int g, int* row) {
    const int64_t before = veltroy::statementsRunByThisThread();
    EXPECT_EQ(v->Mirst_Container_GetRIDByOID(id(g).c_str(), row), QLM_OK) << g;
    return veltroy::statementsRunByThisThread() - before;
  };
  int first = 0, last = 0;
  EXPECT_EQ(lookUp(groups - 1, &last), 0) << "made last: remembered";
  EXPECT_EQ(lookUp(0, &first), 1) << "made first: forgotten";
  EXPECT_EQ(lookUp(0, &first), 0) << "read again: remembered";
  EXPECT_EQ(first, Row(id(0)));
  EXPECT_EQ(last, Row(id(groups - 1)));
  ExpectAnswersOfTheStore({"A_L", id(0), "x"});
  ExpectAnswersOfTheStore({"A_L", id(groups / 2), "x"});
}

// The remembered rows are the writer's, kept under the store lock: another thread's look-ups
// while groups are made, found and deleted see a group whole or not at all.
TEST_F(ContainerLookUpTest, LookUpsFromAnotherThreadWhileGroupsComeAndGo) {
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D", "Artist", nullptr), 0);
  const int view = Row("A_A");
  auto id = [](int g) { return "A_A_000" + std::to_string(g); };
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      for (int g = 0; g < 5; ++g) {
        int row = 0;
        if (v->Mirst_Container_GetRIDwithTitle(view, ("T" + std::to_string(g)).c_str(), &row) != QLM_OK) continue;
        char* oid = nullptr;
        if (v->Mirst_Container_GetOID(row, &oid) == QLM_OK) {
          EXPECT_EQ(std::string(oid).compare(0, 4, "A_A_"), 0) << oid;
        }
        free(oid);
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    for (int g = 0; g < 5; ++g)
      ASSERT_EQ(v->Mirst_Container_Create(id(g).c_str(), "A_A", ("T" + std::to_string(g)).c_str(), "x"), 0);
    for (int g = 0; g < 5; ++g) {
      int row = 0;
      ASSERT_EQ(v->Mirst_Container_GetRIDwithTitle(view, ("T" + std::to_string(g)).c_str(), &row), QLM_OK);
      ASSERT_EQ(row, Row(id(g)));
      ASSERT_EQ(v->Mirst_Container_DelByRID(row), QLM_OK);
    }
  }
  done = true;
  other.join();
  for (int g = 0; g < 5; ++g) ExpectAnswersOfTheStore({"A_A", id(g), "T" + std::to_string(g)});
}

}  // namespace
