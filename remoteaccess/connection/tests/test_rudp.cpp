// The reliable-UDP engine on loopback with the test's clock: the datagram reader at every split,
// two engines end to end, and an engine against datagrams written by hand.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "RudpTestSupport.h"

namespace {

using namespace rudptest;
using namespace zrx_rudp;

struct HostDeleter {
  void operator()(RudpHost* h) const { rudp_host_destroy(h); }
};
using HostPtr = std::unique_ptr<RudpHost, HostDeleter>;

// ---- the reader -----------------------------------------------------------------------------

TEST(RudpWire, CommandsReadBackAndTruncationStopsTheReader) {
  std::vector<uint8_t> d(12);
  DatagramHeader h;
  h.peer_id = 0;
  h.command_count = 3;
  h.sent_time = 0x01020304;
  h.challenge = 0xA1B2C3D4;
  write_datagram_header(h, d.data());
  EXPECT_EQ(d[8], 0xA1) << "the challenge travels in network order";
  for (const auto& c : {AckCmd(0, 7, 99), ConnectCmd(kConnect, 1, DefaultConnect()),
                        FragmentCmd(5, 5, 3, 1, 4000, 1356, std::vector<uint8_t>(10, 0xEE))})
    d.insert(d.end(), c.begin(), c.end());
  // Every prefix reads a whole number of commands and never more than the bytes hold.
  for (size_t cut = 0; cut <= d.size(); ++cut) {
    DatagramHeader back;
    if (!read_datagram_header(d.data(), cut, &back)) {
      EXPECT_LT(cut, 12u);
      continue;
    }
    CommandReader r(d.data() + 12, cut - 12, back.command_count);
    CommandView c;
    size_t count = 0, used = 12;
    while (r.next(&c)) {
      used += c.length;
      ++count;
    }
    EXPECT_LE(used, cut);
    if (cut == d.size()) {
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(back.challenge, 0xA1B2C3D4u);
    }
  }
  CommandReader r(d.data() + 12, d.size() - 12, 3);
  CommandView c;
  ASSERT_TRUE(r.next(&c));
  EXPECT_EQ(c.ack_seq, 7u);
  EXPECT_EQ(c.ack_sent_time, 99u);
  ASSERT_TRUE(r.next(&c));
  EXPECT_EQ(c.connect.window_size, 8192u);
  ASSERT_TRUE(r.next(&c));
  EXPECT_EQ(c.fragment_count, 3u);
  EXPECT_EQ(c.fragment_offset, 1356u);
  EXPECT_EQ(c.data_length, 10u);
}

TEST(RudpWire, ShortAndUnknownCommandsArePassedOver) {
  std::vector<uint8_t> body;
  auto short_ack = PlainCmd(kAcknowledge, 0, 0, 0, {1, 2});  // 14 bytes, needs 20
  auto unknown = PlainCmd(77, 0, 0, 0);
  auto empty_data = PlainCmd(kSendReliable, 0, 1, 1);  // a data command without data
  auto ping = PlainCmd(kPing, 0xFF, 1, 1);
  for (const auto* c : {&short_ack, &unknown, &empty_data, &ping}) body.insert(body.end(), c->begin(), c->end());
  CommandReader r(body.data(), body.size(), 4);
  CommandView c;
  ASSERT_TRUE(r.next(&c));
  EXPECT_EQ(c.command, kPing);
  EXPECT_EQ(r.skipped(), 3);
  // A length below the header's own size ends the walk.
  std::vector<uint8_t> zero = PlainCmd(kPing, 0xFF, 1, 1);
  zero[7] = 0;
  CommandReader z(zero.data(), zero.size(), 5);
  EXPECT_FALSE(z.next(&c));
}

// ---- two engines --------------------------------------------------------------------------------

struct Pair {
  FakeClock clock;
  HostPtr a, b;
  RudpPeer* pa = nullptr;
  RudpPeer* pb = nullptr;
  Pair() {
    int fa, fb;
    ConnectedPair(&fa, &fb);
    a.reset(rudp_host_create(nullptr, fa, clock.fn()));
    b.reset(rudp_host_create(nullptr, fb, clock.fn()));
    rudp_host_connect_socket(a.get(), LoopbackAddress(fb));
    rudp_host_connect_socket(b.get(), LoopbackAddress(fa));
  }
  // Services both until each has reported an event of the type (bounded rounds, no waiting).
  bool Until(RudpHost* h, int type, RudpEvent* ev, int rounds = 50) {
    for (int i = 0; i < rounds; ++i) {
      RudpHost* other = h == a.get() ? b.get() : a.get();
      RudpEvent o;
      rudp_host_service(other, &o, 0);
      if (o.type == RUDP_EVENT_CONNECT && other == b.get()) pb = o.peer;
      if (rudp_host_service(h, ev, 0) == 1 && ev->type == type) return true;
      ++clock.now;
    }
    return false;
  }
  bool Connect() {
    pa = rudp_host_connect(a.get(), a->remote);
    RudpEvent ev;
    if (!Until(a.get(), RUDP_EVENT_CONNECT, &ev)) return false;
    for (int i = 0; i < 20 && !pb; ++i) {
      RudpEvent e;
      if (rudp_host_service(b.get(), &e, 0) == 1 && e.type == RUDP_EVENT_CONNECT) pb = e.peer;
      rudp_host_service(a.get(), &ev, 0);
    }
    return pb != nullptr;
  }
};

TEST(RudpEngine, ConnectAgreesOnAWindowOf8192AtTheDefaultBandwidth) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.pa->state, RUDP_PEER_CONNECTED);
  EXPECT_EQ(p.pb->state, RUDP_PEER_CONNECTED);
  EXPECT_EQ(p.pa->window_size, 8192u);
  EXPECT_EQ(p.pb->window_size, 8192u);
  EXPECT_EQ(p.pb->challenge, p.pa->challenge);
  EXPECT_EQ(p.pb->channels.size(), 2u);
}

