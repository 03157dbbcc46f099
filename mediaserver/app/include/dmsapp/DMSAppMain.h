// Start-up and tear-down of the media server's network application: the device profile, the
// ContentDirectory application and the helper layer. Called by the facade's start and stop.
#pragma once

#include <filesystem>

#include <vxl/VXLList.h>
#include <vxl/VXLTypes.h>

struct DMSAppConfig {
  const VXLChar* dataFolder;  // where the device and service descriptions live (writable)
  int streamingPort;
};

// 1 started (profile id written), 0 failed.
int DMSAppInitialize(int* profileId, const DMSAppConfig* config);
int DMSAppStart();      // 1 when the profile started
int DMSAppStop();       // result of GPStopProfile
int DMSAppTerminate();  // result of the profile's termination

// Writes the device description and the two service descriptions into the folder, each only
// when the file is absent, so a user's edited copy stays. 0 done, 1 failed.
// The device icons (PNG and JPEG, 48 and 120 pixels) are drawn into it too, when absent.
int DMSAppInstallDescriptions(const VXLChar* folder);
// Draws the four device icons into the folder, each pair only when absent. 0 done, 1 failed.
int DMSAppWriteDeviceIcons(const std::filesystem::path& folder);

// "[PC]" + name as the device's friendly name; property must be "friendlyName". 2 bad input.
int DMSAppChangeFriendlyName(int profileId, const VXLChar* property, const VXLChar* name);
int DMSAppSendStateVariableEvent(int profileId, const VXLChar* serviceType, const VXLChar* variable,
                                 const VXLChar* value);

// Profile callback entries.
void DMSAppProfileCallback(int profileId, int code, int detail, VXLList* list);
void DMSAppExceptionCallback(int profileId, VXLList* list);
