// A transcoder engine that plays a script instead of running a graph: the job loop and the
// seek listener run against it in the tests, and the program uses it until the graph lands.
//
// Rounds are counted by GetPosition calls (the job loop makes one per round); a round's step
// can move the position, set output rates, queue events or throw.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Transcoder.h"

namespace qvt {

struct FakeScript {
  struct Round {
    std::optional<int32_t> position;        // seconds from here on
    std::map<int32_t, int32_t> bitrates;    // output index -> bit/s from here on (absent: 202)
    std::vector<int32_t> events;            // queued in this round
    std::optional<std::string> throw_text;  // GetPosition throws this (std::runtime_error)
  };

  int32_t initialize = 0;
  std::u16string initialize_error;  // the error text with initialize 10000
  int64_t duration = 0;             // 100 ns units
  int32_t run = 0;
  std::optional<std::string> run_throw;
  int32_t stop = 0, pause = 0, resume = 0, seek = 0;
  bool hls = false;  // output 0 has a segmenter
  int32_t reset_sink = 0, wait_seek = 0;
  std::map<int32_t, Round> rounds;  // by round number, from 1
};

// Reads the script format (one directive a line, '#' starts a comment):
//   initialize <status> [error text]   duration <100ns>   run <status>   run_throw <text>
//   stop|pause|resume|seek <status>    hls <reset status> <wait status>
//   round <n> [position <s>] [bitrate <index> <bps>] [event <code>] [throw <text>]...
// Returns false with a message for a line it cannot read.
bool ParseFakeScript(const std::string& text, FakeScript& script, std::string& error);

class FakeTranscoder : public ITranscoder {
 public:
  explicit FakeTranscoder(FakeScript script);
  ~FakeTranscoder() override;

  void SetLogger(LoggerPtr logger) override { m_logger = std::move(logger); }
  int32_t SetProfile(const char* xml, int32_t length) override;
  const CProfile* GetProfile() const override { return m_profile.get(); }
  const std::u16string& GetErrorText() const override { return m_error_text; }
  int32_t Initialize() override;
  int64_t GetDuration() override { return m_script.duration; }
  int32_t Run() override;
  int32_t Stop() override { return Record("Stop", m_script.stop); }
  int32_t Pause() override { return Record("Pause", m_script.pause); }
  int32_t Resume() override { return Record("Resume", m_script.resume); }
  int32_t Seek(int32_t position_ms) override;
  int32_t GetPosition() override;
  int32_t GetOutputBitrate(int32_t index, int32_t& value) override;
  compat::EventHandle GetEventHandle() override;
  int32_t PopEvent() override;
  IHlsInfo* GetHlsInfo() override;
  void Close() override;

  // Calls in order, with arguments, for the tests ("Seek 1500", "ResetSink 0", ...).
  std::vector<std::string> Calls() const;

 private:
  class HlsInfo;
  int32_t Record(const std::string& call, int32_t result);

  FakeScript m_script;
  LoggerPtr m_logger;
  std::unique_ptr<CProfile> m_profile;
  std::u16string m_error_text;
  std::unique_ptr<HlsInfo> m_hls;

  mutable std::mutex m_lock;  // the listener thread and the main thread both call in
  std::vector<std::string> m_calls;
  std::vector<int32_t> m_queue;
  int32_t m_round = 0;
  int32_t m_position = 0;
  std::map<int32_t, int32_t> m_bitrates;
  compat::EventHandle m_event = nullptr;
  bool m_closed = false;
};

}  // namespace qvt
