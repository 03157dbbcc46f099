/*
 * Keeps one process-wide table, keyed by descriptor number, of what is known about each socket.
 * The setters create an entry on demand, the queries never do, and every function holds the same
 * mutex. Because the system reuses numbers, FactsForget has to run before a number starts its next
 * life.
 */
#include "socket_facts.h"

#include <mutex>
#include <unordered_map>

namespace vxl::net {
namespace {

struct Facts {
  bool connectPending = false;
  bool hadPeer = false;
  int nonBlockingType = 0;  // the socket's type once it is known to be non-blocking, else 0
};

std::mutex g_mutex;
std::unordered_map<int, Facts>& Table() {
  // Allocated once and never deleted, so it stays usable during static destruction. Callers must
  // hold g_mutex.
  static auto* table = new std::unordered_map<int, Facts>();
  return *table;
}

}  // namespace

void FactsConnectStarted(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  Table()[fd].connectPending = true;
}

bool FactsConnectPending(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = Table().find(fd);
  return it != Table().end() && it->second.connectPending;
}

void FactsConnectEnded(int fd, bool succeeded) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto& f = Table()[fd];
  f.connectPending = false;
  // A failed connect does not clear an earlier peer.
  if (succeeded) f.hadPeer = true;
}

void FactsHadPeer(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  Table()[fd].hadPeer = true;
}

bool FactsEverHadPeer(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = Table().find(fd);
  return it != Table().end() && it->second.hadPeer;
}

void FactsNonBlocking(int fd, int type) {
  std::lock_guard<std::mutex> g(g_mutex);
  Table()[fd].nonBlockingType = type;
}

bool FactsKnownNonBlocking(int fd, int* type) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = Table().find(fd);
  // On false *type is not written, so the caller must preset it, as Accept does with 0.
  if (it == Table().end() || it->second.nonBlockingType == 0) return false;
  *type = it->second.nonBlockingType;
  return true;
}

void FactsForget(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  Table().erase(fd);
}

}  // namespace vxl::net
