// Parsers of outside input without I/O: the configuration file and image headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace arlenth {

// "key=value" lines; '#' starts a comment line; blanks around keys and values are trimmed.
// Lines without '=' and keys outside the known set are ignored.
std::map<std::string, std::string> ParseConfig(const std::string& text);

// Width and height from the first bytes of a JPEG (SOFn), PNG (IHDR), GIF or BMP file; false
// when the bytes are none of these or are cut short.
bool ImageSize(const uint8_t* data, size_t size, int* width, int* height);

}  // namespace arlenth
