// Named recursive mutexes and manual/auto-reset events in the manner of the Win32 kernel
// objects the server core was designed around.
//
// Names are process-local: two handles opened with one name in one process refer to one
// object. Objects that must be shared between processes use the CrossProcess* variants,
// which sit on a lock file in the private folder (see system.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace compat {

// Wait results, as the Win32 wait functions give them.
constexpr uint32_t kWaitObject0 = 0;  // + index of the signalled object
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

struct MutexObject;
struct EventObject;

// A handle to a recursive mutex. Handles are freed with CloseMutex; the mutex itself lives
// while any handle refers to it. An empty name gives an unnamed mutex.
using MutexHandle = struct MutexHandleRec*;

MutexHandle CreateMutex(const std::string& name);
// kWaitObject0 when acquired, kWaitTimeout, or kWaitFailed for a null handle.
uint32_t LockMutex(MutexHandle h, uint32_t timeoutMs = kInfinite);
// false for a null handle or when the calling thread does not own the mutex.
bool UnlockMutex(MutexHandle h);
bool CloseMutex(MutexHandle h);
// For tests and diagnostics: whether the named mutex exists in this process.
bool NamedMutexExists(const std::string& name);

// Events. A manual-reset event stays signalled until reset; an auto-reset event releases one
// waiter and resets itself.
using EventHandle = struct EventHandleRec*;

EventHandle CreateEvent(const std::string& name, bool manualReset, bool initialState);
bool SetEvent(EventHandle h);
bool ResetEvent(EventHandle h);
bool CloseEvent(EventHandle h);
// kWaitObject0, kWaitTimeout or kWaitFailed.
uint32_t WaitForEvent(EventHandle h, uint32_t timeoutMs);
// waitAll false: kWaitObject0 + index of the first signalled event (lowest index wins).
// waitAll true: kWaitObject0 once all are signalled at the same time; auto-reset ones are reset.
// At most 64 handles, as on Win32.
uint32_t WaitForEvents(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs);

// A lock shared between processes by name: an advisory lock on a file in the private folder.
// Recursive within one process (a process-local recursive mutex guards the file lock).
using CrossProcessMutexHandle = struct CrossProcessMutexRec*;
CrossProcessMutexHandle CreateCrossProcessMutex(const std::string& name);
uint32_t LockCrossProcessMutex(CrossProcessMutexHandle h, uint32_t timeoutMs = kInfinite);
bool UnlockCrossProcessMutex(CrossProcessMutexHandle h);
bool CloseCrossProcessMutex(CrossProcessMutexHandle h);

// A manual-reset event shared between processes by name (for example the host's end event):
// signalled while a flag file exists in the private folder. Waits poll every few milliseconds.
using CrossProcessEventHandle = struct CrossProcessEventRec*;
CrossProcessEventHandle CreateCrossProcessEvent(const std::string& name, bool initialState);
bool SetCrossProcessEvent(CrossProcessEventHandle h);
bool ResetCrossProcessEvent(CrossProcessEventHandle h);
uint32_t WaitForCrossProcessEvent(CrossProcessEventHandle h, uint32_t timeoutMs);
bool CloseCrossProcessEvent(CrossProcessEventHandle h);

}  // namespace compat
