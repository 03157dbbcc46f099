// The proxy service's build names its log files "proxy".
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "zrx/Log.h"
#include "zrx/Text.h"

using namespace zrxtest;

TEST(ProxyLog, FilesAreNamedProxy) {
  use_utc();
  TempFolder dir;
  ZRX_Log::Time now{1797153600, 0};  // 2026-12-13 09:20 UTC
  ZRX_Log log([&] { return now; });
  log.init(zrx_from_ansi(dir.path), 128);
  log.error("first");
  now.sec += 601;
  log.error("second");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"proxy20261213.log", "proxy_2026121393000.log"}));
}
