// The categorised-view provider is created beside the folder provider; the observer keeps the
// pointer it returns and frees it when the facade goes.
#include <views/Ostvik.h>

#include "Internal.h"

namespace brannock {

void* CreateViewProvider() { return Ostvik::GetInstance(); }

void FreeViewProvider(void* provider) {
  if (provider) static_cast<Ostvik*>(provider)->freeThis();
}

}  // namespace brannock
