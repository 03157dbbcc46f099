// The log helpers every source of the link uses: the shared log, and wide text made printable.
#pragma once

#include <string>

#include "zrx/Log.h"

namespace zrx_link {

inline ZRX_Log& logger() { return ZRX_Log::instance(); }
inline std::string t(const std::u16string& s) { return zrx_log_text(s); }

}  // namespace zrx_link