TEST(RudpEngine, PacketsArriveWholeAndInOrder) {
  // With runs of equal datagrams handed to the kernel as one segmented send, and one by one.
  for (bool segmented : {true, false}) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    p.a->gso = segmented;
    // Sizes across the fragment boundary (1356), and one of many fragments.
    const std::vector<size_t> sizes = {1, 1356, 1357, 4000, 40000, 7};
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> d(sizes[i]);
      std::iota(d.begin(), d.end(), static_cast<uint8_t>(i));
      ASSERT_EQ(rudp_peer_send(p.pa, rudp_packet_create(d.data(), d.size(), RUDP_PACKET_FLAG_RELIABLE)), 0);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      RudpEvent ev;
      ASSERT_TRUE(p.Until(p.b.get(), RUDP_EVENT_RECEIVE, &ev, 500)) << i;
      std::vector<uint8_t> d(sizes[i]);
      std::iota(d.begin(), d.end(), static_cast<uint8_t>(i));
      EXPECT_EQ(BytesOf(ev.packet), d) << i << (segmented ? " segmented" : "");
    }
  }
}

// ---- an engine against datagrams written by hand ---------------------------------------------------

struct Raw {
  FakeClock clock;
  HostPtr host;
  std::unique_ptr<RawPeer> raw;
  uint32_t challenge = 0x11223344;
  Raw() {
    int fa, fb;
    ConnectedPair(&fa, &fb);
    host.reset(rudp_host_create(nullptr, fa, clock.fn()));
    rudp_host_connect_socket(host.get(), LoopbackAddress(fb));
    raw = std::make_unique<RawPeer>(fb);
  }
  int Service(RudpEvent* ev) { return rudp_host_service(host.get(), ev, 0); }
  // Our side connects by hand; the host answers and is connected once we acknowledge.
  void Connect() {
    raw->Send(kNoPeer, clock.now, challenge, {ConnectCmd(kConnect, 1, DefaultConnect())});
    RudpEvent ev;
    Service(&ev);
    auto got = raw->Drain();
    ASSERT_FALSE(got.empty());
    uint32_t verify_seq = 0, sent = 0;
    for (auto& d : got) {
      for (auto& c : d.commands) {
        if (c.command == kVerifyConnect) {
          verify_seq = c.reliable_seq;
          sent = d.header.sent_time;
        }
      }
    }
    ASSERT_NE(verify_seq, 0u);
    raw->Send(0, clock.now, challenge, {AckCmd(kSystemChannel, verify_seq, sent)});
    ASSERT_EQ(Service(&ev), 1);
    ASSERT_EQ(ev.type, RUDP_EVENT_CONNECT);
  }
  // The acknowledgements the host sent since the last look.
  std::vector<uint32_t> Acks() {
    std::vector<uint32_t> out;
    for (auto& d : raw->Drain()) {
      for (auto& c : d.commands) {
        if (c.command == kAcknowledge) out.push_back(c.ack_seq);
      }
    }
    return out;
  }
};

