// The graph's entry in the running object table, so that a graph viewer can attach to it.
#pragma once

#include <cstdint>

#include "com/rot.h"

namespace qvt {

class CRunningObjectTableRegister {
 public:
  // Registers `graph` as "!FilterGraph <pointer> pid <process id>"; throws CWin32ExceptInfo.
  explicit CRunningObjectTableRegister(IUnknown* graph);
  ~CRunningObjectTableRegister();
  CRunningObjectTableRegister(const CRunningObjectTableRegister&) = delete;
  CRunningObjectTableRegister& operator=(const CRunningObjectTableRegister&) = delete;

 private:
  DWORD m_register_id = 0;
};

}  // namespace qvt
