#include "Criteria.h"

#include <cctype>
#include <cstring>

#include "Text.h"

namespace veltroy {
namespace {

struct Tok {
  enum T { Word, Quoted, LParen, RParen, Op, End } type;
  std::string text;
};

// Splits criteria into words, quoted values (\" and \\ unescaped), parentheses and the
// relational operators; false on an unterminated quote or a stray escape.
bool tokenize(const char* s, std::vector<Tok>& out) {
  size_t i = 0, n = strlen(s);
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isspace(c)) {
      ++i;
      continue;
    }
    if (c == '(') {
      out.push_back({Tok::LParen, "("});
      ++i;
      continue;
    }
    if (c == ')') {
      out.push_back({Tok::RParen, ")"});
      ++i;
      continue;
    }
    if (c == '"') {
      std::string v;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = s[i];
        if (d == '\\') {
          if (i + 1 >= n || (s[i + 1] != '"' && s[i + 1] != '\\')) return false;
          v.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        v.push_back(d);
        ++i;
      }
      if (!closed) return false;
      out.push_back({Tok::Quoted, v});
      continue;
    }
    if (c == '=' || c == '!' || c == '<' || c == '>') {
      std::string op(1, static_cast<char>(c));
      if (i + 1 < n && s[i + 1] == '=') op.push_back('=');
      if (op == "!") return false;
      out.push_back({Tok::Op, op});
      i += op.size();
      continue;
    }
    size_t j = i;
    while (j < n && !isspace(static_cast<unsigned char>(s[j])) && !strchr("()\"=!<>", s[j])) ++j;
    out.push_back({Tok::Word, std::string(s + i, j - i)});
    i = j;
  }
  out.push_back({Tok::End, ""});
  return true;
}

bool keyword(const Tok& t, const char* k) {
  if (t.type != Tok::Word || t.text.size() != strlen(k)) return false;
  for (size_t i = 0; i < t.text.size(); ++i)
    if (tolower(static_cast<unsigned char>(t.text[i])) != tolower(static_cast<unsigned char>(k[i]))) return false;
  return true;
}

std::string likeEscape(const std::string& v) {
  std::string r;
  for (char c : v) {
    if (c == '%' || c == '_' || c == '\\') r.push_back('\\');
    r.push_back(c);
  }
  return r;
}

