// Feeds the STUN parser a datagram, then the pairing of answers with requests. Whatever parses
// must encode and parse again to the same message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zrx/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ZRX_STUN_MAX_MESSAGE) return 0;
  ZRX_StunMessage m;
  if (!zrx_stun::parse(data, size, m)) return 0;
  std::vector<zrx_stun::SentRequest> sent(2);
  sent[0].test = 1;
  sent[1].test = 3;
  std::memcpy(sent[0].id, m.id, 16);
  std::memcpy(sent[1].id, m.id, 16);
  zrx_stun::match_answer(m, ZRX_StunAddress4{3478, 0x0A000001}, sent);
  const std::vector<uint8_t> again = zrx_stun::encode(m);
  ZRX_StunMessage back;
  if (!zrx_stun::parse(again.data(), again.size(), back)) __builtin_trap();
  if (back.mappedAddress.ipv4 != m.mappedAddress.ipv4 || back.xorMappedAddress.ipv4 != m.xorMappedAddress.ipv4 ||
      back.changedAddress.ipv4 != m.changedAddress.ipv4 || back.changeRequest != m.changeRequest)
    __builtin_trap();
  return 0;
}
