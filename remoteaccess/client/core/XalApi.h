// The client library's internal flat interface between the Java natives and the client core:
// plain structures of fixed 8-bit (UTF-8) text fields, argument checks, code mappings, and the
// bridge that turns the core's notifications into calls of a table of C functions.
//
// Texts longer than a field are cut on a character boundary. Arrays handed out are allocated
// with malloc and freed by the caller with free. None of these names leaves the library.
#pragma once

#include <cstdint>
#include <mutex>

#include "StubMain.h"

struct Xal_i_config {
  char group_id[37];
  char peer_id[37];
  char presence_domain[128];
  char stun_domain[128];
  uint16_t service_port;
  uint16_t presence_port;
  uint16_t stun_port;
  uint16_t log_level;
  int32_t ctimeout_sec_tcp;
  int32_t ctimeout_sec_udp;
  int32_t ctimeout_sec_turn;
  char log_path[256];
  uint16_t proxyport_app;
  uint16_t auth_type;
  char token[256];
  char token_secret[256];
  char email[256];
  char appid[32];
  char guid[40];
};

struct Xal_i_peer_info {
  char group_id[37];
  char peer_id[37];
  uint16_t peer_status;
  char local_ip[128];
  uint16_t service_port;
  char mapped_ip[128];
  uint16_t mapped_port;
  uint16_t nat_type;
  int32_t is_fw;
  uint16_t network_type;
  char appid[34];
};

struct Xal_i_conn_info {
  int32_t conn_id;
  uint16_t conn_type;
  char remote_peer_id[38];
};

struct Xal_i_group_info {
  char group_id[38];
  uint16_t auth_type;
  char token[256];
  char token_secret[256];
  char email[256];
  char guid[38];
};

struct Xal_i_callback_struct {
  int32_t (*groupPeerStatusNotify)(const Xal_i_peer_info*);
  int32_t (*peerConnNotify)(const Xal_i_peer_info*, uint32_t conn_id, uint16_t conn_type);
  int32_t (*presDisconnNotify)(int32_t error_code);
  void (*presConnNotify)();
  void (*smsNotify)(const char* peer_id, const char* group_id, const char* text, int32_t length);
  void (*netChangedNotify)(int32_t network_type);
  int32_t (*terminateNotify)();
};

// The most group ids Xal_i_getGroupList hands to the Java layer.
constexpr int XAL_MAX_GROUPS = 30;
// Xal_i_terminateCore called from inside a notification: refused, the core keeps running
// (its stop would wait for the very thread that is calling).
constexpr int XAL_REFUSED_IN_NOTIFICATION = -97;

// The notification bridge: one per process. The table is copied under the bridge's lock and
// called outside it, so a callback may register or call any interface function.
class ZRX_Notify_Callback_Ext : public ZRX_Notify_Callback {
 public:
  static ZRX_Notify_Callback_Ext& instance();
  void registCallback(const Xal_i_callback_struct* table);
  // True on a thread that is inside one of the callbacks.
  static bool inNotification();

  int32_t groupPeerStatusNotify(ZRX_Peer_Info peer) override;
  int32_t peerConnNotify(ZRX_Peer_Info peer, uint32_t conn_id, uint16_t conn_type) override;
  int32_t presDisconNotify(int32_t error_code) override;
  void presConNotify() override;
  void smsNotify(std::u16string source_group_id, std::u16string source_peer_id, std::u16string target_group_id,
                 std::u16string target_peer_id, std::u16string text, std::u16string target_appid) override;
  void netChangedNotify(int32_t network_type) override;
  int32_t terminateNotify() override;

 private:
  Xal_i_callback_struct table() const;
  mutable std::recursive_mutex lock_;
  bool registered_ = false;
  Xal_i_callback_struct table_{};
};

// Copies text into a field of cap bytes, cut on a UTF-8 character boundary, NUL-terminated.
void xal_copy_text(char* field, size_t cap, const std::string& text);
void xal_fill_peer(Xal_i_peer_info& out, const ZRX_Peer_Info& in);

int Xal_i_initializeCore(Xal_i_config config, Xal_i_callback_struct callbacks);
int Xal_i_terminateCore();
int Xal_i_getConfig(Xal_i_config* out, const char* group_id);
int Xal_i_getGroupPeerList(const char* group_id, Xal_i_peer_info** out, int* count);
int Xal_i_getPeerInfo(const char* group_id, const char* peer_id, const char* appid, Xal_i_peer_info* out);
int Xal_i_getLocalPeerList(Xal_i_peer_info** out, int* count);
int Xal_i_getConnList(const char* group_id, Xal_i_conn_info** out, int* count);
int Xal_i_connect(const char* group_id, const char* target_appid, const char* peer_id, int32_t* conn_id,
                  uint16_t* conn_type);
int Xal_i_connect_udp(const char* group_id, const char* target_appid, const char* peer_id, int32_t* conn_id,
                      uint16_t* conn_type);
int Xal_i_connect_ex(const char* group_id, const char* target_appid, const char* peer_id, uint16_t mask,
                     int32_t* conn_id, uint16_t* conn_type);
int Xal_i_close(int32_t conn_id, int option);
int Xal_i_send(int32_t conn_id, const void* data, uint32_t size, int encrypt);
int Xal_i_recv(int32_t conn_id, void* buf, uint32_t size, int timeout_ms);
int Xal_i_sendSMS(const char* group_id, const char* peer_id, const char* text, int size);
int Xal_i_addGroup(Xal_i_group_info info);
int Xal_i_removeGroup(const char* group_id);
// Fills at most capacity slots (each a malloc'ed 37-byte text) and sets *count to the real
// number of groups.
int Xal_i_getGroupList(char** out, int capacity, int* count);
