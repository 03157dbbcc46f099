// A user-space UDP impairment relay for the reliable-UDP tests (this machine's kernel has no
// netem): datagrams between one peer and a target pass through it and are lost, duplicated,
// delayed or reordered as a seeded plan decides, so a failing run can be replayed exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "vxl/testing/udp_segment.h"  // SendSegmented, for peers that send runs through the relay

namespace vxl::testing {

struct ImpairSpec {
  uint32_t seed = 1;
  int lossPercent = 0;
  int duplicatePercent = 0;
  int delayMs = 0;         // every datagram waits this long ...
  int jitterMs = 0;        // ... plus 0 to jitterMs
  int reorderPercent = 0;  // held back until the next datagram has passed
};

// The plan's decision for one datagram.
struct ImpairStep {
  bool drop = false;
  int copies = 1;
  int delayMs = 0;
  bool holdBack = false;
};

// Decisions in datagram order; the same spec gives the same sequence.
class ImpairPlan {
 public:
  explicit ImpairPlan(const ImpairSpec& spec) : spec_(spec), rng_(spec.seed) {}
  ImpairStep Next();

 private:
  bool Chance(int percent);
  ImpairSpec spec_;
  std::mt19937 rng_;
};

// Relays between the first peer that sends to listenIp:listenPort and target; each direction
// follows its own plan (the second seeded with seed + 1). Writes a byte to readyFd (when >= 0)
// once bound; runs until killed (start it with Netns::Start). Returns 1 when binding fails.
int RunUdpImpairRelay(const ImpairSpec& spec, const std::string& listenIp, uint16_t listenPort,
                      const std::string& targetIp, uint16_t targetPort, int readyFd);

}  // namespace vxl::testing
