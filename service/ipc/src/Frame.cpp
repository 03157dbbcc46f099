/*
 * Turns messages into frames and a byte stream back into messages. A frame is a text header of
 * fixed width, with the payload size and three ids in hexadecimal, followed by the payload bytes.
 * FrameReader collects a whole header, has HeaderDecoder parse it through HexCursor, then gathers
 * as many payload bytes as the header announced. The decoder remembers the ids of the previous
 * header, so one reader belongs to one stream.
 */
#include "vxlipc/Frame.h"

#include <algorithm>
#include <cstdio>

namespace vxlipc {

std::string composeHeader(const FrameHeader& h) {
  char text[64];
  const int len = std::snprintf(text, sizeof text, "%x#%x#%x#%x", h.size, static_cast<uint32_t>(h.appId),
                                static_cast<uint32_t>(h.actionId), static_cast<uint32_t>(h.reqId));
  // Spaces on the left fill the header to its fixed width, and the decoder skips them. Size 26
  // with ids 1, 16 and 255 ends in "1a#1#10#ff". The longest text is 35 characters, four times
  // eight digits and three separators, so kHeaderSize must not be smaller.
  std::string out(kHeaderSize - static_cast<std::size_t>(len), ' ');
  out.append(text, static_cast<std::size_t>(len));
  return out;
}

std::string composeFrame(int32_t appId, int32_t actionId, int32_t reqId, std::string_view payload) {
  FrameHeader h;
  h.size = static_cast<uint32_t>(payload.size());
  h.appId = appId;
  h.actionId = actionId;
  h.reqId = reqId;
  std::string frame = composeHeader(h);
  frame.append(payload);
  return frame;
}

namespace {

// Formatted hexadecimal extraction over the header text, as a C++ stream would do it: white
// space skipped, optional sign and "0x", digits until the first non-digit.
class HexCursor {
 public:
  explicit HexCursor(std::string_view text) : text_(text) {}

  bool readUnsigned(uint32_t& value) {
    uint64_t v = 0;
    bool negative = false;
    // Any minus sign is refused, even "-0", and value keeps its old content on failure.
    if (!readDigits(v, negative) || negative || v > 0xffffffffULL) return false;
    value = static_cast<uint32_t>(v);
    return true;
  }

  bool readSigned(int32_t& value) {
    uint64_t v = 0;
    bool negative = false;
    if (!readDigits(v, negative)) return false;
    if (!negative && v > 0x7fffffffULL) return false;
    if (negative && v > 0x80000000ULL) return false;
    // Negating in 64 bits lets "-80000000" become the smallest int32_t without signed overflow.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
  }

  // One separator: any character after white space, not checked.
  bool skipSeparator() {
    skipSpace();
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }

 private:
  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void skipSpace() {
    while (pos_ < text_.size() && space(text_[pos_])) ++pos_;
  }

  bool readDigits(uint64_t& v, bool& negative) {
    skipSpace();
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    // A prefix without digits after it fails, because only the characters behind "0x" are counted.
    if (pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
      pos_ += 2;
    }
    std::size_t digits = 0;
    bool overflow = false;
    while (pos_ < text_.size() && digit(text_[pos_]) >= 0) {
      v = v * 16 + static_cast<uint64_t>(digit(text_[pos_]));
      // The flag stays set: with enough further digits v wraps in 64 bits and could look small
      // again. The cursor still moves past the whole number.
      if (v > 0xffffffffULL) overflow = true;
      ++pos_;
      ++digits;
    }
    return digits > 0 && !overflow;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

HeaderResult HeaderDecoder::decode(std::string_view text, FrameHeader& out) {
  HexCursor cursor(text);
  FrameHeader h = last_;
  // The size is never carried over from the previous header, so an unreadable one counts as an
  // empty payload.
  h.size = 0;
  // Once a field fails the following ones are not read: they keep the previous values.
  idsRead_ = cursor.readUnsigned(h.size) && cursor.skipSeparator() && cursor.readSigned(h.appId) &&
             cursor.skipSeparator() && cursor.readSigned(h.actionId);
  // The third id is optional: when it cannot be read, the previous value stays and the header is
  // still accepted.
  if (idsRead_ && cursor.skipSeparator()) cursor.readSigned(h.reqId);
  last_ = h;
  last_.size = 0;
  out = h;
  // The first two ids must be positive. This test comes before the size test, so a header that
  // breaks both rules is Invalid.
  if (h.appId < 1 || h.actionId < 1) return HeaderResult::Invalid;
  if (h.size > kMaxPayload) return HeaderResult::TooLarge;
  return HeaderResult::Ok;
}

// Takes at most one message per call and returns the number of bytes used; the caller feeds the
// rest again. Input may be cut anywhere: with a payload of 5, a header plus 3 bytes gives
// NeedMore, and 2 more bytes give Message.
std::size_t FrameReader::feed(const char* data, std::size_t n, Status& status) {
  std::size_t used = 0;
  status = Status::NeedMore;
  if (!inPayload_) {
    const std::size_t take = std::min(n, kHeaderSize - header_.size());
    header_.append(data, take);
    used += take;
    if (header_.size() < kHeaderSize) return used;
    const HeaderResult r = decoder_.decode(header_, message_.header);
    // Cleared for refused headers too, so the next call starts a new header. The payload of a
    // refused frame is not skipped.
    header_.clear();
    if (r == HeaderResult::Invalid) {
      status = Status::Invalid;
      return used;
    }
    if (r == HeaderResult::TooLarge) {
      status = Status::TooLarge;
      return used;
    }
    message_.payload.clear();
    // Reserving comes after the size check, so a header cannot ask for more than kMaxPayload.
    message_.payload.reserve(message_.header.size);
    inPayload_ = true;
  }
  const std::size_t want = message_.header.size - message_.payload.size();
  const std::size_t take = std::min(n - used, want);
  message_.payload.append(data + used, take);
  used += take;
  // A payload of size 0 is complete at once, in the call that finishes the header. The message
  // stays in message_ until the next header is decoded, so it must be taken before then.
  if (message_.payload.size() == message_.header.size) {
    inPayload_ = false;
    status = Status::Message;
  }
  return used;
}

// Empties the message but leaves header_, inPayload_ and the decoder's ids alone, so it belongs
// between messages and not inside one.
void FrameReader::reset() {
  message_.payload.clear();
  message_.header = FrameHeader{};
}

}  // namespace vxlipc
