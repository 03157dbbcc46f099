// Property rows kept as one record per object (prop_sets), the props table that reads them, and
// the code that writes them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Internal.h"

namespace veltroy {

// ---- the record ----
// prop_sets(set_id INTEGER PRIMARY KEY, rows BLOB) holds every property row of an object in one
// record: per row 27 bytes went to the row's own header, key, cell size and pointer in a table of
// rows, against 4-10 for the values themselves. The rows follow each other in entry order, each:
//   flags   one byte:
//             bits 0-1  parent: 0 none (0, the top of the tree), 1 the row before, 2 the row
//                       before's parent, 3 given as a signed varint (entry - parent) after info
//             bits 2-3  value: 0 NULL; 1 text, as a varint length and its bytes; 2 the key of a
//                       text kept in prop_texts (see textKey), the same way; 3 a text of digits
//                       and "-:.T x" only (dates, times, sizes, durations, resolutions), as a
//                       varint count of characters and a 4-bit code per character (kDigitText),
//                       two to a byte, the first in the high half
//             bit 4     res follows as a signed varint (none: the row belongs to no resource, -1)
//             bit 5     attr follows as a signed varint (none: 0, or 1 with bit 6)
//             bit 6     attr is 1 (a resource's attributes)
//             bit 7     the entry is the row before's plus one (else its distance from the row
//                       before follows as a varint; the first row's from 0)
//   entry distance, info, parent, res, attr, value: as the flags say, in that order.
// Varints are little-endian base 128 (7 bits a byte, the high bit set on all but the last); a
// signed one keeps its sign in the lowest bit. Entries are handed out in increasing runs, the
// rows of a resource (protocolInfo, size, duration ...) share its parent, and most rows belong to
// no resource: a row is 3-4 bytes besides its value. On a library of songs, videos and pictures
// a record took half the room of its rows as a table, and the digit texts a tenth less again.
namespace {
enum : uint8_t {
  kParentMask = 3,
  kParentTop = 0,
  kParentPrevRow = 1,
  kParentPrevParent = 2,
  kParentGiven = 3,
  kValueShift = 2,
  kValueMask = 3 << kValueShift,
  kHasRes = 1 << 4,
  kHasAttr = 1 << 5,
  kAttrOne = 1 << 6,
  kNextEntry = 1 << 7,
};
constexpr int kStoredDigits = 3;  // the value kind of a digit text, only in the record
constexpr char kDigitText[] = "0123456789-:.T x";
// The 4-bit code of each character of a digit text, 16 for the others.
struct DigitCodes {
  uint8_t code[256];
  DigitCodes() {
    std::memset(code, 16, sizeof code);
    for (uint8_t i = 0; i < 16; ++i) code[static_cast<uint8_t>(kDigitText[i])] = i;
  }
};
const DigitCodes kDigitCodes;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putSigned(std::string& out, int64_t v) {
  putVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
bool getVarint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    r |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = r;
      return true;
    }
  }
  return false;
}
bool getSigned(const uint8_t*& p, const uint8_t* end, int64_t* v) {
  uint64_t u = 0;
  if (!getVarint(p, end, &u)) return false;
  *v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  return true;
}

// Appends a value of `kind` (as PropRecordWriter takes it) in its stored form; the kind stored.
int putValue(std::string& out, int kind, const char* value, size_t size) {
  if (kind == PropRecordWriter::kValueNull) return kind;
  bool digits = kind == PropRecordWriter::kValueText && size >= 2;
  for (size_t i = 0; digits && i < size; ++i) digits = kDigitCodes.code[static_cast<uint8_t>(value[i])] < 16;
  putVarint(out, size);
  if (!digits) {
    out.append(value, size);
    return kind;
  }
  for (size_t i = 0; i < size; i += 2) {
    const uint8_t hi = kDigitCodes.code[static_cast<uint8_t>(value[i])];
    const uint8_t lo = i + 1 < size ? kDigitCodes.code[static_cast<uint8_t>(value[i + 1])] : 0;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return kStoredDigits;
}
}  // namespace

