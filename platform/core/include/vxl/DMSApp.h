// The ContentDirectory side's own set of platform services. They behave as the main ones
// (VXLPlatform.h, VXLTimer.h) except where noted: memory without the size cap, files that give
// null on failure and keep a byte-order mark, and a timer service whose callbacks run without
// "VXLGlobalLock" (users that touch stack objects take it themselves).
#pragma once

#include <cstdint>
#include <memory>

#include "vxl/VXLTimer.h"
#include "vxl/VXLTypes.h"

class VXLString;

class DMSAppMem : public VXLUncopyable {
 public:
  static DMSAppMem* GetInstance();
  static void DestroyInstance();
  void* Alloc(int64_t size);  // null only for a size of 0 or less, or no memory
  void Free(void* block);
  void* Set(void* block, int value, int64_t count);
  void* Copy(void* dst, const void* src, int64_t count);
  void* Move(void* dst, const void* src, int64_t count);
};

class DMSAppMutex : public VXLUncopyable {
 public:
  static DMSAppMutex* GetInstance();
  static void DestroyInstance();
  VXLMutexHandle Create(VXLString* name);  // VXL_INVALID_HANDLE when it cannot be created
  int Lock(VXLMutexHandle h);
  int Unlock(VXLMutexHandle h);
  int Close(VXLMutexHandle h);  // 0 for a null handle
};

class DMSAppFileIOClass : public VXLUncopyable {
 public:
  static DMSAppFileIOClass* GetInstance();
  static void DestroyInstance();
  VXLFileHandle Open(const VXLChar* path, int mode);  // null (not -1) on failure
  // Zero-fills count+1 bytes of buffer and reads up to count bytes into it; a byte-order mark
  // is kept.
  int Read(VXLFileHandle h, void* buffer, int count, int* read);
  int64_t GetFileSize(VXLFileHandle h);
  int Seek(VXLFileHandle h, int origin, int64_t offset);
  int Write(VXLFileHandle h, const void* data, int count);
  int Delete(const VXLChar* path);
  int Close(VXLFileHandle h);
};

// The second timer service. Its ring starts at 16 slots and grows rather than lose an expiry;
// its callbacks run without "VXLGlobalLock".
class DMSAppTimer : public VXLTimerServiceFront {
 public:
  static constexpr int kRingSlots = 16;
  static DMSAppTimer* GetInstance();
  static void DestroyInstance();
  static bool Exists();

 private:
  DMSAppTimer();
  ~DMSAppTimer() override;
};

// Entry points through which the ContentDirectory side allocates, locks and prints.
void* DMSAppMemAlloc(int64_t size);
void DMSAppMemFree(void* block);
void DMSAppMemSet(void* block, int value, int64_t count);
void* DMSAppMemCopy(void* dst, const void* src, int64_t count);
void* DMSAppMemMove(void* dst, const void* src, int64_t count);
int DMSAppDebugPrint(const char* format, ...);  // prints nothing; 0
int DMSAppHexDigitValue(VXLChar c);             // 0 for a non-digit
VXLMutexHandle DMSAppCreateMutex(VXLString* name);
int DMSAppLockMutex(VXLMutexHandle h);
int DMSAppUnlockMutex(VXLMutexHandle h);
int DMSAppCloseMutex(VXLMutexHandle h);

// Conversions of this side.
void VXLUrlDecodeInPlaceCds(VXLString* s);  // as VXLUrlDecodeInPlace, buffer kept
// Percent-decodes the UTF-8 form ('%00' and non-hex escapes stay as they are, '+' stays), so
// an escaped UTF-8 sequence becomes one character. New string, or null for null.
VXLString* VXLUrlDecodeUtf8(const VXLString* s);
// A copy with \ / " * : ? > < | and U+FFFD replaced by '_'; a name made only of dots has its
// dots replaced too. Null for null, empty, or 1022 characters or more.
VXLString* VXLMakeSafeFileName(const VXLChar* name);
VXLString* VXLMakeSafeFileName(const VXLString* name);
// Value of exactly the first n narrow hex digits; 0 when any of them is not one.
uint64_t VXLParseHexA(const char* text, int n);