TEST(RudpEngine, FragmentsInAnyOrderMakeOnePacket) {
  Raw r;
  r.Connect();
  std::vector<uint8_t> whole(4000);
  std::iota(whole.begin(), whole.end(), 0);
  const uint32_t starts[3] = {0, 1356, 2712};
  for (int n : {2, 0, 1}) {
    const uint32_t len = std::min<uint32_t>(1356, 4000 - starts[n]);
    std::vector<uint8_t> piece(whole.begin() + starts[n], whole.begin() + starts[n] + len);
    r.raw->Send(0, r.clock.now, r.challenge, {FragmentCmd(1 + n, 1, 3, n, 4000, starts[n], piece)});
    RudpEvent ev;
    const int res = r.Service(&ev);
    if (n != 1) {
      EXPECT_EQ(res, 0) << "delivered before the last fragment";
    } else {
      ASSERT_EQ(res, 1);
      ASSERT_EQ(ev.type, RUDP_EVENT_RECEIVE);
      EXPECT_EQ(BytesOf(ev.packet), whole);
    }
  }
  EXPECT_EQ(r.host->peer.incoming_bytes, 0u);
}

// Fragments that do not tile their packet exactly are refused, so a packet with a byte no
// fragment wrote is never delivered: fragments can only count as the whole packet when they
// cover it. The real fragment, when it comes, completes the packet.
TEST(RudpEngine, APacketWithAGapIsNeverDelivered) {
  Raw r;
  r.Connect();
  r.Acks();
  std::vector<uint8_t> whole(4000);
  std::iota(whole.begin(), whole.end(), 1);
  auto piece = [&](uint32_t offset, uint32_t length) {
    return std::vector<uint8_t>(whole.begin() + offset, whole.begin() + offset + length);
  };
  // Fragments 0 and 2 as cut with a stride of 1356.
  for (uint32_t n : {0u, 2u}) {
    const uint32_t offset = n * 1356;
    r.raw->Send(0, r.clock.now, r.challenge,
                {FragmentCmd(1 + n, 1, 3, n, 4000, offset, piece(offset, std::min(1356u, 4000 - offset)))});
  }
  struct Case {
    const char* what;
    uint32_t offset, length;
  } cases[] = {
      {"fragment 1 over fragment 0's bytes", 0, 1356},
      {"fragment 1 short of its stride", 1356, 1000},
      {"fragment 1 shifted", 1300, 1356},
      {"fragment 1 overlapping the last", 1400, 1356},
  };
  for (const Case& c : cases) {
    r.raw->Send(0, r.clock.now, r.challenge, {FragmentCmd(2, 1, 3, 1, 4000, c.offset, piece(c.offset, c.length))});
    RudpEvent ev;
    EXPECT_EQ(r.Service(&ev), 0) << c.what;
    EXPECT_EQ(ev.type, RUDP_EVENT_NONE) << c.what;
  }
  EXPECT_EQ(r.Acks(), (std::vector<uint32_t>{1, 3})) << "a refused fragment was acknowledged";
  // A fragment of another cut does not join the packet: the last fragment of a cut at 1500
  // (bytes 3000-3999) is refused by a packet cut at 1356.
  r.raw->Send(0, r.clock.now, r.challenge, {FragmentCmd(3, 1, 3, 2, 4000, 3000, piece(3000, 1000))});
  RudpEvent ev;
  EXPECT_EQ(r.Service(&ev), 0);
  EXPECT_TRUE(r.Acks().empty());
  r.raw->Send(0, r.clock.now, r.challenge, {FragmentCmd(2, 1, 3, 1, 4000, 1356, piece(1356, 1356))});
  ASSERT_EQ(r.Service(&ev), 1);
  ASSERT_EQ(ev.type, RUDP_EVENT_RECEIVE);
  EXPECT_EQ(BytesOf(ev.packet), whole);
}

