/*
 * Runs the HTTP text functions on short literal messages and URLs and compares the results with
 * plain strings or numbers. The tests share no state and can run in any order. Functions that may
 * find nothing return an optional, which Narrow turns into "<null>", so a missing result and an
 * empty one stay distinct in the expectations. Numeric functions have no such marker and answer
 * with a default or a limit instead, and the tests pin down which.
 */
#include <vxl/http_protocol/http_text.h>

#include <gtest/gtest.h>

#include <climits>

using namespace vxl_http_text;

namespace {

// Cuts each character down to one char, which is enough for the ASCII text used here but would
// garble anything beyond it.
std::string Narrow(const Text& t) { return std::string(t.begin(), t.end()); }
std::string Narrow(const std::optional<Text>& t) { return t ? Narrow(*t) : std::string("<null>"); }

}  // namespace

TEST(HttpHeaderValue, Cases) {
  // Mixes header names in different cases, a value with two blanks before and one after it, and an
  // empty value, so one message serves most of the lookups below.
  const Text header =
      u"NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nnt:  upnp:rootdevice \r\nSID:\r\nUSN: uuid:1\r\n\r\n";
  EXPECT_EQ(Narrow(HeaderValue(header, u"HOST")), "239.255.255.250:1900");
  EXPECT_EQ(Narrow(HeaderValue(header, u"NT")), "upnp:rootdevice ");  // trailing blanks stay
  EXPECT_EQ(Narrow(HeaderValue(header, u"SID")), "<null>");           // empty value
  EXPECT_EQ(Narrow(HeaderValue(header, u"NOTIFY")), "<null>");        // the start line never matches
  EXPECT_EQ(Narrow(HeaderValue(header, u"LVL")), "<null>");
  EXPECT_EQ(Narrow(HeaderValue(u"GET / HTTP/1.1\r\nHOST : x\r\n\r\n", u"HOST")), "<null>");  // blank before colon
  // The name is passed with its colon here, unlike for HeaderValue, and the value runs up to the
  // next CR LF.
  EXPECT_EQ(Narrow(HeaderValueAnywhere(header, u"usn:")), "uuid:1");
  EXPECT_EQ(Narrow(HeaderValueAnywhere(u"CALLBACK: <x>", u"CALLBACK:")), "<null>");  // no CR LF after it
}

TEST(HttpTimeout, Cases) {
  EXPECT_EQ(TimeoutSeconds(u"SUBSCRIBE / HTTP/1.1\r\nTIMEOUT: Second-1800\r\n\r\n"), 1800);
  EXPECT_EQ(TimeoutSeconds(u"SUBSCRIBE / HTTP/1.1\r\nTIMEOUT: Second-300\r\n\r\n"), 300);
  // An infinite subscription is reported as 0, while a missing header gives the default of 1800
  // seconds.
  EXPECT_EQ(TimeoutSeconds(u"SUBSCRIBE / HTTP/1.1\r\nTIMEOUT: Second-infinite\r\n\r\n"), 0);
  EXPECT_EQ(TimeoutSeconds(u"SUBSCRIBE / HTTP/1.1\r\n\r\n"), 1800);
  // A number too large for int stops at INT_MAX instead of wrapping. The header is also found on
  // the very first line, where HeaderValue would not look.
  EXPECT_EQ(TimeoutSeconds(u"TIMEOUT: Second-99999999999999999999\r\n"), INT_MAX);
}

// The result is what follows "uuid:", whatever the case of the header name and however many blanks
// stand before the value.
TEST(HttpSid, HeaderNameInAnyCase) {
  EXPECT_EQ(Narrow(SubscriptionId(u"UNSUBSCRIBE / HTTP/1.1\r\nSID: uuid:abc-1\r\n\r\n")), "abc-1");
  EXPECT_EQ(Narrow(SubscriptionId(u"UNSUBSCRIBE / HTTP/1.1\r\nsid:uuid:abc-1\r\n\r\n")), "abc-1");
  EXPECT_EQ(Narrow(SubscriptionId(u"UNSUBSCRIBE / HTTP/1.1\r\nSid:   uuid:abc-1\r\n\r\n")), "abc-1");
  EXPECT_EQ(Narrow(SubscriptionId(u"UNSUBSCRIBE / HTTP/1.1\r\nHOST: x\r\n\r\n")), "<null>");
  // An empty id would match every subscription by prefix; it is no id.
  EXPECT_EQ(Narrow(SubscriptionId(u"UNSUBSCRIBE / HTTP/1.1\r\nSID: uuid:\r\n\r\n")), "<null>");
  // "uuid:" on a later line does not count for the SID line.
  EXPECT_EQ(Narrow(SubscriptionId(u"X / HTTP/1.1\r\nSID: abc\r\nUSN: uuid:zz\r\n\r\n")), "<null>");
}

