/*
 * Builds the job model from XML text in one pass: parse, read the version, then the source, then
 * each job with its video, audio and format parts. The result owns its data, so the pugixml
 * document can end with the constructor. An exception from any part leaves no profile behind.
 */
#include "Profile.h"

#include <stdexcept>
#include <string_view>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

CJobProfile::CJobProfile(pugi::xml_node job, int32_t version) : m_id(job.attribute("id").value()) {
  // Each part is optional, and its getter returns null when the element is absent. Only the video
  // part depends on the profile version.
  if (const pugi::xml_node video = Child(job, "video")) m_video = std::make_unique<CVideoProfile>(video, version);
  if (const pugi::xml_node audio = Child(job, "audio")) m_audio = std::make_unique<CAudioProfile>(audio);
  if (const pugi::xml_node format = Child(job, "format")) m_output = std::make_unique<COutputProfile>(format);
}

CProfile::CProfile(const char* text, int32_t length, const LoggerPtr& logger) {
  pugi::xml_document doc;
  pugi::xml_parse_result parse_res;
  if (length > 0) {
    QVT_LOG(logger, kInfo, "qvt::CProfile::CProfile") << std::string_view(text, static_cast<size_t>(length));
    parse_res = doc.load_buffer(text, static_cast<size_t>(length), pugi::parse_default, pugi::encoding_auto);
  } else {
    QVT_LOG(logger, kInfo, "qvt::CProfile::CProfile") << length;
    // Null text is parsed as an empty string, which pugixml reports as a document without an
    // element, so it ends in the throw below.
    parse_res = doc.load_string(text ? text : "");
  }
  if (parse_res.status != pugi::status_ok) {
    throw CExceptInfo(u"Profile", __LINE__, u"qvt::CProfile::CProfile", u"parse_res.status == pugi::status_ok")
        .AppendDescription(Utf8ToWide(parse_res.description()) + u"\n");
  }
  // With another root element this node is null, and every later lookup then finds nothing:
  // version 0, no source and no jobs.
  const pugi::xml_node root = doc.child("profile");
  const int32_t version = AttributeNumber(root.attribute("version").value());
  if (const pugi::xml_node source = Child(root, "source")) m_source = std::make_shared<CSourceProfile>(source);
  // Jobs keep document order, so GetJob(0) is the first `job` element.
  for (pugi::xml_node job : root.children("job")) m_jobs.push_back(std::make_unique<CJobProfile>(job, version));
  m_version = version;
}

const CJobProfile& CProfile::GetJob(size_t index) const {
  if (index >= m_jobs.size()) throw std::out_of_range("invalid vector<T> subscript");
  return *m_jobs[index];
}

}  // namespace qvt