TEST(RudpEngine, HostileFragmentsAndSequenceNumbersAreNotHeld) {
  Raw r;
  r.Connect();
  r.Acks();
  const std::vector<uint8_t> piece(100, 1);
  struct Case {
    const char* what;
    uint32_t start, count, number, total, offset;
  } cases[] = {
      {"total above the bound", 1, 2, 0, 0x7FFFFFFF, 0},
      {"more fragments than bytes", 1, 200, 0, 150, 0},
      {"too few fragments for the length", 1, 2, 0, 900000, 0},
      {"number beyond the count", 1, 3, 3, 4000, 0},
      {"data past the end", 1, 3, 0, 4000, 3950},
      {"far ahead of the next expected", 1 + RUDP_SEQUENCE_WINDOW + 5, 3, 0, 4000, 0},
  };
  for (const Case& c : cases) {
    r.raw->Send(0, r.clock.now, r.challenge,
                {FragmentCmd(c.start, c.start, c.count, c.number, c.total, c.offset, piece)});
    RudpEvent ev;
    EXPECT_EQ(r.Service(&ev), 0) << c.what;
    EXPECT_EQ(r.host->peer.incoming_bytes, 0u) << c.what;
    EXPECT_TRUE(r.host->peer.channels[0].incoming_reliable.empty()) << c.what;
    EXPECT_TRUE(r.Acks().empty()) << c.what << ": acknowledged what was not kept";
  }
  r.raw->Send(0, r.clock.now, r.challenge, {PlainCmd(kSendReliable, 0, 1, RUDP_SEQUENCE_WINDOW + 10, piece)});
  RudpEvent ev;
  r.Service(&ev);
  EXPECT_TRUE(r.host->peer.channels[0].incoming_reliable.empty());
  EXPECT_TRUE(r.Acks().empty());
}

TEST(RudpEngine, TheNextPacketInOrderIsTakenWhenTheQueuesAreFull) {
  Raw r;
  r.Connect();
  r.Acks();
  // The first fragment each of four 1 MiB packets further on fills what the host holds; a
  // fifth is refused, the one it waits for is still taken.
  const std::vector<uint8_t> byte(1356, 7);
  const uint32_t total = 1u << 20, count = 774;
  struct Case {
    uint32_t start;
    bool kept;
  } cases[] = {{1000, true}, {1400, true}, {1800, true}, {2200, true}, {2600, false}, {1, true}};
  for (const Case& c : cases) {
    r.raw->Send(0, r.clock.now, r.challenge, {FragmentCmd(c.start, c.start, count, 0, total, 0, byte)});
    RudpEvent ev;
    r.Service(&ev);
    EXPECT_EQ(r.Acks() == std::vector<uint32_t>{c.start}, c.kept) << c.start;
  }
  EXPECT_EQ(r.host->peer.incoming_bytes, 5 * total);
}

// The fragment commands in what the host sent, with the sending time of their datagram.
std::vector<std::pair<uint32_t, uint32_t>> SentFragments(Raw& r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto& d : r.raw->Drain()) {
    EXPECT_LE(d.bytes.size(), 1400u) << "a segmented run arrived as one datagram";
    for (auto& c : d.commands) {
      if (c.command == kSendFragment) out.emplace_back(c.reliable_seq, d.header.sent_time);
    }
  }
  return out;
}

void Acknowledge(Raw& r, const std::vector<std::pair<uint32_t, uint32_t>>& fragments) {
  std::vector<std::vector<uint8_t>> acks;
  for (const auto& f : fragments) acks.push_back(AckCmd(0, f.first, f.second));
  r.raw->Send(0, r.clock.now, r.challenge, acks);
}

TEST(RudpEngine, TheWindowGrowsWithAcknowledgedDataAndALossHalvesIt) {
  Raw r;
  r.Connect();
  r.Acks();
  RudpPeer* peer = &r.host->peer;
  const uint32_t agreed = peer->window_size;
  ASSERT_EQ(agreed, 8192u);
  ASSERT_EQ(rudp_peer_send(peer, rudp_packet_create(nullptr, 200 * 1356, RUDP_PACKET_FLAG_RELIABLE)), 0);
  RudpEvent ev;
  r.Service(&ev);
  auto flight = SentFragments(r);
  ASSERT_EQ(flight.size(), agreed / 1356);
  // Each flight acknowledged in full doubles the next (slow start), the clock standing still.
  for (int round = 0; round < 3; ++round) {
    const size_t before = flight.size();
    Acknowledge(r, flight);
    r.Service(&ev);
    flight = SentFragments(r);
    EXPECT_EQ(flight.size(), 2 * before) << round;
  }
  const uint32_t grown = rudp_peer_flight_window(peer);
  EXPECT_GE(grown, 8 * agreed - 1356);
  // All but the first of a flight acknowledged: the first is repeated at once, without its
  // time-out, and the window is halved.
  const auto lost = flight.front();
  Acknowledge(r, {flight.begin() + 1, flight.end()});
  r.Service(&ev);
  const auto next = SentFragments(r);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().first, lost.first);
  // Halved, then widened a little by the acknowledgements around the loss.
  EXPECT_GE(rudp_peer_flight_window(peer), grown / 2);
  EXPECT_LT(rudp_peer_flight_window(peer), grown * 3 / 5);
  // Nothing answered: each round of time-outs halves it again, but never below the agreed
  // window (time-outs are at most the repeat bound apart once the far end has answered).
  for (int round = 0; round < 3; ++round) {
    const uint32_t before = rudp_peer_flight_window(peer);
    r.clock.now += RUDP_REPEAT_BOUND_MS;
    ASSERT_EQ(r.Service(&ev), 0);
    EXPECT_FALSE(SentFragments(r).empty());
    EXPECT_EQ(rudp_peer_flight_window(peer), std::max(before / 2, agreed)) << round;
  }
  EXPECT_EQ(rudp_peer_flight_window(peer), agreed);
}

