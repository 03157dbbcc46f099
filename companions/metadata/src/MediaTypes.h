// Which extensions the library analyses, as what kind, with which MIME type.
#pragma once

#include <string>

namespace arlenth {

enum class Kind { Image = 0, Audio = 1, Video = 2, Text = 3, Unknown = 4 };

struct TypeInfo {
  Kind kind;
  const char* mime;
};

// The extension without its dot, any case.
TypeInfo TypeOfExtension(const std::string& ext);
TypeInfo TypeOfPath(const std::string& path);
// " MP3, WMA," ... per kind, in the order audio, video, image, text.
const char* ExtensionList(Kind kind);

}  // namespace arlenth
