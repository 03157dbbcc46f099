// Log lines of the network layer go through the platform's levelled debug print.
#pragma once

namespace vxl::net {

void NetDebugPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The "[Socket]" lines, printed without a level.
void NetDebugPrintA(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vxl::net
