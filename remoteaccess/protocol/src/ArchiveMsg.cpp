/*
 * Turns messages into length-prefixed frames and back, and moves those frames over a channel. A
 * frame holds a length f, a length l1, a message part of l1 bytes and a payload filling the rest;
 * the two parts are enciphered separately. Sending runs through build_frame() and send_all().
 * Receiving gathers bytes in receive(), over several calls if need be, then decode_frame() checks
 * them and builds the message. The inherited archive fields describe one message and the receive
 * fields one partial frame, so a partly received frame must be continued on the same object and
 * channel.
 */
#include "zrx/ArchiveMsg.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "zrx/Crypto.h"
#include "zrx/Wire.h"

namespace {

// Opens every message header. decode() also looks for it at the start of the message part to tell
// a plain frame from an enciphered one.
const uint8_t kMagic[4] = {'Q', 'Z', 'V', 'R'};

// First size of a frame's receive buffer; it doubles as bytes fill it, up to the frame.
constexpr uint32_t kFirstReceiveStep = 4096;
// Largest receive buffer kept between frames (a 32 KiB data frame with its headers fits).
constexpr uint32_t kKeptReceiveBuffer = 64 * 1024;

int64_t now_ms() {
  using namespace std::chrono;
  // The steady clock keeps time-outs right when the system time is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A message part that travels unenciphered only as plain-mode peer data.
bool is_peer_data(uint16_t kind, uint16_t category, uint16_t id) {
  return category == ZRX_CAT_P2P && id == 18 && kind == ZRX_KIND_REQ;
}

// Deciphers one part of a frame into out; its plaintext length. Throws on failure.
uint32_t decipher(const uint8_t* in, uint32_t len, std::vector<uint8_t>& out) {
  try {
    // Sized for the ciphertext, which is longer than the plaintext. The vector keeps that size, so
    // callers must go by the returned length.
    out.assign(len, 0);
  } catch (const std::bad_alloc&) {
    ZRX_Exception::throw_error(-3, u"deserialize failed");
  }
  uint32_t n = 0;
  int rc = ZRX_Crypto::decrypt(n, in, out.data(), len);
  if (rc < 0) ZRX_Exception::throw_error(rc, u"ciphered msg decrypt failed");
  return n;
}

}  // namespace

// Fills the first 12 bytes and points the archive at the buffer for writing. The total at offset
// 12 and the count at offset 16 are known only after serialising, so write_message() adds them.
int ZRX_Archive_Msg::write_header(uint8_t* buffer, uint32_t capacity, const ZRX_Message& message) {
  if (!buffer || capacity < ZRX_HEADER_SIZE) return -42;
  std::memcpy(buffer, kMagic, 4);
  zrx_put_be16(buffer + 4, message.msg_version());
  zrx_put_be16(buffer + 6, message.kind());
  zrx_put_be16(buffer + 8, message.category());
  zrx_put_be16(buffer + 10, message.msg_id());
  version_ = message.msg_version();
  kind_ = message.kind();
  category_ = message.category();
  msg_id_ = message.msg_id();
  header_ = buffer;
  body_ = buffer + ZRX_HEADER_SIZE;
  pos_ = ZRX_HEADER_SIZE;
  return 12;
}

// Checks come before any field is set, so a refused header leaves the archive as it was. The total
// is not compared with size here; decode() does that.
int ZRX_Archive_Msg::read_header(const uint8_t* buffer, uint32_t size) {
  if (!buffer || size < ZRX_HEADER_SIZE) return -29;
  if (std::memcmp(buffer, kMagic, 4) != 0) return -26;
  uint32_t total = zrx_get_be32(buffer + 12);
  uint32_t count = zrx_get_be32(buffer + 16);
  // parse_body() allocates one table entry per announced element, so this bounds that allocation
  // before the body has been looked at.
  if (count > ZRX_MAX_ELEMENTS) return -26;
  // A total below the header itself would make the body length negative.
  if (total < ZRX_HEADER_SIZE) return -29;
  version_ = zrx_get_be16(buffer + 4);
  kind_ = zrx_get_be16(buffer + 6);
  category_ = zrx_get_be16(buffer + 8);
  begin_read(buffer, total, count, zrx_get_be16(buffer + 10));
  return 0;
}

int ZRX_Archive_Msg::write_message(uint8_t* buffer, uint32_t capacity, ZRX_Message& message) {
  reset();
  uint64_t total = uint64_t(message.body_size()) + ZRX_HEADER_SIZE;
  if (!buffer || capacity < total) return -42;
  // Serialise into a private copy so a failure leaves the caller's buffer as it was.
  if (work_.allocate(static_cast<uint32_t>(total)) != 0) return -3;
  write_header(work_.data(), static_cast<uint32_t>(total), message);
  // reserve() checks against total_: a message that writes more than body_size() announced fails
  // with -42, and one that writes less fails the pos_ test below with -29.
  total_ = static_cast<uint32_t>(total);
  try {
    int rc = message.serialize(*this);
    // Thrown so that a returned code and an exception from a put method leave by the same path.
    if (rc < 0) ZRX_Exception::throw_error(rc, u"message serialize failed");
  } catch (const ZRX_Exception& e) {
    return e.code();
  }
  // Every reader refuses a message of more elements (-26): refuse to write one as well.
  if (count_ > ZRX_MAX_ELEMENTS) return -26;
  zrx_put_be32(work_.data() + 12, pos_);
  zrx_put_be32(work_.data() + 16, count_);
  if (pos_ != total) return -29;
  std::memcpy(buffer, work_.data(), pos_);
  return static_cast<int>(pos_);
}

int ZRX_Archive_Msg::write_payload(ZRX_Message& message, uint8_t* buffer, uint32_t size) {
  ZRX_ByteStream payload;
  message.payload_out(payload);
  // The frame's lengths were worked out from payload_size(), so a payload of another size would
  // not fit them.
  if (payload.size() != size) return -29;
  if (size) std::memcpy(buffer, payload.data(), size);
  return static_cast<int>(size);
}

int ZRX_Archive_Msg::read_payload(uint32_t size, const uint8_t* bytes, ZRX_Message& message) {
  ZRX_ByteStream payload;
  // allocate(0) succeeds without a buffer, hence the size test before data() is judged. The copy
  // is needed because bytes lie in a buffer that is soon reused or freed.
  if (payload.allocate(size) != 0 || (size && !payload.data())) return -3;
  if (size) std::memcpy(payload.data(), bytes, size);
  return message.payload_in(payload);
}

// Builds f, l1, the message part and the payload in one buffer; f counts everything after itself.
// A plain message part of 100 bytes with a payload of 50 gives f = 4 + 100 + 50 = 154, a buffer of
// 158 bytes and a payload at offset 108.
int ZRX_Archive_Msg::build_frame(ZRX_Message& message, bool encipher, ZRX_ByteStream& out) {
  const uint64_t body = message.body_size();
  const uint32_t payload = message.payload_size();
  const uint64_t plain1 = body + ZRX_HEADER_SIZE;
  // Tested in 64 bits before the casts below narrow the size.
  if (plain1 > ZRX_FRAME_MAX) return -29;  // cannot fit whatever the cipher does
  const uint32_t l1 = encipher ? ZRX_Crypto::cipher_size(static_cast<uint32_t>(plain1)) : static_cast<uint32_t>(plain1);

  std::vector<uint8_t> cipher_payload;
  uint32_t l2 = payload;
  if (payload > ZRX_FRAME_MAX) return -29;
  // The payload is enciphered before the frame is allocated, because its final length l2 is part
  // of f.
  if (encipher && payload > 0) {
    std::vector<uint8_t> scratch(payload);
    int rc = write_payload(message, scratch.data(), payload);
    if (rc < 0) return rc;
    // Enciphering adds a 20-byte digest and pads to 16-byte blocks: 100 bytes become 120, then
    // 128.
    cipher_payload.resize(ZRX_Crypto::cipher_size(payload));
    rc = ZRX_Crypto::encrypt(cipher_payload.data(), l2, scratch.data(), payload);
    if (rc < 0) return rc;
  }
  const uint64_t f = 4 + uint64_t(l1) + l2;
  if (f > ZRX_FRAME_MAX) return -29;
  if (out.allocate(static_cast<uint32_t>(f + 4)) != 0) return -3;
  uint8_t* p = out.data();
  zrx_put_be32(p, static_cast<uint32_t>(f));
  zrx_put_be32(p + 4, l1);
  if (!encipher) {
    int rc = write_message(p + 8, l1, message);
    if (rc < 0) return rc;
    if (payload) {
      rc = write_payload(message, p + 8 + l1, payload);
      if (rc < 0) return rc;
    }
  } else {
    std::vector<uint8_t> scratch(static_cast<size_t>(plain1));
    int rc = write_message(scratch.data(), static_cast<uint32_t>(plain1), message);
    if (rc < 0) return rc;
    uint32_t written = 0;
    rc = ZRX_Crypto::encrypt(p + 8, written, scratch.data(), static_cast<uint32_t>(plain1));
    if (rc < 0) return rc;
    // l1 is already in the frame and fixed where the payload starts, so the cipher must have
    // produced exactly that many bytes.
    if (written != l1) return -29;
    if (l2) std::memcpy(p + 8 + l1, cipher_payload.data(), l2);
  }
  out.set_used(static_cast<int32_t>(f + 4));
  return static_cast<int>(f + 4);
}

#ifdef ZRX_PROXY_BUILD
// This build has no encipher choice: frames are always enciphered.
int ZRX_Archive_Msg::write_frame(ZRX_Message& message, ZRX_ByteStream& out) { return build_frame(message, true, out); }
#else
int ZRX_Archive_Msg::write_frame(ZRX_Message& message, bool encipher, ZRX_ByteStream& out) {
  return build_frame(message, encipher, out);
}

int ZRX_Archive_Msg::write_to_connection(ZRX_Message& message, ZRX_Channel* connection, int timeout_ms, int encipher) {
  // Only the value 1 enciphers; any other number sends the frame plain.
  return send_frame(message, connection, timeout_ms, encipher == 1);
}
#endif

int ZRX_Archive_Msg::write_to_socket(ZRX_Message& message, ZRX_Channel* socket, int timeout_ms) {
  // Always enciphered, as recv_frame() refuses plain frames.
  return send_frame(message, socket, timeout_ms, true);
}

int ZRX_Archive_Msg::send_frame(ZRX_Message& message, ZRX_Channel* channel, int timeout_ms, bool encipher) {
  if (!channel) return -1;
  ZRX_ByteStream frame;
  int size = build_frame(message, encipher, frame);
  if (size < 0) return size;
  int sent = send_all(frame.data(), static_cast<uint32_t>(size), *channel, timeout_ms);
  if (sent < 0) return sent;
  // A channel that stops early makes send_all() return a short total, reported here as -12.
  return sent == size ? sent : -12;
}

int ZRX_Archive_Msg::send_all(const uint8_t* bytes, uint32_t count, ZRX_Channel& channel, int timeout_ms) {
  uint32_t sent = 0;
  while (sent < count) {
    // The time-out applies to each send call, so a frame sent in several pieces may take longer in
    // all.
    int rc = channel.send(bytes + sent, static_cast<int>(count - sent), timeout_ms);
    if (rc < 0) return rc;
    if (rc == 0) break;  // the caller sees the short total
    sent += static_cast<uint32_t>(rc);
  }
  return static_cast<int>(sent);
}

// received is both input and output: a caller that gets -4 can call again with the same counter
// and go on. Success returns the size of the last piece, not the total, so 10 bytes arriving as 6
// and 4 return 4. A time-out of 0 or less sets no limit.
int ZRX_Archive_Msg::recv_exact(uint8_t* buffer, uint32_t count, ZRX_Channel& channel, int timeout_ms,
                                uint32_t& received) {
  if (count == 0) return -1;
  const int64_t start = now_ms();
  int rc = -1;
  while (received < count) {
    int64_t remaining = timeout_ms - (now_ms() - start);
    if (timeout_ms > 0 && remaining <= 0) return -4;
    rc = channel.recv(buffer + received, static_cast<int>(count - received),
                      timeout_ms > 0 ? static_cast<int>(remaining) : 0);
    if (rc < 0) return rc;
    if (rc == 0) return -12;
    received += static_cast<uint32_t>(rc);
  }
  return rc;
}

void ZRX_Archive_Msg::clear_receive(bool keep_buffer) {
  length_held_ = 0;
  // A 40 KiB buffer is kept for the next frame when keep_buffer is set; a 200 KiB one is freed
  // either way.
  if (!keep_buffer || frame_.size() > kKeptReceiveBuffer) {
    frame_.clear();
    frame_.shrink_to_fit();
  }
  // Zero tells receive() that the current length word has not been examined, even if frame_ still
  // has its old size.
  frame_room_ = 0;
  frame_length_ = 0;
  frame_held_ = 0;
  in_progress_ = false;
}

void ZRX_Archive_Msg::set_frame_limit(uint32_t limit) {
  // Clamps the limit: 0 becomes ZRX_FRAME_MIN, and anything above ZRX_FRAME_MAX becomes that
  // maximum.
  frame_limit_ = std::min(std::max(limit, ZRX_FRAME_MIN), ZRX_FRAME_MAX);
}

int ZRX_Archive_Msg::recv_frame(ZRX_Channel* socket, std::unique_ptr<ZRX_Message>& out, int timeout_ms) {
  return receive(socket, out, timeout_ms, ZRX_Plain_Policy::refuse);
}

int ZRX_Archive_Msg::recv_frame_from_connection(ZRX_Channel* connection, std::unique_ptr<ZRX_Message>& out,
                                                int timeout_ms) {
  return receive(connection, out, timeout_ms, ZRX_Plain_Policy::peer_data);
}

// Collects one frame and decodes it. After a time-out or a channel error the bytes so far stay in
// place, so the next call carries on in mid-frame; starting over would take the middle of a frame
// for a length word.
int ZRX_Archive_Msg::receive(ZRX_Channel* channel, std::unique_ptr<ZRX_Message>& out, int timeout_ms,
                             ZRX_Plain_Policy policy) {
  out.reset();
  if (!channel) return -1;
  const int64_t start = now_ms();
  auto remaining = [&]() -> int64_t { return timeout_ms - (now_ms() - start); };
  // Old state is cleared only when a new frame begins, never when one is being continued.
  if (!in_progress_) {
    reset();
    clear_receive(true);
    in_progress_ = true;
  }
  // Reads until `held` reaches `want`, within what is left of the time-out.
  auto fill = [&](uint8_t* buf, uint32_t want, uint32_t& held) -> int {
    while (held < want) {
      // Read the clock once: a second reading could reach 0, which a channel takes as "no limit".
      const int64_t left = timeout_ms > 0 ? remaining() : 0;
      if (timeout_ms > 0 && left < 1) return -4;
      int rc = channel->recv(buf + held, static_cast<int>(want - held), static_cast<int>(left));
      if (rc == 0) return -12;
      if (rc < 0) return rc;
      held += static_cast<uint32_t>(rc);
    }
    return 0;
  };
  // Returns at once when an earlier call has already completed the length word.
  if (int rc = fill(length_word_, 4, length_held_)) return rc;
  if (frame_room_ == 0) {
    uint32_t f = zrx_get_be32(length_word_);
    // Checked before anything is allocated; the link cannot resync, start afresh next time.
    if (f < ZRX_FRAME_MIN || f > frame_limit_) {
      clear_receive();
      return -29;
    }
    frame_length_ = f;
    // The buffer will begin with the length word, so its four bytes count as held from the start.
    frame_held_ = 4;
  }
  // The buffer grows with what arrives (doubling from a small first step), so a peer that
  // announces 16 MiB and sends nothing more holds only that step, across any time-outs.
  // A buffer kept from an earlier frame is used as far as it goes.
  const uint32_t total = frame_length_ + 4;
  while (frame_held_ < total) {
    if (frame_room_ <= frame_held_) {
      const bool first = frame_room_ == 0;
      const uint32_t kept = static_cast<uint32_t>(frame_.size());
      // For a total of 10004 bytes the room goes 4096, 8192, 10004. With a kept buffer of 20000
      // bytes it is 10004 at once, and nothing is resized.
      const uint32_t room = std::min(std::max({kFirstReceiveStep, frame_room_ * 2, kept}), total);
      if (room > kept) {
        try {
          frame_.resize(room);
        } catch (const std::bad_alloc&) {
          clear_receive();
          return -3;
        }
      }
      frame_room_ = room;
      // Done once, when the buffer is first used for this frame; decode_frame() expects the length
      // word in front.
      if (first) std::memcpy(frame_.data(), length_word_, 4);
    }
    if (int rc = fill(frame_.data(), frame_room_, frame_held_)) return rc;
  }
  if (frame_held_ != total) {
    clear_receive();
    return -26;
  }
  // Decoded in place: the message copies what it keeps, and the buffer serves the next frame.
  const int rc = decode_frame(frame_.data(), frame_held_, out, policy);
  // Runs after a failed decode too: the whole frame has been taken off the channel, so the next
  // read starts at a frame boundary.
  clear_receive(true);
  return rc;
}

int ZRX_Archive_Msg::decode_frame(const uint8_t* frame, uint32_t size, std::unique_ptr<ZRX_Message>& out,
                                  ZRX_Plain_Policy policy) {
  // decode() has many exits; wrapping it gets the pointers below cleared after each of them.
  int rc = decode(frame, size, out, policy);
  // The element table and body pointed into buffers that are gone now.
  table_.clear();
  has_table_ = false;
  header_ = nullptr;
  body_ = nullptr;
  return rc;
}

int ZRX_Archive_Msg::decode(const uint8_t* frame, uint32_t size, std::unique_ptr<ZRX_Message>& out,
                            ZRX_Plain_Policy policy) {
  out.reset();
  reset();
  if (!frame || size == 0) return -2;
  if (size < 8) return -29;
  const uint32_t f = zrx_get_be32(frame);
  // Added in 64 bits, so that an f near 4 GiB cannot wrap round to a small size.
  if (uint64_t(f) + 4 != size) return -29;
  const uint32_t l1 = zrx_get_be32(frame + 4);
  // The message part must lie inside the frame, after the two length words.
  if (l1 <= ZRX_HEADER_SIZE || l1 > size - 8 || l1 > ZRX_FRAME_MAX) return -29;
  const uint8_t* part1 = frame + 8;
  const bool plain = std::memcmp(part1, kMagic, 4) == 0;

  std::vector<uint8_t> deciphered;  // the element table points into it until deserialize ends
  const uint8_t* message_bytes = part1;
  uint32_t message_len = l1;
  std::unique_ptr<ZRX_Message> msg;
  try {
    if (!plain) {
      message_len = decipher(part1, l1, deciphered);
      message_bytes = deciphered.data();
    }
    int rc = read_header(message_bytes, message_len);
    if (rc < 0) return rc;
    // parse_body() will read as far as total_ says, so that must lie within the bytes actually
    // present.
    if (total_ > message_len) return -29;
    // Comes after read_header(), which supplies the kind, category and id, and before any element
    // is parsed. refuse turns away every plain frame, peer_data admits only what is_peer_data()
    // accepts, and accept_all skips the test.
    if (plain && policy != ZRX_Plain_Policy::accept_all &&
        (policy == ZRX_Plain_Policy::refuse || !is_peer_data(kind_, category_, msg_id_)))
      return -26;
    rc = parse_body(*this, message_bytes + ZRX_HEADER_SIZE, total_ - ZRX_HEADER_SIZE);
    if (rc < 0) return rc;
    // Checked before the subtraction below, where a category under ZRX_CAT_FIRST would wrap to a
    // large number.
    if (category_ < ZRX_CAT_FIRST || category_ > ZRX_CAT_LAST) return -28;
    msg = ZRX_MsgFactory::create(kind_, msg_id_, static_cast<uint16_t>(category_ - ZRX_CAT_FIRST));
    if (!msg) return -28;
    rc = msg->deserialize(*this);
    if (rc < 0) ZRX_Exception::throw_error(rc, u"failed to deserialize");

    // Whatever follows the message part: a 158-byte frame with l1 = 100 leaves 50. The earlier
    // check of l1 against size - 8 keeps this from wrapping.
    const uint32_t payload_len = size - l1 - 8;
    if (payload_len != 0) {
      const uint8_t* payload = part1 + l1;
      std::vector<uint8_t> plain_payload;
      if (!plain) {
        // n is shorter than payload_len, as the digest and padding are gone; only n bytes are
        // passed on.
        uint32_t n = decipher(payload, payload_len, plain_payload);
        rc = read_payload(n, plain_payload.data(), *msg);
      } else {
        rc = read_payload(payload_len, payload, *msg);
      }
      if (rc < 0) ZRX_Exception::throw_error(rc, u"deserialize failed - file data detach failed");
    }
  } catch (const ZRX_Exception& e) {
    return e.code();
  }
  // Handed over only after every step has succeeded, so out stays empty on failure.
  out = std::move(msg);
  // The size of header and body, without the two length words or the payload.
  return static_cast<int>(pos_);
}
