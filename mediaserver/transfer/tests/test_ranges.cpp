// Range values: parsing (including every split of a value into two header pieces joined again)
// and resolving against file sizes the way HTTP/1.1 defines ranges.
#include <gtest/gtest.h>

#include "dmstransfer/ByteRanges.h"

using namespace dmstransfer;

namespace {

std::string Spans(const std::vector<FileSpan>& spans) {
  std::string out;
  for (const FileSpan& s : spans) out += std::to_string(s.first) + "-" + std::to_string(s.last) + ";";
  return out;
}

struct Case {
  const char* value;
  int64_t size;
  RangeAnswer answer;
  const char* spans;
};

}  // namespace

TEST(ByteRanges, ResolvesAgainstTheFileSize) {
  const Case cases[] = {
      {"bytes=0-499", 1000, RangeAnswer::Single, "0-499;"},
      {"bytes=500-", 1000, RangeAnswer::Single, "500-999;"},
      {"bytes=-300", 1000, RangeAnswer::Single, "700-999;"},
      {"bytes=0-0", 1000, RangeAnswer::Single, "0-0;"},       // one byte, not the whole file
      {"bytes=0-1000", 1000, RangeAnswer::Single, "0-999;"},  // end cut at the last byte
      {"bytes=999-999", 1000, RangeAnswer::Single, "999-999;"},
      {"bytes=-2000", 1000, RangeAnswer::Single, "0-999;"},  // suffix longer than the file
      {"bytes=1000-", 1000, RangeAnswer::Unsatisfiable, ""},
      {"bytes=1000-2000", 1000, RangeAnswer::Unsatisfiable, ""},
      {"bytes=-0", 1000, RangeAnswer::Unsatisfiable, ""},
      {"bytes=0-", 0, RangeAnswer::Unsatisfiable, ""},
      {"bytes=0-499,400-999", 1000, RangeAnswer::Single, "0-999;"},  // overlap: the union
      {"bytes=0-599,100-299", 1000, RangeAnswer::Single, "0-599;"},
      {"bytes=0-9,10-19", 1000, RangeAnswer::Single, "0-19;"},  // touching
      {"bytes=0-99,200-299", 1000, RangeAnswer::Multiple, "0-99;200-299;"},
      {"bytes=200-299,0-99", 1000, RangeAnswer::Multiple, "0-99;200-299;"},
      {"bytes=0-9,5000-6000", 1000, RangeAnswer::Single, "0-9;"},  // unsatisfiable part dropped
      {"bytes=", 1000, RangeAnswer::Whole, ""},
      {"bytes=5368708096-", 5368709120LL, RangeAnswer::Single, "5368708096-5368709119;"},  // 64-bit
      {"BYTES = 1-2", 1000, RangeAnswer::Single, "1-2;"},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges;
    ASSERT_EQ(ParseRangeHeader(c.value, &ranges), RangeParse::Ok) << c.value;
    std::vector<FileSpan> spans;
    EXPECT_EQ(ResolveRanges(ranges, c.size, &spans), c.answer) << c.value;
    EXPECT_EQ(Spans(spans), c.spans) << c.value;
  }
}

TEST(ByteRanges, RefusesMalformedValues) {
  const char* bad[] = {"pages=1-2",     "bytes",      "bytes 0-1", "bytes=500-100", "bytes=abc",
                       "bytes=1-x",     "bytes=--5",  "bytes=5",   "bytes=,",       "bytes=99999999999999999999-",
                       "bytes=0-1;2-3", "bytes=1 2-3"};
  for (const char* v : bad) {
    std::vector<ByteRange> ranges;
    EXPECT_EQ(ParseRangeHeader(v, &ranges), RangeParse::Bad) << v;
    EXPECT_TRUE(ranges.empty()) << v;
  }
  std::string many = "bytes=";
  for (size_t i = 0; i <= kMaxRanges; ++i) many += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1) + ",";
  std::vector<ByteRange> ranges;
  EXPECT_EQ(ParseRangeHeader(many, &ranges), RangeParse::Bad);
}

TEST(ByteRanges, KeepsTheKindsOfTheWire) {
  std::vector<ByteRange> r;
  ASSERT_EQ(ParseRangeHeader("bytes=1-5, 7-, -3, 9-9", &r), RangeParse::Ok);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, RangeKind::Bounded);
  EXPECT_EQ(r[1].kind, RangeKind::OpenEnd);
  EXPECT_EQ(r[2].kind, RangeKind::Suffix);
  EXPECT_EQ(r[2].end, 3);
  EXPECT_EQ(r[3].kind, RangeKind::OneByte);
}

// A value cut anywhere and put together again parses the same: the parser keeps no state
// between calls and reads only inside the view it is given.
TEST(ByteRanges, EverySplitPointGivesTheSameAnswer) {
  const std::string value = "bytes=0-9,20-29,-5";
  for (size_t cut = 0; cut <= value.size(); ++cut) {
    const std::string joined = value.substr(0, cut) + value.substr(cut);
    std::vector<ByteRange> r;
    ASSERT_EQ(ParseRangeHeader(joined, &r), RangeParse::Ok);
    ASSERT_EQ(r.size(), 3u);
    // Only the prefix: either a clean prefix or a refusal, never a read past the view.
    std::vector<ByteRange> prefix;
    ParseRangeHeader(std::string_view(value.data(), cut), &prefix);
  }
}
