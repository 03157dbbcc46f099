// protocolInfo fields per DLNA guidelines: the picture profile by size and the fourth field per
// extension.
#include <cstring>

#include "Internal.h"

namespace {

struct SizeRow {
  int maxW, maxH;
  const char* png;
  const char* jpeg;
};
// Rows tried in order; bounds are inclusive and not swapped for portrait pictures.
constexpr SizeRow kSizes[] = {
    {48, 48, "DLNA.ORG_PN=PNG_SM_ICO;", "DLNA.ORG_PN=JPEG_SM_ICO;"},
    {120, 120, "DLNA.ORG_PN=PNG_LRG_ICO;", "DLNA.ORG_PN=JPEG_LRG_ICO;"},
    {160, 160, "DLNA.ORG_PN=PNG_TN;", "DLNA.ORG_PN=JPEG_TN;"},
    {640, 480, "DLNA.ORG_PN=PNG_SM;", "DLNA.ORG_PN=JPEG_SM;"},
    {1024, 768, "DLNA.ORG_PN=PNG_MED;", "DLNA.ORG_PN=JPEG_MED;"},
    {4096, 4096, "DLNA.ORG_PN=PNG_LRG;", "DLNA.ORG_PN=JPEG_LRG;"},
};

#define AV_TAIL "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"
struct ExtRow {
  int kind;
  const char* ext;
  const char* field;
};
// Videos get their profile from what they hold (VideoProfileName), never from the extension.
constexpr ExtRow kFourth[] = {
    {MEDIA_AUDIO, "WMA", "DLNA.ORG_PN=WMABASE;" AV_TAIL},
    {MEDIA_AUDIO, "MP3", "DLNA.ORG_PN=MP3;" AV_TAIL},
};

}  // namespace

const char* ImageProfileField(const char* mime, int width, int height) {
  if (!mime) return "";
  if (strcmp(mime, "image/gif") == 0) return "DLNA.ORG_PN=GIF_LRG;";
  bool png = strcmp(mime, "image/png") == 0;
  bool jpeg = strcmp(mime, "image/jpeg") == 0 || strcmp(mime, "image/jpg") == 0;
  if (!png && !jpeg) return "";
  for (const auto& r : kSizes)
    if (width <= r.maxW && height <= r.maxH) return png ? r.png : r.jpeg;
  return "";
}

const char* FourthFieldOf(int kind, const char* ext) {
  for (const auto& r : kFourth)
    if (r.kind == kind && ext && strcmp(ext, r.ext) == 0) return r.field;
  return AV_TAIL;
}
