// A process-local table of kernel-like objects found by name. An object lives while a handle
// refers to it; its name is forgotten with the last handle, as on Win32.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace compat {

template <class T>
class NamedRegistry {
 public:
  // The object of that name, made by make() when there is none. Unnamed objects are never shared.
  template <class Make>
  std::shared_ptr<T> OpenOrCreate(const std::string& name, Make make) {
    if (name.empty()) return make();
    std::lock_guard<std::mutex> g(mu_);
    auto it = table_.find(name);
    if (it != table_.end()) {
      if (auto obj = it->second.lock()) return obj;
    }
    std::shared_ptr<T> obj = make();
    table_[name] = obj;
    return obj;
  }

  // Drops one reference; the name goes when nothing refers to the object any more.
  void Release(const std::string& name, std::shared_ptr<T>& ref) {
    std::lock_guard<std::mutex> g(mu_);
    ref.reset();
    if (name.empty()) return;
    auto it = table_.find(name);
    if (it != table_.end() && it->second.expired()) table_.erase(it);
  }

  bool Exists(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = table_.find(name);
    return it != table_.end() && !it->second.expired();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<T>> table_;
};

}  // namespace compat