// A time-out repeats only the oldest command of the flight; the first answer after it decides
// the rest. An answer to a sending from before the time-out (the far end was only late): the
// window is back where it was and nothing else goes again. An answer to the repeat (the flight
// was lost): the rest of the flight goes again, oldest first.
TEST(RudpEngine, TheFirstAnswerAfterATimeOutDecidesWhatIsRepeated) {
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "lost");
    Raw r;
    r.Connect();
    r.Acks();
    RudpPeer* peer = &r.host->peer;
    ASSERT_EQ(rudp_peer_send(peer, rudp_packet_create(nullptr, 200 * 1356, RUDP_PACKET_FLAG_RELIABLE)), 0);
    RudpEvent ev;
    r.Service(&ev);
    auto flight = SentFragments(r);
    for (int round = 0; round < 2; ++round) {
      Acknowledge(r, flight);
      r.Service(&ev);
      flight = SentFragments(r);
    }
    const uint32_t grown = rudp_peer_flight_window(peer);
    r.clock.now += RUDP_SILENCE_MS / 2;
    ASSERT_EQ(r.Service(&ev), 0);
    const auto repeated = SentFragments(r);
    ASSERT_EQ(repeated.size(), 1u) << "a time-out repeats one command, not the flight";
    EXPECT_EQ(repeated.front().first, flight.front().first);
    EXPECT_LT(rudp_peer_flight_window(peer), grown);
    r.clock.now += 1;
    Acknowledge(r, late ? std::vector<std::pair<uint32_t, uint32_t>>(flight.begin() + 1, flight.end()) : repeated);
    r.Service(&ev);
    const auto next = SentFragments(r);
    if (late) {
      EXPECT_GE(rudp_peer_flight_window(peer), grown);
      EXPECT_EQ(r.host->counters.cuts_undone, 1u);
      for (const auto& f : next) {
        EXPECT_TRUE(std::none_of(flight.begin(), flight.end(), [&](const auto& g) { return g.first == f.first; }))
            << f.first << " was sent again after its acknowledgement";
      }
    } else {
      EXPECT_EQ(r.host->counters.cuts_undone, 0u);
      ASSERT_GE(next.size(), 2u);
      EXPECT_EQ(next[0].first, flight[1].first);
      EXPECT_EQ(next[1].first, flight[2].first);
    }
    EXPECT_EQ(r.host->counters.timeouts, 1u);
  }
}

// A run of datagrams handed over as one segmented send reaches the host as one message (UDP
// GRO); every datagram of it is taken, the shorter last one too, across three events.
TEST(RudpEngine, ARunThatArrivesAsOneMessageIsCutIntoItsDatagrams) {
  Raw r;
  r.Connect();
  r.Acks();
  std::vector<std::vector<uint8_t>> run;
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    const std::vector<uint8_t> data(seq == 3 ? 50 : 100, static_cast<uint8_t>(seq));
    run.push_back(RawPeer::Make(0, r.clock.now, r.challenge, {PlainCmd(kSendReliable, 0, 1, seq, data)}));
  }
  r.raw->SendRun(run);
  RudpEvent ev;
  for (uint8_t seq = 1; seq <= 3; ++seq) {
    ASSERT_EQ(r.Service(&ev), 1) << int(seq);
    ASSERT_EQ(ev.type, RUDP_EVENT_RECEIVE);
    EXPECT_EQ(BytesOf(ev.packet), std::vector<uint8_t>(seq == 3 ? 50 : 100, seq));
  }
  EXPECT_EQ(r.host->received_segments[0], run.front().size()) << "the run came apart before the host";
  r.Service(&ev);
  EXPECT_EQ(r.Acks(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r.host->dropped_datagrams, 0u);
}

