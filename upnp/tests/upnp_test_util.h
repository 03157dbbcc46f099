// Helpers shared by the stack's tests: UTF-8 literals to VXLString and back, temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <vxl/VXLConversion.h>
#include <vxl/VXLList.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>

namespace upnptest {

inline std::unique_ptr<VXLString> W(const std::string& utf8) {
  VXLString* s = VXLUtf8ToString(utf8.c_str());
  return std::unique_ptr<VXLString>(s != nullptr ? s : new VXLString());
}

inline std::string N(const VXLString* s) {
  if (s == nullptr || s->GetBuffer() == nullptr) return std::string();
  char* bytes = VXLStringToUtf8(s);
  std::string out = bytes != nullptr ? bytes : "";
  VXLMemFree(bytes);
  return out;
}

inline std::string N(const std::unique_ptr<VXLString>& s) { return N(s.get()); }

// The text of a returned copy.
inline std::string Take(const std::unique_ptr<VXLString>& s) { return N(s.get()); }
// The same for a raw copy of the C interface or the platform.
inline std::string Take(VXLString* s) { return Take(std::unique_ptr<VXLString>(s)); }

// Deletes the T items a list owns (the list itself stays).
template <class T>
void ClearOwned(VXLLinkedList& list) {
  list.Clear([](void* p) { delete static_cast<T*>(p); });
}

inline std::string N16(const std::u16string& s) {
  VXLString v(s.c_str());
  return N(&v);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/upnp-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace upnptest

namespace upnptest {
inline int RunCommandQuiet(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str());
}
}  // namespace upnptest
