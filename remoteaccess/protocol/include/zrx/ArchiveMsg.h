// Frames: total length, message-part length, message part (20-byte header + body,
// or its ciphertext) and the optional payload part; written and read by ZRX_Archive_Msg.
//
// Built twice: the client library's build and the proxy service's build
// (ZRX_PROXY_BUILD), whose frame writer always enciphers and has no peer-connection writer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zrx/Archive.h"
#include "zrx/Message.h"

// A byte stream that frames travel on (a socket or a peer connection).
// send and recv return a count of at least 1 or a negative code; time-outs in ms, 0 = none.
class ZRX_Channel {
 public:
  virtual ~ZRX_Channel() = default;
  virtual int send(const void* bytes, int count, int timeout_ms) = 0;
  virtual int recv(void* buffer, int size, int timeout_ms) = 0;
};

constexpr uint32_t ZRX_FRAME_MIN = 21;
constexpr uint32_t ZRX_FRAME_MAX = 0xFFFFFF;
constexpr uint32_t ZRX_MAX_ELEMENTS = 1024;
// Largest frame taken from a peer that has not identified itself yet: a handshake or log-in
// message (a peer record and a few ids and credentials) with room to spare. A stranger cannot
// make us hold more than this per connection.
constexpr uint32_t ZRX_FRAME_MAX_UNIDENTIFIED = 16 * 1024;

// Which unenciphered frames a reader takes. Every sender enciphers except peer data
// whose sender chose plain mode; anything else that arrives plain is refused (-26).
// accept_all takes any plain frame (for inspecting recorded traffic, not for links).
enum class ZRX_Plain_Policy { refuse, peer_data, accept_all };

class ZRX_Archive_Msg : public ZRX_Archive {
 public:
  ~ZRX_Archive_Msg() override = default;

  // Header: -42 when cap < 20; otherwise the offset of the total-length field (12).
  virtual int write_header(uint8_t* buffer, uint32_t capacity, const ZRX_Message& message);
  // 0, -26 (magic, element count above 1024) or -29 (short header, bad total length).
  virtual int read_header(const uint8_t* buffer, uint32_t size);
  // Receives and decodes one frame; resumes a frame a time-out interrupted.
  // Peer connections: plain peer data accepted.
  virtual int recv_frame_from_connection(ZRX_Channel* connection, std::unique_ptr<ZRX_Message>& out, int timeout_ms);
  // Sockets: every frame must be enciphered.
  virtual int recv_frame(ZRX_Channel* socket, std::unique_ptr<ZRX_Message>& out, int timeout_ms);
  // Checks, deciphers when needed, creates and fills the message; its total length or a negative code.
  virtual int decode_frame(const uint8_t* frame, uint32_t size, std::unique_ptr<ZRX_Message>& out,
                           ZRX_Plain_Policy policy = ZRX_Plain_Policy::refuse);

  // Header + body into buffer; the total length or a negative code (buffer untouched then):
  // -26 for more than ZRX_MAX_ELEMENTS elements, which no reader would take.
  int write_message(uint8_t* buffer, uint32_t capacity, ZRX_Message& message);
  // The message's payload into buffer; its size, or -29 when size differs from it.
  int write_payload(ZRX_Message& message, uint8_t* buffer, uint32_t size);
  // Hands a copy of bytes to the message as its payload; 0 or -3.
  int read_payload(uint32_t size, const uint8_t* bytes, ZRX_Message& message);

#ifdef ZRX_PROXY_BUILD
  // The whole enciphered frame into out; its byte count or a negative code.
  int write_frame(ZRX_Message& message, ZRX_ByteStream& out);
#else
  // The whole frame into out, enciphered when encipher is true; its byte count or a negative code.
  int write_frame(ZRX_Message& message, bool encipher, ZRX_ByteStream& out);
  // An enciphered frame only when encipher is 1.
  int write_to_connection(ZRX_Message& message, ZRX_Channel* connection, int timeout_ms, int encipher);
#endif
  // An enciphered frame on the socket: bytes sent, -1 without socket, -12 short, or the send's code.
  int write_to_socket(ZRX_Message& message, ZRX_Channel* socket, int timeout_ms);

  static int send_all(const uint8_t* bytes, uint32_t count, ZRX_Channel& channel, int timeout_ms);
  // received reports what arrived even on failure; -4 when the deadline passed, -1 for count 0.
  static int recv_exact(uint8_t* buffer, uint32_t count, ZRX_Channel& channel, int timeout_ms, uint32_t& received);

  // The largest frame length the receive accepts (ZRX_FRAME_MIN..ZRX_FRAME_MAX; ZRX_FRAME_MAX
  // until changed); a longer announced frame is refused with -29 before anything is allocated.
  void set_frame_limit(uint32_t limit);
  uint32_t frame_limit() const { return frame_limit_; }

  uint16_t header_version() const { return version_; }
  uint16_t header_kind() const { return kind_; }
  uint16_t header_category() const { return category_; }
  bool receive_in_progress() const { return in_progress_; }

 private:
  int decode(const uint8_t* frame, uint32_t size, std::unique_ptr<ZRX_Message>& out, ZRX_Plain_Policy policy);
  int receive(ZRX_Channel* channel, std::unique_ptr<ZRX_Message>& out, int timeout_ms, ZRX_Plain_Policy policy);
  int build_frame(ZRX_Message& message, bool encipher, ZRX_ByteStream& out);
  int send_frame(ZRX_Message& message, ZRX_Channel* channel, int timeout_ms, bool encipher);
  // Ends the frame in progress; keep_buffer keeps a small buffer for the next frame.
  void clear_receive(bool keep_buffer = false);

  uint16_t version_ = 0;
  uint16_t kind_ = 0;
  uint16_t category_ = 0;

  // Receive state that survives a time-out.
  uint8_t length_word_[4] = {};
  uint32_t length_held_ = 0;
  // The frame being received. Kept for the next frame when small, so a stream of data frames
  // allocates and zeroes it once, not per frame.
  std::vector<uint8_t> frame_;
  uint32_t frame_room_ = 0;  // bytes of frame_ the frame may fill so far
  uint32_t frame_length_ = 0;
  uint32_t frame_held_ = 0;
  bool in_progress_ = false;
  uint32_t frame_limit_ = ZRX_FRAME_MAX;
};
