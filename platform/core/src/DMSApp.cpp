/*
 * Gives the ContentDirectory side its own set of memory, mutex, file and timer operations, plus a
 * few text conversions. The free functions fetch a stateless singleton and forward to it; that
 * object calls the C heap or the matching VXL platform function. The timer is the exception: it
 * holds state, lives in a slot, can be destroyed, and shares its logic with the main timer through
 * VXLTimerServiceFront. The conversions at the end build on those of VXLConversion and hand back
 * new objects that the caller deletes.
 */
#include "vxl/DMSApp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "file_internal.h"
#include "singleton.h"
#include "timer_service.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

namespace vxl {
int UrlDecodeBuffer(VXLString* s);  // VXLConversion.cpp
}

// ---------- stateless singletons ----------

#define DMS_STATELESS_SINGLETON(Class) \
  Class* Class::GetInstance() {        \
    static Class instance;             \
    return &instance;                  \
  }                                    \
  void Class::DestroyInstance() {}

// Each object is a function-local static: made on the first call, thread-safe by the language,
// alive until exit. DestroyInstance is empty, so pointers from GetInstance stay valid after it.
DMS_STATELESS_SINGLETON(DMSAppMem)
DMS_STATELESS_SINGLETON(DMSAppMutex)
DMS_STATELESS_SINGLETON(DMSAppFileIOClass)

void* DMSAppMem::Alloc(int64_t size) { return size <= 0 ? nullptr : malloc(static_cast<size_t>(size)); }
// Pairs with the malloc in Alloc, which does not apply the VXL_MEM_MAX_ALLOC limit.
void DMSAppMem::Free(void* block) { free(block); }
void* DMSAppMem::Set(void* block, int value, int64_t count) {
  if (!block) return nullptr;
  // A negative count must not reach the cast, where it would become a huge size_t; zero or less
  // leaves the block as it is.
  if (count > 0) memset(block, value, static_cast<size_t>(count));
  return block;
}
// The two ranges must not overlap, since this is memcpy; use Move when they may.
void* DMSAppMem::Copy(void* dst, const void* src, int64_t count) {
  if (!dst || !src) return nullptr;
  if (count > 0) memcpy(dst, src, static_cast<size_t>(count));
  return dst;
}
void* DMSAppMem::Move(void* dst, const void* src, int64_t count) {
  if (!dst || !src) return nullptr;
  if (count > 0) memmove(dst, src, static_cast<size_t>(count));
  return dst;
}

// Failure comes back as VXL_INVALID_HANDLE, as from VXLCreateMutex, not as null the way Open
// reports it.
VXLMutexHandle DMSAppMutex::Create(VXLString* name) { return VXLCreateMutex(name); }
int DMSAppMutex::Lock(VXLMutexHandle h) { return VXLLockMutex(h); }
int DMSAppMutex::Unlock(VXLMutexHandle h) { return VXLUnlockMutex(h); }
int DMSAppMutex::Close(VXLMutexHandle h) { return VXLDestroyMutex(h); }

VXLFileHandle DMSAppFileIOClass::Open(const VXLChar* path, int mode) {
  VXLFileHandle h = VXLOpenFile(path, mode);
  // Callers on this side test for null, so the platform's failure value of -1 is mapped to it.
  return h == VXL_INVALID_HANDLE ? nullptr : h;
}
int DMSAppFileIOClass::Read(VXLFileHandle h, void* buffer, int count, int* read) {
  // Does not go through VXLReadFile, so do not count on that function's zero byte after the data
  // or its dropping of a byte-order mark.
  return vxl::ReadFileRaw(h, buffer, count, read);
}
int64_t DMSAppFileIOClass::GetFileSize(VXLFileHandle h) { return VXLGetFileSize(h); }
int DMSAppFileIOClass::Seek(VXLFileHandle h, int origin, int64_t offset) { return VXLSeekFile(h, origin, offset); }
int DMSAppFileIOClass::Write(VXLFileHandle h, const void* data, int count) { return VXLWriteFile(h, data, count); }
int DMSAppFileIOClass::Delete(const VXLChar* path) { return VXLDeleteFile(path); }
int DMSAppFileIOClass::Close(VXLFileHandle h) { return VXLCloseFile(h); }

// ---------- entry points ----------

