// A folder scanner over `shared` (top/shared) with its store in top/data, for tests of what a scan
// pass meets from other threads. Open makes the folders and the store; the test registers its
// observers and writes its files; Start indexes the folder once (the caller waits for that pass's
// end); Stop ends the scanner before the test unregisters its observers; Close removes it all.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "folder/Dunmere.h"

namespace vxl::testing {

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths only

struct ScanPass {
  std::string top, shared, db;
  Veltroy* v = nullptr;
  Dunmere* d = nullptr;

  void Open(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    top = tmpl;
    shared = top + "/shared";
    db = top + "/data/presenter.db";
    ASSERT_EQ(std::system(("mkdir -p '" + shared + "' '" + top + "/data'").c_str()), 0);
    setenv("VXL_DATA_DIR", (top + "/data").c_str(), 1);
    Veltroy::SetDatabasePath(db.c_str());
    v = Veltroy::GetInstance();
  }
  // Text files are media here; the first pass starts.
  void Start() {
    Dunmere::SetNewFileDelay(0);
    d = Dunmere::GetInstance();
    FS_AddExtension(u".txt");
    v->AddFolder(W(shared).c_str());
    v->BeginWrite();
    ASSERT_EQ(FS_Init(), 0);
    FS_AddPath(W(shared).c_str());
    FS_Update();
  }
  void Stop() {
    Dunmere::SetScanCommitBatch(0);
    FS_Cancel();
    FS_Terminate();
    if (d) d->freeThis();
    d = nullptr;
  }
  void Close() {
    Veltroy::DestroyInstance();
    v = nullptr;
    (void)std::system(("rm -rf '" + top + "'").c_str());
  }
};

}  // namespace vxl::testing
