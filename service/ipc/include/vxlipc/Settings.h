#pragma once
// The settings file "PCVeskConfig.xml" through which the host publishes its two loopback ports.
// Values are found by their start and end tags (letter case ignored); everything else in the file
// stays as it is, and the writer never adds an element.
#include <optional>
#include <string>

namespace vxlipc {

constexpr const char* kSettingsFileName = "PCVeskConfig.xml";
constexpr const char* kDataPortElement = "DMS_DATAPORT";
constexpr const char* kEventPortElement = "DMS_EVENTPORT";

// What the host writes before it publishes the ports.
extern const char* const kSettingsTemplate;

enum class SettingsResult { Ok, NoFile, NoElement, IoError };

// The private folder of the settings file, the host's log and its lock: the data folder
// (compat::DataDir: $VXL_DATA_DIR, else $XDG_DATA_HOME/vesk, else ~/.local/share/vesk). Created
// mode 0700, with missing parents; refused (empty) when it exists but is not a directory of this
// user with no access for others.
std::optional<std::string> settingsFolder();

// The lock a host program holds on its folder while it runs: one host per data folder.
constexpr const char* kHostLockFileName = "Wystemar.lock";
// Takes the folder's lock for this process, removes ports a former host left published and
// writes this process's id into the lock file. The descriptor that holds the lock (kept open for
// the life of the host), or -1 (errno EAGAIN or EACCES when another host holds it).
int lockHostFolder(const std::string& folder);
// The process id of the host that holds the folder's lock (0 when it has not written it yet);
// empty when no host holds it.
std::optional<long> folderHost(const std::string& folder);
// The name of the semaphore that ends the host of `folder` ("BrannockConsoleApp" with a hash of
// the folder): signalling one server's host never ends another's.
std::string endSemaphoreName(const std::string& folder);

SettingsResult setConfigValue(const std::string& folder, const std::string& element, const std::string& value);
std::optional<std::string> getConfigValue(const std::string& folder, const std::string& element);

// XML value escaping of the settings file.
std::string escapeXmlValue(const std::string& text);
std::string unescapeXmlValue(const std::string& text);

}  // namespace vxlipc
