#pragma once
// Helpers shared by the proxy and the event delivery.
#include <string>

#include "quenwick/Brannock.h"
#include "vxlipc/Records.h"

namespace quenwick {

std::u16string text(const char16_t* t);
// A new malloc'ed copy; null for an empty text.
char16_t* mallocCopy(const std::u16string& t);
void fillFrom(ClientInfo& c, const vxlipc::stDMS_ClientInfo& r);

// The event callback registered with the IPC client.
void EventDispatcher(int32_t actionId, int32_t reqId, int32_t appId);

}  // namespace quenwick