void PropRecordWriter::add(int64_t entry, int64_t info, int64_t parent, int64_t attr, int64_t res, int kind,
                           const char* value, size_t size) {
  const size_t at = out_.size();
  uint8_t flags = 0;
  int parentMode = kParentGiven;
  if (parent == 0)
    parentMode = kParentTop;
  else if (count_ && parent == prevEntry_)
    parentMode = kParentPrevRow;
  else if (count_ && parent == prevParent_)
    parentMode = kParentPrevParent;
  flags |= static_cast<uint8_t>(parentMode);
  if (res != -1) flags |= kHasRes;
  if (attr == 1)
    flags |= kAttrOne;
  else if (attr != 0)
    flags |= kHasAttr;
  // Distances taken modulo 2^64, as the reader adds them back: any ids round-trip.
  const auto distance = [](int64_t a, int64_t b) { return static_cast<uint64_t>(a) - static_cast<uint64_t>(b); };
  const bool next = count_ && distance(entry, prevEntry_) == 1;
  if (next) flags |= kNextEntry;
  out_.push_back(0);  // the flags, once the value's kind is known
  if (!next) putVarint(out_, distance(entry, count_ ? prevEntry_ : 0));
  putVarint(out_, static_cast<uint64_t>(info));
  if (parentMode == kParentGiven) putSigned(out_, static_cast<int64_t>(distance(entry, parent)));
  if (res != -1) putSigned(out_, res);
  if (flags & kHasAttr) putSigned(out_, attr);
  flags |= static_cast<uint8_t>(putValue(out_, kind, value, size) << kValueShift);
  out_[at] = static_cast<char>(flags);
  prevEntry_ = entry;
  prevParent_ = parent;
  ++count_;
}

bool PropRecordWriter::resume(std::string record) {
  PropRecordReader rd(record.data(), record.size());
  PropRowView r{};
  size_t n = 0;
  for (int rc; (rc = rd.next(&r)) != 0; ++n) {
    if (rc < 0) return false;
    prevEntry_ = r.entry;
    prevParent_ = r.parent;
  }
  count_ = n;
  out_ = std::move(record);
  return true;
}

int PropRecordReader::next(PropRowView* r) {
  if (p_ == end_) return 0;
  rowAt_ = static_cast<size_t>(p_ - begin_);
  const uint8_t flags = *p_++;
  uint64_t u = 0;
  if (flags & kNextEntry) {
    if (!count_ || prevEntry_ == INT64_MAX) return -1;
    r->entry = prevEntry_ + 1;
  } else {
    const int64_t from = count_ ? prevEntry_ : 0;
    if (!getVarint(p_, end_, &u) || u == 0 || u > static_cast<uint64_t>(INT64_MAX - from)) return -1;
    r->entry = from + static_cast<int64_t>(u);
  }
  if (!getVarint(p_, end_, &u)) return -1;
  r->info = static_cast<int64_t>(u);
  switch (flags & kParentMask) {
    case kParentTop:
      r->parent = 0;
      break;
    case kParentPrevRow:
      if (!count_) return -1;
      r->parent = prevEntry_;
      break;
    case kParentPrevParent:
      if (!count_) return -1;
      r->parent = prevParent_;
      break;
    default: {
      int64_t d = 0;
      if (!getSigned(p_, end_, &d)) return -1;
      r->parent = static_cast<int64_t>(static_cast<uint64_t>(r->entry) - static_cast<uint64_t>(d));
    }
  }
  r->res = -1;
  r->attr = (flags & kAttrOne) ? 1 : 0;
  if ((flags & kHasRes) && !getSigned(p_, end_, &r->res)) return -1;
  if ((flags & kHasAttr) && ((flags & kAttrOne) || !getSigned(p_, end_, &r->attr))) return -1;
  valueAt_ = static_cast<size_t>(p_ - begin_);
  r->kind = (flags & kValueMask) >> kValueShift;
  r->value = nullptr;
  r->size = 0;
  if (r->kind != PropRecordWriter::kValueNull) {
    if (!getVarint(p_, end_, &u)) return -1;
    if (r->kind == kStoredDigits) {
      if (u > 2 * static_cast<uint64_t>(end_ - p_)) return -1;
      const size_t n = static_cast<size_t>(u);
      text_.resize(n);
      for (size_t i = 0; i < n; ++i) text_[i] = kDigitText[(p_[i / 2] >> (i % 2 ? 0 : 4)) & 15];
      p_ += (n + 1) / 2;
      r->kind = PropRecordWriter::kValueText;
      r->value = text_.data();
      r->size = n;
    } else {
      if (u > static_cast<uint64_t>(end_ - p_)) return -1;
      r->value = reinterpret_cast<const char*>(p_);
      r->size = static_cast<size_t>(u);
      p_ += u;
    }
  }
  prevEntry_ = r->entry;
  prevParent_ = r->parent;
  ++count_;
  return 1;
}