// substr() counts characters.
size_t codeUnits(const std::string& v) {
  size_t n = 0;
  for (unsigned char c : v)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

size_t codepoints(const std::string& v) {
  size_t n = 0;
  for (unsigned char c : v)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The value as one FTS5 phrase: quoted, inner quotes doubled, so that no character of it is
// read as query syntax.
std::string ftsPhrase(const std::string& v) {
  std::string r = "\"";
  for (char c : v) {
    if (c == '"') r.push_back('"');
    r.push_back(c);
  }
  return r + "\"";
}

class Parser {
 public:
  Parser(std::vector<Tok>& t, const PropResolver& r, SqlPart& o) : toks(t), resolve(r), out(o) {}

  bool run() {
    if (toks.size() == 2 && toks[0].type == Tok::Word && toks[0].text == "*") {
      out.sql = "1";
      return true;
    }
    std::string e;
    if (!orExp(e) || toks[pos].type != Tok::End) return false;
    out.sql = e;
    out.classOnly = terms == 1 && classTest;
    return true;
  }

 private:
  // Chains are joined flat ("(a OR b OR c)"), so that the SQL grows with the criteria's length and
  // its nesting stays that of the criteria's parentheses.
  bool orExp(std::string& e) {
    if (!andExp(e)) return false;
    if (!keyword(toks[pos], "or")) return true;
    std::string chain = "(" + e;
    while (keyword(toks[pos], "or")) {
      ++pos;
      std::string r;
      if (!andExp(r)) return false;
      chain += " OR " + r;
    }
    e = chain + ")";
    return true;
  }
  bool andExp(std::string& e) {
    if (!primary(e)) return false;
    if (!keyword(toks[pos], "and")) return true;
    std::string chain = "(" + e;
    while (keyword(toks[pos], "and")) {
      ++pos;
      std::string r;
      if (!primary(r)) return false;
      chain += " AND " + r;
    }
    e = chain + ")";
    return true;
  }
  bool primary(std::string& e) {
    // Limits that keep the SQL inside what SQLite parses (its parser stack and expression depth):
    // beyond them the criteria are refused with 708 like any other bad criteria.
    if (++depth > kMaxDepth) return false;
    bool ok;
    if (toks[pos].type == Tok::LParen) {
      ++pos;
      ok = orExp(e) && toks[pos].type == Tok::RParen;
      if (ok) ++pos;
    } else {
      ok = ++terms <= kMaxTerms && relExp(e);
    }
    --depth;
    return ok;
  }

  // Condition on one value expression X ('?' placeholders pushed to binds in order).
  std::string valueCond(const std::string& x, const std::string& op, const std::string& v, bool numeric) {
    auto& b = out.binds;
    if (op == "=" || op == "!=") {
      b.push_back(v);
      return numeric ? "CAST(" + x + " AS REAL) = CAST(? AS REAL)" : x + " = ? COLLATE NOCASE";
    }
    if (op == "contains" || op == "doesNotContain") {
      b.push_back(likeEscape(v));
      return x + " LIKE '%' || ? || '%' ESCAPE '\\'";
    }
    if (op == "derivedfrom") {
      // "object.item." names the class itself, as "object.item" does.
      std::string base = v;
      while (!base.empty() && base.back() == '.') base.pop_back();
      b.push_back(base);
      b.push_back(base);
      b.push_back(base);
      b.push_back(std::to_string(codeUnits(base) + 1));
      // The class itself or a name below it ("v.…"): one range [v, v"/") of an index on the class,
      // narrowed to the two that qualify.
      return "(" + x + " >= ? COLLATE NOCASE AND " + x + " < ? || '/' COLLATE NOCASE AND (" + x +
             " = ? COLLATE NOCASE OR substr(" + x + ", ?, 1) = '.'))";
    }
    b.push_back(v);
    if (numeric) return "CAST(" + x + " AS REAL) " + op + " CAST(? AS REAL)";
    return x + " " + op + " ?";
  }

  bool relExp(std::string& e) {
    const Tok& p = toks[pos];
    if (p.type != Tok::Word) return false;
    PropRef ref = resolve(p.text);
    if (ref.kind == PropRef::Unknown) return false;
    ++pos;
    const Tok& o = toks[pos];
    std::string op;
    if (o.type == Tok::Op) {
      op = o.text;
    } else if (keyword(o, "contains")) {
      op = "contains";
    } else if (keyword(o, "doesNotContain")) {
      op = "doesNotContain";
    } else if (keyword(o, "derivedfrom")) {
      op = "derivedfrom";
    } else if (keyword(o, "exists")) {
      op = "exists";
    } else {
      return false;
    }
    ++pos;
    const Tok& val = toks[pos];
    std::string set = "pp.set_id = COALESCE(o.ref, o.orid)";
    std::string ids;
    for (size_t i = 0; i < ref.infoIds.size(); ++i) ids += (i ? "," : "") + std::to_string(ref.infoIds[i]);
    std::string inProps = "FROM props pp WHERE " + set + " AND pp.info IN (" + ids + ")";
    if (op == "exists") {
      bool t = keyword(val, "true");
      if (!t && !keyword(val, "false")) return false;
      ++pos;
      if (ref.kind == PropRef::Column)
        e = ref.column + (t ? " IS NOT NULL" : " IS NULL");
      else
        e = std::string(t ? "" : "NOT ") + "EXISTS (SELECT 1 " + inProps + ")";
      return true;
    }
    if (val.type != Tok::Quoted) return false;
    ++pos;
    classTest = ref.kind == PropRef::Column && ref.column == "o.class" && (op == "=" || op == "derivedfrom");
    bool negate = (op == "!=" || op == "doesNotContain");
    // A trigram index finds values of 3 characters or more; shorter ones are compared row by row.
    bool substring = op == "contains" || op == "doesNotContain";
    if (substring && codepoints(val.text) >= 3 && (!ref.ftsTable.empty() || ref.propFts)) {
      std::string phrase = ftsPhrase(val.text);
      out.substringIndex = true;
      // The index's matches, and the rows it does not hold yet compared one by one (each group
      // reached through an index of its own), as one list of ids.
      const size_t firstBind = out.binds.size();
      std::string sub;
      if (ref.kind == PropRef::Column)
        sub = "SELECT rowid FROM " + ref.ftsTable + " WHERE " + ref.ftsTable + " MATCH ?";
      else
        sub = "SELECT set_id FROM prop_fts WHERE prop_fts MATCH ? AND info IN (" + ids + ")";
      out.binds.push_back(phrase);
      // Both sides folded as the index folds them.
      const std::string folded = foldCase(val.text.data(), val.text.size());
      for (const std::string& u : ref.unindexed) {
        if (ref.kind == PropRef::Column)
          sub += " UNION ALL SELECT b.orid " + u + " AND " +
                 valueCond("veltroy_fold(" + ref.unindexedColumn + ")", "contains", folded, false);
        else
          sub += " UNION ALL SELECT pp.set_id " + u + " AND pp.info IN (" + ids + ") AND " +
                 valueCond("veltroy_fold(pp.value)", "contains", folded, false);
      }
      std::string c;
      if (ref.kind == PropRef::Column && !ref.viaRef) {
        c = "o.orid IN (" + sub + ")";
      } else {
        // The object or, for a view item, the object it shows: the list is read twice.
        c = "(o.orid IN (" + sub + ") OR (o.ref IS NOT NULL AND o.ref IN (" + sub + ")))";
        const std::vector<std::string> again(out.binds.begin() + static_cast<std::ptrdiff_t>(firstBind),
                                             out.binds.end());
        out.binds.insert(out.binds.end(), again.begin(), again.end());
      }
      e = negate ? "NOT " + c : c;
      return true;
    }
    if (ref.kind == PropRef::Column) {
      std::string c = valueCond(ref.column, op, val.text, ref.numeric);
      e = negate ? "(" + ref.column + " IS NULL OR NOT (" + c + "))" : "(" + c + ")";
    } else {
      std::string c = valueCond("pp.value", op, val.text, ref.numeric);
      e = std::string(negate ? "NOT " : "") + "EXISTS (SELECT 1 " + inProps + " AND " + c + ")";
    }
    return true;
  }

  std::vector<Tok>& toks;
  const PropResolver& resolve;
  SqlPart& out;
  size_t pos = 0;
  int depth = 0;
  int terms = 0;
  bool classTest = false;                // the last relational expression tests the class with = or derivedfrom
  static constexpr int kMaxDepth = 16;   // nested parentheses
  static constexpr int kMaxTerms = 100;  // relational expressions in all
};

}  // namespace

std::string propValueExpr(const std::vector<int>& ids, bool numeric) {
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  std::string e =
      "(SELECT pp.value FROM props pp WHERE pp.set_id = COALESCE(o.ref, o.orid) "
      "AND pp.info IN (" +
      list + ") ORDER BY pp.entry LIMIT 1)";
  return numeric ? "CAST(" + e + " AS REAL)" : e;
}

int buildSearchSql(const char* criteria, const PropResolver& resolve, SqlPart& out) {
  out = SqlPart();
  if (!criteria) return 708;
  std::vector<Tok> toks;
  if (!tokenize(criteria, toks)) return 708;
  Parser p(toks, resolve, out);
  if (!p.run()) {
    out = SqlPart();
    return 708;
  }
  return 0;
}

int buildSortSql(const char* sort, const PropResolver& resolve, std::string& out, std::string* reversed) {
  out.clear();
  if (reversed) reversed->clear();
  if (!sort) return 0;
  std::string s(sort);
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  size_t i = 0, terms = 0;
  std::string indexed;  // the single term's column when it has an index form
  bool lastDesc = false, lastUnindexed = false;
  for (;;) {
    size_t j = s.find(',', i);
    std::string term = s.substr(i, (j == std::string::npos ? s.size() : j) - i);
    size_t a = term.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return 709;
    term = term.substr(a, term.find_last_not_of(" \t\r\n") - a + 1);
    bool desc = false;
    if (term[0] == '+' || term[0] == '-') {
      desc = term[0] == '-';
      term = term.substr(1);
    }
    PropRef r = resolve(term);
    std::string expr;
    indexed.clear();
    lastUnindexed = false;
    if (r.kind == PropRef::Column) {
      expr = r.numeric ? "CAST(" + r.column + " AS REAL)" : r.column;
    } else if (r.kind == PropRef::Props) {
      expr = r.sortColumn.empty() || r.numeric ? propValueExpr(r.infoIds, r.numeric) : r.sortColumn;
      if (!r.sortColumn.empty() && !r.numeric) indexed = r.sortColumn;
      lastUnindexed = r.sortUnindexed;
    } else {
      return 709;
    }
    if (!out.empty()) out += ", ";
    out += expr + (desc ? " DESC" : " ASC");
    lastDesc = desc;
    ++terms;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // One term held by an index (column, row id): ties go the term's way, so that the index serves
  // the order and its exact reverse. Its form no index holds (a view item's date, read from its
  // object) orders ties the same way, without a reverse.
  if (terms == 1 && !indexed.empty()) {
    out = indexed + (lastDesc ? " DESC, o.orid DESC" : " ASC, o.orid ASC");
    if (reversed && !lastUnindexed) *reversed = indexed + (lastDesc ? " ASC, o.orid ASC" : " DESC, o.orid DESC");
  } else {
    out += ", o.orid";
  }
  return 0;
}

}  // namespace veltroy
