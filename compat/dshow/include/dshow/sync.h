// Locks, events and the debug log of the filter base classes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "com/types.h"

#define TEXT(s) s
#define NAME(s) s

// A recursive lock, as filter code takes the filter lock again from within its own calls.
class CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  // For condition waits on this lock.
  std::recursive_mutex& Native() { return m_mutex; }
  // Lockable, so that std::unique_lock and condition_variable_any take it.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* m_pLock;
};

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// A manual- or auto-reset event. Its handle (the object's address) is what a reference clock's
// AdviseTime takes as HEVENT.
class CAMEvent {
 public:
  explicit CAMEvent(BOOL fManualReset = FALSE) : m_manual(fManualReset != FALSE) {}
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  void Set();
  void Reset();
  // TRUE when signalled within the time (an auto-reset event is then reset).
  BOOL Wait(DWORD dwTimeout = INFINITE);
  BOOL Check() { return Wait(0); }
  operator HANDLE() { return this; }  // NOLINT
  DWORD_PTR Handle() { return reinterpret_cast<DWORD_PTR>(this); }
  static CAMEvent* FromHandle(DWORD_PTR h) { return reinterpret_cast<CAMEvent*>(h); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_manual;
  bool m_set = false;
};

// Debug log categories and the log call: DbgLog((LOG_TRACE, 15, TEXT("->: %s"), name)).
constexpr DWORD LOG_TIMING = 0x01;
constexpr DWORD LOG_TRACE = 0x02;
constexpr DWORD LOG_MEMORY = 0x04;
constexpr DWORD LOG_LOCKING = 0x08;
constexpr DWORD LOG_ERROR = 0x10;
constexpr DWORD LOG_CUSTOM1 = 0x20;
constexpr DWORD LOG_CUSTOM2 = 0x40;
constexpr DWORD LOG_CUSTOM3 = 0x80;
constexpr DWORD LOG_CUSTOM4 = 0x100;
constexpr DWORD LOG_CUSTOM5 = 0x200;

// Writes the line to standard error when its level is at most the level set for its category
// (by DbgSetModuleLevel or VXL_DSHOW_DEBUG=<level> for all categories); nothing by default.
void DbgLogInfo(DWORD category, DWORD level, const char* format, ...);
void DbgSetModuleLevel(DWORD categories, DWORD level);
#define DbgLog(args) DbgLogInfo args
