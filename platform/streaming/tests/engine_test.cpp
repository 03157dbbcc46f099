// The engine on loopback, driven through the C interface by the test file server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_server_app.h"
#include "HTTPGenericServer.h"
#include "test_client.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/testing/loopback_listener.h"
#include "vxl/testing/tcp_burst.h"

namespace {

using testclient::Connect;
using testclient::Exchange;
using testclient::ReadAll;
using testclient::ReadResponse;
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

// What the engine reports through its test observer: bytes read and records removed.
std::mutex g_engineMu;
std::condition_variable g_engineCv;
size_t g_bytesRead = 0;
uint64_t g_recordsRemoved = 0;

void OnEngineEvent(HTTPGenericServer::TestEvent event, size_t bytes) {
  std::lock_guard<std::mutex> l(g_engineMu);
  if (event == HTTPGenericServer::TestEvent::kBytesRead) g_bytesRead += bytes;
  if (event == HTTPGenericServer::TestEvent::kRecordRemoved) ++g_recordsRemoved;
  g_engineCv.notify_all();
}

void ResetBytesRead() {
  std::lock_guard<std::mutex> l(g_engineMu);
  g_bytesRead = 0;
}

// Waits until the engine has read |total| bytes since the last reset.
bool WaitForBytesRead(size_t total) {
  std::unique_lock<std::mutex> l(g_engineMu);
  return g_engineCv.wait_for(l, std::chrono::seconds(10), [&] { return g_bytesRead >= total; });
}

// Waits until no connection record is left but the listener's (|records| in all), or the
// engine is gone.
// The count is read without the test's lock held: the observer runs under the engine lock.
bool WaitForRecords(int records) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(g_engineMu);
      seen = g_recordsRemoved;
    }
    HTTPGenericServer* e = HTTPGenericServer::Instance();
    if (e == nullptr || e->GetProfileCount() <= records) return true;
    std::unique_lock<std::mutex> l(g_engineMu);
    if (!g_engineCv.wait_until(l, deadline, [&] { return g_recordsRemoved != seen; })) return false;
  }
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
  void SetUp() override {
    HTTPGenericServer::SetObserverForTest(OnEngineEvent);
    ResetBytesRead();
    StartServer();
  }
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
    // Connections still closing keep the engine alive; once their records are gone a stop
    // with any id ends it.
    EXPECT_TRUE(WaitForRecords(0));
    VXLHTTPStopHTTPProfile(-1);
    EXPECT_EQ(HTTPGenericServer::Instance(), nullptr);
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

