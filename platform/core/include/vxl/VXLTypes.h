// Basic types of the platform layer.
#pragma once

#include <cstdint>

// The wide text unit of the whole system: UTF-16, declared here once.
typedef char16_t VXLChar;

// Opaque handles of the C interface. Null means none; VXL_INVALID_HANDLE means that creation
// failed (or, for files, that there is no file).
typedef void* VXLHandle;
typedef VXLHandle VXLMutexHandle;
typedef VXLHandle VXLFileHandle;
#define VXL_INVALID_HANDLE (reinterpret_cast<VXLHandle>(static_cast<intptr_t>(-1)))

// Base class of nearly every class of the server core: never copied, deleted through the base.
class VXLUncopyable {
 public:
  VXLUncopyable() = default;
  virtual ~VXLUncopyable() = default;
  VXLUncopyable(const VXLUncopyable&) = delete;
  VXLUncopyable& operator=(const VXLUncopyable&) = delete;
};

struct VXLDateTime {
  int32_t year;
  int32_t month;         // 1-12
  int32_t day;           // 1-31
  int32_t hour;          // 0-23
  int32_t minute;        // 0-59
  int32_t second;        // 0-59
  int32_t dayOfWeek;     // 0 Sunday to 6 Saturday
  int32_t milliseconds;  // 0-999
};
