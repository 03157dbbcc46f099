// Helpers shared by the operation files of the presenter.
#pragma once

#include <memory>
#include <mutex>

#include "Store.h"
#include "Text.h"

namespace veltroy {

// Takes the store lock and first settles what inserts left pending (the container rows' child
// counts, the cached parent), so that every operation reads current child counts. The calls a scan
// makes per file, which read no child counts (or add the pending ones), keep it pending
// (KeepPending): a scan's filings write each view group's row once per commit, not once a file.
// How deep the calling thread is in writer locks and which reader it reads on.
int& writerDepth();
Reader*& currentReader();

class Lock {
 public:
  enum Mode { Flush, KeepPending };
  explicit Lock(VeltroyStore& s, Mode m = Flush) : s_(s) {
    // Counted so that readers leave the lock to a waiting writer (see ReadLock).
    ++s_.writersWaiting;
    s_.mu.lock();
    --s_.writersWaiting;
    ++writerDepth();
    if (m == Flush) s_.settle();
    if (writerDepth() == 1) s_.beginCall();
  }
  // Takes over the store lock the caller holds already.
  Lock(VeltroyStore& s, std::adopt_lock_t) : s_(s) {
    ++writerDepth();
    s_.settleForRead();
    if (writerDepth() == 1) s_.beginCall();
  }
  // The outermost call lists what it changes (VeltroyStore::noteChanged).
  void scoped() {
    if (writerDepth() == 1) s_.callScoped = true;
  }
  ~Lock() {
    if (writerDepth() == 1) {
      s_.afterWrite();
      s_.fragments.settled();
    }
    --writerDepth();
    s_.mu.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  VeltroyStore& s_;
};

// A reading call (Browse, Search): on a reader connection of its own, in parallel with other
// readers and with the writer, seeing what was committed when it began. The thread that holds the
// open write transaction, or the store lock already, reads on the writer instead, so that it sees
// its own pending writes. So does a reader that finds the writer free outside a write transaction:
// SQLite drops a reader connection's whole page cache once another connection has committed, while
// the writer keeps its own, so a page read right after a change costs there what it costs unchanged.
class ReadLock {
 public:
  // `scope`: the id of the one object whose children or metadata a Browse shows.
  explicit ReadLock(VeltroyStore& s, const char* scope = nullptr);
  ~ReadLock();
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  VeltroyStore& s_;
  Reader* reader_ = nullptr;
  std::unique_ptr<Lock> writer_;
};

// One write operation: a savepoint that is released on success and rolled back otherwise, so
// that an operation is atomic inside or outside the caller's write transaction.
class WriteScope {
 public:
  explicit WriteScope(VeltroyStore& s) : s_(s) { ok_ = s_.q("SAVEPOINT op").exec(); }
  ~WriteScope() {
    if (!ok_) return;
    if (!done_) {
      s_.q("ROLLBACK TO op").exec();
      s_.forgetTitles();
    }
    s_.q("RELEASE op").exec();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  bool ok() const { return ok_; }
  void commit() { done_ = true; }

 private:
  VeltroyStore& s_;
  bool ok_ = false;
  bool done_ = false;
};

// A request's reads share one transaction, so the file locks are taken once.
class ReadScope {
 public:
  explicit ReadScope(VeltroyStore& s) : s_(s) { ok_ = s_.q("SAVEPOINT rd").exec(); }
  ~ReadScope() {
    if (ok_) s_.q("RELEASE rd").exec();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  VeltroyStore& s_;
  bool ok_ = false;
};

inline void freeNotices(std::vector<QLMObject*>& v) {
  for (auto* o : v) o->freeThis();
  v.clear();
}
inline void freeNotices(std::vector<DeleteNotice>& v) {
  for (auto& n : v) n.obj->freeThis();
  v.clear();
}

// Raises Veltroy::accessListGeneration; every write to the access list calls it with the store
// lock held, after the write.
void accessListChanged();

// QLMMEDIATYPE of a upnp:class.
inline int mediaOfClass(const std::string& c, int kind) {
  if (kind == 0) return 5;
  if (c.find("imageItem") != std::string::npos) return 0;
  if (c.find("videoItem") != std::string::npos) return 1;
  if (c.find("audioItem") != std::string::npos) return 2;
  return 4;
}

}  // namespace veltroy
