#include <map>
#include <string>

#include "AudioProfile.h"
#include "ProfileRules.h"
#include "Text.h"

namespace qvt {

using namespace rules;

// The audio profile admits the three flavours the AAC encoder makes (LC, HE-AAC v1, v2).
CAacEncodingProfile::CAacEncodingProfile(pugi::xml_node encode) {
  static const std::map<std::string, int32_t> PROFILE_MAP{{"aac-lc", 0}, {"he-aac", 1}, {"he-aacv2", 2}};
  const std::string codec = AsciiLower(encode.attribute("codec").value());
  const auto found = PROFILE_MAP.find(codec);
  if (found != PROFILE_MAP.end()) m_codec = found->second;
  if (const pugi::xml_node rc = Child(encode, "rc")) {
    // 32-bit arithmetic as the encoder set-up takes it; unsigned so that a huge value wraps
    // instead of being undefined.
    m_bitrate = static_cast<int32_t>(static_cast<uint32_t>(Integer(Text(Child(rc, "kbps")))) * 1000u);
  }
}

}  // namespace qvt
