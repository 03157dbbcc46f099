/*
 * Runs two checks in order and records their findings in the caller's record: first the firewall
 * and upload check, then NAT type detection against the server that the first check ended on after
 * redirections. A negative code from the first check skips the second.
 */
#include "zrx/NetworkCheck.h"

#include "zrx/Log.h"

int zrx_check_network(ZRX_PR_Proxy_S& link, ZRX_StunProxy& stun, const ZRX_Stub_Config& config, ZRX_Peer_Info& own) {
  ZRX_Log& log = ZRX_Log::instance();
  std::u16string tested;
  uint16_t tested_port = 0;
  const int rc = link.checkFW(own, config.stun_domain, config.stun_port, tested, tested_port);
  if (rc < 0) {
    log.debug("CORE_MAIN : Check firewall and upload speed failed! error_code = %d", rc);
    own.upload_speed = 30720;  // the speed assumed when nothing was measured
    return rc;
  }
  log.info("CORE_MAIN : Check firewall and upload speed complete");
  log.info("Stun Server IP(Elastic) = %s:%d", zrx_log_text(tested).c_str(), tested_port);
  const int result = stun.detect_nat_type(own, tested, tested_port);
  if (result < 0) log.error("CORE_MAIN : STUN Check failed! error_code = %d", result);
  log.info("CORE_MAIN : STUN Test complete");
  return result;
}
