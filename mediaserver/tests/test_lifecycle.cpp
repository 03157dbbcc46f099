// Life cycle, upload folders at creation, the event queue and its listeners.
#include <atomic>
#include <thread>

#include "Harness.h"
#include "compat/system.h"
#include "vxl/testing/wait.h"

using namespace bt;

TEST_F(FacadeTest, StartStopPostsOneEventEachAndReconfiguresAfterStop) {
  EXPECT_EQ(f->getDMSState(), DMS_STATE_STOPPED);
  EXPECT_EQ(f->start(), DMS_RET_SUCCESS);
  EXPECT_EQ(f->getDMSState(), DMS_STATE_RUNNING);
  EXPECT_EQ(f->start(), DMS_RET_SUCCESS);  // changes nothing
  Drain();
  EXPECT_EQ(rec.OfType(0).size(), 1u);
  EXPECT_EQ(rec.OfType(1).size(), 0u);
  EXPECT_EQ(A(backend->configPath.c_str()), compat::GetModuleDirectory() + "/UPnPConfig.xml");
  // The descriptions, which carry the identity, live in the data folder, not the program's.
  EXPECT_EQ(A(backend->dataFolder.c_str()), compat::DataDir() + "/xml/DMS");
  EXPECT_EQ(compat::DataDir().rfind(dir.string(), 0), 0u);
  EXPECT_EQ(backend->streamingPort, 9000);

  EXPECT_EQ(f->stop(), DMS_RET_SUCCESS);
  EXPECT_EQ(f->stop(), DMS_RET_SUCCESS);  // queues nothing
  EXPECT_EQ(f->getDMSState(), DMS_STATE_STOPPED);
  EXPECT_EQ(f->start(), DMS_RET_SUCCESS);
  Drain();
  std::vector<int> lifecycle;
  for (int t : TypesBeforeMarks())
    if (t <= 1) lifecycle.push_back(t);
  EXPECT_EQ(lifecycle, (std::vector<int>{0, 1, 0}));
  // "appName": the friendly-name marks of Drain reach the running application; the second start
  // gives the application the name the first mark left, as the running device showed it.
  std::vector<std::string> expected = {"platform", "appInit",      "appStart",          "appName",
                                       "appStop",  "appTerminate", "terminatePlatform", "platform",
                                       "appInit",  "appStart",     "appName",           "appName"};
  EXPECT_EQ(backend->calls, expected);
}

// A failed platform or application start is reported, posts no "started" and undoes what it
// started; the next start tries again.
TEST_F(FacadeTest, FailedStartIsReportedAndRetried) {
  struct Case {
    int failAt;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0, {"platform"}},
      {1, {"platform", "appInit", "terminatePlatform"}},
      {2, {"platform", "appInit", "appStart", "appTerminate", "terminatePlatform"}},
  };
  for (const Case& c : cases) {
    backend->calls.clear();
    backend->failAt = c.failAt;
    EXPECT_EQ(f->start(), DMS_RET_FAILED) << c.failAt;
    EXPECT_EQ(f->getDMSState(), DMS_STATE_STOPPED);
    EXPECT_EQ(backend->calls, c.calls) << c.failAt;
  }
  backend->failAt = -1;
  EXPECT_EQ(f->start(), DMS_RET_SUCCESS);
  EXPECT_EQ(f->getDMSState(), DMS_STATE_RUNNING);
  Drain();
  EXPECT_EQ(rec.OfType(0).size(), 1u);
}

// The application's files (descriptions, device icons) are written into the folder that start
// hands it, before the facade starts any thread: drawing the icons loads and unloads a library,
// which is then ordered before the folder threads' own loading.
TEST_F(FacadeTest, ApplicationFilesAreWrittenBeforeAnyThreadStarts) {
  f->destroyInstance();
  Veltroy::DestroyInstance();
  backend->preparedFolder.clear();
  const int before = ThreadCount();
  f = Brannock::getInstance();
  Listen();
  EXPECT_EQ(A(backend->preparedFolder.c_str()), compat::DataDir() + "/xml/DMS");
  EXPECT_LE(backend->threadsAtPrepare, before);
  EXPECT_EQ(f->start(), DMS_RET_SUCCESS);
  EXPECT_EQ(backend->dataFolder, backend->preparedFolder);
}

TEST_F(FacadeTest, UnsetUploadFoldersAreCreatedUnderTheDataFolder) {
  const char* names[] = {"Image", "Audio", "Video"};
  for (int t = 0; t < 3; ++t) {
    std::string want = compat::DataDir() + "/Upload/" + names[t];
    EXPECT_EQ(A(f->getUploadFolder(static_cast<MediaType>(t))), want);
    EXPECT_TRUE(std::filesystem::is_directory(want));
  }
  EXPECT_EQ(f->getUploadFolder(MEDIA_TYPE_NONE), nullptr);
  std::string other = (dir / "c").string();
  EXPECT_EQ(f->setUploadFolder(MEDIA_TYPE_CONTAINER, U(other).c_str()), DMS_RET_SUCCESS);
  EXPECT_EQ(A(f->getUploadFolder(MEDIA_TYPE_CONTAINER)), other);
  EXPECT_EQ(f->setUploadFolder(MEDIA_TYPE_NONE, U(other).c_str()), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->setUploadFolder(MEDIA_TYPE_IMAGE, nullptr), DMS_RET_BAD_ARGUMENT);
  ASSERT_TRUE(rec.WaitType(16));
  Drain();
  std::vector<Ev> ev;
  for (const Ev& e : rec.OfType(16))  // those of the creation may have come before the listener
    if (e.text == other) ev.push_back(e);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, other);
  EXPECT_EQ(ev[0].a, UPLOAD_COMPLETED);
  EXPECT_EQ(ev[0].c, MEDIA_TYPE_NONE);
}

