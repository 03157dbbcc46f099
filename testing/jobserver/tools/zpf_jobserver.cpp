// Serves one profile file to the transcoder on 127.0.0.1 and prints each request it gets.
//   zpf_jobserver profile.xml        (prints the port, then the requests; ends after TRXBYE)
#include <fstream>
#include <iostream>
#include <sstream>

#include "jobserver/JobServer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zpf_jobserver PROFILE.xml\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  vxl::testing::JobServer::Script script;
  script.profile = text.str();
  vxl::testing::JobServer server(script);
  std::cout << "listening on 127.0.0.1:" << server.Port() << std::endl;
  size_t shown = 0;
  for (;;) {
    const bool bye = server.WaitFor("TRXBYE", 1, std::chrono::milliseconds(500));
    const auto requests = server.Requests();
    for (; shown < requests.size(); ++shown) std::cout << "---- " << requests[shown].raw << "\n" << std::flush;
    if (bye) return 0;
  }
}
