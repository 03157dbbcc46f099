// Range request headers of the media streaming server: parsing the "Range" value and resolving
// the ranges against a file size. No I/O; every input is outside input.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dmstransfer {

// One range as the client wrote it. Kinds keep the numbering of the wire log: 0 both bounds,
// 1 open end ("500-"), 2 suffix ("-300", the last N bytes, N in `end`), 3 one byte (start = end).
enum class RangeKind { Bounded = 0, OpenEnd = 1, Suffix = 2, OneByte = 3 };

struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  RangeKind kind = RangeKind::Bounded;
};

enum class RangeParse { Ok, Bad };

// More ranges than this in one header are refused: answering thousands of tiny parts would let
// one request cost the server far more than the client.
constexpr size_t kMaxRanges = 64;

// Parses a Range value ("bytes=0-99,200-"). The unit is required; "bytes=" with nothing after it
// gives Ok with no ranges (served as the whole file). Malformed specs, an end below its start,
// numbers past 63 bits and more than kMaxRanges ranges give Bad.
RangeParse ParseRangeHeader(std::string_view value, std::vector<ByteRange>* out);

// A resolved piece of the file: inclusive first and last byte.
struct FileSpan {
  int64_t first = 0;
  int64_t last = 0;
  int64_t Length() const { return last - first + 1; }
};

enum class RangeAnswer {
  Whole,         // no ranges: 200 with the whole file
  Single,        // one span after merging: 206 with Content-Range
  Multiple,      // several disjoint spans: 206 multipart/byteranges
  Unsatisfiable  // no range lies inside the file: 416
};

// Resolves ranges against a file of `size` bytes the way HTTP/1.1 defines them: an end past the
// file is cut at the last byte, a suffix longer than the file is the whole file, ranges that start
// past the end are dropped, and overlapping or touching ranges merge into their union (in file
// order).
RangeAnswer ResolveRanges(const std::vector<ByteRange>& ranges, int64_t size, std::vector<FileSpan>* spans);

}  // namespace dmstransfer