bool replacePropValue(std::string* record, int64_t entry, int64_t info, int kind, const char* value, size_t size,
                      PropRowView* found) {
  PropRecordReader rd(record->data(), record->size());
  for (int rc; (rc = rd.next(found)) != 0;) {
    if (rc < 0) return false;
    if (entry ? found->entry != entry : found->info != info) continue;
    const size_t rowAt = rd.rowAt(), valueAt = rd.valueAt(), rowEnd = rd.at();
    std::string stored;
    const int storedKind = putValue(stored, kind, value, size);
    std::string out;
    out.reserve(record->size() + stored.size());
    out.append(*record, 0, rowAt);
    out.push_back(static_cast<char>(((*record)[rowAt] & ~kValueMask) | storedKind << kValueShift));
    out.append(*record, rowAt + 1, valueAt - rowAt - 1);
    out += stored;
    out.append(*record, rowEnd, std::string::npos);
    found->kind = kind;
    record->swap(out);
    return true;
  }
  found->entry = 0;  // none
  return true;
}

std::string encodePropRows(const std::vector<PropRow>& rows) {
  PropRecordWriter w;
  for (const PropRow& r : rows) w.add(r.entry, r.info, r.parent, r.attr, r.res, r.kind, r.value.data(), r.value.size());
  return w.take();
}

bool decodePropRows(const void* data, size_t size, std::vector<PropRow>* rows) {
  rows->clear();
  PropRecordReader rd(data, size);
  PropRowView v;
  for (int rc; (rc = rd.next(&v)) != 0;) {
    if (rc < 0) return false;
    rows->push_back(PropRow{v.entry, v.info, v.parent, v.attr, v.res, v.kind, std::string(v.value, v.size)});
  }
  return true;
}

