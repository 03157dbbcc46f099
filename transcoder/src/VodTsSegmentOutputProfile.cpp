/*
 * Reads the settings of a segmented output from its format element: segment duration, optional
 * buffering, index path and destination. Only the segment duration is mandatory at this level, and
 * a network endpoint in turn requires a port. Missing mandatory nodes throw CExceptInfo, which
 * ends construction.
 */
#include "OutputProfile.h"
#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

namespace {

constexpr const char16_t* kVodTsSegmentOutputProfileFile = u"VodTsSegmentOutputProfile";

// Profile paths pass through MapProfilePath in wide form and return to UTF-8 for the file system.
std::filesystem::path PathOf(pugi::xml_node node) { return WideToUtf8(MapProfilePath(Wide(Text(node)))); }

}  // namespace

// The address is optional and keeps its default when it has no content; the port has no fallback.
CVodTsSegmentOutputProfile::TcpEndpoint::TcpEndpoint(pugi::xml_node network_endpoint) {
  const pugi::xml_node address = Child(network_endpoint, "address");
  if (HasContent(address)) m_address = Text(address);
  const pugi::xml_node port_node = Child(network_endpoint, "port");
  // An element with nothing inside counts as missing, so an empty port fails here and not in the
  // number conversion.
  if (!(port_node && port_node.first_child())) {
    throw CExceptInfo(kVodTsSegmentOutputProfileFile, __LINE__,
                      u"qvt::CVodTsSegmentOutputProfile::TcpEndpoint::TcpEndpoint",
                      u"port_node && port_node.first_child()");
  }
  m_port = Integer(Text(port_node));
}

// When both a directory and an endpoint are given, the endpoint, read last, is the destination.
CVodTsSegmentOutputProfile::CVodTsSegmentOutputProfile(pugi::xml_node format) {
  const pugi::xml_node segment_duration_node = Child(format, "segment_duration");
  // Only the presence of the node is checked here; its text goes to Integer as it is.
  if (!segment_duration_node) {
    throw CExceptInfo(kVodTsSegmentOutputProfileFile, __LINE__,
                      u"qvt::CVodTsSegmentOutputProfile::CVodTsSegmentOutputProfile", u"segment_duration_node")
        .AppendDescription(u"missing node: segment_duration");
  }
  m_segment_duration = Integer(Text(segment_duration_node));
  const pugi::xml_node buffering = Child(format, "best_effort_buffering");
  if (HasContent(buffering)) {
    // Once the buffering element has content, both of its values are read, with no separate check
    // that each child exists.
    m_best_effort_segment_duration = Integer(Text(Child(buffering, "segment_duration")));
    m_best_effort_segment_count = Integer(Text(Child(buffering, "segment_count")));
  }
  const pugi::xml_node index = Child(format, "index");
  if (HasContent(index)) {
    const pugi::xml_node path = Child(index, "path");
    if (HasContent(path)) m_index_path = PathOf(path);
  }
  const pugi::xml_node directory = Child(format, "segment_directory");
  if (HasContent(directory)) m_destination = PathOf(directory);
  const pugi::xml_node endpoint = Child(format, "network_endpoint");
  if (HasContent(endpoint)) m_destination = TcpEndpoint(endpoint);
}

}  // namespace qvt
