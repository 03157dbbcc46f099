// The one instance of a class that is made on first use, under a lock: two first callers on two
// threads would otherwise each make one (and one of them leak or be used after its delete).
//
//   namespace { VXLInstance<Server> g_server; }
//   Server* Server::GetInstance() { return g_server.Get([] { return new Server(); }); }
//   void Server::DestroyInstance() { g_server.Destroy(); }
//
// The maker is a lambda in the class's own member, so a private constructor stays private; a
// private destructor befriends std::default_delete<T>, as for a std::unique_ptr owner.
// Destroy deletes outside the lock, so that a destructor may ask for other instances. An instance
// not destroyed is deleted at exit, as a std::unique_ptr would; the holder is constant-initialised,
// so it exists before any static initialiser of another file asks for it.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class VXLInstance {
 public:
  constexpr VXLInstance() = default;
  VXLInstance(const VXLInstance&) = delete;
  VXLInstance& operator=(const VXLInstance&) = delete;
  ~VXLInstance() { std::default_delete<T>()(m_instance); }

  template <class Make>
  T* Get(Make make) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_instance == nullptr) m_instance = make();
    return m_instance;
  }
  // The instance if there is one; never makes it.
  T* Peek() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_instance;
  }
  void Destroy() {
    T* dying = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      dying = m_instance;
      m_instance = nullptr;
    }
    std::default_delete<T>()(dying);
  }

 private:
  std::mutex m_lock;
  T* m_instance = nullptr;
};
