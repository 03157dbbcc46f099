/*
 * Converts between STUN datagrams and ZRX_StunMessage, and holds the decisions of the NAT
 * detection; it opens no socket and keeps no state between calls. parse checks the framing and
 * hands each known attribute, through the kRules table, to a small parser; encode writes the same
 * fields back in a fixed order. binding_request builds a probe, match_answer ties a received
 * message to the request it answers through the 16-byte id, and classify turns the collected
 * results into a NAT type.
 */
#include "zrx/StunMessage.h"

#include <cstdio>
#include <cstring>

#include "zrx/Log.h"

std::string zrx_stun_address_text(const ZRX_StunAddress4& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (a.addr >> 24) & 0xFF, (a.addr >> 16) & 0xFF, (a.addr >> 8) & 0xFF,
                a.addr & 0xFF, a.port);
  return text;
}

namespace zrx_stun {
namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts: a plain byte would be promoted to signed int, and 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// High half first, so that get32 reads the same value back.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// The id's first two and four bytes: the XOR key of XOR-MAPPED-ADDRESS (RFC 5389 clause 15.2,
// whose magic cookie is these bytes of the RFC 3489 id).
uint16_t xor_port(const uint8_t id[16]) { return get16(id); }
uint32_t xor_addr(const uint8_t id[16]) { return get32(id); }

void bad(const char* what) { ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - %s", what); }

// Address attribute (RFC 3489 clause 11.2.1): unused byte, family, port, IPv4 address.
bool parse_address(const uint8_t* v, uint16_t len, ZRX_StunAtrAddress& out) {
  // Exactly 1 + 1 + 2 + 4 bytes; this check is what makes the fixed offsets below valid.
  if (len != 8) {
    bad("hdrLen wrong for Address");
    return false;
  }
  out.family = v[1];
  if (out.family == 2) {
    bad("ipv6 not supported");
    return false;
  }
  if (out.family != 1) {
    ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - bad address family: %d", out.family);
    return false;
  }
  out.ipv4.port = get16(v + 2);
  out.ipv4.addr = get32(v + 4);
  // Set last, so a refused attribute is not marked present, although its family may already be
  // stored.
  out.present = true;
  return true;
}

bool parse_change_request(const uint8_t* v, uint16_t len, ZRX_StunMessage& m) {
  if (len != 4) {
    ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - hdr length = %d expecting %d", len, 4);
    bad("Incorrect size for ChangeRequest");
    return false;
  }
  m.changeRequest = get32(v);
  m.hasChangeRequest = true;
  return true;
}

bool parse_string(const uint8_t* v, uint16_t len, ZRX_StunAtrString& out) {
  if (len > ZRX_STUN_MAX_STRING + 1) {
    bad("String is too large");
    return false;
  }
  // parse steps by the exact length and knows no padding, so a string must fill whole 4-byte words
  // by itself. Zero length passes and gives a present, empty string.
  if (len % 4 != 0) {
    ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - Bad length string %d", len);
    return false;
  }
  out.value.assign(reinterpret_cast<const char*>(v), len);
  out.present = true;
  return true;
}

bool parse_integrity(const uint8_t* v, uint16_t len, ZRX_StunMessage& m) {
  if (len != 20) {
    bad("MessageIntegrity must be 20 bytes");
    return false;
  }
  std::memcpy(m.messageIntegrity, v, 20);
  m.hasMessageIntegrity = true;
  return true;
}

// ERROR-CODE (RFC 3489 clause 11.2.9): two zero bytes, class, number, reason.
bool parse_error_code(const uint8_t* v, uint16_t len, ZRX_StunMessage& m) {
  // The lower bound protects the fixed offsets and keeps len - 4u from wrapping round; the upper
  // one allows 257 bytes of reason text.
  if (len > 4 + 257 || len < 4) {
    bad("head on Error too large");
    return false;
  }
  // Only the low three bits of the class byte count: class 4 and number 20 give 420.
  m.errorCode = static_cast<uint16_t>((v[2] & 0x7) * 100 + v[3]);
  m.errorReason.assign(reinterpret_cast<const char*>(v + 4), len - 4u);
  m.hasErrorCode = true;
  return true;
}

bool parse_unknown(const uint8_t* v, uint16_t len, ZRX_StunMessage& m) {
  // At most eight types of two bytes each. The multiple of four also keeps the two-byte steps of
  // the loop inside the value.
  if (len > 16 || len % 4 != 0) return false;
  // If the attribute occurs twice, the later list replaces the earlier one instead of being added
  // to it.
  m.unknownAttributes.clear();
  for (uint16_t i = 0; i < len; i += 2) m.unknownAttributes.push_back(get16(v + i));
  m.hasUnknownAttributes = true;
  return true;
}

// Reads the masked value as a plain address, then unmasks it with m.id, which parse must therefore
// have filled already. With an id starting 0x21 0x12, a port sent as 0x3326 becomes 0x1234.
bool parse_xor_address(const uint8_t* v, uint16_t len, ZRX_StunMessage& m) {
  if (!parse_address(v, len, m.xorMappedAddress)) return false;
  m.xorMappedAddress.ipv4.port ^= xor_port(m.id);
  m.xorMappedAddress.ipv4.addr ^= xor_addr(m.id);
  return true;
}

// One row per attribute the detection reads: its parser and the name of its failure line.
struct AttributeRule {
  uint16_t type;
  const char* name;
  bool (*parse)(const uint8_t*, uint16_t, ZRX_StunMessage&);
};

// Both XOR-MAPPED-ADDRESS codes share one parser and one field, so the rest of the code need not
// know which was sent; if both arrive, the later one wins. A new attribute needs a row here to be
// read, and its own lines in encode to be written.
const AttributeRule kRules[] = {
    {ZRX_STUN_MAPPED_ADDRESS, "MappedAddress",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.mappedAddress); }},
    {ZRX_STUN_RESPONSE_ADDRESS, "ResponseAddress",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.responseAddress); }},
    {ZRX_STUN_CHANGE_REQUEST, "ChangeRequest", parse_change_request},
    {ZRX_STUN_SOURCE_ADDRESS, "SourceAddress",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.sourceAddress); }},
    {ZRX_STUN_CHANGED_ADDRESS, "ChangedAddress",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.changedAddress); }},
    {ZRX_STUN_USERNAME, "Username",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_string(v, n, m.username); }},
    {ZRX_STUN_PASSWORD, "Password",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_string(v, n, m.password); }},
    {ZRX_STUN_MESSAGE_INTEGRITY, "MessageIntegrity", parse_integrity},
    {ZRX_STUN_ERROR_CODE, "ErrorCode", parse_error_code},
    {ZRX_STUN_UNKNOWN_ATTRIBUTES, "UnknownAttribute", parse_unknown},
    {ZRX_STUN_REFLECTED_FROM, "ReflectedFrom",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.reflectedFrom); }},
    {ZRX_STUN_XOR_MAPPED_ADDRESS, "XorMappedAddress", parse_xor_address},
    {ZRX_STUN_XOR_MAPPED_ADDRESS_5389, "XorMappedAddress", parse_xor_address},
    {ZRX_STUN_XOR_ONLY, "XorOnly",
     [](const uint8_t*, uint16_t, ZRX_StunMessage& m) {
       // The presence of the attribute is the whole information; its value is skipped, whatever
       // its length.
       m.xorOnly = true;
       return true;
     }},
    {ZRX_STUN_SERVER_NAME, "ServerName",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_string(v, n, m.serverName); }},
    {ZRX_STUN_SECONDARY_ADDRESS, "secondaryAddress",
     [](const uint8_t* v, uint16_t n, ZRX_StunMessage& m) { return parse_address(v, n, m.secondaryAddress); }},
};

