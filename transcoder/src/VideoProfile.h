// The `video` element of a job: bypass mode, capture limits, decoder modules, encoding settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "Guid.h"

namespace qvt {

// H.264 settings; the dynamic type names the encoder.
class CH264EncodingProfile {
 public:
  struct Frame {
    int32_t m_slice = 0;
    int32_t m_adaptive_I = 0;
  };

  CH264EncodingProfile() = default;  // settings built without an element (ref_dist 0)
  explicit CH264EncodingProfile(pugi::xml_node encode);
  CH264EncodingProfile(const CH264EncodingProfile&) = default;
  CH264EncodingProfile& operator=(const CH264EncodingProfile&) = default;
  virtual ~CH264EncodingProfile() = default;

  int32_t GetProfile() const { return m_profile; }
  uint32_t GetBitrate() const { return m_bitrate; }
  int32_t GetVbvBufferSize() const { return m_vbv_buffer_size; }
  int32_t GetGopSize() const { return m_gop_size; }
  int32_t GetRefDist() const { return m_ref_dist; }
  const std::shared_ptr<Frame>& GetFrame() const { return m_frame; }
  int32_t GetThreads() const { return m_threads; }
  int32_t GetPreset() const { return m_preset; }
  int32_t GetDeblockOff() const { return m_deblock_off; }

 private:
  int32_t m_profile = 77;
  uint32_t m_bitrate = 0;
  int32_t m_vbv_buffer_size = 1000;
  int32_t m_gop_size = 0;
  int32_t m_ref_dist = 0;
  std::shared_ptr<Frame> m_frame;  // copies share the record
  int32_t m_threads = 0;
  int32_t m_preset = 0;
  int32_t m_deblock_off = 0;
};

class CQviH264EncodingProfile : public CH264EncodingProfile {
 public:
  using CH264EncodingProfile::CH264EncodingProfile;
  explicit CQviH264EncodingProfile(const CH264EncodingProfile& base) : CH264EncodingProfile(base) {}
};

class CIppH264EncodingProfile : public CH264EncodingProfile {
 public:
  using CH264EncodingProfile::CH264EncodingProfile;
  explicit CIppH264EncodingProfile(const CH264EncodingProfile& base) : CH264EncodingProfile(base) {}
};

class CMpeg2EncodingProfile {
 public:
  CMpeg2EncodingProfile() = default;
  explicit CMpeg2EncodingProfile(pugi::xml_node encode);
  int32_t GetBitrate() const { return m_bitrate; }

 private:
  int32_t m_bitrate = 0;
};

class CVideoProfile {
 public:
  enum BypassMode : int32_t { Mode0 = 0, Mode1 = 1 };

  struct Size {
    int32_t cx = 0;
    int32_t cy = 0;
  };
  struct Resize {
    Size m_size;
    int32_t m_type = 0;        // TYPE_MAP: 0 MAINTAIN, 1 LETTERBOX, 2 STRETCH
    int32_t m_method = 0x200;  // METHOD_MAP: lanczos
    bool m_disable_upscaling = false;
    int32_t m_bound = 0;  // 0 none, 1 in, 2 out
  };
  struct FfdshowSettings {
    FfdshowSettings();
    int32_t m_threads;  // the machine's logical processor count
    int32_t m_enable_fast = 1;
    int32_t m_disable_padding = 0;
    int32_t m_h264deblock = 0;
    int32_t m_skip_frame = 0;
  };
  struct DecoderModule {
    std::u16string m_module_name;
    Guid m_module_clsid = GUID_NULL;
    std::string m_fourcc;
    FfdshowSettings m_settings;
  };

  // The alternatives' order is the discriminator the encoder set-up switches on.
  using Encoding =
      std::variant<CH264EncodingProfile, CMpeg2EncodingProfile, CQviH264EncodingProfile, CIppH264EncodingProfile>;

  CVideoProfile(pugi::xml_node video, int32_t version);

  BypassMode GetBypassMode() const { return m_bypass_mode; }
  const std::vector<DecoderModule>& GetDecoderModules() const { return m_decoder_modules; }
  const Resize& GetResize() const { return m_resize; }
  // The decoder loading writes back the resize it actually applies.
  void SetResize(const Resize& resize) { m_resize = resize; }
  int32_t GetFrameRate() const { return m_frame_rate; }
  bool IsNewPts() const { return m_new_pts; }
  const Encoding& GetEncodingProfile() const { return m_encoding; }

 private:
  void ReadCapture(pugi::xml_node capture, int32_t version);
  void ReadResize(pugi::xml_node resize);
  void ReadModule(pugi::xml_node module);
  void ReadEncode(pugi::xml_node encode);

  BypassMode m_bypass_mode = Mode0;
  std::vector<DecoderModule> m_decoder_modules;
  Resize m_resize;
  int32_t m_frame_rate = 0;  // 1000 marks a 29.97 fps limit of the version-1 schema
  bool m_new_pts = true;
  Encoding m_encoding;
};

}  // namespace qvt
