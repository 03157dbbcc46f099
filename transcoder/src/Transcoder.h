// The operations of the transcoder engine as the job loop and the seek listener see them.
// The graph engine implements them; FakeTranscoder plays them from a script until it lands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Profile.h"
#include "compat/sync.h"
#include "Logger.h"

namespace qvt {

// The segment output's seek support.
class IHlsInfo {
 public:
  virtual ~IHlsInfo() = default;
  // 0, or 202 when the segmenter refuses; port 0 keeps the sink's port.
  virtual int32_t ResetSink(int32_t port) = 0;
  // 0 with the playlist, 208 when waiting timed out, else 202.
  virtual int32_t GetPlaylist(std::string& playlist, int32_t wait) = 0;
  // 0 once the first segment after the last reset or seek went out, 208 on time-out, 202 when
  // the output cannot wait.
  virtual int32_t WaitSeek(int32_t timeout_ms) = 0;
};

class ITranscoder {
 public:
  // Closes the graph (Close) on destruction.
  virtual ~ITranscoder() = default;

  virtual void SetLogger(LoggerPtr logger) = 0;
  // 0, or 10000 when the text does not make a valid profile (the error text says why).
  virtual int32_t SetProfile(const char* xml, int32_t length) = 0;
  // The profile after a successful SetProfile, else null.
  virtual const CProfile* GetProfile() const = 0;
  // The description of the last exception SetProfile or Initialize caught.
  virtual const std::u16string& GetErrorText() const = 0;
  virtual int32_t Initialize() = 0;
  // Media duration in 100 ns units; 0 without a graph.
  virtual int64_t GetDuration() = 0;
  // 0, 105 or 214; throws when the graph refuses to run.
  virtual int32_t Run() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Resume() = 0;
  // 0, 202 or 214.
  virtual int32_t Seek(int32_t position_ms) = 0;
  // Whole seconds from the start of the media.
  virtual int32_t GetPosition() = 0;
  // 0 with the writer's rate in bits per second, or 202 (value unchanged).
  virtual int32_t GetOutputBitrate(int32_t index, int32_t& value) = 0;
  // Auto-reset event, signalled whenever an event is queued; created on the first call.
  virtual compat::EventHandle GetEventHandle() = 0;
  // The oldest queued event, or 0 (NoEvent).
  virtual int32_t PopEvent() = 0;
  // What made the graph abort (its first abort's code and cause), set before the abort event is
  // queued; empty when it has not aborted.
  virtual std::u16string GetAbortText() { return {}; }
  // The segment output of output 0, or null; owned by the transcoder until Close.
  virtual IHlsInfo* GetHlsInfo() = 0;
  virtual void Close() = 0;
};

// What SetProfile does for every engine: builds the model, keeps it on success, and on failure
// keeps the old one, sets the error text, logs it at FATAL and returns 10000.
int32_t LoadProfileInto(const char* xml, int32_t length, const LoggerPtr& logger, std::unique_ptr<CProfile>& held,
                        std::u16string& error_text);

}  // namespace qvt
