#include "zrx/PortMappingThread.h"

#include "zrx/Log.h"
#include "zrx/PortMapping.h"
#include "zrx/Text.h"
#include "LinkLog.h"

using zrx_link::t;

namespace {

constexpr int32_t kRunning = 4;

// Maps the service port; on success the record carries the router's address and port.
bool map_service_port(ZRX_Upnp_Core& core, ZRX_Connection_Info& record) {
  const std::string local = zrx_to_ansi(record.local_ip);
  std::string ext;
  uint16_t ext_port = 0;
  const int rc =
      core.addMapping(&ext, local, record.service_port, zrx_upnp_description(local, record.service_port), &ext_port);
  if (rc != 0) {
    ZRX_Log::instance().error("CORE_MAIN : UPnp NAT add mapping failed!, error_code = ( %d )", rc);
    core.pause(1000);
    return false;
  }
  record.nat_ip = zrx_from_ansi(ext);
  record.nat_port = ext_port;
  ZRX_Log::instance().info("CORE_MAIN : UPnp NAT ip/port setting success - [ EXT - %s:%d , INT - %s:%d ]", ext.c_str(),
                           ext_port, local.c_str(), record.service_port);
  return true;
}

// Tells the proxy service, the transport manager and every group; false when the service
// refused.
bool announce(ZRX_Upnp_Core& core, const ZRX_Connection_Info& record) {
  ZRX_PR_Proxy_S::Response res;
  const int rc = core.updatePeerInfo(record, res);
  if (rc < 0) {
    ZRX_Log::instance().error("CORE_MAIN : Update peer info res msg get failed, res code =( %d )", rc);
    return false;
  }
  auto* answer = dynamic_cast<ZRX_Message_KVR_Proxy_Res*>(res.get());
  if (!answer || answer->result_code() < 0) {
    ZRX_Log::instance().error("CORE_MAIN : Update peer info msg failed, res code =( %d )",
                              answer ? answer->result_code() : rc);
    return false;
  }
  core.setLocalInfo(record);
  std::vector<std::u16string> ids;
  core.groups().getGroupIds(ids);
  for (const auto& id : ids) core.groups().updatePeerInfo(id, record);
  ZRX_Log::instance().info(
      "Updated Info : LclIP(%s:%d), MapIP(%s:%d), NatIP(%s:%d), FW(%s), NetType(%d), NatTyp(%d), OS(%d), Dev(%d)",
      t(record.local_ip).c_str(), record.service_port, t(record.mapped_ip).c_str(), record.mapped_port,
      t(record.nat_ip).c_str(), record.nat_port, record.is_fw == 1 ? "ON" : "OFF", record.network_type, record.nat_type,
      record.os_type, record.dev_type);
  return true;
}

bool still_running(ZRX_Upnp_Core& core) {
  if (core.state() == kRunning) return true;
  ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread stopped (out of status)");
  return false;
}

void pass(ZRX_Upnp_Core& core) {
  ZRX_Connection_Info record = core.getLocalInfo();
  ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread started");
  const bool mapped = map_service_port(core, record);
  ZRX_Log::instance().info("CORE_MAIN : UPnp add mapping complete");
  if (!still_running(core)) return;
  const ZRX_Stub_Config config = core.config();
  const int rc = core.checkFW(record, config.stun_domain, config.stun_port);
  if (rc < 0) ZRX_Log::instance().error("CORE_MAIN : Check firewall and upload speed failed! error_code = %d", rc);
  ZRX_Log::instance().info("CORE_MAIN : Check firewall and upload speed complete");
  if (!still_running(core)) return;
  if (mapped && !announce(core, record)) return;
  ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread stopped");
}

}  // namespace

void zrx_upnp_proc(ZRX_Upnp_Core& core) {
  core.setUpnpRunning(true);
  pass(core);
  core.setUpnpRunning(false);
  core.upnpThreadEnded();
}
