/*
 * Finds where HTTP messages end in a byte stream and unpacks what was received. The two scanners
 * take the bytes piece by piece and keep their progress in a state that the caller owns, so each
 * connection needs its own and must pass it unchanged to the next call. The chunk decoder and the
 * skipping of an interim reply work instead on text that is already in memory.
 */
#include "http_wire.h"

#include <cctype>

namespace vxl_http_wire {

// The state is the number of CR LF CR LF bytes matched so far. The result is the index of the last
// LF within this piece, or -1: after "a\r\n" the state is 2, and a next piece "\r\nb" gives 1.
int FindHeaderEnd(int& state, const char* bytes, std::size_t length) {
  if (bytes == nullptr) return -1;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    const bool advances = (c == '\r' && (state == 0 || state == 2)) || (c == '\n' && (state == 1 || state == 3));
    state = advances ? state + 1 : 0;
    if (state == 4) {
      state = 0;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// State -1 means that no body byte has been seen yet. Returns 1 once the end is found and 0 while
// more bytes are needed.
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
        // A CR here may itself begin the CR LF before the last chunk, so it counts as the first
        // match instead of a reset.
        state = c == '0' ? 3 : (c == '\r' ? 1 : 0);
        break;
      case 3:
        state = c == '\r' ? 4 : 0;
        break;
      case 4:
        state = c == '\n' ? 5 : 0;
        break;
      case 5:
        // Continues at 10 because 6 to 8 belong to the empty-body check above, which would
        // otherwise take over at the next byte.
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

// Stops at the first character that is not a hex digit, so "1a;x" gives 26. Text without a leading
// digit gives 0, the same as a real zero.
std::uint64_t ParseChunkSize(std::string_view text) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool DecodeChunked(std::string_view in, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t lf = in.find('\n', pos);
    // An LF at pos itself has no CR before it; without this case the length passed to substr would
    // wrap around.
    if (lf == std::string_view::npos) break;
    // The size line runs up to the CR before the LF; extensions stop the hex digits anyway.
    const std::size_t line_end = lf > pos ? lf - 1 : lf;
    const std::uint64_t size = ParseChunkSize(in.substr(pos, line_end - pos));
    if (size < 1) break;
    const std::size_t data = lf + 1;
    // data is at most in.size(), so the subtraction cannot wrap, and passing this check means that
    // size fits the casts below.
    if (in.size() - data < size) {
      out.clear();
      return false;
    }
    out.append(in.substr(data, static_cast<std::size_t>(size)));
    pos = data + static_cast<std::size_t>(size) + 2;  // the CR LF that closes the data
  }
  return true;
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

// Drops one interim reply when the next reply already follows it; otherwise the text comes back
// unchanged. The result is a view into the same bytes.
std::string_view SkipContinue(std::string_view text) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!StartsWithNoCase(text, "HTTP/1.1") || text.size() < kVersion.size() + 3) return text;
  int code = 0;
  for (std::size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
  }
  // 101 is left out because it switches protocols and no further HTTP/1.1 reply has to follow.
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
