// Classic STUN (RFC 3489) messages as the NAT-type detection sends and reads them: parse and
// encode without I/O, the request of each test, the rule that pairs an answer with its request,
// and the table that turns the tests' answers into a NAT type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An IPv4 address and port in host byte order.
struct ZRX_StunAddress4 {
  uint16_t port = 0;
  uint32_t addr = 0;
  bool operator==(const ZRX_StunAddress4& o) const { return port == o.port && addr == o.addr; }
  bool operator!=(const ZRX_StunAddress4& o) const { return !(*this == o); }
};

std::string zrx_stun_address_text(const ZRX_StunAddress4& a);  // "a.b.c.d:port"

enum : uint16_t {
  ZRX_STUN_BINDING_REQUEST = 0x0001,
  ZRX_STUN_BINDING_RESPONSE = 0x0101,
  ZRX_STUN_BINDING_ERROR_RESPONSE = 0x0111,
};

// Attribute types (RFC 3489 clause 11.2 and the extensions the detection reads).
enum : uint16_t {
  ZRX_STUN_MAPPED_ADDRESS = 0x0001,
  ZRX_STUN_RESPONSE_ADDRESS = 0x0002,
  ZRX_STUN_CHANGE_REQUEST = 0x0003,
  ZRX_STUN_SOURCE_ADDRESS = 0x0004,
  ZRX_STUN_CHANGED_ADDRESS = 0x0005,
  ZRX_STUN_USERNAME = 0x0006,
  ZRX_STUN_PASSWORD = 0x0007,
  ZRX_STUN_MESSAGE_INTEGRITY = 0x0008,
  ZRX_STUN_ERROR_CODE = 0x0009,
  ZRX_STUN_UNKNOWN_ATTRIBUTES = 0x000A,
  ZRX_STUN_REFLECTED_FROM = 0x000B,
  ZRX_STUN_XOR_MAPPED_ADDRESS = 0x8020,
  // The type RFC 5389 (clause 18.2) gave XOR-MAPPED-ADDRESS, which current servers send.
  ZRX_STUN_XOR_MAPPED_ADDRESS_5389 = 0x0020,
  ZRX_STUN_XOR_ONLY = 0x0021,
  ZRX_STUN_SERVER_NAME = 0x8022,
  ZRX_STUN_SECONDARY_ADDRESS = 0x8050,
};

// CHANGE-REQUEST flags (RFC 3489 clause 11.2.4).
enum : uint32_t { ZRX_STUN_CHANGE_IP = 4, ZRX_STUN_CHANGE_PORT = 2 };

// NAT type codes stored in the peer record.
enum : int {
  ZRX_NAT_UNKNOWN = 0,
  ZRX_NAT_FAILURE = 1,
  ZRX_NAT_OPEN = 2,
  ZRX_NAT_BLOCKED = 3,
  ZRX_NAT_FULL_CONE = 4,
  ZRX_NAT_ADDRESS_RESTRICTED = 5,
  ZRX_NAT_PORT_RESTRICTED = 6,
  ZRX_NAT_SYMMETRIC = 7,
  ZRX_NAT_FIREWALL = 8,
};

constexpr size_t ZRX_STUN_HEADER_SIZE = 20;
constexpr size_t ZRX_STUN_MAX_MESSAGE = 2048;
constexpr size_t ZRX_STUN_MAX_STRING = 255;  // rounded up to 256 on the wire by the padding rule

struct ZRX_StunAtrAddress {
  bool present = false;
  uint8_t family = 1;
  ZRX_StunAddress4 ipv4;
};

struct ZRX_StunAtrString {
  bool present = false;
  std::string value;  // a multiple of 4 bytes long
};

struct ZRX_StunMessage {
  uint16_t msgType = 0;
  uint8_t id[16] = {};

  ZRX_StunAtrAddress mappedAddress;
  ZRX_StunAtrAddress responseAddress;
  bool hasChangeRequest = false;
  uint32_t changeRequest = 0;
  ZRX_StunAtrAddress sourceAddress;
  ZRX_StunAtrAddress changedAddress;
  ZRX_StunAtrString username;
  ZRX_StunAtrString password;
  bool hasMessageIntegrity = false;
  uint8_t messageIntegrity[20] = {};
  bool hasErrorCode = false;
  uint16_t errorCode = 0;  // class * 100 + number
  std::string errorReason;
  bool hasUnknownAttributes = false;
  std::vector<uint16_t> unknownAttributes;
  ZRX_StunAtrAddress reflectedFrom;
  // Held decoded: the wire value is XORed with the first bytes of the transaction id.
  ZRX_StunAtrAddress xorMappedAddress;
  bool xorOnly = false;
  ZRX_StunAtrString serverName;
  ZRX_StunAtrAddress secondaryAddress;
};

namespace zrx_stun {

// The whole datagram must be one message; lengths are checked before every read. Failures are
// logged with the attribute's name and give false.
bool parse(const uint8_t* bytes, size_t length, ZRX_StunMessage& out);
// Header, then the present attributes in the order of their type numbers; the header's length
// is the byte count after the header.
std::vector<uint8_t> encode(const ZRX_StunMessage& message);

// The flags each test asks for (test 2: change IP; test 3: change port; others none).
uint32_t change_flags_of_test(int test);
// A Binding Request of one test: the 16 id bytes come from `random` with the test number in the
// first byte.
ZRX_StunMessage binding_request(int test, const uint8_t random[16]);

// A request as it was sent, for pairing answers with it.
struct SentRequest {
  int test = 0;
  uint8_t id[16] = {};
  ZRX_StunAddress4 destination;
};

// The test whose request this datagram answers, or 0. An answer counts only when its type, its
// whole transaction id and its sender fit a request sent: a Binding Response from the
// destination (for a change-port test: the destination's address from another port), or for the
// hairpin test 11 the request itself coming back. Test 2 is never sent, so nothing answers it.
int match_answer(const ZRX_StunMessage& message, const ZRX_StunAddress4& sender, const std::vector<SentRequest>& sent);

// What the tests learned.
struct TestResults {
  bool answered1 = false;
  bool answered2 = false;
  bool answered3 = false;
  bool sameMapping10 = true;  // test 10 unanswered counts as the same mapping
  bool behindNat = true;
};
// The NAT type code of the detection's table.
int classify(const TestResults& r);

}  // namespace zrx_stun