// A packet's fragments leave as one segmented run, the shorter last one included: the far end
// gets each as its own datagram of its own length.
TEST(RudpEngine, APacketsShortLastFragmentEndsItsRun) {
  Raw r;
  r.Connect();
  r.Acks();
  std::vector<uint8_t> bytes(3000);
  std::iota(bytes.begin(), bytes.end(), 0);
  ASSERT_EQ(rudp_peer_send(&r.host->peer, rudp_packet_create(bytes.data(), bytes.size(), RUDP_PACKET_FLAG_RELIABLE)),
            0);
  RudpEvent ev;
  r.Service(&ev);
  std::vector<size_t> lengths;
  std::vector<uint8_t> joined;
  for (auto& d : r.raw->Drain()) {
    lengths.push_back(d.bytes.size());
    for (auto& c : d.commands) joined.insert(joined.end(), c.data, c.data + c.data_length);
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{1400, 1400, 12 + 32 + 3000 - 2 * 1356}));
  EXPECT_EQ(joined, bytes);
}

// Commands out of order and repeated, single and fragmented: each packet once, in order.
TEST(RudpEngine, ReorderedAndRepeatedCommandsMakeEachPacketOnce) {
  // Sequence numbers: 1 and 4 single commands; 2-3 one packet of two fragments.
  const std::vector<std::vector<int>> orders = {{4, 3, 1, 2}, {2, 4, 4, 1, 3, 1}, {3, 2, 3, 4, 2, 1}};
  for (const auto& order : orders) {
    Raw r;
    r.Connect();
    r.Acks();
    std::vector<uint8_t> two(1356 + 10);
    std::iota(two.begin(), two.end(), 0);
    for (int seq : order) {
      std::vector<uint8_t> cmd;
      if (seq == 1 || seq == 4) {
        cmd = PlainCmd(kSendReliable, 0, 1, seq, {static_cast<uint8_t>(seq)});
      } else {
        const uint32_t n = seq - 2, offset = n * 1356;
        const std::vector<uint8_t> piece(two.begin() + offset,
                                         two.begin() + std::min<size_t>(offset + 1356, two.size()));
        cmd = FragmentCmd(seq, 2, 2, n, static_cast<uint32_t>(two.size()), offset, piece);
      }
      r.raw->Send(0, r.clock.now, r.challenge, {cmd});
    }
    std::vector<std::vector<uint8_t>> got;
    RudpEvent ev;
    for (int i = 0; i < 6 && r.Service(&ev) == 1; ++i) got.push_back(BytesOf(ev.packet));
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1}, two, {4}}));
  }
}

TEST(RudpEngine, AWrongChallengeOrAnOversizedDatagramIsIgnored) {
  Raw r;
  r.Connect();
  r.Acks();
  r.raw->Send(0, r.clock.now, r.challenge + 1, {PlainCmd(kSendReliable, 0, 1, 1, {9})});
  RudpEvent ev;
  EXPECT_EQ(r.Service(&ev), 0);
  EXPECT_TRUE(r.Acks().empty());
  // Longer than the receive buffer: dropped, the service goes on.
  r.raw->SendBytes(std::vector<uint8_t>(RUDP_RECEIVE_BUFFER + 100, 0));
  EXPECT_EQ(r.Service(&ev), 0);
  EXPECT_EQ(r.host->dropped_datagrams, 2u);
  r.raw->Send(0, r.clock.now, r.challenge, {PlainCmd(kSendReliable, 0, 1, 1, {9})});
  ASSERT_EQ(r.Service(&ev), 1);
  EXPECT_EQ(BytesOf(ev.packet), std::vector<uint8_t>{9});
  EXPECT_EQ(r.Acks(), std::vector<uint32_t>{1});
}

