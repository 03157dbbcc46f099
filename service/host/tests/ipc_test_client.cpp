// Test-only client run as another user: connects to the data port, says hello and asks for the
// server state. Exit 0 when answered, 10 when the host closed the connection, 1 on other errors.
#include <cstdio>
#include <cstdlib>

#include "ScriptedClient.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const int fd = wystemar_test::connectLoopback(static_cast<uint16_t>(std::atoi(argv[1])));
  if (fd < 0) return 1;
  const int32_t pid = static_cast<int32_t>(::getpid());
  auto payload = vxlipc::writeRecord(vxlipc::stDMS_Response{0});
  wystemar_test::sendAll(fd, vxlipc::composeFrame(pid, 501, 1, ""));
  wystemar_test::sendAll(fd, vxlipc::composeFrame(pid, vxlipc::ORBELUNE_IPC_DMS_GET_DMS_STATE, 0, *payload));
  wystemar_test::FrameSource source;
  auto m = wystemar_test::readFrame(fd, source);
  std::printf("%s\n", m ? "answered" : "closed");
  return m ? 0 : 10;
}
