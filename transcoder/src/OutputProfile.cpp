/*
 * Turns a `format` element into one typed output description. The constructor at the end reads the
 * playback rate, then lower-cases the muxer name and uses it to pick the variant alternative,
 * taking the URL or the sink name from the sibling `output` element where it needs one. RTP
 * profiles are filled in two passes, from `output` and then from `format`, while the segment
 * readers leave absent elements at their defaults. A missing `output`, an unknown muxer or an
 * unknown segment mode throws CExceptInfo, and numbers that do not convert throw from the shared
 * reading rules.
 */
#include "OutputProfile.h"

#include <map>
#include <string>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

namespace {

constexpr const char16_t* kOutputProfileFile = u"OutputProfile";
constexpr const char16_t* kOutputProfileFunction = u"qvt::COutputProfile::COutputProfile";

// The `output` element belonging to a `format`: the nearest preceding sibling, else the
// nearest following one.
pugi::xml_node FindOutput(pugi::xml_node format) {
  // With the children output A, format, output B this returns A; B is found only when no `output`
  // stands before the format.
  if (pugi::xml_node before = format.previous_sibling("output")) return before;
  return format.next_sibling("output");
}

pugi::xml_node RequireOutput(pugi::xml_node format) {
  const pugi::xml_node output_node = FindOutput(format);
  // A null pugixml node reads as empty text, so without this check a missing `output` would pass
  // for one with an empty URL or sink.
  if (!output_node) throw CExceptInfo(kOutputProfileFile, __LINE__, kOutputProfileFunction, u"output_node");
  return output_node;
}

std::u16string IndexPath(pugi::xml_node node) { return MapProfilePath(Wide(Text(node))); }

CTsSegmentOutputProfile ReadSegment(pugi::xml_node format) {
  static const std::map<std::string, int32_t> MODE_MAP{{"one_shot", 1}, {"canonical", 0}};
  CTsSegmentOutputProfile out;
  // An absent element keeps the default 0, but an element that is present and empty makes Integer
  // throw. The same holds for the other fields tested this way.
  if (const pugi::xml_node duration = Child(format, "segment_duration"))
    out.m_segment_duration = Integer(Text(duration));
  if (const pugi::xml_node initial = Child(format, "initial_segment")) {
    // Once `initial_segment` exists both children are required: a missing one reads as empty text,
    // which Integer rejects. The record is allocated only here, so a null pointer means the
    // element was absent.
    auto record = std::make_shared<CTsSegmentOutputProfile::InitialSegment>();
    record->m_duration = Integer(Text(Child(initial, "duration")));
    record->m_count = Integer(Text(Child(initial, "count")));
    out.m_initial_segment = std::move(record);
  }
  if (const pugi::xml_node index = Child(format, "index")) {
    const pugi::xml_attribute mode_attr = index.attribute("mode");
    // Without the attribute the mode stays 0, the same as "canonical". The lookup is
    // case-sensitive, unlike the muxer and sink names, so "One_Shot" and an empty value both
    // throw.
    if (mode_attr) {
      const auto it = MODE_MAP.find(mode_attr.value());
      if (it == MODE_MAP.end()) {
        throw CExceptInfo(kOutputProfileFile, __LINE__, kOutputProfileFunction,
                          u"MODE_MAP.find(mode_attr.value()) != MODE_MAP.end()")
            .AppendDescription(u"invalid mode attribute");
      }
      out.m_mode = it->second;
    }
    if (const pugi::xml_node path = Child(index, "path")) out.m_index_path = IndexPath(path);
    if (const pugi::xml_node count = Child(index, "max_item_count")) out.m_max_item_count = Integer(Text(count));
  }
  return out;
}

CPcOrbeluneSegmentOutputProfile ReadPcSegment(pugi::xml_node format) {
  CPcOrbeluneSegmentOutputProfile out;
  if (const pugi::xml_node duration = Child(format, "segment_duration"))
    out.m_segment_duration = Integer(Text(duration));
  if (const pugi::xml_node buffering = Child(format, "best_effort_buffering_time")) {
    out.m_best_effort_buffering_time = Integer(Text(buffering));
  }
  if (const pugi::xml_node index = Child(format, "index")) {
    if (const pugi::xml_node path = Child(index, "path")) out.m_index_path = IndexPath(path);
    if (const pugi::xml_node port = Child(index, "destination_port"))
      out.m_index_destination_port = Integer(Text(port));
    if (const pugi::xml_node ip = Child(index, "destination_ip")) out.m_index_destination_ip = Text(ip);
    // The cast lets one comparison reject both ends of the range: 65536 is too large, and -1
    // becomes 4294967295. Port 0 passes, which is also the value when no port was given.
    if (static_cast<uint32_t>(out.m_index_destination_port) > 0xFFFFu) {
      throw CExceptInfo(kOutputProfileFile, __LINE__, kOutputProfileFunction,
                        u"index_profile.m_index_destination_port <= 0xffffui16");
    }
  }
  return out;
}

}  // namespace

