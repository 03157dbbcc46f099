/*
 * Parses HTTP/1.1 framing byte by byte and refuses what is ambiguous instead of repairing it. The
 * line and field splitters return views into the caller's bytes, so those bytes must outlive the
 * results. The head scanner and the chunk decoder keep their progress between calls, so input may
 * be cut at any byte. Whole-body decoding is a loop around the incremental decoder.
 */
#include "vxl/http1/Http1.h"

namespace vxl::http1 {
namespace {

// Changes only A to Z and ignores the locale, so bytes above 0x7f compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ScanHeadEnd keeps how many bytes of CR LF CR LF it has matched in the low bits of its state
// and whether the previous byte was a CR in kAfterCr, so a bare LF is told from CR LF even when
// the two bytes arrive in different pieces.
constexpr int kMatchedMask = 3;
// Lies outside the mask, so both facts share one int: after the first CR the state is 1 | 8 = 9.
constexpr int kAfterCr = 8;

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

LineResult TakeLine(std::string_view& rest, std::string_view& line) {
  const std::size_t n = rest.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char c = rest[i];
    if (c == '\r') break;
    if (c == '\n' || c == '\0') return LineResult::kBad;
  }
  // Covers both no CR at all and a CR as the last byte, whose LF may still come. `rest` and `line`
  // stay untouched.
  if (i + 1 >= n) return LineResult::kNeedMore;
  if (rest[i + 1] != '\n') return LineResult::kBad;
  line = rest.substr(0, i);
  rest.remove_prefix(i + 2);
  return LineResult::kLine;
}

bool SplitRequestLine(std::string_view line, RequestLine& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second blank is the version, unchecked: "GET /a b HTTP/1.1" gives "b
  // HTTP/1.1", so the caller has to compare it.
  out.version = line.substr(sp2 + 1);
  return true;
}

bool SplitStatusLine(std::string_view line, StatusLine& out) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  out.version = line.substr(0, sp);
  out.text = line.substr(sp + 1);
  // A bad code doesn't fail the split; it only leaves 0 here.
  out.code = StatusCodeOf(out.text);
  return true;
}

int StatusCodeOf(std::string_view t) {
  // The fourth character must be a blank or missing, so "2000" gives 0 and not 200.
  if (t.size() >= 3 && t[0] >= '1' && t[0] <= '5' && t[1] >= '0' && t[1] <= '9' && t[2] >= '0' && t[2] <= '9' &&
      (t.size() == 3 || t[3] == ' '))
    return (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
  return 0;
}

bool SplitHeaderField(std::string_view line, HeaderField& out) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out.name = line.substr(0, colon);
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
  out.value = Trim(line.substr(colon + 1));
  return true;
}

HeadScanResult ScanHeadEnd(int& state, const char* bytes, std::size_t length) {
  if (bytes == nullptr) return {HeadScan::kNeedMore, 0};
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    const int matched = state & kMatchedMask;
    // Tested before the state changes, which is why the state survives a bare LF.
    if (c == '\n' && !(state & kAfterCr)) return {HeadScan::kBareLine, i};
    const bool advances =
        (c == '\r' && (matched == 0 || matched == 2)) || (c == '\n' && (matched == 1 || matched == 3));
    // For CR LF CR LF the state goes 9, 2, 11 and then the end. A second CR in a row drops the
    // match to 0 but keeps kAfterCr, so the LF after it is not bare, yet CR CR LF CR LF never
    // reaches 4.
    const int next = advances ? matched + 1 : 0;
    if (next == 4) {
      state = 0;
      return {HeadScan::kEnd, i};
    }
    state = next | (c == '\r' ? kAfterCr : 0);
  }
  return {HeadScan::kNeedMore, length};
}

std::size_t FindHeadEnd(std::string_view buf, std::size_t from) {
  // Up to three bytes of the terminator may lie before the point where the last search stopped.
  const std::size_t start = from > 3 ? from - 3 : 0;
  const std::size_t pos = buf.find("\r\n\r\n", start);
  // A hit gives at least 4, so 0 can only mean absent.
  return pos == std::string_view::npos ? 0 : pos + 4;
}

ChunkSizeLine ParseChunkSizeLine(const std::uint8_t* p, std::size_t n) {
  // Eight digits, a few blanks and CR LF: the CR may stand at offset 12 at most. Past that
  // only an extension (";...") can be; the decoder below skips long extensions itself.
  constexpr std::size_t kReach = 14;
  const std::size_t limit = n < kReach ? n : kReach;
  std::size_t cr = 0;
  bool found = false;
  for (; cr + 1 < limit; ++cr) {
    if (p[cr] == '\r' && p[cr + 1] == '\n') {
      found = true;
      break;
    }
  }
  // With fewer than 14 bytes and no CR LF, even "zz" is kNeedMore; the digits are judged only once
  // the line end is seen.
  if (!found) return {n < kReach ? LineResult::kNeedMore : LineResult::kBad, 0, 0};
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < cr && HexValue(p[i]) >= 0; ++i) {
    // Digits are counted, not the value, so leading zeros count too: "000000001" is refused.
    if (i == kMaxChunkSizeDigits) return {LineResult::kBad, 0, 0};
    // "1A" becomes 1 * 16 + 10 = 26.
    size = size * 16 + unsigned(HexValue(p[i]));
  }
  if (i == 0) return {LineResult::kBad, 0, 0};
  // Anything after the digits must be blanks or a chunk extension.
  for (std::size_t j = i; j < cr; ++j) {
    if (p[j] == ';') break;
    if (!IsBlank(char(p[j]))) return {LineResult::kBad, 0, 0};
  }
  return {LineResult::kLine, size, cr};
}

