/*
 * Creates and closes the program's stop event and fills a job environment with the real console,
 * waits and clocks.
 */
#include "ProcessState.h"

#include <chrono>
#include <iostream>

namespace qvt {

ProcessState::ProcessState() : program_stop_event(compat::CreateEvent("", true, false)) {}

ProcessState::~ProcessState() { compat::CloseEvent(program_stop_event); }

JobEnvironment JobEnvironment::Standard() {
  JobEnvironment env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.wait = [](const std::vector<compat::EventHandle>& handles, uint32_t ms) {
    return compat::WaitForEvents(handles, false, ms);
  };
  env.now_seconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
  env.local_time = [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own structure, so threads do not overwrite each other's
    // result as they could with localtime's shared buffer.
    localtime_r(&now, &tm);
    return tm;
  };
  // A do-nothing default keeps the member callable; calling an empty std::function throws
  // std::bad_function_call.
  env.apply_priority = [](const std::string&) {};
  return env;
}

}  // namespace qvt
