/*
 * Turns the video element of a job into typed settings, all within the constructor. Capture
 * limits, resize, decoder modules and the encoder choice are read by one helper each, which writes
 * straight into the members. Elements that may be absent leave the member defaults standing, while
 * unknown keywords and missing mandatory parts throw CExceptInfo, so no half-read object survives.
 * The expression text passed to each throw is the failed check, and some throws add a readable
 * description.
 */
#include "VideoProfile.h"

#include <cmath>
#include <map>
#include <thread>

#include <boost/numeric/conversion/cast.hpp>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

namespace {

constexpr const char16_t* kVideoProfileFile = u"VideoProfile";
constexpr const char16_t* kVideoProfileFunction = u"qvt::CVideoProfile::CVideoProfile";

// Built at program start, as the bypass judgement may run before any profile is read.
const std::map<int32_t, CVideoProfile::BypassMode> BYPASS_MODE_MAP{{0, CVideoProfile::Mode0},
                                                                   {1, CVideoProfile::Mode1}};

// Truncated toward zero. A rate outside 32 bits, infinity or NaN has no such value (the plain
// conversion would be undefined), so it fails with the numeric-overflow exception instead.
int32_t Truncate(double value) {
  // NaN compares false against both bounds, so a range check by comparison alone would let it
  // through.
  if (std::isnan(value)) throw boost::numeric::positive_overflow();
  return boost::numeric_cast<int32_t>(value);
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; one thread is then used.
CVideoProfile::FfdshowSettings::FfdshowSettings()
    : m_threads(static_cast<int32_t>(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1)) {}

// A missing bypass_mode keeps Mode0, but one that is present must map to a known mode. Without an
// encode element m_encoding keeps its first alternative, a default-built CH264EncodingProfile.
CVideoProfile::CVideoProfile(pugi::xml_node video, int32_t version) {
  const pugi::xml_attribute bypass = video.attribute("bypass_mode");
  if (bypass) {
    const auto found_itr = BYPASS_MODE_MAP.find(AttributeNumber(bypass.value()));
    if (found_itr == BYPASS_MODE_MAP.cend()) {
      throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"found_itr != BYPASS_MODE_MAP.cend()");
    }
    m_bypass_mode = found_itr->second;
  }
  if (const pugi::xml_node capture = Child(video, "capture")) ReadCapture(capture, version);
  if (const pugi::xml_node encode = Child(video, "encode")) ReadEncode(encode);
}

// The schema version decides where the frame rate comes from; resize and module elements are read
// the same way for both.
void CVideoProfile::ReadCapture(pugi::xml_node capture, int32_t version) {
  if (version != 1) {
    // The fraction is cut off, not rounded: a parsed 29.97 gives 29 here, without the special mark
    // used for version 1.
    m_frame_rate = Truncate(Real(Text(Child(capture, "fps"))));
  } else {
    const pugi::xml_node framerate = Child(capture, "framerate");
    if (HasContent(framerate)) {
      const double max_rate = Real(Text(Child(framerate, "max_rate")));
      // 29.97 would truncate to 29, so rates within 0.01 of it are stored as the mark 1000. A
      // max_rate of 30 is 0.03 away and stays 30.
      m_frame_rate = std::fabs(max_rate - 29.97) <= 0.01 ? 1000 : Truncate(max_rate);
      const pugi::xml_node new_pts = Child(framerate, "new_pts");
      // Once new_pts has content, any text but "true" turns the flag off; without content it stays
      // on.
      if (HasContent(new_pts)) m_new_pts = EqualsNoCase(Text(new_pts), "true");
    }
  }
  if (const pugi::xml_node resize = Child(capture, "resize")) ReadResize(resize);
  for (pugi::xml_node module : capture.children("module")) ReadModule(module);
}

void CVideoProfile::ReadResize(pugi::xml_node resize) {
  // Keys are stored in one case and the text is folded to that case before lookup, so "Letterbox"
  // finds LETTERBOX. The method map uses lower case in the same way.
  static const std::map<std::string, int32_t> TYPE_MAP{{"MAINTAIN", 0}, {"LETTERBOX", 1}, {"STRETCH", 2}};
  static const std::map<std::string, int32_t> METHOD_MAP{
      {"fast_bilinear", 1}, {"bilinear", 2}, {"bicubic", 4}, {"lanczos", 0x200}};

  const pugi::xml_node width = Child(resize, "width");
  if (HasContent(width)) m_resize.m_size.cx = Integer(Text(width));
  const pugi::xml_node height = Child(resize, "height");
  if (HasContent(height)) m_resize.m_size.cy = Integer(Text(height));
  const pugi::xml_node force = Child(resize, "force_16x16");
  if (HasContent(force)) {
    const pugi::xml_node bound = Child(force, "bound");
    if (HasContent(bound)) {
      const std::string text = Text(bound);
      // Any other text leaves the bound as it was, without an error.
      if (EqualsNoCase(text, "in")) m_resize.m_bound = 1;
      if (EqualsNoCase(text, "out")) m_resize.m_bound = 2;
    }
  }
  // Type, upscaling and method matter only for a real target size. With a width of 1280 and no
  // height, cy stays 0 and the function stops here: the keywords below are not even checked, while
  // the size and bound already read are kept.
  if (m_resize.m_size.cx <= 0 || m_resize.m_size.cy <= 0) return;

  const pugi::xml_node type = Child(resize, "type");
  if (HasContent(type)) {
    const auto aspect_ratio = TYPE_MAP.find(AsciiUpper(Text(type)));
    if (aspect_ratio == TYPE_MAP.end())
      throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"aspect_ratio != TYPE_MAP.end()");
    m_resize.m_type = aspect_ratio->second;
  }
  const pugi::xml_node upscaling = Child(resize, "disable_upscaling");
  if (HasContent(upscaling)) {
    const std::string text = AsciiUpper(Text(upscaling));
    // Text outside these three spellings, in any case, means that upscaling stays enabled.
    m_resize.m_disable_upscaling = text == "YES" || text == "TRUE" || text == "1";
  }
  const pugi::xml_node method = Child(resize, "method");
  if (HasContent(method)) {
    const auto method_itr = METHOD_MAP.find(AsciiLower(Text(method)));
    if (method_itr == METHOD_MAP.end())
      throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"method_itr != METHOD_MAP.end()");
    m_resize.m_method = method_itr->second;
  }
}

