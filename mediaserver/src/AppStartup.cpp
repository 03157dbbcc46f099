// Placeholder of the application start-up: the UPnP application layer (profile, services,
// streaming server) is not part of the library yet. Each entry succeeds with nothing behind it,
// so the facade's life cycle runs; the real start-up replaces this file.
#include "AppStartup.h"

namespace brannock {

int DMSAppInitialize(int* profileId, DMSAppConfig*) {
  if (profileId) *profileId = 0;
  return 0;
}
int DMSAppStart(int) { return 0; }
int DMSAppStop(int) { return 0; }
int DMSAppTerminate(int) { return 0; }
int DMSAppChangeFriendlyName(int, const char16_t*, const char16_t*) { return 0; }

}  // namespace brannock
