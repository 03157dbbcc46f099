// Which clients may fetch or upload media: the PC itself, clients the access list allows, and
// clients the registered access observer lets in.
#pragma once

#include <string>

namespace dmstransfer {

bool ClientAllowed(const std::string& peerAddress);

}  // namespace dmstransfer
