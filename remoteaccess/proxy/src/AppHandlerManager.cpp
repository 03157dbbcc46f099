/*
 * Keeps the list of connected application handlers and passes the wrapper's notifications on to
 * those they concern. The list holds plain pointers: a handler is added and removed here but never
 * deleted here. One recursive lock guards the list and stays held while handlers are called, so
 * removal on another thread waits until a notification has been delivered. Targets are picked in
 * one of three ways: every handler, the handlers whose AppID belongs to a group, or the first
 * handler with a given AppID. Notifications can arrive once registerCallback has handed this
 * object to the wrapper.
 */
#include "AppHandlerManager.h"

#include <cerrno>

#include "AppHandler.h"
#include "Wrapper.h"
#include "zrx/Log.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }
std::string t(const std::u16string& s) { return zrx_log_text(s); }

}  // namespace

ZRX_AppHandler_Manager::ZRX_AppHandler_Manager(ZRX_KVR_Wrapper& wrapper) : wrapper_(wrapper) {}

ZRX_AppHandler_Manager& ZRX_AppHandler_Manager::instance() {
  // Never destroyed, as the handlers that use it.
  static ZRX_AppHandler_Manager& manager = *new ZRX_AppHandler_Manager(ZRX_KVR_Wrapper::instance());
  return manager;
}

int ZRX_AppHandler_Manager::addHandler(ZRX_App_Handler* handler) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    handlers_.push_back(handler);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  return 0;
}

// Drops every handler with this AppID, not just the first; an unknown AppID leaves the list as it
// was, and the result is 0 either way.
int ZRX_AppHandler_Manager::removeHandler(const std::u16string& appid) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::deque<ZRX_App_Handler*> kept;
  for (auto* h : handlers_)
    if (h->getAppId() != appid) kept.push_back(h);
  // The swap comes after the new list is complete, so an allocation failure in the loop leaves the
  // old list whole.
  handlers_.swap(kept);
  return 0;
}

// Matches by address, so other connections with the same AppID stay listed. It has to run before
// the handler is deleted, or later notifications would call through a dangling pointer.
void ZRX_AppHandler_Manager::removeHandlerObject(ZRX_App_Handler* handler) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::deque<ZRX_App_Handler*> kept;
  for (auto* h : handlers_)
    if (h != handler) kept.push_back(h);
  handlers_.swap(kept);
}

bool ZRX_AppHandler_Manager::hasHandler(const std::u16string& appid) { return findHandler(appid) != nullptr; }

// With several handlers of one AppID the earliest added wins. The lock ends with this call, so the
// pointer is protected from removal only when the caller already holds the lock, as the
// notification methods do; the recursive mutex lets them lock again here.
ZRX_App_Handler* ZRX_AppHandler_Manager::findHandler(const std::u16string& appid) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto* h : handlers_)
    if (h->getAppId() == appid) return h;
  return nullptr;
}

// Appends to out without clearing it. With handlers A and B, and membership A: g1, g2 and B: g2, a
// search for g2 yields A then B, and a search for g1 yields A alone.
int ZRX_AppHandler_Manager::findGroupHandlers(const std::u16string& group_id, std::deque<ZRX_App_Handler*>& out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto membership = wrapper_.appGroups().copy();
  for (auto* h : handlers_) {
    const std::u16string appid = h->getAppId();
    for (auto& e : membership) {
      if (e.appid != appid) continue;
      for (auto& gid : e.groups) {
        if (gid == group_id) {
          out.push_back(h);
          // Stops at the first match, so a group listed twice does not add the handler twice.
          break;
        }
      }
      break;  // the first entry of the AppID decides
    }
  }
  return 0;
}

void ZRX_AppHandler_Manager::getAllHandlers(std::vector<ZRX_App_Handler*>& out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  out.assign(handlers_.begin(), handlers_.end());
}

size_t ZRX_AppHandler_Manager::handlerCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return handlers_.size();
}

void ZRX_AppHandler_Manager::registerCallback() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  wrapper_.setAppCallback(this);
}

// Only raises each handler's stop flag; the handlers stay listed until they are removed.
void ZRX_AppHandler_Manager::terminate() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (handlers_.empty()) {
    logger().debug("APM::terminate - Handler not found. skip");
    return;
  }
  for (auto* h : handlers_) h->setStop();
}

