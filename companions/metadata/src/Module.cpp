// The entry point of the analysis module (see Backend.h).
#include "Backend.h"
#include "Thumbs.h"

namespace {

bool AnalysePicture(const std::string& path, int* colour, int* composition) {
  return arlenth::AnalyseFile(path, colour, composition);
}

bool AnalyseMedia(const std::string& path, const arlenth::TypeInfo& type, const arlenth::FileIdentity& id,
                  const std::string& thumbDir, int box, arlenth::Analysis* out, bool colour) {
  return arlenth::AnalyseFile(path, type, id, thumbDir, box, out, colour);
}

// Filled by position: the media function comes first, the picture function second.
const arlenth::AnalysisFunctions kFunctions{AnalyseMedia, AnalysePicture};

}  // namespace

// C linkage keeps the exported name unmangled, so it can be looked up by that name. The table is
// static: its pointer must not be used after the module is unloaded.
extern "C" __attribute__((visibility("default"))) const arlenth::AnalysisFunctions* ArlenthAnalysisFunctions() {
  return &kFunctions;
}