// Null means that the table has no row for the type; parse then decides by the type's range
// whether that is fatal.
const AttributeRule* rule_of(uint16_t type) {
  for (const auto& r : kRules)
    if (r.type == type) return &r;
  return nullptr;
}

// Writes nothing for an absent address. The masks default to zero, which leaves port and address
// unchanged, so one writer serves plain and XOR addresses.
void put_address(std::vector<uint8_t>& out, uint16_t type, const ZRX_StunAtrAddress& a, uint16_t xp = 0,
                 uint32_t xa = 0) {
  if (!a.present) return;
  put16(out, type);
  put16(out, 8);
  out.push_back(0);
  out.push_back(a.family);
  put16(out, static_cast<uint16_t>(a.ipv4.port ^ xp));
  put32(out, a.ipv4.addr ^ xa);
}

// The text goes out unpadded, so its size must already be a multiple of four for parse_string to
// accept it.
void put_string(std::vector<uint8_t>& out, uint16_t type, const ZRX_StunAtrString& s) {
  if (!s.present) return;
  put16(out, type);
  put16(out, static_cast<uint16_t>(s.value.size()));
  out.insert(out.end(), s.value.begin(), s.value.end());
}

}  // namespace

// Clears the result first, so nothing of an earlier message survives. On failure it may hold the
// fields read so far; callers must go by the return value.
bool parse(const uint8_t* bytes, size_t length, ZRX_StunMessage& out) {
  out = ZRX_StunMessage();
  if (bytes == nullptr || length < ZRX_STUN_HEADER_SIZE) {
    bad("Bad message");
    return false;
  }
  out.msgType = get16(bytes);
  const size_t body = get16(bytes + 2);
  // Copied before the attributes are walked, because parse_xor_address needs the id.
  std::memcpy(out.id, bytes + 4, 16);
  // The stated body length must match the datagram exactly: a cut-off message and one with
  // trailing bytes are both refused.
  if (body + ZRX_STUN_HEADER_SIZE != length) return false;
  const uint8_t* p = bytes + ZRX_STUN_HEADER_SIZE;
  size_t left = body;
  while (left > 0) {
    if (left < 4) {
      bad("claims attribute is larger than size of message (attribute type=0)");
      return false;
    }
    const uint16_t type = get16(p);
    const uint16_t len = get16(p + 2);
    p += 4;
    left -= 4;
    // Checked before a parser runs, so the parsers may rely on len readable bytes and need to
    // judge only whether that length suits their attribute.
    if (len > left) {
      ZRX_Log::instance().error(
          "ZRX_StunProxy::stunParseMessage() - claims attribute is larger than size of message (attribute type=%d)",
          type);
      return false;
    }
    if (const AttributeRule* rule = rule_of(type)) {
      if (!rule->parse(p, len, out)) {
        ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - problem parsing %s", rule->name);
        return false;
      }
    } else if (type < 0x8000) {
      // Types below 0x8000 must be understood, so an unknown one rejects the message. From 0x8000
      // upwards they are optional and are stepped over: 0x8001 without a row is ignored.
      ZRX_Log::instance().error("ZRX_StunProxy::stunParseMessage() - unknown attribute: %d", type);
      return false;
    }
    // Each turn has already used up the 4 header bytes, so the loop ends even when the attributes
    // have zero length.
    p += len;
    left -= len;
  }
  return true;
}

