// Framing driven without sockets: bytes are handed to the framing in every possible split.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vxl/http/HTTPServer.h>
#include <vxl/http/HTTPTCP.h>
#include <vxl/http/HTTPUtility.h>

#include "http_clock.h"
#include <vxl/http_protocol/http_wire.h>

#include "test_text.h"

using httptest::Narrow;

namespace {

constexpr std::uint32_t kPeer = 0x0100007f;  // 127.0.0.1 in network order

struct Result {
  bool complete = false;
  std::size_t completedAtRead = 0;  // index of the read that completed the message
  int state = -1;
  int bodyKind = -1;
  std::unique_ptr<HTTPInfo> info;
};

// Feeds the reads in order to one socket's framing, applying the completion rules after each
// read the way the server (client 0) or client (client 1) does.
Result Feed(int socket, const std::vector<std::string>& reads, int client) {
  Result r;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    HTTPData* data = nullptr;
    int error = 0;
    if (HTTPTCP::ProcessReceived(socket, kPeer, 5000, reads[i], client, &data, &error) != 1) {
      ADD_FAILURE() << "read " << i << " refused, error " << error;
      return r;
    }
    const bool complete = HTTPTCP::IsComplete(data, client);
    r.state = data->state;
    r.bodyKind = data->bodyKind;
    if (complete) {
      EXPECT_FALSE(r.complete) << "completed twice";
      r.complete = true;
      r.completedAtRead = i;
      r.info.reset(HTTPTCP::CreateHTTPInfo(data));
    }
  }
  return r;
}

std::vector<std::string> Split(const std::string& s, std::size_t at) {
  std::vector<std::string> parts;
  if (at > 0) parts.push_back(s.substr(0, at));
  if (at < s.size()) parts.push_back(s.substr(at));
  return parts;
}

class HttpFraming : public ::testing::Test {
 protected:
  void TearDown() override { HTTPManager::DestroyInstance(); }
};

}  // namespace

TEST_F(HttpFraming, RequestSplitAtEveryByte) {
  const std::string request =
      "POST /vxl_2_control HTTP/1.1\r\nHOST: 10.0.0.1:80\r\nContent-Length: 10\r\n"
      "SOAPACTION: \"urn:x#Browse\"\r\n\r\n0123456789";
  for (std::size_t at = 0; at <= request.size(); ++at) {
    SCOPED_TRACE(at);
    const auto reads = Split(request, at);
    Result r = Feed(7, reads, 0);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.completedAtRead, reads.size() - 1);
    ASSERT_NE(r.info, nullptr);
    EXPECT_EQ(Narrow(r.info->GetPath()), "/vxl_2_control");
    EXPECT_EQ(Narrow(r.info->GetBody()), "0123456789");
    EXPECT_EQ(r.info->GetMethod(), VXL_HTTP_METHOD_POST);
    EXPECT_EQ(r.info->GetHttpVersion(), 11);
    // The whole body in the read that ended the header: state 3; in a later read: 2.
    const std::size_t headerLength = request.find("\r\n\r\n") + 4;
    const bool sameRead = at < headerLength || at == request.size();
    EXPECT_EQ(r.state, sameRead ? VXL_PARSE_DONE_AT_ONCE : VXL_PARSE_DONE_LATER);
    EXPECT_EQ(HTTPManager::GetInstance()->GetCount(), 0);
  }
}

TEST_F(HttpFraming, RequestSplitIntoSingleBytes) {
  const std::string request = "GET /vxl_3_desc.xml HTTP/1.0\r\nUser-Agent: tv\r\n\r\n";
  std::vector<std::string> reads;
  for (char c : request) reads.emplace_back(1, c);
  Result r = Feed(8, reads, 0);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.completedAtRead, reads.size() - 1);
  EXPECT_EQ(r.bodyKind, VXL_BODY_NONE);
  EXPECT_EQ(Narrow(r.info->GetUserAgent()), "tv");
  EXPECT_EQ(r.info->GetHttpVersion(), 10);
  EXPECT_EQ(r.info->GetBody(), nullptr);
}

