// Both remote-access libraries in real JVMs: the Java driver loads the proxy service and the
// client library, starts the service, logs in through it to the test presence server (a child
// process), and exercises the natives, the up-calls and the shutdown.
#include <gtest/gtest.h>

#include <sstream>

#include "CoreTestSupport.h"

namespace {

using namespace zrxcoretest;

std::vector<std::string> jvm_args(const std::string& pellacor, const std::string& kestrin, bool receivers = true) {
  std::vector<std::string> args = {ZRX_JAVA_PATH, "-Xss1m", "-Dfile.encoding=UTF-8"};
  if (!receivers) args.push_back("-Dzrx.noinstance=1");
  for (const std::string& s :
       {std::string("-cp"), std::string(ZRX_JAVA_JAR), std::string("com.qdl.xallib.test.Driver"), pellacor, kestrin})
    args.push_back(s);
  return args;
}

// "WORD a b c" -> its fields after the word.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  in >> w;
  while (in >> w) out.push_back(w);
  return out;
}

class Java : public ::testing::Test {
 protected:
  TempFolder folder_;
};

TEST_F(Java, ALoadWithoutAReceiverFailsCleanly) {
  Child jvm(jvm_args(ZRX_PELLACOR_PATH, ZRX_KESTRIN_PATH, false));
  EXPECT_EQ(jvm.expect("LOAD"), "LOADFAILED");
}

TEST_F(Java, BothLibrariesInOneMachineLogInAndLeaveNoThread) {
  ProxyHost presence(folder_.dir(), 1, "127.0.0.1");
  ASSERT_NE(presence.presence_port, 0);
  Child jvm(jvm_args(ZRX_PELLACOR_PATH, ZRX_KESTRIN_PATH));
  ASSERT_EQ(jvm.expect("LOAD"), "LOADED");
  jvm.cmd("threads");
  const std::string before = jvm.expect("THREADS");

  jvm.cmd("proxy 0 1 5 " + folder_.dir());
  const auto proxy = fields(jvm.expect("PROXY"));
  ASSERT_EQ(proxy.size(), 3u);
  ASSERT_EQ(proxy[0], "0");
  EXPECT_EQ(proxy[2], "1");  // running, no presence session yet
  const std::string group = zrx_to_ansi(kGroup), peer = zrx_to_ansi(kPeerA);
  jvm.cmd("init " + group + " " + peer + " app.java 127.0.0.1 " + std::to_string(presence.presence_port) +
          " 127.0.0.1 1 " + proxy[1] + " 0 " + folder_.dir());
  // No check server on loopback: the core's network check fails the start.
  EXPECT_EQ(jvm.expect("INIT"), "INIT -6");
  jvm.cmd("oversize 1");
  EXPECT_EQ(jvm.expect("OVERSIZE"), "OVERSIZE -5 -5 -5");
  jvm.cmd("terminate");
  // Both libraries share the ACE runtime: the service's hold is still there.
  EXPECT_EQ(jvm.expect("TERMINATE"), "TERMINATE 1");
  jvm.cmd("stopproxy");
  EXPECT_EQ(jvm.expect("STOPPROXY"), "STOPPROXY 0 0");
  jvm.cmd("stopproxy");
  EXPECT_EQ(jvm.expect("STOPPROXY"), "STOPPROXY -1 0");
  jvm.cmd("threads");
  EXPECT_EQ(jvm.expect("THREADS"), before);
}

}  // namespace
