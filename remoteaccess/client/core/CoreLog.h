// The client core's log shorthands, shared by its sources.
#pragma once

#include <string>

#include "zrx/Log.h"

namespace zrx_core {

inline ZRX_Log& logger() { return ZRX_Log::instance(); }
inline std::string t(const std::u16string& s) { return zrx_log_text(s); }

}  // namespace zrx_core
