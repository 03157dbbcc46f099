// Sending over a connected socket pair, with the write events driven by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <vxl/http/CnC.h>
#include <vxl/http/HTTPClient.h>
#include <vxl/http/HTTPTCP.h>

#include "../src/multicast_socket.h"

namespace {

struct DoneLog {
  std::vector<std::vector<int>> calls;
  ProfileClientCallback* Make() {
    auto* callback = new ProfileClientCallback();
    callback->Init(this, [this](int kind, int socket, int event, int error) {
      calls.push_back({kind, socket, event, error});
    });
    return callback;
  }
};

class HttpSending : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    dir = "/tmp/vxl_http_client_" + std::to_string(getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir.c_str(), 0700);
    setenv("VXL_PRIVATE_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    HTTPTClient::CloseConnection(fds[0]);
    close(fds[1]);
    HTTPTClientManager::DestroyInstance();
    HTTPTClient::DestroyInstance();
    HTTPManager::DestroyInstance();
    std::system(("rm -rf " + dir).c_str());
  }
  // Drives write events until the handler of the socket is gone; reads what the peer got.
  std::string Drain(int maxEvents = 100) {
    std::string got;
    for (int i = 0; i < maxEvents; ++i) {
      if (HTTPTClientManager::GetInstance()->FindHandler(fds[0]) == nullptr) break;
      HTTPTClientManager::GetInstance()->CallSendHandler(fds[0]);
      ReadInto(got);
    }
    ReadInto(got);
    return got;
  }
  void ReadInto(std::string& got) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  // A fresh pair in place of one whose sending end the code under test has closed.
  bool NewConnection() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    fds[0] = pair[0];
    close(fds[1]);
    fds[1] = pair[1];
    return true;
  }
  bool PeerSeesEnd() {
    char c;
    return read(fds[1], &c, 1) == 0;
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  int fds[2] = {-1, -1};
  std::string dir;
};

std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

VXLString* Wide(const std::string& utf8) { return VXLUtf8ToString(utf8.c_str()); }

}  // namespace

TEST_F(HttpSending, FileOf2600BytesGoesOutAsChunksOf1290And1290And20) {
  const std::string content = Pattern(2600);
  VXLString* file = Wide(WriteFile("body.bin", content));
  VXLString header(u"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  DoneLog done;
  ASSERT_EQ(CnC::VXLSendHttpFilePacket(1, file, nullptr, 0, 0, 2600, 0, fds[0], &header, done.Make()), fds[0]);
  const std::string got = Drain();
  const std::string expected = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n50a\r\n" +
                               content.substr(0, 1290) + "\r\n50a\r\n" + content.substr(1290, 1290) + "\r\n14\r\n" +
                               content.substr(2580) + "\r\n0\r\n\r\n";
  EXPECT_EQ(got, expected);
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0], (std::vector<int>{0, fds[0], 2, 0}));
  delete file;
}

