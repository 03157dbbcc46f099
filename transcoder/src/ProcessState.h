// The process-wide state of the transcoder program and what the job needs from its
// surroundings (console streams, the engine, waits and clocks), passed as one context so that
// tests can run whole jobs in one process with their own streams, engine and clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Transcoder.h"
#include "ZpfConnection.h"
#include "compat/sync.h"
#include "Logger.h"

namespace qvt {

struct ProcessState {
  ProcessState();
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  LoggerPtr logger;                                  // set by "-logpath"
  std::atomic<bool> stop{false};                     // goes from false to true once; read by the seek listener
  compat::EventHandle program_stop_event = nullptr;  // manual reset; nothing in the program signals it
};

struct JobEnvironment {
  std::ostream* out = nullptr;  // progress, output rates, events
  std::ostream* err = nullptr;  // errors and status names
  std::function<std::unique_ptr<ITranscoder>()> make_transcoder;
  // Waits for the first of the handles (lowest index wins) for at most ms milliseconds;
  // the result is compat's (kWaitObject0 + index, kWaitTimeout, kWaitFailed).
  std::function<uint32_t(const std::vector<compat::EventHandle>&, uint32_t)> wait;
  std::function<int64_t()> now_seconds;                    // calendar time in whole seconds
  std::function<std::tm()> local_time;                     // for the report's time
  std::function<void(const std::string&)> apply_priority;  // the accepted "-priorityclass" value

  // Real console streams, engine factory left empty, real waits and clocks.
  static JobEnvironment Standard();
};

struct JobSettings {
  zpf::Endpoint endpoint;
  int32_t timeout_ms = 20000;
  int32_t playtime = 0;        // seconds; 0 or less: no limit
  uint16_t client_port = 0;    // 0: no seek listener
  bool service_15 = false;     // service version 1.5 (else 1.0)
  std::string priority_class;  // empty when none was accepted
};

struct JobOutcome {
  int32_t exit_code = 0;
  bool close = false;  // end through the program close (else return at once)
};

// From JOBQUERY to TRXBYE. Throws what escapes to the program's outer scope.
JobOutcome RunJob(const JobSettings& settings, ProcessState& state, JobEnvironment& env);

// The final report on a connection of its own: 0, or -1 when it cannot connect.
int32_t SendResult(const std::string& job_id, const std::string& description, const zpf::Endpoint& endpoint,
                   int32_t timeout_ms, int32_t status, const LoggerPtr& logger, const std::tm& local_time);

}  // namespace qvt
