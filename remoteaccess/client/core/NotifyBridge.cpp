// The bridge from the core's notifications to the Java layer's table of C functions.
#include <cstring>

#include "CoreLog.h"
#include "zrx/Text.h"
#include "XalApi.h"

using zrx_core::logger;
using zrx_core::t;

namespace {

// Callbacks now running on this thread. Being thread-local, a callback on one thread does not make
// inNotification() true on another. It is a count and not a flag so that a notification raised
// from inside a callback keeps it above zero until the outer one returns: 1, 2, 1, 0.
thread_local int notification_depth = 0;

// Marks the calling thread as inside a callback for the guard's life.
struct InNotification {
  InNotification() { ++notification_depth; }
  ~InNotification() { --notification_depth; }
};

}  // namespace

void xal_copy_text(char* field, size_t cap, const std::string& text) { zrx_copy_field(field, cap, text); }

// Callers pass an uninitialised struct, so it is reset first and a field not set below does not
// carry stack contents. The sizeof arguments give the capacity only while these fields are char
// arrays; a pointer field would still compile but pass the pointer's size.
void xal_fill_peer(Xal_i_peer_info& out, const ZRX_Peer_Info& in) {
  out = Xal_i_peer_info{};
  xal_copy_text(out.group_id, sizeof out.group_id, zrx_to_ansi(in.group_id));
  xal_copy_text(out.peer_id, sizeof out.peer_id, zrx_to_ansi(in.peer_id));
  out.peer_status = in.peer_status;
  xal_copy_text(out.local_ip, sizeof out.local_ip, zrx_to_ansi(in.local_ip));
  out.service_port = in.service_port;
  xal_copy_text(out.mapped_ip, sizeof out.mapped_ip, zrx_to_ansi(in.mapped_ip));
  out.mapped_port = in.mapped_port;
  out.nat_type = in.nat_type;
  // Any non-zero value becomes exactly 1, so 4 arrives as 1.
  out.is_fw = in.is_fw != 0 ? 1 : 0;
  out.network_type = in.network_type;
  xal_copy_text(out.appid, sizeof out.appid, zrx_to_ansi(in.appid));
}

// The first call creates the bridge, and C++ makes concurrent first calls wait for that one
// initialisation. As no destructor runs at exit, a thread that notifies late still finds the lock
// and the table.
ZRX_Notify_Callback_Ext& ZRX_Notify_Callback_Ext::instance() {
  static ZRX_Notify_Callback_Ext& bridge = *new ZRX_Notify_Callback_Ext;  // never destroyed, as the core
  return bridge;
}

bool ZRX_Notify_Callback_Ext::inNotification() { return notification_depth > 0; }

// The table is copied, so the caller's struct may go away afterwards, but the functions it points
// to must stay callable. A later table replaces the whole earlier one; null leaves the earlier one
// in force.
void ZRX_Notify_Callback_Ext::registCallback(const Xal_i_callback_struct* table) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  logger().info("KVR_CALLBACK : registCallback() begin");
  if (!table) {
    logger().info("KVR_CALLBACK : callback_struct is NULL");
  } else {
    table_ = *table;
    registered_ = true;
  }
  logger().info("KVR_CALLBACK : registCallback() end");
}

// Returns a copy, so the notifiers call out with lock_ released and a slow callback does not hold
// up registCallback(). A notification already under way finishes with the table it copied. Before
// any registration the copy holds null pointers, which the notifiers test for.
Xal_i_callback_struct ZRX_Notify_Callback_Ext::table() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return registered_ ? table_ : Xal_i_callback_struct{};
}

// A result of 0 can mean either that the callback returned 0 or that none is set; only the log
// tells them apart.
int32_t ZRX_Notify_Callback_Ext::groupPeerStatusNotify(ZRX_Peer_Info peer) {
  logger().info("KVR_CALLBACK : groupPeerStatusNotify() begin - PeerID( %s ), OnOFF( %d )", t(peer.peer_id).c_str(),
                peer.peer_status);
  const Xal_i_callback_struct tab = table();
  int32_t res = 0;
  if (tab.groupPeerStatusNotify) {
    Xal_i_peer_info info;
    xal_fill_peer(info, peer);
    // Declared inside the branch, so the depth drops again before the closing log line. The
    // callback gets a pointer to a local struct and must copy what it wants to keep.
    InNotification in;
    res = tab.groupPeerStatusNotify(&info);
  } else {
    logger().info("KVR_CALLBACK : callback_struct is NULL or groupPeerStatusNotify is NULL");
  }
  logger().info("KVR_CALLBACK : groupPeerStatusNotify() end - PeerID( %s ), OnOFF( %d ), Res( %d )",
                t(peer.peer_id).c_str(), peer.peer_status, res);
  return res;
}

