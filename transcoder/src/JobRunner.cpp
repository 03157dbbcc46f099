// The job: JOBQUERY, the profile into the engine, rounds of JOBSTATUS and events, the final
// report and the goodbye.
#include <cmath>
#include <cstdio>
#include <optional>

#include "ProcessState.h"
#include "SeekListener.h"
#include "ZpfProtocol.h"
#include "velmora/ExceptInfo.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr const char* kJobRunnerFn = "wmain";
constexpr uint32_t kRoundWaitMs = 1500;
constexpr int32_t kNoBitrateRounds = 20;

std::string Name(int32_t status) { return WideToUtf8(GetStatusName(status)); }

// The exception the job raises when a reply did not come (or did not read) in time.
[[noreturn]] void ThrowStreamTimeout(int32_t line) {
  throw CExceptInfo(u"Velmora", line, u"wmain", u"stream").AppendDescription(u"timeout");
}

// Reads until the parser has what it needs, the stream ends or the deadline passes; the end
// of the stream and the deadline both make the parser see the end of its input.
template <typename Parse>
auto ReadReply(zpf::Connection& connection, Parse parse) {
  std::string data;
  auto result = parse(data, false);
  while (result.state == zpf::ParseState::kNeedMore) {
    const zpf::ReadResult r = connection.Read(data);
    result = parse(data, r != zpf::ReadResult::kData);
  }
  return result;
}

zpf::StatusLine ReadStatusLine(zpf::Connection& connection) {
  return ReadReply(connection, [](const std::string& d, bool end) { return zpf::ParseStatusLine(d, end); });
}

class Job {
 public:
  Job(const JobSettings& settings, ProcessState& state, JobEnvironment& env)
      : m_settings(settings), m_state(state), m_env(env), m_log(state.logger) {}

  JobOutcome Run();

 private:
  // Steps up to the loop's end; true when the loop ended normally (stop flag or play time).
  bool Transcode(const std::string& profile);
  bool Loop(double duration, int64_t start);
  void HandleEvents();
  void TearDown();
  std::ostream& Out() { return *m_env.out; }
  std::ostream& Err() { return *m_env.err; }
  int32_t Report() {
    return SendResult(m_job_id, m_error_description, m_settings.endpoint, m_settings.timeout_ms, m_status, m_log,
                      m_env.local_time());
  }

  const JobSettings& m_settings;
  ProcessState& m_state;
  JobEnvironment& m_env;
  LoggerPtr m_log;

  int32_t m_status = Ok;
  std::string m_job_id = "not_assigned";
  std::string m_error_description;
  std::unique_ptr<ITranscoder> m_transcoder;
  std::unique_ptr<SeekListener> m_listener;
};

JobOutcome Job::Run() {
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << "connecting  until " << m_settings.timeout_ms << "ms";
  std::string profile;
  {
    zpf::Connection connection(m_settings.endpoint, m_settings.timeout_ms);
    if (!connection.Connected()) {
      QVT_LOG(m_log, kError, kJobRunnerFn) << connection.ErrorText();
      return {-1, false};
    }
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << "connected!!!";
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << "sending JOBQUERY";
    const bool sent = connection.Send(zpf::BuildRequest("JOBQUERY"));
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << "receiving JOBQUERY";
    zpf::JobQueryReply reply;
    reply.state = zpf::ParseState::kFailed;
    if (sent) {
      reply = ReadReply(connection, [](const std::string& d, bool end) { return zpf::ParseJobQueryReply(d, end); });
    }
    if (reply.state == zpf::ParseState::kFailed) ThrowStreamTimeout(180);
    if (reply.code != 200) {
      QVT_LOG(m_log, kError, kJobRunnerFn) << " receive code: " << reply.code;
      return {0, false};
    }
    if (reply.length >= 0) QVT_LOG(m_log, kInfo, kJobRunnerFn) << " read XML " << reply.length << " bytes";
    if (reply.state != zpf::ParseState::kDone) {
      // Short, missing or unreasonable: no profile, so nothing is reported.
      QVT_LOG(m_log, kError, kJobRunnerFn) << "XML load error\n";
      return {0, false};
    }
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << reply.body;
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << " socket close";
    profile = reply.body;
  }

  bool normal_end = false;
  try {
    normal_end = Transcode(profile);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    TearDown();
    m_status = Exception;
    Err() << text << "\n";
    QVT_LOG(m_log, kFatal, kJobRunnerFn) << text;
    m_error_description = text;
  }
  if (normal_end) QVT_LOG(m_log, kInfo, kJobRunnerFn) << "destroy transcoder";
  TearDown();

  if (Report() == -1) return {-1, true};

  QVT_LOG(m_log, kInfo, kJobRunnerFn) << "connecting until " << m_settings.timeout_ms << "ms";
  zpf::Connection bye(m_settings.endpoint, m_settings.timeout_ms);
  if (!bye.Connected()) {
    Err() << bye.ErrorText() << "\n";
    QVT_LOG(m_log, kError, kJobRunnerFn) << bye.ErrorText();
    return {-1, false};
  }
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " sending TRXBYE";
  bye.Send(zpf::BuildRequest("TRXBYE"));
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " socket close";
  return {0, true};
}