// ---- the props table ----
// Every reader reads the rows through "props", a read-only table of the columns the rows had
// (set_id, entry, info, parent, attr, res, value), each value shown as its text. Known on every
// connection the store opens (an eponymous table: nothing of it is in the file, which other
// programs open as they did). A look-up by set_id reads one record; by set_id and entry, one row of
// it; anything else reads every record in set_id order, as it read every row before.
namespace {
enum Col { kSetId, kEntry, kInfo, kParent, kAttr, kRes, kValue };
enum Plan { kBySet = 1, kByEntry = 2, kSetList = 4 };

// The statements a cursor reads with, kept by the table for the next cursor: a statement that
// reads the table opens a cursor at every run, and preparing its statements each time cost more
// than reading a record.
enum Inner { kOneRecord, kAllRecords, kKeptText, kInnerCount };
const char* const kInnerSql[kInnerCount] = {"SELECT rows FROM prop_sets WHERE set_id = ?",
                                            "SELECT set_id, rows FROM prop_sets ORDER BY set_id",
                                            "SELECT value FROM prop_texts WHERE key = ?"};

struct PropsTab {
  sqlite3_vtab base{};
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> spare[kInnerCount];
  ~PropsTab() {
    for (auto& list : spare)
      for (sqlite3_stmt* st : list) sqlite3_finalize(st);
  }
  sqlite3_stmt* take(Inner which) {
    if (!spare[which].empty()) {
      sqlite3_stmt* st = spare[which].back();
      spare[which].pop_back();
      return st;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, kInnerSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return st;
  }
  void give(Inner which, sqlite3_stmt*& st) {
    if (!st) return;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (spare[which].size() < 4)
      spare[which].push_back(st);
    else
      sqlite3_finalize(st);
    st = nullptr;
  }
};

struct PropsCursor {
  sqlite3_vtab_cursor base{};
  PropsTab* tab = nullptr;
  sqlite3* db = nullptr;
  sqlite3_stmt* one = nullptr;   // the record of a set
  sqlite3_stmt* all = nullptr;   // every record in set_id order
  sqlite3_stmt* text = nullptr;  // a kept text by its key
  bool eof = true;
  bool scan = false;          // every record, else those of sets
  std::vector<int64_t> sets;  // in increasing order
  size_t nextSet = 0;
  int64_t onlyEntry = 0;
  bool byEntry = false;
  int64_t setId = 0;
  std::string record;
  PropRecordReader reader{nullptr, 0};
  PropRowView row{};
  // Texts of the keys looked up by this statement (prop_texts only grows inside a statement).
  std::vector<std::pair<std::string, std::string>> texts;
};

int propsConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(set_id INT, entry INT, info INT, parent INT, attr INT, res INT, value TEXT)");
  if (rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  auto* t = new PropsTab;
  t->db = db;
  *out = &t->base;
  return SQLITE_OK;
}

int propsDisconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<PropsTab*>(vt);
  return SQLITE_OK;
}

int propsBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  int set = -1, entry = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (c.iColumn == kSetId && set < 0) set = i;
    if (c.iColumn == kEntry && entry < 0) entry = i;
  }
  int plan = 0, arg = 0;
  // A set_id IN (...) comes whole, so that its sets are read in order (SQLite would otherwise look
  // each value up in turn, and sort the rows for an ORDER BY).
  const bool in = set >= 0 && sqlite3_vtab_in(info, set, -1);
  if (set >= 0) {
    plan |= kBySet;
    if (in && sqlite3_vtab_in(info, set, 1)) plan |= kSetList;
    info->aConstraintUsage[set].argvIndex = ++arg;
    info->aConstraintUsage[set].omit = 1;
    if (entry >= 0) {
      plan |= kByEntry;
      info->aConstraintUsage[entry].argvIndex = ++arg;
      info->aConstraintUsage[entry].omit = 1;
    }
  }
  info->idxNum = plan;
  // Rows come in (set_id, entry) order; within one set, in entry order.
  const bool oneSet = (plan & kBySet) && !in;
  bool ordered = info->nOrderBy > 0;
  for (int i = 0; i < info->nOrderBy && ordered; ++i) {
    const auto& o = info->aOrderBy[i];
    if (o.desc)
      ordered = false;
    else if (o.iColumn == kSetId)
      ordered = i == 0;
    else if (o.iColumn == kEntry)
      ordered = i == info->nOrderBy - 1 && (i == 1 ? info->aOrderBy[0].iColumn == kSetId : oneSet);
    else
      ordered = false;
  }
  if (in && !(plan & kSetList)) ordered = false;
  info->orderByConsumed = ordered ? 1 : 0;
  if (plan & kByEntry) {
    info->estimatedCost = 2;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
  } else if (plan & kBySet) {
    info->estimatedCost = 20;
    info->estimatedRows = 20;
  } else {
    info->estimatedCost = 4e6;
    info->estimatedRows = 2e6;
  }
  return SQLITE_OK;
}

