// ContentDirectory SearchCriteria and SortCriteria, turned into SQL over the objects table
// (alias o) with bound values. The parser does no I/O: property names are resolved through a
// callback so that it can be tested and fuzzed on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace veltroy {

// How one property name is reached in SQL.
struct PropRef {
  enum Kind { Column, Props, Unknown } kind = Unknown;
  std::string column;        // Column: SQL expression over o
  std::vector<int> infoIds;  // Props: property-info ids held in the props table
  bool numeric = false;      // compare and sort as numbers
  // Substring search through a trigram index: Column, the FTS table over the column keyed by
  // object row ("title_fts"); Props, true when every id is held in prop_fts.
  std::string ftsTable;
  bool propFts = false;
  // Column: the FTS table holds no view items; one matches when the object it shows does.
  bool viaRef = false;
  // With a trigram index: the rows it does not hold yet, compared one by one beside it (none when
  // the index holds them all), as "FROM ... WHERE ..." texts, each reached through an index:
  // Column, objects as b, whose value is unindexedColumn; Props, props entries as pp.
  std::vector<std::string> unindexed;
  std::string unindexedColumn;
  // A column over o that holds the property's first value in an indexed form, used to sort by it.
  std::string sortColumn;
  // sortColumn is an expression no index holds (it has no reverse read from an index).
  bool sortUnindexed = false;
};
using PropResolver = std::function<PropRef(const std::string& name)>;

struct SqlPart {
  std::string sql;
  std::vector<std::string> binds;  // in the order of the '?' in sql
  // The whole criteria is one test of the class column (o.class): `=` or `derivedfrom`, whose
  // matches the store can count from its per-class counts.
  bool classOnly = false;
  // Some test reads a substring index: each evaluation pays for its whole match list.
  bool substringIndex = false;
};

// 0 with a boolean SQL condition (also for "*"), 708 when the text is no valid criteria.
int buildSearchSql(const char* criteria, const PropResolver& resolve, SqlPart& out);

// 0 with ORDER BY terms with the row-id tie-break (empty for no sort); 709 for a bad or unknown property. When the
// order is one term read from an index, `reversed` receives its exact reverse, else it is cleared.
int buildSortSql(const char* sort, const PropResolver& resolve, std::string& out, std::string* reversed = nullptr);

// SQL expression that reads a props value of the object (for sorting and grouping).
std::string propValueExpr(const std::vector<int>& ids, bool numeric);

}  // namespace veltroy
