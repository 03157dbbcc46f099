// Owners of system handles and buffers that release them through a function chosen where the
// handle is obtained.
#pragma once

#include <cstdint>
#include <memory>

namespace qvt {

// Owning base: deleting it releases what it owns.
class CBaseImpl {
 public:
  virtual ~CBaseImpl() = default;
};

// Releases `handle` with `release` exactly once, in the destructor, unless the handle is 0 or
// all ones (the invalid handle); the release function's result is ignored.
template <typename Handle, typename Result>
class CAutoHandleImpl : public CBaseImpl {
 public:
  using ReleaseFn = Result (*)(Handle);
  CAutoHandleImpl(Handle handle, ReleaseFn release) : m_handle(handle), m_release(release) {}
  CAutoHandleImpl(const CAutoHandleImpl&) = delete;
  CAutoHandleImpl& operator=(const CAutoHandleImpl&) = delete;
  ~CAutoHandleImpl() override {
    const auto bits = reinterpret_cast<uintptr_t>(m_handle);
    if (bits != 0 && bits != ~uintptr_t{0} && m_release) static_cast<void>(m_release(m_handle));
  }
  Handle Get() const { return m_handle; }

 private:
  Handle m_handle;
  ReleaseFn m_release;
};

// A raw handle value for its owner's use, plus the object that releases it.
class CAutoHandle {
 public:
  CAutoHandle() = default;
  CAutoHandle(const CAutoHandle&) = delete;
  CAutoHandle& operator=(const CAutoHandle&) = delete;

  // Releases the held handle, then forgets it.
  void Reset() {
    m_owner.reset();
    m_handle = nullptr;
  }
  // Replacing is always Reset first, then the new value with its new owner.
  template <typename Handle, typename Result>
  void Assign(Handle handle, Result (*release)(Handle)) {
    Reset();
    m_handle = reinterpret_cast<void*>(handle);
    m_owner = std::make_unique<CAutoHandleImpl<Handle, Result>>(handle, release);
  }
  void* Get() const { return m_handle; }

 private:
  void* m_handle = nullptr;
  std::unique_ptr<CBaseImpl> m_owner;
};

}  // namespace qvt
