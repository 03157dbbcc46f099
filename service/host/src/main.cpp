// Wystemar: keeps the media server library in one process and serves it to desktop
// applications over the local IPC channel until "BrannockConsoleApp" is signalled or the
// process gets SIGTERM or SIGINT.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Dispatcher.h"
#include "EventBridge.h"
#include "ServerCore.h"
#include "mediaserver/Brannock.h"
#include "presenter/Veltroy.h"
#include "vxlipc/Settings.h"

namespace {

constexpr const char* kEndEventName = "BrannockConsoleApp";

int fail(int status, const std::string& what) {
  std::fprintf(stderr, "Wystemar: %s\n", what.c_str());
  return status;
}

// The end semaphore must be this user's: another user could otherwise end the host.
sem_t* openEndSemaphore(const std::string& name) {
  sem_t* sem = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return nullptr;
  struct stat st {};
  const std::string path = "/dev/shm/sem." + name.substr(1);
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    ::sem_close(sem);
    errno = EPERM;
    return nullptr;
  }
  // A signal given before this start does not count.
  while (::sem_trywait(sem) == 0) {
  }
  return sem;
}

bool publish(const std::string& folder, uint16_t dataPort, uint16_t eventPort) {
  const std::string path = folder + "/" + vxlipc::kSettingsFileName;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = vxlipc::kSettingsTemplate;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return false;
  }
  std::printf("szXMLStartTag is <%s>\n", vxlipc::kDataPortElement);
  if (vxlipc::setConfigValue(folder, vxlipc::kDataPortElement, std::to_string(dataPort)) != vxlipc::SettingsResult::Ok)
    return false;
  std::printf("szXMLStartTag is <%s>\n", vxlipc::kEventPortElement);
  return vxlipc::setConfigValue(folder, vxlipc::kEventPortElement, std::to_string(eventPort)) ==
         vxlipc::SettingsResult::Ok;
}

}  // namespace

int main() {
  // Signals are taken by sigwait on the main thread only: every thread started later inherits
  // the mask.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGUSR2);  // from the semaphore waiter
  ::pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The media server's error reports (why a start failed: no free port, no network) go to the
  // host's output, its log, unless the user chose other levels.
  ::setenv("VXL_DEBUG_STDERR", "2", 0);

  const auto folder = vxlipc::settingsFolder();
  if (!folder) return fail(2, "the data folder is not a private folder of this user (mode 0700)");
  // Held until the process ends: a second host on this data folder would take over its ports
  // file and log.
  if (vxlipc::lockHostFolder(*folder) < 0) {
    if (errno != EAGAIN && errno != EACCES)
      return fail(2, "cannot lock the data folder " + *folder + ": " + std::strerror(errno));
    const auto other = vxlipc::folderHost(*folder);
    return fail(5, "another host program" + (other && *other > 0 ? " (pid " + std::to_string(*other) + ")" : "") +
                       " serves the data folder " + *folder);
  }
  const std::string endName = vxlipc::endSemaphoreName(*folder);
  sem_t* endSem = openEndSemaphore(endName);
  if (!endSem) return fail(2, "cannot open the semaphore " + endName + ": " + std::strerror(errno));

  wystemar::Dispatcher* dispatcher = nullptr;
  wystemar::ServerCore core(
      wystemar::ServerOptions{},
      [&dispatcher](const wystemar::Request& request, const std::string& payload) {
        dispatcher->onRequest(request, payload);
      },
      [&dispatcher](int64_t connection) { dispatcher->onConnectionClosed(connection); });
  wystemar::Dispatcher d(core);
  dispatcher = &d;

  // Listeners first: an application that finds the ports also gets every event from then on.
  // Outlives the facade, which holds it as a listener until it is destroyed.
  wystemar::EventBridge bridge(core);
  bridge.registerWith(*Brannock::getInstance());

  std::string error;
  if (core.start(error) != wystemar::StartResult::Ok) {
    bridge.unregisterFrom(*Brannock::getInstance());
    return fail(3, "cannot start the IPC server: " + error);
  }
  std::printf("IPC_ServerReceiverThread: started on port %d \n", core.dataPort());
  std::printf("IPC_ServerReceiverThread: started on port %d \n", core.eventPort());
  if (!publish(*folder, core.dataPort(), core.eventPort())) {
    core.stop();
    bridge.unregisterFrom(*Brannock::getInstance());
    return fail(4, "cannot write the settings file in " + *folder);
  }
  std::printf("\n IPC Initialized... \n");

  // Static: a waiter left in its wait at the end may outlive main's frame.
  static std::atomic<bool> ending{false};
  std::thread waiter([endSem] {
    while (::sem_wait(endSem) != 0 && errno == EINTR) {
    }
    if (!ending) ::kill(::getpid(), SIGUSR2);
  });

  int sig = 0;
  ::sigwait(&endSignals, &sig);
  if (sig == SIGUSR2) {
    std::printf("signalled: Event %s is \n", kEndEventName);
  } else {
    std::printf("Wystemar: ending on signal %d\n", sig);
  }
  ending = true;
  if (sig == SIGUSR2) {
    waiter.join();
    ::sem_close(endSem);
  } else {
    // Ended by a signal: the waiter stays in its wait until the process ends. Posting the
    // semaphore to release it could wake another host's waiter instead and end that host.
    waiter.detach();
  }
  ::sem_unlink(endName.c_str());

  // No request after this point; then the facade stops and goes, the connections close and
  // the published ports are removed.
  core.stopRequests();
  Brannock* facade = Brannock::getInstance();
  if (facade->getDMSState() == DMS_STATE_RUNNING) {
    facade->stop();
    std::printf("Wystemar: media server stopped\n");
  }
  facade->destroyInstance();
  // The facade leaves the content store open. Closing it commits what the server wrote since its
  // last commit and stops the store's background thread before the process's statics are freed.
  Veltroy::DestroyInstance();
  core.stop();
  std::remove((*folder + "/" + vxlipc::kSettingsFileName).c_str());
  std::printf("Wystemar: ended\n");
  return 0;
}