// The opening log line prints conn_id as signed and the closing one as unsigned: 4294967295 shows
// as -1, then as 4294967295.
int32_t ZRX_Notify_Callback_Ext::peerConnNotify(ZRX_Peer_Info peer, uint32_t conn_id, uint16_t conn_type) {
  logger().info("KVR_CALLBACK : peerConnNotify() begin - GrpID( %s ), PeerID( %s ), ConnID( %d ), Type( %d )",
                t(peer.group_id).c_str(), t(peer.peer_id).c_str(), static_cast<int>(conn_id), conn_type);
  const Xal_i_callback_struct tab = table();
  int32_t res = 0;
  if (tab.peerConnNotify) {
    Xal_i_peer_info info;
    xal_fill_peer(info, peer);
    InNotification in;
    res = tab.peerConnNotify(&info, conn_id, conn_type);
  } else {
    logger().info("KVR_CALLBACK : callback_struct is NULL or peerConnNotify is NULL");
  }
  logger().info("KVR_CALLBACK : peerConnNotify() end - GrpID( %s ), PeerID( %s ), ConnID( %u ), Type( %d ), Res( %d )",
                t(peer.group_id).c_str(), t(peer.peer_id).c_str(), conn_id, conn_type, res);
  return res;
}

int32_t ZRX_Notify_Callback_Ext::presDisconNotify(int32_t error_code) {
  logger().info("KVR_CALLBACK : presDisconNotify() begin - error_code( %d )", error_code);
  const Xal_i_callback_struct tab = table();
  int32_t res = 0;
  // The table's member is spelled with a double n, unlike this method and its log text.
  if (tab.presDisconnNotify) {
    InNotification in;
    res = tab.presDisconnNotify(error_code);
  } else {
    logger().info("KVR_CALLBACK : callback_struct is NULL or presDisconNotify is NULL");
  }
  logger().info("KVR_CALLBACK : presDisconNotify() end - Res( %d )", res);
  return res;
}

void ZRX_Notify_Callback_Ext::presConNotify() {
  logger().info("KVR_CALLBACK : presConNotify() begin");
  const Xal_i_callback_struct tab = table();
  if (tab.presConnNotify) {
    InNotification in;
    tab.presConnNotify();
  }
  logger().info("KVR_CALLBACK : presConNotify() end");
}

// The unnamed strings are dropped; the callback receives only the sender's peer, its group and the
// text.
void ZRX_Notify_Callback_Ext::smsNotify(std::u16string source_group_id, std::u16string source_peer_id, std::u16string,
                                        std::u16string, std::u16string text, std::u16string) {
  logger().info("KVR_CALLBACK : smsNotify() begin - PeerID( %s )", t(source_peer_id).c_str());
  const Xal_i_callback_struct tab = table();
  if (tab.smsNotify) {
    char peer[40], group[40], body[1024];
    xal_copy_text(peer, sizeof peer, zrx_to_ansi(source_peer_id));
    xal_copy_text(group, sizeof group, zrx_to_ansi(source_group_id));
    xal_copy_text(body, sizeof body, zrx_to_ansi(text));
    InNotification in;
    // The length counts the converted bytes in body up to the terminator, not the UTF-16 units of
    // text. All three buffers end with this block, so the pointers are good only during the call.
    tab.smsNotify(peer, group, body, static_cast<int32_t>(std::strlen(body)));
  }
  logger().info("KVR_CALLBACK : smsNotify() end");
}

void ZRX_Notify_Callback_Ext::netChangedNotify(int32_t network_type) {
  logger().info("KVR_CALLBACK : netChangedNotify() begin");
  const Xal_i_callback_struct tab = table();
  if (tab.netChangedNotify) {
    InNotification in;
    tab.netChangedNotify(network_type);
  }
  logger().info("KVR_CALLBACK : netChangedNotify() end");
}

// The callback's result goes back to the caller but, unlike in the other notifiers that return
// one, is not logged.
int32_t ZRX_Notify_Callback_Ext::terminateNotify() {
  logger().info("KVR_CALLBACK : terminateNotify() begin");
  const Xal_i_callback_struct tab = table();
  int32_t res = 0;
  if (tab.terminateNotify) {
    InNotification in;
    res = tab.terminateNotify();
  }
  logger().info("KVR_CALLBACK : terminateNotify() end");
  return res;
}