int32_t ZRX_AppHandler_Manager::onNotifyGPSN(ZRX_Peer_Info peer, uint8_t flag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  logger().debug("APM::onNotifyGPSN - invoked. Peer(%s), Group(%s), AppID(%s), OnOff( %d )", t(peer.peer_id).c_str(),
                 t(peer.group_id).c_str(), t(peer.appid).c_str(), peer.peer_status);
  std::deque<ZRX_App_Handler*> targets;
  findGroupHandlers(peer.group_id, targets);
  if (targets.empty()) {
    logger().debug("APM::onNotifyGPSN - Handler(%s) not found. skip callback", t(peer.group_id).c_str());
    return 0;
  }
  // The skip below needs both the own peer and the same AppID: if application A on this peer
  // changes status, A is passed over, while B in the same group is still told.
  const bool own = peer.peer_id == wrapper_.ownPeerId();
  int32_t result = 0;
  for (auto* h : targets) {
    // An application never hears of its own status change.
    if (own && h->getAppId() == peer.appid) continue;
    result = h->onNotifyGPSN(peer, flag);
  }
  // The answer of the last handler told, or 0 when all were skipped.
  return result;
}

int32_t ZRX_AppHandler_Manager::onNotifyPDN(int32_t code) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (handlers_.empty()) {
    logger().debug("APM::onNotifyPDN - Handler not found. skip callback");
    return 0;
  }
  for (auto* h : handlers_) h->onNotifyPDN(code);
  return 0;
}

int32_t ZRX_AppHandler_Manager::onNotifySMS(std::u16string source_group_id, std::u16string source_peer_id,
                                            std::u16string target_group_id, std::u16string target_peer_id,
                                            std::u16string text, std::u16string target_appid) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ZRX_App_Handler* h = findHandler(target_appid);
  if (!h) {
    logger().debug("APM::onNotifyPCN - Handler(AppID:%s) not found. skip callback", t(target_appid).c_str());
    return 0;
  }
  h->onNotifySMS(source_group_id, source_peer_id, target_group_id, target_peer_id, text, target_appid);
  return 0;
}

void ZRX_AppHandler_Manager::onNotifyNetChange(uint16_t network_type) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (handlers_.empty()) {
    logger().debug("APM::onNotifyNetChange - Handler not found. skip callback");
    return;
  }
  for (auto* h : handlers_) h->onNotifyNetChange(network_type);
}

int32_t ZRX_AppHandler_Manager::onNotifyTN(std::u16string group_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::deque<ZRX_App_Handler*> targets;
  findGroupHandlers(group_id, targets);
  if (targets.empty()) {
    logger().debug("APM::onNotifyPCN - Handler(%s) not found. skip callback", t(group_id).c_str());
    return 0;
  }
  int32_t result = 0;
  for (auto* h : targets) result = h->onNotifyTN(group_id);
  return result;
}

// Goes to the first handler with the target AppID; the result is 0 whether or not one was found,
// and the handler's own result is dropped.
int32_t ZRX_AppHandler_Manager::onNotifyBTCP(const ZRX_Message_PR_TCP_Back_Connect_Nty& m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (ZRX_App_Handler* h = findHandler(m.target_appid)) h->onNotifyBTCP(m);
  return 0;
}

int32_t ZRX_AppHandler_Manager::onRequestUDP(const ZRX_Message_PR_UDP_Connect_Req& m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (ZRX_App_Handler* h = findHandler(m.target_appid)) h->onRequestUDP(m);
  return 0;
}

int32_t ZRX_AppHandler_Manager::onNotifyTURN(const ZRX_Message_PR_Turn_Connect_Nty& m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (ZRX_App_Handler* h = findHandler(m.target_appid)) h->onNotifyTURN(m);
  return 0;
}

int32_t ZRX_AppHandler_Manager::onNotifyPRCN(ZRX_Peer_Info, int32_t, uint16_t, std::u16string appid) {
  logger().debug("APM::onNotifyPRCN - Handler(AppID:%s) not found. close connection and skip callback",
                 t(appid).c_str());
  return 1;
}
