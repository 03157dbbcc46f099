// Shared by the connection tests: records of two peers, deterministic data and its digest.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zrx/Connection.h"
#include "zrx/Crypto.h"

namespace conntest {

// A key of the tests' own for every frame (children forked into namespaces inherit it).
inline bool UseTestKey() {
  ZRX_Key_Settings k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = static_cast<uint8_t>(0x30 + i);
    k.iv[i] = static_cast<uint8_t>(0x90 - i);
  }
  ZRX_Crypto::configure(k);
  return true;
}
inline const bool kTestKeyed = UseTestKey();

inline ZRX_Connection_Info Record(const std::u16string& peer_id, const std::u16string& group = u"grp") {
  ZRX_Connection_Info r;
  r.peer_id = peer_id;
  r.group_id = group;
  r.local_ip = u"127.0.0.1";
  r.appid = u"app";
  return r;
}

// Bytes that differ by seed and position.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return d;
}

inline std::string Sha256(const std::vector<uint8_t>& d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(d.data(), d.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The last failing result of SendAll / RecvAll in this thread (for a child's exit status).
inline thread_local int g_lastError = 0;

// Sends all of data with ZRX_Connection::send; true when every byte went.
inline bool SendAll(ZRX_Connection* c, const std::vector<uint8_t>& data, int encrypt = 1) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = ZRX_Connection::send(c, data.data() + done,
                                       static_cast<int>(std::min<size_t>(data.size() - done, 100000)), encrypt);
    if (n <= 0) {
      g_lastError = n;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Receives exactly size bytes (timeoutMs per call as a failure guard).
inline std::vector<uint8_t> RecvAll(ZRX_Connection* c, size_t size, int timeoutMs) {
  std::vector<uint8_t> out(size);
  size_t done = 0;
  while (done < size) {
    const int n = ZRX_Connection::recv(c, out.data() + done, static_cast<int>(size - done), timeoutMs);
    if (n <= 0) {
      g_lastError = n;
      break;
    }
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace conntest