// The listener is stopped and joined before the engine it drives is destroyed.
void Job::TearDown() {
  m_state.stop = true;
  if (m_listener) m_listener->CloseAndJoin();
  m_listener.reset();
  m_transcoder.reset();
}

bool Job::Transcode(const std::string& profile) {
  m_transcoder = m_env.make_transcoder();
  m_transcoder->SetLogger(m_log);
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " load profile XML";
  m_status = m_transcoder->SetProfile(profile.c_str(), static_cast<int32_t>(profile.size()));
  if (IsFailure(m_status)) return false;
  m_job_id = m_transcoder->GetProfile()->GetJob(0).GetId();

  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " initialize transcoder";
  m_status = m_transcoder->Initialize();
  if (IsFailure(m_status)) {
    // Besides an exception's text, a step that failed for a known cause (a writer's read-only
    // folder) has its text: the report names the cause, not only the step.
    if (m_status == Exception || !m_transcoder->GetErrorText().empty()) {
      m_error_description = WideToUtf8(m_transcoder->GetErrorText());
      QVT_LOG(m_log, kError, kJobRunnerFn) << m_transcoder->GetErrorText();
    }
    return false;
  }
  if (IsPartial(m_status)) {
    QVT_LOG(m_log, kError, kJobRunnerFn) << " \t" << GetStatusName(m_status);
    Err() << Name(m_status) << "\n";
  }
  if (!m_settings.priority_class.empty()) m_env.apply_priority(m_settings.priority_class);

  double duration = static_cast<double>(m_transcoder->GetDuration()) / 10000000.0;
  if (duration == 0) duration = 1.0;
  Out() << "duration: " << duration << "sec\n";
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " duration: " << duration << "sec";
  QVT_LOG(m_log, kInfo, kJobRunnerFn) << " start to transcode";

  const int64_t start = m_env.now_seconds();
  // A partial result of the set-up (a stream the source lacks) stays the job's status: a clean
  // run does not make the missing stream come back. The first partial result counts.
  const int32_t ran = m_transcoder->Run();
  if (IsFailure(ran) || m_status == Ok) m_status = ran;
  if (IsFailure(ran)) return false;
  if (IsPartial(ran)) {
    Err() << Name(ran) << "\n";
    QVT_LOG(m_log, kError, kJobRunnerFn) << GetStatusName(ran);
  }
  if (m_settings.client_port > 0) {
    QVT_LOG(m_log, kDebug, kJobRunnerFn) << "launch listen thread with port= " << m_settings.client_port;
    m_listener = std::make_unique<SeekListener>(m_settings.client_port, *m_transcoder, m_state.stop, m_log,
                                                m_settings.timeout_ms);
  }
  return Loop(duration, start);
}

// Progress in percent: position times 100 as an unsigned 32-bit product over the duration,
// truncated, at most 100. A nonsense duration (negative, tiny) cannot push the quotient out of
// range of the conversion.
uint32_t Progress(int32_t position, double duration) {
  const uint32_t scaled = static_cast<uint32_t>(position) * 100u;
  const double q = static_cast<double>(scaled) / duration;
  if (!(q >= 0)) return 0;
  return q > 100 ? 100u : static_cast<uint32_t>(q);
}

