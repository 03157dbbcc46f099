// The engine on loopback, driven through the C interface by the test file server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileServerApp.h"
#include "HTTPGenericServer.h"
#include "TestClient.h"
#include "vxl/VXLHTTPStreaming.h"

namespace {

using testclient::Connect;
using testclient::Exchange;
using testclient::ReadAll;
using testclient::SendAll;

std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

int Count(const std::vector<std::string>& events, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
  return n;
}

class Engine : public ::testing::Test {
 protected:
  void StartServer(fileserver::Options opt = {}) {
    char tmpl[] = "/tmp/vxlstream-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_.resize(300000);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = char((i * 7) % 251);
    std::ofstream(dir_ + "/data.bin", std::ios::binary).write(file_.data(), std::streamsize(file_.size()));
    opt.root = dir_;
    opt.uploadDir = dir_;
    if (opt.blockSize == (1 << 20)) opt.blockSize = 100000;
    ASSERT_EQ(fileserver::Start(opt, &port_, &profile_), 0);
    fileserver::ClearEvents();
  }
  void SetUp() override { StartServer(); }
  // Restarts the server with 16 KiB blocks and a file "big.bin" of |size| bytes, and sends a
  // GET for it on a new connection, which it returns.
  int RestartAndGetBigFile(size_t size, std::string* content) {
    TearDown();
    fileserver::Options opt;
    opt.blockSize = 16384;
    StartServer(opt);
    content->assign(size, 'x');
    std::ofstream(dir_ + "/big.bin", std::ios::binary).write(content->data(), std::streamsize(size));
    int fd = Connect(port_);
    SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
  }
  void TearDown() override {
    fileserver::Stop(profile_);
    // Connections still closing keep the engine alive; a later stop with any id ends it.
    for (int i = 0; i < 200 && HTTPGenericServer::Instance(); ++i) {
      VXLHTTPStopHTTPProfile(-1);
      if (HTTPGenericServer::Instance()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HTTPGenericServer::SetClockForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string file_;
  int port_ = 0;
  int profile_ = 0;
};

TEST_F(Engine, GetCallbackOrderAndBody) {
  std::string r = Exchange(port_, "GET /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.substr(0, 200);
  EXPECT_NE(r.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(Body(r) == file_);
  ASSERT_TRUE(fileserver::WaitForEvent("exception", 5000));
  // Header packet, then two of the three 100,000-byte blocks ask for more; the last does not.
  std::vector<std::string> want = {"connect", "header GET /data.bin", "sent", "sent", "sent", "exception 6"};
  EXPECT_EQ(fileserver::Events(), want);
}

TEST_F(Engine, HeadClosesAfterHeader) {
  std::string r = Exchange(port_, "HEAD /data.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.0 200 OK"), 0) << r;
  EXPECT_NE(r.find("Content-Length: 300000"), std::string::npos);
  EXPECT_EQ(Body(r), "");
  ASSERT_TRUE(fileserver::WaitForEvent("exception", 5000));
  std::vector<std::string> want = {"connect", "header HEAD /data.bin", "exception 6"};
  EXPECT_EQ(fileserver::Events(), want);
}

TEST_F(Engine, RangeAnswersAndMissingFile) {
  std::string r = Exchange(port_, "GET /data.bin HTTP/1.1\r\nHost: x\r\nrange: bytes=1000-\r\n\r\n");
  EXPECT_EQ(r.compare(0, 28, "HTTP/1.1 206 Partial Content"), 0) << r.substr(0, 100);
  EXPECT_NE(r.find("Content-Range: bytes 1000-299999/300000"), std::string::npos);
  EXPECT_TRUE(Body(r) == file_.substr(1000));
  r = Exchange(port_, "GET /data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=300000-\r\n\r\n");
  EXPECT_EQ(r.compare(0, 44, "HTTP/1.1 416 Requested Range Not Satisfiable"), 0) << r;
  r = Exchange(port_, "GET /none.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << r;
}

TEST_F(Engine, MalformedRequestsGet400) {
  const char* bad[] = {"PUT /data.bin HTTP/1.1\r\n\r\n", "OPTIONS /GET HTTP/1.1\r\nX: POST \r\n\r\n",
                       "GET /data.bin\r\n\r\n", "POST /u HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n"};
  for (const char* b : bad) {
    std::string r = Exchange(port_, b);
    EXPECT_EQ(r.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << b << " -> " << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(Count(fileserver::Events(), "header"), 0);
  // A head that never ends is refused too.
  std::string r = Exchange(port_, "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'));
  EXPECT_EQ(r.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0);
}

TEST_F(Engine, HeaderOverSeveralReadsAndBodyInSameRead) {
  int fd = Connect(port_);
  SendAll(fd, "POST /one.bin HT");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SendAll(fd, "TP/1.1\r\nContent-Length:10\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Count(fileserver::Events(), "header"), 0);
  SendAll(fd, "\r\n0123456789");
  std::string r = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_EQ(fileserver::LastUpload(), "0123456789");
  std::vector<std::string> want = {"connect", "header POST /one.bin", "data 10", "end"};
  std::vector<std::string> got = fileserver::Events();
  got.resize(std::min<size_t>(got.size(), 4));
  EXPECT_EQ(got, want);
}

TEST_F(Engine, PostWithoutBodyEndsAtOnce) {
  std::string r = Exchange(port_, "POST /empty.bin HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_EQ(Count(fileserver::Events(), "end"), 1);
}

TEST_F(Engine, ChunkedUploadSplitAtEveryPosition) {
  const std::string req =
      "POST /chunk.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (size_t cut = 1; cut < req.size(); ++cut) {
    fileserver::ClearEvents();
    int fd = Connect(port_);
    SendAll(fd, req.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    SendAll(fd, req.substr(cut));
    std::string r = ReadAll(fd);
    ::close(fd);
    ASSERT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << cut;
    EXPECT_EQ(fileserver::LastUpload(), "helloabc") << cut;
    EXPECT_EQ(Count(fileserver::Events(), "end"), 1) << cut;
  }
  std::ifstream in(dir_ + "/chunk.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "helloabc");
}

TEST_F(Engine, MalformedChunkGets400AndClosesConnection) {
  // The same refusal as the UPnP engine's (shared grammar): a bad size line, and a size of
  // nine hex digits, which is refused rather than read as its first eight.
  for (const char* body : {"zz\r\nabc\r\n", "000000001\r\nx\r\n0\r\n\r\n"}) {
    std::string r = Exchange(port_, std::string("POST /c.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body);
    EXPECT_EQ(r.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << body << " -> " << r;
  }
  EXPECT_EQ(Count(fileserver::Events(), "end"), 0);
}

TEST_F(Engine, ExpectContinueFlow) {
  int fd = Connect(port_);
  SendAll(fd, "POST /cont.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got.compare(0, 21, "HTTP/1.1 100 continue"), 0) << got;
  SendAll(fd, "hello");
  std::string r = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_EQ(fileserver::LastUpload(), "hello");
}

TEST_F(Engine, ChunkedResponseOf70000Bytes) {
  std::string r = Exchange(port_, "GET /chunked/70000 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(r.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Content-Length"), std::string::npos);
  std::string want = "fff6\r\n";
  for (size_t i = 0; i < 65526; ++i) want += fileserver::PatternByte(i);
  want += "\r\n117a\r\n";
  for (size_t i = 65526; i < 70000; ++i) want += fileserver::PatternByte(i);
  want += "\r\n0\r\n\r\n";
  EXPECT_TRUE(Body(r) == want);
}

TEST_F(Engine, SixtyThirdSocketIsRefused) {
  // The listening socket holds one of the 62 slots of the streaming set.
  std::vector<int> fds;
  for (int i = 0; i < 61; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(fileserver::WaitForEvent("connect", 5000));
  }
  for (int i = 0; i < 200 && Count(fileserver::Events(), "connect") < 61; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Count(fileserver::Events(), "connect"), 61);
  int extra = Connect(port_);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(testclient::PeerClosed(extra, 5000));
  EXPECT_EQ(Count(fileserver::Events(), "connect"), 61);
  EXPECT_FALSE(testclient::PeerClosed(fds[0], 50));
  ::close(extra);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 500 && Count(fileserver::Events(), "exception") < 61; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With the slots free again a request is served.
  std::string r = Exchange(port_, "HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
}

std::atomic<int64_t> g_fakeNow{0};
int64_t FakeClock() { return g_fakeNow.load(); }

TEST_F(Engine, IdleUnfinishedRequestIsClosed) {
  HTTPGenericServer::SetClockForTest(FakeClock);
  g_fakeNow = 1000000;
  // A connection that has sent no byte of its request: its last activity is the accept,
  // which the connect callback follows.
  int quiet = Connect(port_);
  ASSERT_TRUE(fileserver::WaitForEvent("connect", 5000));
  g_fakeNow += HTTPGenericServer::kIdleTimeoutMs - 1000;
  HTTPGenericServer::GetInstance()->RunIdleSweep();
  EXPECT_FALSE(testclient::PeerClosed(quiet, 100));
  g_fakeNow += 2000;
  HTTPGenericServer::GetInstance()->RunIdleSweep();
  EXPECT_TRUE(testclient::PeerClosed(quiet, 5000));
  EXPECT_TRUE(fileserver::WaitForEvent("exception 6", 5000));
  ::close(quiet);
}

TEST_F(Engine, StopFromHeaderCallbackGivesNoException) {
  TearDown();
  fileserver::Options opt;
  opt.stopAfterHeader = true;
  StartServer(opt);
  std::string r = Exchange(port_, "GET /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> want = {"connect", "header GET /data.bin"};
  EXPECT_EQ(fileserver::Events(), want);
}

TEST_F(Engine, StopListenerDuringDownloadKeepsEngineUntilLaterStop) {
  std::string big;
  // Larger than what the socket buffers of both ends can hold, so the download is still
  // running while the listener stops.
  int fd = RestartAndGetBigFile(32 << 20, &big);
  ASSERT_TRUE(fileserver::WaitForEvent("sent", 5000));
  EXPECT_EQ(HTTPGenericServer::GetInstance()->GetProfileCount(), 2);
  EXPECT_EQ(VXLHTTPStopHTTPProfile(profile_), 0);
  ASSERT_NE(HTTPGenericServer::Instance(), nullptr);
  EXPECT_EQ(HTTPGenericServer::Instance()->GetProfileCount(), 1);
  EXPECT_LT(Connect(port_), 0);  // the listening socket is gone
  std::string r = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(Body(r).size(), big.size());
  ASSERT_TRUE(fileserver::WaitForEvent("exception 6", 5000));
  ASSERT_NE(HTTPGenericServer::Instance(), nullptr);
  EXPECT_EQ(VXLHTTPStopHTTPProfile(987654), 0);  // no record has the id: the count decides
  EXPECT_EQ(HTTPGenericServer::Instance(), nullptr);
}

TEST_F(Engine, StartErrors) {
  VXLList* list = reinterpret_cast<VXLList*>(0x1);
  VXLChar ip[] = u"127.0.0.1";
  // A port that is taken.
  EXPECT_EQ(VXLHTTPStartHTTPProfile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ip,
                                    port_, &list),
            1);
  EXPECT_EQ(list, reinterpret_cast<VXLList*>(0x1));
  EXPECT_EQ(
      VXLHTTPStartHTTPProfile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2, ip, 80, &list),
      1);
}

}  // namespace

namespace {

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = fileserver::PatternByte(i);
  return s;
}

TEST_F(Engine, BodyQueuedFromApplicationThread) {
  for (int round = 0; round < 3; ++round) {
    std::string r = Exchange(port_, "GET /async/1000000 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(r.find("Content-Length: 1000000"), std::string::npos);
    EXPECT_TRUE(Body(r) == Pattern(1000000)) << Body(r).size();
  }
}

TEST_F(Engine, EmptyLastBlockStillClosesTheConnection) {
  // The application ends a body with an empty block carrying the last mark: nothing is
  // queued, yet the connection closes once the header has gone out.
  std::ofstream(dir_ + "/empty.bin", std::ios::binary).flush();
  std::string r = Exchange(port_, "GET /empty.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(Body(r), "");
  EXPECT_TRUE(fileserver::WaitForEvent("exception 6", 5000));
}

TEST_F(Engine, PeerClosingMidGetEndsConnection) {
  std::string big;
  int fd = RestartAndGetBigFile(4 << 20, &big);
  char buf[1000];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  int id = fileserver::LastConnectionId();
  ::close(fd);
  ASSERT_TRUE(fileserver::WaitForEvent("exception 6", 5000));
  const unsigned char byte = 'z';
  EXPECT_EQ(HTTPGenericServer::GetInstance()->SendPacket(id, &byte, 1, 0), 1);
}

// The client role: a request sent through a client profile to the test server.
std::mutex g_clientMu;
std::string g_clientBody;
int g_clientStatus = 0, g_clientEnds = 0;

void ClientHeader(int, int, VXLHTTPNotificationInfo* info, int) {
  void* item = nullptr;
  VXLHTTPGetFirstItem(info, &item);
  std::lock_guard<std::mutex> l(g_clientMu);
  g_clientStatus = static_cast<VXLHTTPResponseHeaderInfo*>(item)->statusCode;
  VXLHTTPFreeNotificationInfo(info);
}

void ClientData(int, int, int count, int, const unsigned char* bytes, int last, int) {
  std::lock_guard<std::mutex> l(g_clientMu);
  if (last)
    ++g_clientEnds;
  else
    g_clientBody.append(reinterpret_cast<const char*>(bytes), size_t(count));
}

// Starts a client profile to |port|, sends a GET for |path| and waits for the end of the
// response body. Gives the profile id (-1 when the start failed).
int ClientGet(int port, const std::string& path) {
  {
    std::lock_guard<std::mutex> l(g_clientMu);
    g_clientBody.clear();
    g_clientStatus = 0;
    g_clientEnds = 0;
  }
  VXLChar ip[] = u"127.0.0.1";
  VXLList* list = nullptr;
  if (VXLHTTPStartHTTPProfile(nullptr, ClientData, nullptr, nullptr, nullptr, nullptr, ClientHeader, nullptr, 1, ip,
                              port, &list) != 0)
    return -1;
  int connectionId = 0, profileId = 0;
  VXLHTTPGetListItem(list, 1, &connectionId, &profileId, nullptr);
  VXLHTTPFreeList(list);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  VXLHTTPSendPacket(profileId, connectionId, reinterpret_cast<const unsigned char*>(req.data()), int(req.size()), 0);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(g_clientMu);
      if (g_clientEnds) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return profileId;
}

TEST_F(Engine, ClientProfileFetchesAResponse) {
  int profileId = ClientGet(port_, "/data.bin");
  ASSERT_GT(profileId, 0);
  std::lock_guard<std::mutex> l(g_clientMu);
  EXPECT_EQ(g_clientStatus, 200);
  EXPECT_EQ(g_clientEnds, 1);
  EXPECT_TRUE(g_clientBody == file_) << g_clientBody.size();
  VXLHTTPStopHTTPProfile(profileId);
}

}  // namespace

namespace {

// A one-shot raw server that answers any request with |answer| in one write.
int RawServer(const std::string& answer, std::thread* thread) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  *thread = std::thread([ls, answer] {
    int fd = ::accept(ls, nullptr, nullptr);
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    SendAll(fd, answer);
    ::close(fd);
    ::close(ls);
  });
  return ntohs(a.sin_port);
}

TEST_F(Engine, ClientSkipsInterimContinueBeforeTheResponse) {
  std::thread server;
  int port = RawServer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", &server);
  int profileId = ClientGet(port, "/x");
  server.join();
  ASSERT_GT(profileId, 0);
  std::lock_guard<std::mutex> l(g_clientMu);
  EXPECT_EQ(g_clientStatus, 200);
  EXPECT_EQ(g_clientBody, "hello");
  EXPECT_EQ(g_clientEnds, 1);
  VXLHTTPStopHTTPProfile(profileId);
}

}  // namespace