TEST_F(HttpFraming, ChunkedBodySplitAtEveryByte) {
  // "grüße" in UTF-8 counts 7 bytes: sizes are bytes, so the text survives decoding.
  const std::string head = "NOTIFY /vxl_4_event HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body =
      "5\r\nhello\r\n7;x=1\r\ngr\xC3\xBC\xC3\x9F"
      "e\r\n0\r\n\r\n";
  const std::string request = head + body;
  for (std::size_t at = 0; at <= request.size(); ++at) {
    SCOPED_TRACE(at);
    Result r = Feed(9, Split(request, at), 0);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.bodyKind, VXL_BODY_CHUNKED);
    EXPECT_EQ(Narrow(r.info->GetBody()),
              "hellogr\xC3\xBC\xC3\x9F"
              "e");
  }
}

TEST_F(HttpFraming, ChunkedBodyStartingWithLastChunkHasNoBody) {
  Result r = Feed(10, {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, 0);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.bodyKind, VXL_BODY_NONE);
  EXPECT_EQ(r.info->GetBody(), nullptr);
}

TEST_F(HttpFraming, ChunkCutShortLosesOnlyTheBody) {
  Result r = Feed(11, {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "20\r\nshort\r\n0\r\n\r\n"}, 0);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.info->GetBody(), nullptr);
  EXPECT_EQ(Narrow(r.info->GetPath()), "/x");
}

