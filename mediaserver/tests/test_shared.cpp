// The shared library as a host sees it: only the exported interface. Sharing a folder must
// reach the folder provider's scan callback although both libraries export GetScanEvent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "mediaserver/Brannock.h"
#include "presenter/Veltroy.h"

namespace fs = std::filesystem;

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths
std::string Narrow(const char16_t* s) { return s ? std::string(s, s + std::char_traits<char16_t>::length(s)) : ""; }

// Gathers the path of each added item for the waiting test thread. The mutex guards the list
// because the callback may run on another thread, and the notify wakes the wait in the test.
class MediaWatcher : public MediaDBEventListener {
 public:
  void onMediaAdded(MediaInfo* m) override {
    std::lock_guard<std::mutex> l(mu);
    added.push_back(Narrow(m->getFilepath()));
    cv.notify_all();
  }
  void onMediaRemoved(MediaInfo*) override {}
  void onMediaUpdated(MediaInfo*) override {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> added;
};

}  // namespace

TEST(BrannockLibrary, SharedFolderReachesTheFolderProvider) {
  char tmpl[] = "/tmp/brannock_shared_XXXXXX";
  // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not a
  // string literal.
  fs::path dir = mkdtemp(tmpl);
  setenv("VXL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("VXL_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  setenv("VXL_PRIVATE_DIR", (dir / "priv").c_str(), 1);
  // The database path and the directory variables are set before getInstance below, so start-up
  // work that reads them finds the temporary folder.
  Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
  fs::create_directories(dir / "media");
  std::string jpg = (dir / "media" / "blue.jpg").string();
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=32x32 -frames:v 1 -y " + jpg).c_str()), 0);

  Brannock* b = Brannock::getInstance();
  MediaWatcher w;
  // Registered before the folder is shared, so an early add event cannot be missed.
  b->addMediaDBEventListener(&w);
  ASSERT_EQ(b->addShareFolder(Wide((dir / "media").string()).c_str()), DMS_RET_SUCCESS);
  {
    std::unique_lock<std::mutex> l(w.mu);
    // The predicate is tested before sleeping, so an event that came first still counts. EXPECT
    // lets the cleanup below run after a timeout.
    EXPECT_TRUE(w.cv.wait_for(l, std::chrono::seconds(60),
                              [&] { return std::find(w.added.begin(), w.added.end(), jpg) != w.added.end(); }));
  }
  // The watcher lives on this stack frame, so it is taken off the listener list before it goes out
  // of scope.
  b->removeMediaDBEventListener(&w);
  b->destroyInstance();
  Veltroy::DestroyInstance();
  fs::remove_all(dir);
}