TEST(HttpContentLength, Cases) {
  EXPECT_EQ(ContentLength(u"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), 10);
  EXPECT_EQ(ContentLength(u"POST / HTTP/1.1\r\nCONTENT-LENGTH:10\r\n\r\n"), 10);
  EXPECT_EQ(ContentLength(u"POST / HTTP/1.1\r\ncontent-length:    10\r\n\r\n"), 10);
  // Negative and missing lengths both give 0, so a caller cannot tell them from a real length of
  // 0.
  EXPECT_EQ(ContentLength(u"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"), 0);
  EXPECT_EQ(ContentLength(u"POST / HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(ContentLength(u"Content-Length: 99999999999999999999999\r\n"), INT64_MAX);
  EXPECT_TRUE(IsChunked(u"POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"));
  // The whole value has to be "chunked", in any case; a list that merely contains it does not
  // count.
  EXPECT_FALSE(IsChunked(u"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, x\r\n\r\n"));
}

TEST(HttpUrl, SplitAndPort) {
  UrlParts p = SplitUrl(u"http://192.168.0.2:52235/desc.xml");
  EXPECT_EQ(Narrow(p.host), "192.168.0.2");
  EXPECT_EQ(p.port, 52235);
  p = SplitUrl(u"http://192.168.0.2/desc.xml");
  EXPECT_EQ(Narrow(p.host), "192.168.0.2");
  EXPECT_EQ(p.port, 0);
  p = SplitUrl(u"https://h:/x");
  EXPECT_EQ(Narrow(p.host), "h");
  EXPECT_EQ(p.port, -1);
  EXPECT_EQ(PortNumber(u"host:80"), 80);
}

TEST(HttpUrl, PathAndHost) {
  EXPECT_EQ(Narrow(RelativePath(u"http://h:1/a/b?c=d")), "/a/b?c=d");
  // A URL that ends after the host has no path, and the result is null rather than "/". Text
  // without a scheme gives null as well, even if it is already a path.
  EXPECT_EQ(Narrow(RelativePath(u"http://h:1")), "<null>");
  EXPECT_EQ(Narrow(RelativePath(u"/a")), "<null>");
  // The port stays part of the host here, unlike in SplitUrl. The slash after the host is
  // required, the host may not be empty, and the scheme must be in lower case.
  EXPECT_EQ(Narrow(HostOfUrl(u"http://h:1/a")), "h:1");
  EXPECT_EQ(Narrow(HostOfUrl(u"http://h:1")), "<null>");
  EXPECT_EQ(Narrow(HostOfUrl(u"http:///a")), "<null>");
  EXPECT_EQ(Narrow(HostOfUrl(u"HTTP://h/a")), "<null>");
}

// An absolute service URL is returned as it is. Otherwise a non-empty base wins and is joined with
// exactly one slash, even for "/ctl", which lands under "/dev". Without a usable base the location
// is taken: "ctl" replaces its last segment and gives "/a/ctl", while "/ctl" starts again at the
// root of the host.
TEST(HttpUrl, JoinServiceUrl) {
  const View base1 = u"http://h:1/dev";
  const View base2 = u"http://h:1/dev/";
  const View empty = u"";
  const View loc = u"http://10.0.0.1:80/a/desc.xml";
  struct Case {
    View service;
    // Pointers, because null and empty differ: "ctl" with an empty base and no location gives
    // null, but with no base and an empty location it comes back unchanged.
    const View* base;
    const View* location;
    const char* expected;
  } cases[] = {
      {u"http://x/y", &base1, &loc, "http://x/y"},
      {u"ctl", &base1, nullptr, "http://h:1/dev/ctl"},
      {u"", &base1, nullptr, "http://h:1/dev/"},
      {u"/ctl", &base2, nullptr, "http://h:1/dev/ctl"},
      {u"/ctl", &base1, nullptr, "http://h:1/dev/ctl"},
      {u"ctl", &base2, nullptr, "http://h:1/dev/ctl"},
      {u"ctl", &empty, nullptr, "<null>"},
      {u"ctl", nullptr, &empty, "ctl"},
      {u"ctl", &empty, &loc, "http://10.0.0.1:80/a/ctl"},
      {u"/ctl", nullptr, &loc, "http://10.0.0.1:80/ctl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(JoinServiceUrl(c.service, c.base, c.location)), c.expected) << Narrow(Text(c.service));
  }
}

// The path is whatever stands between the first and the second blank, even across a line end: "GET
// /x\r\nHost: a b" yields "/x\r\nHost:". A line without a second blank fails, and so does an
// absolute URL with no slash after the host.
TEST(HttpRequestLine, StartLineAndPathTable) {
  struct Case {
    View header;
    bool ok;
    const char* path;
    // Major and minor digit together, 11 for HTTP/1.1; text after the path that is not that
    // version gives 10.
    int version;
    // One bit per method: GET 1, HEAD 2, POST 4, SUBSCRIBE 8, UNSUBSCRIBE 16, NOTIFY 32. Unknown
    // methods and response lines also come out as 1.
    int method;
  } cases[] = {
      {u"GET / HTTP/1.1\r\n\r\n", true, "/", 11, 1},
      {u"GET  HTTP/1.1\r\n\r\n", true, "", 11, 1},
      {u"GET /a%20b HTTP/1.1\r\n\r\n", true, "/a%20b", 11, 1},
      {u"GET http://10.0.0.1:80/x HTTP/1.0\r\n\r\n", true, "/x", 10, 1},
      {u"GET HTTP://10.0.0.1:80/x http/1.1\r\n\r\n", true, "/x", 11, 1},
      {u"GET http://10.0.0.1:80 HTTP/1.1\r\n\r\n", false, "", 10, 1},
      {u"GET /x\r\nHost: a b\r\n\r\n", true, "/x\r\nHost:", 10, 1},
      {u"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", true, "200\r\nContent-Length:", 10, 1},
      {u"GET /x", false, "", 10, 1},
      {u"GET ", false, "", 10, 1},
      {u"GET", false, "", 10, 1},
      {u"head /x HTTP/1.1\r\n\r\n", true, "/x", 11, 2},
      {u"POST /c HTTP/1.1\r\n\r\n", true, "/c", 11, 4},
      {u"SUBSCRIBE /e HTTP/1.1\r\n\r\n", true, "/e", 11, 8},
      {u"UNSUBSCRIBE /e HTTP/1.1\r\n\r\n", true, "/e", 11, 16},
      {u"NOTIFY /e HTTP/1.1\r\n\r\n", true, "/e", 11, 32},
      {u"HTTP/1.1 200 OK\r\n\r\n", true, "200", 10, 1},
      {u"BREW /pot HTTP/1.1\r\n\r\n", true, "/pot", 11, 1},
  };
  for (const auto& c : cases) {
    const RequestLine line = ParseRequestLine(c.header);
    EXPECT_EQ(line.ok, c.ok) << Narrow(Text(c.header));
    // The path, version and method of a failed line are not compared, so the table's values for
    // those rows have no effect.
    if (!line.ok) continue;
    EXPECT_EQ(Narrow(line.path), c.path) << Narrow(Text(c.header));
    EXPECT_EQ(line.version, c.version) << Narrow(Text(c.header));
    EXPECT_EQ(line.method, c.method) << Narrow(Text(c.header));
  }
  EXPECT_TRUE(IsAllowedMethod(u"get / HTTP/1.1"));
  // ParseRequestLine gives BREW the same method value as GET, so this separate check is what tells
  // them apart.
  EXPECT_FALSE(IsAllowedMethod(u"BREW / HTTP/1.1"));
  EXPECT_FALSE(IsAllowedMethod(u"HTTP/1.1 200 OK"));
}

TEST(HttpMisc, DlnaErrorAndDate) {
  // 1.00 wins over 1.50 even when it comes later in the text. Versions are reported times ten, and
  // the mark is matched with its case.
  EXPECT_EQ(DlnaVersion(u"X: DLNADOC/1.50 DLNADOC/1.00\r\n"), 10);
  EXPECT_EQ(DlnaVersion(u"X: DLNADOC/1.50\r\n"), 15);
  EXPECT_EQ(DlnaVersion(u"X: dlnadoc/1.50\r\n"), 0);
  EXPECT_EQ(Narrow(ErrorResponse(404)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // 403 has no text of its own and is answered as 400.
  EXPECT_EQ(Narrow(ErrorResponse(403)).substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Narrow(ErrorResponse(416)).substr(0, 44), "HTTP/1.1 416 Requested Range Not Satisfiable");
  // The last argument is the weekday, counted from 0 for Sunday, so 7 is out of range just as
  // month 13 is, and both give null.
  EXPECT_EQ(Narrow(HttpDate(1994, 11, 6, 8, 49, 37, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Narrow(HttpDate(1994, 13, 6, 8, 49, 37, 0)), "<null>");
  EXPECT_EQ(Narrow(HttpDate(1994, 11, 6, 8, 49, 37, 7)), "<null>");
  EXPECT_EQ(LeadingInt(u" 3x"), 3);
}