int propsOpen(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
  auto* c = new PropsCursor;
  c->tab = reinterpret_cast<PropsTab*>(vt);
  c->db = c->tab->db;
  *out = &c->base;
  return SQLITE_OK;
}

int propsClose(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<PropsCursor*>(cur);
  c->tab->give(kOneRecord, c->one);
  c->tab->give(kAllRecords, c->all);
  c->tab->give(kKeptText, c->text);
  delete c;
  return SQLITE_OK;
}

int failWith(PropsCursor* c, int rc) {
  sqlite3_free(c->base.pVtab->zErrMsg);
  c->base.pVtab->zErrMsg =
      sqlite3_mprintf("%s", rc == SQLITE_CORRUPT ? "a property record is malformed" : sqlite3_errmsg(c->db));
  c->eof = true;
  return rc == SQLITE_CORRUPT ? SQLITE_CORRUPT_VTAB : rc;
}

// The set_id or entry a constraint's value stands for, compared as the integer column does
// (a text of digits equals its number); false when no row can match it.
bool keyOf(sqlite3_value* v, int64_t* out) {
  switch (sqlite3_value_numeric_type(v)) {
    case SQLITE_INTEGER:
      *out = sqlite3_value_int64(v);
      return true;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if (!(d >= -9.2e18 && d <= 9.2e18)) return false;
      *out = static_cast<int64_t>(d);
      return static_cast<double>(*out) == d;
    }
    default:
      return false;
  }
}

// Reads the next record that has a row, of the scan or of the next set; eof after the last.
int loadRecord(PropsCursor* c) {
  for (;;) {
    sqlite3_stmt* st = c->scan ? c->all : c->one;
    if (!c->scan) {
      if (c->nextSet == c->sets.size()) {
        c->eof = true;
        return SQLITE_OK;
      }
      c->setId = c->sets[c->nextSet++];
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, c->setId);
    }
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      if (!c->scan) continue;
      c->eof = true;
      return SQLITE_OK;
    }
    if (rc != SQLITE_ROW) return failWith(c, rc);
    const int col = c->scan ? 1 : 0;
    if (c->scan) c->setId = sqlite3_column_int64(st, 0);
    const void* p = sqlite3_column_blob(st, col);
    c->record.assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
    c->reader = PropRecordReader(c->record.data(), c->record.size());
    const int got = c->reader.next(&c->row);
    if (got < 0) return failWith(c, SQLITE_CORRUPT);
    if (got > 0) return SQLITE_OK;
  }
}

