// Where the media of a job profile comes from: the `source` element.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <pugixml.hpp>

#include "Guid.h"

namespace qvi::xcoder::profile {

// An HTTP proxy: address and port.
class CProxyProfile {
 public:
  explicit CProxyProfile(pugi::xml_node proxy);
  CProxyProfile(std::string address, uint16_t port) : m_ip_address(std::move(address)), m_port(port) {}
  const std::string& GetIpAddress() const { return m_ip_address; }
  uint16_t GetPort() const { return m_port; }

 private:
  std::string m_ip_address;
  uint16_t m_port = 0;
};

}  // namespace qvi::xcoder::profile

namespace qvt {

// A local or UNC file; the path is the url text mapped to POSIX (rules::MapProfilePath).
struct CFileSourceProfile {
  CFileSourceProfile() = default;
  explicit CFileSourceProfile(pugi::xml_node source);
  std::filesystem::path m_path;
};

struct CMmsSourceProfile {
  explicit CMmsSourceProfile(pugi::xml_node source);
  std::u16string m_url;
};

struct CUdpSourceProfile {
  explicit CUdpSourceProfile(pugi::xml_node source);
  std::u16string m_url;
};

struct CRtpSourceProfile {
  explicit CRtpSourceProfile(pugi::xml_node source);
  std::u16string m_url;
};

struct CSugarsyncSourceProfile {
  explicit CSugarsyncSourceProfile(pugi::xml_node source);
  std::u16string m_url;
  std::u16string m_token;
};

struct CKtucloudSourceProfile {
  explicit CKtucloudSourceProfile(pugi::xml_node source);
  std::u16string m_url;
  std::u16string m_token;
  std::string m_ip_address;
  int32_t m_port = 0;
};

struct CHttpSourceProfile {
  explicit CHttpSourceProfile(pugi::xml_node source);
  std::u16string m_url;
  std::map<std::string, std::string> m_headers;
  std::shared_ptr<qvi::xcoder::profile::CProxyProfile> m_proxy;  // shared with the source loader's threads
};

// The alternatives' order is the contract with the source loader, which visits them.
using SourceKind = std::variant<CFileSourceProfile, CMmsSourceProfile, CUdpSourceProfile, CRtpSourceProfile,
                                CSugarsyncSourceProfile, CKtucloudSourceProfile, CHttpSourceProfile>;

class CSourceProfile {
 public:
  struct FilterModule {
    std::u16string m_name;
    Guid m_clsid = GUID_NULL;
  };
  struct FileSubtitleProfile {
    std::u16string m_url;
    uint32_t m_font_size = 0;
    int32_t m_weight = 0;
  };
  struct SugarsyncSubtitleProfile : FileSubtitleProfile {
    std::u16string m_token;
  };
  struct KtucloudSubtitleProfile : FileSubtitleProfile {
    std::string m_token;
    std::string m_proxy_address;
    int32_t m_proxy_port = 0;
  };
  using Subtitle = std::variant<FileSubtitleProfile, SugarsyncSubtitleProfile, KtucloudSubtitleProfile>;

  // Reads the `source` element; throws on a bad profile and leaves nothing behind.
  explicit CSourceProfile(pugi::xml_node source);

  uint32_t m_start_time = 0xFFFFFFFFu;  // not given
  int32_t m_playback_rate = 1;
  SourceKind m_source;
  FilterModule m_filter_module;
  std::shared_ptr<Subtitle> m_subtitle;  // shared with the subtitle loader

 private:
  void ReadUrlCapture(pugi::xml_node source, pugi::xml_node subtitle);
  void ReadSugarsyncCapture(pugi::xml_node source, pugi::xml_node subtitle);
  void ReadKtucloudCapture(pugi::xml_node source, pugi::xml_node subtitle);
  void ReadHttpCapture(pugi::xml_node source);
};

}  // namespace qvt
