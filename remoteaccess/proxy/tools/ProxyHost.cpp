// A PC's proxy service as a separate process for the client core's tests (the core is built
// on the client's side of the wire protocol and cannot share a process with the service),
// optionally with the test presence server beside it.
//
//   zrx_proxy_host LOG_DIR NETWORK_TYPE [PRESENCE_BIND_IP|- [broker [RELAY_HOST RELAY_PORT]]]
// Prints "READY <presence port or 0> <proxy port>", then reads commands on standard input:
//   closeall           the presence server drops every session
//   netchange N        the service reports a network change to its applications
//   count ID           prints "COUNT <n>": messages of that id the presence server received
//   waitfor ID N       prints "WAITED 1" once the presence server received N of them (0 after 60 s)
//   report N           prints "REPORT <source> <target> <type> <bestway> <bytes>" of the N-th
//                      connection report (247) the presence server received ("REPORT -" after 60 s)
//   quit
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Wrapper.h"
#include "ProxyMain.h"
#include "zrx/MessagesPresence.h"
#include "zrx/Text.h"
#include "zrxtest/PresenceServer.h"

namespace {

// Any five free successive ports from a start drawn from the pid.
uint16_t start_proxy(const std::string& log_dir, uint16_t network_type) {
  ZRX_Proxy_Config config;
  config.network_type = network_type;
  config.loglevel = 5;
  config.logpath = std::u16string(log_dir.begin(), log_dir.end()) + u"/";
  for (int attempt = 0; attempt < 200; ++attempt) {
    config.bindport_app = static_cast<uint16_t>(20000 + ((::getpid() * 13 + attempt * 5) % 40000));
    if (ZRX_KVR_Proxy_Main::instance().start(config) == 0) return ZRX_KVR_Proxy_Main::instance().config().bindport_app;
  }
  return 0;
}

// The n-th connection report the presence server received, as a line.
std::string report_line(const zrxtest::PresenceServer& presence, size_t n) {
  std::string line = "REPORT -";
  presence.waitFor(
      [&](const std::vector<zrxtest::PresenceServer::Received>& all) {
        size_t seen = 0;
        for (const auto& r : all) {
          const auto* m = dynamic_cast<const ZRX_Message_INFO_Connection_Nty_V2*>(r.message.get());
          if (!m || ++seen != n) continue;
          line = "REPORT " + zrx_to_ansi(m->source_peer_id) + " " + zrx_to_ansi(m->target_peer_id) + " " +
                 std::to_string(m->conn_type) + " " + std::to_string(m->bestway) + " " + std::to_string(m->bytes);
          return true;
        }
        return false;
      },
      60000);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOG_DIR NETWORK_TYPE [PRESENCE_BIND_IP|- [broker [RELAY_HOST RELAY_PORT]]]\n",
                 argv[0]);
    return 2;
  }
  std::unique_ptr<zrxtest::PresenceServer> presence;
  if (argc > 3 && std::string(argv[3]) != "-") presence = std::make_unique<zrxtest::PresenceServer>(argv[3], 0);
  // Brokering passes connection requests and short messages between the sessions; relay
  // requests name the relay given after it.
  if (presence && argc > 4 && std::string(argv[4]) == "broker")
    presence->enableBrokering(argc > 6 ? zrx_from_ansi(argv[5]) : u"",
                              argc > 6 ? static_cast<uint16_t>(std::stoi(argv[6])) : 0);
  const uint16_t port = start_proxy(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  if (port == 0) {
    std::printf("FAILED\n");
    return 1;
  }
  std::printf("READY %u %u\n", presence ? presence->port() : 0u, port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "closeall" && presence) {
      presence->closeAll();
    } else if (cmd == "netchange") {
      int type = 0;
      in >> type;
      ZRX_KVR_Wrapper::instance().network_changed(static_cast<uint16_t>(type));
    } else if (cmd == "waitfor" && presence) {
      int id = 0, n = 0;
      in >> id >> n;
      std::printf("WAITED %d\n",
                  presence->waitForCount(static_cast<uint16_t>(id), static_cast<size_t>(n), 60000) ? 1 : 0);
    } else if (cmd == "report" && presence) {
      size_t n = 0;
      in >> n;
      std::printf("%s\n", report_line(*presence, n).c_str());
    } else if (cmd == "count" && presence) {
      int id = 0;
      in >> id;
      std::printf("COUNT %zu\n", presence->countOf(static_cast<uint16_t>(id)));
    }
    std::printf("OK %s\n", cmd.c_str());
    std::fflush(stdout);
  }
  ZRX_KVR_Proxy_Main::instance().stop();
  return 0;
}
