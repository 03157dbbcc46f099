// The flat platform interface: start and end of the platform layer, memory, named mutexes,
// files, time and random numbers. Results follow the table of each function: the thin
// operating-system wrappers give non-zero for success and 0 for failure.
#pragma once

#include <cstdint>

#include "vxl/VXLTypes.h"

class VXLString;

// ---- start and end ----

// Layers above the core (sockets, network interfaces, client-to-interface mapper) hook their
// singletons in here so that start and end keep one fixed order.
struct VXLPlatformLayerHooks {
  void (*createSocketLayer)();
  void (*createNetworkInterface)();
  void (*createClientMapper)();
  void (*destroySocketLayer)();
  void (*destroyNetworkInterface)();
  void (*destroyClientMapper)();
  // The mapper's own text of the local interface address that reaches the client, or null.
  VXLString* (*getInterfaceForClient)(VXLString* clientAddress);
};
// Stores a copy of the hooks (null entries are skipped); null clears them.
void VXLPlatformSetLayerHooks(const VXLPlatformLayerHooks* hooks);

// Creates timer service, VXLTime, VXLFile, VXLMutex, VXLMem, socket layer, network interfaces,
// client mapper, in that order, then sets the debug level. Always 0.
int VXLPlatformInitialize(int reserved, int debugLevel);
// Destroys socket layer, network interfaces, client mapper, timer service, VXLTime, VXLFile,
// VXLMutex, VXLMem, in that order. Always 0.
int VXLPlatformTerminate();

// ---- memory ----

constexpr int VXL_MEM_MAX_ALLOC = 0x180000;  // 1,572,864 bytes

void* VXLMemAllocMA(int size);  // null for 0, above VXL_MEM_MAX_ALLOC, or no memory
void VXLMemFree(void* block);
void* VXLMemSet(void* block, int value, int count);
void* VXLMemCpy(void* dst, const void* src, int count);
void* VXLMemMove(void* dst, const void* src, int count);

// ---- named recursive mutexes ----

VXLMutexHandle VXLCreateMutex(VXLString* name);  // VXL_INVALID_HANDLE when it cannot be created
int VXLLockMutex(VXLMutexHandle h);              // 1 acquired, 0 null handle or failed wait
int VXLUnlockMutex(VXLMutexHandle h);            // 0 null handle or not the owner
int VXLDestroyMutex(VXLMutexHandle h);           // 0 null handle

// ---- files ----

// Modes: 0 read existing; 1 read+write existing, truncated; 3 write existing;
// 4 write, created when missing; 6 read+write, created when missing. Others fail.
VXLFileHandle VXLOpenFile(const VXLChar* path, int mode);  // VXL_INVALID_HANDLE on failure
int VXLCloseFile(VXLFileHandle h);
// buffer holds at least count+1 bytes; the data is always followed by a zero byte.
// A UTF-8 byte-order mark is dropped when the read starts at offset 0.
int VXLReadFile(VXLFileHandle h, void* buffer, int count, int* delivered);
// Reads count bytes of UTF-8 into buffer (at least count characters); *delivered is the
// number of characters written.
int VXLReadFileToWide(VXLFileHandle h, VXLChar* buffer, int count, int* delivered);
int VXLWriteFile(VXLFileHandle h, const void* data, int count);
int VXLWriteFileFromWide(VXLFileHandle h, const VXLChar* text, int count);
int VXLSeekFile(VXLFileHandle h, int origin, int64_t offset);  // origin 0 start, 1 current, 2 end
int64_t VXLGetFileSize(VXLFileHandle h);
int64_t VXLGetFileSizeByName(const VXLChar* path);  // -1 when missing
int VXLDeleteFile(const VXLChar* path);
int VXLGetFileError();  // the calling thread's last error (errno) of a file function

// ---- time and random numbers ----

int VXLRand();  // 0..32767
void VXLSeedRandom(unsigned int seed);
uint64_t VXLGetSystemTimeAsFileTime();      // 100 ns units since 1601-01-01 UTC, whole milliseconds
int VXLGetCurrentSecondMillis(int out[2]);  // local second and millisecond; 0 for null
int VXLGetCurrentDate(VXLDateTime* out);    // UTC; always 1

// ---- processors ----

// The processors the calling thread may run on (its affinity: taskset, a container's cpuset), at
// least 1. std::thread::hardware_concurrency counts every core of the machine.
int VXLUsableCores();

// ---- interface address ----

// Local IPv4 address text (new block, free with VXLMemFree) of the interface that reaches the
// device; null on failure. Needs the client mapper hook.
VXLChar* VXLUtilGetInterfaceIPAddress(const VXLChar* deviceAddress);

// ---- service singletons (stateless; the C functions above stand on them) ----

class VXLMem : public VXLUncopyable {
 public:
  static VXLMem* GetInstance();
  static void DestroyInstance();
  static bool Exists();
};
class VXLMutex : public VXLUncopyable {
 public:
  static VXLMutex* GetInstance();
  static void DestroyInstance();
  static bool Exists();
};
class VXLFile : public VXLUncopyable {
 public:
  static VXLFile* GetInstance();
  static void DestroyInstance();
  static bool Exists();
};
class VXLTime : public VXLUncopyable {
 public:
  static VXLTime* GetInstance();
  static void DestroyInstance();
  static bool Exists();
};
