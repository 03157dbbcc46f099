// The reliable-UDP engine: one connected UDP socket becomes one ordered, acknowledged,
// fragmenting link between exactly two ends (a connect handshake with a random challenge,
// reliable commands retransmitted on an adaptive round-trip estimate, unreliable commands thinned
// by a throttle, fragments cut to the MTU, a flight window, keep-alive pings, and a drop after
// 20 s without acknowledgement). The datagram format is in zrx/RudpWire.h.
//
// No locks: a host must never be used by two threads at once. Time comes from the host's clock
// (milliseconds, 32 bits, wrapping), which tests replace.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "zrx/RudpWire.h"

enum RudpPeerState : int {
  RUDP_PEER_DISCONNECTED = 0,
  RUDP_PEER_CONNECTING = 1,
  RUDP_PEER_ACKNOWLEDGING_CONNECT = 2,
  RUDP_PEER_CONNECTED = 3,
  RUDP_PEER_DISCONNECTING = 4,
  RUDP_PEER_ACKNOWLEDGING_DISCONNECT = 5,
  RUDP_PEER_ZOMBIE = 6,
};

enum RudpEventType : int {
  RUDP_EVENT_NONE = 0,
  RUDP_EVENT_CONNECT = 1,
  RUDP_EVENT_DISCONNECT = 2,
  RUDP_EVENT_RECEIVE = 3
};

constexpr uint32_t RUDP_PACKET_FLAG_RELIABLE = 1;
constexpr uint32_t RUDP_MTU = 1400;
constexpr uint32_t RUDP_BANDWIDTH = 66666;
constexpr uint32_t RUDP_SILENCE_MS = 20000;
// Once the peer has answered, no time-out of a command is longer than this: a live peer is asked
// eight times within the silence period. On a link that loses a tenth of the datagrams each way
// a command and its answer fail together about one time in five; four tries (a quarter of the
// period) still let a live link drop about once in 700 whole-window losses, eight once in 10^5.
constexpr uint32_t RUDP_REPEAT_BOUND_MS = RUDP_SILENCE_MS / 8;
constexpr uint32_t RUDP_PING_INTERVAL_MS = 500;
constexpr uint32_t RUDP_RECEIVE_BUFFER = 4096;  // the longest datagram taken
constexpr int RUDP_BATCH = 64;
// Received messages: with UDP_GRO a run of equal datagrams that came as one (a segmented send,
// kept whole through the path) arrives as one message of up to 64 KiB, its datagrams' length in
// a control message, and is cut apart here. Far cheaper for every hop than 40-odd datagrams.
constexpr int RUDP_RECEIVE_SLOTS = 16;
constexpr size_t RUDP_RECEIVE_SLOT = 65536;
// Bounds on what the far end can make us hold: one packet, the sequence numbers ahead of the
// next expected one, and the bytes waiting in the incoming queues. Commands beyond them are
// dropped unacknowledged, so the sender repeats them once there is room.
constexpr uint32_t RUDP_MAX_PACKET = 1u << 20;
constexpr uint32_t RUDP_SEQUENCE_WINDOW = 4096;
constexpr uint32_t RUDP_MAX_INCOMING_BYTES = 4u << 20;