// The current row is one the plan asks for, or the next such one.
int settle(PropsCursor* c) {
  while (!c->eof && c->byEntry && c->row.entry != c->onlyEntry) {
    // Rows are in entry order: past the entry, none of this set follows.
    int got = 0;
    if (c->row.entry < c->onlyEntry && (got = c->reader.next(&c->row)) > 0) continue;
    if (got < 0) return failWith(c, SQLITE_CORRUPT);
    const int rc = loadRecord(c);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int propsFilter(sqlite3_vtab_cursor* cur, int plan, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<PropsCursor*>(cur);
  c->eof = true;
  c->byEntry = false;
  c->scan = false;
  c->sets.clear();
  c->nextSet = 0;
  if (c->one) sqlite3_reset(c->one);
  if (c->all) sqlite3_reset(c->all);
  if (plan & kBySet) {
    if ((plan & kByEntry) && (argc < 2 || !keyOf(argv[1], &c->onlyEntry))) return SQLITE_OK;
    c->byEntry = (plan & kByEntry) != 0;
    int64_t k = 0;
    if (argc < 1) return SQLITE_OK;
    if (plan & kSetList) {
      sqlite3_value* v = nullptr;
      int rc = sqlite3_vtab_in_first(argv[0], &v);
      for (; rc == SQLITE_OK; rc = sqlite3_vtab_in_next(argv[0], &v))
        if (keyOf(v, &k)) c->sets.push_back(k);
      if (rc != SQLITE_DONE) return failWith(c, rc);
      std::sort(c->sets.begin(), c->sets.end());
      c->sets.erase(std::unique(c->sets.begin(), c->sets.end()), c->sets.end());
    } else if (keyOf(argv[0], &k)) {
      c->sets.push_back(k);
    }
    if (!c->one && !(c->one = c->tab->take(kOneRecord))) return failWith(c, SQLITE_ERROR);
  } else {
    if (!c->all && !(c->all = c->tab->take(kAllRecords))) return failWith(c, SQLITE_ERROR);
    c->scan = true;
  }
  c->eof = false;
  const int rc = loadRecord(c);
  return rc != SQLITE_OK ? rc : settle(c);
}

int propsNext(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<PropsCursor*>(cur);
  if (c->byEntry) {
    // Entries are unique within a set: the next set's.
    const int rc = loadRecord(c);
    return rc != SQLITE_OK ? rc : settle(c);
  }
  const int got = c->reader.next(&c->row);
  if (got < 0) return failWith(c, SQLITE_CORRUPT);
  return got > 0 ? SQLITE_OK : loadRecord(c);
}

int propsEof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<PropsCursor*>(cur)->eof ? 1 : 0; }

// The text kept under key (k, n); false when there is none (shown as NULL, as a key no text has).
int keptText(PropsCursor* c, const char* k, size_t n, const std::string** text) {
  *text = nullptr;
  for (const auto& kv : c->texts)
    if (kv.first.size() == n && std::memcmp(kv.first.data(), k, n) == 0) {
      *text = &kv.second;
      return SQLITE_OK;
    }
  if (!c->text && !(c->text = c->tab->take(kKeptText))) return SQLITE_ERROR;
  sqlite3_bind_blob(c->text, 1, k, static_cast<int>(n), SQLITE_STATIC);
  const int rc = sqlite3_step(c->text);
  if (rc == SQLITE_ROW) {
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(c->text, 0));
    c->texts.emplace_back(std::string(k, n),
                          std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(c->text, 0))));
    *text = &c->texts.back().second;
  }
  sqlite3_reset(c->text);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int propsColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<PropsCursor*>(cur);
  const PropRowView& r = c->row;
  switch (col) {
    case kSetId:
      sqlite3_result_int64(ctx, c->setId);
      break;
    case kEntry:
      sqlite3_result_int64(ctx, r.entry);
      break;
    case kInfo:
      sqlite3_result_int64(ctx, r.info);
      break;
    case kParent:
      sqlite3_result_int64(ctx, r.parent);
      break;
    case kAttr:
      sqlite3_result_int64(ctx, r.attr);
      break;
    case kRes:
      sqlite3_result_int64(ctx, r.res);
      break;
    case kValue:
      if (r.kind == PropRecordWriter::kValueText) {
        sqlite3_result_text(ctx, r.value, static_cast<int>(r.size), SQLITE_TRANSIENT);
      } else if (r.kind == PropRecordWriter::kValueKey) {
        const std::string* text = nullptr;
        const int rc = keptText(c, r.value, r.size, &text);
        if (rc != SQLITE_OK) {
          sqlite3_result_error(ctx, sqlite3_errmsg(c->db), -1);
          return rc;
        }
        if (text)
          sqlite3_result_text(ctx, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
          sqlite3_result_null(ctx);
      } else {
        sqlite3_result_null(ctx);
      }
      break;
    default:
      sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int propsRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<PropsCursor*>(cur)->row.entry;
  return SQLITE_OK;
}

sqlite3_module propsModule() {
  sqlite3_module m{};
  m.xConnect = propsConnect;  // no xCreate: eponymous only, no CREATE VIRTUAL TABLE names it
  m.xBestIndex = propsBestIndex;
  m.xDisconnect = propsDisconnect;
  m.xOpen = propsOpen;
  m.xClose = propsClose;
  m.xFilter = propsFilter;
  m.xNext = propsNext;
  m.xEof = propsEof;
  m.xColumn = propsColumn;
  m.xRowid = propsRowid;
  return m;
}
const sqlite3_module kPropsModule = propsModule();
}  // namespace

