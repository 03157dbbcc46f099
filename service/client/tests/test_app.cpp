// A second application for the client tests: registers for events, says "ready", and says "got"
// once the friendly name given as its argument has been announced.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "quenwick/Brannock.h"

namespace {

struct Waiter : DMSEventListener {
  void onStarted() override {}
  void onStopped() override {}
  void onFriendlyNameChanged(const char16_t* n) override {
    std::string s;
    for (; n && *n; ++n) s += static_cast<char>(*n);
    std::lock_guard<std::mutex> lock(mu);
    names += s + "\n";
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string names;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string want = std::string(argv[1]) + "\n";
  Waiter w;
  if (!InitBrannock() || getBrannockInstance()->addDMSEventListener(&w) != DMS_RET_SUCCESS) return 3;
  std::fprintf(stderr, "ready\n");
  std::unique_lock<std::mutex> lock(w.mu);
  w.cv.wait(lock, [&] { return w.names.find(want) != std::string::npos; });
  std::fprintf(stderr, "got\n");
  std::fflush(stderr);
  std::_Exit(0);
}
