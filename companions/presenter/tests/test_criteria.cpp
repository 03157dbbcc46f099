// The SearchCriteria and SortCriteria parser on its own: random and hostile input never crashes
// and is either accepted or refused with 708 / 709.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Criteria.h"

namespace {
// Covers both ways a property can be stored, a column and property rows found by info id. Other
// names, such as the piece "nosuch", get a PropRef left as constructed.
veltroy::PropRef Resolve(const std::string& n) {
  veltroy::PropRef r;
  if (n == "dc:title") {
    r.kind = veltroy::PropRef::Column;
    r.column = "o.title";
  } else if (n == "upnp:artist") {
    r.kind = veltroy::PropRef::Props;
    r.infoIds = {105};
  }
  return r;
}
}  // namespace

TEST(PresenterCriteria, RandomInputIsAcceptedOrRefusedCleanly) {
  const char* pieces[] = {"dc:title", "upnp:artist", "=",     "!=",         "<", ">=", "contains", "derivedfrom",
                          "exists",   "true",        "\"x\"", "\"a\\\"b\"", "(", ")",  "and",      "or",
                          "*",        "\"",          "\\",    " ",          ",", "+",  "-",        "nosuch"};
  // The fixed seed makes each run build the same 20,000 strings, so a failure repeats.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Gives 0 to 11 pieces, so the empty string is tried too.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      // Without the space neighbours fuse: "<" and "=" become "<=".
      if (rng() % 2) s += ' ';
    }
    veltroy::SqlPart part;
    int rc = veltroy::buildSearchSql(s.c_str(), Resolve, part);
    ASSERT_TRUE(rc == 0 || rc == 708) << s;
    if (rc == 0) {
      size_t marks = 0;
      // No piece contains a '?', so each one counted was written by the builder.
      for (char c : part.sql) marks += c == '?';
      EXPECT_EQ(marks, part.binds.size()) << s;  // every value is bound, none inlined
    }
    std::string order;
    rc = veltroy::buildSortSql(s.c_str(), Resolve, order);
    ASSERT_TRUE(rc == 0 || rc == 709) << s;
  }
  // The parentheses are never closed, so the text is invalid at any depth.
  std::string deep(100000, '(');
  veltroy::SqlPart part;
  EXPECT_EQ(veltroy::buildSearchSql(deep.c_str(), Resolve, part), 708);  // bounded recursion
}
