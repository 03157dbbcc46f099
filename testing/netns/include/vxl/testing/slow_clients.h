// Misbehaving HTTP clients for tests of a server under attack: slow-loris connections that send
// a request head one byte at a time, silent ones that send nothing, and stalled readers that ask
// for a file and never read.
// Meant to run inside a namespace of a NetTopology (Netns::Start), until it is killed.
#pragma once

#include <chrono>
#include <string>

namespace vxl::testing {

struct SlowClients {
  std::string address;  // dotted IPv4 address of the server
  int port = 0;
  int slowLoris = 0;  // connections that send one byte of a head per interval, reconnecting when closed
  int stalled = 0;    // connections that send "GET <stalledPath>" and then read nothing
  std::string stalledPath = "/";
  int silent = 0;  // connections that send nothing at all, reconnecting when closed
  // Created once every connection has been opened for the first time (when not empty).
  std::string readyPath;
  std::chrono::milliseconds interval{100};
};

// Runs the clients; returns only when no connection could be made at all (1).
int RunSlowClients(const SlowClients& clients);

}  // namespace vxl::testing
