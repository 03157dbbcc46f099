// What start and stop need from outside the facade: the platform layer (configuration, network
// servers) and the application start-up. Tests replace it to drive the life cycle without a
// network; the default one runs the real platform and the application start-up.
#pragma once

#include <memory>
#include <string>

#include "AppStartup.h"

namespace brannock {

class ServerBackend {
 public:
  virtual ~ServerBackend() = default;
  // Reads the configuration file and starts the platform; 0 success.
  virtual int InitializePlatform(const std::u16string& configPath) = 0;
  virtual void TerminatePlatform() = 0;
  // A configuration value, or "" when the configuration has none.
  virtual std::u16string GetConfiguration(const char16_t* key) = 0;
  // Writes what the application reads from its data folder (descriptions, device icons) where
  // it is missing; 0 success.
  virtual int AppPrepare(const std::u16string& dataFolder) = 0;
  virtual int AppInitialize(int* profileId, DMSAppConfig* config) = 0;
  virtual int AppStart(int profileId) = 0;
  virtual int AppStop(int profileId) = 0;
  virtual int AppTerminate(int profileId) = 0;
  virtual int AppChangeFriendlyName(int profileId, const char16_t* property, const char16_t* name) = 0;
  // The pause between stopping and terminating the application.
  virtual void Pause(int milliseconds) = 0;
};

std::unique_ptr<ServerBackend> MakeDefaultBackend();
// Replaces the backend of the next start (tests); null restores the default.
void SetServerBackend(std::unique_ptr<ServerBackend> backend);
ServerBackend& Backend();

}  // namespace brannock