TEST_F(HttpSending, BodyEndOfZeroSendsOnlyTheLastChunk) {
  VXLString* file = Wide(WriteFile("body.bin", "data"));
  VXLString header(u"HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(CnC::VXLSendHttpFilePacket(1, file, nullptr, 0, 0, 0, 0, fds[0], &header, nullptr), fds[0]);
  EXPECT_EQ(Drain(), "HTTP/1.1 200 OK\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(PeerSeesEnd());  // without a done callback the connection closes once written
  delete file;
}

TEST_F(HttpSending, MissingFileIsRefused) {
  VXLString file(u"/nonexistent/vxl/body");
  VXLString header(u"HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(CnC::VXLSendHttpFilePacket(1, &file, nullptr, 0, 0, 10, 0, fds[0], &header, nullptr), -1);
  EXPECT_EQ(CnC::VXLSendHttpFilePacket(7, &file, nullptr, 0, 0, 10, 0, fds[0], &header, nullptr), -1);
}

TEST_F(HttpSending, TextBodyIsSentAsUtf8AndItsTemporaryFileRemoved) {
  // 3 characters, 7 bytes: the whole UTF-8 text goes out, not 3 bytes of it.
  VXLString* text = Wide("\xC3\xA9t\xE2\x82\xAC\xC3\xA9");
  VXLString header(u"NOTIFY /e HTTP/1.1\r\n\r\n");
  DoneLog done;
  ASSERT_EQ(CnC::VXLSendHttpFilePacket(0, nullptr, text, 0, 0, static_cast<std::uint32_t>(text->GetLength()), 0, fds[0],
                                       &header, done.Make()),
            fds[0]);
  EXPECT_EQ(access((dir + "/UniqueIsMyName1").c_str(), F_OK), 0);
  EXPECT_EQ(Drain(), "NOTIFY /e HTTP/1.1\r\n\r\n8\r\n\xC3\xA9t\xE2\x82\xAC\xC3\xA9\r\n0\r\n\r\n");
  EXPECT_EQ(done.calls.size(), 1u);
  EXPECT_NE(access((dir + "/UniqueIsMyName1").c_str(), F_OK), 0);
  delete text;
}

TEST_F(HttpSending, TemporaryNamesCountTo1001ThenStartAgain) {
  VXLString text(u"x");
  VXLString header(u"H\r\n\r\n");
  for (int i = 1; i <= 1002; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(CnC::VXLSendHttpFilePacket(0, nullptr, &text, 0, 0, 1, 0, pair[0], &header, nullptr), pair[0]);
    const int counter = HTTPTClient::GetInstance()->GetTemporaryCounter();
    if (i == 1001) {
      EXPECT_EQ(counter, 1001);
    }
    if (i == 1002) {
      EXPECT_EQ(counter, 1);
    }
    HTTPTClient::CloseConnection(pair[0]);  // the handler goes, and its file with it
    close(pair[1]);
  }
  // Nothing is left behind.
  EXPECT_NE(access((dir + "/UniqueIsMyName1").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/UniqueIsMyName1001").c_str(), F_OK), 0);
}

TEST_F(HttpSending, TextSendRefusesANameAlreadyThere) {
  // A file planted under the next name is neither written nor removed.
  WriteFile("UniqueIsMyName1", "planted");
  VXLString text(u"body");
  VXLString header(u"H\r\n\r\n");
  ASSERT_EQ(CnC::VXLSendHttpFilePacket(0, nullptr, &text, 0, 0, 4, 0, fds[0], &header, nullptr), fds[0]);
  EXPECT_EQ(HTTPTClient::GetInstance()->GetTemporaryCounter(), 2);
  EXPECT_EQ(Drain(), "H\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
  std::ifstream planted(dir + "/UniqueIsMyName1");
  std::string kept;
  planted >> kept;
  EXPECT_EQ(kept, "planted");
}

TEST_F(HttpSending, PlainReplyResumesFromFirstUnsentByte) {
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + Pattern(300000);
  ASSERT_EQ(CnC::VXLSendHttpResponsePacket(fds[0], static_cast<int>(reply.size()), reply.data(), nullptr), fds[0]);
  HTTPTClientManager::GetInstance()->CallSendHandler(fds[0]);
  // The socket took only part of it; the handler waits for the next write event.
  ASSERT_NE(HTTPTClientManager::GetInstance()->FindHandler(fds[0]), nullptr);
  EXPECT_EQ(Drain(1000), reply);
  EXPECT_TRUE(PeerSeesEnd());
}

// Sent at once from the calling thread: a reply the socket takes whole is out and its
// connection closed before the call returns; of a longer one, the rest goes on write events.
TEST_F(HttpSending, ReplySentNowLeavesOnlyTheRestToWriteEvents) {
  const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_EQ(CnC::VXLSendHttpResponsePacketNow(fds[0], static_cast<int>(small.size()), small.data()), fds[0]);
  EXPECT_EQ(HTTPTClientManager::GetInstance()->FindHandler(fds[0]), nullptr);
  std::string got;
  ReadInto(got);
  EXPECT_EQ(got, small);
  EXPECT_TRUE(PeerSeesEnd());

  ASSERT_TRUE(NewConnection());
  int tiny = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  const std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + Pattern(300000);
  ASSERT_EQ(CnC::VXLSendHttpResponsePacketNow(fds[0], static_cast<int>(large.size()), large.data()), fds[0]);
  ASSERT_NE(HTTPTClientManager::GetInstance()->FindHandler(fds[0]), nullptr);
  EXPECT_EQ(Drain(1000), large);
  EXPECT_TRUE(PeerSeesEnd());
  EXPECT_EQ(CnC::VXLSendHttpResponsePacketNow(fds[0], 1, nullptr), -1);
}

// A reply in pieces goes out as their concatenation: whole from the calling thread (connection
// closed, nothing left to the socket thread), or, past what the socket takes even with its send
// buffer raised, the rest copied once and sent on write events. The same when the connection was
// taken from the socket threads first and the pieces written without the global lock.
TEST_F(HttpSending, ReplyInPiecesIsSentAsItsConcatenation) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000005\r\n\r\n";
  const std::string large = Pattern(3000000);
  struct Row {
    std::vector<std::string_view> pieces;
    bool taken;
    bool leftToWriteEvents;
  };
  const Row rows[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n\r\n", "", "hel", "lo"}, false, false},
      {{head, large, "12345"}, false, true},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n\r\n", "", "hel", "lo"}, true, false},
      {{head, large, "12345"}, true, true},
  };
  for (const Row& row : rows) {
    std::string expected;
    for (std::string_view p : row.pieces) expected.append(p);
    if (row.taken) {
      CnC::VXLTakeConnection(fds[0]);
      ASSERT_EQ(CnC::VXLSendTakenResponse(fds[0], row.pieces.data(), row.pieces.size()), fds[0]);
    } else {
      ASSERT_EQ(CnC::VXLSendHttpResponseNow(fds[0], row.pieces.data(), row.pieces.size()), fds[0]);
    }
    EXPECT_EQ(HTTPTClientManager::GetInstance()->FindHandler(fds[0]) != nullptr, row.leftToWriteEvents);
    EXPECT_TRUE(Drain(100000) == expected) << expected.size() << " " << row.taken;
    EXPECT_TRUE(PeerSeesEnd());
    ASSERT_TRUE(NewConnection());
  }
  const std::string_view nine[9] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  EXPECT_EQ(CnC::VXLSendHttpResponseNow(fds[0], nine, 9), -1);
  EXPECT_EQ(CnC::VXLSendHttpResponseNow(fds[0], nullptr, 1), -1);
  EXPECT_EQ(CnC::VXLSendHttpResponseNow(fds[0], nine, 0), -1);
  // Taken and refused: the connection is closed all the same, for nobody else would close it.
  CnC::VXLTakeConnection(fds[0]);
  EXPECT_EQ(CnC::VXLSendTakenResponse(fds[0], nine, 9), -1);
  EXPECT_TRUE(PeerSeesEnd());
  ASSERT_TRUE(NewConnection());
}

TEST_F(HttpSending, ReplyWithDoneCallbackLeavesTheConnectionToItsOwner) {
  DoneLog done;
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(CnC::VXLSendHttpResponsePacket(fds[0], static_cast<int>(reply.size()), reply.data(), done.Make()), fds[0]);
  EXPECT_EQ(Drain(), reply);
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0], (std::vector<int>{0, fds[0], 2, 0}));
  char c;
  EXPECT_EQ(read(fds[1], &c, 1), -1);  // still open, nothing more to read
}

TEST_F(HttpSending, OwnerMayCloseTheConnectionFromItsCallback) {
  // The callback ends the exchange while it runs; the handler must outlive the call.
  int closes = 0;
  auto* done = new ProfileClientCallback();
  done->Init(nullptr, [&](int, int socket, int, int) {
    ++closes;
    CnC::VXLCloseClientConnection(socket);
  });
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(CnC::VXLSendHttpResponsePacket(fds[0], static_cast<int>(reply.size()), reply.data(), done), fds[0]);
  HTTPTClientManager::GetInstance()->CallSendHandler(fds[0]);
  EXPECT_EQ(closes, 1);
  // A close event for a handler whose owner closes inside the callback.
  auto* closing = new ProfileClientCallback();
  closing->Init(nullptr, [&](int, int socket, int, int) {
    ++closes;
    CnC::VXLCloseClientConnection(socket);
  });
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  HTTPTClientManager::GetInstance()->RegisterHandler(pair[0], 1, "x", nullptr, closing);
  HTTPTClientManager::GetInstance()->HandleCloseEvent(pair[0]);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(HTTPTClientManager::GetInstance()->FindHandler(pair[0]), nullptr);
  close(pair[1]);
  fds[0] = -1;
}

// An M-SEARCH goes out from a short-lived socket bound to the interface's address and the
// unicast server's port. The device's answer comes back to that port; it must reach the
// server's any-address socket even while the sending socket is still open, since the kernel
// prefers the more specific bind and the sending socket is closed without reading.
TEST(MulticastSendingSocket, LeavesUnicastAnswersToTheServerSocket) {
  struct Row {
    bool connected;
    bool serverGetsIt;
  };
  for (const Row row : {Row{true, true}, Row{false, false}}) {
    SCOPED_TRACE(row.connected ? "connected to its group" : "only bound (the kernel's preference shown)");
    auto udp = [] {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      return s;
    };
    auto address = [](const char* ip, uint16_t port) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = inet_addr(ip);
      return a;
    };
    const int server = udp();
    sockaddr_in any = address("0.0.0.0", 0);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const uint16_t port = ntohs(any.sin_port);

    const int sending = udp();
    sockaddr_in own = address("127.0.0.1", port);
    ASSERT_EQ(bind(sending, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    if (row.connected) {
      ASSERT_TRUE(vxl_http::ConnectToGroup(sending, inet_addr("239.255.255.250"), 1900));
    }

    const int device = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char answer[] = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(sendto(device, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&own), sizeof own),
              static_cast<ssize_t>(sizeof answer));
    // Loopback delivers within the send call, so whichever socket got it has it now.
    pollfd p[2] = {{server, POLLIN, 0}, {sending, POLLIN, 0}};
    ASSERT_EQ(poll(p, 2, 10000), 1);
    EXPECT_EQ((p[0].revents & POLLIN) != 0, row.serverGetsIt);
    EXPECT_EQ((p[1].revents & POLLIN) != 0, !row.serverGetsIt);
    close(device);
    close(sending);
    close(server);
  }
}
