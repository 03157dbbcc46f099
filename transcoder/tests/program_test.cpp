// The Velmora program itself, run as a process: exit codes, console output, and a job on the
// scripted engine named by VELMORA_ENGINE_SCRIPT.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ZpfProtocol.h"
#include "jobserver/JobServer.h"
#include "run_velmora.h"

namespace {

using velmora_test::Result;
using velmora_test::RunVelmora;

// The process id keeps test processes that run side by side off each other's files. Only the path
// is built here: the caller creates the file and removes it.
std::filesystem::path TempFile(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("velmora_prog_" + std::to_string(::getpid()) + "_" + name);
}

const std::string kProfile =
    "<profile><source capture=\"url\"><url>/srv/a.mp4</url></source>"
    "<job id=\"p-1\"><format muxer=\"ts\"/><output><url>/srv/o.ts</url></output></job></profile>";

TEST(Program, CommandLineErrors) {
  const Result none = RunVelmora({});
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(none.exit_code, 255);  // -1
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  // The last option has no value after it, which makes the command line invalid.
  const Result missing = RunVelmora({"-hostip", "10.0.0.1", "-hostport"});
  EXPECT_EQ(missing.exit_code, 255);
  EXPECT_EQ(missing.err, "invalid command parameter\n");
}

TEST(Program, ScriptedJob) {
  vxl::testing::JobServer::Script script;
  script.profile = kProfile;
  vxl::testing::JobServer server(script);
  const auto engine = TempFile("engine.txt");
  // Durations count 100 ns units, so 20000000 is 2 s. Position 1 of those 2 s gives the 50%
  // expected below, and bit rate 640000 on stream 0 gives "[0]640Kbps".
  std::ofstream(engine) << "duration 20000000   # 2 s\nround 1 position 1 bitrate 0 640000 event 1\n";
  const auto log = TempFile("job.log");
  const Result r =
      RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(server.Port()), "-logpath", log.string()},
                 {"VELMORA_ENGINE_SCRIPT=" + engine.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Searching backwards from index 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("duration: 2sec\n\r00:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(50%) [0]640Kbps  \r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Event: EosEvent\n"), std::string::npos);
  // Wait for the goodbye before taking the list, so that the last request is in it.
  ASSERT_TRUE(server.WaitFor("TRXBYE"));
  const auto requests = server.Requests();
  // Fatal on a mismatch, because the fixed index below needs the report in third place.
  ASSERT_EQ(requests.size(), 4u);  // JOBQUERY, one JOBSTATUS, JOBREPORT, TRXBYE
  EXPECT_NE(requests[2].body.find("<error_code>0</error_code>"), std::string::npos);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] [INFO] [wmain|"), std::string::npos);
  EXPECT_NE(text.find("]  program close\n"), std::string::npos);
  std::filesystem::remove(engine);
  std::filesystem::remove(log);
}

// Without an engine script the graph engine runs the job: a source that is not there is 201.
TEST(Program, TheGraphEngineReportsAMissingSource) {
  vxl::testing::JobServer::Script script;
  script.profile = kProfile;
  vxl::testing::JobServer server(script);
  const Result r = RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(server.Port())});
  // A failed job still exits with 0; the failure travels in the report.
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(server.WaitFor("TRXBYE"));
  const auto requests = server.Requests();
  // No status is sent here, so the report moves up from index 2 to index 1.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("<error_code>201</error_code>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<error_description>FileNotFound</error_description>"), std::string::npos);
}

TEST(Program, NoJobServer) {
  int port = 0;
  {
    // The server lives only for this block: it yields a port that was just in use, and nothing
    // listens there once it is destroyed.
    vxl::testing::JobServer gone({});
    port = gone.Port();
  }
  const Result r = RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(port)});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
}

}  // namespace