std::vector<uint8_t> encode(const ZRX_StunMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(128);
  put16(out, m.msgType);
  // Placeholder for the body length, which is known only after the attributes are written and is
  // filled in at the end.
  put16(out, 0);
  out.insert(out.end(), m.id, m.id + 16);
  put_address(out, ZRX_STUN_MAPPED_ADDRESS, m.mappedAddress);
  put_address(out, ZRX_STUN_RESPONSE_ADDRESS, m.responseAddress);
  if (m.hasChangeRequest) {
    put16(out, ZRX_STUN_CHANGE_REQUEST);
    put16(out, 4);
    put32(out, m.changeRequest);
  }
  put_address(out, ZRX_STUN_SOURCE_ADDRESS, m.sourceAddress);
  put_address(out, ZRX_STUN_CHANGED_ADDRESS, m.changedAddress);
  put_string(out, ZRX_STUN_USERNAME, m.username);
  put_string(out, ZRX_STUN_PASSWORD, m.password);
  if (m.hasMessageIntegrity) {
    put16(out, ZRX_STUN_MESSAGE_INTEGRITY);
    put16(out, 20);
    out.insert(out.end(), m.messageIntegrity, m.messageIntegrity + 20);
  }
  if (m.hasErrorCode) {
    put16(out, ZRX_STUN_ERROR_CODE);
    put16(out, static_cast<uint16_t>(4 + m.errorReason.size()));
    put16(out, 0);
    // The reverse of parse_error_code: 420 is written as 4 and 20.
    out.push_back(static_cast<uint8_t>(m.errorCode / 100));
    out.push_back(static_cast<uint8_t>(m.errorCode % 100));
    out.insert(out.end(), m.errorReason.begin(), m.errorReason.end());
  }
  if (m.hasUnknownAttributes) {
    put16(out, ZRX_STUN_UNKNOWN_ATTRIBUTES);
    put16(out, static_cast<uint16_t>(2 * m.unknownAttributes.size()));
    for (uint16_t t : m.unknownAttributes) put16(out, t);
  }
  put_address(out, ZRX_STUN_REFLECTED_FROM, m.reflectedFrom);
  // Written under this one type code, even if the address was read under the other. Applying the
  // same XOR again restores the masked form.
  put_address(out, ZRX_STUN_XOR_MAPPED_ADDRESS, m.xorMappedAddress, xor_port(m.id), xor_addr(m.id));
  if (m.xorOnly) {
    put16(out, ZRX_STUN_XOR_ONLY);
    put16(out, 0);
  }
  put_string(out, ZRX_STUN_SERVER_NAME, m.serverName);
  put_address(out, ZRX_STUN_SECONDARY_ADDRESS, m.secondaryAddress);
  // The length leaves out the header. A binding request carries only its change request, 4 + 4
  // bytes, so bytes 2 and 3 become 0 and 8.
  const size_t body = out.size() - ZRX_STUN_HEADER_SIZE;
  out[2] = static_cast<uint8_t>(body >> 8);
  out[3] = static_cast<uint8_t>(body);
  return out;
}

