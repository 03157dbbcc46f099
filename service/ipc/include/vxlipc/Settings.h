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

// The private folder of the settings file: "$XDG_RUNTIME_DIR/vesk", else "<data folder>/vesk"
// ($XDG_DATA_HOME, else ~/.local/share). Created mode 0700, with missing parents; refused (empty)
// when it exists but is not a directory of this user with no access for others.
std::optional<std::string> settingsFolder();

SettingsResult setConfigValue(const std::string& folder, const std::string& element, const std::string& value);
std::optional<std::string> getConfigValue(const std::string& folder, const std::string& element);

// XML value escaping of the settings file.
std::string escapeXmlValue(const std::string& text);
std::string unescapeXmlValue(const std::string& text);

}  // namespace vxlipc
