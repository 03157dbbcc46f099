// What the socket wrappers know about a socket before (or apart from) its registration: a
// connect still in flight, and whether it ever had a peer. A socket reset by its peer before
// it was registered has no peer name any more, yet its close must still be reported.
#pragma once

namespace vxl::net {

void FactsConnectStarted(int fd);
bool FactsConnectPending(int fd);
// The connect ended (either way); *hadPeer becomes true when it succeeded.
void FactsConnectEnded(int fd, bool succeeded);
void FactsHadPeer(int fd);
bool FactsEverHadPeer(int fd);
// The socket is being closed: everything known about the number is dropped.
void FactsForget(int fd);

}  // namespace vxl::net
