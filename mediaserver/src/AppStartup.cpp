// The facade's view of the UPnP application (mediaserver/app): the device profile with the
// ContentDirectory and ConnectionManager services. The application answers 1 for success where
// the facade counts 0, so the results are translated here and nowhere else.
#include "AppStartup.h"

#include <dmsapp/DMSAppMain.h>

namespace brannock {

int DMSAppInitialize(int* profileId, DMSAppConfig* config) {
  if (!config) return 1;
  ::DMSAppConfig app{config->dataFolder.c_str(), config->streamingPort};
  return ::DMSAppInitialize(profileId, &app) == 1 ? 0 : 1;
}
int DMSAppStart(int) { return ::DMSAppStart() == 1 ? 0 : 1; }
int DMSAppStop(int) { return ::DMSAppStop(); }
int DMSAppTerminate(int) { return ::DMSAppTerminate(); }
int DMSAppChangeFriendlyName(int profileId, const char16_t* property, const char16_t* name) {
  return ::DMSAppChangeFriendlyName(profileId, property, name);
}

}  // namespace brannock
