#include <fcntl.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "zrx/Rudp.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZRX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRX_LEAK_CHECKED 1
#endif
#endif
#ifndef ZRX_LEAK_CHECKED
#define ZRX_LEAK_CHECKED 0
#endif
#if ZRX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

using namespace zrx_rudp;

namespace {

constexpr uint32_t kTimeOverflow = 86400000;
constexpr int kMaxCommands = 32;
constexpr int kMaxBuffers = 65;
constexpr uint32_t kMinMtu = 576, kMaxMtu = 4096;
constexpr uint32_t kMinWindow = 4096, kMaxWindow = 32768;
constexpr uint32_t kWindowScale = 32768;
constexpr uint32_t kThrottleScale = 32;
// Largest flight window: inside what the far end holds (RUDP_MAX_INCOMING_BYTES, and
// RUDP_SEQUENCE_WINDOW fragments ahead). The round trip includes the time either process waits
// to be scheduled, milliseconds on a busy machine, so a fast link needs megabytes in flight.
constexpr uint32_t kMaxFlightWindow = 3u << 20;
// Room in each socket for a whole flight while its process is not running.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kReceiveAreaSize = RUDP_RECEIVE_SLOTS * RUDP_RECEIVE_SLOT;
// A command is taken as lost, without waiting for its time-out, once this many commands sent
// after it are acknowledged (a datagram displaced by fewer is only reordered).
constexpr uint32_t kLossAfterAcks = 3;
// Largest run of datagrams given to one segmentation-offload send (the kernel's bound is 64 KiB).
constexpr size_t kMaxGsoBytes = 60000;

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

// The connect challenge: from the system's cryptographic source, so an off-path sender cannot
// guess it.
uint32_t random_challenge() {
  uint32_t v = 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(&v);
  size_t done = 0;
  while (done < sizeof v) {
    const ssize_t n = getrandom(p + done, sizeof v - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  return v;
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint32_t window_of(uint32_t bandwidth) { return bandwidth == 0 ? kMaxWindow : (bandwidth / kWindowScale) * 4096; }

RudpChannel* channel_of(RudpPeer* peer, uint8_t id) {
  return id < peer->channels.size() ? &peer->channels[id] : nullptr;
}

// ---- queueing outgoing commands --------------------------------------------------------------

void queue_outgoing(RudpPeer* peer, RudpOutgoingCommand&& cmd) {
  if (cmd.channel == kSystemChannel) {
    cmd.reliable_seq = ++peer->outgoing_reliable_seq;
    cmd.unreliable_seq = 0;
  } else {
    RudpChannel& ch = peer->channels[cmd.channel];
    if (cmd.flags & kFlagAcknowledge) {
      cmd.reliable_seq = ++ch.outgoing_reliable_seq;
      cmd.unreliable_seq = 0;
    } else {
      cmd.reliable_seq = ch.outgoing_reliable_seq;
      cmd.unreliable_seq = ++ch.outgoing_unreliable_seq;
    }
  }
  // The sequence numbers go into the head now that they are known.
  const uint8_t c = cmd.command;
  const uint32_t seq = cmd.reliable_seq;
  cmd.head[8] = static_cast<uint8_t>(seq >> 24);
  cmd.head[9] = static_cast<uint8_t>(seq >> 16);
  cmd.head[10] = static_cast<uint8_t>(seq >> 8);
  cmd.head[11] = static_cast<uint8_t>(seq);
  if (c == kSendUnreliable) {
    const uint32_t u = cmd.unreliable_seq;
    cmd.head[12] = static_cast<uint8_t>(u >> 24);
    cmd.head[13] = static_cast<uint8_t>(u >> 16);
    cmd.head[14] = static_cast<uint8_t>(u >> 8);
    cmd.head[15] = static_cast<uint8_t>(u);
  }
  if (cmd.flags & kFlagAcknowledge)
    peer->outgoing_reliable.push_back(std::move(cmd));
  else
    peer->outgoing_unreliable.push_back(std::move(cmd));
}

RudpOutgoingCommand system_command(uint8_t command, uint8_t flags) {
  RudpOutgoingCommand cmd;
  cmd.command = command;
  cmd.channel = kSystemChannel;
  cmd.flags = flags;
  cmd.head_length = static_cast<uint8_t>(write_command_header(cmd.head, command, kSystemChannel, flags, 12, 0));
  return cmd;
}

RudpOutgoingCommand connect_command(uint8_t command, const ConnectBody& body) {
  RudpOutgoingCommand cmd;
  cmd.command = command;
  cmd.channel = kSystemChannel;
  cmd.flags = kFlagAcknowledge;
  cmd.head_length = static_cast<uint8_t>(write_connect(cmd.head, command, 0, body));
  return cmd;
}

// ---- events ------------------------------------------------------------------------------------

void set_event(RudpEvent* event, int type, RudpPeer* peer) {
  event->type = type;
  event->peer = peer;
  event->channel_id = 0;
  event->packet.reset();
}

// A connect becomes an event now when the caller waits for one, else at the next dispatch.
void notify_connect(RudpPeer* peer, RudpEvent* event) {
  peer->state = RUDP_PEER_CONNECTED;
  if (event && event->type == RUDP_EVENT_NONE)
    set_event(event, RUDP_EVENT_CONNECT, peer);
  else
    peer->connect_pending = true;
}

void notify_disconnect(RudpPeer* peer, RudpEvent* event) {
  if (event) set_event(event, RUDP_EVENT_DISCONNECT, peer);
  rudp_peer_reset(peer);
}

// ---- the incoming side -----------------------------------------------------------------------

// Drops a command from an incoming queue, returning its bytes to the peer's budget.
void forget_incoming(RudpPeer* peer, std::list<RudpIncomingCommand>& queue,
                     std::list<RudpIncomingCommand>::iterator it) {
  if (it->packet) peer->incoming_bytes -= static_cast<uint32_t>(it->packet->data.size());
  queue.erase(it);
}

// Room for `bytes` more in the incoming queues, and a sequence number not too far ahead. The
// next reliable packet in order is always taken (at most one packet over the bound): it is what
// empties the queues, so packets further on that fill them must not keep it out for ever.
bool may_hold(const RudpPeer* peer, const RudpChannel& ch, uint32_t seq, uint32_t bytes, bool reliable) {
  if (reliable && seq == ch.incoming_reliable_seq + 1) return true;
  if (seq > ch.incoming_reliable_seq && seq - ch.incoming_reliable_seq > RUDP_SEQUENCE_WINDOW) return false;
  return peer->incoming_bytes + bytes <= RUDP_MAX_INCOMING_BYTES;
}

// false: dropped for lack of room (no acknowledgement then, so the sender repeats it).
bool queue_incoming(RudpPeer* peer, RudpChannel& ch, const CommandView& c) {
  const bool reliable = c.command == kSendReliable;
  if (!may_hold(peer, ch, c.reliable_seq, c.data_length, reliable)) return false;
  if (!reliable && (c.reliable_seq < ch.incoming_reliable_seq || c.unreliable_seq <= ch.incoming_unreliable_seq))
    return true;
  // Each queue is ordered by its own number; a number already queued is a repeat. Searched from
  // the back: commands come mostly in order, so their place is at or near the end.
  auto& queue = reliable ? ch.incoming_reliable : ch.incoming_unreliable;
  const uint32_t number = reliable ? c.reliable_seq : c.unreliable_seq;
  auto key = [reliable](const RudpIncomingCommand& q) { return reliable ? q.reliable_seq : q.unreliable_seq; };
  auto it = queue.end();
  for (; it != queue.begin() && key(*std::prev(it)) >= number; --it) {
    if (key(*std::prev(it)) == number) return true;
  }
  RudpIncomingCommand in;
  in.command = c.command;
  in.reliable_seq = c.reliable_seq;
  in.unreliable_seq = reliable ? 0 : c.unreliable_seq;
  in.packet = rudp_packet_create(c.data, c.data_length, reliable ? RUDP_PACKET_FLAG_RELIABLE : 0);
  peer->incoming_bytes += c.data_length;
  queue.insert(it, std::move(in));
  return true;
}

// Largest data a fragment can carry (the largest MTU less the fragment command).
constexpr uint32_t kMaxFragmentData = kMaxMtu - 44;

// The stride of the fragment's packet when the fragment lies where an even cut puts it, else
// 0. Fragments of one stride s tile the packet: fragment n < count - 1 is [n*s, (n+1)*s) and
// the last is [(count-1)*s, total) with 1 to s bytes. Checked on every fragment (with the stride
// of the first kept), the count of distinct fragments proves every byte written, so the packet
// needs no zeroing and can never be delivered with a gap.
uint32_t fragment_stride_of(const CommandView& c) {
  const uint32_t count = c.fragment_count, n = c.fragment_number;
  uint32_t stride = c.data_length;
  if (n + 1 == count && count > 1) {
    if (c.fragment_offset % (count - 1) != 0) return 0;
    stride = c.fragment_offset / (count - 1);
  }
  const uint64_t before_last = static_cast<uint64_t>(count - 1) * stride;
  if (stride == 0 || before_last >= c.total_length || c.total_length - before_last > stride) return 0;
  const uint64_t offset = static_cast<uint64_t>(n) * stride;
  const uint64_t length = n + 1 == count ? c.total_length - before_last : stride;
  return offset == c.fragment_offset && length == c.data_length ? stride : 0;
}

bool handle_fragment(RudpPeer* peer, RudpChannel& ch, const CommandView& c) {
  const uint32_t total = c.total_length, count = c.fragment_count;
  // Count against length and both against the bounds, before anything is allocated: each
  // fragment carries at least one byte and at most what the largest MTU leaves.
  if (total == 0 || total > RUDP_MAX_PACKET || count == 0 || count > total ||
      static_cast<uint64_t>(count) * kMaxFragmentData < total)
    return false;
  if (c.fragment_number >= count || c.fragment_offset >= total || c.data_length > total - c.fragment_offset)
    return false;
  const uint32_t stride = fragment_stride_of(c);
  if (stride == 0) return false;
  if (c.start_seq <= ch.incoming_reliable_seq) return true;  // old: delivered already
  // The first queued at or after start_seq, searched from the back: fragments come mostly in
  // order, for the newest packet, while the queue may hold a hundred packets the reader has
  // not taken yet.
  auto it = ch.incoming_reliable.end();
  while (it != ch.incoming_reliable.begin() && std::prev(it)->reliable_seq >= c.start_seq) --it;
  RudpIncomingCommand* in = nullptr;
  if (it != ch.incoming_reliable.end() && it->reliable_seq == c.start_seq) {
    in = &*it;
    if (in->command != kSendFragment || in->packet->data.size() != total || in->fragment_count != count ||
        in->fragment_stride != stride)
      return false;
  } else {
    if (!may_hold(peer, ch, c.start_seq, total, true)) return false;
    RudpIncomingCommand fresh;
    fresh.command = kSendFragment;
    fresh.reliable_seq = c.start_seq;
    fresh.fragment_count = count;
    fresh.fragments_remaining = count;
    fresh.fragment_stride = stride;
    fresh.fragments.assign((count + 31) / 32, 0);
    fresh.packet = std::make_shared<RudpPacket>();
    fresh.packet->flags = RUDP_PACKET_FLAG_RELIABLE;
    fresh.packet->data.resize(total);  // uninitialised: the fragments write every byte
    peer->incoming_bytes += total;
    in = &*ch.incoming_reliable.insert(it, std::move(fresh));
  }
  uint32_t& word = in->fragments[c.fragment_number / 32];
  const uint32_t bit = 1u << (c.fragment_number % 32);
  if (!(word & bit)) {
    word |= bit;
    --in->fragments_remaining;
    std::memcpy(in->packet->data.data() + c.fragment_offset, c.data, c.data_length);
  }
  return true;
}

void adopt_bandwidth_window(RudpPeer* peer) {
  const RudpHost* host = peer->host;
  if (peer->incoming_bandwidth == 0 && host->outgoing_bandwidth == 0)
    peer->window_size = kMaxWindow;
  else
    peer->window_size = clamp_u32((std::min(peer->incoming_bandwidth, host->outgoing_bandwidth) / kWindowScale) * 4096,
                                  kMinWindow, kMaxWindow);
}

void throttle(RudpPeer* peer, uint32_t rtt) {
  if (peer->last_round_trip_time <= peer->last_round_trip_variance) {
    peer->packet_throttle = peer->packet_throttle_limit;
  } else if (rtt < peer->last_round_trip_time) {
    peer->packet_throttle =
        std::min(peer->packet_throttle + peer->packet_throttle_acceleration, peer->packet_throttle_limit);
  } else if (rtt > peer->last_round_trip_time + 2 * peer->last_round_trip_variance) {
    peer->packet_throttle = peer->packet_throttle > peer->packet_throttle_deceleration
                                ? peer->packet_throttle - peer->packet_throttle_deceleration
                                : 0;
  }
}

// Acknowledged data widens the window, but only while the window is what holds the sender
// back, so a link that carries little does not earn a burst.
void grow_window(RudpPeer* peer, uint32_t acked) {
  if (!peer->window_limited) return;
  uint32_t w = std::max(peer->congestion_window, peer->window_size);
  if (peer->slow_start_threshold == 0 || w < peer->slow_start_threshold)
    w += acked;
  else
    w += std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(peer->mtu) * acked / w));
  peer->congestion_window = std::min(w, kMaxFlightWindow);
}

// A loss halves the window once per flight: only a command sent after the last cut cuts again.
void shrink_window(RudpPeer* peer, const RudpOutgoingCommand& lost) {
  if (peer->window_cut && static_cast<int32_t>(lost.send_serial - peer->window_cut_serial) <= 0) return;
  const uint32_t w = std::max(peer->congestion_window, peer->window_size);
  peer->cut_seq = lost.reliable_seq;
  peer->window_before_cut = w;
  peer->threshold_before_cut = peer->slow_start_threshold;
  peer->slow_start_threshold = std::max(w / 2, peer->window_size);
  peer->congestion_window = peer->slow_start_threshold;
  peer->window_cut = true;
  peer->window_cut_serial = peer->send_serial;
  ++peer->host->counters.window_cuts;
}

// Takes a sent command back into the outgoing queue to be repeated. Repeats go in sequence
// order ahead of the commands not yet sent, so a command that the far end keeps refusing cannot
// hold an earlier one, which it is waiting for, behind it.
std::list<RudpOutgoingCommand>::iterator requeue(RudpPeer* peer, std::list<RudpOutgoingCommand>::iterator it) {
  if (it->packet) {
    peer->reliable_data_in_transit -= it->fragment_length;
    shrink_window(peer, *it);
  }
  auto at = peer->outgoing_reliable.begin();
  while (at != peer->outgoing_reliable.end() && at->send_attempts > 0 &&
         !(at->channel == it->channel && it->reliable_seq < at->reliable_seq))
    ++at;
  auto next = std::next(it);
  peer->outgoing_reliable.splice(at, peer->sent_reliable, it);
  return next;
}

bool serial_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The time-out watches the oldest command in flight, or during a recovery the oldest sent after
// the time-out (the list is in sending order, so those are at its end).
void update_next_timeout(RudpPeer* peer) {
  auto first = peer->sent_reliable.begin();
  if (peer->timeout_recovery) {
    auto it = peer->sent_reliable.end();
    while (it != peer->sent_reliable.begin() && serial_after(std::prev(it)->send_serial, peer->recovery_serial)) --it;
    first = it;
  }
  if (first != peer->sent_reliable.end()) peer->next_timeout = first->sent_time + first->rto;
}

// The first answer after a time-out: to a sending from before it (late, not lost: the window is
// as it was), or to one after it (the flight before the time-out is lost and goes again).
void settle_recovery(RudpPeer* peer, bool answered_after_timeout) {
  peer->timeout_recovery = false;
  if (!answered_after_timeout) {
    if (peer->recovery_window > rudp_peer_flight_window(peer)) {
      peer->congestion_window = peer->recovery_window;
      peer->slow_start_threshold = peer->recovery_threshold;
      ++peer->host->counters.cuts_undone;
    }
    peer->window_before_cut = 0;  // undone here, not again by the late answer of the repeat
    return;
  }
  for (auto it = peer->sent_reliable.begin();
       it != peer->sent_reliable.end() && !serial_after(it->send_serial, peer->recovery_serial);)
    it = requeue(peer, it);
}

// An acknowledgement of an earlier sending of a repeated command: the repeat was needless,
// and so was the cut it made (RFC 3522 detects a needless repeat the same way, by the time the
// answered sending left). Only the command that made the cut undoes it, once.
void undo_needless_cut(RudpPeer* peer, const RudpOutgoingCommand& cmd, uint32_t ack_sent_time) {
  if (cmd.send_attempts < 2 || !rudp_time_less(ack_sent_time, cmd.sent_time)) return;
  if (peer->window_before_cut == 0 || cmd.channel != 0 || cmd.reliable_seq != peer->cut_seq) return;
  peer->congestion_window = std::max(peer->congestion_window, peer->window_before_cut);
  peer->slow_start_threshold = peer->threshold_before_cut;
  peer->window_before_cut = 0;
  ++peer->host->counters.cuts_undone;
}

void handle_acknowledge(RudpPeer* peer, const CommandView& c, RudpEvent* event) {
  RudpHost* host = peer->host;
  const uint32_t now = host->service_time;
  if (rudp_time_less(now, c.ack_sent_time)) return;
  peer->last_receive_time = now;
  const uint32_t rtt = rudp_time_difference(now, c.ack_sent_time);
  throttle(peer, rtt);
  peer->round_trip_variance -= peer->round_trip_variance / 4;
  if (rtt < peer->round_trip_time) {
    peer->round_trip_time -= (peer->round_trip_time - rtt) / 8;
    peer->round_trip_variance += (peer->round_trip_time - rtt) / 4;
  } else {
    peer->round_trip_time += (rtt - peer->round_trip_time) / 8;
    peer->round_trip_variance += (rtt - peer->round_trip_time) / 4;
  }
  peer->lowest_round_trip_time = std::min(peer->lowest_round_trip_time, peer->round_trip_time);
  peer->highest_round_trip_variance = std::max(peer->highest_round_trip_variance, peer->round_trip_variance);
  if (peer->packet_throttle_epoch == 0 ||
      rudp_time_difference(now, peer->packet_throttle_epoch) >= peer->packet_throttle_interval) {
    peer->last_round_trip_time = peer->lowest_round_trip_time;
    peer->last_round_trip_variance = peer->highest_round_trip_variance;
    peer->lowest_round_trip_time = peer->round_trip_time;
    peer->highest_round_trip_variance = peer->round_trip_variance;
    peer->packet_throttle_epoch = now;
  }
  uint8_t removed = 0;
  auto acked = peer->sent_reliable.begin();
  while (acked != peer->sent_reliable.end() && !(acked->reliable_seq == c.ack_seq && acked->channel == c.channel))
    ++acked;
  if (acked != peer->sent_reliable.end()) {
    // Answers the command's last sending: only then were the ones before it in the list (all
    // sent earlier, still unanswered) passed by it.
    const bool latest = !rudp_time_less(c.ack_sent_time, acked->sent_time);
    if (peer->timeout_recovery)
      settle_recovery(peer, latest && serial_after(acked->send_serial, peer->recovery_serial));
    for (auto it = peer->sent_reliable.begin(); latest && it != acked;) {
      if (it->packet && ++it->acks_past == kLossAfterAcks) {
        ++peer->host->counters.fast_repeats;
        it = requeue(peer, it);
      } else {
        ++it;
      }
    }
    removed = acked->command;
    if (acked->packet) {
      undo_needless_cut(peer, *acked, c.ack_sent_time);
      grow_window(peer, acked->fragment_length);
      peer->reliable_data_in_transit -= acked->fragment_length;
    }
    peer->sent_reliable.erase(acked);
  } else {
    // A data command taken back to be repeated whose earlier sending arrived after all: it
    // need not go again (it left the flight when it was taken back).
    auto waiting = peer->outgoing_reliable.begin();
    while (waiting != peer->outgoing_reliable.end() && waiting->send_attempts > 0 &&
           !(waiting->reliable_seq == c.ack_seq && waiting->channel == c.channel))
      ++waiting;
    if (waiting != peer->outgoing_reliable.end() && waiting->send_attempts > 0) {
      if (peer->timeout_recovery) settle_recovery(peer, false);
      if (waiting->packet) {
        undo_needless_cut(peer, *waiting, c.ack_sent_time);
        peer->outgoing_reliable.erase(waiting);
      }
    }
  }
  update_next_timeout(peer);
  if (peer->state == RUDP_PEER_ACKNOWLEDGING_CONNECT && removed == kVerifyConnect) {
    notify_connect(peer, event);
  } else if (peer->state == RUDP_PEER_DISCONNECTING && removed == kDisconnect) {
    notify_disconnect(peer, event);
  }
}

void handle_connect(RudpHost* host, const DatagramHeader& h, const CommandView& c, RudpPeer** peer_out) {
  const ConnectBody& b = c.connect;
  if (b.channel_count < 1 || b.channel_count > 255) return;
  RudpPeer* peer = &host->peer;
  if (peer->state != RUDP_PEER_DISCONNECTED) return;  // the one peer is taken (or it is a repeat)
  peer->state = RUDP_PEER_ACKNOWLEDGING_CONNECT;
  peer->challenge = h.challenge;
  peer->address = host->remote;
  peer->outgoing_peer_id = b.outgoing_peer_id;
  peer->incoming_bandwidth = b.incoming_bandwidth;
  peer->outgoing_bandwidth = b.outgoing_bandwidth;
  peer->packet_throttle_interval = b.throttle_interval;
  peer->packet_throttle_acceleration = b.throttle_acceleration;
  peer->packet_throttle_deceleration = b.throttle_deceleration;
  peer->channels.assign(b.channel_count, RudpChannel{});
  peer->mtu = clamp_u32(b.mtu, kMinMtu, kMaxMtu);
  if (host->outgoing_bandwidth == 0 && peer->incoming_bandwidth == 0)
    peer->window_size = kMaxWindow;
  else
    peer->window_size =
        clamp_u32(window_of(std::min(host->outgoing_bandwidth, peer->incoming_bandwidth)), kMinWindow, kMaxWindow);
  uint32_t reply_window = window_of(host->incoming_bandwidth);
  reply_window = clamp_u32(std::min(reply_window, b.window_size), kMinWindow, kMaxWindow);
  ConnectBody v;
  v.outgoing_peer_id = peer->index;
  v.mtu = static_cast<uint16_t>(peer->mtu);
  v.window_size = reply_window;
  v.channel_count = b.channel_count;
  v.incoming_bandwidth = host->incoming_bandwidth;
  v.outgoing_bandwidth = host->outgoing_bandwidth;
  v.throttle_interval = peer->packet_throttle_interval;
  v.throttle_acceleration = peer->packet_throttle_acceleration;
  v.throttle_deceleration = peer->packet_throttle_deceleration;
  queue_outgoing(peer, connect_command(kVerifyConnect, v));
  *peer_out = peer;
}

void handle_verify_connect(RudpPeer* peer, const CommandView& c, RudpEvent* event) {
  if (peer->state != RUDP_PEER_CONNECTING) return;
  const ConnectBody& b = c.connect;
  if (b.channel_count != peer->channels.size() || b.throttle_interval != peer->packet_throttle_interval ||
      b.throttle_acceleration != peer->packet_throttle_acceleration ||
      b.throttle_deceleration != peer->packet_throttle_deceleration) {
    peer->state = RUDP_PEER_ZOMBIE;
    return;
  }
  // Our CONNECT is answered: it leaves the flight (or the queue of repeats).
  peer->sent_reliable.remove_if([](const RudpOutgoingCommand& o) { return o.command == kConnect; });
  peer->outgoing_reliable.remove_if([](const RudpOutgoingCommand& o) { return o.command == kConnect; });
  peer->outgoing_peer_id = b.outgoing_peer_id;
  peer->mtu = std::min(peer->mtu, clamp_u32(b.mtu, kMinMtu, kMaxMtu));
  peer->window_size = std::min(peer->window_size, clamp_u32(b.window_size, kMinWindow, kMaxWindow));
  peer->incoming_bandwidth = b.incoming_bandwidth;
  peer->outgoing_bandwidth = b.outgoing_bandwidth;
  notify_connect(peer, event);
}

// Handles one command; false when it was dropped and must not be acknowledged.
bool handle_command(RudpHost* host, const DatagramHeader& h, const CommandView& c, RudpPeer** peer, RudpEvent* event) {
  RudpPeer* p = *peer;
  switch (c.command) {
    case kAcknowledge:
      handle_acknowledge(p, c, event);
      return true;
    case kConnect:
      if (!p) handle_connect(host, h, c, peer);
      return true;
    case kVerifyConnect:
      handle_verify_connect(p, c, event);
      return true;
    case kDisconnect:
      if (p->state == RUDP_PEER_CONNECTED)
        p->state = (c.flags & kFlagAcknowledge) ? RUDP_PEER_ACKNOWLEDGING_DISCONNECT : RUDP_PEER_ZOMBIE;
      return true;
    case kPing:
      return true;
    case kSendReliable:
    case kSendUnreliable: {
      RudpChannel* ch = channel_of(p, c.channel);
      if (!ch || p->state != RUDP_PEER_CONNECTED) return true;
      return queue_incoming(p, *ch, c);
    }
    case kSendFragment: {
      RudpChannel* ch = channel_of(p, c.channel);
      if (!ch || p->state != RUDP_PEER_CONNECTED) return true;
      return handle_fragment(p, *ch, c);
    }
    case kBandwidthLimit:
      p->incoming_bandwidth = c.values[0];
      p->outgoing_bandwidth = c.values[1];
      adopt_bandwidth_window(p);
      return true;
    case kThrottleConfigure:
      p->packet_throttle_interval = c.values[0];
      p->packet_throttle_acceleration = c.values[1];
      p->packet_throttle_deceleration = c.values[2];
      return true;
    default:
      return true;
  }
}

// ---- the outgoing side -----------------------------------------------------------------------

void start_datagram(RudpHost* host) {
  host->command_count = 0;
  host->buffer_count = 1;  // the header's place
  host->packet_size = kDatagramHeaderSize;
}

void add_buffer(RudpHost* host, const void* data, size_t length) {
  iovec* iov = host->batch[host->batch_count].iov;
  host->packet_size += length;
  // Bytes that continue the previous buffer (the acknowledgements of a datagram, written one
  // after another) extend it: fewer pieces for the kernel to gather.
  iovec& last = iov[host->buffer_count - 1];
  if (host->buffer_count > 1 && static_cast<const uint8_t*>(last.iov_base) + last.iov_len == data) {
    last.iov_len += length;
    return;
  }
  iov[host->buffer_count++] = {const_cast<void*>(data), length};
}

void send_acknowledgements(RudpHost* host, RudpPeer* peer) {
  auto it = peer->acknowledgements.begin();
  while (it != peer->acknowledgements.end()) {
    if (host->command_count >= kMaxCommands || host->buffer_count >= kMaxBuffers || peer->mtu - host->packet_size < 20)
      break;
    // While a disconnect is acknowledged, only its acknowledgement goes.
    if (peer->state == RUDP_PEER_ACKNOWLEDGING_DISCONNECT && it->command != kDisconnect) {
      ++it;
      continue;
    }
    uint8_t* head = host->batch[host->batch_count].ack_heads[host->command_count];
    write_acknowledge(head, it->channel, it->reliable_seq, it->sent_time);
    add_buffer(host, head, 20);
    ++host->command_count;
    if (it->command == kDisconnect) peer->state = RUDP_PEER_ZOMBIE;
    it = peer->acknowledgements.erase(it);
  }
}

// 1 when the retransmission limit ended the link (event set). One command goes again per
// time-out: on a busy machine a late answer is far likelier than a lost flight, and repeating
// the whole flight would double the load that made it late.
int check_timeouts(RudpHost* host, RudpPeer* peer, RudpEvent* event) {
  for (auto it = peer->sent_reliable.begin(); it != peer->sent_reliable.end(); ++it) {
    if (peer->timeout_recovery && !serial_after(it->send_serial, peer->recovery_serial)) continue;
    if (rudp_time_difference(host->service_time, it->sent_time) < it->rto) continue;
    if (it->rto >= it->rto_limit) {
      notify_disconnect(peer, event);
      return 1;
    }
    it->rto *= 2;
    ++host->counters.timeouts;
    // Once the peer has answered, its time-outs stay within the repeat bound: one doubled from
    // an early, pessimistic estimate must not outlast the silence rule while the peer is alive.
    if (peer->last_receive_time != 0) it->rto = std::min(it->rto, RUDP_REPEAT_BOUND_MS);
    if (!peer->timeout_recovery) {
      peer->timeout_recovery = true;
      peer->recovery_serial = peer->send_serial;
      peer->recovery_window = rudp_peer_flight_window(peer);
      peer->recovery_threshold = peer->slow_start_threshold;
    }
    requeue(peer, it);
    peer->timeout_repeat_waiting = true;
    break;
  }
  update_next_timeout(peer);
  return 0;
}

void send_reliable(RudpHost* host, RudpPeer* peer) {
  auto it = peer->outgoing_reliable.begin();
  while (it != peer->outgoing_reliable.end()) {
    const size_t fixed = it->head_length;
    if (host->command_count >= kMaxCommands || host->buffer_count + 1 >= kMaxBuffers ||
        peer->mtu - host->packet_size < fixed)
      break;
    if (it->packet) {
      if (static_cast<uint16_t>(peer->mtu - host->packet_size) < static_cast<uint16_t>(fixed + it->fragment_length))
        break;
      if (peer->reliable_data_in_transit + it->fragment_length > rudp_peer_flight_window(peer) &&
          !(peer->timeout_repeat_waiting && it->send_attempts > 0)) {
        peer->window_limited = true;
        break;
      }
    }
    if (it->send_attempts > 0) peer->timeout_repeat_waiting = false;
    it->acks_past = 0;
    it->send_serial = ++peer->send_serial;
    if (it->send_attempts++ == 0) {
      it->rto = peer->round_trip_time + 4 * peer->round_trip_variance;
      it->rto_limit = 512 * it->rto;
      // The bound of the repeats holds for the first time-out too: an estimate swollen by a
      // queue on the path (a starved relay measured seconds) would otherwise make a lost
      // command wait longer than that, and two such losses outlast the silence rule.
      if (peer->last_receive_time != 0) it->rto = std::min(it->rto, RUDP_REPEAT_BOUND_MS);
    }
    // The first command in flight, or the first after a time-out's flight, starts the clock.
    if (peer->sent_reliable.empty() ||
        (peer->timeout_recovery && !serial_after(peer->sent_reliable.back().send_serial, peer->recovery_serial)))
      peer->next_timeout = host->service_time + it->rto;
    it->sent_time = host->service_time;
    add_buffer(host, it->head, fixed);
    if (it->packet) {
      add_buffer(host, it->packet->data.data() + it->fragment_offset, it->fragment_length);
      peer->reliable_data_in_transit += it->fragment_length;
    }
    ++host->command_count;
    auto next = std::next(it);
    peer->sent_reliable.splice(peer->sent_reliable.end(), peer->outgoing_reliable, it);
    it = next;
  }
  if (peer->outgoing_reliable.empty()) peer->window_limited = false;
}

void send_unreliable(RudpHost* host, RudpPeer* peer) {
  auto it = peer->outgoing_unreliable.begin();
  while (it != peer->outgoing_unreliable.end()) {
    const size_t fixed = it->head_length;
    if (host->command_count >= kMaxCommands || host->buffer_count + 1 >= kMaxBuffers ||
        peer->mtu - host->packet_size < fixed)
      break;
    if (it->packet) {
      if (static_cast<uint16_t>(peer->mtu - host->packet_size) < static_cast<uint16_t>(fixed + it->fragment_length))
        break;
      peer->packet_throttle_counter = (peer->packet_throttle_counter + 7) % kThrottleScale;
      if (peer->packet_throttle_counter > peer->packet_throttle) {
        it = peer->outgoing_unreliable.erase(it);
        continue;
      }
    }
    add_buffer(host, it->head, fixed);
    if (it->packet) add_buffer(host, it->packet->data.data() + it->fragment_offset, it->fragment_length);
    ++host->command_count;
    auto next = std::next(it);
    peer->sent_unreliable.splice(peer->sent_unreliable.end(), peer->outgoing_unreliable, it);
    it = next;
  }
}

size_t datagram_length(const RudpHost::Datagram& d) {
  size_t n = 0;
  for (size_t i = 0; i < d.iov_count; ++i) n += d.iov[i].iov_len;
  return n;
}

// Sends msgs[0..count): 0, or -1 on a socket error. A full buffer or a refused port counts a
// message as sent (and lost); the rest still go. runs (when given) says which datagrams of the
// batch each message holds: a run the kernel cannot segment is sent one datagram at a time, and
// the host stops asking for segmentation.
int send_messages(RudpHost* host, mmsghdr* msgs, int count, const std::pair<int, int>* runs) {
  for (int first = 0; first < count;) {
    const int sent = ::sendmmsg(host->socket, msgs + first, static_cast<unsigned>(count - first), MSG_NOSIGNAL);
    if (sent > 0) {
      first += sent;
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (runs && msgs[first].msg_hdr.msg_control && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
      host->gso = false;
      mmsghdr single[RUDP_BATCH] = {};
      const int n = runs[first].second;
      for (int k = 0; k < n; ++k) {
        RudpHost::Datagram& d = host->batch[runs[first].first + k];
        single[k].msg_hdr.msg_iov = d.iov;
        single[k].msg_hdr.msg_iovlen = d.iov_count;
      }
      if (send_messages(host, single, n, nullptr) < 0) return -1;
    } else if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNREFUSED && e != ENOBUFS) {
      return -1;
    } else {
      host->counters.send_refused += runs ? static_cast<uint32_t>(runs[first].second) : 1;
    }
    ++first;
  }
  return 0;
}

// Sends the datagrams of the batch: 0, or -1 on a socket error. Runs of datagrams of one length,
// the last possibly shorter, go as one segmentation-offload send (UDP_SEGMENT): the kernel
// carries them through its stack as one and cuts the very same datagrams apart at the end.
int flush_batch(RudpHost* host) {
  mmsghdr msgs[RUDP_BATCH] = {};
  std::pair<int, int> runs[RUDP_BATCH];
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } controls[RUDP_BATCH];
  std::memset(controls, 0, sizeof controls);
  int count = 0;
  size_t joined = 0;  // iovecs used in host->gso_iov
  for (int i = 0; i < host->batch_count;) {
    RudpHost::Datagram& d = host->batch[i];
    d.iov[0] = {d.header, kDatagramHeaderSize};
    const size_t length = datagram_length(d);
    int run = 1;
    size_t pieces = d.iov_count;
    while (host->gso && i + run < host->batch_count && (run + 1) * length <= kMaxGsoBytes) {
      RudpHost::Datagram& e = host->batch[i + run];
      e.iov[0] = {e.header, kDatagramHeaderSize};
      // The kernel takes at most IOV_MAX pieces in one message (EMSGSIZE beyond).
      const size_t next = datagram_length(e);
      if (next > length || pieces + e.iov_count > IOV_MAX) break;
      pieces += e.iov_count;
      ++run;
      // A shorter datagram (a packet's last fragment) may end a run, as the kernel's last
      // segment, but never stand inside one.
      if (next < length) break;
    }
    msghdr& m = msgs[count].msg_hdr;
    runs[count] = {i, run};
    if (run == 1) {
      m.msg_iov = d.iov;
      m.msg_iovlen = d.iov_count;
    } else {
      m.msg_iov = host->gso_iov + joined;
      for (int k = 0; k < run; ++k) {
        const RudpHost::Datagram& e = host->batch[i + k];
        std::memcpy(host->gso_iov + joined, e.iov, e.iov_count * sizeof(iovec));
        joined += e.iov_count;
      }
      m.msg_iovlen = static_cast<size_t>(host->gso_iov + joined - m.msg_iov);
      m.msg_control = controls[count].bytes;
      m.msg_controllen = sizeof controls[count].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = static_cast<uint16_t>(length);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    ++count;
    i += run;
  }
  const int r = send_messages(host, msgs, count, runs);
  host->batch_count = 0;
  return r;
}

// 0 when nothing (more) is to be sent, 1 with an event, -1 on a socket error.
int send_outgoing(RudpHost* host, RudpEvent* event, bool check_for_timeouts) {
  RudpPeer* peer = &host->peer;
  host->batch_count = 0;
  int result = 0;
  for (;;) {
    if (peer->state == RUDP_PEER_DISCONNECTED || peer->state == RUDP_PEER_ZOMBIE) break;
    start_datagram(host);
    if (!peer->acknowledgements.empty()) send_acknowledgements(host, peer);
    if (check_for_timeouts && host->command_count < kMaxCommands && !peer->sent_reliable.empty() &&
        !rudp_time_less(host->service_time, peer->next_timeout) && check_timeouts(host, peer, event) == 1) {
      // The peer is gone and its commands with it: nothing assembled may be sent.
      host->batch_count = 0;
      return 1;
    }
    if (!peer->outgoing_reliable.empty()) {
      send_reliable(host, peer);
    } else if (peer->sent_reliable.empty() &&
               rudp_time_difference(host->service_time, peer->last_receive_time) >= RUDP_PING_INTERVAL_MS &&
               peer->mtu - host->packet_size >= 12) {
      if (peer->state == RUDP_PEER_CONNECTED) queue_outgoing(peer, system_command(kPing, kFlagAcknowledge));
      send_reliable(host, peer);
    }
    if (host->command_count < kMaxCommands && !peer->outgoing_unreliable.empty()) send_unreliable(host, peer);
    if (host->command_count == 0) break;

    DatagramHeader h;
    h.peer_id = peer->outgoing_peer_id;
    h.command_count = static_cast<uint8_t>(host->command_count);
    h.sent_time = host->service_time;
    h.challenge = peer->challenge;
    RudpHost::Datagram& d = host->batch[host->batch_count++];
    write_datagram_header(h, d.header);
    d.iov_count = static_cast<size_t>(host->buffer_count);
    peer->last_send_time = host->service_time;
    if (host->batch_count == RUDP_BATCH) {
      result = flush_batch(host);
      // Unreliable commands are sent once; their bytes are needed only until they leave.
      peer->sent_unreliable.clear();
      if (result < 0) return -1;
    }
  }
  if (host->batch_count > 0) result = flush_batch(host);
  peer->sent_unreliable.clear();
  return result;
}

// Hands out what the peer has: a pending connect, a packet, the end of a zombie, or the
// silence drop (2).
int dispatch(RudpHost* host, RudpEvent* event) {
  RudpPeer* peer = &host->peer;
  if (peer->connect_pending) {
    peer->connect_pending = false;
    set_event(event, RUDP_EVENT_CONNECT, peer);
    return 1;
  }
  for (size_t i = 0; i < peer->channels.size(); ++i) {
    RudpChannel& ch = peer->channels[i];
    if (!ch.incoming_unreliable.empty()) {
      auto first = ch.incoming_unreliable.begin();
      if (first->reliable_seq <= ch.incoming_reliable_seq) {
        ch.incoming_unreliable_seq = first->unreliable_seq;
        set_event(event, RUDP_EVENT_RECEIVE, peer);
        event->channel_id = static_cast<uint8_t>(i);
        event->packet = first->packet;
        forget_incoming(peer, ch.incoming_unreliable, first);
        return 1;
      }
    }
    while (!ch.incoming_reliable.empty()) {
      auto first = ch.incoming_reliable.begin();
      if (first->reliable_seq <= ch.incoming_reliable_seq) {
        forget_incoming(peer, ch.incoming_reliable, first);
        continue;
      }
      if (first->fragments_remaining > 0 || first->reliable_seq > ch.incoming_reliable_seq + 1) break;
      ch.incoming_reliable_seq = first->reliable_seq + (first->fragment_count > 0 ? first->fragment_count - 1 : 0);
      set_event(event, RUDP_EVENT_RECEIVE, peer);
      event->channel_id = static_cast<uint8_t>(i);
      event->packet = first->packet;
      forget_incoming(peer, ch.incoming_reliable, first);
      return 1;
    }
  }
  if (peer->state == RUDP_PEER_ZOMBIE) {
    bool empty = true;
    for (const RudpChannel& ch : peer->channels)
      empty = empty && ch.incoming_reliable.empty() && ch.incoming_unreliable.empty();
    if (empty) {
      notify_disconnect(peer, event);
      return 1;
    }
  }
  if (peer->state != RUDP_PEER_DISCONNECTED && peer->last_receive_time != 0 &&
      rudp_time_difference(host->service_time, peer->last_receive_time) >= RUDP_SILENCE_MS) {
    notify_disconnect(peer, event);
    return 2;
  }
  return 0;
}

// 1 with an event, 0 when nothing waits any more, -1 on a socket error. Messages are read a
// batch at a time and cut into their datagrams; those after one that gave an event wait for the
// next call.
int receive_incoming(RudpHost* host, RudpEvent* event) {
  for (;;) {
    while (host->received_next < host->received_count) {
      const int i = host->received_next;
      const size_t total = host->received_lengths[i];
      const size_t segment = host->received_segments[i] ? host->received_segments[i] : total;
      const size_t at = host->received_offset;
      if (total > RUDP_RECEIVE_SLOT || segment > RUDP_RECEIVE_BUFFER || at >= total) {
        // Cut short, or longer than any datagram of ours: dropped, the link goes on.
        if (at < total) ++host->dropped_datagrams;
        ++host->received_next;
        host->received_offset = 0;
        continue;
      }
      const size_t n = std::min(segment, total - at);
      host->received_offset += n;
      const uint8_t* bytes = host->receive_area + static_cast<size_t>(i) * RUDP_RECEIVE_SLOT + at;
      if (rudp_host_handle_datagram(host, bytes, n, event) == 1) return 1;
    }
    mmsghdr msgs[RUDP_RECEIVE_SLOTS] = {};
    iovec iov[RUDP_RECEIVE_SLOTS];
    union Control {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(int))];
    } controls[RUDP_RECEIVE_SLOTS];
    for (int i = 0; i < RUDP_RECEIVE_SLOTS; ++i) {
      iov[i] = {host->receive_area + static_cast<size_t>(i) * RUDP_RECEIVE_SLOT, RUDP_RECEIVE_SLOT};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int n = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      n = ::recvmmsg(host->socket, msgs, RUDP_RECEIVE_SLOTS, MSG_TRUNC, nullptr);
      if (n >= 0) break;
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED || e == ENOBUFS) return 0;
    }
    if (n < 0) return -1;
    if (n == 0) return 0;
    // MSG_TRUNC: a message's real length, so one cut short shows as too long.
    for (int i = 0; i < n; ++i) {
      host->received_lengths[i] = msgs[i].msg_len;
      host->received_segments[i] = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) host->received_segments[i] = static_cast<size_t>(size);
        }
      }
    }
    host->received_count = n;
    host->received_next = 0;
    host->received_offset = 0;
  }
}

}  // namespace

