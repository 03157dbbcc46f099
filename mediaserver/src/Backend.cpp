/*
 * Passes the facade's platform calls to the VXL functions and its application calls to the
 * wrappers in AppStartup, through one backend object shared by the whole process. That object is
 * created on first use unless another was installed before.
 */
#include "Backend.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vxl/http/CnC.h"

namespace brannock {
namespace {

class DefaultBackend final : public ServerBackend {
 public:
  int InitializePlatform(const std::u16string& configPath) override { return VXLInitializeVXL(configPath.c_str()); }
  void TerminatePlatform() override { VXLTerminateVXL(); }
  std::u16string GetConfiguration(const char16_t* key) override {
    // The returned buffer belongs to the caller, so the text is copied out before it is freed; a
    // null result becomes an empty string, and free accepts null.
    VXLChar* v = VXLGetConfigurationMA(key);
    std::u16string out = v ? std::u16string(v) : std::u16string();
    std::free(v);
    return out;
  }
  int AppPrepare(const std::u16string& dataFolder) override { return DMSAppPrepare(dataFolder); }
  int AppInitialize(int* profileId, DMSAppConfig* config) override { return DMSAppInitialize(profileId, config); }
  int AppStart(int profileId) override { return DMSAppStart(profileId); }
  int AppStop(int profileId) override { return DMSAppStop(profileId); }
  int AppTerminate(int profileId) override { return DMSAppTerminate(profileId); }
  int AppChangeFriendlyName(int profileId, const char16_t* property, const char16_t* name) override {
    return DMSAppChangeFriendlyName(profileId, property, name);
  }
  void Pause(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
};

// A function-local static is constructed on the first call, so the order of static initialisation
// across source files does not matter.
std::unique_ptr<ServerBackend>& Slot() {
  static std::unique_ptr<ServerBackend> backend;
  return backend;
}

}  // namespace

std::unique_ptr<ServerBackend> MakeDefaultBackend() { return std::make_unique<DefaultBackend>(); }

// The previous backend is destroyed here, so a reference obtained from Backend() must not be used
// past this call.
void SetServerBackend(std::unique_ptr<ServerBackend> backend) { Slot() = std::move(backend); }

ServerBackend& Backend() {
  // An empty slot, whether never set or reset with null, gets the default here.
  if (!Slot()) Slot() = MakeDefaultBackend();
  return *Slot();
}

}  // namespace brannock
