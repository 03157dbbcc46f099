// The `audio` element of a job: bypass mode, required sample rate and channels, AAC settings.
#pragma once

#include <cstdint>
#include <variant>

#include <pugixml.hpp>

namespace qvt {

// AAC settings; the dynamic type names the encoder.
class CAacEncodingProfile {
 public:
  CAacEncodingProfile() = default;
  explicit CAacEncodingProfile(pugi::xml_node encode);
  CAacEncodingProfile(const CAacEncodingProfile&) = default;
  CAacEncodingProfile& operator=(const CAacEncodingProfile&) = default;
  virtual ~CAacEncodingProfile() = default;

  int32_t GetCodec() const { return m_codec; }
  int32_t GetBitrate() const { return m_bitrate; }

 private:
  int32_t m_bitrate = 0;
  int32_t m_codec = 1;  // 0 aac-lc, 1 he-aac, 2 he-aacv2
};

class CIppAacEncodingProfile : public CAacEncodingProfile {
 public:
  using CAacEncodingProfile::CAacEncodingProfile;
};

class CAudioProfile {
 public:
  enum BypassMode : int32_t { Mode0 = 0, Mode1 = 1 };
  using Encoding = std::variant<CAacEncodingProfile, CIppAacEncodingProfile>;

  explicit CAudioProfile(pugi::xml_node audio);

  BypassMode GetBypassMode() const { return m_bypass_mode; }
  int32_t GetChannel() const { return m_channel; }
  int32_t GetSampleRate() const { return m_sample_rate; }
  const Encoding& GetEncodingProfile() const { return m_encoding; }

 private:
  BypassMode m_bypass_mode = Mode0;
  int32_t m_channel = 0;
  int32_t m_sample_rate = 0;
  Encoding m_encoding;
};

}  // namespace qvt
