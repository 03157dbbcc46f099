/*
 * Provides an event built on a mutex and a condition variable, and debug logging to stderr
 * filtered by a level for each of 16 category bits.
 */
#include "dshow/sync.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void CAMEvent::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = true;
  if (m_manual) {
    m_cond.notify_all();
  } else {
    m_cond.notify_one();
  }
}

void CAMEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

BOOL CAMEvent::Wait(DWORD dwTimeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto ready = [this] { return m_set; };
  if (dwTimeout == INFINITE) {
    m_cond.wait(lock, ready);
  } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
    return FALSE;
  }
  // An auto-reset event lets one waiter through per Set, so the flag is taken back while the lock
  // is still held.
  if (!m_manual) m_set = false;
  return TRUE;
}

namespace {
std::atomic<DWORD> g_levels[16];
std::atomic<bool> g_levelsRead{false};

void ReadEnvLevel() {
  if (g_levelsRead.exchange(true)) return;
  if (const char* env = std::getenv("VXL_DSHOW_DEBUG")) {
    DWORD level = static_cast<DWORD>(std::strtoul(env, nullptr, 10));
    for (auto& l : g_levels) l.store(level);
  }
}
}  // namespace

void DbgSetModuleLevel(DWORD categories, DWORD level) {
  // Reading the environment first keeps a later first log call from overwriting the level set
  // here.
  ReadEnvLevel();
  for (int i = 0; i < 16; ++i) {
    if (categories & (1u << i)) g_levels[i].store(level);
  }
}

void DbgLogInfo(DWORD category, DWORD level, const char* format, ...) {
  ReadEnvLevel();
  bool on = false;
  for (int i = 0; i < 16; ++i) {
    // Level 0 turns a category off; at level 2, messages of level 1 and 2 pass and 3 does not.
    if ((category & (1u << i)) && level <= g_levels[i].load() && g_levels[i].load() != 0) on = true;
  }
  if (!on) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
