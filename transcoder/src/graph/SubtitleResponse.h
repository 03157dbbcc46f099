// The head of an HTTP answer to a subtitle range request, parsed without I/O: the status line
// and the headers the download needs. Only the bytes of the head are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt {

struct SubtitleResponseHead {
  bool valid = false;  // a status line beginning "HTTP/" with a numeric code
  uint32_t status = 0;
  int64_t total = 0;                       // after the "/" of Content-Range; 0 when none came
  std::optional<uint64_t> content_length;  // when given
  // Each header line: its lower-cased name word and the rest of the line, for the log.
  std::vector<std::pair<std::string, std::string>> lines;
};

// `head` holds the answer up to and including the blank line. Throws std::invalid_argument when
// the Content-Range total is not a decimal number.
SubtitleResponseHead ParseSubtitleResponseHead(std::string_view head);

}  // namespace qvt