void addPropsTable(sqlite3* conn) { sqlite3_create_module_v2(conn, "props", &kPropsModule, nullptr, nullptr); }

// ---- writing ----
namespace {
bool holds(const std::vector<int>& sorted, int64_t id) {
  return id >= INT32_MIN && id <= INT32_MAX && std::binary_search(sorted.begin(), sorted.end(), static_cast<int>(id));
}
}  // namespace

namespace {
bool malformed(const std::string& path, int setId) {
  fprintf(stderr, "presenter: %s: the property record of set %d is malformed\n", path.c_str(), setId);
  return false;
}
}  // namespace

bool VeltroyStore::readRecord(int setId, std::string* record) {
  record->clear();
  Stmt st = q("SELECT rows FROM prop_sets WHERE set_id = ?");
  st.bind(1, setId);
  if (!st.row()) return st.finished();
  const void* p = sqlite3_column_blob(st.raw(), 0);
  record->assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0)));
  return true;
}

bool VeltroyStore::readSet(int setId, std::vector<PropRow>* rows) {
  std::string record;
  if (!readRecord(setId, &record)) return false;
  return decodePropRows(record.data(), record.size(), rows) || malformed(dbPath, setId);
}

bool VeltroyStore::writeSet(int setId, const std::vector<PropRow>& rows) {
  if (rows.empty()) return q("DELETE FROM prop_sets WHERE set_id = ?").bind(1, setId).exec();
  return writeRecord(setId, encodePropRows(rows));
}

bool VeltroyStore::writeRecord(int setId, const std::string& record) {
  if (!q("UPDATE prop_sets SET rows = ? WHERE set_id = ?").bindBlob(1, record).bind(2, setId).exec()) return false;
  return sqlite3_changes(db) == 1 ||
         q("INSERT INTO prop_sets(set_id, rows) VALUES(?, ?)").bind(1, setId).bindBlob(2, record).exec();
}

// Edited in place: the other rows are copied as they are stored, not read and written again.
bool VeltroyStore::replaceValue(int setId, int64_t entry, int info, const char* value, PropRowView* found) {
  found->entry = 0;
  std::string record;
  if (!readRecord(setId, &record)) return false;
  int64_t rowInfo = 0;
  bool hit = false;
  {
    PropRecordReader rd(record.data(), record.size());
    PropRowView r;
    for (int rc; !hit && (rc = rd.next(&r)) != 0;) {
      if (rc < 0) return malformed(dbPath, setId);
      hit = entry ? r.entry == entry : r.info == info;
      rowInfo = r.info;
      entry = hit ? r.entry : entry;
    }
  }
  if (!hit) return true;
  std::string key;
  if (!textKey(static_cast<int>(rowInfo), value, &key)) return false;
  const int kind = !key.empty() ? PropRecordWriter::kValueKey
                   : value      ? PropRecordWriter::kValueText
                                : PropRecordWriter::kValueNull;
  const char* v = !key.empty() ? key.data() : value ? value : "";
  if (!replacePropValue(&record, entry, 0, kind, v, !key.empty() ? key.size() : value ? strlen(value) : 0, found))
    return malformed(dbPath, setId);
  return q("UPDATE prop_sets SET rows = ? WHERE set_id = ?").bindBlob(1, record).bind(2, setId).exec() &&
         valueChanged(setId, found->entry, found->info, value != nullptr);
}

bool VeltroyStore::setRowValue(PropRow& row, int info, const char* value) {
  std::string key;
  if (!textKey(info, value, &key)) return false;
  if (!key.empty()) {
    row.kind = PropRecordWriter::kValueKey;
    row.value = std::move(key);
  } else if (value) {
    row.kind = PropRecordWriter::kValueText;
    row.value = value;
  } else {
    row.kind = PropRecordWriter::kValueNull;
    row.value.clear();
  }
  return true;
}

