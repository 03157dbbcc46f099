// The outgoing attempts still waiting for their connection: (remote peer id, initiator number).
// A back connection names its attempt only by that number, so numbers are random (getrandom),
// never 0 or 4294967295, and unique among the attempts held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

class ZRX_Peer_Initiators {
 public:
  using Source = std::function<uint32_t()>;
  ZRX_Peer_Initiators();
  // Tests script the numbers drawn.
  explicit ZRX_Peer_Initiators(Source source) : source_(std::move(source)) {}

  // A new number registered for peer_id; 0 when none could be drawn.
  uint32_t generate(const std::u16string& peer_id);
  bool contains(const std::u16string& peer_id, uint32_t number) const;
  void remove(const std::u16string& peer_id, uint32_t number);
  // Runs `f` while (peer_id, number) is held and cannot be removed; false, without running it,
  // when not held. A back connection is kept this way, so it either lands before its attempt's
  // last look or is refused, never left in the set with nobody to adopt it.
  template <class F>
  bool while_held(const std::u16string& peer_id, uint32_t number, F&& f) {
    std::lock_guard<std::mutex> hold(lock_);
    if (held_.count({peer_id, number}) == 0) return false;
    f();
    return true;
  }
  size_t size() const;

 private:
  Source source_;
  mutable std::mutex lock_;
  std::set<std::pair<std::u16string, uint32_t>> held_;
};
