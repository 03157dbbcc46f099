#pragma once
// The host's IPC server: two loopback TCP servers (data and event), sessions that read frames,
// one worker thread that serves every request in arrival order, the list of applications that
// get events, and the writer that addresses one application's connection.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wystemar {

struct ServerOptions {
  uint16_t dataPort = 8643;
  uint16_t eventPort = 8743;
  int portAttempts = 100;
  int ioThreads = 5;
  // How long one frame may wait for an application that stopped reading before it is dropped.
  int writeTimeoutMs = 2000;
  // Connections each server holds at once. At the cap, a new connection takes the place of the
  // oldest one that has not said hello yet, or is closed when every one has.
  int maxSessions = 64;
  // A connection that has sent no whole frame (its hello) this long after it was accepted is
  // closed; an application's connections stay open however long they are idle after it.
  int helloTimeoutMs = 10000;
  // Milliseconds of a monotonic clock, for the time-out; tests pass their own.
  std::function<int64_t()> clockMs;
};

enum class StartResult { Ok, AlreadyStarted, BindFailed };

// One request: the worker hands it to the dispatcher with its payload. `connection` names the
// data connection it came on.
struct Request {
  int32_t actionId;
  int32_t reqId;
  int32_t appId;
  int64_t connection;
};
using RequestCallback = std::function<void(const Request& request, const std::string& payload)>;
// A connection ended; called on the worker thread after every request it delivered.
using ClosedCallback = std::function<void(int64_t connection)>;

class ServerCore {
 public:
  ServerCore(ServerOptions options, RequestCallback callback, ClosedCallback closed = nullptr);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  StartResult start(std::string& error);
  // Ends the worker after the request it is serving; connections stay, so events still go out.
  void stopRequests();
  void stop();
  uint16_t dataPort() const { return dataPort_; }
  uint16_t eventPort() const { return eventPort_; }

  enum class WriteResult { Written, NoSession, Failed, Stuck };
  // One frame to the application's connection of that kind (1 data, 0 event); a reply carries
  // its request's id.
  WriteResult write(std::string_view payload, int32_t actionId, int32_t appId, int32_t kind, int32_t reqId = 0);

  // Application list: registered by any of the add-listener requests, once.
  void addApplication(int32_t appId);
  // Sends one event to every registered application, holding the list lock as the bridge does;
  // applications whose writes get stuck are dropped afterwards.
  void broadcast(std::string_view payload, int32_t actionId);
  std::vector<int32_t> applications();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t dataPort_ = 0;
  uint16_t eventPort_ = 0;
};

// Owner uid of the local TCP connection whose far end is (peerAddr, peerPort) as seen from
// (localAddr, localPort), from the kernel's socket table; -1 when not found. Addresses are
// IPv4 in network byte order.
long peerUid(uint32_t localAddr, uint16_t localPort, uint32_t peerAddr, uint16_t peerPort);

}  // namespace wystemar
