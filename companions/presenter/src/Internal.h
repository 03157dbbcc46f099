// Helpers shared by the operation files of the presenter.
#pragma once

#include <mutex>

#include "Store.h"
#include "Text.h"

namespace veltroy {

// Takes the store lock and first settles what inserts left pending (the container row update, the
// cached parent), so that every operation reads current child counts. The calls a scan makes per file, which read no
// child counts, keep it pending (KeepPending).
class Lock {
 public:
  enum Mode { Flush, KeepPending };
  explicit Lock(VeltroyStore& s, Mode m = Flush) : s_(s) {
    s_.mu.lock();
    if (m == Flush) s_.settle();
  }
  ~Lock() { s_.mu.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  VeltroyStore& s_;
};

// One write operation: a savepoint that is released on success and rolled back otherwise, so
// that an operation is atomic inside or outside the caller's write transaction.
class WriteScope {
 public:
  explicit WriteScope(VeltroyStore& s) : s_(s) { ok_ = s_.q("SAVEPOINT op").exec(); }
  ~WriteScope() {
    if (!ok_) return;
    if (!done_) s_.q("ROLLBACK TO op").exec();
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

// QLMMEDIATYPE of a upnp:class.
inline int mediaOfClass(const std::string& c, int kind) {
  if (kind == 0) return 5;
  if (c.find("imageItem") != std::string::npos) return 0;
  if (c.find("videoItem") != std::string::npos) return 1;
  if (c.find("audioItem") != std::string::npos) return 2;
  return 4;
}

}  // namespace veltroy
