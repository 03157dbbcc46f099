// The extension table: texts searched anywhere in the path; a later matching rule wins.
#include <cstring>
#include <initializer_list>

#include "pindrel/PathFacts.h"

namespace pindrel {

namespace {

// Finds a MIME type by searching a path for the texts of each Rule, with case respected: .mp4 and
// .MP4 match, .Mp4 does not. MimeType goes through the whole table without stopping early, so row
// order settles overlaps.
struct Rule {
  std::initializer_list<const char*> texts;
  const char* mime;
};

const Rule kRules[] = {
    {{".asf", ".ASF"}, "video/x-ms-asf"},
    {{".avi", ".AVI", ".divx", ".DIVX"}, "video/x-divx"},
    {{".mkv", ".MKV"}, "video/x-mkv"},
    {{".f4v", ".F4V", ".flv", ".FLV"}, "video/x-flv"},
    {{".mp4", ".MP4", ".3gp", ".3GP", ".mov", ".MOV", ".svi", ".SVI"}, "video/mp4"},
    {{".mpe", ".MPE", ".mpg", ".MPG", ".mpgv", ".MPGV", ".mpv", ".MPV", ".m1v", ".M1V", ".m2v", ".M2V", ".vro", ".VRO"},
     "video/mpeg"},
    {{".m2ts", ".M2TS", ".mts", ".MTS"}, "video/mpeg"},
    {{".m4v", ".M4V"}, "video/x-m4v"},
    {{".mpeg", ".MPEG", ".mpeg2", ".MPEG2", ".vob", ".VOB", ".vdr", ".VDR", ".spts", ".SPTS", ".tp", ".TP", ".trp",
      ".TRP", ".ts", ".TS"},
     "video/mpeg2"},
    {{".qt", ".QT"}, "video/quicktime"},
    {{".rm", ".RM"}, "application/vnd.rn-realmedia"},
    {{".rmvb", ".RMVB"}, "application/vnd.rn-realmedia-vbr"},
    {{".wmv", ".WMV"}, "video/x-ms-wmv"},
    {{".xvid", ".XVID"}, "video/x-xvid"},
    {{".webm", ".WEBM"}, "video/webm"},
};

}  // namespace

std::string MimeType(const std::string& path) {
  const char* found = nullptr;
  for (const auto& rule : kRules)
    for (const char* t : rule.texts)
      if (path.find(t) != std::string::npos) found = rule.mime;
  // A null found must not reach the std::string constructor.
  return found ? found : "";
}

}  // namespace pindrel
