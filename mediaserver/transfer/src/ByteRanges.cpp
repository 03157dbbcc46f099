/*
 * Turns a Range value into file spans in two steps that share no state. ParseRangeHeader splits
 * the list at commas and has ParseOne classify each element without knowing the file size.
 * ResolveRanges then fits the results to a size, sorts them and merges them. The kind set while
 * parsing tells the second step which of start and end carries meaning.
 */
#include "dmstransfer/ByteRanges.h"

#include <algorithm>

namespace dmstransfer {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whole text as a non-negative decimal that fits 63 bits; false for anything else.
bool ReadNumber(std::string_view s, int64_t* value) {
  if (s.empty() || s.size() > 18) return false;  // 18 digits never overflow int64
  int64_t v = 0;
  for (char c : s) {
    // A sign is refused too: "1--5" splits at its first dash into "1" and "-5", and the second
    // part fails here.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

bool ParseOne(std::string_view spec, ByteRange* r) {
  spec = Trim(spec);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = Trim(spec.substr(0, dash));
  const std::string_view second = Trim(spec.substr(dash + 1));
  // A lone "-" also lands here and fails, because ReadNumber refuses empty text.
  if (first.empty()) {
    // "-N": the last N bytes
    if (!ReadNumber(second, &r->end)) return false;
    r->start = 0;
    r->kind = RangeKind::Suffix;
    return true;
  }
  if (!ReadNumber(first, &r->start)) return false;
  if (second.empty()) {
    r->end = 0;
    r->kind = RangeKind::OpenEnd;
    return true;
  }
  if (!ReadNumber(second, &r->end) || r->end < r->start) return false;
  r->kind = r->end == r->start ? RangeKind::OneByte : RangeKind::Bounded;
  return true;
}

}  // namespace

RangeParse ParseRangeHeader(std::string_view value, std::vector<ByteRange>* out) {
  out->clear();
  value = Trim(value);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() < kUnit.size()) return RangeParse::Bad;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII capital ('B' 0x42 becomes 'b' 0x62), so the unit matches in
    // either case.
    if ((value[i] | 0x20) != kUnit[i]) return RangeParse::Bad;
  }
  value = Trim(value.substr(kUnit.size()));
  if (value.empty() || value.front() != '=') return RangeParse::Bad;
  std::string_view set = Trim(value.substr(1));
  if (set.empty()) return RangeParse::Ok;
  while (true) {
    const size_t comma = set.find(',');
    const std::string_view spec = set.substr(0, comma);
    // RFC 7230 list syntax allows empty elements ("0-1,,2-3"); skip them.
    if (!Trim(spec).empty()) {
      ByteRange r;
      // The count is tested before the push, so the 64th range is kept and a 65th fails the whole
      // header. Clearing the list leaves the caller no partial result.
      if (!ParseOne(spec, &r) || out->size() == kMaxRanges) {
        out->clear();
        return RangeParse::Bad;
      }
      out->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (out->empty()) return RangeParse::Bad;  // only commas
  return RangeParse::Ok;
}

RangeAnswer ResolveRanges(const std::vector<ByteRange>& ranges, int64_t size, std::vector<FileSpan>* spans) {
  spans->clear();
  if (ranges.empty()) return RangeAnswer::Whole;
  for (const ByteRange& r : ranges) {
    FileSpan s;
    if (r.kind == RangeKind::Suffix) {
      if (r.end == 0 || size == 0) continue;  // "-0" selects nothing
      // With size 1000, "-300" gives 700 to 999 and "-2000" gives 0 to 999.
      s.first = r.end >= size ? 0 : size - r.end;
      s.last = size - 1;
    } else {
      // Parsed starts are never negative, so this also drops every such range for an empty file
      // and keeps size - 1 from falling below first.
      if (r.start >= size) continue;
      s.first = r.start;
      s.last = (r.kind == RangeKind::OpenEnd || r.end >= size) ? size - 1 : r.end;
    }
    spans->push_back(s);
  }
  if (spans->empty()) return RangeAnswer::Unsatisfiable;
  // Ordering by first byte means each span needs comparing only with the last merged one.
  std::sort(spans->begin(), spans->end(), [](const FileSpan& a, const FileSpan& b) { return a.first < b.first; });
  std::vector<FileSpan> merged;
  for (const FileSpan& s : *spans) {
    // The + 1 joins touching spans: 0-99 and 100-199 become 0-199, while 0-99 and 101-199 stay
    // apart.
    if (!merged.empty() && s.first <= merged.back().last + 1) {
      // max keeps the longer end when a span lies inside the previous one, as 10-20 does in 0-99.
      merged.back().last = std::max(merged.back().last, s.last);
    } else {
      merged.push_back(s);
    }
  }
  *spans = std::move(merged);
  return spans->size() == 1 ? RangeAnswer::Single : RangeAnswer::Multiple;
}

}  // namespace dmstransfer
