/*
 * Keeps a per-thread count of initialisations that surplus CoUninitialize calls cannot push below
 * zero.
 */
#include "ComRuntime.h"

namespace qvt::com {

namespace {
thread_local int g_count = 0;
}

void CoInitialize() { ++g_count; }
void CoUninitialize() {
  if (g_count > 0) --g_count;
}
int InitCount() { return g_count; }

}  // namespace qvt::com
