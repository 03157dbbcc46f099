// The client library's byte-array natives in a real JVM (under the sanitizers the JVM runs
// with their runtime preloaded): a size past the Java array is refused before any byte is
// touched; a size within it reaches the interface.
#include <gtest/gtest.h>

#include "CoreTestSupport.h"

namespace {

using namespace zrxcoretest;

TEST(JavaBounds, SizesPastTheArrayAreRefused) {
  std::vector<std::string> args = {"env"};
  const std::string preload = ZRX_JVM_PRELOAD;
  if (!preload.empty()) {
    args.push_back("LD_PRELOAD=" + preload);
    // The JVM handles its own faults and keeps memory until it exits.
    args.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1");
  }
  for (const std::string& s :
       {std::string(ZRX_JAVA_PATH), std::string("-cp"), std::string(ZRX_JAVA_JAR),
        std::string("com.qdl.xallib.test.Driver"), std::string("-"), std::string(ZRX_KESTRIN_PATH)})
    args.push_back(s);
  Child jvm(args);
  ASSERT_EQ(jvm.expect("LOAD"), "LOADED");
  jvm.cmd("oversize 1");
  EXPECT_EQ(jvm.expect("OVERSIZE"), "OVERSIZE -5 -5 -5");
  jvm.cmd("inrange 1");
  EXPECT_EQ(jvm.expect("INRANGE"), "INRANGE -99 -99");  // the core is not running
}

}  // namespace
