// The reliable-UDP datagram format: a 12-byte datagram header followed by commands, each a
// 12-byte command header, a fixed body and (for the data commands) the data. Every field is
// big-endian. Reading and writing only; no sockets, so the reader can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrx_rudp {

constexpr size_t kDatagramHeaderSize = 12;
constexpr size_t kCommandHeaderSize = 12;
constexpr uint16_t kNoPeer = 0xFFFF;
constexpr uint8_t kSystemChannel = 0xFF;
constexpr uint8_t kFlagAcknowledge = 1;

enum Command : uint8_t {
  kAcknowledge = 1,
  kConnect = 2,
  kVerifyConnect = 3,
  kDisconnect = 4,
  kPing = 5,
  kSendReliable = 6,
  kSendUnreliable = 7,
  kSendFragment = 8,
  kBandwidthLimit = 9,
  kThrottleConfigure = 10,
};

// Header and body of a command, without its data; 0 for an unknown number.
size_t command_fixed_size(uint8_t command);
// SEND_RELIABLE, SEND_UNRELIABLE and SEND_FRAGMENT carry data after the fixed part.
inline bool command_has_data(uint8_t command) {
  return command == kSendReliable || command == kSendUnreliable || command == kSendFragment;
}

struct DatagramHeader {
  uint16_t peer_id = kNoPeer;  // the receiver's index
  uint8_t flags = 0;
  uint8_t command_count = 0;
  uint32_t sent_time = 0;  // the sender's service time
  uint32_t challenge = 0;
};

// The body of CONNECT and VERIFY_CONNECT.
struct ConnectBody {
  uint16_t outgoing_peer_id = 0;
  uint16_t mtu = 0;
  uint32_t window_size = 0;
  uint32_t channel_count = 0;
  uint32_t incoming_bandwidth = 0;
  uint32_t outgoing_bandwidth = 0;
  uint32_t throttle_interval = 0;
  uint32_t throttle_acceleration = 0;
  uint32_t throttle_deceleration = 0;
};

// One command as read: the header fields, the numbers of its body (by command) and its data.
struct CommandView {
  uint8_t command = 0;
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint32_t length = 0;  // header, body and data
  uint32_t reliable_seq = 0;
  // ACKNOWLEDGE: received reliable sequence number and sent time.
  uint32_t ack_seq = 0;
  uint32_t ack_sent_time = 0;
  ConnectBody connect;          // CONNECT, VERIFY_CONNECT
  uint32_t unreliable_seq = 0;  // SEND_UNRELIABLE
  // SEND_FRAGMENT
  uint32_t start_seq = 0;
  uint32_t fragment_count = 0;
  uint32_t fragment_number = 0;
  uint32_t total_length = 0;
  uint32_t fragment_offset = 0;
  // BANDWIDTH_LIMIT: incoming, outgoing; THROTTLE_CONFIGURE: interval, acceleration, deceleration.
  uint32_t values[3] = {};
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
};

bool read_datagram_header(const uint8_t* bytes, size_t size, DatagramHeader* out);
void write_datagram_header(const DatagramHeader& header, uint8_t* out);

// Walks the commands after a datagram header. next() stops (false) at the end of the datagram,
// after command_count commands, or where fewer than 12 bytes or fewer than the announced length
// remain; a command shorter than its fixed size (data commands: than fixed size + 1), or with an
// unknown number, is passed over (skipped() counts them).
class CommandReader {
 public:
  CommandReader(const uint8_t* bytes, size_t size, uint8_t command_count)
      : p_(bytes), left_(size), remaining_(command_count) {}
  bool next(CommandView* out);
  int skipped() const { return skipped_; }

 private:
  const uint8_t* p_;
  size_t left_;
  int remaining_;
  int skipped_ = 0;
};

// Writers of the fixed part of each command into out (at least command_fixed_size bytes);
// each returns the bytes written. length counts the data that will follow.
size_t write_command_header(uint8_t* out, uint8_t command, uint8_t channel, uint8_t flags, uint32_t length,
                            uint32_t reliable_seq);
size_t write_acknowledge(uint8_t* out, uint8_t channel, uint32_t acked_seq, uint32_t acked_sent_time);
size_t write_connect(uint8_t* out, uint8_t command, uint32_t reliable_seq, const ConnectBody& body);
size_t write_fragment(uint8_t* out, uint32_t reliable_seq, uint32_t start_seq, uint32_t count, uint32_t number,
                      uint32_t total, uint32_t offset, uint32_t fragment_length);

}  // namespace zrx_rudp