TEST_F(FacadeTest, FriendlyName) {
  EXPECT_EQ(f->setFriendlyName(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->setFriendlyName(u"Den"), DMS_RET_SUCCESS);
  EXPECT_EQ(A(f->getFriendlyName()), "Den");
  ASSERT_TRUE(rec.WaitType(2));
  EXPECT_EQ(rec.OfType(2)[0].text, "Den");
  EXPECT_TRUE(backend->calls.empty());  // not started: only the presenter learns the name
}

// Listeners are called in registration order; adding again moves to the end and does not
// duplicate; removing an unknown listener changes nothing.
TEST_F(FacadeTest, ListenerOrderAndDuplicates) {
  Recorder second;
  std::vector<int> order;
  std::mutex mu;
  rec.SetHook([&](const Ev& e) {
    std::lock_guard<std::mutex> l(mu);
    if (e.type == 2) order.push_back(1);
  });
  second.SetHook([&](const Ev& e) {
    std::lock_guard<std::mutex> l(mu);
    if (e.type == 2) order.push_back(2);
  });
  f->addDMSEventListener(&second);
  f->addDMSEventListener(&rec);  // moves to the end
  EXPECT_EQ(f->removeACLEventListener(&second), DMS_RET_SUCCESS);
  f->setFriendlyName(u"one");
  f->setFriendlyName(u"two");
  ASSERT_TRUE(rec.WaitType(2, 2));
  f->removeDMSEventListener(&second);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 2, 1}));
  EXPECT_EQ(rec.OfType(2)[0].text, "one");
  EXPECT_EQ(rec.OfType(2)[1].text, "two");
}

// A listener removes itself and adds another from inside an event: no deadlock, and the
// removed one is not called again.
TEST_F(FacadeTest, ListenersChangedInsideAnEvent) {
  Recorder late, self;
  self.SetHook([&](const Ev& e) {
    if (e.type != 2) return;
    f->removeDMSEventListener(&self);
    f->addDMSEventListener(&late);
    f->removeDMSEventListener(&rec);  // a listener later in this event's list
  });
  f->addDMSEventListener(&self);  // after rec
  f->removeDMSEventListener(&rec);
  f->addDMSEventListener(&rec);  // now: self, rec
  f->setFriendlyName(u"first");
  f->setFriendlyName(u"second");
  ASSERT_TRUE(late.WaitType(2));
  EXPECT_EQ(late.OfType(2)[0].text, "second");  // not in the first event's list
  EXPECT_EQ(self.OfType(2).size(), 1u);
  EXPECT_EQ(rec.OfType(2).size(), 0u);  // removed before its turn came
  f->removeDMSEventListener(&late);     // returns once no call of it runs: then it may go
}

// Removing a listener from another thread returns only once its running call has ended, so the
// host may delete it right after.
TEST_F(FacadeTest, RemoveWaitsForARunningCall) {
  auto* victim = new Recorder();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  victim->SetHook([&](const Ev&) {
    std::unique_lock<std::mutex> l(mu);
    inside = true;
    cv.notify_all();
    if (!cv.wait_for(l, vxl::testing::kWaitBound, [&] { return release; }))
      ADD_FAILURE() << "the test never released the listener";
  });
  f->addDMSEventListener(victim);
  f->setFriendlyName(u"x");
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, vxl::testing::kWaitBound, [&] { return inside; }))
        << "the event never reached the listener";
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    f->removeDMSEventListener(victim);
    removed = true;
  });
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  remover.join();
  EXPECT_TRUE(removed);
  delete victim;  // ASan reports a use if the event thread still touched it
  Drain();
}

TEST_F(FacadeTest, PayloadIsAPrivateCopy) {
  ClientInfo c;
  c.setMacAddress(u"00-11-22-33-44-55");
  brannock::PostClient(f, brannock::EV_CLIENT_CHANGED, &c);
  c.setMacAddress(u"FF-FF-FF-FF-FF-FF");
  brannock::PostClient(f, brannock::EV_CLIENT_CHANGED, nullptr);  // queues nothing
  ASSERT_TRUE(rec.WaitType(4));
  Drain();
  ASSERT_EQ(rec.OfType(4).size(), 1u);
  EXPECT_EQ(rec.OfType(4)[0].text, "00-11-22-33-44-55|(null)");
}

// Records still queued when the facade quits reach the listeners before the event thread ends:
// a host that stops the server and then destroys the facade still tells its applications.
TEST_F(FacadeTest, QueuedEventsAreDeliveredBeforeTheFacadeGoes) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  rec.SetHook([&](const Ev& e) {
    if (e.text != "block") return;
    std::unique_lock<std::mutex> l(mu);
    inside = true;
    cv.notify_all();
    if (!cv.wait_for(l, vxl::testing::kWaitBound, [&] { return release; }))
      ADD_FAILURE() << "the test never released the listener";
  });
  ASSERT_EQ(f->start(), DMS_RET_SUCCESS);
  f->setFriendlyName(u"block");
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, vxl::testing::kWaitBound, [&] { return inside; }))
        << "the event never reached the listener";
  }
  f->setFriendlyName(u"late");
  ASSERT_EQ(f->stop(), DMS_RET_SUCCESS);
  f->state()->quitting = 1;  // as destroyInstance does, while "block" is still being delivered
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  f->destroyInstance();
  f = nullptr;
  std::vector<std::string> seen;
  for (const Ev& e : rec.Events())
    if (e.type == 1 || e.text == "late") seen.push_back(e.type == 1 ? "stopped" : e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"late", "stopped"}));
}
