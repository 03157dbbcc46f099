// The lazily made instance: one maker runs, whoever asks first and however many ask at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "vxl/VXLInstance.h"
#include "vxl/testing/wait.h"

namespace {

struct Thing {
  explicit Thing(int v) : value(v) {}
  int value;
};

// A second caller that arrives while the first is still making the instance waits for it and
// gets the same one; its own maker never runs.
TEST(VXLInstanceTest, SecondCallerWaitsForTheFirstMaker) {
  VXLInstance<Thing> holder;
  std::promise<void> making, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    holder.Get([&] {
      making.set_value();
      released.wait();
      return new Thing(1);
    });
  });
  ASSERT_EQ(making.get_future().wait_for(vxl::testing::kWaitBound), std::future_status::ready)
      << "the first maker never ran";
  std::atomic<bool> secondMade{false};
  std::atomic<Thing*> secondGot{nullptr};
  std::thread second([&] {
    secondGot = holder.Get([&] {
      secondMade = true;
      return new Thing(2);
    });
  });
  release.set_value();
  first.join();
  second.join();
  EXPECT_FALSE(secondMade);
  ASSERT_NE(secondGot.load(), nullptr);
  EXPECT_EQ(secondGot.load()->value, 1);
  holder.Destroy();
}

TEST(VXLInstanceTest, DestroyLetsTheNextCallMakeAFreshOne) {
  VXLInstance<Thing> holder;
  EXPECT_EQ(holder.Peek(), nullptr);
  EXPECT_EQ(holder.Get([] { return new Thing(1); })->value, 1);
  EXPECT_EQ(holder.Get([] { return new Thing(2); })->value, 1);
  holder.Destroy();
  EXPECT_EQ(holder.Peek(), nullptr);
  EXPECT_EQ(holder.Get([] { return new Thing(3); })->value, 3);
}

}  // namespace