TEST(RudpEngine, AConnectWithoutChannelsOrRepeatedMakesNoNewPeer) {
  Raw r;
  auto b = DefaultConnect();
  b.channel_count = 0;
  r.raw->Send(kNoPeer, r.clock.now, r.challenge, {ConnectCmd(kConnect, 1, b)});
  RudpEvent ev;
  r.Service(&ev);
  EXPECT_EQ(r.host->peer.state, RUDP_PEER_DISCONNECTED);
  r.raw->Send(kNoPeer, r.clock.now, r.challenge, {ConnectCmd(kConnect, 1, DefaultConnect())});
  r.Service(&ev);
  EXPECT_EQ(r.host->peer.state, RUDP_PEER_ACKNOWLEDGING_CONNECT);
  r.raw->Drain();
  r.raw->Send(kNoPeer, r.clock.now, r.challenge, {ConnectCmd(kConnect, 1, DefaultConnect())});
  r.Service(&ev);
  EXPECT_EQ(r.host->peer.state, RUDP_PEER_ACKNOWLEDGING_CONNECT);
  for (auto& d : r.raw->Drain()) {
    for (auto& c : d.commands) EXPECT_NE(c.command, kVerifyConnect) << "a second peer answered";
  }
}

TEST(RudpEngine, AVerifyWithOtherThrottleValuesEndsTheAttempt) {
  Raw r;
  RudpPeer* peer = rudp_host_connect(r.host.get(), r.host->remote);
  ASSERT_NE(peer, nullptr);
  RudpEvent ev;
  r.Service(&ev);
  auto sent = r.raw->Drain();
  ASSERT_EQ(sent.size(), 1u);
  const uint32_t challenge = sent[0].header.challenge;
  auto v = DefaultConnect();
  v.throttle_interval = 4000;
  r.raw->Send(0, r.clock.now, challenge, {ConnectCmd(kVerifyConnect, 1, v)});
  r.Service(&ev);
  EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
  EXPECT_EQ(peer->state, RUDP_PEER_DISCONNECTED);
}

TEST(RudpEngine, UnansweredCommandsAreRepeatedAtDoublingIntervals) {
  Raw r;
  rudp_host_connect(r.host.get(), r.host->remote);
  RudpEvent ev;
  r.Service(&ev);
  ASSERT_EQ(r.raw->Drain().size(), 1u);
  const uint32_t t0 = r.clock.now;
  // Resent at +5000, +15000, +35000 (5000, then 10000 and 20000 later).
  for (uint32_t at : {5000u, 15000u, 35000u}) {
    r.clock.now = t0 + at - 1;
    r.Service(&ev);
    EXPECT_TRUE(r.raw->Drain().empty()) << at;
    r.clock.now = t0 + at;
    r.Service(&ev);
    EXPECT_EQ(r.raw->Drain().size(), 1u) << at;
  }
}

TEST(RudpEngine, AnAnsweringPeerIsAskedAgainWithinTheSilencePeriod) {
  Raw r;
  r.Connect();
  r.raw->Drain();
  const uint8_t byte = 1;
  ASSERT_EQ(rudp_peer_send(&r.host->peer, rudp_packet_create(&byte, 1, RUDP_PACKET_FLAG_RELIABLE)), 0);
  // Nothing is acknowledged: the sends of the data command until the silence rule ends it.
  std::vector<uint32_t> sends;
  const uint32_t t0 = r.clock.now;
  RudpEvent ev;
  for (uint32_t t = 0; t <= RUDP_SILENCE_MS; t += 50) {
    r.clock.now = t0 + t;
    if (r.Service(&ev) == 2) break;
    for (auto& d : r.raw->Drain()) {
      for (auto& c : d.commands) {
        if (c.command == kSendReliable) sends.push_back(t);
      }
    }
  }
  // Eight sendings at most the repeat bound apart, the first repeat included: the estimate
  // from the connect alone puts the first time-out near 9 s.
  ASSERT_GE(sends.size(), 8u);
  for (size_t i = 1; i < sends.size(); ++i) EXPECT_LE(sends[i] - sends[i - 1], RUDP_REPEAT_BOUND_MS + 50) << i;
}

// After a pause longer than the time-out (the process not scheduled), the acknowledgements
// that came meanwhile are read before anything is taken as lost: nothing is sent again.
TEST(RudpEngine, AcknowledgementsThatCameDuringAPauseAreReadFirst) {
  Raw r;
  r.Connect();
  r.raw->Drain();
  const std::vector<uint8_t> bytes(3000, 5);
  ASSERT_EQ(rudp_peer_send(&r.host->peer, rudp_packet_create(bytes.data(), bytes.size(), RUDP_PACKET_FLAG_RELIABLE)),
            0);
  RudpEvent ev;
  r.Service(&ev);
  const auto sent = SentFragments(r);
  ASSERT_EQ(sent.size(), 3u);
  Acknowledge(r, sent);
  r.clock.now += 10000;
  r.Service(&ev);
  EXPECT_TRUE(SentFragments(r).empty()) << "an answered flight was sent again";
  EXPECT_TRUE(r.host->peer.sent_reliable.empty());
  EXPECT_EQ(r.host->peer.reliable_data_in_transit, 0u);
}

