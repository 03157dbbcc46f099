/*
 * Plays back a FakeScript through the transcoder interface and logs the calls made on it, so
 * callers can be exercised without a media graph. ParseFakeScript turns text into the script,
 * whose values decide what the methods return. GetPosition drives time: a call advances one round
 * and applies that round's position, bitrates and events, which GetOutputBitrate and PopEvent then
 * hand out. One mutex guards the call log, the event queue and the round state.
 */
#include "FakeTranscoder.h"

#include <sstream>
#include <stdexcept>

#include "StatusCode.h"
#include "Text.h"

namespace qvt {

class FakeTranscoder::HlsInfo : public IHlsInfo {
 public:
  explicit HlsInfo(FakeTranscoder& owner) : m_owner(owner) {}
  int32_t ResetSink(int32_t port) override {
    return m_owner.Record("ResetSink " + std::to_string(port), m_owner.m_script.reset_sink);
  }
  int32_t GetPlaylist(std::string& playlist, int32_t wait) override {
    playlist = "#EXTM3U\n";
    return m_owner.Record("GetPlaylist " + std::to_string(wait), Ok);
  }
  int32_t WaitSeek(int32_t timeout_ms) override {
    return m_owner.Record("WaitSeek " + std::to_string(timeout_ms), m_owner.m_script.wait_seek);
  }

 private:
  // Stays valid because the owner itself holds this object in m_hls.
  FakeTranscoder& m_owner;
};

FakeTranscoder::FakeTranscoder(FakeScript script) : m_script(std::move(script)) {}

FakeTranscoder::~FakeTranscoder() {
  // Close leaves the event handle open, so it is released here, at the very end of the object's
  // life.
  Close();
  if (m_event) compat::CloseEvent(m_event);
}

int32_t FakeTranscoder::Record(const std::string& call, int32_t result) {
  // Takes m_lock, which is not recursive, so callers must not hold it; Close therefore writes to
  // m_calls directly.
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.push_back(call);
  return result;
}

std::vector<std::string> FakeTranscoder::Calls() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

int32_t FakeTranscoder::SetProfile(const char* xml, int32_t length) {
  Record("SetProfile", 0);
  return LoadProfileInto(xml, length, m_logger, m_profile, m_error_text);
}

int32_t FakeTranscoder::Initialize() {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::Initialize");
  if (!m_profile) {
    QVT_LOG(m_logger, kError, "qvt::CDSTranscoder::Initialize") << "No profile is assigned";
    return Record("Initialize", OperationNotAllowed);
  }
  // The scripted error text is published only with the status Exception; other results leave
  // m_error_text as it was.
  if (m_script.initialize == Exception) m_error_text = m_script.initialize_error;
  return Record("Initialize", m_script.initialize);
}

int32_t FakeTranscoder::Run() {
  Record("Run", 0);
  if (m_script.run_throw) throw std::runtime_error(*m_script.run_throw);
  return m_script.run;
}

int32_t FakeTranscoder::Seek(int32_t position_ms) {
  if (m_script.seek == Ok) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Milliseconds become whole seconds, rounded toward zero: 2500 gives 2. A seek scripted to
    // fail leaves the position alone.
    m_position = position_ms / 1000;
  }
  return Record("Seek " + std::to_string(position_ms), m_script.seek);
}

int32_t FakeTranscoder::GetPosition() {
  std::vector<int32_t> fresh;
  int32_t position = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_round;
    const auto it = m_script.rounds.find(m_round);
    if (it != m_script.rounds.end()) {
      const FakeScript::Round& step = it->second;
      // Throwing comes first, so the position, bitrates and events of such a round are never
      // applied; the counter has already moved on.
      if (step.throw_text) throw std::runtime_error(*step.throw_text);
      if (step.position) m_position = *step.position;
      for (const auto& [index, rate] : step.bitrates) m_bitrates[index] = rate;
      // Copied so the signal can be given after the lock is gone; GetEventHandle takes the same
      // lock and would deadlock inside this block.
      fresh = step.events;
      m_queue.insert(m_queue.end(), fresh.begin(), fresh.end());
    }
    position = m_position;
  }
  // Announced after the lock is released, as the graph's event thread does.
  if (!fresh.empty()) compat::SetEvent(GetEventHandle());
  return position;
}

