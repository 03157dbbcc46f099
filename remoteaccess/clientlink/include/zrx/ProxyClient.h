// The client library's link to the local proxy service on 127.0.0.1: version handshake,
// log-in, synchronous requests paired with their responses by sequence number, and a
// receive thread that hands notifications to the core or the transport listener.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zrx/Messages.h"
#include "zrx/ProxyListener.h"
#include "zrx/Records.h"
#include "zrx/RequestLink.h"
#include "zrx/Socket.h"

class ZRX_PR_Proxy_S : public ZRX_Request_Link<ZRX_CAT_KVR_PROXY> {
 public:
  enum : int32_t { STATUS_IDLE = 1, STATUS_CONNECTED = 3, STATUS_LOGGED_IN = 5 };
  static constexpr int HANDSHAKE_MS = 100000;

  ZRX_PR_Proxy_S();
  explicit ZRX_PR_Proxy_S(Clock clock);
  ~ZRX_PR_Proxy_S() override;
  ZRX_PR_Proxy_S(const ZRX_PR_Proxy_S&) = delete;
  ZRX_PR_Proxy_S& operator=(const ZRX_PR_Proxy_S&) = delete;

  // The process-wide instance.
  static ZRX_PR_Proxy_S& instance();

  int start(const ZRX_Stub_Config& config, const ZRX_Peer_Info& own, const std::u16string& version);
  void stop();
  // Stores a new status and returns the old one.
  using ZRX_Request_Link::setStatus;
  void setCoreListener(ZRX_Proxy_Listener* listener);
  void setTransportListener(ZRX_Proxy_Listener* listener);
  ZRX_Peer_Info getOwnPeerInfo() const;
  void setOwnPeerInfo(const ZRX_Peer_Info& record);

  // Bounds of the firewall and upload check: a server may redirect and ask for repeats only so
  // often, and may ask for no more test bytes than this.
  static constexpr int CHECK_MAX_REDIRECTS = 4;
  static constexpr int CHECK_MAX_REPEATS = 8;
  static constexpr uint32_t CHECK_MAX_TEST_BYTES = 4u << 20;
  // Asks the check server whether own's listening address is reachable from outside and how
  // fast it uploads; fills own's is_fw and upload_speed (and a corrected local_ip, also in the
  // link's own record). The server that ran the byte test in tested_addr / tested_port.
  // 0, or -1 (no name, no usable answer, a limit passed), -3 (size refused) or a socket code.
  int checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port, std::u16string& tested_addr,
              uint16_t& tested_port);
  // The first IPv4 address of host as dotted text (host itself when it is one); empty when
  // `tries` look-ups 1 s apart failed.
  static std::u16string getHostByName(const std::u16string& host, int tries);
  // The check's reading of the server's two answers (no I/O): a TurnCheck answer gives the test
  // size and the server to test with (0, -1 none or size 0, -3 size above the bound); a byte
  // answer fills own's speed and firewall flag unless it asks for a repeat (0, -13 none).
  static int readTurnCheckAnswer(const ZRX_Message* in, uint32_t* size, std::u16string* server_addr,
                                 uint16_t* server_port);
  static int readByteAnswer(const ZRX_Message* in, ZRX_Peer_Info& own, bool* repeat);
  void closeSocket() override;

  using Response = Answer;
  int getPeerInfo(const std::u16string& target_peer_id, const std::u16string& group_id, const std::u16string& appid,
                  Response& out);
  int getGroupPeers(const std::u16string& group_id, Response& out);
  int getSubnetPeers(Response& out);
  int tcpBackConnect(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& appid,
                     const std::u16string& target_peer_id, const std::u16string& reserved,
                     const std::u16string& target_appid, const std::u16string& listen_ip, uint16_t listen_port,
                     uint32_t initiator, Response& out);
  int turnConnect(const std::u16string& peer_id, const std::u16string& group_id, const std::u16string& target_peer_id,
                  const std::u16string& reserved, uint32_t initiator, const std::u16string& appid,
                  const std::u16string& target_appid, Response& out);
  int udpConnectRequest(const ZRX_Message_KVR_PROXY_UDP_Req& request, Response& out);
  int udpConnectResponse(const ZRX_Message_KVR_PROXY_UDP_Res& answer);
  int updatePeerInfo(const ZRX_Peer_Info& record, Response& out);
  int logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report);
  int addGroup(const ZRX_Group_Auth& auth, const std::u16string& peer_id);
  int removeGroup(const std::u16string& group_id, const std::u16string& appid);
  int sendSMS(const std::u16string& target_peer_id, const std::u16string& target_group_id, const std::u16string& text,
              const std::u16string& group_id, const std::u16string& appid);

  // Tests set the counter to reach the wrap.
  void setSeqForTest(uint32_t value) { setSeq(value); }
  // Port of the attempt n (16-bit sum).
  static uint16_t attemptPort(uint16_t base, int n) { return static_cast<uint16_t>(base + n); }

 private:
  int connect(const std::u16string& host, uint16_t port);
  int handshake(const std::u16string& version, const std::u16string& peer_id, const std::u16string& group_id,
                const std::u16string& appid);
  int login(const ZRX_Stub_Config& config, const ZRX_Peer_Info& own, const std::u16string& version);
  // Reads frames until one of the wanted id arrives; its result code in code.
  int readAnswer(uint16_t wanted, int budget_ms, const char* op, int32_t& code);
  int startRecvThread();
  void stopRecvThread();
  void deliverNotify(Response& message) override;
  void linkLost(bool isolated) override;
  void reset();
  // The byte test on the open check connection, repeated as the server asks, within the bound.
  int byteTest(ZRX_Peer_Info& own, ZRX_Socket& sock, ZRX_Archive_Msg& archive, const ZRX_ByteStream& block);

  std::recursive_mutex main_lock_;
  std::atomic<ZRX_Proxy_Listener*> core_{nullptr};
  std::atomic<ZRX_Proxy_Listener*> transport_{nullptr};
  mutable std::mutex own_lock_;  // guards own_ against the check's correction
  ZRX_Peer_Info own_;
};
