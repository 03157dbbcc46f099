#include "com/classes.h"
#include "dshow/graph.h"
#include "dshow/sample.h"

void DShowRegisterClasses() {
  CoRegisterClassFactory(CLSID_MemoryAllocator, &CMemAllocator::CreateInstance, u"Memory allocator");
}
