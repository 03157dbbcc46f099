// A stand-in for the firewall and upload check server (TurnCheck over enciphered frames), for the
// NAT lab. It answers a TurnCheck request with the byte count and its own address, runs the
// byte test, and decides the firewall flag by connecting back to the address it was asked to
// test. Scripts make it redirect, ask for repeats, ask for an absurd size, or go silent.
//
// Serve runs in the calling process until it is killed: start it in a namespace's child
// (Netns::Start) before the test makes threads. It serves one connection at a time.
#pragma once

#include <cstdint>
#include <string>

#include "vxl/testing/netns.h"

namespace zrxtest {

struct CheckServerScript {
  std::string ip;             // address to listen on (TCP)
  uint16_t port = 3478;       // the STUN port doubles as the check port
  uint32_t byteCount = 4096;  // test bytes asked for
  std::string redirectIp;     // when set, TurnCheck answers name this server instead
  uint16_t redirectPort = 0;
  int repeats = 0;           // byte answers with the repeat flag before the real one
  bool silent = false;       // read requests, answer nothing
  int connectBackMs = 3000;  // bound of the connect back
  uint32_t uploadSpeed = 0;  // reported speed; 0: measured
};

// Listens, writes one byte to readyFd (when >= 0) once it accepts, then serves. Returns only
// when listening fails (1).
int ServeCheck(const CheckServerScript& script, int readyFd);

// ServeCheck in a child of ns; returns once it listens (false when it did not within 20 s, a
// failure guard only).
bool StartCheckServer(vxl::testing::Netns& ns, const CheckServerScript& script);

// True when a TCP connection to ip:port opened within timeoutMs.
bool ConnectsBack(const std::string& ip, uint16_t port, int timeoutMs);

}  // namespace zrxtest
