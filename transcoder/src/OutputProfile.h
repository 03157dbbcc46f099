// The `format` element of a job with its `output` sibling: how the streams are packaged and
// where they go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <pugixml.hpp>

namespace qvt {

// RTP settings gathered from two elements: the constructor reads url, nic and ttl from `output`,
// and ReadFormat adds packet size and buffering time from `format`. Until ReadFormat has run,
// those two stay 0.
class CRtpOutputProfile {
 public:
  CRtpOutputProfile() = default;
  explicit CRtpOutputProfile(pugi::xml_node output);
  // With the copy operations and the destructor declared, no implicit move exists, so moving such
  // a profile copies its strings.
  CRtpOutputProfile(const CRtpOutputProfile&) = default;
  CRtpOutputProfile& operator=(const CRtpOutputProfile&) = default;
  virtual ~CRtpOutputProfile() = default;

  int32_t GetMaxPacketSize() const { return m_max_packet_size; }
  const std::u16string& GetNic() const { return m_nic; }
  int32_t GetTtl() const { return m_ttl; }
  const std::u16string& GetUrl() const { return m_url; }
  int32_t GetBestEffortBufferingTime() const { return m_best_effort_buffering_time; }

  // Read from `format` after the output element.
  void ReadFormat(pugi::xml_node format);

 private:
  // 0 stands for an absent element as well as for an explicit 0; readers cannot tell the two
  // apart.
  int32_t m_max_packet_size = 0;
  std::u16string m_nic;
  int32_t m_ttl = 0;
  std::u16string m_url;
  int32_t m_best_effort_buffering_time = 0;
};

// Adds no data; the separate type lets a visitor or a lookup by type tell TS over RTP from plain
// RTP.
class CTsRtpOutputProfile : public CRtpOutputProfile {
 public:
  using CRtpOutputProfile::CRtpOutputProfile;
  // Inherited constructors leave out the one that copies the base, so this one is needed to build
  // the alternative from an RTP profile that has already been read.
  explicit CTsRtpOutputProfile(const CRtpOutputProfile& base) : CRtpOutputProfile(base) {}
};

struct CMp4OutputProfile {
  // The file to write, already mapped to a POSIX path.
  std::u16string m_url;
  const std::u16string& GetUrl() const { return m_url; }
};

// Same shape as the MP4 profile, yet a type of its own, so the variant records which container to
// write.
struct CTsOutputProfile {
  std::u16string m_url;
  const std::u16string& GetUrl() const { return m_url; }
};

// Settings for the "segment" sink of the "ts_segment" muxer. Numbers left at 0 were absent or
// given as 0.
struct CTsSegmentOutputProfile {
  struct InitialSegment {
    int32_t m_duration = 0;
    int32_t m_count = 0;
  };
  int32_t m_segment_duration = 0;
  int32_t m_max_item_count = 0;
  std::u16string m_index_path;                        // mapped to POSIX
  int32_t m_mode = 0;                                 // MODE_MAP: 1 one_shot, 0 canonical
  // Null when the format has no `initial_segment`, so test it before use. A change made through
  // one copy of the profile shows in the others.
  std::shared_ptr<InitialSegment> m_initial_segment;  // copies share the record

  int32_t GetSegmentDuration() const { return m_segment_duration; }
  int32_t GetMaxItemCount() const { return m_max_item_count; }
  const std::u16string& GetIndexPath() const { return m_index_path; }
  int32_t GetMode() const { return m_mode; }
  const std::shared_ptr<InitialSegment>& GetInitialSegment() const { return m_initial_segment; }
};

// Settings for the "pc_orbelune_segment" sink of the same muxer; the destination address and port
// come from inside the `index` element.
struct CPcOrbeluneSegmentOutputProfile {
  int32_t m_segment_duration = 0;
  std::u16string m_index_path;  // mapped to POSIX
  std::string m_index_destination_ip;
  // Lies in 0 to 65535 once read. The signed 32-bit type holds a wrong number long enough for the
  // range check to see it, where a 16-bit field would wrap.
  int32_t m_index_destination_port = 0;
  int32_t m_best_effort_buffering_time = 0;

  int32_t GetSegmentDuration() const { return m_segment_duration; }
  const std::u16string& GetIndexPath() const { return m_index_path; }
};

// Built only from a `format` node. It has no default constructor, which is fine for a variant
// alternative as long as it is not the first.
class CVodTsSegmentOutputProfile {
 public:
  struct TcpEndpoint {
    TcpEndpoint() = default;
    explicit TcpEndpoint(pugi::xml_node network_endpoint);
    std::string m_address;
    int32_t m_port = 0;
  };
  using Destination = std::variant<std::filesystem::path, TcpEndpoint>;

  explicit CVodTsSegmentOutputProfile(pugi::xml_node format);

  const std::filesystem::path& GetIndexPath() const { return m_index_path; }
  const Destination& GetDestination() const { return m_destination; }
  int32_t GetBestEffortSegmentDuration() const { return m_best_effort_segment_duration; }
  int32_t GetBestEffortSegmentCount() const { return m_best_effort_segment_count; }
  int32_t GetSegmentDuration() const { return m_segment_duration; }

 private:
  std::filesystem::path m_index_path;
  // Default-initialises to an empty path, the first alternative, so code that visits it must
  // handle both a path and an endpoint.
  Destination m_destination;
  int32_t m_best_effort_segment_duration = 0;
  int32_t m_best_effort_segment_count = 0;
  int32_t m_segment_duration = 0;
};

class COutputProfile {
 public:
  // The alternatives' order is the discriminator the writer loading switches on.
  using Output = std::variant<CRtpOutputProfile, CMp4OutputProfile, CTsOutputProfile, CTsRtpOutputProfile,
                              CTsSegmentOutputProfile, CPcOrbeluneSegmentOutputProfile, CVodTsSegmentOutputProfile>;

  explicit COutputProfile(pugi::xml_node format);

  const Output& GetOutput() const { return m_output; }
  int32_t GetPlaybackRate() const { return m_playback_rate; }

 private:
  // Starts as an empty CRtpOutputProfile, since a variant default-constructs its first type;
  // whichever type stands first must therefore be default-constructible.
  Output m_output;
  // 1 unless the `playback_rate` attribute is present.
  int32_t m_playback_rate = 1;
};

}  // namespace qvt
