/*
 * Fills the H.264 and MPEG-2 encoder settings from the children of an encode XML node. Each
 * constructor runs once over the node and copies what it finds into members, so a setting whose
 * element is absent keeps its default. The one value rejected here is an unknown H.264 profile
 * name, which throws and leaves no object behind.
 */
#include <map>
#include <string>

#include "ProfileRules.h"
#include "VideoProfile.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

CH264EncodingProfile::CH264EncodingProfile(pugi::xml_node encode) : m_ref_dist(3) {
  static const std::map<std::string, int32_t> PROFILE_MAP{{"baseline", 66}, {"main", 77}, {"high", 100}};

  const pugi::xml_node profile = Child(encode, "profile");
  if (profile) {
    // Lower-casing the text makes the match ignore case: "High" finds "high" and gives 100.
    const auto profile_itr = PROFILE_MAP.find(AsciiLower(Text(profile)));
    if (profile_itr == PROFILE_MAP.end()) {
      throw CExceptInfo(u"H264EncodingProfile", __LINE__, u"qvt::CH264EncodingProfile::CH264EncodingProfile",
                        u"profile_itr != PROFILE_MAP.end()");
    }
    m_profile = profile_itr->second;
  }
  if (const pugi::xml_node rc = Child(encode, "rc")) {
    m_bitrate = BitRate(Text(Child(rc, "kbps")));
    const pugi::xml_node vbv = Child(rc, "vbv_buffer_size");
    // An empty element counts as absent here, whereas size and ref_dist below are read whenever
    // the element exists.
    if (HasContent(vbv)) m_vbv_buffer_size = Integer(Text(vbv));
  }
  if (const pugi::xml_node gop = Child(encode, "gop")) {
    if (const pugi::xml_node size = Child(gop, "size")) m_gop_size = Integer(Text(size));
    if (const pugi::xml_node ref = Child(gop, "ref_dist")) m_ref_dist = Integer(Text(ref));
  }
  // Stays null without a frame element, so m_frame can be null and its users must check.
  std::shared_ptr<Frame> frame_record;
  if (const pugi::xml_node frame = Child(encode, "frame")) {
    frame_record = std::make_shared<Frame>();
    if (const pugi::xml_node slice = Child(frame, "slice")) frame_record->m_slice = Integer(Text(slice));
    if (const pugi::xml_node adaptive = Child(frame, "adaptive_I"))
      frame_record->m_adaptive_I = Integer(Text(adaptive));
    const pugi::xml_node deblock = Child(frame, "deblock_off");
    // Sits inside frame in the XML but is stored on the profile itself, not in the Frame record.
    if (HasContent(deblock)) m_deblock_off = Integer(Text(deblock));
  }
  const pugi::xml_node threads = Child(encode, "threads");
  if (HasContent(threads)) m_threads = Integer(Text(threads));
  const pugi::xml_node preset = Child(encode, "preset");
  if (HasContent(preset)) m_preset = Integer(Text(preset));
  m_frame = std::move(frame_record);
}

// kbps is an integer here, multiplied in 32-bit arithmetic as the encoder set-up expects;
// unsigned arithmetic keeps a huge value from being undefined behaviour.
CMpeg2EncodingProfile::CMpeg2EncodingProfile(pugi::xml_node encode) {
  if (const pugi::xml_node rc = Child(encode, "rc")) {
    // 5000 becomes 5000000 bit/s; the product wraps at 2^32, so 4294968 gives 704.
    m_bitrate = static_cast<int32_t>(static_cast<uint32_t>(Integer(Text(Child(rc, "kbps")))) * 1000u);
  }
}

}  // namespace qvt
