// The scan tests' fixture: the facade harness, with the scanner's own events posted by hand.
#pragma once

#include <filesystem>
#include <string>

#include "Harness.h"

class ScanTest : public bt::FacadeTest {
 protected:
  void User(int code, const void* data) { Obs()->OnUserDefinedEvent(code, const_cast<void*>(data), nullptr); }
  void Started(const std::filesystem::path& p) {
    std::u16string w = bt::U(p.string());
    User(2004, w.c_str());
  }
};
