/*
 * Hands out random numbers that identify attempts per peer and remembers each pair until it is
 * removed, with one lock around the shared set.
 */
#include "zrx/PeerInitiators.h"

#include <sys/random.h>

namespace {

uint32_t random_u32() {
  uint32_t v = 0;
  // 0 stands for a failed draw, and generate skips it.
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

}  // namespace

ZRX_Peer_Initiators::ZRX_Peer_Initiators() : source_(random_u32) {}

uint32_t ZRX_Peer_Initiators::generate(const std::u16string& peer_id) {
  std::lock_guard<std::mutex> hold(lock_);
  // A handful of draws: a clash with a held number is rare, a broken source gives up.
  for (int i = 0; i < 8; ++i) {
    const uint32_t n = source_();
    if (n == 0 || n == 0xFFFFFFFFu) continue;
    // Inserting tests and claims in one step under the lock. The pair is the key, so two peers may
    // hold the same number.
    if (held_.emplace(peer_id, n).second) return n;
  }
  return 0;
}

bool ZRX_Peer_Initiators::contains(const std::u16string& peer_id, uint32_t number) const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.count({peer_id, number}) != 0;
}

void ZRX_Peer_Initiators::remove(const std::u16string& peer_id, uint32_t number) {
  std::lock_guard<std::mutex> hold(lock_);
  held_.erase({peer_id, number});
}

size_t ZRX_Peer_Initiators::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}
