// The UDP impairment relay: its plan replays from a seed, and datagrams through the relay are
// lost, doubled and reordered exactly as the plan says.
#include "vxl/testing/udp_impair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "vxl/testing/natlab.h"

namespace {

using vxl::testing::ImpairPlan;
using vxl::testing::ImpairSpec;
using vxl::testing::NatLab;

TEST(ImpairPlan, ASeedReplaysItsDecisions) {
  ImpairSpec spec;
  spec.seed = 42;
  spec.lossPercent = 30;
  spec.duplicatePercent = 10;
  spec.jitterMs = 5;
  ImpairPlan a(spec), b(spec);
  int drops = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto x = a.Next(), y = b.Next();
    EXPECT_EQ(x.drop, y.drop);
    EXPECT_EQ(x.copies, y.copies);
    EXPECT_EQ(x.delayMs, y.delayMs);
    EXPECT_LE(x.delayMs, 5);
    drops += x.drop;
  }
  EXPECT_GT(drops, 450);
  EXPECT_LT(drops, 750);
  spec.lossPercent = 0;
  ImpairPlan none(spec);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(none.Next().drop);
}

int Bound(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = vxl::testing::LabAddress(ip, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

// The numbers of the datagrams that arrive, `count` of them (10 s each only as a failure guard).
std::vector<int> Receive(int fd, size_t count) {
  std::vector<int> got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    int v = -1;
    if (::recv(fd, &v, sizeof v, 0) == sizeof v) got.push_back(v);
  }
  return got;
}

constexpr uint16_t kRelayPort = 9000, kTargetPort = 9001;

// Starts the relay in inet and sends 0..n-1 through it from a second address; what the target
// received, in order (the expected count of them).
std::vector<int> Through(NatLab& lab, const ImpairSpec& spec, int n, size_t expected) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  lab.inet().Start([&] {
    ::close(ready[0]);
    return vxl::testing::RunUdpImpairRelay(spec, NatLab::kSpareServer, kRelayPort, NatLab::kStunPrimary, kTargetPort,
                                           ready[1]);
  });
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c;
  const bool up = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!up) return {};
  struct Got {
    int count;
    int values[64];
  };
  Got result{};
  vxl::testing::RunForRecord<Got>(
      lab.inet(),
      [&] {
        Got g{};
        const int target = Bound(NatLab::kStunPrimary, kTargetPort);
        const int client = Bound(NatLab::kStunSecondary, 0);
        const sockaddr_in relay = vxl::testing::LabAddress(NatLab::kSpareServer, kRelayPort);
        for (int i = 0; i < n; ++i)
          ::sendto(client, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        const std::vector<int> got = Receive(target, expected);
        // The way back: the target's answer reaches the client through the relay.
        int probe = 77;
        ::sendto(target, &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        const std::vector<int> back = Receive(client, spec.lossPercent == 0 ? 1 : 0);
        g.count = static_cast<int>(got.size());
        for (size_t i = 0; i < got.size() && i < 63; ++i) g.values[i] = got[i];
        g.values[63] = back.empty() ? -1 : back[0];
        return g;
      },
      &result);
  std::vector<int> out(result.values, result.values + result.count);
  if (spec.lossPercent == 0) {
    EXPECT_EQ(result.values[63], 77) << "answer through the relay";
  }
  return out;
}

TEST(UdpImpairRelay, DuplicationDoublesEveryDatagram) {
  vxl::testing::TempNatLab lab("vxl-impair");
  ImpairSpec dup;
  dup.seed = 7;
  dup.duplicatePercent = 100;
  EXPECT_EQ(Through(lab, dup, 4, 8), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(UdpImpairRelay, ReorderSwapsNeighbours) {
  vxl::testing::TempNatLab lab("vxl-impair");
  ImpairSpec reorder;
  reorder.seed = 7;
  reorder.reorderPercent = 100;
  EXPECT_EQ(Through(lab, reorder, 6, 6), (std::vector<int>{1, 0, 3, 2, 5, 4}));
}

TEST(UdpImpairRelay, LossDropsWhatThePlanDrops) {
  vxl::testing::TempNatLab lab("vxl-impair");
  ImpairSpec loss;
  loss.seed = 11;
  loss.lossPercent = 40;
  ImpairPlan plan(loss);
  std::vector<int> expected;
  for (int i = 0; i < 30; ++i) {
    if (!plan.Next().drop) expected.push_back(i);
  }
  ASSERT_LT(expected.size(), 30u);
  EXPECT_EQ(Through(lab, loss, 30, expected.size()), expected);
}

}  // namespace
