// The job profile: one source shared by all jobs and one or more jobs, built from the XML the
// job server sends. Constructors read their element and throw on the first violation; the
// parsed document is gone once the model is built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "AudioProfile.h"
#include "OutputProfile.h"
#include "SourceProfile.h"
#include "VideoProfile.h"
#include "Logger.h"

namespace qvt {

class CJobProfile {
 public:
  CJobProfile(pugi::xml_node job, int32_t version);
  CJobProfile(const CJobProfile&) = delete;
  CJobProfile& operator=(const CJobProfile&) = delete;

  const std::string& GetId() const { return m_id; }
  CVideoProfile* GetVideoProfile() const { return m_video.get(); }
  CAudioProfile* GetAudioProfile() const { return m_audio.get(); }
  COutputProfile* GetOutputProfile() const { return m_output.get(); }

 private:
  std::string m_id;
  std::unique_ptr<CVideoProfile> m_video;
  std::unique_ptr<CAudioProfile> m_audio;
  std::unique_ptr<COutputProfile> m_output;
};

class CProfile {
 public:
  // Parses `length` bytes of `text` (with automatic encoding detection), or, for a length of
  // 0 or less, `text` as a NUL-terminated UTF-8 string. The logger may be empty.
  CProfile(const char* text, int32_t length, const LoggerPtr& logger);
  CProfile(const CProfile&) = delete;
  CProfile& operator=(const CProfile&) = delete;

  int32_t GetVersion() const { return m_version; }
  const std::shared_ptr<CSourceProfile>& GetSource() const { return m_source; }
  size_t GetJobCount() const { return m_jobs.size(); }
  // Throws std::out_of_range "invalid vector<T> subscript" for an index at or past the count.
  const CJobProfile& GetJob(size_t index) const;

 private:
  std::vector<std::unique_ptr<CJobProfile>> m_jobs;
  std::shared_ptr<CSourceProfile> m_source;  // shared with the source loaders
  int32_t m_version = 0;
};

}  // namespace qvt