// ---- the interface -------------------------------------------------------------------------------

uint32_t rudp_time_now() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool rudp_time_less(uint32_t a, uint32_t b) { return a - b >= kTimeOverflow; }

uint32_t rudp_time_difference(uint32_t a, uint32_t b) { return a - b >= kTimeOverflow ? b - a : a - b; }

RudpPacketPtr rudp_packet_create(const void* data, size_t length, uint32_t flags) {
  auto p = std::make_shared<RudpPacket>();
  p->flags = flags;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  if (b)
    p->data.assign(b, b + length);
  else
    p->data.assign(length, 0);
  return p;
}

void* RudpHost::operator new(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#if ZRX_LEAK_CHECKED
  // What the host's containers hold is reached from here: the leak checker must look in it.
  __lsan_register_root_region(p, size);
#endif
  return p;
}

void RudpHost::operator delete(void* p, size_t size) noexcept {
#if ZRX_LEAK_CHECKED
  __lsan_unregister_root_region(p, size);
#endif
  ::munmap(p, size);
}

RudpHost* rudp_host_create(const sockaddr_in* address, int socket, RudpClock clock) {
  int fd = socket;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    const sockaddr_in& a = address ? *address : any;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  int one = 1, size = kSocketBuffer;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    if (socket < 0) ::close(fd);
    return nullptr;
  }
  // Runs of datagrams may arrive as one message (see RUDP_RECEIVE_SLOT); without it each comes
  // by itself, as before.
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  void* area = ::mmap(nullptr, kReceiveAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    if (socket < 0) ::close(fd);
    return nullptr;
  }
  auto* host = new RudpHost;
  host->receive_area = static_cast<uint8_t*>(area);
  host->socket = fd;
  host->clock = clock ? std::move(clock) : RudpClock(rudp_time_now);
  host->peer.host = host;
  host->peer.index = 0;
  rudp_peer_reset(&host->peer);
  host->service_time = host->clock();
  return host;
}

