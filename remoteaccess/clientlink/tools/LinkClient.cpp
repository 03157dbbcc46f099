// One application on the local proxy link, driven line by line on standard input; answers
// and notifications are lines on standard output. The proxy service's tests run it as a
// separate process, as a real application would be.
//
//   zrx_link_client PORT APPID PEER_ID GROUP PRESENCE_HOST PRESENCE_PORT
// Commands: peers GROUP | peerinfo TARGET GROUP APPID | addgroup GROUP | removegroup GROUP [APPID] |
//           update NETTYPE | sms TARGET_PEER TARGET_GROUP TEXT | quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "zrx/ProxyClient.h"
#include "zrx/Text.h"

namespace {

// Held for a whole line, so an answer from main and a notification written at the same moment
// cannot mix within one line.
std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(out_lock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // A pipe makes stdout fully buffered; without the flush, the process reading it could wait for a
  // line that is still in the buffer.
  std::fflush(stdout);
}

// Lines are narrow strings while the link's records and messages hold UTF-16, so each text field
// crosses over through a or w.
std::string a(const std::u16string& s) { return zrx_to_ansi(s); }
std::u16string w(const std::string& s) { return zrx_from_ansi(s); }

// Turns the link's callbacks into lines through say. Messages are read in place and stay in the
// caller's pointer; the casts are unchecked and rest on the kind test together with the message
// id.
class Printer : public ZRX_Proxy_Listener {
 public:
  void handle_closed(int reason) override { say("LINKCLOSED " + std::to_string(reason)); }
  void handle_notify_message(std::unique_ptr<ZRX_Message>& message) override {
    // Only notifications are read below; a request of the same id is another class.
    if (message->kind() != ZRX_KIND_NTY) {
      say("NOTIFY " + std::to_string(message->msg_id()) + " kind " + std::to_string(message->kind()));
      return;
    }
    switch (message->msg_id()) {
      case 64: {
        auto& m = static_cast<ZRX_Message_KVR_PROXY_Status_Nty&>(*message);
        say("NOTIFY 64 " + a(m.peer_id) + " " + a(m.peer.appid) + " " + a(m.group_id) + " " +
            std::to_string(m.peer_status) + " " + std::to_string(m.update_only));
        break;
      }
      case 65:
        say("NOTIFY 65 " + a(static_cast<ZRX_Message_KVR_PROXY_Terminate_Nty&>(*message).group_id));
        break;
      case 66: {
        // The client core treats a lost presence session as its own link closing.
        auto& m = static_cast<ZRX_Message_KVR_PROXY_Presence_Nty&>(*message);
        // Any other presence state prints nothing. CLOSED is a separate word from the LINKCLOSED
        // of handle_closed, so a reader can tell the two endings apart.
        if (m.presence_state == 1) say("CLOSED " + std::to_string(m.reason));
        break;
      }
      case 51: {
        auto& m = static_cast<ZRX_Message_KVR_PROXY_Send_SMS_Nty&>(*message);
        say("NOTIFY 51 " + a(m.source_peer_id) + " " + a(m.sms_text) + " " + a(m.appid));
        break;
      }
      case 96:
        say("NOTIFY 96 " +
            std::to_string(static_cast<ZRX_Message_KVR_PROXY_Change_Network_Nty&>(*message).network_type));
        break;
      default:
        say("NOTIFY " + std::to_string(message->msg_id()));
    }
  }
};

// Starts with a space so that it can follow a result code directly: two peers give " 2 p1/x p2/y",
// no peers give " 0".
template <class Res>
std::string peer_list(const Res& res) {
  std::string s = " " + std::to_string(res.peers.size());
  for (auto& p : res.peers) s += " " + a(p.peer_id) + "/" + a(p.appid);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT APPID PEER_ID GROUP PRESENCE_HOST PRESENCE_PORT\n", argv[0]);
    return 2;
  }
  ZRX_Stub_Settings s;
  s.proxyport_app = static_cast<uint16_t>(std::atoi(argv[1]));
  s.appid = w(argv[2]);
  s.peer_id = w(argv[3]);
  s.group_id = w(argv[4]);
  s.presence_domain = w(argv[5]);
  s.presence_port = static_cast<uint16_t>(std::atoi(argv[6]));
  ZRX_Stub_Config config;
  config.set(s);
  ZRX_Peer_Info own;
  own.peer_id = s.peer_id;
  own.group_id = s.group_id;
  own.appid = s.appid;
  own.local_ip = u"127.0.0.1";
  own.service_port = 7000;
  own.version = u"1.0.0.0";

