// The analysis back end: FFmpeg, libexif and libgd, with the 160-odd libraries Debian builds them
// with, kept in a module of their own ("libarlenth_analysis.so" beside this library). It is
// loaded when a file needs analysing and let go once the analysis has nothing left to do, so a
// server between scans does not keep them mapped: they were two thirds of its resident memory.
#pragma once

#include <mutex>
#include <string>

#include "Analyse.h"
#include "MediaTypes.h"
#include "Store.h"

namespace arlenth {

// What the module gives; one table, the same for every load.
struct AnalysisFunctions {
  bool (*analyseFile)(const std::string& path, const TypeInfo& type, const FileIdentity& id,
                      const std::string& thumbDir, int box, Analysis* out, bool colour);
  bool (*analysePicture)(const std::string& path, int* colour, int* composition);
};

class AnalysisBackend {
 public:
  // `modulePath` empty: the module beside the library that holds this code.
  explicit AnalysisBackend(std::string modulePath = std::string());
  ~AnalysisBackend();
  AnalysisBackend(const AnalysisBackend&) = delete;
  AnalysisBackend& operator=(const AnalysisBackend&) = delete;

  // The functions, loading the module first when it is not loaded; null when it cannot be
  // loaded (said once on stderr). Each non-null answer is given back with Release.
  const AnalysisFunctions* Acquire();
  void Release();
  // Unloads the module when no Acquire is outstanding; true when it is (now) unloaded.
  bool UnloadIfUnused();
  bool Loaded();

 private:
  void Close();  // with mu_ held

  std::mutex mu_;
  std::string path_;
  void* lead_ = nullptr;  // FFmpeg's libavformat, loaded before the module (see Acquire)
  void* handle_ = nullptr;
  const AnalysisFunctions* functions_ = nullptr;
  int users_ = 0;
  bool warned_ = false;
};

// Holds the back end for one scope.
class BackendUse {
 public:
  explicit BackendUse(AnalysisBackend& b) : b_(b), f_(b.Acquire()) {}
  ~BackendUse() {
    if (f_) b_.Release();
  }
  BackendUse(const BackendUse&) = delete;
  BackendUse& operator=(const BackendUse&) = delete;
  const AnalysisFunctions* operator->() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  AnalysisBackend& b_;
  const AnalysisFunctions* f_;
};

}  // namespace arlenth

// The module's one entry point.
extern "C" const arlenth::AnalysisFunctions* ArlenthAnalysisFunctions();