int rudp_host_connect_socket(RudpHost* host, const sockaddr_in& remote) {
  if (::connect(host->socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return -1;
  host->remote = remote;
  return 0;
}

RudpPeer* rudp_host_connect(RudpHost* host, const sockaddr_in& address) {
  RudpPeer* peer = &host->peer;
  if (peer->state != RUDP_PEER_DISCONNECTED) return nullptr;
  peer->state = RUDP_PEER_CONNECTING;
  peer->address = address;
  peer->channels.assign(2, RudpChannel{});
  peer->challenge = random_challenge();
  peer->window_size = clamp_u32(window_of(host->outgoing_bandwidth), kMinWindow, kMaxWindow);
  ConnectBody b;
  b.outgoing_peer_id = peer->index;
  b.mtu = static_cast<uint16_t>(peer->mtu);
  b.window_size = peer->window_size;
  b.channel_count = 2;
  b.incoming_bandwidth = host->incoming_bandwidth;
  b.outgoing_bandwidth = host->outgoing_bandwidth;
  b.throttle_interval = peer->packet_throttle_interval;
  b.throttle_acceleration = peer->packet_throttle_acceleration;
  b.throttle_deceleration = peer->packet_throttle_deceleration;
  queue_outgoing(peer, connect_command(kConnect, b));
  return peer;
}

int rudp_host_handle_datagram(RudpHost* host, const uint8_t* bytes, size_t length, RudpEvent* event) {
  DatagramHeader h;
  if (!read_datagram_header(bytes, length, &h)) {
    ++host->dropped_datagrams;
    return 0;
  }
  RudpPeer* peer = nullptr;
  if (h.peer_id != kNoPeer) {
    if (h.peer_id >= 1) {
      ++host->dropped_datagrams;
      return 0;
    }
    peer = &host->peer;
    if (peer->state == RUDP_PEER_DISCONNECTED || peer->state == RUDP_PEER_ZOMBIE ||
        !same_address(host->remote, peer->address) || h.challenge != peer->challenge) {
      ++host->dropped_datagrams;
      return 0;
    }
  }
  CommandReader reader(bytes + kDatagramHeaderSize, length - kDatagramHeaderSize, h.command_count);
  CommandView c;
  while (reader.next(&c)) {
    if (!peer && c.command != kConnect) break;
    const bool keep = handle_command(host, h, c, &peer, event);
    if (!peer || !keep || !(c.flags & kFlagAcknowledge)) continue;
    if (peer->state == RUDP_PEER_DISCONNECTING) continue;
    if (peer->state == RUDP_PEER_ACKNOWLEDGING_DISCONNECT && c.command != kDisconnect) continue;
    peer->acknowledgements.push_back({c.command, c.channel, c.reliable_seq, h.sent_time});
  }
  return event && event->type != RUDP_EVENT_NONE ? 1 : 0;
}

int rudp_host_service(RudpHost* host, RudpEvent* event, uint32_t timeout_ms) {
  set_event(event, RUDP_EVENT_NONE, nullptr);
  host->service_time = host->clock();
  int r = dispatch(host, event);
  if (r != 0) return r;
  const uint32_t deadline = host->service_time + timeout_ms;
  for (;;) {
    // Time-outs are looked at only once what waits in the socket is read: after a pause (this
    // process not scheduled, or busy elsewhere) the acknowledgements are there, and the flight
    // they answer must not be taken as lost first.
    r = send_outgoing(host, event, false);
    if (r != 0) return r;
    r = receive_incoming(host, event);
    if (r != 0) return r;
    r = send_outgoing(host, event, true);
    if (r != 0) return r;
    r = dispatch(host, event);
    if (r != 0) return r;
    host->service_time = host->clock();
    if (!rudp_time_less(host->service_time, deadline)) return 0;
    pollfd p{host->socket, POLLIN, 0};
    const int waited = ::poll(&p, 1, static_cast<int>(rudp_time_difference(deadline, host->service_time)));
    if (waited < 0 && errno != EINTR) return -1;
    host->service_time = host->clock();
    if (waited <= 0) return 0;
  }
}

uint32_t rudp_peer_flight_window(const RudpPeer* peer) { return std::max(peer->congestion_window, peer->window_size); }

int rudp_host_flush(RudpHost* host) {
  RudpEvent event;
  set_event(&event, RUDP_EVENT_NONE, nullptr);
  host->service_time = host->clock();
  return send_outgoing(host, &event, false) < 0 ? -1 : 0;
}

int rudp_peer_send(RudpPeer* peer, const RudpPacketPtr& packet) {
  if (peer->state != RUDP_PEER_CONNECTED && peer->state != RUDP_PEER_CONNECTING) return -1;
  if (!packet || packet->data.size() > RUDP_MAX_PACKET || peer->channels.empty()) return -1;
  RudpChannel& ch = peer->channels[0];
  const uint32_t length = static_cast<uint32_t>(packet->data.size());
  const uint32_t fragment_length = peer->mtu - 44;
  if (length > fragment_length) {
    packet->flags |= RUDP_PACKET_FLAG_RELIABLE;
    const uint32_t count = (length + fragment_length - 1) / fragment_length;
    const uint32_t start = ch.outgoing_reliable_seq + 1;
    for (uint32_t n = 0, offset = 0; n < count; ++n, offset += fragment_length) {
      RudpOutgoingCommand cmd;
      cmd.command = kSendFragment;
      cmd.channel = 0;
      cmd.flags = kFlagAcknowledge;
      cmd.fragment_offset = offset;
      cmd.fragment_length = std::min(fragment_length, length - offset);
      cmd.packet = packet;
      cmd.head_length =
          static_cast<uint8_t>(write_fragment(cmd.head, 0, start, count, n, length, offset, cmd.fragment_length));
      queue_outgoing(peer, std::move(cmd));
    }
    return 0;
  }
  RudpOutgoingCommand cmd;
  cmd.channel = 0;
  cmd.packet = packet;
  cmd.fragment_length = length;
  if (packet->flags & RUDP_PACKET_FLAG_RELIABLE) {
    cmd.command = kSendReliable;
    cmd.flags = kFlagAcknowledge;
    cmd.head_length =
        static_cast<uint8_t>(write_command_header(cmd.head, kSendReliable, 0, kFlagAcknowledge, 12 + length, 0));
  } else {
    cmd.command = kSendUnreliable;
    cmd.flags = 0;
    write_command_header(cmd.head, kSendUnreliable, 0, 0, 16 + length, 0);
    cmd.head_length = 16;
  }
  queue_outgoing(peer, std::move(cmd));
  return 0;
}

void rudp_peer_disconnect_now(RudpPeer* peer) {
  if (peer->state == RUDP_PEER_DISCONNECTED) return;
  if (peer->state != RUDP_PEER_ZOMBIE && peer->state != RUDP_PEER_DISCONNECTING) {
    peer->acknowledgements.clear();
    peer->sent_reliable.clear();
    peer->sent_unreliable.clear();
    peer->outgoing_reliable.clear();
    peer->outgoing_unreliable.clear();
    queue_outgoing(peer, system_command(kDisconnect, 0));
    RudpHost* host = peer->host;
    host->service_time = host->clock();
    send_outgoing(host, nullptr, false);
  }
  rudp_peer_reset(peer);
}

void rudp_peer_disconnect(RudpPeer* peer) {
  if (peer->state != RUDP_PEER_CONNECTED && peer->state != RUDP_PEER_CONNECTING &&
      peer->state != RUDP_PEER_ACKNOWLEDGING_CONNECT) {
    rudp_peer_disconnect_now(peer);
    return;
  }
  peer->outgoing_unreliable.clear();
  peer->sent_unreliable.clear();
  queue_outgoing(peer, system_command(kDisconnect, kFlagAcknowledge));
  peer->state = RUDP_PEER_DISCONNECTING;
  RudpHost* host = peer->host;
  host->service_time = host->clock();
  send_outgoing(host, nullptr, false);
}

size_t rudp_peer_farewell(const RudpPeer* peer, uint8_t* out, size_t size) {
  if (size < kRudpFarewellSize || peer->state != RUDP_PEER_CONNECTED) return 0;
  DatagramHeader h;
  h.peer_id = peer->outgoing_peer_id;
  h.command_count = 1;
  h.sent_time = peer->host ? peer->host->service_time : 0;
  h.challenge = peer->challenge;
  write_datagram_header(h, out);
  write_command_header(out + kDatagramHeaderSize, kDisconnect, kSystemChannel, 0, 12, 0);
  return kRudpFarewellSize;
}

void rudp_peer_reset(RudpPeer* peer) {
  RudpHost* host = peer->host;
  const uint16_t index = peer->index;
  *peer = RudpPeer{};
  peer->host = host;
  peer->index = index;
  peer->mtu = host ? host->mtu : RUDP_MTU;
}

void rudp_host_destroy(RudpHost* host) {
  if (!host) return;
  if (host->socket >= 0) ::close(host->socket);
  rudp_peer_reset(&host->peer);
  if (host->receive_area) ::munmap(host->receive_area, kReceiveAreaSize);
  delete host;
}
