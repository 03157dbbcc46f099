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
// The socket's type and that it is non-blocking, as seen when it was registered or accepted (the
// wrappers never make a socket blocking again): saves asking the system on every accept and
// registration. False when not known.
void FactsNonBlocking(int fd, int type);
bool FactsKnownNonBlocking(int fd, int* type);
// The socket is being closed: everything known about the number is dropped.
void FactsForget(int fd);

}  // namespace vxl::net
