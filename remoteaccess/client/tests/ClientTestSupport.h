// Helpers of the client-piece tests: temporary folders and a local time zone fixed to UTC.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace zrxtest {

// Ties a folder under /tmp to the object's lifetime, so whatever a test leaves inside goes with
// it.
struct TempFolder {
  std::string path;
  TempFolder() {
    char buf[] = "/tmp/zrx_client_XXXXXX";
    // mkdtemp writes the unique name over the X's, so buf must be a writable array.
    path = mkdtemp(buf);
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Sorted names, without dot entries; empty if the folder cannot be opened.
  std::set<std::string> files() const {
    std::set<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }
  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

inline void use_utc() {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself.
  tzset();
}

}  // namespace zrxtest
