// Header records, the response builder's texts and the list helpers.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vxl/HTTPStreamingUtils.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLPlatform.h"

namespace {

// A null text becomes "<null>", so an absent field fails its comparison with a readable message.
// The converted buffer is freed once its bytes are in the result.
std::string U8(const VXLChar* t) {
  if (!t) return "<null>";
  char* s = VXLWideToUtf8(t);
  std::string r = s ? s : "";
  VXLMemFree(s);
  return r;
}

std::string U8(const VXLString* s) { return s ? U8(s->GetBuffer()) : "<null>"; }

// The caller owns the result: it either frees it with VXLMemFree or stores it in a record whose
// release frees it.
VXLChar* W(const char* s) { return VXLUtf8ToWide(s); }

TEST(RequestRecord, FieldsOthersAndRelease) {
  HTTPStreamingUtils* u = HTTPStreamingUtils::GetInstance();
  const char* text =
      "POST /up/a%20b.mp4 HTTP/1.0\r\n"
      "Host: 10.0.0.1:9000\r\n"
      "Content-Length:5000000000\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Expect:100-continue\r\n"
      "Range:    bytes=0-99   \r\n"
      "no colon\r\n"
      "\r\n";
  // The text mixes spacing on purpose: no blank after a colon, several blanks before a value,
  // blanks after it. The line without a colon is skipped and does not make the parse fail.
  VXLHTTPRequestHeaderInfo* r = u->ParseReceivedReqHeader(text);
  ASSERT_NE(r, nullptr);
  // POST is method 4 and GET is 1; protocol 0 stands for HTTP/1.0 and 1 for HTTP/1.1.
  EXPECT_EQ(r->method, 4);
  // The escape %20 stays as it came; the parser does not decode the path.
  EXPECT_EQ(U8(r->url), "/up/a%20b.mp4");
  EXPECT_EQ(r->protocol, 0);
  EXPECT_EQ(U8(r->host), "10.0.0.1:9000");
  // 5000000000 is above 4294967295, the largest 32-bit value, so this field has to stay 64 bits
  // wide.
  EXPECT_EQ(r->contentLength, 5000000000LL);
  EXPECT_EQ(U8(r->transferEncoding), "chunked");
  EXPECT_EQ(U8(r->expect), "100-continue");
  EXPECT_EQ(r->date, nullptr);
  // Only Range lands here, since the other valid lines have fields of their own.
  EXPECT_EQ(VXLHTTPGetListCount(r->otherHeaders), 1);
  // Asked for in lower case while the head says Range: the lookup ignores case.
  VXLChar* range = W("range");
  EXPECT_EQ(U8(VXLHTTPGetHeaderValue(r->otherHeaders, range)), "bytes=0-99");
  VXLMemFree(range);

  // The info holds the record itself, not a copy, as the pointer comparison below shows. From here
  // on r must not be freed separately.
  VXLHTTPNotificationInfo* info = u->MakeNotificationInfo(r, VXL_HTTP_NOTIFY_REQUEST);
  ASSERT_NE(info, nullptr);
  void* first = nullptr;
  EXPECT_EQ(VXLHTTPGetFirstItem(info, &first), 0);
  EXPECT_EQ(first, r);
  EXPECT_EQ(VXLHTTPFreeNotificationInfo(info), 0);  // frees the record too (checked under ASan)
}

// The same head as the UTF-8 record: bytes as received, absent fields empty.
TEST(RequestHead, Utf8FieldsAsReceived) {
  // The bytes C3 A9 are one accented letter in UTF-8. Each hex escape ends where a character that
  // is no hex digit follows, here the t and the dot.
  const std::string text =
      "GET /FileProvider/\xC3\xA9t\xC3\xA9.mp3 HTTP/1.1\r\n"
      "Host: 10.0.0.1:9000\r\n"
      "Content-Range: bytes 0-9/10\r\n"
      "getcontentFeatures.dlna.org: 1\r\n"
      "\r\n";
  VXLHTTPRequestHead h;
  ASSERT_TRUE(HTTPStreamingUtils::ParseRequestHead(text.data(), text.size(), &h));
  EXPECT_EQ(h.method, 1);
  EXPECT_EQ(h.protocol, 1);
  EXPECT_EQ(h.url, "/FileProvider/\xC3\xA9t\xC3\xA9.mp3");
  // Absent fields are empty optionals, so value_or turns a missing header into a readable
  // mismatch.
  EXPECT_EQ(h.host.value_or("<none>"), "10.0.0.1:9000");
  EXPECT_EQ(h.contentRange.value_or("<none>"), "bytes 0-9/10");
  EXPECT_FALSE(h.transferEncoding);
  EXPECT_FALSE(h.expect);
  // Host and Content-Range have fields of their own, which leaves one entry, its name in the case
  // received.
  ASSERT_EQ(h.otherHeaders.size(), 1u);
  EXPECT_EQ(h.otherHeaders[0].first, "getcontentFeatures.dlna.org");
  EXPECT_EQ(h.otherHeaders[0].second, "1");
  // A carriage return inside a value, without a line feed after it, makes the whole head fail.
  const std::string bad = "GET /x HTTP/1.1\r\nHost: a\rb\r\n\r\n";
  EXPECT_FALSE(HTTPStreamingUtils::ParseRequestHead(bad.data(), bad.size(), &h));
}

// Four heads that give a null record: an unsupported method, a request line where GET appears only
// in the path, one with no protocol, and a length that is not all digits. The second would pass if
// the method were searched for anywhere in the line.
TEST(RequestRecord, Refused) {
  HTTPStreamingUtils* u = HTTPStreamingUtils::GetInstance();
  const char* bad[] = {
      "PUT /x HTTP/1.1\r\n\r\n",
      "OPTIONS /GET HTTP/1.1\r\n\r\n",
      "GET /x\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n",
  };
  for (const char* b : bad) EXPECT_EQ(u->ParseReceivedReqHeader(b), nullptr) << b;
}

TEST(ResponseRecord, Parse) {
  HTTPStreamingUtils* u = HTTPStreamingUtils::GetInstance();
  std::string t = "HTTP/1.1 100 Continue\r\n\r\n";
  VXLHTTPResponseHeaderInfo* r = u->ParseReceivedRespHeader(t.data(), t.size());
  ASSERT_NE(r, nullptr);
  // The status text keeps number and phrase together, and GetStatusCode below takes 206 back out
  // of such a text. Unlike in the request record, the length is text here, and null when the
  // header is absent.
  EXPECT_EQ(U8(r->statusText), "100 Continue");
  EXPECT_EQ(r->contentLength, nullptr);
  VXLHTTPFreeResponseHeaderInfo(r);
  t = "HTTP/1.1 206 Partial Content\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01\r\n"
      "Content-Length: 10\r\nX-Y: z\r\n\r\n";
  r = u->ParseReceivedRespHeader(t.data(), t.size());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(U8(r->contentFeatures), "DLNA.ORG_OP=01");
  EXPECT_EQ(U8(r->contentLength), "10");
  VXLString st(r->statusText);
  EXPECT_EQ(u->GetStatusCode(&st), 206);
  // Only X-Y counts as extra; the other two headers were moved to their own fields.
  EXPECT_EQ(VXLHTTPGetListCount(r->extraHeaders), 1);
  VXLHTTPFreeResponseHeaderInfo(r);
}

// The builder's text with the Date line taken out (checked on its own).
std::string Build(VXLHTTPResponseHeaderInfo* r) {
  // The builder hands over a string that the caller deletes, or null when it refuses the record.
  // Replacing the date with a star makes the rest a fixed text that can be compared whole, and the
  // check before it tests the date format on each successful build.
  VXLString* s = HTTPStreamingUtils::GetInstance()->MakeResponseHeader(r);
  if (!s) return "<null>";
  std::string t = U8(s);
  delete s;
  std::smatch m;
  std::regex date(
      "\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  EXPECT_TRUE(std::regex_search(t, m, date)) << t;
  return std::regex_replace(t, date, "\r\nDate: *");
}

// A UTF-8 head is written as one string, its values kept from starting lines of their own.
TEST(ResponseBuilder, Utf8HeadInOneString) {
  VXLHTTPResponseHead h;
  h.statusCode = 206;
  h.contentType = "video/mp4";
  h.contentLength = "10";
  h.connection = "close";
  // The line break inside the first value is dropped and the rest joined, so the result reads
  // DLNA.ORG_OP=01X-Evil: 1 on a single line.
  h.extraHeaders = {{"contentFeatures.dlna.org", "DLNA.ORG_OP=01\r\nX-Evil: 1"}, {"MediaInfo.xal", "XAL_Duration=5"}};
  std::string t;
  ASSERT_TRUE(HTTPStreamingUtils::MakeResponseHead(h, &t));
  // The class without a carriage return keeps the match within the Date line.
  const std::regex date("\r\nDate: [^\r]+GMT");
  EXPECT_EQ(std::regex_replace(t, date, "\r\nDate: *"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\nDate: *\r\n"
            "Connection: close\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01X-Evil: 1\r\nMediaInfo.xal: "
            "XAL_Duration=5\r\n\r\n");
  // contentLength is still "10" here, yet the chunked flag wins and the length line is left out.
  h.chunked = true;
  ASSERT_TRUE(HTTPStreamingUtils::MakeResponseHead(h, &t));
  EXPECT_NE(t.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(t.find("Content-Length"), std::string::npos);
  h.statusCode = 99;
  EXPECT_FALSE(HTTPStreamingUtils::MakeResponseHead(h, &t));
  // The status is put back to a valid one so that protocol 2 is the only cause of the next
  // refusal.
  h.statusCode = 200;
  h.protocol = 2;
  EXPECT_FALSE(HTTPStreamingUtils::MakeResponseHead(h, &t));
}

TEST(ResponseBuilder, GoldenTexts) {
  // Zeroed so that unset fields are null and produce no line. The texts stored in r belong to it
  // and are released at the end through the heap copy.
  VXLHTTPResponseHeaderInfo r{};
  r.protocol = 1;
  r.statusCode = 200;
  r.contentType = W("video/mp4");
  r.contentLength = W("1000");
  r.connection = W("close");
  r.extraHeaders = VXLListCreate();
  VXLChar* n = W("transferMode.dlna.org");
  VXLChar* v = W("Streaming");
  // The caller keeps n and v: n is added again further down, and both are freed by the test.
  EXPECT_EQ(VXLHTTPAddNameValue(r.extraHeaders, n, v), 0);
  EXPECT_EQ(Build(&r),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000\r\n"
            "Date: *\r\nConnection: close\r\ntransferMode.dlna.org: Streaming\r\n\r\n");

  // Chunked transfer replaces Content-Length.
  r.transferEncoding = W("chunked");
  r.statusCode = 206;
  EXPECT_EQ(Build(&r),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n"
            "Transfer-Encoding: chunked\r\nDate: *\r\nConnection: close\r\n"
            "transferMode.dlna.org: Streaming\r\n\r\n");

  // A value cannot end its line early.
  VXLChar* evil = W("x\r\nSet-Cookie: a=b");
  EXPECT_EQ(VXLHTTPAddNameValue(r.extraHeaders, n, evil), 0);
  // Adding a name a second time appends another line after the first; it does not replace it. This
  // one comes last, directly before the blank line that ends the head.
  EXPECT_NE(Build(&r).find("transferMode.dlna.org: xSet-Cookie: a=b\r\n\r\n"), std::string::npos);
  VXLMemFree(evil);
  VXLMemFree(n);
  VXLMemFree(v);

  // With only protocol and status set, the head shrinks to the status line and the date.
  VXLHTTPResponseHeaderInfo bare{};
  bare.protocol = 0;
  bare.statusCode = 404;
  EXPECT_EQ(Build(&bare), "HTTP/1.0 404 Not Found\r\nDate: *\r\n\r\n");
  bare.protocol = 1;
  bare.statusCode = 100;
  EXPECT_EQ(Build(&bare), "HTTP/1.1 100 continue\r\nDate: *\r\n\r\n");
  bare.statusCode = 409;
  EXPECT_EQ(Build(&bare), "HTTP/1.1 409 Conflict\r\nDate: *\r\n\r\n");
  bare.statusCode = 416;
  EXPECT_EQ(Build(&bare), "HTTP/1.1 416 Requested Range Not Satisfiable\r\nDate: *\r\n\r\n");
  bare.statusCode = 418;  // never sent as "200 OK"
  // 418 gets no phrase of its own, only the general wording for codes of the 400 range.
  EXPECT_EQ(Build(&bare), "HTTP/1.1 418 Client Error\r\nDate: *\r\n\r\n");
  bare.protocol = 2;
  EXPECT_EQ(HTTPStreamingUtils::GetInstance()->MakeResponseHeader(&bare), nullptr);
  // The release function frees the record as well as its fields, so it cannot be given r, which
  // lives on the stack. The assignment copies only the pointers; after the release those in r
  // dangle.
  VXLHTTPResponseHeaderInfo* owned =
      static_cast<VXLHTTPResponseHeaderInfo*>(VXLMemAllocMA(sizeof(VXLHTTPResponseHeaderInfo)));
  *owned = r;
  VXLHTTPFreeResponseHeaderInfo(owned);
}

TEST(ProfileList, Helpers) {
  VXLList* list = VXLListCreate();
  for (int i = 1; i <= 2; ++i) {
    // The entries come from the library's own allocator, like the address texts, so that the list
    // helpers can release them.
    auto* e = static_cast<VXLHTTPProfileEntry*>(VXLMemAllocMA(sizeof(VXLHTTPProfileEntry)));
    e->connectionId = i;
    // Kept apart from the connection id, so that swapped outputs would show: entry 2 has ids 2 and
    // 12.
    e->profileId = 10 + i;
    e->ipAddress = W(i == 1 ? "192.168.1.2" : "127.0.0.1");
    VXLListAppend(list, e);
  }
  EXPECT_EQ(VXLHTTPGetListCount(list), 2);
  EXPECT_EQ(VXLHTTPIsListEmpty(list), 0);
  int c = 0, p = 0;
  VXLChar* ip = nullptr;
  EXPECT_EQ(VXLHTTPGetListItem(list, 2, &c, &p, &ip), 0);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(p, 12);
  EXPECT_EQ(U8(ip), "127.0.0.1");
  // Positions start at 1. One past the end gives 1, while position 0 or a null list counts as a
  // bad argument and gives 2.
  EXPECT_EQ(VXLHTTPGetListItem(list, 3, &c, &p, &ip), 1);
  EXPECT_EQ(VXLHTTPGetListItem(list, 0, &c, &p, &ip), 2);
  EXPECT_EQ(VXLHTTPGetListItem(nullptr, 1, &c, &p, &ip), 2);

  // The copy is freed after both entries of the source were removed, so it must not depend on the
  // source's nodes.
  VXLList* copy = VXLListCreate();
  EXPECT_EQ(VXLHTTPAppendList(copy, list), 0);
  EXPECT_EQ(VXLHTTPGetListCount(copy), 2);
  EXPECT_EQ(VXLHTTPAppendList(nullptr, list), 2);

  // A position past the end leaves the list as it was. The function takes the address of the
  // pointer because removing the last entry also sets it to null.
  EXPECT_EQ(VXLHTTPRemoveListItem(&list, 3), 1);
  EXPECT_EQ(VXLHTTPRemoveListItem(&list, 1), 0);
  EXPECT_EQ(VXLHTTPGetListCount(list), 1);
  // Position 1 again: the former second entry moved up when the first was removed.
  EXPECT_EQ(VXLHTTPRemoveListItem(&list, 1), 0);
  EXPECT_EQ(list, nullptr);  // the only entry removed: the caller's pointer is cleared
  // A null list gives 2, distinct from the 0 of a list with entries.
  EXPECT_EQ(VXLHTTPIsListEmpty(list), 2);
  EXPECT_EQ(VXLHTTPFreeList(copy), 0);
}

TEST(NameValue, LookupAndAdd) {
  VXLList* list = VXLListCreate();
  VXLChar* n = W("TimeSeekRange.dlna.org");
  VXLChar* v = W("npt=0-");
  // The same name in different case, which must still find the entry.
  VXLChar* q = W("timeseekrange.DLNA.org");
  EXPECT_EQ(VXLHTTPAddNameValue(list, n, v), 0);
  EXPECT_EQ(VXLHTTPAddNameValue(nullptr, n, v), 2);
  EXPECT_EQ(VXLHTTPAddNameValue(list, nullptr, v), 2);
  EXPECT_EQ(U8(VXLHTTPGetHeaderValue(list, q)), "npt=0-");
  // v is the stored value, not a name, so the lookup has to miss: only names are compared.
  EXPECT_EQ(VXLHTTPGetHeaderValue(list, v), nullptr);
  EXPECT_EQ(VXLHTTPGetHeaderValue(nullptr, q), nullptr);
  VXLHTTPFreeNameValueList(list);
  VXLMemFree(n);
  VXLMemFree(v);
  VXLMemFree(q);
}

TEST(NotificationInfo, RefusedWithoutSecondNode) {
  VXLList* list = VXLListCreate();
  // This list has no nodes at all. A refused list is not released, so the test still owns it and
  // destroys it below.
  EXPECT_EQ(VXLHTTPFreeNotificationInfo(list), 2);
  EXPECT_EQ(VXLHTTPFreeNotificationInfo(nullptr), 2);
  VXLListDestroy(list, nullptr);
}

}  // namespace
