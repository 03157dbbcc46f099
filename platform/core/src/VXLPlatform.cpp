/*
 * Wraps the operating system's memory, mutex, file, time and random calls behind one C-style
 * interface, and starts and ends the platform. Start and end run optional hooks for the socket,
 * network interface and client mapper layers; the hooks are stored under a lock and copied out
 * before use. File calls pass around a handle to a FileObj and leave the cause of a failed system
 * call in a per-thread error value, which VXLGetFileError returns. Text goes in and out as UTF-16
 * and is converted to UTF-8 for paths, mutex names and file contents.
 */
#include "vxl/VXLPlatform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "compat/sync.h"
#include "file_internal.h"
#include "vxl/text/Utf.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLString.h"
#include "vxl/VXLTimer.h"

// ---------- service singletons ----------
// The four services hold no state; an instance only marks that the service was started, so
// a call after the platform's end simply starts it again.

#define VXL_STATELESS_SINGLETON(Class)                            \
  static std::atomic<bool> g_exists##Class{false};                \
  Class* Class::GetInstance() {                                   \
    static Class instance;                                        \
    g_exists##Class.store(true);                                  \
    return &instance;                                             \
  }                                                               \
  void Class::DestroyInstance() { g_exists##Class.store(false); } \
  bool Class::Exists() { return g_exists##Class.load(); }

// Each instance is a function-local static, so DestroyInstance only clears the flag and pointers
// from GetInstance stay valid until the process exits.
VXL_STATELESS_SINGLETON(VXLMem)
VXL_STATELESS_SINGLETON(VXLMutex)
VXL_STATELESS_SINGLETON(VXLFile)
VXL_STATELESS_SINGLETON(VXLTime)

// ---------- start and end ----------

static std::mutex g_hooksLock;
static VXLPlatformLayerHooks g_hooks{};

// Null resets every hook to empty. A change reaches the next start, end or address lookup, because
// a call already running works on its own copy.
void VXLPlatformSetLayerHooks(const VXLPlatformLayerHooks* hooks) {
  std::lock_guard<std::mutex> g(g_hooksLock);
  g_hooks = hooks ? *hooks : VXLPlatformLayerHooks{};
}

// Returns a copy so that hooks run with the lock released. Calling one under the lock would
// deadlock if it set the hooks itself, as std::mutex is not recursive.
static VXLPlatformLayerHooks Hooks() {
  std::lock_guard<std::mutex> g(g_hooksLock);
  return g_hooks;
}

static void Call(void (*fn)()) {
  if (fn) fn();
}

// The services are marked as started before the hooks run, so a layer's create function can
// already use them. The debug level is set last, so the hooks still run under the previous one.
int VXLPlatformInitialize(int /*reserved*/, int debugLevel) {
  VXLPlatformLayerHooks h = Hooks();
  VXLTimer::GetInstance();
  VXLTime::GetInstance();
  VXLFile::GetInstance();
  VXLMutex::GetInstance();
  VXLMem::GetInstance();
  Call(h.createSocketLayer);
  Call(h.createNetworkInterface);
  Call(h.createClientMapper);
  VXLSetDebugLevel(debugLevel);
  return 0;
}

// The layers end before the services, so their destroy functions can still use timers, files and
// mutexes. Among themselves they end in the order they were created, not in reverse.
int VXLPlatformTerminate() {
  VXLPlatformLayerHooks h = Hooks();
  Call(h.destroySocketLayer);
  Call(h.destroyNetworkInterface);
  Call(h.destroyClientMapper);
  VXLTimer::DestroyInstance();
  VXLTime::DestroyInstance();
  VXLFile::DestroyInstance();
  VXLMutex::DestroyInstance();
  VXLMem::DestroyInstance();
  return 0;
}

// ---------- memory ----------

void* VXLMemAllocMA(int size) {
  VXLMem::GetInstance();
  // Sizes are plain ints, so a caller's product that has overflowed to a negative value is refused
  // here instead of turning into a huge size_t.
  if (size <= 0 || size > VXL_MEM_MAX_ALLOC) return nullptr;
  // The block is not cleared: the caller has to set each field it will read, as the list code does
  // for its nodes.
  return malloc(static_cast<size_t>(size));
}

// Pairs with malloc and calloc alike, and a null block is allowed.
void VXLMemFree(void* block) { free(block); }

void* VXLMemSet(void* block, int value, int count) {
  if (!block) return nullptr;
  if (count > 0) memset(block, value, static_cast<size_t>(count));
  return block;
}

// The ranges must not overlap; VXLMemMove is the variant for that. A count of zero or less copies
// nothing and still returns dst.
void* VXLMemCpy(void* dst, const void* src, int count) {
  if (!dst || !src) return nullptr;
  if (count > 0) memcpy(dst, src, static_cast<size_t>(count));
  return dst;
}

void* VXLMemMove(void* dst, const void* src, int count) {
  if (!dst || !src) return nullptr;
  if (count > 0) memmove(dst, src, static_cast<size_t>(count));
  return dst;
}

// ---------- mutexes ----------

static bool NoHandle(VXLHandle h) { return !h || h == VXL_INVALID_HANDLE; }

// A missing name is passed on as an empty string. Failure is reported as VXL_INVALID_HANDLE, not
// null, so callers should compare with that value.
VXLMutexHandle VXLCreateMutex(VXLString* name) {
  VXLMutex::GetInstance();
  std::string n;
  if (name && name->GetBuffer())
    n = vxl::text::Utf16ToUtf8(std::u16string_view(name->GetBuffer(), static_cast<size_t>(name->GetLength())));
  compat::MutexHandle h = compat::CreateMutex(n);
  return h ? static_cast<VXLMutexHandle>(h) : VXL_INVALID_HANDLE;
}

// Returns 1 only when the wait ended with kWaitObject0; every other outcome gives 0, and the
// caller must then not assume it holds the mutex.
int VXLLockMutex(VXLMutexHandle h) {
  if (NoHandle(h)) return 0;
  return compat::LockMutex(static_cast<compat::MutexHandle>(h)) == compat::kWaitObject0 ? 1 : 0;
}

int VXLUnlockMutex(VXLMutexHandle h) {
  if (NoHandle(h)) return 0;
  return compat::UnlockMutex(static_cast<compat::MutexHandle>(h)) ? 1 : 0;
}

int VXLDestroyMutex(VXLMutexHandle h) {
  if (NoHandle(h)) return 0;
  return compat::CloseMutex(static_cast<compat::MutexHandle>(h)) ? 1 : 0;
}

// ---------- files ----------

namespace {
// The descriptor is boxed because 0 is a valid descriptor but would look like a null handle.
struct FileObj {
  int fd;
};
// One value per thread, like errno. Success does not reset it, so it means something only right
// after a call has failed.
thread_local int t_fileError = 0;

// Returns 0 so that a failing path can record its error and return in one statement.
int Fail(int err) {
  t_fileError = err;
  return 0;
}

FileObj* AsFile(VXLFileHandle h) { return NoHandle(h) ? nullptr : static_cast<FileObj*>(h); }

std::string PathUtf8(const VXLChar* path) {
  return vxl::text::Utf16ToUtf8(std::u16string_view(path, static_cast<size_t>(VXLStrLenW(path))));
}

// Reads up to count bytes, retrying short reads, so a piece is only short at the end of file.
bool ReadFully(int fd, char* buf, int count, int* got) {
  // On an error *got is left unset and bytes already read are dropped, though the file offset has
  // moved past them.
  int total = 0;
  while (total < count) {
    ssize_t n = read(fd, buf + total, static_cast<size_t>(count - total));
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      t_fileError = errno;
      return false;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  *got = total;
  return true;
}

// A pipe or other file that cannot seek gives -1 here, so it never counts as being at its start
// and keeps its mark.
bool AtStart(int fd) { return lseek(fd, 0, SEEK_CUR) == 0; }

bool StartsWithBom(const char* p, int n) {
  return n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
         static_cast<unsigned char>(p[2]) == 0xBF;
}
}  // namespace

// Modes 0, 1 and 3 need an existing file; 4 and 6 create a missing one. Only mode 1 empties the
// file, so writing a shorter text with 3, 4 or 6 leaves the old tail in place. Modes not listed
// are refused without an error value.
VXLFileHandle VXLOpenFile(const VXLChar* path, int mode) {
  VXLFile::GetInstance();
  if (!path) return VXL_INVALID_HANDLE;
  int flags;
  switch (mode) {
    case 0:
      flags = O_RDONLY;
      break;
    case 1:
      flags = O_RDWR | O_TRUNC;
      break;
    case 3:
      flags = O_WRONLY;
      break;
    case 4:
      flags = O_WRONLY | O_CREAT;
      break;
    case 6:
      flags = O_RDWR | O_CREAT;
      break;
    default:
      return VXL_INVALID_HANDLE;
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec; the 0666
  // permissions are narrowed by the process's umask.
  int fd = open(PathUtf8(path).c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    t_fileError = errno;
    return VXL_INVALID_HANDLE;
  }
  struct stat st;
  // Opening a directory read-only succeeds on Linux, so it has to be detected afterwards and
  // turned into EISDIR.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    t_fileError = EISDIR;
    return VXL_INVALID_HANDLE;
  }
  return new FileObj{fd};
}

// The handle object is deleted even when close reports an error, so the handle must not be used or
// closed again after either result.
int VXLCloseFile(VXLFileHandle h) {
  FileObj* f = AsFile(h);
  if (!f) return 0;
  int r = close(f->fd);
  delete f;
  return r == 0 ? 1 : Fail(errno);
}

// Reads up to count bytes into *piece; a byte-order mark is the file's, not the data's, and
// is dropped only when the read starts at offset 0. *from is where the data starts.
static bool ReadPiece(FileObj* f, int count, std::string* piece, int* from, int* got) {
  piece->assign(static_cast<size_t>(count) + 1, '\0');
  // The offset has to be checked before the read moves it. For a file holding the mark and "ab", a
  // count of 4 reads mark plus "a" and delivers 1 byte; the next read starts at offset 4 and
  // delivers "b". A first piece may thus be short before the end of file.
  bool atStart = AtStart(f->fd);
  *from = 0;
  if (!ReadFully(f->fd, &(*piece)[0], count, got)) return false;
  if (atStart && StartsWithBom(piece->data(), *got)) {
    *from = 3;
    *got -= 3;
  }
  return true;
}

// The buffer must hold count + 1 bytes, because one more than count is cleared to end the text. At
// the end of file the result is 1 with *delivered 0; a read error gives 0.
int VXLReadFile(VXLFileHandle h, void* buffer, int count, int* delivered) {
  FileObj* f = AsFile(h);
  if (!f || !buffer || !delivered || count < 0) return 0;
  std::string piece;
  int from = 0, got = 0;
  bool ok = ReadPiece(f, count, &piece, &from, &got);
  memset(buffer, 0, static_cast<size_t>(count) + 1);
  if (ok && got > 0) memcpy(buffer, piece.data() + from, static_cast<size_t>(got));
  *delivered = ok ? got : 0;
  return ok ? 1 : 0;
}

// Differs from VXLReadFile in keeping a byte-order mark as data. It needs the same count + 1 bytes
// of buffer.
int vxl::ReadFileRaw(VXLFileHandle h, void* buffer, int count, int* read) {
  FileObj* f = AsFile(h);
  if (!f || !buffer || !read || count < 0) return 0;
  memset(buffer, 0, static_cast<size_t>(count) + 1);
  int got = 0;
  bool ok = ReadFully(f->fd, static_cast<char*>(buffer), count, &got);
  *read = ok ? got : 0;
  return ok ? 1 : 0;
}

// The count serves twice: as the bytes to read and as the buffer's room in characters. UTF-8 never
// needs more UTF-16 units than it has bytes, so the text fits.
int VXLReadFileToWide(VXLFileHandle h, VXLChar* buffer, int count, int* delivered) {
  FileObj* f = AsFile(h);
  if (!f || !buffer || !delivered || count < 0) return 0;
  std::string tmp;
  int from = 0, got = 0;
  if (!ReadPiece(f, count, &tmp, &from, &got)) return 0;
  std::u16string w = vxl::text::Utf8ToUtf16(std::string_view(tmp.data() + from, static_cast<size_t>(got)));
  size_t n = w.size() < static_cast<size_t>(count) ? w.size() : static_cast<size_t>(count);
  memcpy(buffer, w.data(), n * sizeof(VXLChar));
  // A text that fills the buffer gets no terminator: "abcd" read with count 4 leaves four
  // characters and no end, so callers must go by *delivered.
  if (n < static_cast<size_t>(count)) buffer[n] = 0;
  *delivered = static_cast<int>(n);
  return 1;
}

int VXLWriteFile(VXLFileHandle h, const void* data, int count) {
  FileObj* f = AsFile(h);
  if (!f || !data || count <= 0) return 0;
  const char* p = static_cast<const char*>(data);
  int left = count;
  // write may take only part of the data, so the loop continues from where it stopped.
  while (left > 0) {
    ssize_t n = write(f->fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return 1;
}

int VXLWriteFileFromWide(VXLFileHandle h, const VXLChar* text, int count) {
  if (!AsFile(h) || !text || count < 0) return 0;
  std::string u8 = vxl::text::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(count)));
  // VXLWriteFile refuses a count of 0, so an empty text is reported as written here.
  if (u8.empty()) return 1;
  return VXLWriteFile(h, u8.data(), static_cast<int>(u8.size()));
}

int VXLSeekFile(VXLFileHandle h, int origin, int64_t offset) {
  FileObj* f = AsFile(h);
  if (!f) return 0;
  // The -1 marks an unknown origin, which is then rejected before lseek sees it.
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return Fail(EINVAL);
  return lseek(f->fd, static_cast<off_t>(offset), whence) < 0 ? Fail(errno) : 1;
}

// A failure returns 0, just like an empty file. VXLGetFileSizeByName tells them apart by returning
// -1.
int64_t VXLGetFileSize(VXLFileHandle h) {
  FileObj* f = AsFile(h);
  if (!f) return 0;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(errno);
  return static_cast<int64_t>(st.st_size);
}

int64_t VXLGetFileSizeByName(const VXLChar* path) {
  if (!path) return -1;
  struct stat st;
  if (stat(PathUtf8(path).c_str(), &st) != 0) {
    t_fileError = errno;
    return -1;
  }
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

int VXLDeleteFile(const VXLChar* path) {
  if (!path) return 0;
  return unlink(PathUtf8(path).c_str()) == 0 ? 1 : Fail(errno);
}

int VXLGetFileError() { return t_fileError; }

// ---------- processors ----------

int VXLUsableCores() {
  // The affinity mask comes first because a process may be restricted to fewer CPUs than are
  // online.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);  // more CPUs than a cpu_set_t holds
  return online > 0 ? static_cast<int>(online) : 1;
}

// ---------- time and random numbers ----------

// The generator of the Win32 C runtime (rand/srand): one process-wide 32-bit state.
static std::atomic<uint32_t> g_randState{1};

int VXLRand() {
  uint32_t s = g_randState.load(std::memory_order_relaxed);
  uint32_t next;
  // When another thread changed the state in between, the exchange reloads s and the step is
  // computed again, so no two calls consume the same step. From state 1 the next state is 2745024,
  // and its bits 16 to 30 give 41.
  do {
    next = s * 214013u + 2531011u;
  } while (!g_randState.compare_exchange_weak(s, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7FFF);
}

void VXLSeedRandom(unsigned int seed) { g_randState.store(seed, std::memory_order_relaxed); }

// Counts 100-nanosecond units since 1601 but only to the millisecond, so the last four digits are
// zero. The start of 1970 gives 116444736000000000.
uint64_t VXLGetSystemTimeAsFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t kEpochDiff = 11644473600ULL;  // seconds from 1601-01-01 to 1970-01-01
  uint64_t ms =
      (static_cast<uint64_t>(ts.tv_sec) + kEpochDiff) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
  return ms * 10000ULL;
}

// The current wall-clock time split into fields (local or UTC) and its millisecond.
static struct tm NowFields(bool local, int* millis) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm fields;
  time_t t = ts.tv_sec;
  if (local)
    localtime_r(&t, &fields);
  else
    gmtime_r(&t, &fields);
  if (fields.tm_sec > 59) fields.tm_sec = 59;  // a leap second reads as :59
  *millis = static_cast<int>(ts.tv_nsec / 1000000);
  return fields;
}

int VXLGetCurrentSecondMillis(int out[2]) {
  if (!out) return 0;
  // Second and millisecond come from one clock reading, so they belong together even when the
  // second is just changing.
  struct tm local = NowFields(true, &out[1]);
  out[0] = local.tm_sec;
  return 1;
}

int VXLGetCurrentDate(VXLDateTime* out) {
  if (!out) return 1;
  int millis = 0;
  struct tm utc = NowFields(false, &millis);
  // struct tm counts years from 1900 and months from 0, hence the offsets; the weekday stays as it
  // is, with 0 for Sunday.
  out->year = utc.tm_year + 1900;
  out->month = utc.tm_mon + 1;
  out->day = utc.tm_mday;
  out->hour = utc.tm_hour;
  out->minute = utc.tm_min;
  out->second = utc.tm_sec;
  out->dayOfWeek = utc.tm_wday;
  out->milliseconds = millis;
  return 1;
}

// ---------- interface address ----------

VXLChar* VXLUtilGetInterfaceIPAddress(const VXLChar* deviceAddress) {
  if (!deviceAddress) {
    VXLDebugPrint(2, u"[VXLUtilGetInterfaceIPAddress] Invalid device address!!!\n");
    return nullptr;
  }
  VXLPlatformLayerHooks h = Hooks();
  VXLString address(deviceAddress);
  VXLString* found = h.getInterfaceForClient ? h.getInterfaceForClient(&address) : nullptr;
  if (!found) {
    VXLDebugPrint(2, u"[VXLUtilGetInterfaceIPAddress] Interface address is not found!!!\n");
    return nullptr;
  }
  if (!found->GetBuffer() || found->GetLength() == 0) {
    VXLDebugPrint(2, u"[VXLUtilGetInterfaceIPAddress] Invalid interface address!!!\n");
    return nullptr;
  }
  int n = found->GetLength();
  auto* copy = static_cast<VXLChar*>(VXLMemAllocMA((n + 1) * static_cast<int>(sizeof(VXLChar))));
  if (!copy) return nullptr;
  memcpy(copy, found->GetBuffer(), static_cast<size_t>(n) * sizeof(VXLChar));
  copy[n] = 0;
  return copy;
}
