// The UPnP application that start and stop drive (ContentDirectory, ConnectionManager,
// streaming and upload servers, the device profile). Results: 0 success, anything else failure.
#pragma once

#include <string>

namespace brannock {

// What the facade hands to the application start-up.
struct DMSAppConfig {
  std::u16string dataFolder;  // <data folder>/xml/DMS
  int streamingPort = 0;
};

int DMSAppPrepare(const std::u16string& dataFolder);
int DMSAppInitialize(int* profileId, DMSAppConfig* config);
int DMSAppStart(int profileId);
int DMSAppStop(int profileId);
int DMSAppTerminate(int profileId);
int DMSAppChangeFriendlyName(int profileId, const char16_t* property, const char16_t* name);

}  // namespace brannock
