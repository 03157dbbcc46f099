/*
 * Builds a profile from XML and turns the exceptions it catches into a status code, an error text
 * and a log entry.
 */
#include "Transcoder.h"

#include "velmora/ExceptInfo.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {

int32_t LoadProfileInto(const char* xml, int32_t length, const LoggerPtr& logger, std::unique_ptr<CProfile>& held,
                        std::u16string& error_text) {
  CScopeTrace trace(logger, "qvt::CDSTranscoder::SetProfile");
  std::u16string full_text;
  try {
    // The assignment happens only after the constructor has returned, so a throw leaves the
    // profile in held untouched.
    held = std::make_unique<CProfile>(xml, length, logger);
    return Ok;
  } catch (const CExceptInfo& e) {
    error_text = e.GetDescription();
    full_text = e.GetFullText();  // a check that failed has only its expression, no description
  } catch (const std::exception& e) {
    error_text = full_text = Utf8ToWide(e.what());
  }
  QVT_LOG(logger, kFatal, "qvt::CDSTranscoder::SetProfile") << full_text;
  return Exception;
}

}  // namespace qvt