void* DMSAppMemAlloc(int64_t size) { return DMSAppMem::GetInstance()->Alloc(size); }
void DMSAppMemFree(void* block) { DMSAppMem::GetInstance()->Free(block); }
void DMSAppMemSet(void* block, int value, int64_t count) { DMSAppMem::GetInstance()->Set(block, value, count); }
void* DMSAppMemCopy(void* dst, const void* src, int64_t count) {
  return DMSAppMem::GetInstance()->Copy(dst, src, count);
}
void* DMSAppMemMove(void* dst, const void* src, int64_t count) {
  return DMSAppMem::GetInstance()->Move(dst, src, count);
}
int DMSAppDebugPrint(const char* /*format*/, ...) { return 0; }
int DMSAppHexDigitValue(VXLChar c) { return VXLHexDigitValueOrZero(c); }
VXLMutexHandle DMSAppCreateMutex(VXLString* name) { return DMSAppMutex::GetInstance()->Create(name); }
int DMSAppLockMutex(VXLMutexHandle h) { return DMSAppMutex::GetInstance()->Lock(h); }
int DMSAppUnlockMutex(VXLMutexHandle h) { return DMSAppMutex::GetInstance()->Unlock(h); }
int DMSAppCloseMutex(VXLMutexHandle h) { return DMSAppMutex::GetInstance()->Close(h); }

// ---------- timer ----------

namespace {
vxl::SingletonSlot<DMSAppTimer> g_cdsTimer;

// The values are positional and must keep the field order of vxl::TimerServiceConfig.
const vxl::TimerServiceConfig kCdsTimer = {
    DMSAppTimer::kRingSlots, true, "DMSAppMutex", "DMSWriteEvent1", false, false, false,
};
}  // namespace

DMSAppTimer::DMSAppTimer() : VXLTimerServiceFront(kCdsTimer) {}

DMSAppTimer::~DMSAppTimer() { DMSAppDebugPrint("[Timer] Timer Event windows will be closed."); }

DMSAppTimer* DMSAppTimer::GetInstance() {
  return g_cdsTimer.Get([] { return new DMSAppTimer(); });
}
// The pointer leaves the slot before the destructor runs.
void DMSAppTimer::DestroyInstance() { delete g_cdsTimer.Release(); }
bool DMSAppTimer::Exists() { return g_cdsTimer.Exists(); }

// ---------- conversions ----------

void VXLUrlDecodeInPlaceCds(VXLString* s) {
  if (!s || !s->GetBuffer()) return;
  s->Truncate(vxl::UrlDecodeBuffer(s));
}

// All n characters must be hex digits, otherwise the result is 0, so a bad text and "00" look the
// same to the caller. "2F" gives 2, then 2 * 16 + 15 = 47; "4G" gives 0. Beyond 16 digits the
// leading ones are shifted out.
uint64_t VXLParseHexA(const char* text, int n) {
  if (!text || n <= 0) return 0;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    int d = VXLHexDigitValue(static_cast<unsigned char>(text[i]));
    if (d < 0 || text[i] == 0) return 0;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// Decodes on UTF-8 bytes, so that escapes of one character join up: "%C3%A9" becomes the bytes C3
// A9 and then a single character. A '+' is kept, and an escape that is malformed or "%00" is
// copied as it stands.
VXLString* VXLUrlDecodeUtf8(const VXLString* s) {
  if (!s || !s->GetBuffer()) return nullptr;
  char* u8 = VXLWideToUtf8(s->GetBuffer());
  if (!u8) return nullptr;
  const size_t len = strlen(u8);
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    // Both digits must be inside the text; VXLParseHexA stops at the terminator anyway.
    uint64_t v = (u8[i] == '%' && i + 2 < len) ? VXLParseHexA(u8 + i + 1, 2) : 0;
    if (v != 0) {
      out += static_cast<char>(v);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += u8[i];
    }
  }
  VXLMemFree(u8);
  return VXLUtf8ToString(out.c_str());
}

// Replaces characters one for one, so the length never changes: "a:b?.mp3" becomes "a_b_.mp3".
// Null, empty and overlong names give null.
VXLString* VXLMakeSafeFileName(const VXLChar* name) {
  if (!name || !*name) return nullptr;
  const int len = VXLStrLenW(name);
  if (len >= 1022) return nullptr;  // the work buffer holds 1024 characters
  std::u16string out(name, static_cast<size_t>(len));
  bool onlyDots = true;
  for (char16_t& c : out) {
    switch (c) {
      case u'\\':
      case u'/':
      case u'"':
      case u'*':
      case u':':
      case u'?':
      case u'>':
      case u'<':
      case u'|':
      case 0xFFFD:
        c = u'_';
        break;
      default:
        break;
    }
    // Tested after the replacement, so a replaced character counts as a non-dot.
    if (c != u'.') onlyDots = false;
  }
  // "." and ".." would name a folder, not a new file in it.
  if (onlyDots) {
    for (char16_t& c : out) c = u'_';
  }
  return new VXLString(out.c_str());
}

VXLString* VXLMakeSafeFileName(const VXLString* name) {
  return name ? VXLMakeSafeFileName(name->GetBuffer()) : nullptr;
}
