#include <vxl/http_protocol/http_wire.h>

#include <cctype>

#include <vxl/http1/Http1.h>

namespace vxl_http_wire {

int FindHeaderEnd(int& state, const char* bytes, std::size_t length) {
  if (bytes == nullptr) return -1;
  std::size_t pos = 0;
  while (pos < length) {
    const vxl::http1::HeadScanResult r = vxl::http1::ScanHeadEnd(state, bytes + pos, length - pos);
    if (r.kind == vxl::http1::HeadScan::kEnd) return static_cast<int>(pos + r.index);
    if (r.kind == vxl::http1::HeadScan::kNeedMore) break;
    // A bare LF breaks any match in progress; the search goes on after it.
    state = 0;
    pos += r.index + 1;
  }
  return -1;
}

int FindChunkedEnd(int& state, const char* bytes, std::size_t length) {
  if (bytes == nullptr) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    // A body whose first chunk is the last chunk: "0" CR LF at the very start.
    if (state == -1) {
      state = c == '0' ? 6 : 0;
    } else if (state == 6) {
      state = c == '\r' ? 7 : 0;
    } else if (state == 7) {
      state = c == '\n' ? 8 : 0;
    }
    // Otherwise look for CR LF "0" CR LF CR LF: end of the last data chunk, the last chunk and
    // an empty trailer.
    switch (state) {
      case 0:
        if (c == '\r') state = 1;
        break;
      case 1:
        state = c == '\n' ? 2 : 0;
        break;
      case 2:
        state = c == '0' ? 3 : (c == '\r' ? 1 : 0);
        break;
      case 3:
        state = c == '\r' ? 4 : 0;
        break;
      case 4:
        state = c == '\n' ? 5 : 0;
        break;
      case 5:
        state = c == '\r' ? 10 : 0;
        break;
      case 10:
        state = c == '\n' ? 11 : 0;
        break;
      default:
        break;
    }
    if (state == 11) {
      state = 0;
      return 1;
    }
    if (state == 8) {
      state = kChunkedEmptyBody;
      return 1;
    }
  }
  return 0;
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string_view SkipContinue(std::string_view text) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!StartsWithNoCase(text, "HTTP/1.1") || text.size() < kVersion.size() + 3) return text;
  int code = 0;
  for (std::size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
  }
  if (!(code == 100 || (code >= 102 && code <= 199))) return text;
  const std::size_t reason = kVersion.size() + 4;  // past the code and its blank
  if (text.size() < reason || !StartsWithNoCase(text.substr(reason), "Continue")) return text;
  const std::size_t blank = text.find("\r\n\r\n", reason);
  if (blank == std::string_view::npos) return text;
  const std::string_view rest = text.substr(blank + 4);
  if (rest.empty() || !StartsWithNoCase(rest, "HTTP/")) return text;
  return rest;
}

}  // namespace vxl_http_wire
