/*
 * Reads elapsed time from the steady clock, which wall-clock changes do not move, unless a
 * replacement source is set.
 */
#include "http_clock.h"

#include <atomic>
#include <chrono>

namespace vxl_http {

namespace {
std::atomic<std::int64_t (*)()> g_source{nullptr};
}

std::int64_t MonotonicMs() {
  // Loaded once, so a concurrent reset to null cannot fall between test and call.
  if (auto source = g_source.load()) return source();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SetMonotonicClockForTest(std::int64_t (*source)()) { g_source.store(source); }

}  // namespace vxl_http
