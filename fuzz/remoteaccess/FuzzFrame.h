// What the remote-access fuzz targets share: the fixed fuzzing key (their seed corpora are
// enciphered with it) and the framing of a message part as a sender would encipher it.
#pragma once

#include <cstdint>
#include <vector>

#include "zrx/Crypto.h"
#include "zrx/Wire.h"

inline void zrx_fuzz_use_test_key() {
  ZRX_Key_Settings k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = static_cast<uint8_t>(0x10 + i);
    k.iv[i] = static_cast<uint8_t>(0xA0 + i);
  }
  ZRX_Crypto::configure(k);
}

// The message part (header + body) enciphered and framed.
inline std::vector<uint8_t> zrx_fuzz_framed(const uint8_t* part, size_t size) {
  std::vector<uint8_t> frame(8 + ZRX_Crypto::cipher_size(static_cast<uint32_t>(size)));
  uint32_t n = 0;
  if (ZRX_Crypto::encrypt(frame.data() + 8, n, part, static_cast<uint32_t>(size)) != 0) __builtin_trap();
  zrx_put_be32(frame.data(), 4 + n);
  zrx_put_be32(frame.data() + 4, n);
  return frame;
}
