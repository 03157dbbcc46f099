/*
 * Converts the text of profile elements and attributes into numbers, GUIDs, wide strings and POSIX
 * paths. Attribute numbers go through a hand-written prefix parser that clamps and never fails,
 * while element numbers go through boost conversions that throw on bad text. Path mapping is plain
 * text work and does not touch the file system.
 */
#include "ProfileRules.h"

#include <cmath>
#include <limits>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "Text.h"

namespace qvt::rules {

std::string Text(pugi::xml_node node) { return node.text().get(); }

namespace {

// strtol/strtoul as a 32-bit long gives them: returns the magnitude (saturated past 2^32) and
// the sign.
uint64_t ParseDecimalPrefix(const char* value, bool& negative) {
  negative = false;
  if (!value) return 0;
  const char* p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // The cap below keeps the magnitude at 2^33 or less, so this step cannot overflow 64 bits
    // however many digits follow.
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    if (magnitude > (uint64_t{1} << 33)) magnitude = uint64_t{1} << 33;  // saturate, far past any 32-bit value
  }
  return magnitude;
}

}  // namespace

int32_t AttributeNumber(const char* value) {
  bool negative = false;
  const uint64_t magnitude = ParseDecimalPrefix(value, negative);
  // The negative range reaches one further than the positive: "-2147483648" converts exactly and
  // "-3000000000" clamps to it. Negating in 64 bits avoids the overflow that negating 2^31 in 32
  // bits would cause.
  if (negative)
    return magnitude > uint64_t{1} << 31 ? std::numeric_limits<int32_t>::min()
                                         : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  return magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                : static_cast<int32_t>(magnitude);
}

uint32_t AttributeUnsigned(const char* value) {
  bool negative = false;
  const uint64_t magnitude = ParseDecimalPrefix(value, negative);
  // Clamping comes before the sign, so "-5000000000" gives 0xFFFFFFFF. In range the sign wraps:
  // "-2" gives 4294967294.
  if (magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  const uint32_t v = static_cast<uint32_t>(magnitude);
  return negative ? 0u - v : v;
}

int32_t Integer(const std::string& text) { return boost::lexical_cast<int32_t>(text); }

uint32_t Unsigned(const std::string& text) { return boost::lexical_cast<uint32_t>(text); }

double Real(const std::string& text) { return boost::lexical_cast<double>(text); }

uint32_t BitRate(const std::string& text) {
  const double bits = Real(text) * 1000.0;
  // Comparisons with NaN are false, so a range check built on them would let it through to an
  // undefined conversion.
  if (std::isnan(bits)) throw boost::numeric::positive_overflow();
  // "1.9999" is 1999.9 bits and becomes 1999; "-1" is -1000 and throws negative_overflow.
  return boost::numeric_cast<uint32_t>(bits);
}

std::optional<Guid> GuidFromText(const std::string& text) {
  if (text.size() >= 64) return std::nullopt;
  // Each byte becomes one 16-bit unit with sign extension: a byte above 0x7F can never be a
  // hexadecimal digit, so it fails the parse as it should.
  std::u16string wide;
  for (char c : text) wide += static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c)));
  return ParseGuid(wide);
}

std::u16string Wide(const std::string& text) { return Utf8ToWide(text); }

std::u16string MapProfilePath(const std::u16string& text) {
  std::u16string out = text;
  for (char16_t& c : out) {
    if (c == u'\\') c = u'/';
  }
  size_t start = 0;
  while (start < out.size() && out[start] == u'"') ++start;
  // This view points into `out`, so `out` must stay unchanged from here on; the branches below
  // build new strings instead.
  const std::u16string_view rest = std::u16string_view(out).substr(start);
  const bool letter = !rest.empty() && ((rest[0] >= u'a' && rest[0] <= u'z') || (rest[0] >= u'A' && rest[0] <= u'Z'));
  if (letter && rest.size() >= 2 && rest[1] == u':') {
    std::u16string tail(rest.substr(2));
    // A drive-relative path is anchored at the root too: "C:clip.mp4" becomes "/clip.mp4" and a
    // bare "C:" becomes "/".
    if (tail.empty() || tail[0] != u'/') tail.insert(tail.begin(), u'/');
    return out.substr(0, start) + tail;
  }
  // Backslashes are already slashes here, so text written as //nas/video is treated as a UNC path
  // as well and becomes /net/nas/video.
  if (rest.size() >= 2 && rest[0] == u'/' && rest[1] == u'/') {
    return out.substr(0, start) + u"/net/" + std::u16string(rest.substr(2));
  }
  return out;
}

}  // namespace qvt::rules
