// The job profile reader over arbitrary bytes: every failure must be an exception the job
// reports, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include "Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    qvt::CProfile profile(text.data(), static_cast<int32_t>(text.size()), nullptr);
    // Touch what the loaders will read.
    size_t seen = profile.GetSource() ? profile.GetSource()->m_source.index() : 0;
    for (size_t i = 0; i < profile.GetJobCount(); ++i) {
      const qvt::CJobProfile& job = profile.GetJob(i);
      if (job.GetVideoProfile()) seen += job.GetVideoProfile()->GetEncodingProfile().index();
      if (job.GetAudioProfile()) seen += job.GetAudioProfile()->GetEncodingProfile().index();
      if (job.GetOutputProfile()) seen += job.GetOutputProfile()->GetOutput().index();
    }
    (void)seen;
  } catch (const std::exception&) {
  }
  // The NUL-terminated form the reader takes for a length of 0.
  try {
    qvt::CProfile profile(text.c_str(), 0, nullptr);
  } catch (const std::exception&) {
  }
  return 0;
}
