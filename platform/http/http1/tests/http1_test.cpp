// The shared HTTP/1.1 grammar: tables of cases, and every split point for the incremental
// parts (head end, chunked body).
#include "vxl/http1/Http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vxl::http1;

namespace {

// Views the string's own bytes without a copy, so the pointer is good only while the string lives
// unchanged.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// TakeLine cuts the line and its CR LF off the front of rest only for kLine. For kNeedMore and
// kBad the expected rest is the whole input, so a caller can append bytes and try again. A CR at
// the very end is undecided because its LF may still come, while a CR before another byte, a bare
// LF or a NUL is refused. The NUL case passes its length, since a string built from the literal
// alone would end at the NUL.
TEST(Http1Line, Table) {
  struct C {
    std::string in;
    LineResult result;
    std::string line, rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", LineResult::kLine, "GET / HTTP/1.1", "Host: a\r\n"},
      {"\r\n", LineResult::kLine, "", ""},
      {"abc\r", LineResult::kNeedMore, "", "abc\r"},
      {"abc", LineResult::kNeedMore, "", "abc"},
      {"a\nb\r\n", LineResult::kBad, "", "a\nb\r\n"},
      {"a\rb\r\n", LineResult::kBad, "", "a\rb\r\n"},
      {std::string("a\0b\r\n", 5), LineResult::kBad, "", std::string("a\0b\r\n", 5)},
  };
  for (const C& c : cases) {
    std::string_view rest = c.in, line;
    EXPECT_EQ(TakeLine(rest, line), c.result) << c.in;
    EXPECT_EQ(std::string(rest), c.rest) << c.in;
    if (c.result == LineResult::kLine) {
      EXPECT_EQ(std::string(line), c.line) << c.in;
    }
  }
}

// The version takes everything after the second blank, further blanks included, so the split alone
// does not prove that a version is well formed.
TEST(Http1StartLine, RequestAndStatusLines) {
  RequestLine r;
  ASSERT_TRUE(SplitRequestLine("GET /a b HTTP/1.1", r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a");
  EXPECT_EQ(r.version, "b HTTP/1.1");
  // In order: no blank at all, no second blank, an empty method, an empty target.
  for (const char* bad : {"GET", "GET /a", " /a HTTP/1.1", "GET  HTTP/1.1"})
    EXPECT_FALSE(SplitRequestLine(bad, r)) << bad;

  // A line can split well and still carry code 0: 20x and 2000 are not three digits, and 600 is
  // out of range. The text keeps its characters in these cases. Only the line with nothing after
  // the version fails.
  struct S {
    const char* line;
    bool ok;
    std::string text;
    int code;
  } statuses[] = {
      {"HTTP/1.1 200 OK", true, "200 OK", 200}, {"HTTP/1.1 404", true, "404", 404},
      {"HTTP/1.1 600 Odd", true, "600 Odd", 0}, {"HTTP/1.1 20x OK", true, "20x OK", 0},
      {"HTTP/1.1 2000 OK", true, "2000 OK", 0}, {"HTTP/1.1", false, "", 0},
  };
  for (const S& s : statuses) {
    StatusLine out;
    EXPECT_EQ(SplitStatusLine(s.line, out), s.ok) << s.line;
    if (!s.ok) continue;
    EXPECT_EQ(out.text, s.text) << s.line;
    EXPECT_EQ(out.code, s.code) << s.line;
  }
}

// Later colons belong to the value, and blanks and tabs are trimmed from both its ends. An empty
// value is accepted, an empty name is not.
TEST(Http1Field, SplitAtFirstColonAndTrim) {
  HeaderField f;
  ASSERT_TRUE(SplitHeaderField("Host: \t a:b \t", f));
  EXPECT_EQ(f.name, "Host");
  EXPECT_EQ(f.value, "a:b");
  ASSERT_TRUE(SplitHeaderField("X:", f));
  EXPECT_EQ(f.value, "");
  EXPECT_FALSE(SplitHeaderField(": v", f));
  EXPECT_FALSE(SplitHeaderField("no colon", f));
  EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
  // One name is a prefix of the other, so a comparison that ignored the lengths would pass here.
  EXPECT_FALSE(EqualsNoCase("Content-Length", "Content-Lengt"));
}

// Feeds `text` in two pieces split at `split`; the absolute index of the result, or -1.
long ScanSplit(const std::string& text, std::size_t split, HeadScan want) {
  // One state serves both calls, so a line end cut in two by the split is still recognised.
  int state = 0;
  const HeadScanResult a = ScanHeadEnd(state, text.data(), split);
  // The first piece starts at 0, so its index is already absolute. -2 marks a result of the wrong
  // kind and can match neither an index nor the -1 for nothing found.
  if (a.kind != HeadScan::kNeedMore) return a.kind == want ? long(a.index) : -2;
  const HeadScanResult b = ScanHeadEnd(state, text.data() + split, text.size() - split);
  if (b.kind == HeadScan::kNeedMore) return -1;
  return b.kind == want ? long(split + b.index) : -2;
}

TEST(Http1HeadEnd, FoundAtEverySplit) {
  const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\n\r\nbody\n";
  // CR LF CR LF starts at 24, so the expected index is 27, its last LF. The bare LF after "body"
  // lies beyond the head and must not be reported.
  const long end = long(head.find("\r\n\r\n") + 3);
  for (std::size_t split = 0; split <= head.size(); ++split)
    EXPECT_EQ(ScanSplit(head, split, HeadScan::kEnd), end) << split;
  EXPECT_EQ(FindHeadEnd(head, 0), std::size_t(end + 1));
  // A search may resume inside the terminator: even from 27, with just the last LF of it ahead,
  // the answer is 28, so bytes before the start position have to count.
  for (std::size_t from = 0; from <= std::size_t(end); ++from) EXPECT_EQ(FindHeadEnd(head, from), std::size_t(end + 1));
  EXPECT_EQ(FindHeadEnd("a\r\n\r", 0), 0u);
}

TEST(Http1HeadEnd, BareLineFeedFoundAtEverySplit) {
  // A head with bare LF line ends never shows CR LF CR LF: it is refused at its first bare LF.
  struct C {
    std::string head;
    // Index of the refused LF. In the second case the CR LF at 14 and 15 is proper, and the LF
    // after "Host: a" is at 23.
    long at;
  } cases[] = {{"GET / HTTP/1.1\nHost: a\n\n", 14}, {"GET / HTTP/1.1\r\nHost: a\n\r\n", 23}, {"a\r\n\n", 3}};
  for (const C& c : cases) {
    // When the split falls right after a CR, the second piece opens with its LF; the carried state
    // keeps that LF from counting as bare.
    for (std::size_t split = 0; split <= c.head.size(); ++split)
      EXPECT_EQ(ScanSplit(c.head, split, HeadScan::kBareLine), c.at) << c.head << " split " << split;
  }
  // CR CR LF CR LF is not a head end, and none of its LFs is bare.
  int state = 0;
  EXPECT_EQ(ScanHeadEnd(state, "\r\r\n\r\n", 5).kind, HeadScan::kNeedMore);
}

// The length counts the characters before CR LF, extension and blanks included, so "ff;name=v" has
// size 255 and length 9. "1a2b" is 4096 + 2560 + 32 + 11 = 6699.
TEST(Http1ChunkSizeLine, Table) {
  struct C {
    std::string line;
    LineResult result;
    std::uint64_t size;
    std::size_t length;
  } cases[] = {
      {"1a2b\r\n", LineResult::kLine, 6699, 4},
      {"0\r\n", LineResult::kLine, 0, 1},
      {"ff;name=v\r\n", LineResult::kLine, 255, 9},
      {"ff \r\n", LineResult::kLine, 255, 3},
      {"FFFFFFFF\r\n", LineResult::kLine, 0xFFFFFFFFu, 8},
      {"123456789\r\n", LineResult::kBad, 0, 0},      // nine digits: refused, not read as eight
      {"000000001\r\n", LineResult::kBad, 0, 0},      // nine digits, even with leading zeros
      {"1234567890abc\r\n", LineResult::kBad, 0, 0},  // thirteen characters before CR LF
      {"\r\n", LineResult::kBad, 0, 0},
      {"zz\r\n", LineResult::kBad, 0, 0},
      {"12x\r\n", LineResult::kBad, 0, 0},
      {"12", LineResult::kNeedMore, 0, 0},
  };
  for (const C& c : cases) {
    const ChunkSizeLine r = ParseChunkSizeLine(Bytes(c.line), c.line.size());
    EXPECT_EQ(r.result, c.result) << c.line;
    if (c.result != LineResult::kLine) continue;
    EXPECT_EQ(r.size, c.size) << c.line;
    EXPECT_EQ(r.length, c.length) << c.line;
  }
}

// Decodes `in` fed in the pieces that end at `cuts`; the body, or "<error>".
std::string Decode(const std::string& in, const std::vector<std::size_t>& cuts, bool* done) {
  ChunkDecoder d;
  std::string out;
  std::size_t pos = 0;
  std::vector<std::size_t> bounds(cuts);
  // The end of the input closes the last piece, so with no cuts everything is fed at once.
  bounds.push_back(in.size());
  for (std::size_t end : bounds) {
    const std::uint8_t* p = Bytes(in) + pos;
    std::size_t n = end - pos;
    while (n > 0) {
      const ChunkDecoder::Step s = d.Next(p, n);
      if (s.kind == ChunkDecoder::kError) return "<error>";
      if (s.kind == ChunkDecoder::kData) out.append(reinterpret_cast<const char*>(s.data), s.length);
      // Advance by consumed, not by length: framing bytes are used up without yielding body data.
      p += s.consumed;
      n -= s.consumed;
      if (s.kind == ChunkDecoder::kDone || s.kind == ChunkDecoder::kNeedMore) break;
    }
    pos = end;
  }
  *done = d.done();
  return out;
}

TEST(Http1ChunkDecoder, EveryTwoSplitsGiveTheSameBytes) {
  const std::string body = "5\r\nhello\r\n4;x=y\r\n abc\r\n0\r\nTrailer: t\r\n\r\n";
  for (std::size_t a = 0; a <= body.size(); ++a) {
    // Starting at a keeps the cuts in order. Equal cuts give an empty middle piece, which must
    // change nothing.
    for (std::size_t b = a; b <= body.size(); ++b) {
      bool done = false;
      EXPECT_EQ(Decode(body, {a, b}, &done), "hello abc") << a << "," << b;
      EXPECT_TRUE(done);
    }
  }
}

TEST(Http1ChunkDecoder, MalformedAtEverySplit) {
  // The entries cover a size without hex digits, data not closed by CR LF, a bare LF after the
  // size or in the trailer, an empty size line and sizes of more than eight digits.
  const char* bad[] = {"x\r\n",         "5\r\nhelloXX",  "5\nhello\r\n",          "0\r\nA\n",
                       "\r\n",          "123456789\r\n", "fffffffffffffffff\r\n", "000000001\r\nx\r\n0\r\n\r\n",
                       "1FFFFFFFF\r\nx"};
  for (const std::string b : bad) {
    for (std::size_t split = 0; split <= b.size(); ++split) {
      bool done = false;
      EXPECT_EQ(Decode(b, {split}, &done), "<error>") << b << " split " << split;
    }
  }
  // Starts as true so that the check below proves Decode has written it. The three bytes of the
  // unfinished chunk are handed out before the rest arrives.
  bool done = true;
  EXPECT_EQ(Decode("5\r\nhel", {}, &done), "hel");
  EXPECT_FALSE(done);
}

// Too few bytes is kCutShort, wrong framing is kMalformed: "10" asks for 16 bytes where 12 follow.
// The used count stops after the blank line, so "XYZ" is left out of the 32.
TEST(Http1DecodeChunked, WholeBodyCases) {
  struct C {
    std::string in;
    Decoded result;
    std::string out;
    std::size_t used;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", Decoded::kComplete, "hello", 15},
      {"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\nXYZ", Decoded::kComplete, "hello world", 32},
      {"A\r\n0123456789\r\n0\r\n\r\n", Decoded::kComplete, "0123456789", 20},
      {"7\r\ngr\xC3\xBC\xC3\x9F"
       "e\r\n0\r\n\r\n",
       Decoded::kComplete,
       "gr\xC3\xBC\xC3\x9F"
       "e",
       17},  // sizes count bytes, so UTF-8 text survives
      {"0\r\n\r\n", Decoded::kComplete, "", 5},
      {"10\r\nhello\r\n0\r\n\r\n", Decoded::kCutShort, "", 0},
      {"", Decoded::kCutShort, "", 0},
      {"9\r\nhello\r\n0\r\n\r\n", Decoded::kMalformed, "", 0},  // the size takes "hello\r\n0\r", then no CR LF
      {"zz\r\nabc\r\n", Decoded::kMalformed, "", 0},
      {"1FFFFFFFF\r\nx", Decoded::kMalformed, "", 0},
  };
  for (const C& c : cases) {
    // The filler shows that out is replaced on every result; a failed decode leaves it empty, with
    // no partial text.
    std::string out = "junk";
    std::size_t used = 0;
    EXPECT_EQ(DecodeChunked(c.in, out, &used), c.result) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    if (c.result == Decoded::kComplete) {
      EXPECT_EQ(used, c.used) << c.in;
    }
  }
}

}  // namespace
