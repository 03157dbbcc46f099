// Velmora: one transcoding job from the job server, from JOBQUERY to TRXBYE.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FakeTranscoder.h"
#include "Program.h"
#include "velmora/StatusCode.h"

namespace {

// Until the graph engine lands, jobs run on the scripted engine. Without a script (named by
// VELMORA_ENGINE_SCRIPT) it reports that transcoding is not implemented, so that no job is
// ever reported as done when nothing was made.
std::unique_ptr<qvt::ITranscoder> MakeEngine() {
  qvt::FakeScript script;
  script.initialize = qvt::NotImplemented;
  if (const char* path = std::getenv("VELMORA_ENGINE_SCRIPT")) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    script = qvt::FakeScript{};
    if (!file || !qvt::ParseFakeScript(text.str(), script, error)) {
      throw std::runtime_error(file ? error : std::string("cannot read the engine script ") + path);
    }
  }
  return std::make_unique<qvt::FakeTranscoder>(std::move(script));
}

qvt::ProcessState g_state;  // set up before main runs, as the program's shared state

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qvt::JobEnvironment env = qvt::JobEnvironment::Standard();
  env.make_transcoder = MakeEngine;
  env.apply_priority = qvt::ApplyPriorityClass;
  return qvt::RunProgram(args, g_state, env);
}
