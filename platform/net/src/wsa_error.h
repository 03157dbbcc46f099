// The last socket error of the calling thread, in the WSA codes callers test.
#pragma once

namespace vxl::net {

// errno value -> WSA code (0 stays 0; a value without WSA counterpart is returned unchanged).
int WsaFromErrno(int err);
void SetSocketError(int wsa);
void SetSocketErrorFromErrno();
int GetSocketErrorOfThread();

}  // namespace vxl::net
