// The head of a subtitle server's answer: any bytes parse or fail with the cast error, and the
// parser reads nothing past the head it is given.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "graph/SubtitleResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<char> head(data, data + size);
  try {
    const auto parsed = qvt::ParseSubtitleResponseHead(std::string_view(head.data(), head.size()));
    if (parsed.total < 0 && parsed.valid) return 0;
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
