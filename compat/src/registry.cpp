/*
 * Keeps registry values in one text file per root and reads the whole file again for each
 * operation. A write loads the file into a map, changes one entry and saves the map as a new file;
 * a read does the same lookup without the save. Both run under a StoreLock, which orders threads
 * by a mutex and processes by a lock file, so a read-modify-write is never interleaved with
 * another one.
 */
#include "compat/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "compat/system.h"

namespace compat {

namespace {

// One value. Type 's' string, 'd' 32-bit number. Names keep the case they were written with.
struct Value {
  std::string key, name;
  char type;
  // Numbers are held as decimal text, so both types share one file format.
  std::string data;
};
using Store = std::map<std::string, Value>;  // lower-case "key\nname" -> value

std::mutex g_lock;  // the file lock is per open file; this one orders our own threads

// Folds ASCII letters only; other bytes stay as they are, so matching does not depend on the
// locale.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Key "Software\App" and name "Port" give "software\app", a newline, then "port". The separator
// keeps key "ab" with name "c" apart from key "a" with name "bc".
std::string Slot(const std::string& key, const std::string& name) { return Lower(key) + "\n" + Lower(name); }

// Fields are tab-separated; tab, newline, CR and '%' inside a field are written as %XX.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // '%' must be escaped as well, or a literal "%09" in a value would come back as a tab. "50%"
    // is written as "50%25".
    if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. For "%25" the result is 2 * 16 +
    // 5 = 37, which is '%'.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FilePath(RegRoot root) {
  return RegistryDir() + (root == RegRoot::CurrentUser ? "/HKCU.reg" : "/HKLM.reg");
}

Store Load(const std::string& path) {
  Store store;
  FILE* f = fopen(path.c_str(), "rb");
  // A root that has no file yet reads as an empty store, so the first Set creates the file.
  if (!f) return store;
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  fclose(f);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // The last line counts even without a closing newline.
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    // key \t name \t type \t data; a line that does not have the four fields is skipped
    size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1),
           t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    // t3 == t2 + 2 means that the type field is exactly one character long.
    if (t3 == std::string::npos || t3 != t2 + 2) continue;
    Value v{Unescape(line.substr(0, t1)), Unescape(line.substr(t1 + 1, t2 - t1 - 1)), line[t2 + 1],
            Unescape(line.substr(t3 + 1))};
    if (v.type != 's' && v.type != 'd') continue;
    // If two lines name the same slot, the later one wins.
    store[Slot(v.key, v.name)] = v;
  }
  return store;
}

bool Save(const std::string& path, const Store& store) {
  std::string content;
  for (const auto& e : store) {
    const Value& v = e.second;
    content += Escape(v.key) + "\t" + Escape(v.name) + "\t" + v.type + "\t" + Escape(v.data) + "\n";
  }
  // The temporary file sits in the same folder because rename replaces a file atomically only
  // within one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < content.size()) {
    // write may take only part of the data, so off moves by what was accepted and the loop sends
    // the rest.
    ssize_t w = write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // The data is flushed before the rename, so that after a crash the final name does not refer to
  // content that never reached the disk.
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// Holds our thread lock and the folder's lock file for one read or read-modify-write.
class StoreLock {
 public:
  // The mutex is not recursive: a thread that already holds a StoreLock must not make a second
  // one, which is why Load and Save take no lock themselves.
  StoreLock() : guard_(g_lock) {
    std::string dir = RegistryDir();
    if (dir.empty()) return;
    // The lock has a file of its own because Save replaces the data file: a lock on that would
    // stay with the old file while others lock the new one. Both roots share this lock.
    fd_ = open((dir + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

bool Set(RegRoot root, const std::string& key, const std::string& name, char type, const std::string& data) {
  StoreLock lock;
  if (!lock.ok()) return false;
  std::string path = FilePath(root);
  Store store = Load(path);
  // Replaces an old value of either type, and the stored spelling of key and name becomes the one
  // given here.
  store[Slot(key, name)] = Value{key, name, type, data};
  return Save(path, store);
}

bool Get(RegRoot root, const std::string& key, const std::string& name, char type, std::string* data) {
  StoreLock lock;
  if (!lock.ok()) return false;
  Store store = Load(FilePath(root));
  auto it = store.find(Slot(key, name));
  // The type must match: a number cannot be read as a string, nor a string as a number.
  if (it == store.end() || it->second.type != type) return false;
  *data = it->second.data;
  return true;
}

}  // namespace

std::string RegistryDir() {
  const char* env = getenv("VXL_REGISTRY_DIR");
  std::string dir = (env && *env) ? std::string(env) : DataDir() + "/registry";
  // An empty result makes StoreLock::ok() false, so the calling operation fails without touching a
  // file.
  return MakeDirs(dir, 0700) ? dir : std::string();
}

bool RegSetString(RegRoot root, const std::string& key, const std::string& name, const std::string& value) {
  return Set(root, key, name, 's', value);
}

bool RegGetString(RegRoot root, const std::string& key, const std::string& name, std::string* value) {
  return value && Get(root, key, name, 's', value);
}

bool RegSetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t value) {
  return Set(root, key, name, 'd', std::to_string(value));
}

bool RegGetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t* value) {
  std::string data;
  if (!value || !Get(root, key, name, 'd', &data)) return false;
  *value = static_cast<uint32_t>(strtoul(data.c_str(), nullptr, 10));
  return true;
}

bool RegDeleteValue(RegRoot root, const std::string& key, const std::string& name) {
  StoreLock lock;
  if (!lock.ok()) return false;
  std::string path = FilePath(root);
  Store store = Load(path);
  // Nothing matched, so the file is left as it is.
  if (store.erase(Slot(key, name)) == 0) return false;
  return Save(path, store);
}

}  // namespace compat
