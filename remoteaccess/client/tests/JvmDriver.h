// A JVM of the lab running the test driver with both remote-access libraries loaded, in a
// namespace of the lab, and the reading of its answers.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "vxl/testing/natlab.h"

namespace zrxcoretest {

// The words of one answer line.
inline std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

struct Jvm {
  Jvm(const vxl::testing::Netns& ns, const std::string& dir)
      : dir(dir),
        child({"ip", "netns", "exec", ns.name(), ZRX_JAVA_PATH, "-Dfile.encoding=UTF-8", "-cp", ZRX_JAVA_JAR,
               "com.qdl.xallib.test.Driver", ZRX_PELLACOR_PATH, ZRX_KESTRIN_PATH}) {}
  std::string ask(const std::string& cmd, const std::string& answer) {
    child.cmd(cmd);
    return child.expect(answer);
  }
  std::string dir;
  Child child;
};

}  // namespace zrxcoretest
