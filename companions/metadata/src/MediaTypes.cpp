/*
 * Maps file extensions to a kind and a MIME type, and builds the extension list of a kind from the
 * same table, so that a new row changes lookup and lists together. A path is cut down to its
 * extension, which is upper-cased and compared with the rows; whatever matches none comes back as
 * Kind::Unknown. The lists are built once and then shared: GetSupportedMediaTypes hands out
 * pointers to them inside a block it allocates.
 */
#include "MediaTypes.h"

#include <cstdlib>
#include <cstring>

#include "metadata/Arlenth.h"

namespace arlenth {

namespace {

// ext has to be in upper case and without a dot, since a lookup upper-cases only the caller's text
// before it compares.
struct Entry {
  const char* ext;
  Kind kind;
  const char* mime;
};

// One row per extension; the lists of GetSupportedMediaTypes are made from this table.
constexpr Entry kTypes[] = {
    {"MP3", Kind::Audio, "audio/mpeg"},
    {"WMA", Kind::Audio, "audio/x-ms-wma"},
    {"M4A", Kind::Audio, "audio/mp4"},
    {"AAC", Kind::Audio, "audio/aac"},
    {"3GA", Kind::Audio, "audio/3gpp"},
    {"PCM", Kind::Audio, "audio/L16"},
    {"LPCM", Kind::Audio, "audio/L16"},
    {"DAT", Kind::Audio, "audio/x-dat"},
    {"WAV", Kind::Audio, "audio/wav"},
    {"FLAC", Kind::Audio, "audio/flac"},
    {"APE", Kind::Audio, "audio/x-ape"},
    {"MP2", Kind::Audio, "audio/mpeg"},
    {"OGG", Kind::Audio, "audio/ogg"},
    {"RA", Kind::Audio, "audio/x-pn-realaudio"},
    {"AC3", Kind::Audio, "audio/ac3"},
    {"MIDI", Kind::Audio, "audio/midi"},
    {"MID", Kind::Audio, "audio/midi"},
    {"AU", Kind::Audio, "audio/basic"},
    {"VOX", Kind::Audio, "audio/x-vox"},
    {"MPA", Kind::Audio, "audio/mpeg"},
    {"MP4", Kind::Video, "video/mp4"},
    {"AVI", Kind::Video, "video/avi"},
    {"WMV", Kind::Video, "video/x-ms-wmv"},
    {"MPG", Kind::Video, "video/mpeg"},
    {"MPEG", Kind::Video, "video/mpeg"},
    {"3GP", Kind::Video, "video/3gpp"},
    {"M4V", Kind::Video, "video/mp4"},
    {"F4V", Kind::Video, "video/mp4"},
    {"RM", Kind::Video, "application/vnd.rn-realmedia"},
    {"FLV", Kind::Video, "video/x-flv"},
    {"MKV", Kind::Video, "video/x-matroska"},
    {"DIVX", Kind::Video, "video/x-divx"},
    {"TP", Kind::Video, "video/mp2t"},
    {"TS", Kind::Video, "video/mp2t"},
    {"TRP", Kind::Video, "video/mp2t"},
    {"MOV", Kind::Video, "video/quicktime"},
    {"ASF", Kind::Video, "video/x-ms-asf"},
    {"RMVB", Kind::Video, "application/vnd.rn-realmedia-vbr"},
    {"M2TS", Kind::Video, "video/mp2t"},
    {"VOB", Kind::Video, "video/mpeg"},
    {"SVI", Kind::Video, "video/x-msvideo"},
    {"VRO", Kind::Video, "video/mpeg"},
    {"QT", Kind::Video, "video/quicktime"},
    {"MPGV", Kind::Video, "video/mpeg"},
    {"MPV", Kind::Video, "video/mpeg"},
    {"M1V", Kind::Video, "video/mpeg"},
    {"M2V", Kind::Video, "video/mpeg"},
    {"MTS", Kind::Video, "video/mp2t"},
    {"WEBM", Kind::Video, "video/webm"},
    {"JPEG", Kind::Image, "image/jpeg"},
    {"JPG", Kind::Image, "image/jpeg"},
    {"BMP", Kind::Image, "image/bmp"},
    {"PNG", Kind::Image, "image/png"},
    {"GIF", Kind::Image, "image/gif"},
    {"MPO", Kind::Image, "image/jpeg"},
    {"TXT", Kind::Text, "text/plain"},
    {"PDF", Kind::Text, "application/pdf"},
    {"DOC", Kind::Text, "application/msword"},
    {"DOCX", Kind::Text, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"XLS", Kind::Text, "application/vnd.ms-excel"},
    {"PPT", Kind::Text, "application/vnd.ms-powerpoint"},
};

// Every item brings its own leading space and trailing comma, so the images give " JPEG, JPG, BMP,
// PNG, GIF, MPO," with the last comma left in place.
std::string MakeList(Kind kind) {
  std::string s;
  for (const auto& e : kTypes)
    if (e.kind == kind) s += std::string(" ") + e.ext + ",";
  return s;
}

}  // namespace

TypeInfo TypeOfExtension(const std::string& ext) {
  std::string up = ext;
  // Only ASCII letters change, whatever the locale; digits and other bytes stay, so "m2ts" becomes
  // "M2TS".
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& e : kTypes)
    if (up == e.ext) return TypeInfo{e.kind, e.mime};
  return TypeInfo{Kind::Unknown, "application/octet-stream"};
}

TypeInfo TypeOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "/a.b/song" the dot is at 2 and the
  // slash at 4, so there is no extension. The empty string matches no row and gives Unknown.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return TypeOfExtension("");
  return TypeOfExtension(path.substr(dot + 1));
}

const char* ExtensionList(Kind kind) {
  // Built on the first call and kept until the program or module ends, which keeps the returned
  // c_str() pointers valid. The order here is not that of Kind's values (Image is 0), hence the
  // switch instead of an index.
  static const std::string lists[4] = {MakeList(Kind::Audio), MakeList(Kind::Video), MakeList(Kind::Image),
                                       MakeList(Kind::Text)};
  switch (kind) {
    case Kind::Audio:
      return lists[0].c_str();
    case Kind::Video:
      return lists[1].c_str();
    case Kind::Image:
      return lists[2].c_str();
    case Kind::Text:
      return lists[3].c_str();
    default:
      return "";
  }
}

}  // namespace arlenth

// The result is one malloc block, null when memory runs out. The caller may free the block but not
// the strings in it, which belong to ExtensionList.
SupportedMediaTypes* GetSupportedMediaTypes() {
  auto* b = static_cast<SupportedMediaTypes*>(malloc(sizeof(SupportedMediaTypes)));
  if (!b) return nullptr;
  b->count = 4;
  b->lists[0] = arlenth::ExtensionList(arlenth::Kind::Audio);
  b->lists[1] = arlenth::ExtensionList(arlenth::Kind::Video);
  b->lists[2] = arlenth::ExtensionList(arlenth::Kind::Image);
  b->lists[3] = arlenth::ExtensionList(arlenth::Kind::Text);
  return b;
}