// Collects the shared part of a decoder module once, then stores one entry for each fourcc it
// lists. The id and the codec element are mandatory.
void CVideoProfile::ReadModule(pugi::xml_node module) {
  DecoderModule record;
  record.m_module_name = Wide(module.attribute("name").value());
  const pugi::xml_attribute id_attr = module.attribute("id");
  if (!id_attr)
    throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"id_attr")
        .AppendDescription(u"missing id attribute");
  const auto clsid = GuidFromText(id_attr.value());
  if (!clsid) {
    throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction,
                      u"0L == UuidFromStringW(clsid, &module.m_module_clsid)")
        .AppendDescription(u"invalid GUID format");
  }
  record.m_module_clsid = *clsid;
  // The name is compared exactly, including case. Other modules keep the default settings, even if
  // they carry elements with these names.
  if (record.m_module_name == u"qvi_ffdshow") {
    // Pairs each element name with a pointer to the member it fills, so that one loop reads them
    // all. Elements without content leave the default.
    const std::pair<const char*, int32_t FfdshowSettings::*> fields[] = {
        {"threads", &FfdshowSettings::m_threads},
        {"enable_fast", &FfdshowSettings::m_enable_fast},
        {"disable_padding", &FfdshowSettings::m_disable_padding},
        {"h264deblock", &FfdshowSettings::m_h264deblock},
        {"skip_frame", &FfdshowSettings::m_skip_frame},
    };
    for (const auto& [name, member] : fields) {
      const pugi::xml_node node = Child(module, name);
      if (HasContent(node)) record.m_settings.*member = Integer(Text(node));
    }
  }
  const pugi::xml_node codec_node = Child(module, "codec");
  if (!codec_node)
    throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"codec_node")
        .AppendDescription(u"missing codec node");
  for (pugi::xml_node fourcc : codec_node.children("fourcc")) {
    const std::string text = Text(fourcc);
    if (text.empty()) continue;
    // The same record is reused and copied on each push, so two fourcc elements give two entries
    // that differ only in m_fourcc. A module whose fourcc elements are all empty adds nothing.
    record.m_fourcc = text;
    m_decoder_modules.push_back(record);
  }
}

// Picks the variant alternative from the codec and, for H.264, the module attribute. An unknown or
// absent codec matches neither branch and leaves the default alternative in place.
void CVideoProfile::ReadEncode(pugi::xml_node encode) {
  const std::string codec = AsciiLower(encode.attribute("codec").value());
  if (codec == "h.264") {
    const pugi::xml_attribute module_attr = encode.attribute("module");
    // An absent attribute selects qviv2, whereas one that is present but empty is rejected below.
    const std::string module = module_attr ? AsciiLower(module_attr.value()) : "qviv2";
    if (module != "qviv2" && module != "qviv4" && module != "ipp") {
      throw CExceptInfo(kVideoProfileFile, __LINE__, kVideoProfileFunction, u"module")
          .AppendDescription(u"invalid encode h.264 module attribute: " + Utf8ToWide(module));
    }
    // The element is parsed once into the base type, which is then copied into the chosen
    // alternative. The indexes must follow the order of the Encoding variant: 0 for qviv4, 2 for
    // qviv2, 3 for ipp.
    const CH264EncodingProfile settings(encode);
    if (module == "qviv2") m_encoding.emplace<2>(settings);
    if (module == "qviv4") m_encoding.emplace<0>(settings);
    if (module == "ipp") m_encoding.emplace<3>(settings);
  } else if (codec == "mpeg2") {
    m_encoding.emplace<1>(CMpeg2EncodingProfile(encode));
  }
}

}  // namespace qvt
