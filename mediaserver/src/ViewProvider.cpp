// The categorised-view provider is created beside the folder provider. Its library is not part
// of this build yet, so nothing is created; once it is, this file calls its GetInstance and
// freeThis, and the observer keeps the pointer it returns.
#include "Internal.h"

namespace brannock {

void* CreateViewProvider() { return nullptr; }

void FreeViewProvider(void*) {}

}  // namespace brannock
