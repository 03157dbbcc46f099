// Runs the whole program in this process against the scripted job server and engine, with an
// injected clock and waits that never block: each round's wait looks at the events and moves
// the clock on by one second.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeTranscoder.h"
#include "Program.h"
#include "ZpfProtocol.h"
#include "jobserver/JobServer.h"

namespace qvt::test {

inline const std::string kProfile =
    "<profile><source capture=\"url\"><url>C:\\m\\a.mp4</url></source>"
    "<job id=\"job-7\"><format muxer=\"ts\"/><output><url>C:\\o.ts</url></output></job>"
    "<job id=\"job-8\"><format muxer=\"ts\"/><output><url>C:\\p.ts</url></output></job></profile>";

// The engine's calls survive it: they are copied out when the job destroys it.
class RecordedTranscoder : public FakeTranscoder {
 public:
  RecordedTranscoder(FakeScript script, std::vector<std::string>* sink)
      : FakeTranscoder(std::move(script)), m_sink(sink) {}
  ~RecordedTranscoder() override {
    Close();
    *m_sink = Calls();
  }

 private:
  std::vector<std::string>* m_sink;
};

inline std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 18;
  t.tm_min = 30;
  t.tm_sec = 5;
  return t;
}

struct JobHarness {
  vxl::testing::JobServer::Script server_script;
  FakeScript engine;
  std::unique_ptr<vxl::testing::JobServer> server;
  ProcessState state;
  std::ostringstream out, err;
  JobEnvironment env;
  std::vector<std::string> calls;
  std::vector<std::string> priorities;
  int64_t clock = 1000;
  int rounds = 0;
  std::function<void(int round)> on_wait;  // runs inside each round's wait
  std::filesystem::path log_path;

  JobHarness() {
    server_script.profile = kProfile;
    env.out = &out;
    env.err = &err;
    env.make_transcoder = [this] { return std::make_unique<RecordedTranscoder>(engine, &calls); };
    env.wait = [this](const std::vector<compat::EventHandle>& handles, uint32_t) {
      ++rounds;
      if (on_wait) on_wait(rounds);
      ++clock;
      return compat::WaitForEvents(handles, false, 0);
    };
    env.now_seconds = [this] { return clock; };
    env.local_time = FixedTime;
    env.apply_priority = [this](const std::string& v) { priorities.push_back(v); };
    log_path = std::filesystem::temp_directory_path() / ("velmora_job_" + std::to_string(::getpid()) + "_" +
                                                         std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log");
  }
  ~JobHarness() { std::filesystem::remove(log_path); }

  // Starts the server (unless the test made its own) and runs the program with these options
  // after -hostip and -hostport.
  int Run(std::vector<std::string> extra = {}) {
    if (!server) server = std::make_unique<vxl::testing::JobServer>(server_script);
    std::vector<std::string> args{"Velmora", "-hostip", "127.0.0.1", "-hostport", std::to_string(server->Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, state, env);
  }
  int RunLogged(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-logpath", log_path.string()});
    return Run(extra);
  }

  // The requests, once the goodbye (or, when none is expected, the last request) arrived.
  std::vector<vxl::testing::ZpfRequest> Requests(bool expect_bye = true) {
    if (expect_bye) server->WaitFor("TRXBYE");
    return server->Requests();
  }
  std::vector<std::string> Verbs(bool expect_bye = true) {
    std::vector<std::string> verbs;
    for (const auto& r : Requests(expect_bye)) verbs.push_back(r.verb);
    return verbs;
  }
  // The messages of the log (what follows "] " after the caller part), in order.
  std::vector<std::string> LogMessages(const std::string& function) {
    std::ifstream in(log_path);
    std::vector<std::string> messages;
    const std::string key = "[" + function + "|";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      messages.push_back(line.substr(line.find("] ", at) + 2));
    }
    return messages;
  }
};

// The report body a job must send.
inline std::string Report(const std::string& job_id, int32_t status, const std::string& description) {
  return zpf::BuildReport(job_id, status, description, FixedTime());
}

}  // namespace qvt::test