// A full batch of datagrams of one length goes as one segmented send, which the kernel takes
// with at most IOV_MAX pieces: 64 datagrams of 32 acknowledgements, and 64 of 32 one-byte
// packets (65 pieces each), all arrive.
TEST(RudpEngine, AFullBatchOfSmallCommandsIsSent) {
  Raw r;
  r.Connect();
  r.Acks();
  uint32_t seq = 100;
  for (int d = 0; d < RUDP_BATCH; ++d) {
    std::vector<std::vector<uint8_t>> pings;
    for (int c = 0; c < 32; ++c) pings.push_back(PlainCmd(kPing, kSystemChannel, kFlagAcknowledge, seq++));
    r.raw->Send(0, r.clock.now, r.challenge, pings);
  }
  RudpEvent ev;
  EXPECT_GE(r.Service(&ev), 0);
  EXPECT_EQ(r.Acks().size(), 32u * RUDP_BATCH);

  const uint8_t byte = 1;
  for (int i = 0; i < 32 * RUDP_BATCH; ++i)
    ASSERT_EQ(rudp_peer_send(&r.host->peer, rudp_packet_create(&byte, 1, RUDP_PACKET_FLAG_RELIABLE)), 0);
  EXPECT_EQ(rudp_host_flush(r.host.get()), 0);
  size_t data = 0;
  for (auto& d : r.raw->Drain()) {
    for (auto& c : d.commands) data += c.command == kSendReliable;
  }
  EXPECT_EQ(data, 32u * RUDP_BATCH);
}

TEST(RudpEngine, TwentySecondsWithoutAcknowledgementDropThePeer) {
  Raw r;
  r.Connect();
  RudpEvent ev;
  r.clock.now += RUDP_SILENCE_MS - 1;
  EXPECT_EQ(r.Service(&ev), 0);
  r.clock.now += 1;
  EXPECT_EQ(r.Service(&ev), 2);
  EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
  EXPECT_EQ(r.host->peer.state, RUDP_PEER_DISCONNECTED);
}

TEST(RudpEngine, DataThenAnAcknowledgedDisconnect) {
  Raw r;
  r.Connect();
  r.Acks();
  r.raw->Send(0, r.clock.now, r.challenge, {PlainCmd(kSendReliable, 0, 1, 1, {5, 6})});
  r.raw->Send(0, r.clock.now, r.challenge, {PlainCmd(kDisconnect, kSystemChannel, 1, 2)});
  RudpEvent ev;
  ASSERT_EQ(r.Service(&ev), 1);
  EXPECT_EQ(ev.type, RUDP_EVENT_RECEIVE);
  // Only the disconnect's acknowledgement went out.
  std::vector<uint8_t> acked_channels;
  for (auto& d : r.raw->Drain()) {
    for (auto& c : d.commands) {
      if (c.command == kAcknowledge) acked_channels.push_back(c.channel);
    }
  }
  EXPECT_EQ(acked_channels, std::vector<uint8_t>{kSystemChannel});
  ASSERT_EQ(r.Service(&ev), 1);
  EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
}

TEST(RudpEngine, DisconnectNowTellsTheFarEnd) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  rudp_peer_disconnect_now(p.pa);
  EXPECT_EQ(p.pa->state, RUDP_PEER_DISCONNECTED);
  RudpEvent ev;
  EXPECT_TRUE(p.Until(p.b.get(), RUDP_EVENT_DISCONNECT, &ev));
}

// A host's megabyte and more (its receive area and batches) is mapped from the system and
// unmapped with the host, never taken from the allocator: in a process with many threads each
// link would take it from another arena and leave it there, fragmented, after the link's end.
TEST(RudpEngine, AHostTakesNothingLargeFromTheAllocator) {
  const auto held = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = held();
  RudpHost* host = rudp_host_create(nullptr, -1);
  ASSERT_NE(host, nullptr);
  const size_t during = held();
  rudp_host_destroy(host);
  EXPECT_LT(during - std::min(during, before), 64u << 10) << "bytes taken from the allocator for one host";
}

}  // namespace
