// How the periodic monitors of the network layer (socket monitor, interface watch) arm their
// next tick. The default runs on the platform timers; tests put in their own and fire the
// ticks themselves.
#pragma once

class VXLMonitorScheduler {
 public:
  virtual ~VXLMonitorScheduler() = default;
  // Arms one tick after intervalMs that runs tick(id, user, 0) under VXLGlobalLock; returns
  // the timer id, or -1 when nothing could be armed.
  virtual int Arm(const char* name, int intervalMs, void (*tick)(int, void*, int), void* user) = 0;
  virtual void Cancel(int id) = 0;
};

// The platform-timer scheduler ("VXLCreateTimer" + "VXLStartTimer").
VXLMonitorScheduler* VXLPlatformMonitorScheduler();
