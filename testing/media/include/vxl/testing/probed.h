// What ffprobe says of a media file, from one `ffprobe -of flat` run: each run costs about 0.2 s
// of CPU loading FFmpeg's libraries before it reads a byte, so a test asks for every field it
// checks at once.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace vxl::testing {

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// Streams are named as -select_streams names them: "v:0" is the first video stream, "a:0" the
// first audio stream; "" is the format. Tags are fields "tags.NAME" with NAME in lower case
// (Matroska writes tag names in capitals; ffprobe's own matching ignores case). Fields ffprobe
// did not give are empty.
class Probed {
 public:
  // Runs `ffprobe -v error OPTIONS -show_entries ENTRIES -of flat FILE`; the stream section of
  // ENTRIES gets codec_type, which tells the streams apart. OPTIONS "-count_frames" with the
  // stream entry nb_read_frames gives each stream's decoded frame count.
  Probed(const std::string& file, const std::string& entries, const std::string& options = "") {
    const std::string out = Run("ffprobe -v error " + options + " -show_entries " + WithCodecType(entries) +
                                " -of flat '" + file + "' </dev/null");
    // Lines such as streams.stream.0.width=320, streams.stream.1.codec_type="audio" and
    // format.tags.TITLE="x"; the stream map keeps file order, as -select_streams counts.
    std::map<long, std::map<std::string, std::string>> byIndex;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      static const std::string kStream = "streams.stream.", kFormat = "format.";
      if (key.compare(0, kStream.size(), kStream) == 0) {
        char* end = nullptr;
        const long index = std::strtol(key.c_str() + kStream.size(), &end, 10);
        if (end == key.c_str() + kStream.size() || *end != '.') continue;
        byIndex[index][Field(key.substr(static_cast<size_t>(end + 1 - key.c_str())))] = value;
      } else if (key.compare(0, kFormat.size(), kFormat) == 0) {
        fields_[""][Field(key.substr(kFormat.size()))] = value;
      }
    }
    for (const auto& [index, values] : byIndex) {
      const auto type = values.find("codec_type");
      if (type == values.end()) continue;
      const std::string name = type->second == "video" ? "v:0" : type->second == "audio" ? "a:0" : "";
      if (!name.empty() && !fields_.count(name)) fields_[name] = values;
    }
  }

  std::string Get(const std::string& stream, const std::string& field) const {
    const auto s = fields_.find(stream);
    if (s == fields_.end()) return "";
    const auto f = s->second.find(field);
    return f == s->second.end() ? "" : f->second;
  }
  double Number(const std::string& stream, const std::string& field) const {
    return std::atof(Get(stream, field).c_str());
  }
  // A whole number such as nb_read_frames; 0 when absent.
  long Count(const std::string& stream, const std::string& field) const {
    return std::strtol(Get(stream, field).c_str(), nullptr, 10);
  }

 private:
  static std::string Run(const std::string& command) { return CommandOutput(command); }

  // "stream=width:format=duration" -> "stream=width,codec_type:format=duration".
  static std::string WithCodecType(const std::string& entries) {
    std::string result;
    std::istringstream in(entries);
    for (std::string section; std::getline(in, section, ':');) {
      if (section.compare(0, 7, "stream=") == 0) section += ",codec_type";
      result += (result.empty() ? "" : ":") + section;
    }
    return result;
  }

  // Tag names in lower case: "tags.TITLE" -> "tags.title".
  static std::string Field(std::string key) {
    if (key.compare(0, 5, "tags.") == 0)
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
  }

  std::map<std::string, std::map<std::string, std::string>> fields_;
};

}  // namespace vxl::testing