// Runs the state machine until there is data to hand out, the body ends, the grammar breaks or the
// input is used up. The caller goes on at p + consumed. For "5", CR LF, "hello" the first call
// consumes 8 bytes and yields 5.
ChunkDecoder::Step ChunkDecoder::Next(const std::uint8_t* p, std::size_t n) {
  Step s{kNeedMore, 0, nullptr, 0};
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    switch (state_) {
      case kStSize: {
        const int h = HexValue(c);
        if (h >= 0) {
          // The same limit as ParseChunkSizeLine: a ninth digit is refused.
          if (digits_ == kMaxChunkSizeDigits) goto fail;
          size_ = size_ * 16 + unsigned(h);
          ++digits_;
        } else if (digits_ == 0) {
          goto fail;
        } else if (c == '\r') {
          state_ = kStSizeLF;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = kStSizeTail;
          extension_ = 1;
        } else {
          goto fail;
        }
        ++i;
        break;
      }
      case kStSizeTail:
        if (c == '\r')
          state_ = kStSizeLF;
        else if (c == '\n' || ++extension_ > kMaxExtension)
          goto fail;
        ++i;
        break;
      case kStSizeLF:
        if (c != '\n') goto fail;
        ++i;
        // A size of 0 marks the last chunk, so no data follows, only trailer lines or the final CR
        // LF.
        state_ = size_ == 0 ? kStTrailerStart : kStData;
        break;
      case kStData: {
        std::size_t take = n - i;
        // A chunk may span several inputs: with size 10 and 4 bytes at hand, 4 are yielded and 6
        // remain in size_.
        if (take > size_) take = std::size_t(size_);
        size_ -= take;
        if (size_ == 0) state_ = kStDataCR;
        s.kind = kData;
        s.data = p + i;
        s.length = take;
        s.consumed = i + take;
        return s;
      }
      case kStDataCR:
        if (c != '\r') goto fail;
        state_ = kStDataLF;
        ++i;
        break;
      case kStDataLF:
        if (c != '\n') goto fail;
        state_ = kStSize;
        // Without this reset the digits of the next chunk would be added to those of the last one.
        // trailer_ is not reset because its bound covers all trailer lines together.
        digits_ = 0;
        size_ = 0;
        extension_ = 0;
        ++i;
        break;
      case kStTrailerStart:
        // A CR at the start of a line means the blank line that ends the body; any other byte but
        // LF starts a trailer field.
        if (c == '\r')
          state_ = kStFinalLF;
        else if (c == '\n')
          goto fail;
        else
          state_ = kStTrailer;
        if (++trailer_ > kMaxTrailer) goto fail;
        ++i;
        break;
      case kStTrailer:
        if (c == '\r')
          state_ = kStTrailerLF;
        else if (c == '\n')
          goto fail;
        if (++trailer_ > kMaxTrailer) goto fail;
        ++i;
        break;
      case kStTrailerLF:
        if (c != '\n') goto fail;
        state_ = kStTrailerStart;
        ++i;
        break;
      case kStFinalLF:
        if (c != '\n') goto fail;
        state_ = kStDone;
        s.kind = kDone;
        s.consumed = i + 1;
        return s;
      case kStDone:
        s.kind = kDone;
        // Consumes nothing, so bytes behind the body stay with the caller for the next message.
        s.consumed = i;
        return s;
      case kStError:
        goto fail;
    }
  }
  s.consumed = i;
  // Keeps the answer kDone when a finished decoder is called with no input.
  if (state_ == kStDone) s.kind = kDone;
  return s;
fail:
  // The error stays: later bytes fail at once, and `consumed` stops before the byte that was
  // refused.
  state_ = kStError;
  s.kind = kError;
  s.consumed = i;
  return s;
}

Decoded DecodeChunked(std::string_view body, std::string& out, std::size_t* used) {
  out.clear();
  ChunkDecoder decoder;
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t pos = 0;
  for (;;) {
    // The loop ends because a data step uses at least one byte, and kNeedMore comes only when the
    // whole rest has been used. For a body held complete in memory that means it was cut short, as
    // an empty one is.
    const ChunkDecoder::Step s = decoder.Next(p + pos, body.size() - pos);
    pos += s.consumed;
    switch (s.kind) {
      case ChunkDecoder::kData:
        out.append(reinterpret_cast<const char*>(s.data), s.length);
        break;
      case ChunkDecoder::kDone:
        if (used) *used = pos;
        return Decoded::kComplete;
      case ChunkDecoder::kError:
        out.clear();
        return Decoded::kMalformed;
      case ChunkDecoder::kNeedMore:
        out.clear();
        return Decoded::kCutShort;
    }
  }
}

}  // namespace vxl::http1