CRtpOutputProfile::CRtpOutputProfile(pugi::xml_node output) {
  const pugi::xml_node url = Child(output, "url");
  // HasContent skips empty elements as well as absent ones, so <ttl/> keeps 0 instead of failing
  // the integer conversion.
  if (HasContent(url)) m_url = Wide(Text(url));
  const pugi::xml_node nic = Child(output, "nic");
  if (HasContent(nic)) m_nic = Wide(Text(nic));
  const pugi::xml_node ttl = Child(output, "ttl");
  if (HasContent(ttl)) m_ttl = Integer(Text(ttl));
}

void CRtpOutputProfile::ReadFormat(pugi::xml_node format) {
  // Only presence is tested for the packet size, so an empty element throws here, while an empty
  // buffering time below keeps 0.
  if (const pugi::xml_node size = Child(format, "max_packet_size")) m_max_packet_size = Integer(Text(size));
  const pugi::xml_node buffering = Child(format, "best_effort_buffering_time");
  if (HasContent(buffering)) m_best_effort_buffering_time = Integer(Text(buffering));
}

COutputProfile::COutputProfile(pugi::xml_node format) {
  const pugi::xml_attribute rate = format.attribute("playback_rate");
  // The default rate of 1 survives only when the attribute is absent. The lenient conversion stops
  // at the first non-digit, so "1.5" gives 1 and "fast" gives 0.
  if (rate) m_playback_rate = AttributeNumber(rate.value());

  // A missing attribute reads as an empty string and so ends in the unknown muxer branch.
  const std::string muxer = AsciiLower(format.attribute("muxer").value());
  if (muxer == "rtp" || muxer == "tsrtp") {
    CRtpOutputProfile rtp(RequireOutput(format));
    rtp.ReadFormat(format);
    if (muxer == "rtp") {
      // Emplacing by index ties these numbers to the order of the Output variant; reordering its
      // types means changing every emplace here.
      m_output.emplace<0>(rtp);
    } else {
      m_output.emplace<3>(rtp);
    }
  } else if (muxer == "ts" || muxer == "mp4") {
    // The file to write, named as the profile's other paths.
    const std::u16string url = MapProfilePath(Wide(Text(Child(RequireOutput(format), "url"))));
    if (muxer == "ts") {
      m_output.emplace<2>(CTsOutputProfile{url});
    } else {
      m_output.emplace<1>(CMp4OutputProfile{url});
    }
  } else if (muxer == "ts_segment") {
    // The `output` element is required here only for its sink name, which decides between two
    // segment forms; their settings all come from `format`.
    const std::string sink = RequireOutput(format).attribute("sink").value();
    if (EqualsNoCase(sink, "segment")) {
      m_output.emplace<4>(ReadSegment(format));
    } else if (EqualsNoCase(sink, "pc_orbelune_segment")) {
      m_output.emplace<5>(ReadPcSegment(format));
    }
  } else if (muxer == "ts_segment_vod") {
    // The node is handed on, so this alternative parses the `format` element itself inside the
    // variant.
    m_output.emplace<6>(format);
  } else {
    throw CExceptInfo(kOutputProfileFile, __LINE__, kOutputProfileFunction, u"muxer")
        .AppendDescription(Utf8ToWide(muxer));
  }
}

}  // namespace qvt
