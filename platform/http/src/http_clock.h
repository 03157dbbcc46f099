// Monotonic milliseconds for expiring partial UDP messages; tests replace the source.
#pragma once

#include <cstdint>

namespace vxl_http {

std::int64_t MonotonicMs();
// Null restores the system clock.
void SetMonotonicClockForTest(std::int64_t (*source)());

}  // namespace vxl_http
