// The facade's view of the UPnP application (mediaserver/app): the device profile with the
// ContentDirectory and ConnectionManager services. The application answers 1 for success where
// the facade counts 0, so the results are translated here and nowhere else.
#include "AppStartup.h"

#include <dmsapp/DMSAppMain.h>
#include <dmstransfer/ServerToHandleFileTransfer.h>

namespace brannock {

int DMSAppPrepare(const std::u16string& dataFolder) {
  return ::DMSAppInstallDescriptions(dataFolder.c_str()) == 0 ? 0 : 1;
}
int DMSAppInitialize(int* profileId, DMSAppConfig* config) {
  if (!config) return 1;
  ::DMSAppConfig app{config->dataFolder.c_str(), config->streamingPort};
  int id = -1;
  if (::DMSAppInitialize(&id, &app) != 1) return 1;
  // The file server runs on the application's profile; it is started here so that the
  // application never links it.
  if (config->streamingPort < 0 || DMSTransferStart(id, config->streamingPort) != 1) {
    ::DMSAppTerminate();
    return 1;
  }
  if (profileId) *profileId = id;
  return 0;
}
int DMSAppStart(int) { return ::DMSAppStart() == 1 ? 0 : 1; }
int DMSAppStop(int) { return ::DMSAppStop(); }
int DMSAppTerminate(int) {
  DMSTransferStop();
  return ::DMSAppTerminate();
}
int DMSAppChangeFriendlyName(int profileId, const char16_t* property, const char16_t* name) {
  return ::DMSAppChangeFriendlyName(profileId, property, name);
}

}  // namespace brannock