TEST_F(HttpFraming, ContentLengthCases) {
  struct Case {
    std::vector<std::string> reads;
    int state;
    int kind;
    const char* body;
  } cases[] = {
      {{"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "0123456789"}, VXL_PARSE_DONE_LATER, 1, "0123456789"},
      {{"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"}, VXL_PARSE_DONE_AT_ONCE, 1, "0123456789"},
      {{"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", "56789"}, VXL_PARSE_DONE_LATER, 1, "0123456789"},
      // A negative length counts as none: the request completes with its header.
      {{"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}, VXL_PARSE_DONE_LATER, 0, "<null>"},
      // Bytes after a header that announced no body are taken as the body.
      {{"GET /x HTTP/1.1\r\n\r\nextra"}, VXL_PARSE_DONE_AT_ONCE, 4, "extra"},
      // NUL bytes arrive as LF.
      {{std::string("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na") + '\0' + "b"}, VXL_PARSE_DONE_AT_ONCE, 1, "a\nb"},
  };
  int socket = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads[0]);
    Result r = Feed(socket++, c.reads, 0);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.bodyKind, c.kind);
    EXPECT_EQ(Narrow(r.info->GetBody()), c.body);
  }
}

TEST_F(HttpFraming, InterimContinueIsSkipped) {
  Result r = Feed(30, {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 1);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(Narrow(r.info->GetPath()), "200");
  EXPECT_EQ(Narrow(r.info->GetBody()), "ok");
  // Alone, the interim response is a message of its own.
  Result alone = Feed(31, {"HTTP/1.1 100 Continue\r\n\r\n"}, 1);
  ASSERT_TRUE(alone.complete);
  EXPECT_EQ(Narrow(alone.info->GetPath()), "100");
}

TEST_F(HttpFraming, ClientReadsUntilCloseOnlyWhenBodyBytesCame) {
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  // 16 body bytes with the header: held until the peer closes, then handed on whole.
  Result held = Feed(40, {head + "0123456789abcdef", "more"}, 1);
  EXPECT_FALSE(held.complete);
  EXPECT_EQ(held.bodyKind, VXL_BODY_UNTIL_CLOSE);
  HTTPData* data = HTTPTCP::CompleteOnClose(40);
  ASSERT_NE(data, nullptr);
  std::unique_ptr<HTTPInfo> info(HTTPTCP::CreateHTTPInfo(data));
  EXPECT_EQ(Narrow(info->GetBody()), "0123456789abcdefmore");
  // Fewer than 16, or a status without body: handed on at once.
  Result early = Feed(41, {head + "short"}, 1);
  EXPECT_TRUE(early.complete);
  Result noContent = Feed(42, {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n0123456789abcdefgh"}, 1);
  EXPECT_TRUE(noContent.complete);
  Result bare = Feed(43, {"HTTP/1.1 200 OK\r\n\r\n"}, 1);
  EXPECT_TRUE(bare.complete);
  EXPECT_EQ(HTTPTCP::CompleteOnClose(44), nullptr);
}

TEST_F(HttpFraming, StartLineAndPath) {
  struct Case {
    std::string start;
    bool parsed;
    const char* path;
    int version;
  } cases[] = {
      {"GET / HTTP/1.1", true, "<null>", 11},
      {"GET  HTTP/1.1", true, "<null>", 11},
      {"GET /a%20b HTTP/1.1", true, "/a b", 11},
      {"GET http://10.0.0.1:80/x HTTP/1.0", true, "/x", 10},
      {"GET http://10.0.0.1:80 HTTP/1.0", false, "", 0},
      {"GET /x\r\nX:y", false, "", 0},
  };
  int socket = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Result r = Feed(socket++, {c.start + "\r\n\r\n"}, 0);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.info != nullptr, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(Narrow(r.info->GetPath()), c.path);
    EXPECT_EQ(r.info->GetHttpVersion(), c.version);
    EXPECT_EQ(r.info->IsConnectionClose(), 1);  // one request per connection, always
  }
  EXPECT_EQ(HTTPManager::GetInstance()->GetCount(), 0);
}

TEST_F(HttpFraming, OversizedMessagesAreRefused) {
  HTTPData* data = nullptr;
  int error = 0;
  const std::string big(1024 * 1024 + 1, 'a');
  EXPECT_EQ(HTTPTCP::ProcessReceived(60, kPeer, 1, "GET /x HTTP/1.1\r\nX: " + big, 0, &data, &error), 0);
  EXPECT_EQ(error, VXL_HTTP_ERROR_MALFORMED);  // a request head past the limit: answered 400
  EXPECT_EQ(HTTPTCP::ProcessReceived(59, kPeer, 1, "HTTP/1.1 200 OK\r\nX: " + big, 1, &data, &error), 0);
  EXPECT_EQ(error, VXL_HTTP_ERROR_TOO_LARGE);
  EXPECT_EQ(HTTPManager::GetInstance()->FindBySocket(60), nullptr);
  error = 0;
  EXPECT_EQ(
      HTTPTCP::ProcessReceived(61, kPeer, 1, "POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 0, &data, &error),
      0);
  EXPECT_EQ(error, VXL_HTTP_ERROR_TOO_LARGE);
  // A header just under the limit, split over reads, is still taken.
  Result ok = Feed(62, {"GET /x HTTP/1.1\r\nX: " + std::string(1000 * 1000, 'b'), "\r\n\r\n"}, 0);
  EXPECT_TRUE(ok.complete);
  // A body of exactly the limit arrives whole, in one read; one byte more is refused.
  const std::size_t limit = vxl_http_wire::kMaxBodyBytes;
  Result whole = Feed(
      63, {"POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" + std::string(limit, 'c')}, 0);
  ASSERT_TRUE(whole.complete);
  EXPECT_EQ(Narrow(whole.info->GetBody()).size(), limit);
  error = 0;
  EXPECT_EQ(HTTPTCP::ProcessReceived(64, kPeer, 1,
                                     "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", 0,
                                     &data, &error),
            0);
  EXPECT_EQ(error, VXL_HTTP_ERROR_TOO_LARGE);
}

TEST_F(HttpFraming, CompleteButUnconsumedRecordIsReplaced) {
  HTTPData* data = nullptr;
  int error = 0;
  ASSERT_EQ(HTTPTCP::ProcessReceived(70, kPeer, 1, "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 0, &data, &error),
            1);
  ASSERT_EQ(data->state, VXL_PARSE_DONE_AT_ONCE);
  Result r = Feed(70, {"GET /b HTTP/1.1\r\n\r\n"}, 0);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(Narrow(r.info->GetPath()), "/b");
}

TEST_F(HttpFraming, NulInADatagramIsReadAsOnTcp) {
  std::vector<std::string> headers;
  auto* callback = new ProfileServerCallback();
  callback->Init(nullptr, [&](HTTPInfo* info) { headers.push_back(Narrow(info->GetHeader())); });
  VXLString tokens(u"M-SEARCH,ST");
  HTTPServerPacketHandler* handler = new HTTPServerPacketHandler(&tokens, callback, nullptr);
  handler->SetServerType(VXL_TRANSPORT_HTTPU);
  HTTPServerPacketHandlerManager::GetInstance()->RegisterHandler(handler);
  // The tokens come after the NUL: the message is matched on all of its text, as the same
  // bytes on a TCP connection would be.
  const std::string datagram("M-SEARCH * HTTP/1.1\r\nX: a\0b\r\nST: ssdp:all\r\n\r\n", 45);
  HTTPUDP::ProcessDatagram(3, kPeer, 7100, datagram.data(), static_cast<int>(datagram.size()), 0);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_NE(headers[0].find("X: a\nb\r\nST: ssdp:all"), std::string::npos) << headers[0];
  HTTPServerPacketHandlerManager::DestroyInstance();
}

namespace {
std::int64_t g_now = 0;
std::int64_t FakeNow() { return g_now; }
}  // namespace

TEST_F(HttpFraming, RequestHeadTricklingInPastItsDeadlineIsRefused) {
  vxl_http::SetMonotonicClockForTest(FakeNow);
  g_now = 5000;
  HTTPData* data = nullptr;
  int error = 0;
  // Bytes every so often keep coming, but the head must be whole 10 s after its first byte.
  ASSERT_EQ(HTTPTCP::ProcessReceived(80, kPeer, 1, "GET /x HTTP/1.1\r\n", 0, &data, &error), 1);
  g_now += HTTPTCP::kHeadDeadlineMs - 1;
  ASSERT_EQ(HTTPTCP::ProcessReceived(80, kPeer, 1, "A: b\r\n", 0, &data, &error), 1);
  g_now += 1;
  EXPECT_EQ(HTTPTCP::ProcessReceived(80, kPeer, 1, "C: d\r\n", 0, &data, &error), 0);
  EXPECT_EQ(error, VXL_HTTP_ERROR_TIMED_OUT);
  EXPECT_EQ(HTTPManager::GetInstance()->FindBySocket(80), nullptr);
  // A client reading a slow response is not held to it.
  ASSERT_EQ(HTTPTCP::ProcessReceived(81, kPeer, 2, "HTTP/1.1 200 OK\r\n", 1, &data, &error), 1);
  g_now += 2 * HTTPTCP::kHeadDeadlineMs;
  EXPECT_EQ(HTTPTCP::ProcessReceived(81, kPeer, 2, "A: b\r\n", 1, &data, &error), 1);
  HTTPManager::GetInstance()->RemoveBySocket(81);
  vxl_http::SetMonotonicClockForTest(nullptr);
}

TEST_F(HttpFraming, PartialDatagramMessagesExpire) {
  int delivered = 0;
  auto* callback = new ProfileServerCallback();
  callback->Init(nullptr, [&](HTTPInfo*) { ++delivered; });
  VXLString tokens(u"M-SEARCH,ST");
  HTTPServerPacketHandler* handler = new HTTPServerPacketHandler(&tokens, callback, nullptr);
  handler->SetServerType(VXL_TRANSPORT_HTTPU);
  HTTPServerPacketHandlerManager::GetInstance()->RegisterHandler(handler);
  vxl_http::SetMonotonicClockForTest(FakeNow);
  const std::string head = "M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\n";
  const std::string tail = "ST: ssdp:all\r\n\r\n";
  auto datagram = [](int port, const std::string& bytes) {
    HTTPUDP::ProcessDatagram(3, kPeer, port, bytes.data(), static_cast<int>(bytes.size()), 0);
  };

  // The second half within the expiry completes the message.
  g_now = 1000;
  datagram(7000, head);
  g_now += HTTPUDP::kPartialExpiryMs;
  datagram(7000, tail);
  EXPECT_EQ(delivered, 1);

  // Later than that, the first half is gone: the second starts a message of its own.
  datagram(7001, head);
  g_now += HTTPUDP::kPartialExpiryMs + 1;
  datagram(7001, tail);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(HTTPManager::GetInstance()->GetCount(), 0);

  // Many senders with half a message each: only the newest are kept.
  for (int port = 1; port <= 3 * HTTPUDP::kMaxPartialMessages; ++port) datagram(port, head);
  EXPECT_LE(HTTPManager::GetInstance()->GetCount(), HTTPUDP::kMaxPartialMessages + 1);
  datagram(3 * HTTPUDP::kMaxPartialMessages, tail);
  EXPECT_EQ(delivered, 2);

  vxl_http::SetMonotonicClockForTest(nullptr);
  HTTPServerPacketHandlerManager::DestroyInstance();
}
