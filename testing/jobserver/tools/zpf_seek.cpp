// Sends one TRXSEEK to a transcoder's seek listener on 127.0.0.1 and prints the answer.
//   zpf_seek PORT POSITION_MS [OUTPUT_PORT]
#include <cstdlib>
#include <iostream>

#include "jobserver/JobServer.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: zpf_seek PORT POSITION_MS [OUTPUT_PORT]\n";
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::cerr << "bad port\n";
    return 2;
  }
  const std::string request =
      vxl::testing::BuildSeekRequest(std::strtoll(argv[2], nullptr, 10), argc == 4 ? std::atoi(argv[3]) : -1);
  const std::string reply = vxl::testing::SendToSeekListener(static_cast<uint16_t>(port), request);
  std::cout << (reply.empty() ? "(no reply)\n" : reply);
  return reply.empty() ? 1 : 0;
}
