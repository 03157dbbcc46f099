// The instance pointer of a service singleton: created on first use, cleared by its destroy
// operation, guarded so that a start and an end on different threads do not race.
#pragma once

#include <mutex>

namespace vxl {

template <class T>
class SingletonSlot {
 public:
  template <class Make>
  T* Get(Make make) {
    std::lock_guard<std::mutex> g(mu_);
    if (!p_) p_ = make();
    return p_;
  }
  // Clears the slot and hands the instance to the caller, who deletes it outside the lock.
  T* Release() {
    std::lock_guard<std::mutex> g(mu_);
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  bool Exists() {
    std::lock_guard<std::mutex> g(mu_);
    return p_ != nullptr;
  }

 private:
  std::mutex mu_;
  T* p_ = nullptr;
};

}  // namespace vxl
