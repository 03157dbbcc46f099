// The seek listener against the scripted engine, driven by the test seek client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeTranscoder.h"
#include "SeekListener.h"
#include "jobserver/JobServer.h"
#include "StatusCode.h"

namespace qvt {
namespace {

using Calls = std::vector<std::string>;
using vxl::testing::BuildSeekRequest;
using vxl::testing::SendToSeekListener;

// Runs a real listener on a loopback port over a scripted engine. A test calls Start, sends
// requests as a client, then checks three traces of each one: the reply text, the engine's
// recorded calls and the messages in the log file.
class SeekTest : public ::testing::Test {
 protected:
  // Listening port 0 leaves the choice to the system, and Send asks the listener for the real one.
  // The process id in the log name keeps test processes that run at once apart.
  void Start(FakeScript script, int32_t read_timeout_ms = 20000) {
    m_engine = std::make_unique<FakeTranscoder>(std::move(script));
    m_log_path = std::filesystem::temp_directory_path() / ("velmora_seek_" + std::to_string(::getpid()) + ".log");
    m_logger = std::make_shared<CLogger>(m_log_path);
    m_listener = std::make_unique<SeekListener>(0, *m_engine, m_stop, m_logger, read_timeout_ms);
  }
  // The stop flag goes up before the listener is closed, so the end counts as the job's own. The
  // log is removed only after the join, when the thread can no longer write to it.
  void TearDown() override {
    m_stop = true;
    if (m_listener) m_listener->CloseAndJoin();
    std::filesystem::remove(m_log_path);
  }
  std::string Send(const std::string& request) { return SendToSeekListener(m_listener->Port(), request); }
  // Keeps the listener thread's lines and cuts each after the "] " that closes its tag:
  // "[ListenThread|7] Enter" gives "Enter". A message's own leading blank stays, as in " read XML
  // 58 bytes".
  std::vector<std::string> Messages() {
    std::ifstream in(m_log_path);
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("[ListenThread|");
      if (at != std::string::npos) messages.push_back(line.substr(line.find("] ", at) + 2));
    }
    return messages;
  }
  static FakeScript WithSegmenter() {
    FakeScript script;
    script.hls = true;
    return script;
  }

