// The proxy service's notification interface: what the wrapper tells the applications (the
// handler manager) and the service itself (the proxy main). Base operations do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "zrx/Messages.h"
#include "zrx/Records.h"

class ZRX_Notify_Callback {
 public:
  virtual ~ZRX_Notify_Callback() = default;
  virtual int32_t onReserved(uint32_t) { return 0; }
  // A group peer's status; flag is the server's update-only byte.
  virtual int32_t onNotifyGPSN(ZRX_Peer_Info, uint8_t) { return 0; }
  virtual int32_t onNotifyPRCN(ZRX_Peer_Info, int32_t, uint16_t) { return 0; }
  // The presence link went down.
  virtual int32_t onNotifyPDN(int32_t) { return 0; }
  virtual void onNotifyPCN() {}
  virtual int32_t onNotifySMS(std::u16string source_group_id, std::u16string source_peer_id,
                              std::u16string target_group_id, std::u16string target_peer_id, std::u16string text,
                              std::u16string target_appid) {
    return 0;
  }
  virtual void onNotifyNetChange(uint16_t) {}
  // A group was terminated.
  virtual int32_t onNotifyTN(std::u16string) { return 0; }
  // Connection brokering: the presence server's own messages, routed by their target AppID.
  virtual int32_t onNotifyBTCP(const ZRX_Message_PR_TCP_Back_Connect_Nty&) { return 0; }
  virtual int32_t onRequestUDP(const ZRX_Message_PR_UDP_Connect_Req&) { return 0; }
  virtual int32_t onNotifyTURN(const ZRX_Message_PR_Turn_Connect_Nty&) { return 0; }
};
