// The transport manager of the process, asking the remote peer through the proxy client.
#include "zrx/ProxyClient.h"
#include "zrx/TransportManager.h"

namespace {

// Stateless adapter between the manager's link interface and the proxy client: each override looks
// up the ZRX_PR_Proxy_S singleton at call time, and those that return a code pass it back
// unchanged.
class ProxyLink : public ZRX_Transport_Link {
 public:
  void setTransportListener(ZRX_Proxy_Listener* listener) override {
    ZRX_PR_Proxy_S::instance().setTransportListener(listener);
  }
  int tcpBackConnect(const ZRX_Message_KVR_PROXY_BTCP_Req& r, Response& out) override {
    // The request is unpacked into positional arguments, and their order differs from turnConnect
    // below: here appid precedes target_peer_id and initiator comes near the end, so one list
    // can't be copied to the other.
    return ZRX_PR_Proxy_S::instance().tcpBackConnect(r.peer_id, r.group_id, r.appid, r.target_peer_id, r.reserved,
                                                     r.target_appid, r.listen_ip, r.listen_port, r.initiator, out);
  }
  int udpConnectRequest(const ZRX_Message_KVR_PROXY_UDP_Req& r, Response& out) override {
    return ZRX_PR_Proxy_S::instance().udpConnectRequest(r, out);
  }
  int udpConnectResponse(const ZRX_Message_KVR_PROXY_UDP_Res& answer) override {
    return ZRX_PR_Proxy_S::instance().udpConnectResponse(answer);
  }
  int turnConnect(const ZRX_Message_KVR_PROXY_TURN_Req& r, Response& out) override {
    return ZRX_PR_Proxy_S::instance().turnConnect(r.peer_id, r.group_id, r.target_peer_id, r.reserved, r.initiator,
                                                  r.appid, r.target_appid, out);
  }
  int logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report) override {
    return ZRX_PR_Proxy_S::instance().logConnInfo(report);
  }
};

}  // namespace

// Both statics are built once, on the first call, even when several threads make it together.
ZRX_Transport_Manager& ZRX_Transport_Manager::instance() {
  // Never destroyed: threads of the manager may still run while the process exits.
  static ProxyLink& link = *new ProxyLink;
  // Must follow link, whose address the constructor takes.
  static ZRX_Transport_Manager& manager = *new ZRX_Transport_Manager(&link);
  return manager;
}
