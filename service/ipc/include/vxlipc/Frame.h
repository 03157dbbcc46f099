#pragma once
// The IPC message frame: a 200-character text header of four right-aligned hexadecimal fields
// joined by '#', then a payload of the announced size. No I/O here: the reader takes bytes in
// any split and hands out whole messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vxlipc {

constexpr std::size_t kHeaderSize = 200;
// A larger announced payload closes the connection before anything is allocated for it.
constexpr uint32_t kMaxPayload = 4u * 1024u * 1024u;

struct FrameHeader {
  uint32_t size = 0;
  int32_t appId = 0;
  int32_t actionId = 0;
  int32_t reqId = 0;
};

// The 200 header bytes for these fields.
std::string composeHeader(const FrameHeader& header);
// Header and payload as one buffer, written in one go so frames never interleave.
std::string composeFrame(int32_t appId, int32_t actionId, int32_t reqId, std::string_view payload);

enum class HeaderResult { Ok, Invalid, TooLarge };

// Decodes headers of one connection. Fields that cannot be read keep the previous header's
// values (0 before the first); a size that cannot be read counts as 0.
class HeaderDecoder {
 public:
  HeaderResult decode(std::string_view text200, FrameHeader& out);
  // Whether the last header's size, application and action fields were all read from it (an
  // invalid header of its own ids, as opposed to one that could not be parsed).
  bool idsRead() const { return idsRead_; }

 private:
  FrameHeader last_;
  bool idsRead_ = false;
};

struct Message {
  FrameHeader header;
  std::string payload;
};

class FrameReader {
 public:
  enum class Status { NeedMore, Message, Invalid, TooLarge };
  // Takes up to `n` bytes; returns how many were used. Stops after one complete message or an
  // error so the caller can act before feeding the rest.
  std::size_t feed(const char* data, std::size_t n, Status& status);
  Message& message() { return message_; }
  // After Invalid: whether the header's own ids were read (see HeaderDecoder::idsRead).
  bool headerIdsRead() const { return decoder_.idsRead(); }
  // After Message: ready for the next header.
  void reset();

 private:
  HeaderDecoder decoder_;
  std::string header_;
  Message message_;
  bool inPayload_ = false;
};

}  // namespace vxlipc