bool Job::Loop(double duration, int64_t start) {
  zpf::StatusRequest request(m_job_id, duration);
  std::vector<int32_t> idle_rounds(m_transcoder->GetProfile()->GetJobCount(), 0);
  const compat::EventHandle graph_event = m_transcoder->GetEventHandle();
  for (;;) {
    if (m_state.stop) return true;
    const int64_t elapsed = m_env.now_seconds() - start;
    if (m_settings.playtime > 0 && elapsed >= m_settings.playtime) {
      Out() << "\nstop\n";
      m_transcoder->Stop();
      return true;
    }
    const uint32_t progress = Progress(m_transcoder->GetPosition(), duration);
    request.SetProgress(progress);

    {
      QVT_LOG(m_log, kTrace, kJobRunnerFn) << "connecting until " << m_settings.timeout_ms << "ms";
      zpf::Connection connection(m_settings.endpoint, m_settings.timeout_ms);
      if (!connection.Connected()) {
        Err() << connection.ErrorText() << "\n";
        QVT_LOG(m_log, kError, kJobRunnerFn) << connection.ErrorText();
        return false;
      }
      QVT_LOG(m_log, kTrace, kJobRunnerFn) << " sending JOBSTATUS";
      const bool sent = connection.Send(request.Header() + request.Body());
      QVT_LOG(m_log, kTrace, kJobRunnerFn) << " receiving JOBSTATUS";
      if (!sent || ReadStatusLine(connection).state != zpf::ParseState::kDone) ThrowStreamTimeout(334);
      QVT_LOG(m_log, kTrace, kJobRunnerFn) << " socket close\n";
    }

    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>((elapsed / 60) % 60),
                  static_cast<int>(elapsed % 60));
    Out() << "\r" << clock << " (" << progress << "%) ";
    if (!m_settings.service_15) {
      for (size_t i = 0; i < idle_rounds.size(); ++i) {
        int32_t value = 0;
        const int32_t asked = m_transcoder->GetOutputBitrate(static_cast<int32_t>(i), value);
        Out() << "[" << i << "]" << value / 1000 << "Kbps  ";
        // A writer that has no rate to give (or a job without a writer) cannot be watched.
        if (asked != Ok) continue;
        if (value != 0) {
          idle_rounds[i] = 0;
        } else {
          ++idle_rounds[i];
          QVT_LOG(m_log, kWarning, kJobRunnerFn) << "no bitrate for " << idle_rounds[i] << "sec";
        }
        if (idle_rounds[i] > kNoBitrateRounds) {
          m_status = NotWork;
          QVT_LOG(m_log, kError, kJobRunnerFn) << "no bitrate for " << kNoBitrateRounds << "sec";
          return false;
        }
      }
    }
    Out() << "\r" << std::flush;

    const uint32_t woken = m_env.wait({graph_event, m_state.program_stop_event}, kRoundWaitMs);
    if (woken == compat::kWaitObject0 + 1) {
      m_state.stop = true;
    } else if (woken == compat::kWaitObject0) {
      HandleEvents();
    }
  }
}

void Job::HandleEvents() {
  for (int32_t event = m_transcoder->PopEvent(); event != NoEvent; event = m_transcoder->PopEvent()) {
    Out() << "Event: " << WideToUtf8(GetEventName(event)) << "\n";
    QVT_LOG(m_log, kInfo, kJobRunnerFn) << " Event: " << GetEventName(event);
    // An abort is a failure of the job: its report must not say Ok, and it says what failed.
    if (event == AbortEvent && !IsFailure(m_status)) {
      m_status = NotWork;
      m_error_description = WideToUtf8(m_transcoder->GetAbortText());
      if (!m_error_description.empty()) QVT_LOG(m_log, kError, kJobRunnerFn) << m_error_description;
    }
    if (m_settings.service_15) {
      Report();
      if (event != EosEvent) m_state.stop = true;
    } else {
      m_state.stop = true;
    }
  }
}

}  // namespace

JobOutcome RunJob(const JobSettings& settings, ProcessState& state, JobEnvironment& env) {
  Job job(settings, state, env);
  return job.Run();
}

int32_t SendResult(const std::string& job_id, const std::string& description, const zpf::Endpoint& endpoint,
                   int32_t timeout_ms, int32_t status, const LoggerPtr& logger, const std::tm& local_time) {
  constexpr const char* fn = "SendResult";
  QVT_LOG(logger, kInfo, fn) << " construct result";
  const std::string document =
      zpf::BuildReport(job_id, status, description.empty() ? Name(status) : description, local_time);
  QVT_LOG(logger, kInfo, fn) << "connecting until " << timeout_ms << "ms";
  zpf::Connection connection(endpoint, timeout_ms);
  if (!connection.Connected()) {
    QVT_LOG(logger, kError, fn) << connection.ErrorText();
    return -1;
  }
  if (description.empty()) QVT_LOG(logger, kInfo, fn) << " error desc: " << GetStatusName(status);
  QVT_LOG(logger, kInfo, fn) << " sending JOBREPORT";
  if (connection.Send(zpf::BuildRequestWithBody("JOBREPORT", document))) ReadStatusLine(connection);
  QVT_LOG(logger, kInfo, fn) << " socket close";
  return 0;
}

}  // namespace qvt
