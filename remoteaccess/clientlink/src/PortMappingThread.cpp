#include "zrx/PortMappingThread.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zrx/Log.h"
#include "zrx/PortMapping.h"
#include "zrx/Text.h"
#include "LinkLog.h"

using zrx_link::t;

namespace {

constexpr int32_t kRunning = 4;
// A renewal that failed is tried again after this long (or half the lease, if shorter).
constexpr uint32_t kRenewRetrySeconds = 60;

// Maps the service port; on success the record carries the router's address and port, and
// lease the lease it gave.
bool map_service_port(ZRX_Upnp_Core& core, ZRX_Connection_Info& record, uint32_t* lease) {
  const std::string local = zrx_to_ansi(record.local_ip);
  std::string ext;
  uint16_t ext_port = 0;
  *lease = 0;
  const int rc = core.addMapping(&ext, local, record.service_port, zrx_upnp_description(local, record.service_port),
                                 &ext_port, lease);
  if (rc != 0) {
    ZRX_Log::instance().error("CORE_MAIN : UPnp NAT add mapping failed!, error_code = ( %d )", rc);
    core.pause(1000);
    return false;
  }
  // The mapping of an earlier pass for a service port no longer used (the acceptor moved when
  // the core logged in again), or one the router moved, forwards to nothing: it goes.
  const std::string description = zrx_upnp_description(local, record.service_port);
  ZRX_Upnp_Mapping& last = core.lastMapping();
  if (!last.description.empty() && (last.description != description || last.ext_port != ext_port)) {
    const int removed = core.deleteMapping(last.ext_port, last.description);
    ZRX_Log::instance().info("CORE_MAIN : UPnp NAT mapping no longer used removed - [ EXT - %d, %s ] (%d)",
                             last.ext_port, last.description.c_str(), removed);
  }
  last.ext_port = ext_port;
  last.description = description;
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

// The pass: true when the mapping was made and announced, with the record and the lease.
bool pass(ZRX_Upnp_Core& core, ZRX_Connection_Info& record, uint32_t* lease) {
  record = core.getLocalInfo();
  ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread started");
  const bool mapped = map_service_port(core, record, lease);
  ZRX_Log::instance().info("CORE_MAIN : UPnp add mapping complete");
  if (!still_running(core)) return false;
  const ZRX_Stub_Config config = core.config();
  const int rc = core.checkFW(record, config.stun_domain, config.stun_port);
  if (rc < 0) ZRX_Log::instance().error("CORE_MAIN : Check firewall and upload speed failed! error_code = %d", rc);
  ZRX_Log::instance().info("CORE_MAIN : Check firewall and upload speed complete");
  if (!still_running(core)) return false;
  if (!mapped) {
    ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread stopped");
    return false;
  }
  return announce(core, record);
}

// Half the lease in ms, at least a second and within an int.
int renewal_ms(uint32_t lease) {
  const uint64_t ms = std::max<uint64_t>(1000, uint64_t(lease) * 500);
  return static_cast<int>(std::min<uint64_t>(ms, std::numeric_limits<int>::max()));
}

// A router that gives the mapping a lease (an IGDv2 router turns "no expiry" into its longest
// lease) drops it when the lease runs out, and the client would go on advertising a dead
// address: map again halfway through each lease while the core runs, and announce the
// record again when the router moved the mapping.
void keep_mapped(ZRX_Upnp_Core& core, const ZRX_Connection_Info& mapped, uint32_t lease) {
  std::u16string nat_ip = mapped.nat_ip;
  uint16_t nat_port = mapped.nat_port;
  while (lease > 0) {
    core.pause(renewal_ms(lease));
    if (!still_running(core)) return;
    ZRX_Connection_Info record = core.getLocalInfo();
    uint32_t granted = 0;
    if (!map_service_port(core, record, &granted)) {
      lease = std::min(lease, kRenewRetrySeconds * 2);
      continue;
    }
    lease = granted;
    if (record.nat_ip == nat_ip && record.nat_port == nat_port) continue;
    if (!still_running(core) || !announce(core, record)) return;
    nat_ip = record.nat_ip;
    nat_port = record.nat_port;
  }
}

}  // namespace

void zrx_upnp_proc(ZRX_Upnp_Core& core) {
  core.setUpnpRunning(true);
  ZRX_Connection_Info record;
  uint32_t lease = 0;
  if (pass(core, record, &lease)) {
    keep_mapped(core, record, lease);
    ZRX_Log::instance().info("CORE_MAIN : UPnp NAT thread stopped");
  }
  core.setUpnpRunning(false);
  core.upnpThreadEnded();
}