int32_t FakeTranscoder::GetOutputBitrate(int32_t index, int32_t& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto it = m_bitrates.find(index);
  if (it == m_bitrates.end()) return OperationNotAllowed;
  value = it->second;
  return Ok;
}

compat::EventHandle FakeTranscoder::GetEventHandle() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_event) m_event = compat::CreateEvent("", false, false);
  return m_event;
}

// GetPosition signals once per round however many events it queued, so a consumer should keep
// popping until NoEvent.
int32_t FakeTranscoder::PopEvent() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_queue.empty()) return NoEvent;
  const int32_t event = m_queue.front();
  m_queue.erase(m_queue.begin());
  return event;
}

IHlsInfo* FakeTranscoder::GetHlsInfo() {
  Record("GetHlsInfo", 0);
  if (!m_script.hls) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hls) m_hls = std::make_unique<HlsInfo>(*this);
  return m_hls.get();
}

void FakeTranscoder::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Repeated calls, including the one from the destructor, do nothing, so "Close" is logged once.
  if (m_closed) return;
  m_closed = true;
  m_calls.push_back("Close");
  m_queue.clear();
}

namespace {

bool ReadInt(std::istringstream& in, int64_t& v) { return static_cast<bool>(in >> v); }

std::string Rest(std::istringstream& in) {
  std::string rest;
  // Skips leading blanks and takes the remainder of the line; nothing left gives an empty string.
  std::getline(in >> std::ws, rest);
  return rest;
}

}  // namespace

// Reads one command per line and stops at the first bad one with its number in `error`. Commands
// from earlier lines have already changed `script` by then.
bool ParseFakeScript(const std::string& text, FakeScript& script, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const size_t hash = line.find('#');
    // Cut before parsing, so free text such as a run_throw message cannot contain '#'. Blank and
    // comment-only lines still count in the line number.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    int64_t a = 0, b = 0;
    bool ok = true;
    const std::map<std::string, int32_t*> statuses{{"run", &script.run},
                                                   {"stop", &script.stop},
                                                   {"pause", &script.pause},
                                                   {"resume", &script.resume},
                                                   {"seek", &script.seek}};
    if (const auto it = statuses.find(word); it != statuses.end()) {
      ok = ReadInt(in, a);
      *it->second = static_cast<int32_t>(a);
    } else if (word == "initialize") {
      ok = ReadInt(in, a);
      script.initialize = static_cast<int32_t>(a);
      const std::string rest = Rest(in);
      script.initialize_error = Utf8ToWide(rest);
    } else if (word == "duration") {
      ok = ReadInt(in, script.duration);
    } else if (word == "run_throw") {
      script.run_throw = Rest(in);
    } else if (word == "hls") {
      ok = ReadInt(in, a) && ReadInt(in, b);
      script.hls = true;
      script.reset_sink = static_cast<int32_t>(a);
      script.wait_seek = static_cast<int32_t>(b);
    } else if (word == "round") {
      ok = ReadInt(in, a) && a > 0 && a < 1000000;
      // Several lines for the same round add to one entry: "round 3 position 12" followed by
      // "round 3 event 5" gives round 3 both.
      FakeScript::Round& round = script.rounds[static_cast<int32_t>(a)];
      std::string what;
      bool any = false;
      while (ok && in >> what) {
        any = true;
        if (what == "position") {
          ok = ReadInt(in, b);
          round.position = static_cast<int32_t>(b);
        } else if (what == "bitrate") {
          int64_t rate = 0;
          ok = ReadInt(in, b) && ReadInt(in, rate);
          round.bitrates[static_cast<int32_t>(b)] = static_cast<int32_t>(rate);
        } else if (what == "event") {
          ok = ReadInt(in, b);
          round.events.push_back(static_cast<int32_t>(b));
        } else if (what == "throw") {
          // Consumes the rest of the line, so "throw" has to be the last step; words after it
          // become part of the message.
          round.throw_text = Rest(in);
        } else {
          ok = false;
        }
      }
      // A round number with no step after it is an error.
      ok = ok && any;
    } else {
      ok = false;
    }
    if (!ok) {
      error = "engine script line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  return true;
}

}  // namespace qvt
