/*
 * Parses the head of an HTTP answer into status, header lines and the two lengths the subtitle
 * download relies on. The status line is read first, and without a usable one the result goes back
 * before valid is set. Headers are then taken line by line up to the blank line.
 */
#include "graph/SubtitleResponse.h"

#include <cctype>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace qvt {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number, with an optional sign, in range; else nothing.
template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nineteen digits stay below 2^64, so v cannot wrap in the loop; the limit of T is checked
  // afterwards.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    if constexpr (std::is_signed_v<T>) return -static_cast<T>(v);
    return std::nullopt;
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

SubtitleResponseHead ParseSubtitleResponseHead(std::string_view head) {
  SubtitleResponseHead out;
  const size_t eol = head.find('\n');
  std::string_view status_line = head.substr(0, eol);
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
  status_line = Trim(status_line);
  const size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.substr(0, 5) != "HTTP/") return out;
  std::string_view rest = Trim(status_line.substr(sp + 1));
  const size_t code_end = rest.find(' ');
  const auto code = ParseDecimal<uint32_t>(rest.substr(0, code_end));
  if (!code) return out;
  out.valid = true;
  out.status = *code;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    // A blank line ends the headers, so body bytes behind it are ignored.
    if (line == "\r" || line.empty()) break;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    // The name runs to the first blank and keeps its colon, which is why the comparisons below
    // include one.
    std::string name(line.substr(i, j - i));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(j);
    out.lines.emplace_back(name, std::string(value));
    if (name == "content-range:") {
      const size_t slash = value.find('/');
      // "bytes 0-1/5000" yields 5000. An unknown total, written "*", is no number and throws.
      const auto total = ParseDecimal<int64_t>(Trim(slash == std::string_view::npos ? value : value.substr(slash + 1)));
      if (!total) throw std::invalid_argument("bad lexical cast: source type value could not be interpreted as target");
      out.total = *total;
    } else if (name == "content-length:") {
      // An unreadable length is left empty instead of throwing, and the caller then works out the
      // length itself.
      out.content_length = ParseDecimal<uint64_t>(Trim(value));
    }
  }
  return out;
}

}  // namespace qvt
