// Runs one whole job: the test job server hands the program its profile, and the run keeps what
// the program printed, what it sent the server and its log. Also the small helpers the job tests
// share to write profiles and to ask ffmpeg and ffprobe about what came out.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "jobserver/JobServer.h"
#include "run_velmora.h"

namespace velmora_test {

// A shell command's standard output (and error, when asked); ok says whether it exited 0.
inline std::string Shell(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  if (ok) *ok = status == 0;
  return out;
}

inline std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/velmora-job-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// Without a reference clock (any playback rate but 1) the graph runs as fast as it can.
inline const std::string kFast = " playback_rate=\"2\"";

inline std::string FileSource(const std::string& path, const std::string& attributes = "") {
  return "<source capture=\"url\"" + attributes + "><url>" + path + "</url></source>";
}

inline std::string FileOutput(const std::string& muxer, const std::filesystem::path& file) {
  return "<format muxer=\"" + muxer + "\"/><output><url>" + file.string() + "</url></output>";
}

inline std::string OnDemandOutput(const std::filesystem::path& folder) {
  return "<format muxer=\"ts_segment_vod\"><segment_duration>4</segment_duration><segment_directory>" +
         folder.string() + "</segment_directory></format>";
}

// A profile with one source and these jobs, named job-0, job-1, ...
inline std::string Document(const std::string& source, const std::vector<std::string>& jobs) {
  std::string xml = "<profile version=\"0\">" + source;
  for (size_t i = 0; i < jobs.size(); ++i) xml += "<job id=\"job-" + std::to_string(i) + "\">" + jobs[i] + "</job>";
  return xml + "</profile>";
}

struct JobRun {
  Result program;
  std::vector<vxl::testing::ZpfRequest> requests;
  std::string log;
  bool said_goodbye = false;  // the program's TRXBYE reached the server

  // One element's text from the final report, or "none" without it.
  std::string Report(const std::string& element) const {
    for (const auto& r : requests) {
      std::smatch m;
      if (r.verb == "JOBREPORT" && std::regex_search(r.body, m, std::regex("<" + element + ">([^<]*)</" + element)))
        return m[1];
    }
    return "none";
  }
  // The report's status code, or -1 without a report.
  int Status() const {
    const std::string code = Report("error_code");
    return code == "none" ? -1 : std::atoi(code.c_str());
  }
  // Every progress value the status rounds sent, in order.
  std::vector<int> Progress() const {
    std::vector<int> values;
    for (const auto& r : requests) {
      std::smatch m;
      if (r.verb == "JOBSTATUS" && std::regex_search(r.body, m, std::regex("<progress>([0-9]+)</progress>")))
        values.push_back(std::stoi(m[1]));
    }
    return values;
  }
  bool Ended() const { return program.out.find("Event: EosEvent") != std::string::npos; }
};

// Runs one job with its log in `dir`; `during`, when given, runs on a thread of its own while the
// program runs.
inline JobRun RunJob(const std::string& profile, const std::filesystem::path& dir,
                     const std::vector<std::string>& extra_args = {},
                     const std::function<void(const vxl::testing::JobServer&)>& during = {}) {
  vxl::testing::JobServer::Script script;
  script.profile = profile;
  vxl::testing::JobServer server(script);
  const std::filesystem::path log = dir / "job.log";
  std::vector<std::string> args{"-hostip",  "127.0.0.1", "-hostport", std::to_string(server.Port()),
                                "-logpath", log.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::thread beside;
  if (during) beside = std::thread([&] { during(server); });
  JobRun run;
  run.program = RunVelmora(args);
  if (beside.joinable()) beside.join();
  run.said_goodbye = server.WaitFor("TRXBYE", 1);
  run.requests = server.Requests();
  std::ifstream in(log);
  run.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace velmora_test
