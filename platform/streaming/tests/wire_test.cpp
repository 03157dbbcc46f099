// Request and response heads, status lines and dates: tables of cases. The byte grammar under
// them is tested in platform/http/http1.
#include "vxl/streaming_wire/StreamingWire.h"

#include <gtest/gtest.h>

#include <string>

using namespace vxlwire;

namespace {

// A view with null data() stands for an absent header, so it prints as "<null>", while an empty
// but present view would print as "".
std::string V(std::string_view v) { return v.data() ? std::string(v) : std::string("<null>"); }

// In rows that expect an error, method, url and protocol are only fillers that the loop doesn't
// compare.
struct ReqCase {
  const char* text;
  ParseError err;
  int method;
  const char* url;
  int protocol;
};

TEST(RequestHead, Table) {
  const ReqCase cases[] = {
      {"GET /a.mp4 HTTP/1.1\r\nHost: h\r\n\r\n", ParseError::kNone, 1, "/a.mp4", 1},
      {"HEAD /x HTTP/1.0\r\n\r\n", ParseError::kNone, 2, "/x", 0},
      {"POST /up http/1.0\r\n\r\n", ParseError::kNone, 4, "/up", 0},
      {"GET /a HTTP/2\r\n\r\n", ParseError::kNone, 1, "/a", 1},
      // The method is read from the start of the request line only.
      {"PUT /GET HTTP/1.1\r\n\r\n", ParseError::kMethod, 0, "", 0},
      {"XGET / HTTP/1.1\r\n\r\n", ParseError::kMethod, 0, "", 0},
      {"PUT / HTTP/1.1\r\nX: GET \r\n\r\n", ParseError::kMethod, 0, "", 0},
      {"get / HTTP/1.1\r\n\r\n", ParseError::kMethod, 0, "", 0},
      {"GET /a\r\n\r\n", ParseError::kRequestLine, 0, "", 0},
      {"GET  HTTP/1.1\r\n\r\n", ParseError::kRequestLine, 0, "", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", ParseError::kHeaderLine, 0, "", 0},
      {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", ParseError::kHeaderLine, 0, "", 0},
      {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", ParseError::kContentLength, 0, "", 0},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseError::kContentLength, 0, "", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ParseError::kContentLength, 0, "", 0},
  };
  for (const ReqCase& c : cases) {
    RequestHead h;
    // The views in h point into c.text, a string literal, so they stay valid for the checks below.
    ParseError e = ParseRequestHead(c.text, &h);
    EXPECT_EQ(int(e), int(c.err)) << c.text;
    // A failed parse can leave the head partly filled: the row with "Content-Length: 12x" has
    // already set method 1 and url "/" when the error is returned.
    if (e == ParseError::kNone) {
      EXPECT_EQ(h.method, c.method) << c.text;
      EXPECT_EQ(V(h.url), c.url) << c.text;
      EXPECT_EQ(h.protocol, c.protocol) << c.text;
    }
  }
}

TEST(RequestHead, FieldsAndOthers) {
  RequestHead h;
  ASSERT_EQ(ParseRequestHead("POST /u HTTP/1.1\r\n"
                             "host:example\r\n"
                             "Content-Length:5000000000\r\n"
                             "CONTENT-TYPE: \t video/mp4  \r\n"
                             "transfer-encoding: chunked\r\n"
                             "Expect:   100-continue\r\n"
                             "Range:    bytes=0-99   \r\n"
                             "no colon here\r\n"
                             "From: x@y\r\n"
                             "Hostname: other\r\n"
                             "Content-Range: bytes 1-2/3\r\n"
                             "\r\n",
                             &h),
            ParseError::kNone);
  // Names are matched ignoring case and as a whole, so "host" lands here while "Hostname" goes to
  // others.
  EXPECT_EQ(V(h.host), "example");
  EXPECT_TRUE(h.hasContentLength);
  // 5000000000 is above 4294967295, so a length narrowed to 32 bits would fail here.
  EXPECT_EQ(h.contentLength, 5000000000LL);
  EXPECT_EQ(V(h.contentType), "video/mp4");
  EXPECT_EQ(V(h.transferEncoding), "chunked");
  EXPECT_EQ(V(h.expect), "100-continue");
  EXPECT_EQ(V(h.contentRange), "bytes 1-2/3");
  // The head has no Date line, so the view keeps its null data().
  EXPECT_EQ(V(h.date), "<null>");
  // The line without a colon is skipped and From is dropped, which leaves Range and Hostname in
  // the order received. ASSERT stops the test before others is indexed with too few entries.
  ASSERT_EQ(h.others.size(), 2u);
  EXPECT_EQ(V(h.others[0].name), "Range");
  EXPECT_EQ(V(h.others[0].value), "bytes=0-99");
  EXPECT_EQ(V(h.others[1].name), "Hostname");
}

TEST(ResponseHead, ContinueAndFields) {
  ResponseHead r;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 100 Continue\r\n\r\n", &r), ParseError::kNone);
  EXPECT_TRUE(r.isContinue);
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n"
                              "ACCEPT-RANGES: bytes\r\nX-A:  b \r\n\r\n",
                              &r),
            ParseError::kNone);
  // r is reused from the 100 Continue parse, so this also shows that each parse resets the head
  // first.
  EXPECT_FALSE(r.isContinue);
  EXPECT_EQ(V(r.statusText), "206 Partial Content");
  // A response keeps Content-Length as text, whereas a request turns it into a number.
  EXPECT_EQ(V(r.contentLength), "10");
  EXPECT_EQ(V(r.acceptRanges), "bytes");
  ASSERT_EQ(r.others.size(), 1u);
  EXPECT_EQ(V(r.others[0].value), "b");
}

TEST(ChunkSizeLine, Table) {
  struct C {
    const char* line;
    int64_t size;
    int len;
  };
  // In the first row 1a2b is 4096 + 2560 + 32 + 11 = 6699. The length counts everything before CR
  // LF, extension and trailing space included, so "ff;name=v" gives 9.
  const C cases[] = {
      {"1a2b\r\n", 6699, 4},
      {"0\r\n", 0, 1},
      {"ff;name=v\r\n", 255, 9},
      {"ff \r\n", 255, 3},
      {"FFFFFFFF\r\n", 0xFFFFFFFFLL, 8},
      {"123456789\r\n", -1, 0},      // nine digits
      {"1234567890abc\r\n", -1, 0},  // thirteen characters before CR LF
      {"\r\n", -1, 0},
      {"zz\r\n", -1, 0},
      {"12x\r\n", -1, 0},
      {"12", -1, 0},  // no CRLF yet
  };
  for (const C& c : cases) {
    int len = 0;
    std::string s = c.line;
    int64_t v = ParseChunkSizeLine(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &len);
    EXPECT_EQ(v, c.size) << c.line;
    // A refused line returns -1 before the length is written, so len is compared only for accepted
    // rows.
    if (c.size >= 0) {
      EXPECT_EQ(len, c.len) << c.line;
    }
  }
}

TEST(Status, LinesAndTexts) {
  // Generated texts are views into this buffer and last only until the next generated one; each is
  // compared before the following call.
  char scratch[40];
  EXPECT_EQ(StatusLine(100, scratch), "100 continue");
  EXPECT_EQ(StatusLine(409, scratch), "409 Conflict");
  EXPECT_EQ(StatusLine(416, scratch), "416 Requested Range Not Satisfiable");
  EXPECT_EQ(StatusLine(503, scratch), "503 Service Unavailable");
  // Codes without a table entry take the phrase of their class: 418 / 100 - 1 = 3 picks "Client
  // Error", and 302 gives 2, "Redirection".
  EXPECT_EQ(StatusLine(418, scratch), "418 Client Error");
  EXPECT_EQ(StatusLine(302, scratch), "302 Redirection");
  // 99 and 600 lie just outside the accepted range; their class indexes would be -1 and 5 in a
  // table of five.
  EXPECT_TRUE(StatusLine(99, scratch).empty());
  EXPECT_TRUE(StatusLine(600, scratch).empty());
  EXPECT_EQ(StatusCodeFromText("100 continue"), 100);
  EXPECT_EQ(StatusCodeFromText("206 partial content"), 206);
  // "NotFound" lacks the space of the table text, so the code comes from the leading digits.
  EXPECT_EQ(StatusCodeFromText("404 NotFound"), 404);
  EXPECT_EQ(StatusCodeFromText("409 Conflict"), 409);
  EXPECT_EQ(StatusCodeFromText("OK"), 0);
}

TEST(Date, Format) {
  char out[40];
  // The weekday is passed in, with 0 for Sunday, and isn't worked out from the date.
  ASSERT_TRUE(FormatHttpDate(1994, 11, 6, 8, 49, 37, 0, out));
  EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
  // Months count from 1 and weekdays from 0, so 13 and 7 are the first values past each end.
  EXPECT_FALSE(FormatHttpDate(1994, 13, 6, 8, 49, 37, 0, out));
  EXPECT_FALSE(FormatHttpDate(1994, 11, 6, 8, 49, 37, 7, out));
}

}  // namespace
