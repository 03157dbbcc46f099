// The applications logged in to the proxy service, each by its connection handler, and the
// routing of every notification to the applications it concerns.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "NotifyCallback.h"

class ZRX_App_Handler;
class ZRX_KVR_Wrapper;

class ZRX_AppHandler_Manager : public ZRX_Notify_Callback {
 public:
  explicit ZRX_AppHandler_Manager(ZRX_KVR_Wrapper& wrapper);
  ~ZRX_AppHandler_Manager() override = default;

  static ZRX_AppHandler_Manager& instance();

  int addHandler(ZRX_App_Handler* handler);
  int removeHandler(const std::u16string& appid);
  // Removes this handler whatever its AppID (a handler that never logged in included).
  void removeHandlerObject(ZRX_App_Handler* handler);
  bool hasHandler(const std::u16string& appid);
  ZRX_App_Handler* findHandler(const std::u16string& appid);
  int findGroupHandlers(const std::u16string& group_id, std::deque<ZRX_App_Handler*>& out);
  void getAllHandlers(std::vector<ZRX_App_Handler*>& out);
  size_t handlerCount();

  void registerCallback();
  void terminate();

  int32_t onNotifyGPSN(ZRX_Peer_Info peer, uint8_t flag) override;
  int32_t onNotifyPDN(int32_t code) override;
  int32_t onNotifySMS(std::u16string source_group_id, std::u16string source_peer_id, std::u16string target_group_id,
                      std::u16string target_peer_id, std::u16string text, std::u16string target_appid) override;
  void onNotifyNetChange(uint16_t network_type) override;
  int32_t onNotifyTN(std::u16string group_id) override;
  int32_t onNotifyBTCP(const ZRX_Message_PR_TCP_Back_Connect_Nty& m) override;
  int32_t onRequestUDP(const ZRX_Message_PR_UDP_Connect_Req& m) override;
  int32_t onNotifyTURN(const ZRX_Message_PR_Turn_Connect_Nty& m) override;
  virtual int32_t onNotifyPRCN(ZRX_Peer_Info peer, int32_t connection_id, uint16_t type, std::u16string appid);
  using ZRX_Notify_Callback::onNotifyPRCN;

 private:
  ZRX_KVR_Wrapper& wrapper_;
  std::recursive_mutex lock_;
  std::deque<ZRX_App_Handler*> handlers_;
};