// Test 2 asks for an answer from another address, test 3 from another port. The other tests ask
// for no change, so their answer must come from where the request went.
uint32_t change_flags_of_test(int test) {
  switch (test) {
    case 2:
      return ZRX_STUN_CHANGE_IP;
    case 3:
      return ZRX_STUN_CHANGE_PORT;
    default:
      return 0;
  }
}

ZRX_StunMessage binding_request(int test, const uint8_t random[16]) {
  ZRX_StunMessage m;
  m.msgType = ZRX_STUN_BINDING_REQUEST;
  std::memcpy(m.id, random, 16);
  // The test number replaces the first random byte, leaving 15 random ones. Answers are still
  // matched on the whole id, not on this byte.
  m.id[0] = static_cast<uint8_t>(test);
  m.hasChangeRequest = true;
  m.changeRequest = change_flags_of_test(test);
  return m;
}

// Returns the number of the test that the message answers, or 0 if it answers none. The first
// request with the same id settles the matter, including a refusal.
int match_answer(const ZRX_StunMessage& m, const ZRX_StunAddress4& sender, const std::vector<SentRequest>& sent) {
  for (const SentRequest& s : sent) {
    if (std::memcmp(s.id, m.id, 16) != 0) continue;
    if (s.test == 11) {
      // Our own request, turned back by a router that hairpins.
      return m.msgType == ZRX_STUN_BINDING_REQUEST ? 11 : 0;
    }
    if (m.msgType != ZRX_STUN_BINDING_RESPONSE) return 0;
    // The sender must fit the flags in both parts. For test 2 it needs a different address but the
    // same port as the destination; a reply from the original address, or from a changed port,
    // gives 0.
    const uint32_t flags = change_flags_of_test(s.test);
    const bool ipOk =
        (flags & ZRX_STUN_CHANGE_IP) ? sender.addr != s.destination.addr : sender.addr == s.destination.addr;
    const bool portOk =
        (flags & ZRX_STUN_CHANGE_PORT) ? sender.port != s.destination.port : sender.port == s.destination.port;
    return ipOk && portOk ? s.test : 0;
  }
  return 0;
}

// The order of the checks matters, since each relies on the ones before it. With test 1 answered,
// a NAT present, the same mapping in test 10, no answer to test 2 but one to test 3, the result is
// address-restricted.
int classify(const TestResults& r) {
  if (!r.answered1) return ZRX_NAT_BLOCKED;
  if (!r.behindNat) return r.answered2 ? ZRX_NAT_OPEN : ZRX_NAT_FIREWALL;
  if (!r.sameMapping10) return ZRX_NAT_SYMMETRIC;
  if (r.answered2) return ZRX_NAT_FULL_CONE;
  if (r.answered3) return ZRX_NAT_ADDRESS_RESTRICTED;
  return ZRX_NAT_PORT_RESTRICTED;
}

}  // namespace zrx_stun