// An allocator whose resize leaves new bytes uninitialised: packet bytes are always written
// whole before they are read (a fragmented packet is delivered only once its fragments are
// proven to tile it), so zeroing them first is wasted work on every packet.
template <typename T>
struct RudpUninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = RudpUninitAllocator<U>;
  };
  RudpUninitAllocator() = default;
  template <typename U>
  RudpUninitAllocator(const RudpUninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RudpBytes = std::vector<uint8_t, RudpUninitAllocator<uint8_t>>;

// Bytes and flags of one packet. Shared: every fragment command of a packet and the event that
// delivers it hold the same bytes.
struct RudpPacket {
  uint32_t flags = 0;
  RudpBytes data;
};
using RudpPacketPtr = std::shared_ptr<RudpPacket>;
// A packet holding a copy of data, or length zero bytes when data is null.
RudpPacketPtr rudp_packet_create(const void* data, size_t length, uint32_t flags);

using RudpClock = std::function<uint32_t()>;
// Milliseconds of the monotonic clock, truncated to 32 bits.
uint32_t rudp_time_now();
// Comparison within the 86400000 ms wrap window.
bool rudp_time_less(uint32_t a, uint32_t b);
uint32_t rudp_time_difference(uint32_t a, uint32_t b);

struct RudpOutgoingCommand {
  uint8_t command = 0;
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint32_t reliable_seq = 0;
  uint32_t unreliable_seq = 0;
  uint32_t sent_time = 0;
  uint32_t rto = 0;  // retransmission time-out; 0 until first sent
  uint32_t rto_limit = 0;
  uint32_t send_attempts = 0;
  uint32_t acks_past = 0;    // commands sent after this one acknowledged while it was not
  uint32_t send_serial = 0;  // the peer's count of reliable sends when this one last went
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;
  uint8_t head[44] = {};  // the fixed part as it goes on the wire
  uint8_t head_length = 0;
  RudpPacketPtr packet;
};

struct RudpIncomingCommand {
  uint8_t command = 0;
  uint32_t reliable_seq = 0;  // for a fragmented packet: its start sequence number
  uint32_t unreliable_seq = 0;
  uint32_t fragment_count = 0;
  uint32_t fragments_remaining = 0;
  // Bytes of every fragment but the last; each fragment n must lie at n * fragment_stride, so
  // the fragments, once all have arrived, cover every byte of the packet exactly once.
  uint32_t fragment_stride = 0;
  std::vector<uint32_t> fragments;  // one bit per fragment received
  RudpPacketPtr packet;
};

struct RudpChannel {
  uint32_t outgoing_reliable_seq = 0;
  uint32_t outgoing_unreliable_seq = 0;
  uint32_t incoming_reliable_seq = 0;
  uint32_t incoming_unreliable_seq = 0;
  std::list<RudpIncomingCommand> incoming_reliable;  // by sequence number
  std::list<RudpIncomingCommand> incoming_unreliable;
};

struct RudpAcknowledgement {
  uint8_t command = 0;
  uint8_t channel = 0;
  uint32_t reliable_seq = 0;
  uint32_t sent_time = 0;
};

struct RudpHost;

struct RudpPeer {
  RudpHost* host = nullptr;
  uint16_t index = 0;
  uint16_t outgoing_peer_id = zrx_rudp::kNoPeer;
  uint32_t challenge = 0;
  sockaddr_in address{};
  int state = RUDP_PEER_DISCONNECTED;
  std::vector<RudpChannel> channels;
  uint32_t incoming_bandwidth = 0, outgoing_bandwidth = 0;
  uint32_t window_size = 32768;
  // The window in use grows from window_size as acknowledgements show the link carries more
  // (slow start, then one MTU per window), and halves on a loss, never below window_size: the
  // window agreed from the declared bandwidth alone holds a fast link to a few packets per
  // round trip.
  uint32_t congestion_window = 0;     // 0 until the first acknowledged data
  uint32_t slow_start_threshold = 0;  // 0: no loss seen yet
  uint32_t send_serial = 0;           // reliable sends so far
  uint32_t window_cut_serial = 0;     // the send count when the window was last halved
  bool window_cut = false;
  // The last cut, undone when the command taken as lost proves to have arrived (its first
  // sending is acknowledged): a time-out while a process was not scheduled, or a reordering.
  uint32_t cut_seq = 0;  // the command whose repeat made it (channel 0)
  uint32_t window_before_cut = 0, threshold_before_cut = 0;
  bool window_limited = false;  // the last send stopped at the window with data waiting
  // After a time-out only the oldest command goes again; the flight sent before it (up to
  // send serial recovery_serial) waits for the first answer: one to a sending from before the
  // time-out means the far end was only late (the cut is undone, nothing more is repeated), one
  // to the repeat means the flight was lost (it is all repeated). RFC 5682 asks the same.
  bool timeout_recovery = false;
  bool timeout_repeat_waiting = false;  // the repeat goes even when the flight fills the window
  uint32_t recovery_serial = 0;
  uint32_t recovery_window = 0, recovery_threshold = 0;  // as they were before the time-out
  uint32_t last_receive_time = 0, next_timeout = 0, last_send_time = 0;
  uint32_t round_trip_time = 5000, round_trip_variance = 0;
  uint32_t lowest_round_trip_time = 5000, highest_round_trip_variance = 0;
  uint32_t last_round_trip_time = 5000, last_round_trip_variance = 0;
  uint32_t packet_throttle = 32, packet_throttle_limit = 32, packet_throttle_counter = 0;
  uint32_t packet_throttle_epoch = 0, packet_throttle_acceleration = 2, packet_throttle_deceleration = 2;
  uint32_t packet_throttle_interval = 5000;
  uint32_t mtu = RUDP_MTU;
  uint32_t reliable_data_in_transit = 0;
  uint32_t outgoing_reliable_seq = 0;  // system channel
  uint32_t incoming_bytes = 0;         // held in the incoming queues
  bool connect_pending = false;        // a connect event not yet handed out
  std::deque<RudpAcknowledgement> acknowledgements;
  std::list<RudpOutgoingCommand> sent_reliable, sent_unreliable, outgoing_reliable, outgoing_unreliable;
};

struct RudpEvent {
  int type = RUDP_EVENT_NONE;
  RudpPeer* peer = nullptr;
  uint8_t channel_id = 0;
  RudpPacketPtr packet;
};

// A host and its receive area are mapped from the system directly and unmapped with it: over a
// megabyte per link, which in a process with many threads (each link's own among them) would
// otherwise be carved from a different allocator arena each time and left there, fragmented,
// after the link's end.
struct RudpHost {
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;
  int socket = -1;
  sockaddr_in remote{};  // the source of every datagram received on the connected socket
  uint32_t incoming_bandwidth = RUDP_BANDWIDTH, outgoing_bandwidth = RUDP_BANDWIDTH;
  uint32_t mtu = RUDP_MTU;
  RudpPeer peer;  // the one peer (index 0)
  RudpClock clock;
  uint32_t service_time = 0;
  // Datagrams are assembled into a batch and leave together, one system call for up to
  // RUDP_BATCH of them; received ones are read in batches the same way.
  struct Datagram {
    uint8_t header[zrx_rudp::kDatagramHeaderSize] = {};
    uint8_t ack_heads[32][20] = {};
    iovec iov[65] = {};
    size_t iov_count = 0;
  };
  Datagram batch[RUDP_BATCH];
  int batch_count = 0;  // datagrams complete in the batch
  bool gso = true;      // runs of equal datagrams go as one segmentation-offload send
  iovec gso_iov[RUDP_BATCH * 65] = {};
  int command_count = 0;
  int buffer_count = 0;
  size_t packet_size = 0;
  uint8_t* receive_area = nullptr;  // RUDP_RECEIVE_SLOTS of RUDP_RECEIVE_SLOT bytes, mapped
  size_t received_lengths[RUDP_RECEIVE_SLOTS] = {};
  size_t received_segments[RUDP_RECEIVE_SLOTS] = {};  // datagram length in the message; 0: one datagram
  int received_count = 0, received_next = 0;          // messages read, and the one being handed on
  size_t received_offset = 0;                         // bytes of that message handed on so far
  // Datagrams passed over (too long, too short, wrong peer or challenge): for tests and logs.
  uint32_t dropped_datagrams = 0;
  // How the link has fared, for tests, logs and benches; kept across peer resets.
  struct Counters {
    uint32_t timeouts = 0;      // commands repeated because their time-out passed
    uint32_t fast_repeats = 0;  // commands repeated because later ones were acknowledged
    uint32_t window_cuts = 0;   // flight window halvings
    uint32_t cuts_undone = 0;   // halvings a late acknowledgement proved needless
    uint32_t send_refused = 0;  // datagrams the kernel refused (full buffer, no route)
  } counters;
};

// A host on socket (taken over) or, for socket -1, on a new UDP socket bound to address (any
// address when null); clock null means rudp_time_now. Null on failure.
RudpHost* rudp_host_create(const sockaddr_in* address, int socket, RudpClock clock = nullptr);
// Connects the socket's far end first when remote is given (sends and receives carry no address).
int rudp_host_connect_socket(RudpHost* host, const sockaddr_in& remote);
RudpPeer* rudp_host_connect(RudpHost* host, const sockaddr_in& address);
// 1 with an event, 2 when the peer was dropped for silence (event disconnect), 0 when the
// time-out passed without one, -1 on a socket error.
int rudp_host_service(RudpHost* host, RudpEvent* event, uint32_t timeout_ms);
// The bytes of reliable data the peer may have in flight now.
uint32_t rudp_peer_flight_window(const RudpPeer* peer);
// Sends what is queued without taking any event: a service call that finds an event waiting
// returns it before sending, so a writer flushes here. 0, or -1 on a socket error.
int rudp_host_flush(RudpHost* host);
// Queues packet on channel 0; -1 unless the peer is connecting or connected, or for a packet
// over RUDP_MAX_PACKET.
int rudp_peer_send(RudpPeer* peer, const RudpPacketPtr& packet);
// Asks the far end to end the link: an acknowledged disconnect goes at once and is repeated by
// the service like any reliable command; the service's disconnect event follows its
// acknowledgement. A peer not (yet) connected is disconnected at once.
void rudp_peer_disconnect(RudpPeer* peer);
// One unacknowledged disconnect, then the peer is reset.
void rudp_peer_disconnect_now(RudpPeer* peer);
// The bytes of one unacknowledged disconnect datagram for a connected peer, for a process that
// must tell the far end without using the host (at exit, while other threads may hold it):
// kRudpFarewellSize written to out, or 0 when the peer is not connected or out is too small.
constexpr size_t kRudpFarewellSize = zrx_rudp::kDatagramHeaderSize + zrx_rudp::kCommandHeaderSize;
size_t rudp_peer_farewell(const RudpPeer* peer, uint8_t* out, size_t size);
void rudp_peer_reset(RudpPeer* peer);
void rudp_host_destroy(RudpHost* host);

// One received datagram, as the service hands it on (exposed for tests and the fuzz target);
// an event may result (1), else 0.
int rudp_host_handle_datagram(RudpHost* host, const uint8_t* bytes, size_t length, RudpEvent* event);
