/*
 * Converts datagram headers and the commands packed behind them between big-endian bytes and plain
 * structs. After the datagram header is parsed, CommandReader::next() steps through the commands
 * and checks each length against the fixed-size table before read_body touches any field. The
 * writers lay out the same fields at the same offsets. They do not check the room in the output
 * buffer, so the caller has to provide enough.
 */
#include "zrx/RudpWire.h"

namespace zrx_rudp {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned 32 bits before the shift; left as int, a top byte of 0x80 or
// more shifted by 24 would run into the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Fixed sizes by command number; index 0 and numbers above 10 are unknown.
constexpr uint8_t kFixedSize[] = {0, 20, 44, 44, 12, 12, 12, 16, 32, 20, 24};

// Does no length check of its own: next() calls it only once the command is known to hold its
// fixed size, such as 44 bytes for a 12-byte header and the 32 bytes read for a connect.
void read_body(const uint8_t* b, CommandView* c) {
  switch (c->command) {
    case kAcknowledge:
      c->ack_seq = get32(b);
      c->ack_sent_time = get32(b + 4);
      break;
    case kConnect:
    case kVerifyConnect:
      c->connect.outgoing_peer_id = get16(b);
      c->connect.mtu = get16(b + 2);
      c->connect.window_size = get32(b + 4);
      c->connect.channel_count = get32(b + 8);
      c->connect.incoming_bandwidth = get32(b + 12);
      c->connect.outgoing_bandwidth = get32(b + 16);
      c->connect.throttle_interval = get32(b + 20);
      c->connect.throttle_acceleration = get32(b + 24);
      c->connect.throttle_deceleration = get32(b + 28);
      break;
    case kSendUnreliable:
      c->unreliable_seq = get32(b);
      break;
    case kSendFragment:
      c->start_seq = get32(b);
      c->fragment_count = get32(b + 4);
      c->fragment_number = get32(b + 8);
      c->total_length = get32(b + 12);
      c->fragment_offset = get32(b + 16);
      break;
    case kBandwidthLimit:
      c->values[0] = get32(b);
      c->values[1] = get32(b + 4);
      break;
    case kThrottleConfigure:
      c->values[0] = get32(b);
      c->values[1] = get32(b + 4);
      c->values[2] = get32(b + 8);
      break;
    default:
      break;
  }
}

}  // namespace

size_t command_fixed_size(uint8_t command) { return command < sizeof kFixedSize ? kFixedSize[command] : 0; }

bool read_datagram_header(const uint8_t* bytes, size_t size, DatagramHeader* out) {
  if (size < kDatagramHeaderSize) return false;
  out->peer_id = get16(bytes);
  out->flags = bytes[2];
  out->command_count = bytes[3];
  out->sent_time = get32(bytes + 4);
  out->challenge = get32(bytes + 8);
  return true;
}

void write_datagram_header(const DatagramHeader& h, uint8_t* out) {
  put16(out, h.peer_id);
  out[2] = h.flags;
  out[3] = h.command_count;
  put32(out + 4, h.sent_time);
  put32(out + 8, h.challenge);
}

// Returns false both at the end and on a broken length. In the second case p_ stays where it is,
// so further calls fail as well.
bool CommandReader::next(CommandView* out) {
  while (remaining_ > 0 && left_ >= kCommandHeaderSize) {
    --remaining_;
    const uint32_t length = get32(p_ + 4);
    // A length below the header's own size could never move the reader on.
    if (length < kCommandHeaderSize || length > left_) return false;
    // The reader moves past the command before judging it, so an unknown or too short one is
    // skipped and the next is still found. Skipped commands use up the count too.
    const uint8_t* command = p_;
    p_ += length;
    left_ -= length;
    const size_t fixed = command_fixed_size(command[0]);
    // A command that carries data needs at least one byte of it: with a fixed size of 32, a length
    // of 33 passes and 32 is skipped.
    const size_t need = fixed + (command_has_data(command[0]) ? 1 : 0);
    if (fixed == 0 || length < need) {
      ++skipped_;
      continue;
    }
    *out = CommandView{};
    out->command = command[0];
    out->channel = command[1];
    out->flags = command[2];
    out->length = length;
    out->reliable_seq = get32(command + 8);
    read_body(command + kCommandHeaderSize, out);
    if (command_has_data(out->command)) {
      // Points into the datagram itself, so the view lasts only as long as those bytes do.
      out->data = command + fixed;
      out->data_length = static_cast<uint32_t>(length - fixed);
    }
    return true;
  }
  return false;
}

size_t write_command_header(uint8_t* out, uint8_t command, uint8_t channel, uint8_t flags, uint32_t length,
                            uint32_t reliable_seq) {
  out[0] = command;
  out[1] = channel;
  out[2] = flags;
  out[3] = 0;
  put32(out + 4, length);
  put32(out + 8, reliable_seq);
  return kCommandHeaderSize;
}

size_t write_acknowledge(uint8_t* out, uint8_t channel, uint32_t acked_seq, uint32_t acked_sent_time) {
  // The acknowledged number travels in the body. The header's own reliable_seq and flags stay 0,
  // so an acknowledgement does not ask for another.
  write_command_header(out, kAcknowledge, channel, 0, 20, 0);
  put32(out + 12, acked_seq);
  put32(out + 16, acked_sent_time);
  return 20;
}

size_t write_connect(uint8_t* out, uint8_t command, uint32_t reliable_seq, const ConnectBody& b) {
  write_command_header(out, command, kSystemChannel, kFlagAcknowledge, 44, reliable_seq);
  uint8_t* p = out + kCommandHeaderSize;
  put16(p, b.outgoing_peer_id);
  put16(p + 2, b.mtu);
  put32(p + 4, b.window_size);
  put32(p + 8, b.channel_count);
  put32(p + 12, b.incoming_bandwidth);
  put32(p + 16, b.outgoing_bandwidth);
  put32(p + 20, b.throttle_interval);
  put32(p + 24, b.throttle_acceleration);
  put32(p + 28, b.throttle_deceleration);
  return 44;
}

size_t write_fragment(uint8_t* out, uint32_t reliable_seq, uint32_t start_seq, uint32_t count, uint32_t number,
                      uint32_t total, uint32_t offset, uint32_t fragment_length) {
  // The length field counts the data but the return value does not: with 100 data bytes the field
  // says 132 and the result is 32, the offset where the caller puts the data.
  write_command_header(out, kSendFragment, 0, kFlagAcknowledge, 32 + fragment_length, reliable_seq);
  uint8_t* p = out + kCommandHeaderSize;
  put32(p, start_seq);
  put32(p + 4, count);
  put32(p + 8, number);
  put32(p + 12, total);
  put32(p + 16, offset);
  return 32;
}

}  // namespace zrx_rudp
