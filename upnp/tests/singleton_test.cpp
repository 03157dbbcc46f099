// The stack's lazily made instances, asked for first by several threads at once: each is made
// once and every caller gets it. Labelled tsan: ThreadSanitizer reports an unguarded first make
// even when the threads happen not to collide.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <vxl/upnp/SOAP.h>

#include "CommandManager.h"
#include "StartUp.h"

namespace {

template <class Get>
std::set<const void*> AskAtOnce(Get get) {
  constexpr int kThreads = 8;
  std::vector<const void*> got(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i] = get();
    });
  }
  for (std::thread& t : threads) t.join();
  return std::set<const void*>(got.begin(), got.end());
}

TEST(LazyInstances, EachIsMadeOnceWhoeverAsksFirst) {
  EXPECT_EQ(AskAtOnce([] { return SOAPGenerator::GetInstance(); }).size(), 1u);
  SOAPGenerator::DestroyInstance();
  EXPECT_EQ(AskAtOnce([] { return UPnPHelper::GetInstance(); }).size(), 1u);
  UPnPHelper::DestroyInstance();
  EXPECT_EQ(AskAtOnce([] { return CommandManager::GetInstance(); }).size(), 1u);
  CommandManager::DestroyInstance();
  EXPECT_EQ(AskAtOnce([] { return VXLStartUp::GetInstance(); }).size(), 1u);
  VXLStartUp::DestroyInstance();
  EXPECT_EQ(AskAtOnce([] { return StartUpUI::GetInstance(); }).size(), 1u);
  StartUpUI::DestroyInstance();
}

}  // namespace
