// The Velmora program itself, run as a process: exit codes, console output, and a job on the
// scripted engine named by VELMORA_ENGINE_SCRIPT.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ZpfProtocol.h"
#include "jobserver/JobServer.h"

extern char** environ;

namespace {

struct Result {
  int exit_code = -1000;
  std::string out, err;
};

// Runs the program with these arguments and extra environment entries, collecting both streams.
Result RunVelmora(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> all{VELMORA_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VELMORA_ENGINE_SCRIPT=", 0) != 0) env_text.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, VELMORA_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result result;
  if (rc != 0) return result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  return result;
}

std::filesystem::path TempFile(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("velmora_prog_" + std::to_string(::getpid()) + "_" + name);
}

const std::string kProfile =
    "<profile><source capture=\"url\"><url>/srv/a.mp4</url></source>"
    "<job id=\"p-1\"><format muxer=\"ts\"/><output><url>/srv/o.ts</url></output></job></profile>";

TEST(Program, CommandLineErrors) {
  const Result none = RunVelmora({});
  EXPECT_EQ(none.exit_code, 255);  // -1
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  const Result missing = RunVelmora({"-hostip", "10.0.0.1", "-hostport"});
  EXPECT_EQ(missing.exit_code, 255);
  EXPECT_EQ(missing.err, "invalid command parameter\n");
}

TEST(Program, ScriptedJob) {
  vxl::testing::JobServer::Script script;
  script.profile = kProfile;
  vxl::testing::JobServer server(script);
  const auto engine = TempFile("engine.txt");
  std::ofstream(engine) << "duration 20000000   # 2 s\nround 1 position 1 bitrate 0 640000 event 1\n";
  const auto log = TempFile("job.log");
  const Result r =
      RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(server.Port()), "-logpath", log.string()},
                 {"VELMORA_ENGINE_SCRIPT=" + engine.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("duration: 2sec\n\r00:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(50%) [0]640Kbps  \r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Event: EosEvent\n"), std::string::npos);
  ASSERT_TRUE(server.WaitFor("TRXBYE"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);  // JOBQUERY, one JOBSTATUS, JOBREPORT, TRXBYE
  EXPECT_NE(requests[2].body.find("<error_code>0</error_code>"), std::string::npos);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] [INFO] [wmain|"), std::string::npos);
  EXPECT_NE(text.find("]  program close\n"), std::string::npos);
  std::filesystem::remove(engine);
  std::filesystem::remove(log);
}

// Without an engine script nothing can be transcoded yet, and the report says so.
TEST(Program, WithoutTheGraphTheJobReportsNotImplemented) {
  vxl::testing::JobServer::Script script;
  script.profile = kProfile;
  vxl::testing::JobServer server(script);
  const Result r = RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(server.Port())});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(server.WaitFor("TRXBYE"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("<error_code>215</error_code>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<error_description>NotImplemented</error_description>"), std::string::npos);
}

TEST(Program, NoJobServer) {
  int port = 0;
  {
    vxl::testing::JobServer gone({});
    port = gone.Port();
  }
  const Result r = RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(port)});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
}

}  // namespace
