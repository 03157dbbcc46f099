/*
 * Reads the `audio` element into a CAudioProfile in a fixed order: bypass mode, capture needs,
 * then AAC settings. An absent part keeps the default set in the class, while a bypass mode
 * outside the map or an unknown encoder module throws CExceptInfo.
 */
#include "AudioProfile.h"

#include <map>
#include <string>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

namespace {

constexpr const char16_t* kAudioProfileFile = u"AudioProfile";
constexpr const char16_t* kAudioProfileFunction = u"qvt::CAudioProfile::CAudioProfile";

// The audio profile's own map, built at program start like the video one.
const std::map<int32_t, CAudioProfile::BypassMode> BYPASS_MODE_MAP{{0, CAudioProfile::Mode0},
                                                                   {1, CAudioProfile::Mode1}};

}  // namespace

CAudioProfile::CAudioProfile(pugi::xml_node audio) {
  const pugi::xml_attribute bypass = audio.attribute("bypass_mode");
  if (bypass) {
    const auto found_itr = BYPASS_MODE_MAP.find(AttributeNumber(bypass.value()));
    if (found_itr == BYPASS_MODE_MAP.cend()) {
      throw CExceptInfo(kAudioProfileFile, __LINE__, kAudioProfileFunction, u"found_itr != BYPASS_MODE_MAP.cend()");
    }
    m_bypass_mode = found_itr->second;
  }
  if (const pugi::xml_node capture = Child(audio, "capture")) {
    m_sample_rate = Integer(Text(Child(capture, "samplerate")));
    m_channel = Integer(Text(Child(capture, "channel")));
  }
  const pugi::xml_node encode = Child(audio, "encode");
  if (!encode) return;
  const pugi::xml_attribute module_attr = encode.attribute("module");
  const std::string module = module_attr ? AsciiLower(module_attr.value()) : "qvi";
  const std::string codec = AsciiLower(encode.attribute("codec").value());
  // The codec is tested before the module, so an unlisted codec returns quietly even when the
  // module is unknown too. m_encoding then keeps its first alternative with bitrate 0 and codec 1.
  if (codec != "aac-lc" && codec != "he-aac" && codec != "he-aacv2") return;
  if (module == "qvi") {
    // The variant index carries the choice of encoder; both alternatives parse `encode` through
    // the same constructor.
    m_encoding.emplace<0>(encode);
  } else if (module == "ipp") {
    m_encoding.emplace<1>(encode);
  } else {
    throw CExceptInfo(kAudioProfileFile, __LINE__, kAudioProfileFunction, u"L\"unknown module attribute\"");
  }
}

}  // namespace qvt
