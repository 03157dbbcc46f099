// The event-select engine under both socket sets: a packed table of slots spread over one or
// more threads, each thread waiting on its own epoll with an eventfd for "refresh" and one for
// "stop", and the Winsock readiness rules (which event is due, and when it is due again).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vxl/VXLSocket.h"

namespace vxl::net {

// A lock the engine takes around its table (never across a callback).
class TableLock {
 public:
  virtual ~TableLock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// What one socket set does differently from the other.
struct EventSetOptions {
  int threads = 1;
  // Take "VXLGlobalLock" around each callback (and the stamp that follows it).
  bool globalLock = false;
  // Deliver CLOSE even when it carries an error (a reset peer). The UPnP set drops such events
  // and leaves the socket to its monitor; the streaming set has no monitor, so it must not.
  bool deliverErrorClose = false;
  // Thread-count log of the streaming thread ("Sockets=%d").
  bool logHandleCount = false;
};

// Hooks into the platform layer.
struct EventSetPlatform {
  void (*globalLock)() = nullptr;
  void (*globalUnlock)() = nullptr;
};

constexpr int kSlotsPerThread = 62;
constexpr uint64_t kEmptyStamp = 9999999;

// Readiness of one socket as a pass sees it.
struct Probe {
  short revents = 0;  // poll() bits, POLLRDHUP included
  int unread = 0;     // FIONREAD
  bool listening = false;
  int soError = 0;  // SO_ERROR, read only when revents has POLLERR
};

// Re-enable state of one registration: which events may be recorded again.
struct Readiness {
  long mask = 0;
  bool stream = true;
  bool connected = false;  // a stream socket with a peer (accepted or connect completed)
  bool connectPending = false;
  bool readEnabled = true;
  bool writeEnabled = true;
  bool acceptEnabled = true;
  bool closeReported = false;
  bool peerEof = false;
  bool dead = false;  // a failed connect or a dropped error close: nothing more until re-registered
};

// One step of a pass: whether `event` is due for a socket in state st with readiness probe.
// Consumes the event (the state changes as Winsock's recording would). *error receives the
// error the event carries (0 for none).
bool TakeEvent(int event, const Probe& probe, Readiness& st, int* error);
// epoll interest for a registration in state st (0: keep the socket out of the epoll).
uint32_t InterestOf(const Readiness& st, const Probe& probe);
// After a pass that delivered nothing: whether the socket is to stay out of the epoll until a
// call re-enables one of its events (it shows readiness that no event would be taken for).
bool ParkAfterIdlePass(const Readiness& st, const Probe& now);

class EventSelectSet {
 public:
  EventSelectSet(const EventSetOptions& options, const EventSetPlatform& platform, std::unique_ptr<TableLock> lock);
  ~EventSelectSet();
  EventSelectSet(const EventSelectSet&) = delete;
  EventSelectSet& operator=(const EventSelectSet&) = delete;

  bool Healthy() const { return healthy_; }
  int Capacity() const { return static_cast<int>(slots_.size()); }

  // 1 registered (or re-registered in its slot), 0 refused (socket -1, no free slot, failure).
  // *full is set when the table had no room.
  // requestWrite: one WRITE event (when |mask| has it) on the socket's next pass, whether or
  // not the socket polls writable: for a thread that sends on the socket itself and so keeps
  // it full, yet wants the socket thread to run on its behalf.
  int Register(int fd, VXLSocketCallback callback, long mask, bool* full = nullptr, bool requestWrite = false);
  // Takes the socket out of the table (keeping it packed); false when it was not there.
  bool Remove(int fd);
  void Exempt(int fd);

  // Re-enabling calls, made by the socket wrappers.
  void NoteReceive(int fd);
  void NoteAccept(int fd);
  void NoteSendWouldBlock(int fd);
  void NoteConnectStarted(int fd);
  void NoteListen(int fd);

  bool StartThreads();
  void StopThreads();
  bool Running() const;

  // Where a socket sits: thread and slot within the thread; false when not registered.
  bool Locate(int fd, int* thread, int* slot);
  int UsedSlots();

  // The monitor's view of one occupied slot.
  struct SlotView {
    int fd;
    VXLSocketCallback callback;
    uint64_t stamp;
    bool exempt;
    uint64_t regId;
  };
  std::vector<SlotView> Snapshot();
  // Whether the registration seen in a snapshot is still the one in the table.
  bool StillRegistered(int fd, uint64_t regId);
  // The re-enable state of a registered socket (for tests and diagnostics).
  bool ReadinessOf(int fd, Readiness* out);

 private:
  struct Entry {
    int fd = -1;
    VXLSocketCallback callback = nullptr;
    uint64_t stamp = kEmptyStamp;
    int exempt = 0;
    uint64_t regId = 0;
    Readiness st;
    bool busy = false;            // a pass is delivering its events
    bool parked = false;          // no progress possible until a re-enabling call
    bool writeRequested = false;  // WRITE is due on the next pass (Register's requestWrite)
    uint64_t changes = 0;         // registrations and re-enabling calls seen
    int armedIn = -1;             // thread whose epoll holds the socket
    bool listens = false;         // set at Register and NoteListen; a listener stays one until closed
  };
  struct Worker {
    int epfd = -1;
    int refreshFd = -1;
    int stopFd = -1;
    std::atomic<int> stopFlag{0};
    std::thread thread;
    bool started = false;
    uint64_t counter = 0;
    int lastLoggedHandles = -1;
  };

  int IndexOf(int fd) const;  // table lock held
  Entry* Find(int fd);        // table lock held
  int OwnerOf(int index) const { return index / kSlotsPerThread; }
  // readError: also take (and so clear) the pending socket error; only a pass does that.
  Probe ProbeSocket(const Entry& e, bool readError = false) const;
  // What InterestOf needs of the socket, read without polling it (table lock held).
  Probe InterestProbe(const Entry& e) const;
  bool Arm(Entry& e, int index);             // table lock held; false when the epoll refused the socket
  void Note(int fd, void (*apply)(Entry&));  // a re-enabling call: apply, then re-arm
  void Signal(int eventfd);
  void Loop(int thread);
  void PassRequested(int thread);  // the passes Register's requestWrite asked for
  void Pass(int thread, int fd);
  void Deliver(int thread, int fd, uint64_t regId, VXLSocketCallback cb, int event);

  EventSetOptions options_;
  EventSetPlatform platform_;
  std::unique_ptr<TableLock> lock_;
  std::vector<std::unique_ptr<Entry>> slots_;  // packed: occupied slots first
  std::vector<std::unique_ptr<Worker>> workers_;
  uint64_t nextRegId_ = 1;
  bool healthy_ = true;
  std::mutex controlMutex_;  // start and stop of the threads
};

}  // namespace vxl::net
