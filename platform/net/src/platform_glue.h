// The few platform-core services the network layer stands on, in one place.
#pragma once

#include <memory>

#include "event_select.h"

namespace vxl::net {

void GlobalLock();
void GlobalUnlock();
// The named platform mutex "SOCKETLISTLOCK" as the UPnP set's table lock.
std::unique_ptr<TableLock> MakeSocketListLock();
// A private lock (the streaming table).
std::unique_ptr<TableLock> MakePrivateLock();

}  // namespace vxl::net

namespace vxl::net {

// A one-shot platform timer that runs tick(id, user, 0) under VXLGlobalLock; its id, or -1.
int ArmPlatformTimer(const char* name, int intervalMs, void (*tick)(int, void*, int), void* user);
void CancelPlatformTimer(int id);

}  // namespace vxl::net
