#pragma once
// Answers every request of the action catalogue by calling the media server facade, on the
// server's one worker thread; keeps the client-list page state of each data connection.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "ServerCore.h"
#include "vxlipc/Records.h"

namespace wystemar {

class Dispatcher {
 public:
  explicit Dispatcher(ServerCore& core) : core_(core) {}
  // The request callback of the server core.
  void onRequest(const Request& request, const std::string& payload);
  // The closed-connection callback of the server core: that connection's listing is dropped.
  void onConnectionClosed(int64_t connection) { cursors_.erase(connection); }

  // Reply helpers: the record as payload, on the application's data connection.
  template <class Record>
  bool reply(int32_t actionId, int32_t appId, const Record& record);
  bool replyValue(int32_t actionId, int32_t appId, int32_t value);

  ServerCore& core() { return core_; }
  // Page state of the client list by data connection, so that a process id reused by a new
  // application never continues an old listing ("ClientListMutex" is implied: only the worker
  // thread uses it).
  std::map<int64_t, std::list<vxlipc::stDMS_ClientInfo>>& cursors() { return cursors_; }
  // The connection of the request being answered.
  int64_t connection() const { return currentConnection_; }

 private:
  ServerCore& core_;
  std::map<int64_t, std::list<vxlipc::stDMS_ClientInfo>> cursors_;
  int64_t currentConnection_ = 0;
  // The request being answered: its id goes back in the reply, so that the application can tell
  // the answer to this request from a late one to an earlier request that gave up waiting.
  int32_t currentReqId_ = 0;
};

}  // namespace wystemar
