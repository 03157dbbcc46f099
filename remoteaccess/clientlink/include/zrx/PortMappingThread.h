// The body of the client core's port-mapping thread: one pass that maps the service port on the
// router, checks the mapped address with the check server and announces the changed record;
// then, when the router gave the mapping a lease, it maps again before each lease runs out,
// for as long as the core runs.
// The core (not built yet) gives it what it needs through ZRX_Upnp_Core and runs it on its
// thread as ZRX_KVR_Stub_Main::upnpProc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zrx/ProxyClient.h"
#include "zrx/Records.h"

// The router's mapping that the core made last: its external port and description.
struct ZRX_Upnp_Mapping {
  uint16_t ext_port = 0;
  std::string description;  // empty: none
};

class ZRX_Upnp_Core {
 public:
  virtual ~ZRX_Upnp_Core() = default;
  // The core's state, read without its lock (4: running).
  virtual int32_t state() const = 0;
  virtual void setUpnpRunning(bool running) = 0;
  // Clears the core's thread field and releases the handle, unless the stop procedure waits for
  // the thread and releases it itself; called once on every way out.
  virtual void upnpThreadEnded() = 0;
  virtual ZRX_Stub_Config config() const = 0;
  // The transport manager's local record.
  virtual ZRX_Connection_Info getLocalInfo() = 0;
  virtual void setLocalInfo(const ZRX_Connection_Info& record) = 0;
  virtual ZRX_Group_List& groups() = 0;
  // addUpnpPortMapping. granted: the lease the router gave the mapping, 0 for none.
  virtual int addMapping(std::string* ext_addr, const std::string& local_ip, uint16_t port,
                         const std::string& description, uint16_t* ext_port, uint32_t* granted) = 0;
  // deleteUpnpPortMapping: removes the mapping on ext_port when it is the one of description.
  virtual int deleteMapping(uint16_t ext_port, const std::string& description) = 0;
  // The mapping the core made last, kept across its passes (a log-in again starts a new one).
  virtual ZRX_Upnp_Mapping& lastMapping() = 0;
  // ZRX_PR_Proxy_S::checkFW and ::updatePeerInfo of the core's link.
  virtual int checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port) = 0;
  virtual int updatePeerInfo(const ZRX_Peer_Info& record, ZRX_PR_Proxy_S::Response& out) = 0;
  // The pause after a failed mapping (1000 ms) and the wait until a renewal; a stop of the
  // core ends it early.
  virtual void pause(int ms) = 0;
};

// The pass and the renewals; the caller's thread ends after it.
void zrx_upnp_proc(ZRX_Upnp_Core& core);