TEST_F(Engine, ABurstOfConnectionsIsAcceptedWhileTheStreamingThreadIsBusy) {
  // More connections at once than a listener with a short queue holds: while the streaming
  // thread is held in a connect callback, the kernel completes every handshake only if the
  // listener's queue takes them all; a client it turned away waits for its SYN to be sent again.
  constexpr int kBurst = 100;
  fileserver::HoldConnects(true);
  const struct Release {
    ~Release() { fileserver::HoldConnects(false); }  // also when an assertion ends the test
  } release;
  const int first = Connect(port_);
  ASSERT_TRUE(fileserver::WaitForEvent("held", 10000));
  vxl::testing::ConnectBurst burst(port_, kBurst);
  // Every handshake completes while nothing is accepted.
  EXPECT_EQ(burst.Completed(std::chrono::seconds(20)), kBurst) << "clients left waiting in the listener's queue";
  // Released: each of them is accepted and reported.
  fileserver::HoldConnects(false);
  EXPECT_TRUE(fileserver::WaitForEventCount("connect", kBurst + 1, 20000));
  burst.Close();
  close(first);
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

std::string HeadWithFields(size_t fields, size_t valueBytes = 1) {
  std::string head = "GET /data.bin HTTP/1.1\r\n";
  for (size_t i = 0; i < fields; ++i) head += "X-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
  return head + "\r\n";
}

TEST_F(Engine, HeadLimitsHoldForHeadsInOnePieceAndBareLineFeedsAreRefused) {
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {HeadWithFields(HTTPGenericServer::kMaxHeaderFields), "HTTP/1.1 200 OK"},
      {HeadWithFields(HTTPGenericServer::kMaxHeaderFields + 1), "HTTP/1.1 431 "},
      {HeadWithFields(15000), "HTTP/1.1 400 Bad Request"},  // past 64 KiB before past 100 fields
      // Whole heads over 64 KiB, sent in one piece with their blank line.
      {HeadWithFields(7, 10000), "HTTP/1.1 400 Bad Request"},
      {HeadWithFields(15, 10000), "HTTP/1.1 400 Bad Request"},
      // Bare LF line ends: answered at once rather than left for the idle close.
      {"GET /data.bin HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"GET /data.bin HTTP/1.1\r\nHost: x\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string r = Exchange(port_, c.request);
    EXPECT_EQ(r.compare(0, std::strlen(c.status), c.status), 0) << c.request.size() << " -> " << r.substr(0, 40);
  }
}

TEST_F(Engine, HeaderOverSeveralReadsAndBodyInSameRead) {
  int fd = Connect(port_);
  const std::string first = "POST /one.bin HT", second = "TP/1.1\r\nContent-Length:10\r\n";
  SendAll(fd, first);
  ASSERT_TRUE(WaitForBytesRead(first.size()));
  SendAll(fd, second);
  ASSERT_TRUE(WaitForBytesRead(first.size() + second.size()));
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

TEST_F(Engine, AnUploadRefusedAtItsHeadGetsItsAnswerWhileItsBodyArrives) {
  // The answer goes out before the body comes, as a phone sends it after the head. Were the
  // socket closed after the answer, the body would meet a reset: the phone's send fails and it
  // reports a broken connection instead of reading the status.
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string body(1 << 20, 'b');
  ASSERT_TRUE(
      SendAll(fd, "POST /../x.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the answer is there, unread
  EXPECT_TRUE(SendAll(fd, body));
  ::shutdown(fd, SHUT_WR);
  const std::string r = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r.substr(0, 200);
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
    ResetBytesRead();
    int fd = Connect(port_);
    SendAll(fd, req.substr(0, cut));
    ASSERT_TRUE(WaitForBytesRead(cut)) << cut;  // the first piece is a read of its own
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

TEST_F(Engine, StatusOutside100To599IsAnErrorAndClosesTheConnection) {
  for (int status : {0, 99, 600, -1}) {
    fileserver::ClearEvents();
    const int fd = Connect(port_);
    SendAll(fd, "GET /status/" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Closed by the engine at once: the idle close would come only after a minute.
    EXPECT_TRUE(testclient::PeerClosed(fd, 10000)) << status;
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << status;  // no byte of a response came
    ::close(fd);
    ASSERT_TRUE(fileserver::WaitForEvent("exception", 10000)) << status;
    EXPECT_EQ(Count(fileserver::Events(), "response 1"), 1) << status;
  }
  // Codes inside the range still go out as themselves.
  const std::string r = Exchange(port_, "GET /status/299 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 21, "HTTP/1.1 299 Success\r"), 0) << r;
}

TEST_F(Engine, SecondResponseHeadIsRefused) {
  const std::string r = Exchange(port_, "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << r;
  EXPECT_EQ(Count(fileserver::Events(), "second 1"), 1);
  // A body sent with a GET ends without a second answer from the file server.
  const std::string g = Exchange(port_, "GET /data.bin HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(g.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(Body(g), file_);
}

TEST_F(Engine, FileServerStaysInsideItsRootAndIgnoresRangesItCannotUse) {
  // A sibling folder whose name begins with the root's, and a link out of the root.
  std::filesystem::create_directory(dir_ + "_secret");
  std::ofstream(dir_ + "_secret/s.txt") << "secret";
  std::filesystem::create_symlink(dir_ + "_secret", dir_ + "/link");
  const std::string leaf = std::filesystem::path(dir_).filename().string();
  for (const std::string& target :
       std::vector<std::string>{"_secret/s.txt", "/link/s.txt", "/%2e%2e/" + leaf + "_secret/s.txt"}) {
    const std::string r = Exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.find("secret"), std::string::npos) << target << " -> " << r;
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 404"), 0) << target << " -> " << r;
  }
  std::filesystem::remove_all(dir_ + "_secret");
  // Ranges HTTP lets a server ignore get the whole file, not 400.
  for (const char* range : {"bytes=500-100", "bytes=0-0,5-10", "bytes=x-1", "items=0-1"}) {
    const std::string r =
        Exchange(port_, std::string("GET /data.bin HTTP/1.1\r\nHost: x\r\nRange: ") + range + "\r\n\r\n");
    EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << range << " -> " << r.substr(0, 40);
    EXPECT_EQ(Body(r).size(), file_.size()) << range;
  }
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

TEST_F(Engine, FullSetClosesTheLongestUnfinishedConnectionForANewOne) {
  // The listening socket holds one of the 62 slots of the streaming set.
  std::vector<int> fds;
  for (int i = 0; i < 61; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // One at a time, so that the accept order is the connect order.
    ASSERT_TRUE(fileserver::WaitForEventCount("connect", i + 1, 10000));
  }
  // A 62nd connection gets the slot of the first, whose request never came.
  std::string r = Exchange(port_, "HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
  EXPECT_TRUE(testclient::PeerClosed(fds[0], 10000));
  EXPECT_FALSE(testclient::PeerClosed(fds[1], 0));
  for (int fd : fds) ::close(fd);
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

TEST_F(Engine, HeadTricklingInIsClosedAtItsDeadline) {
  HTTPGenericServer::SetClockForTest(FakeClock);
  g_fakeNow = 1000000;
  const int fd = Connect(port_);
  ASSERT_TRUE(fileserver::WaitForEvent("connect", 5000));
  // A byte now and then keeps the idle clock young, but not the head's deadline.
  std::string sent;
  for (const char* piece : {"G", "E", "T"}) {
    SendAll(fd, piece);
    sent += piece;
    ASSERT_TRUE(WaitForBytesRead(sent.size()));
    g_fakeNow += HTTPGenericServer::kHeadDeadlineMs / 3;
    HTTPGenericServer::GetInstance()->RunIdleSweep();
  }
  EXPECT_FALSE(testclient::PeerClosed(fd, 0));  // 2/3 of the deadline since the first byte
  g_fakeNow += HTTPGenericServer::kHeadDeadlineMs / 3;
  HTTPGenericServer::GetInstance()->RunIdleSweep();
  EXPECT_TRUE(testclient::PeerClosed(fd, 10000));
  EXPECT_TRUE(fileserver::WaitForEvent("exception 6", 10000));
  ::close(fd);
}

TEST_F(Engine, StalledReadersAreClosedAndFreeTheirSlots) {
  std::string big;
  // 61 downloads that read nothing: each request is complete, so none is evicted for a new
  // connection, which is closed at once.
  TearDown();
  fileserver::Options opt;
  opt.blockSize = 1 << 20;
  StartServer(opt);
  HTTPGenericServer::SetClockForTest(FakeClock);
  g_fakeNow = 1000000;
  big.assign(8 << 20, 'x');
  std::ofstream(dir_ + "/big.bin", std::ios::binary).write(big.data(), std::streamsize(big.size()));
  std::vector<int> fds;
  for (int i = 0; i < 61; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  ASSERT_TRUE(fileserver::WaitForEventCount("header", 61, 10000));
  const int extra = Connect(port_);
  EXPECT_TRUE(testclient::PeerClosed(extra, 10000));
  ::close(extra);
  // Before the stall time nothing happens; past it every stalled download is closed. A
  // download may still be filling the socket buffers when the clock moves on (its progress
  // then counts from the new time), so the clock steps on until all are closed.
  g_fakeNow += HTTPGenericServer::kDefaultSendStallMs - 1000;
  HTTPGenericServer::GetInstance()->RunIdleSweep();
  EXPECT_FALSE(testclient::PeerClosed(fds[0], 0));
  bool allClosed = false;
  for (int step = 0; step < 10 && !allClosed; ++step) {
    g_fakeNow += HTTPGenericServer::kDefaultSendStallMs + 1000;
    HTTPGenericServer::GetInstance()->RunIdleSweep();
    allClosed = fileserver::WaitForEventCount("exception", 61, 2000);
  }
  EXPECT_TRUE(allClosed) << Count(fileserver::Events(), "exception");
  for (int fd : fds) ::close(fd);
  HTTPGenericServer::SetClockForTest(nullptr);
  const std::string r = Exchange(port_, "HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
}

TEST_F(Engine, QueueOfASlowPeerIsBoundedAndLosesNothing) {
  // The application queues 40 MB from its own thread while the peer reads nothing: the
  // engine refuses blocks past its per-connection bound, and the application sends them
  // again later; every byte arrives once the peer reads.
  const size_t n = 40u << 20;
  const int fd = Connect(port_);
  SendAll(fd, "GET /async/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fileserver::WaitForEvent("full", 10000));
  const std::string r = ReadAll(fd);
  ::close(fd);
  const std::string body = Body(r);
  ASSERT_EQ(body.size(), n);
  for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(body[i], fileserver::PatternByte(i)) << i;
}

TEST_F(Engine, StopFromHeaderCallbackGivesNoException) {
  TearDown();
  fileserver::Options opt;
  opt.stopAfterHeader = true;
  StartServer(opt);
  std::string r = Exchange(port_, "GET /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r, "");
  // Only the listener's record is left once the stop has run its course; no exception came.
  EXPECT_TRUE(WaitForRecords(1));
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
std::condition_variable g_clientCv;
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
  if (last) {
    ++g_clientEnds;
    g_clientCv.notify_all();
  } else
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
  std::unique_lock<std::mutex> l(g_clientMu);
  g_clientCv.wait_for(l, std::chrono::seconds(10), [] { return g_clientEnds > 0; });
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
  uint16_t port = 0;
  int ls = vxl::testing::LoopbackListener(&port);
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
  return port;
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

// Bytes read until the peer's close (or reset); SIZE_MAX when 10 s pass without a byte.
size_t ReadToTheEnd(int fd) {
  std::vector<char> buffer(1 << 16);
  for (size_t total = 0;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return SIZE_MAX;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += size_t(n);
  }
}

// Downloads large enough to be sent by the send workers, with 2 MiB pieces.
class WorkerDownloads : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    Engine::TearDown();
    fileserver::Options opt;
    opt.blockSize = 2 << 20;
    StartServer(opt);
    big_ = Pattern(24u << 20);
    std::ofstream(dir_ + "/big.bin", std::ios::binary).write(big_.data(), std::streamsize(big_.size()));
  }
  std::string big_;
};

TEST_F(WorkerDownloads, ParallelDownloadsArriveWholeBesideAStalledReader) {
  // A reader that takes nothing holds a download with bytes queued (the file is larger than
  // what the socket buffers of both ends hold); the others go on past it.
  const int stalled = Connect(port_);
  ASSERT_GE(stalled, 0);
  SendAll(stalled, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fileserver::WaitForEventCount("header", 1, 10000));
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i)
    readers.emplace_back([&] {
      const int fd = Connect(port_);
      if (fd < 0) return;
      if (SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n") && Body(ReadResponse(fd)) == big_) ++whole;
      ::close(fd);
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(whole.load(), 12);
  EXPECT_TRUE(Body(ReadResponse(stalled)) == big_);
  ::close(stalled);
  EXPECT_TRUE(fileserver::WaitForEventCount("exception 6", 13, 10000));
}

TEST_F(WorkerDownloads, BodiesQueuedFromApplicationThreadsDuringWorkerTurnsArriveWhole) {
  // Blocks queued from the application's own threads while send workers carry the downloads,
  // the last ones among them: every body arrives whole and every connection ends.
  const size_t n = 3000000;
  const std::string want = Pattern(n);
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (Body(Exchange(port_, "GET /async/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n")) == want) ++whole;
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(whole.load(), 8);
}

TEST_F(WorkerDownloads, DownloadsClosedByTheApplicationMidTransferEndCleanly) {
  // The application closes each download while its bytes flow, so now and then during a send
  // worker's turn: the peer sees the close, the close is reported once, and the engine goes on.
  for (int round = 0; round < 6; ++round) {
    fileserver::ClearEvents();
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    size_t got = 0;
    std::thread reader([&] { got = ReadAll(fd).size(); });
    ASSERT_TRUE(fileserver::WaitForEvent("sent", 10000));
    HTTPGenericServer::GetInstance()->CloseConnection(fileserver::LastConnectionId(), 1);
    reader.join();
    ::close(fd);
    EXPECT_LE(got, big_.size() + 200);
    EXPECT_TRUE(fileserver::WaitForEvent("exception 6", 10000));
    EXPECT_EQ(Count(fileserver::Events(), "exception"), 1);
  }
  EXPECT_TRUE(WaitForRecords(1));
  const std::string r = Exchange(port_, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Body(r) == big_) << Body(r).size();
}

// Descriptors of this process open on the file |path|.
int DescriptorsOn(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::canonical(path, ec);
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    if (std::filesystem::read_symlink(it->path(), ec) == file) ++n;
  return n;
}

// The server's end (in this process) of the client connection |clientFd|; -1 when none.
int ServerEndOf(int clientFd) {
  sockaddr_in client{};
  socklen_t len = sizeof client;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &len) != 0) return -1;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    len = sizeof peer;
    if (fd != clientFd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == client.sin_port &&
        peer.sin_addr.s_addr == client.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

bool Corked(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &len) == 0 && on != 0;
}

// Reads |n| bytes (fewer when the peer closes or nothing comes for 10 s).
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  std::vector<char> buffer(1 << 16);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer.data(), size_t(got));
  }
  return out;
}

TEST_F(WorkerDownloads, FilePiecesQueueDeepOnOneDescriptorAndTheirTailIsNotHeldBack) {
  // A media server queues a file's pieces at once while its reader takes nothing yet: more
  // than a packet queue's bound is taken (file pieces hold no memory), all of them on one
  // duplicate of the descriptor. No last piece follows, so when the reader has taken every
  // byte the socket must not stay corked (its tail would wait for bytes that never come).
  const std::string big = Pattern(64u << 20);
  const std::string path = dir_ + "/large.bin";
  std::ofstream(path, std::ios::binary).write(big.data(), std::streamsize(big.size()));
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /hold/large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fileserver::WaitForEvent("held", 10000));
  size_t held = 0;
  for (const std::string& e : fileserver::Events())
    if (e.compare(0, 5, "held ") == 0) held = std::stoul(e.substr(5));
  EXPECT_GE(held, size_t(HTTPGenericServer::kMaxQueuedFileBytes));
  EXPECT_GT(held, size_t(HTTPGenericServer::kMaxQueuedBytes));
  EXPECT_LT(held, big.size());
  EXPECT_EQ(DescriptorsOn(path), 1);

  const std::string head = ReadExactly(fd, 1);
  std::string response = head + ReadExactly(fd, 4096);
  const size_t headEnd = response.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  response += ReadExactly(fd, headEnd + 4 + held - response.size());
  EXPECT_TRUE(response.substr(headEnd + 4) == big.substr(0, held));
  const int server = ServerEndOf(fd);
  ASSERT_GE(server, 0);
  // The queue ran empty as the last bytes went out; the uncork follows on the sending thread.
  for (int i = 0; i < 10000 && Corked(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(Corked(server));
  EXPECT_EQ(DescriptorsOn(path), 0);
  HTTPGenericServer::GetInstance()->CloseConnection(fileserver::LastConnectionId(), 1);
  EXPECT_TRUE(fileserver::WaitForEvent("exception 6", 10000));
  ::close(fd);
}

TEST_F(WorkerDownloads, StalledReadersOnWorkersAreClosedAtOnce) {
  // Two readers that take nothing, so that both downloads go to send workers, which then wait
  // for room in full sockets: closing them ends those waits, the peers see the close at once,
  // and the engine stops (its workers joined) while the readers still read nothing.
  std::vector<int> fds, ids;
  for (int i = 0; i < 2; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(fileserver::WaitForEventCount("header", i + 1, 10000));
    fds.push_back(fd);
    ids.push_back(fileserver::LastConnectionId());
  }
  for (int id : ids) HTTPGenericServer::GetInstance()->CloseConnection(id, 1);
  for (int fd : fds) EXPECT_LT(ReadToTheEnd(fd), big_.size());
  EXPECT_TRUE(fileserver::WaitForEventCount("exception 6", 2, 10000));
  EXPECT_EQ(Count(fileserver::Events(), "exception"), 2);
  for (int fd : fds) ::close(fd);
}

}  // namespace
