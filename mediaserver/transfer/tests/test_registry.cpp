// The file-transfer server's connection registry: handlers by connection id and by request URI,
// removal by the 1 ms timer on the timer thread, and stopping when nothing runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dmsapp/DMSAppHelper.h"
#include "dmstransfer/ServerToHandleFileTransfer.h"

namespace {

// Registers fake handlers that count their own destruction in a shared Gone, so a test can tell
// when the registry has deleted one, on whichever thread that happens. The registry owns a handler
// once it is added: removing the connection deletes it. The count is guarded by the mutex, and the
// condition variable lets a test wait for a deletion on the timer thread.
struct Gone {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

class FakeHandler : public ServerInterface {
 public:
  FakeHandler(Gone* gone, const char16_t* uri) : gone_(gone), uri_(uri != nullptr ? uri : u"") {}
  ~FakeHandler() override {
    // Notifying under the lock keeps a waiting test from seeing the count and destroying Gone
    // while notify_all is still running.
    std::lock_guard<std::mutex> lock(gone_->mu);
    ++gone_->count;
    gone_->cv.notify_all();
  }
  int HandleHeader(const VXLHTTPRequestHead&) override { return 1; }
  int HandlePayload(int, int, int, int, int, const VXLChar*, const unsigned char*, int) override { return 1; }
  int SendResponse(int) override { return 1; }
  int HandleSocketClosed(int, int) override { return 1; }
  // A handler made without a URI reports null, not an empty string.
  const VXLChar* RequestUri() const override { return uri_.empty() ? nullptr : uri_.c_str(); }

 private:
  Gone* gone_;
  std::u16string uri_;
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { DMSAppHelperInit(); }
  void TearDown() override {
    // Clears handlers a test left registered, while the helper is still up and gone, a fixture
    // member, still exists for their destructors.
    RemoveAllInstanceFromList();
    DMSAppHelperTerminate();
  }
  Gone gone;
};

}  // namespace

TEST_F(Registry, FindsByConnectionAndByUri) {
  auto* a = new FakeHandler(&gone, u"/importProvider/7.jpeg");
  auto* b = new FakeHandler(&gone, nullptr);
  ASSERT_EQ(AddInstanceToMappingList(3, 11, a), 1);
  ASSERT_EQ(AddInstanceToMappingList(4, 12, b), 1);
  // A refused add must leave b registered under 12 alone, which the final count of 1 confirms.
  EXPECT_EQ(AddInstanceToMappingList(-1, 13, b), 0);
  EXPECT_EQ(AddInstanceToMappingList(5, 13, nullptr), 0);
  EXPECT_EQ(FindInstanceInMappingList(11), a);
  EXPECT_EQ(FindInstanceInMappingList(12), b);
  EXPECT_EQ(FindInstanceInMappingList(99), nullptr);
  FileTransferMapping m{};
  ASSERT_TRUE(FindInstanceInMappingList(u"/IMPORTPROVIDER/7.JPEG", &m));  // case ignored
  EXPECT_EQ(m.connectionId, 11);
  EXPECT_EQ(m.profileId, 3);
  EXPECT_FALSE(FindInstanceInMappingList(u"/importProvider/8.jpeg", &m));
  EXPECT_TRUE(IsRegisteredHandler(a));
  EXPECT_EQ(RemoveInstanceFromMappingList(11), 1);
  EXPECT_EQ(RemoveInstanceFromMappingList(11), 0);
  EXPECT_EQ(RemoveInstanceFromMappingList(-1), 0);
  // The handler is already deleted here, so the answer has to come from comparing the address,
  // without touching the object.
  EXPECT_FALSE(IsRegisteredHandler(a));
  EXPECT_EQ(gone.count, 1);
  EXPECT_EQ(CountInstancesInMappingList(), 1);
}

TEST_F(Registry, RemovalRunsOnTheTimerAfterTheNotification) {
  ASSERT_EQ(AddInstanceToMappingList(1, 21, new FakeHandler(&gone, nullptr)), 1);
  {
    // Still found while the notification that asked for the removal runs.
    TransferServerLock lock;
    // The lock is held across both calls, so the timer can't remove the handler before the look-up
    // below.
    ASSERT_TRUE(ScheduleHandlerRemoval(u"GET_SOCKET_CLOSED", 21));
    EXPECT_NE(FindInstanceInMappingList(21), nullptr);
  }
  std::unique_lock<std::mutex> lock(gone.mu);
  // The predicate also covers a removal that finished before the wait began.
  ASSERT_TRUE(gone.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gone.count == 1; }));
  EXPECT_EQ(FindInstanceInMappingList(21), nullptr);
}

TEST_F(Registry, StopWithNothingRunningChangesNothing) { EXPECT_EQ(StopHTTPServer(nullptr), 0); }
