#include "vxlipc/Settings.h"

#include <compat/system.h>
#include <vxl/text/Utf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vxlipc {

const char* const kSettingsTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<PCVeskConfig>\n"
    "  <DMS_DATAPORT>0</DMS_DATAPORT>\n"
    "  <DMS_EVENTPORT>0</DMS_EVENTPORT>\n"
    "</PCVeskConfig>\n";

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string pathOf(const std::string& folder) { return folder + "/" + kSettingsFileName; }

bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.erase(0, 3);
  return true;
}

// Start of the value and start of the end tag, both found without regard to case.
bool findElement(const std::string& content, const std::string& element, std::size_t& valueStart,
                 std::size_t& valueEnd) {
  const std::string text = lower(content);
  const std::string start = "<" + lower(element) + ">";
  const std::string end = "</" + lower(element) + ">";
  const std::size_t s = text.find(start);
  if (s == std::string::npos) return false;
  const std::size_t e = text.find(end, s);
  if (e == std::string::npos) return false;
  valueStart = s + start.size();
  valueEnd = e;
  return valueEnd >= valueStart;
}

bool privateDir(const std::string& dir) {
  // The folders above may be missing too: ~/.local/share does not exist for a user (root on a
  // fresh machine) who has never run a desktop program.
  if (!compat::MakeDirs(dir, 0700)) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> settingsFolder() {
  // The data folder (compat::DataDir: $VXL_DATA_DIR, else the XDG data folder): one server's
  // ports, log and lock live beside its store, so two data folders never share them.
  const std::string dir = compat::DataDir();
  if (!privateDir(dir)) return std::nullopt;
  return dir;
}

int lockHostFolder(const std::string& folder) {
  const std::string path = folder + "/" + kHostLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // An open-file-description lock: the kernel drops it when the host ends, however it ends, so a
  // crashed host leaves no lock behind.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Ports published by a host that did not end in order would lead a client to whatever holds
  // those ports now.
  std::remove(pathOf(folder).c_str());
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

std::optional<long> folderHost(const std::string& folder) {
  const std::string path = folder + "/" + kHostLockFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A test of the lock, not a lock: a host starting at this moment is not kept from it.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  char buf[32] = {};
  const ssize_t n = held ? ::pread(fd, buf, sizeof buf - 1, 0) : 0;
  ::close(fd);
  if (!held) return std::nullopt;
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0L;
}

std::string endSemaphoreName(const std::string& folder) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : folder) h = (h ^ c) * 1099511628211ull;
  char name[48];
  std::snprintf(name, sizeof name, "/BrannockConsoleApp.%016llx", static_cast<unsigned long long>(h));
  return name;
}

std::string escapeXmlValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 32) {
          out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string unescapeXmlValue(const std::string& text) {
  static const struct {
    const char* entity;
    char ch;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&nbsp;", ' '}};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    bool done = false;
    for (const auto& n : kNamed) {
      if (text.compare(i, std::char_traits<char>::length(n.entity), n.entity) == 0) {
        out.push_back(n.ch);
        i += std::char_traits<char>::length(n.entity);
        done = true;
        break;
      }
    }
    if (!done && i + 2 < text.size() && text[i + 1] == '#') {
      const std::size_t semi = text.find(';', i + 2);
      if (semi != std::string::npos && semi - i <= 10) {
        const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
        const std::string digits = text.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
        char* end = nullptr;
        const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        if (!digits.empty() && end && *end == '\0') {
          if (cp < 0x110000) vxl::text::AppendUtf8(out, static_cast<char32_t>(cp));
          i = semi + 1;
          done = true;
        }
      }
    }
    if (!done) out.push_back(text[i++]);
  }
  return out;
}

SettingsResult setConfigValue(const std::string& folder, const std::string& element, const std::string& value) {
  const std::string escaped = escapeXmlValue(value);
  if (escaped.empty()) return SettingsResult::Ok;
  const std::string path = pathOf(folder);
  // Created empty when missing, owner-only; the writer never adds an element to it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SettingsResult::NoFile;
  ::close(fd);
  std::string content;
  if (!readAll(path, content)) return SettingsResult::IoError;
  std::size_t s = 0, e = 0;
  if (!findElement(content, element, s, e)) return SettingsResult::NoElement;
  const std::string updated = content.substr(0, s) + escaped + content.substr(e);
  // Replaced by rename so a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return SettingsResult::IoError;
    out << updated;
    out.flush();
    if (!out) return SettingsResult::IoError;
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SettingsResult::IoError;
  return SettingsResult::Ok;
}

std::optional<std::string> getConfigValue(const std::string& folder, const std::string& element) {
  std::string content;
  if (!readAll(pathOf(folder), content)) return std::nullopt;
  std::size_t s = 0, e = 0;
  if (!findElement(content, element, s, e)) return std::nullopt;
  std::string value = unescapeXmlValue(content.substr(s, e - s));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace vxlipc
