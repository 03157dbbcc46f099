#include "Backend.h"

#include <dlfcn.h>

#include <cstdio>

namespace arlenth {

namespace {

std::string BesideThisLibrary(const char* name) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&BesideThisLibrary), &info) == 0 || info.dli_fname == nullptr) return name;
  std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(name) : self.substr(0, slash + 1) + name;
}

}  // namespace

AnalysisBackend::AnalysisBackend(std::string modulePath)
    : path_(modulePath.empty() ? BesideThisLibrary("libarlenth_analysis.so") : std::move(modulePath)) {}

AnalysisBackend::~AnalysisBackend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ == 0) Close();
}

const AnalysisFunctions* AnalysisBackend::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!handle_) {
    // FFmpeg's libraries are loaded first, as a group of their own. Loaded in one group with
    // libgd's, C++ libraries of libgd's (libLerc) bind template instances that FFmpeg's carry
    // (libchromaprint), and the libraries the loader can never unload (libheif, libopenmpt, glib)
    // then keep the whole of FFmpeg mapped: 24 of 29 MB stayed after unloading, 10 this way.
    lead_ = dlopen(ARLENTH_AVFORMAT_SONAME, RTLD_NOW | RTLD_LOCAL);
    // RTLD_LOCAL: its libraries' symbols stay out of the process's global scope, and leave with it.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = handle_ ? reinterpret_cast<const AnalysisFunctions* (*)()>(dlsym(handle_, "ArlenthAnalysisFunctions"))
                         : nullptr;
    functions_ = entry ? entry() : nullptr;
    if (!functions_) {
      if (!warned_) fprintf(stderr, "arlenth: analysis module %s not loaded: %s\n", path_.c_str(), dlerror());
      warned_ = true;
      Close();
      return nullptr;
    }
  }
  ++users_;
  return functions_;
}

void AnalysisBackend::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ > 0) --users_;
}

bool AnalysisBackend::UnloadIfUnused() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!handle_) return true;
  if (users_ > 0) return false;
  Close();
  return true;
}

void AnalysisBackend::Close() {
  functions_ = nullptr;
  if (handle_) dlclose(handle_);
  if (lead_) dlclose(lead_);
  handle_ = lead_ = nullptr;
}

bool AnalysisBackend::Loaded() {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_ != nullptr;
}

}  // namespace arlenth
