// One host of the remote-access lab tests: the PC's proxy service (Pellacor's core, the proxy
// host tool) in a child and the client core with its transport manager in this process, as on
// a real PC. Run it inside a host's namespace; it is driven by lines.
//
//   zrx_core_host PROXY_HOST LOG_DIR NETWORK_TYPE
// Prints "READY <proxy port>" (or "FAILED"), then reads commands on standard input:
//   init GROUP PEER APPID PRESENCE_HOST PRESENCE_PORT STUN_HOST STUN_PORT SERVICE_PORT
//                                      "INIT <rc>"
//   peerinfo GROUP PEER APPID          "PEERINFO <rc> nat=<n> fw=<f> mapped=<ip> local=<ip>"
//   connect GROUP APPID PEER [MASK]    "CONNECT <rc> <id> <type>" (connect_ex with a mask)
//   connectudp GROUP APPID PEER        "CONNECT <rc> <id> <type>"
//   send ID TEXT                       "SENT <rc>"
//   recv ID SIZE                       "RECEIVED <rc> <text>" (within 20 s)
//   bytes ID                           "BYTES <n>": bytes the connection sent and received
//   close ID                           "CLOSE <rc>" (the release and its report)
//   terminate                          "TERMINATE <rc> <milliseconds it took>"
//   quit
// A connection a peer opens to us prints "EV peerconn <peer> <id> <type>".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zrx/TransportManager.h"
#include "XalApi.h"
#include "zrxtest/LineChild.h"

namespace {

std::mutex g_out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int32_t on_peer_conn(const Xal_i_peer_info* peer, uint32_t conn_id, uint16_t conn_type) {
  say("EV peerconn " + std::string(peer->peer_id) + " " + std::to_string(conn_id) + " " + std::to_string(conn_type));
  return 0;
}
int32_t on_status(const Xal_i_peer_info*) { return 0; }
int32_t on_pres_disconn(int32_t) { return 0; }
void on_pres_conn() {}
void on_sms(const char*, const char*, const char*, int32_t) {}
void on_net_changed(int32_t) {}
int32_t on_terminate() { return 0; }

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  xal_copy_text(field, N, text);
}

int init(const std::vector<std::string>& w, uint16_t proxy_port, const std::string& log_dir) {
  if (w.size() < 9) return -1000;
  Xal_i_config c{};
  put(c.group_id, w[1]);
  put(c.guid, w[1]);
  put(c.peer_id, w[2]);
  put(c.appid, w[3]);
  put(c.presence_domain, w[4]);
  c.presence_port = static_cast<uint16_t>(std::stoi(w[5]));
  put(c.stun_domain, w[6]);
  c.stun_port = static_cast<uint16_t>(std::stoi(w[7]));
  c.service_port = static_cast<uint16_t>(std::stoi(w[8]));
  c.proxyport_app = proxy_port;
  c.log_level = 5;
  put(c.log_path, log_dir + "/");
  c.auth_type = 2;
  put(c.token, "token");
  Xal_i_callback_struct cb{on_status, on_peer_conn,   on_pres_disconn, on_pres_conn,
                           on_sms,    on_net_changed, on_terminate};
  return Xal_i_initializeCore(c, cb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PROXY_HOST LOG_DIR NETWORK_TYPE\n", argv[0]);
    return 2;
  }
  const std::string log_dir = argv[2];
  zrxtest::LineChild proxy({argv[1], log_dir, argv[3]});
  uint16_t presence_port = 0, proxy_port = 0;
  const std::string ready = proxy.expect("READY ", 60000);
  if (std::sscanf(ready.c_str(), "READY %hu %hu", &presence_port, &proxy_port) != 2 || proxy_port == 0) {
    say("FAILED");
    return 1;
  }
  say("READY " + std::to_string(proxy_port));
  bool running = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "quit") break;
    if (cmd == "init") {
      const int rc = init(w, proxy_port, log_dir);
      running = rc == 0;
      say("INIT " + std::to_string(rc));
    } else if (cmd == "peerinfo" && w.size() >= 4) {
      Xal_i_peer_info p{};
      const int rc = Xal_i_getPeerInfo(w[1].c_str(), w[2].c_str(), w[3].c_str(), &p);
      say("PEERINFO " + std::to_string(rc) + " nat=" + std::to_string(p.nat_type) + " fw=" + std::to_string(p.is_fw) +
          " mapped=" + p.mapped_ip + " local=" + p.local_ip);
    } else if ((cmd == "connect" || cmd == "connectudp") && w.size() >= 4) {
      int32_t id = 0;
      uint16_t type = 0;
      int rc;
      if (cmd == "connectudp")
        rc = Xal_i_connect_udp(w[1].c_str(), w[2].c_str(), w[3].c_str(), &id, &type);
      else if (w.size() > 4)
        rc = Xal_i_connect_ex(w[1].c_str(), w[2].c_str(), w[3].c_str(), static_cast<uint16_t>(std::stoi(w[4])), &id,
                              &type);
      else
        rc = Xal_i_connect(w[1].c_str(), w[2].c_str(), w[3].c_str(), &id, &type);
      say("CONNECT " + std::to_string(rc) + " " + std::to_string(id) + " " + std::to_string(type));
    } else if (cmd == "send" && w.size() >= 3) {
      say("SENT " + std::to_string(Xal_i_send(std::stoi(w[1]), w[2].data(), static_cast<uint32_t>(w[2].size()), 0)));
    } else if (cmd == "recv" && w.size() >= 3) {
      std::string got(static_cast<size_t>(std::stoi(w[2])), '\0');
      size_t done = 0;
      int rc = 0;
      while (done < got.size()) {
        rc = Xal_i_recv(std::stoi(w[1]), &got[done], static_cast<uint32_t>(got.size() - done), 20000);
        if (rc <= 0) break;
        done += static_cast<size_t>(rc);
      }
      got.resize(done);
      say("RECEIVED " + std::to_string(rc) + " " + got);
    } else if (cmd == "bytes" && w.size() >= 2) {
      ZRX_Connection_Set& set = ZRX_Transport_Manager::instance().connections();
      const int32_t id = std::stoi(w[1]);
      uint64_t n = 0;
      if (ZRX_Connection* c = set.acquire(id)) {
        n = c->bytes_sent() + c->bytes_received();
        set.release(id);
      }
      say("BYTES " + std::to_string(n));
    } else if (cmd == "close" && w.size() >= 2) {
      say("CLOSE " + std::to_string(Xal_i_close(std::stoi(w[1]), 0)));
    } else if (cmd == "terminate") {
      const auto start = std::chrono::steady_clock::now();
      const int rc = Xal_i_terminateCore();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      running = false;
      say("TERMINATE " + std::to_string(rc) + " " + std::to_string(ms));
    } else {
      say("ERROR " + cmd);
    }
  }
  if (running) Xal_i_terminateCore();
  return 0;
}
