// STUN messages without sockets: parse and encode, the pairing of answers with requests and
// the table of NAT types.
#include <gtest/gtest.h>

#include <cstring>

#include "zrx/StunMessage.h"
#include "zrx/StunProxy.h"

namespace {

// Checks the STUN codec and the decision functions behind the detection on bytes built in memory.
// Two helpers wrap values into attributes and a body into a message with a matching length field,
// so that a table row can vary one detail at a time. The tests go from parsing and encoding to the
// requests sent, the pairing of answers with them, and the NAT type that follows from the results.
// They share no changing state, so their order does not matter.
std::vector<uint8_t> Header(uint16_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  // The 16-byte id completes the header: 2 bytes of type, 2 of length and 16 of id make 20.
  for (int i = 0; i < 16; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The length field counts the value alone, without the 4 bytes of type and length. Nothing is
// padded, so a value of 5 bytes reaches the parser as 5 and its own length rule is tested.
std::vector<uint8_t> Attr(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> a = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  return a;
}

bool Parses(const std::vector<uint8_t>& bytes) {
  ZRX_StunMessage m;
  return zrx_stun::parse(bytes.data(), bytes.size(), m);
}

// A zero byte, family 1 for IPv4, the port in network order (0x0D96 is 3478), then the four
// address bytes.
const std::vector<uint8_t> kAddr = {0, 1, 0x0D, 0x96, 10, 0, 0, 1};  // 10.0.0.1:3478

TEST(StunMessage, AttributeRulesTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
  };
  // Unknown types split at 0x8000: 0x0030 makes the whole message fail, while 0x8030 may be passed
  // over. The row with a too long attribute claims 9 bytes where 8 are left, and three stray bytes
  // are too few for an attribute's 4-byte head.
  const std::vector<Case> cases = {
      {"no attributes", {}, true},
      {"mapped address", Attr(0x0001, kAddr), true},
      {"address of 7 bytes", Attr(0x0001, {0, 1, 0, 1, 1, 2, 3}), false},
      {"ipv6 family", Attr(0x0005, {0, 2, 0, 1, 1, 2, 3, 4}), false},
      {"family 3", Attr(0x0004, {0, 3, 0, 1, 1, 2, 3, 4}), false},
      {"change request", Attr(0x0003, {0, 0, 0, 6}), true},
      {"change request of 3 bytes", Attr(0x0003, {0, 0, 6}), false},
      {"user name of 8", Attr(0x0006, std::vector<uint8_t>(8, 'a')), true},
      {"user name of 5", Attr(0x0006, std::vector<uint8_t>(5, 'a')), false},
      {"server name of 260", Attr(0x8022, std::vector<uint8_t>(260, 'a')), false},
      {"integrity of 20", Attr(0x0008, std::vector<uint8_t>(20, 1)), true},
      {"integrity of 19", Attr(0x0008, std::vector<uint8_t>(19, 1)), false},
      {"error code", Attr(0x0009, {0, 0, 4, 0, 'B', 'a', 'd', ' '}), true},
      {"error code of 262", Attr(0x0009, std::vector<uint8_t>(262, 0)), false},
      {"unknown attributes of 4", Attr(0x000A, {0, 1, 0, 2}), true},
      {"unknown attributes of 20", Attr(0x000A, std::vector<uint8_t>(20, 0)), false},
      {"unknown attributes of 6", Attr(0x000A, std::vector<uint8_t>(6, 0)), false},
      {"xor-only flag", Attr(0x0021, {}), true},
      {"xor-mapped address of RFC 5389", Attr(0x0020, kAddr), true},
      {"unknown type 0x0030", Attr(0x0030, {1, 2, 3, 4}), false},
      {"unknown type 0x8030", Attr(0x8030, {1, 2, 3, 4}), true},
      {"attribute longer than the rest", {0, 1, 0, 9, 0, 1, 0, 1, 1, 2, 3, 4}, false},
      {"three stray bytes", {0, 1, 0}, false},
  };
  // Header derives the message length from the body, so a refusal here comes from the attribute
  // rules and not from the overall length.
  for (const auto& c : cases) EXPECT_EQ(Parses(Header(0x0101, c.body)), c.ok) << c.what;
}

TEST(StunMessage, LengthsMustAgree) {
  std::vector<uint8_t> m = Header(0x0101, Attr(0x0001, kAddr));
  EXPECT_TRUE(Parses(m));
  // Every shorter datagram is refused: under 20 bytes as a bad message, else by the length rule.
  for (size_t n = 0; n < m.size(); ++n) EXPECT_FALSE(Parses(std::vector<uint8_t>(m.begin(), m.begin() + n))) << n;
  // The datagram grows from 32 to 33 bytes while its length field still says 12, so surplus bytes
  // are refused as well as missing ones.
  m.push_back(0);
  EXPECT_FALSE(Parses(m));
}

TEST(StunMessage, EncodeParseRoundTrip) {
  ZRX_StunMessage m;
  m.msgType = ZRX_STUN_BINDING_RESPONSE;
  for (int i = 0; i < 16; ++i) m.id[i] = static_cast<uint8_t>(i * 17);
  m.mappedAddress = {true, 1, {5000, 0xC0A80001}};
  m.changedAddress = {true, 1, {3479, 0x0A000002}};
  m.sourceAddress = {true, 1, {3478, 0x0A000001}};
  m.xorMappedAddress = {true, 1, {5000, 0xC0A80001}};
  m.hasChangeRequest = true;
  m.changeRequest = 6;
  // This text and the error reason below have four bytes each, so that the attributes stay on
  // 4-byte boundaries without padding.
  m.serverName = {true, "vesk"};
  m.hasErrorCode = true;
  m.errorCode = 420;
  m.errorReason = "Unkn";
  m.hasUnknownAttributes = true;
  m.unknownAttributes = {0x0030, 0x0031};
  m.xorOnly = true;
  const std::vector<uint8_t> bytes = zrx_stun::encode(m);
  // After the 20-byte header come four addresses of 12, the change request (8), server name (8),
  // error code with its reason (12), two unknown types (8) and the flag without a value (4), 108
  // in all. The length field therefore holds 88.
  ASSERT_EQ(bytes.size(), 20u + 12 * 4 + 8 + 8 + 12 + 8 + 4);
  EXPECT_EQ(bytes[2] << 8 | bytes[3], static_cast<int>(bytes.size() - 20));
  ZRX_StunMessage back;
  ASSERT_TRUE(zrx_stun::parse(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.mappedAddress.ipv4, m.mappedAddress.ipv4);
  EXPECT_EQ(back.changedAddress.ipv4, m.changedAddress.ipv4);
  EXPECT_EQ(back.sourceAddress.ipv4, m.sourceAddress.ipv4);
  EXPECT_EQ(back.xorMappedAddress.ipv4, m.xorMappedAddress.ipv4);
  EXPECT_EQ(back.changeRequest, 6u);
  EXPECT_EQ(back.serverName.value, "vesk");
  EXPECT_EQ(back.errorCode, 420);
  EXPECT_EQ(back.errorReason, "Unkn");
  EXPECT_EQ(back.unknownAttributes, m.unknownAttributes);
  EXPECT_TRUE(back.xorOnly);
}

TEST(StunMessage, XorMappedAddressIsDecodedWithTheIdsFirstBytes) {
  // RFC 5389's cookie as the id's first four bytes: 192.0.2.1:32853 is carried as below.
  std::vector<uint8_t> m = {0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(i));
  // The port is XORed with the id's first two bytes: 32853 is 0x8055, and 0x8055 ^ 0x2112 gives
  // 0xA147. The address uses the first four: 0xC0000201 ^ 0x2112A442 gives 0xE112A643.
  const std::vector<uint8_t> attr = {0x80, 0x20, 0, 8, 0, 1, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
  m.insert(m.end(), attr.begin(), attr.end());
  for (uint8_t high : {0x80, 0x00}) {
    // Byte 20 is the high byte of the attribute's type, so the loop sends the same value as 0x8020
    // and as 0x0020; both must decode alike.
    m[20] = high;
    ZRX_StunMessage out;
    ASSERT_TRUE(zrx_stun::parse(m.data(), m.size(), out)) << int(high);
    EXPECT_EQ(out.xorMappedAddress.ipv4.port, 32853);
    EXPECT_EQ(out.xorMappedAddress.ipv4.addr, 0xC0000201u);
  }
}

TEST(StunMessage, RequestOfEachTest) {
  uint8_t random[16];
  for (int i = 0; i < 16; ++i) random[i] = static_cast<uint8_t>(0xF0 + i);
  for (int test : {1, 2, 3, 10, 11}) {
    const auto bytes = zrx_stun::encode(zrx_stun::binding_request(test, random));
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(bytes[0] << 8 | bytes[1], 1);
    EXPECT_EQ(bytes[3], 8);
    // The test number replaces the first random byte, so 0xF0 is dropped and only the other 15
    // bytes of the id are random.
    EXPECT_EQ(bytes[4], test);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 5, random + 1, 15));
    EXPECT_EQ(bytes[20] << 8 | bytes[21], 3);
    // The change-request value ends at byte 27, where its flags sit: test 2 asks for another
    // address (4), test 3 for another port (2), and the other tests for neither.
    EXPECT_EQ(bytes[27], test == 2 ? 4 : test == 3 ? 2 : 0) << test;
  }
}

TEST(StunMessage, AnswersArePairedByTypeWholeIdAndSender) {
  const ZRX_StunAddress4 server{3478, 0x0A000001};
  uint8_t r[16] = {};
  r[15] = 7;
  std::vector<zrx_stun::SentRequest> sent(3);
  sent[0].test = 1;
  sent[1].test = 3;
  sent[2].test = 11;
  for (auto& s : sent) {
    // The ids differ in their first byte alone, in the same layout that binding_request produces.
    r[0] = static_cast<uint8_t>(s.test);
    std::memcpy(s.id, r, 16);
    s.destination = server;
  }
  // Test 11 has a destination of its own: it pairs when it comes back from there still as a
  // request, whereas a response from the same place does not count.
  sent[2].destination = {40000, 0x0A000009};
  // Copies the id of the request sent for that test and overwrites its last byte; 7 keeps the id
  // intact, as r[15] is 7, and 8 spoils it.
  auto answer = [&](int test, uint16_t type, uint8_t last) {
    ZRX_StunMessage m;
    m.msgType = type;
    std::memcpy(m.id, sent[test == 1 ? 0 : test == 3 ? 1 : 2].id, 16);
    m.id[15] = last;
    return m;
  };
  struct Case {
    const char* what;
    ZRX_StunMessage m;
    ZRX_StunAddress4 sender;
    int expect;
  };
  // Test 1 must be answered from exactly the address and port it was sent to. Test 3 asked for a
  // change of port, so its answer must come from the same address but a different port.
  const std::vector<Case> cases = {
      {"test 1 from the server", answer(1, 0x0101, 7), server, 1},
      {"test 1, id differs in its last byte", answer(1, 0x0101, 8), server, 0},
      {"test 1 as an error response", answer(1, 0x0111, 7), server, 0},
      {"test 1 as a request", answer(1, 0x0001, 7), server, 0},
      {"test 1 from another port", answer(1, 0x0101, 7), {3479, server.addr}, 0},
      {"test 1 from another address", answer(1, 0x0101, 7), {3478, 0x0A000002}, 0},
      {"test 3 from the changed port", answer(3, 0x0101, 7), {3479, server.addr}, 3},
      {"test 3 from the same port", answer(3, 0x0101, 7), server, 0},
      {"test 3 from another address", answer(3, 0x0101, 7), {3479, 0x0A000002}, 0},
      {"test 11 turned back", answer(11, 0x0001, 7), {40000, 0x0A000009}, 11},
      {"test 11 answered as a response", answer(11, 0x0101, 7), {40000, 0x0A000009}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zrx_stun::match_answer(c.m, c.sender, sent), c.expect) << c.what;
  // Test 2 is never sent: a response carrying its number pairs with nothing.
  EXPECT_EQ(zrx_stun::match_answer(answer(1, 0x0101, 7), server, {}), 0);
}

TEST(StunMessage, NatTypeTable) {
  struct Case {
    bool a1, a2, a3, same10, nat;
    int type;
  };
  // The rows fix the order of the decisions. Without answer 1 the rest is ignored. Without a NAT,
  // answer 2 tells open from firewall. Behind a NAT, a changed mapping means symmetric even if
  // every test was answered; only then does answer 2 give full cone, answer 3 address-restricted,
  // and neither of them port-restricted.
  const std::vector<Case> cases = {
      {false, false, false, true, true, ZRX_NAT_BLOCKED},
      {false, true, true, false, false, ZRX_NAT_BLOCKED},
      {true, true, false, true, false, ZRX_NAT_OPEN},
      {true, false, true, true, false, ZRX_NAT_FIREWALL},
      {true, false, false, false, false, ZRX_NAT_FIREWALL},
      {true, true, true, false, true, ZRX_NAT_SYMMETRIC},
      {true, false, false, false, true, ZRX_NAT_SYMMETRIC},
      {true, true, true, true, true, ZRX_NAT_FULL_CONE},
      {true, false, true, true, true, ZRX_NAT_ADDRESS_RESTRICTED},
      {true, false, false, true, true, ZRX_NAT_PORT_RESTRICTED},
  };
  for (const auto& c : cases) {
    zrx_stun::TestResults r;
    r.answered1 = c.a1;
    r.answered2 = c.a2;
    r.answered3 = c.a3;
    r.sameMapping10 = c.same10;
    r.behindNat = c.nat;
    EXPECT_EQ(zrx_stun::classify(r), c.type) << c.a1 << c.a2 << c.a3 << c.same10 << c.nat;
  }
}

TEST(StunMessage, Ipv4LiteralsAndHostNames) {
  struct Lit {
    const char* text;
    bool ok;
  };
  // The form is strict: a trailing blank, an empty part or a four-digit part such as 0001 is
  // refused, even where the number itself would fit.
  for (const Lit& l : std::vector<Lit>{{"1.2.3.4", true},
                                       {"255.255.255.255", true},
                                       {"256.1.1.1", false},
                                       {"1.2.3", false},
                                       {"1.2.3.4.5", false},
                                       {"1..3.4", false},
                                       {"1.2.3.4 ", false},
                                       {"0001.2.3.4", false},
                                       {"a.b.c.d", false}})
    EXPECT_EQ(ZRX_StunProxy::is_ipv4_literal(l.text), l.ok) << l.text;

  ZRX_StunAddress4 a;
  EXPECT_TRUE(ZRX_StunProxy::stunParseHostName("10.0.0.1", 3478, &a));
  EXPECT_EQ(a, (ZRX_StunAddress4{3478, 0x0A000001}));
  EXPECT_TRUE(ZRX_StunProxy::stunParseHostName("10.0.0.1:65534", 3478, &a));
  // 65534 is the highest port accepted; 65535 is refused below although it fits in 16 bits.
  EXPECT_EQ(a.port, 65534);
  EXPECT_FALSE(ZRX_StunProxy::stunParseHostName("10.0.0.1:70000", 3478, &a));
  EXPECT_FALSE(ZRX_StunProxy::stunParseHostName("10.0.0.1:65535", 3478, &a));
  EXPECT_FALSE(ZRX_StunProxy::stunParseHostName("10.0.0.1:x", 3478, &a));
  EXPECT_FALSE(ZRX_StunProxy::stunParseHostName(":3478", 3478, &a));
  EXPECT_EQ(a.addr, 0x7F000001u);
}

TEST(StunMessage, RandomPortsStayInTheTestRange) {
  for (int i = 0; i < 1000; ++i) {
    // The bounds are 8192 and 61439, both inclusive. The draws are random, so this samples the
    // range and does not reach each end for certain.
    const uint16_t p = ZRX_StunProxy::random_port();
    EXPECT_GE(p, 0x2000);
    EXPECT_LE(p, 0xEFFF);
  }
}

}  // namespace