bool VeltroyStore::resortSet(int setId) {
  return q("UPDATE objects SET sort_date = " DATE_OF_SET("?1") " WHERE orid = ?1").bind(1, setId).exec() &&
         q("UPDATE objects SET sort_date = " DATE_OF_SET("?1") " WHERE ref = ?1 AND " VELTROY_DATE_COPY_KEPT)
             .bind(1, setId)
             .exec();
}

bool VeltroyStore::rowsGone(int setId, const std::vector<PropRow>& gone, bool dates) {
  bool dated = false;
  for (const PropRow& r : gone) {
    // Only rows of searchable definitions are indexed or queued (fts_infos only grows).
    if (holds(ftsInfoIds, r.info) && (!q("DELETE FROM prop_fts WHERE rowid = ?").bind(1, r.entry).exec() ||
                                      !q("DELETE FROM prop_pending WHERE entry = ?").bind(1, r.entry).exec()))
      return false;
    dated = dated || holds(dateInfoIds, r.info);
  }
  return !dates || !dated || resortSet(setId);
}

bool VeltroyStore::valueChanged(int setId, int64_t entry, int64_t info, bool hasValue) {
  if (holds(ftsInfoIds, info)) {
    if (!q("DELETE FROM prop_fts WHERE rowid = ?").bind(1, entry).exec()) return false;
    if (hasValue) {
      if (!q("INSERT OR IGNORE INTO prop_pending(entry, set_id) VALUES(?, ?)").bind(1, entry).bind(2, setId).exec())
        return false;
      markQueued();
    }
  }
  return !holds(dateInfoIds, info) || resortSet(setId);
}

bool VeltroyStore::deleteSet(int setId) {
  std::vector<PropRow> rows;
  return readSet(setId, &rows) && (rows.empty() || (writeSet(setId, {}) && rowsGone(setId, rows, false)));
}

// Reads prop_rows in key order, so each set's rows come together in entry order; a value is kept
// as it was stored (a key as a key, any other as its text), a row without a resource as -1.
bool VeltroyStore::packPropRows() {
  {
    Stmt st = q("SELECT 1 FROM sqlite_master WHERE name = 'prop_rows' AND type = 'table'");
    if (!st.row()) return true;
  }
  Stmt st = q("SELECT set_id, entry, info, parent, attr, res, value FROM prop_rows ORDER BY set_id, entry");
  sqlite3_stmt* r = st.raw();
  PropRecordWriter w;
  int64_t set = 0;
  bool any = false;
  auto flush = [&] {
    if (!any) return true;
    any = false;
    return q("INSERT OR REPLACE INTO prop_sets(set_id, rows) VALUES(?, ?)").bind(1, set).bindBlob(2, w.take()).exec();
  };
  while (st.row()) {
    const int64_t s = sqlite3_column_int64(r, 0);
    if (any && s != set && !flush()) return false;
    if (!any) w = PropRecordWriter();
    set = s;
    any = true;
    const int type = sqlite3_column_type(r, 6);
    int kind = PropRecordWriter::kValueNull;
    const char* v = nullptr;
    if (type == SQLITE_BLOB) {
      kind = PropRecordWriter::kValueKey;
      v = static_cast<const char*>(sqlite3_column_blob(r, 6));
    } else if (type != SQLITE_NULL) {
      kind = PropRecordWriter::kValueText;
      v = reinterpret_cast<const char*>(sqlite3_column_text(r, 6));
    }
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(r, 6));
    w.add(sqlite3_column_int64(r, 1), sqlite3_column_int64(r, 2), sqlite3_column_int64(r, 3),
          sqlite3_column_int64(r, 4), sqlite3_column_type(r, 5) == SQLITE_NULL ? -1 : sqlite3_column_int64(r, 5), kind,
          v ? v : "", v ? n : 0);
  }
  return st.finished() && flush() && execSql("DROP TABLE prop_rows");
}

}  // namespace veltroy
