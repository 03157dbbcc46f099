// Velmora: one transcoding job from the job server, from JOBQUERY to TRXBYE.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FakeTranscoder.h"
#include "Program.h"
#include "aacenc/drivanne.h"
#include "graph/DSTranscoder.h"
#include "h264enc/marvolt.h"
#include "imagetransform/sorveth.h"
#include "pcmresampler/yarrowin.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

namespace {

// Every filter library the graph creates by class id.
void RegisterFilters() {
  StandInRegisterFilters();
  Marvolt_DllRegisterServer();
  Drivanne_DllRegisterServer();
  Sorveth_DllRegisterServer();
  Yarrowin_DllRegisterServer();
  Tovalen_DllRegisterServer();
}

// The graph engine; with VELMORA_ENGINE_SCRIPT the scripted engine plays that file instead,
// for the job loop's tests.
std::unique_ptr<qvt::ITranscoder> MakeEngine() {
  const char* path = std::getenv("VELMORA_ENGINE_SCRIPT");
  if (!path) return std::make_unique<qvt::CDSTranscoder>();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  qvt::FakeScript script;
  if (!file || !qvt::ParseFakeScript(text.str(), script, error)) {
    throw std::runtime_error(file ? error : std::string("cannot read the engine script ") + path);
  }
  return std::make_unique<qvt::FakeTranscoder>(std::move(script));
}

qvt::ProcessState g_state;  // set up before main runs, as the program's shared state

}  // namespace

int main(int argc, char** argv) {
  RegisterFilters();
  std::vector<std::string> args(argv, argv + argc);
  qvt::JobEnvironment env = qvt::JobEnvironment::Standard();
  env.make_transcoder = MakeEngine;
  env.apply_priority = qvt::ApplyPriorityClass;
  return qvt::RunProgram(args, g_state, env);
}
