/*
 * Ties three class ids to the CreateInstance functions that build them, so it must run before
 * those classes are requested by id.
 */
#include "clock.h"
#include "com/classes.h"
#include "dshow/graph.h"
#include "dshow/sample.h"
#include "graph.h"

void DShowRegisterClasses() {
  CoRegisterClassFactory(CLSID_MemoryAllocator, &CMemAllocator::CreateInstance, u"Memory allocator");
  CoRegisterClassFactory(CLSID_FilterGraph, &CFilterGraph::CreateInstance, u"Filter graph");
  CoRegisterClassFactory(CLSID_SystemClock, &CSystemClock::CreateInstance, u"System clock");
}