  // Members are destroyed in reverse order, so the listener goes before the logger, the engine and
  // the stop flag it was given.
  std::atomic<bool> m_stop{false};
  std::unique_ptr<FakeTranscoder> m_engine;
  std::filesystem::path m_log_path;
  LoggerPtr m_logger;
  std::unique_ptr<SeekListener> m_listener;
};

const std::string kOk = "ZPF/1.0 200 OK\r\n\r\n";

TEST_F(SeekTest, SeekPausesSeeksRedirectsAndAnswers) {
  Start(WithSegmenter());
  EXPECT_EQ(Send(BuildSeekRequest(0)), kOk);
  EXPECT_EQ(Send(BuildSeekRequest(1500, 9000)), kOk);
  EXPECT_EQ(Send(BuildSeekRequest(-20, 0)), kOk);  // port 0 is no port
  // One full seek makes six calls. The request's port ends up in ResetSink, and both a missing
  // port and port 0 arrive there as 0.
  EXPECT_EQ(m_engine->Calls(),
            (Calls{"Pause", "Seek 0", "GetHlsInfo", "ResetSink 0", "Resume", "WaitSeek 60000",        //
                   "Pause", "Seek 1500", "GetHlsInfo", "ResetSink 9000", "Resume", "WaitSeek 60000",  //
                   "Pause", "Seek -20", "GetHlsInfo", "ResetSink 0", "Resume", "WaitSeek 60000"}));
  const auto m = Messages();
  const std::vector<std::string> first{"Enter", "waiting for connection"};
  // Fifteen messages are compared: two at the start, the accept line and twelve for the first
  // seek. The later seeks ensure that its final "waiting for connection" is already logged.
  ASSERT_GE(m.size(), 16u);
  EXPECT_EQ(m[0], "Enter");
  EXPECT_EQ(m[1], "waiting for connection");
  // Only the prefix is compared, since the client's source port differs from run to run.
  EXPECT_EQ(m[2].rfind("accepted from 127.0.0.1:", 0), 0u);
  const std::vector<std::string> rest(m.begin() + 3, m.begin() + 15);
  EXPECT_EQ(rest, (std::vector<std::string>{
                      " read XML 58 bytes", "<?xml version=\"1.0\"?><seek_param><pos>0</pos></seek_param>",
                      "start to read body XML", "read pos", "pos= 0ms", "read port", "reset to seek", "resume",
                      "wait the first segment for 60sec", "seek complete", "send response", "waiting for connection"}));
}

// The answer is the real outcome of the seek.
TEST_F(SeekTest, AnswersTheOutcome) {
  // `setup` changes the script before the engine is built, and `calls` shows how far the seek got.
  // Once Pause has succeeded, Resume follows even when a later step fails. WaitSeek comes only
  // after a ResetSink that succeeded. Without a segmenter a plain seek still answers 200, but one
  // that names port 9000 gets 202, as there is no sink to redirect.
  struct Case {
    const char* name;
    std::function<void(FakeScript&)> setup;
    std::string reply;
    Calls calls;
    int port = -1;  // none
  } cases[] = {
      {"wait timed out",
       [](FakeScript& s) { s.wait_seek = OperationTimeOut; },
       "ZPF/1.0 208 OperationTimeOut\r\n\r\n",
       {"Pause", "Seek 5", "GetHlsInfo", "ResetSink 0", "Resume", "WaitSeek 60000"}},
      {"no segmenter", [](FakeScript& s) { s.hls = false; }, kOk, {"Pause", "Seek 5", "GetHlsInfo", "Resume"}},
      {"no segmenter to move",
       [](FakeScript& s) { s.hls = false; },
       "ZPF/1.0 202 OperationNotAllowed\r\n\r\n",
       {"Pause", "Seek 5", "GetHlsInfo", "Resume"},
       9000},
      {"sink refused",
       [](FakeScript& s) { s.reset_sink = OperationNotAllowed; },
       "ZPF/1.0 202 OperationNotAllowed\r\n\r\n",
       {"Pause", "Seek 5", "GetHlsInfo", "ResetSink 0", "Resume"}},
      {"seek refused",
       [](FakeScript& s) { s.seek = NotInitialized; },
       "ZPF/1.0 214 NotInitialized\r\n\r\n",
       {"Pause", "Seek 5", "Resume"}},
      {"pause refused",
       [](FakeScript& s) { s.pause = NotInitialized; },
       "ZPF/1.0 214 NotInitialized\r\n\r\n",
       {"Pause"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script = WithSegmenter();
    c.setup(script);
    Start(script);
    EXPECT_EQ(Send(BuildSeekRequest(5, c.port)), c.reply);
    EXPECT_EQ(m_engine->Calls(), c.calls);
    // Start replaces the engine before it replaces the listener, so the old listener must have
    // ended before the next round.
    m_listener->CloseAndJoin();
  }
}

// Requests that get no seek; the listener goes on and serves the next one.
TEST_F(SeekTest, BadRequestsAreClosedAndTheListenerGoesOn) {
  Start(WithSegmenter());
  const std::string body = "<seek_param><pos>1</pos></seek_param>";
  // A request that cannot be parsed, has another method or lacks `pos` is closed without a reply,
  // while a bad value in a well-formed one is answered with 206. The "<pos>x" case swaps six
  // characters for six, so the announced body length still holds. Port 70000 is above the highest
  // port, 65535.
  struct Case {
    std::string request;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"TRXSEEK ZPF/1.1\r\nContentLength: 0\r\n\r\n", "", "invalid protocol version= ZPF/1.1"},
      {"OTHER ZPF/1.0\r\nContentLength: " + std::to_string(body.size()) + "\r\n\r\n" + body, "", body},
      {"TRXSEEK ZPF/1.0\r\nContentLength: 5\r\n\r\n<pos>", "", "error while parsing body XML= Start-end tags mismatch"},
      {"TRXSEEK ZPF/1.0\r\nContentLength: 8\r\n\r\n<other/>", "", "missing 'pos' node"},
      {"TRXSEEK ZPF/1.0\r\nContentLength: -4\r\n\r\n", "", "invalid body length= -4"},
      {"TRXSEEK ZPF/1.0\r\nContentLength: 999999999\r\n\r\n", "", "invalid body length= 999999999"},
      {BuildSeekRequest(1).replace(BuildSeekRequest(1).find("<pos>1"), 6, "<pos>x"),
       "ZPF/1.0 206 InvalidArgument\r\n\r\n", "invalid pos= x"},
      {BuildSeekRequest(1, 70000), "ZPF/1.0 206 InvalidArgument\r\n\r\n", "invalid port= 70000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(Send(c.request), c.reply);
    const auto m = Messages();
    // The log grows over all the cases, so the message is looked for anywhere in it.
    EXPECT_NE(std::find(m.begin(), m.end(), c.logged), m.end());
  }
  // Checked before the good request below, whose seek would fill the call list.
  EXPECT_TRUE(m_engine->Calls().empty());
  EXPECT_EQ(Send(BuildSeekRequest(2)), kOk);
}

TEST_F(SeekTest, OnlyTheFirstRequestOfAConnectionIsServed) {
  Start(WithSegmenter());
  EXPECT_EQ(Send(BuildSeekRequest(1) + BuildSeekRequest(2)), kOk);
  // Six calls make one seek; serving the second request too would give twelve.
  EXPECT_EQ(m_engine->Calls().size(), 6u);
}

TEST_F(SeekTest, ShortBodyEndsTheListener) {
  Start(WithSegmenter(), 300);  // the rest of the body never comes: the read deadline ends the wait
  const std::string request = BuildSeekRequest(1);
  // The header announces three bytes more than are sent, so the listener is left waiting inside
  // the body.
  EXPECT_EQ(Send(request.substr(0, request.size() - 3)), "");
  // The 60 seconds only bound a hanging test; the 300 ms read deadline should end the listener
  // long before.
  EXPECT_TRUE(m_listener->WaitEnded(std::chrono::seconds(60)));
  const auto m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "XML load error"), m.end());
  EXPECT_EQ(m.back(), "Leave");
}

// Unlike a body cut short, a deadline that passes before any byte arrives costs only that
// connection, and the next client is served.
TEST_F(SeekTest, IdleClientDoesNotHoldTheListener) {
  Start(WithSegmenter(), 200);
  EXPECT_EQ(Send(""), "");  // connects, sends nothing: given up after the read deadline
  EXPECT_EQ(Send(BuildSeekRequest(3)), kOk);
}

TEST_F(SeekTest, ClosingEndsAPendingReadAndLogsNothing) {
  // With a deadline of ten minutes, only the close can end the read in reasonable time.
  Start(WithSegmenter(), 600000);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(m_listener->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::send(fd, "TRXSEEK", 7, 0);
  // Set before the close, as in TearDown: the cancelled read then belongs to a wanted stop and
  // must leave no "Operation canceled" in the log.
  m_stop = true;
  m_listener->CloseAndJoin();  // returns although the client never finishes its request
  ::close(fd);
  for (const auto& m : Messages()) EXPECT_EQ(m.find("Operation canceled"), std::string::npos) << m;
}

TEST_F(SeekTest, AnUnexpectedEndIsLoggedWhenTheJobRuns) {
  Start(WithSegmenter());
  m_listener->CloseAndJoin();  // the stop flag is not set: this end is not the job's
  const auto m = Messages();
  // Stops the test on a short log, where `m.size() - 2` would wrap around.
  ASSERT_GE(m.size(), 2u);
  // 125 is ECANCELED on Linux. The error stands second to last because the thread still logs its
  // closing message after it.
  EXPECT_EQ(m[m.size() - 2], "accept: Operation canceled (system:125)");
}

}  // namespace
}  // namespace qvt