  // The link gets a plain pointer to this local, so it has to outlive the notifications; main
  // stops the link before returning.
  Printer printer;
  ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
  int rc = link.start(config, own, u"1.0.0.0");
  if (rc == 0) {
    link.setStatus(ZRX_PR_Proxy_S::STATUS_LOGGED_IN);
    link.setCoreListener(&printer);
  }
  // Printed for a failed start too, and the command loop still runs, so the driver has to check
  // the code. The listener is already set, so a notification may come before this line.
  say("START " + std::to_string(rc));

  std::string line;
  // End of input leaves the loop just as quit does, so closing the pipe also reaches the stop
  // below.
  while (std::getline(std::cin, line)) {
    // Fields are split at white space, so an sms text is a single word, and a missing field stays
    // empty. An unknown command gets no answer line.
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // New for each command, so it is empty unless this call filled it. The first number of an
    // answer is the call's own result and the second is the result code in the response, which is
    // left out when there is none.
    ZRX_PR_Proxy_S::Response res;
    if (cmd == "peers") {
      std::string group;
      in >> group;
      rc = link.getGroupPeers(w(group), res);
      std::string tail;
      if (res) {
        auto& r = static_cast<ZRX_Message_KVR_PROXY_Get_Group_Peers_Res&>(*res);
        tail = " " + std::to_string(r.result_code()) + peer_list(r);
      }
      say("PEERS " + std::to_string(rc) + tail);
    } else if (cmd == "peerinfo") {
      std::string target, group, appid;
      in >> target >> group >> appid;
      rc = link.getPeerInfo(w(target), w(group), w(appid), res);
      std::string tail;
      if (res) tail = " " + std::to_string(static_cast<ZRX_Message_KVR_PROXY_Get_Peer_Info_Res&>(*res).result_code());
      say("PEERINFO " + std::to_string(rc) + tail);
    } else if (cmd == "addgroup") {
      std::string group;
      in >> group;
      ZRX_Group_Auth auth(w(group), 2, u"token", u"secret", u"user@example.org", s.appid, u"guid");
      say("ADDGROUP " + std::to_string(link.addGroup(auth, s.peer_id)));
    } else if (cmd == "removegroup") {
      std::string group, appid;
      in >> group >> appid;  // another application's AppID, for the refusal tests
      // Without an APPID the extraction leaves the string empty and this client's own is used.
      say("REMOVEGROUP " + std::to_string(link.removeGroup(w(group), appid.empty() ? s.appid : w(appid))));
    } else if (cmd == "update") {
      int type = 0;
      in >> type;
      // Starting from the link's own record changes the network type alone; a missing or
      // non-numeric type is sent as 0.
      ZRX_Peer_Info record = link.getOwnPeerInfo();
      record.network_type = static_cast<uint16_t>(type);
      rc = link.updatePeerInfo(record, res);
      std::string tail;
      if (res) tail = " " + std::to_string(static_cast<ZRX_Message_KVR_PROXY_Update_Info_Res&>(*res).result_code());
      say("UPDATE " + std::to_string(rc) + tail);
    } else if (cmd == "sms") {
      std::string target, group, text;
      in >> target >> group >> text;
      say("SMS " + std::to_string(link.sendSMS(w(target), w(group), w(text), s.group_id, s.appid)));
    } else if (cmd == "quit") {
      break;
    }
  }
  link.stop();
  // Comes after stop has returned, so a driver that reads it knows the link's shutdown call is
  // over. The exit code is 0 even if commands failed.
  say("BYE");
  return 0;
}
