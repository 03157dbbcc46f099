#include <map>
#include <string>

#include "AudioProfile.h"
#include "ProfileRules.h"
#include "velmora/Text.h"

namespace qvt {

using namespace rules;

// "he-aacv2" is in the map but the codec test in front of it admits only the two flavours
// the audio profile selects, so no document reaches 2.
CAacEncodingProfile::CAacEncodingProfile(pugi::xml_node encode) {
  static const std::map<std::string, int32_t> PROFILE_MAP{{"aac-lc", 0}, {"he-aac", 1}, {"he-aacv2", 2}};
  const std::string codec = AsciiLower(encode.attribute("codec").value());
  if (codec == "aac-lc" || codec == "he-aac") m_codec = PROFILE_MAP.at(codec);
  if (const pugi::xml_node rc = Child(encode, "rc")) {
    // 32-bit arithmetic as the encoder set-up takes it; unsigned so that a huge value wraps
    // instead of being undefined.
    m_bitrate = static_cast<int32_t>(static_cast<uint32_t>(Integer(Text(Child(rc, "kbps")))) * 1000u);
  }
}

}  // namespace qvt
