#include "Transcoder.h"

#include "velmora/ExceptInfo.h"
#include "velmora/StatusCode.h"
#include "velmora/Text.h"

namespace qvt {

int32_t LoadProfileInto(const char* xml, int32_t length, const LoggerPtr& logger, std::unique_ptr<CProfile>& held,
                        std::u16string& error_text) {
  CScopeTrace trace(logger, "qvt::CDSTranscoder::SetProfile");
  try {
    held = std::make_unique<CProfile>(xml, length, logger);
    return Ok;
  } catch (const CExceptInfo& e) {
    error_text = e.GetDescription();
  } catch (const std::exception& e) {
    error_text = Utf8ToWide(e.what());
  }
  QVT_LOG(logger, kFatal, "qvt::CDSTranscoder::SetProfile") << error_text;
  return Exception;
}

}  // namespace qvt
