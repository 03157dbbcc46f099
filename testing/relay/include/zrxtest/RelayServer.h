// A stand-in for the relay server of the remote-access tests: it reads each connection's bind
// request, pairs two connections whose ids mirror each other and whose tokens agree, answers
// both binds and then copies bytes between them until both ends have closed. A script makes it
// refuse with a code of its choice or go silent.
//
// Serve runs in the calling process until it is killed: start it in a namespace's child
// (Netns::Start, or StartRelayServer) before the test makes threads.
#pragma once

#include <cstdint>
#include <string>

#include "vxl/testing/netns.h"

namespace zrxtest {

struct RelayScript {
  std::string ip;  // address to listen on (TCP)
  uint16_t port = 3480;
  uint32_t refuseCode = 0;    // when not 0: every bind is answered with this code and closed
  bool silent = false;        // read bind requests, answer nothing
  bool answerNotify = false;  // answer with a P2P notify instead of a bind response
};

// Listens, writes one byte to readyFd (when >= 0) once it does, then serves. Returns only when
// listening fails (1).
int ServeRelay(const RelayScript& script, int readyFd);

// ServeRelay in a child of ns; returns once it listens (false when it did not within 20 s, a
// failure guard only).
bool StartRelayServer(vxl::testing::Netns& ns, const RelayScript& script);

}  // namespace zrxtest
