// dms_console: shares folders through the media server and prints what happens, one line per
// event. Written against the client library only, as any application would be.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "quenwick/Brannock.h"
#include "vxlipc/Settings.h"

using console::utf16;
using console::utf8;

namespace {

constexpr const char* kUsage =
    "usage: dms_console [--allow-all] [--name NAME] [--once] FOLDER...\n"
    "\n"
    "Shares the folders through the media server (starting its host program Wystemar when none\n"
    "is running) and prints its events: server, scan progress, clients, uploads.\n"
    "\n"
    "  --allow-all  let every device on the network see the media (new devices are otherwise\n"
    "               denied until you type \"allow MAC\")\n"
    "  --name NAME  the name TVs show for this server\n"
    "  --once       start, wait for the first complete scan, print a summary and stop\n"
    "  --help       this text\n"
    "\n"
    "While it runs, type \"allow MAC\", \"deny MAC\", \"clients\" or \"quit\"; Ctrl-C also stops it.\n"
    "One server per data folder ($VXL_DATA_DIR, else $XDG_DATA_HOME/vesk, else\n"
    "~/.local/share/vesk): the console uses the host program already serving that folder, or\n"
    "starts one, whose output goes to Wystemar.log there. A console that finds the server already\n"
    "running (or being started by another console) only watches it: its name, the devices it\n"
    "lets in and its folders stay as they were set, and it goes on after this console ends.\n";

struct Options {
  bool allowAll = false;
  bool once = false;
  std::string name;
  std::vector<std::string> folders;
};

// 0 to go on, else the exit status.
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (a == "--allow-all") {
      o.allowAll = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--name" && i + 1 < argc) {
      o.name = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "dms_console: unknown option %s\n\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      char real[PATH_MAX];
      struct stat st {};
      if (!::realpath(a.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "dms_console: %s is not a folder\n", a.c_str());
        return 2;
      }
      o.folders.push_back(real);
    }
  }
  if (o.folders.empty()) {
    std::fprintf(stderr, "dms_console: no folder to share\n\n%s", kUsage);
    return 2;
  }
  return 0;
}

std::string selfDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// $VESK_HOST, else Wystemar beside this program (install tree) or in the build tree, else PATH.
std::string hostProgram() {
  if (const char* e = std::getenv("VESK_HOST")) return e;
  const std::string dir = selfDir();
  for (const std::string& p : {dir + "/Wystemar", dir + "/../host/Wystemar"})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return "Wystemar";
}

pid_t startHost(const std::string& program, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Its own process group: Ctrl-C reaches the console, which then ends the host in order.
  ::setpgid(0, 0);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "Wystemar: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
  ::_exit(127);
}

// The size of the host's log: where the lines of what follows begin.
std::streamoff logSize(const std::string& log) {
  std::ifstream in(log, std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// The host's own account of a failure: the lines of its log from `from` on that `keep` selects,
// each once.
void printHostReason(std::FILE* out, const std::string& log, std::streamoff from, bool (*keep)(const std::string&)) {
  std::ifstream in(log);
  in.seekg(from);
  std::vector<std::string> shown;
  for (std::string line; std::getline(in, line) && shown.size() < 8;) {
    if (!keep(line) || std::find(shown.begin(), shown.end(), line) != shown.end()) continue;
    shown.push_back(line);
    std::fprintf(out, "[host] %s\n", line.c_str());
  }
}
bool hostLine(const std::string& line) { return line.rfind("Wystemar: ", 0) == 0; }
// The media server's error reports: "[Where] what".
bool errorLine(const std::string& line) { return !line.empty() && line[0] == '['; }

// The console that sets up and starts the server of a data folder holds this lock for its life
// (not handed on to the host): a console that cannot take it attaches to that console's server.
constexpr const char* kConsoleLockName = "Wystemar.console";

// 1 when this console took the folder's console lock, 0 when another console holds it, -1 when
// the lock file cannot be had.
int lockConsole(const std::string& folder) {
  const int fd = ::open((folder + "/" + kConsoleLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;  // kept open, and so held, until the console ends
  ::close(fd);
  return errno == EWOULDBLOCK ? 0 : -1;
}

// Status of a host that found the data folder's lock held by another host.
constexpr int kHostFolderTaken = 5;

// Attaches to the host program serving the folder; true once connected. With `waitForHost` a host
// not there yet is awaited (another console is starting it), else its absence ends the wait.
bool attach(std::FILE* out, const std::string& folder, bool waitForHost) {
  // A host that is starting publishes its ports once its servers are up.
  for (int attempt = 0; attempt < 150; ++attempt) {
    const auto running = vxlipc::folderHost(folder);
    if (!running && !waitForHost) return false;
    if (running && InitBrannock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto running = vxlipc::folderHost(folder);
  if (running)
    std::fprintf(out, "[host] the host program (pid %ld) serving %s does not answer\n", *running, folder.c_str());
  else
    std::fprintf(out, "[host] no host program came to serve %s\n", folder.c_str());
  return false;
}

// Connects to the host program of this data folder, starting it when none serves the folder and
// `mayStart`; -1 when that failed, else the host's pid (0 when this console did not start it). A
// host of another data folder is never used: its ports are not published here.
pid_t connect(std::FILE* out, const std::string& folder, bool mayStart) {
  if (!mayStart) return attach(out, folder, true) ? 0 : -1;
  if (attach(out, folder, false)) return 0;
  if (vxlipc::folderHost(folder)) return -1;  // there, but not answering: said above
  const std::string program = hostProgram(), log = folder + "/Wystemar.log";
  std::fprintf(out, "[host] starting %s (output in %s)\n", program.c_str(), log.c_str());
  std::fflush(out);
  const pid_t pid = startHost(program, log);
  if (pid < 0) return -1;
  // The host takes the folder's lock and then publishes its ports once its servers are up; until
  // then connecting fails fast.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Another host took the folder at the same instant (one a service started): that one serves.
      if (WIFEXITED(status) && WEXITSTATUS(status) == kHostFolderTaken && attach(out, folder, true)) return 0;
      std::fprintf(out, "[host] the host program ended at start (status %d)\n",
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      printHostReason(out, log, 0, hostLine);
      return -1;
    }
    const auto holder = vxlipc::folderHost(folder);
    if (holder && *holder == pid && InitBrannock()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::fprintf(out, "[host] the host program did not publish its ports; see %s\n", log.c_str());
  return -1;
}

void onHostGone() { ::kill(::getpid(), SIGUSR1); }

// Whether the server runs after a start that gave no success. A start can outlast the library's
// wait for an answer (its network comes up, ports are awaited), and is then reported failed while
// it goes on. The host answers requests in order, so the next answer of the state comes after the
// start's end and says how it ended; an answer that is itself outwaited (it took the library's
// whole wait) says nothing, and is asked again.
bool startedAfterAll(Brannock* b) {
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 6; ++attempt) {
    const auto asked = Clock::now();
    if (b->getDMSState() == DMS_STATE_RUNNING) return true;
    if (Clock::now() - asked < std::chrono::seconds(4)) return false;
  }
  return false;
}

// Ends the host program when this console started it (`host` > 0), then the console: a host
// left behind would hold its ports and serve with nobody to stop it.
[[noreturn]] void finish(pid_t host, std::FILE* out, int status) {
  if (host > 0) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
  }
  std::fflush(out);
  std::_Exit(status);  // listener threads may still be running: no static destruction under them
}

// What a command's result means to the person who typed it.
std::string resultText(DMSRet r) {
  switch (r) {
    case DMS_RET_BAD_ARGUMENT:
      return "not a MAC address (six pairs of hex digits, as d6:dc:30:f3:f6:dc or D6-DC-30-F3-F6-DC)";
    case DMS_RET_NOT_FOUND:
      return "no such device";
    case DMS_RET_CLIENT_LIMIT:
      return "ten devices are allowed already; deny one first";
    case DMS_RET_REFUSED:
      return "refused by the server's store";
    case DMS_RET_NOT_APPLIED:
    case DMS_RET_NO_PRESENTER:
      return "the server has no content store";
    default:
      return "failed (code " + std::to_string(r) + ")";
  }
}

DMSRet clientCommand(Brannock* b, bool allow, const std::string& mac) {
  ClientInfo* c = getClientInfoInstance();
  c->setMacAddress(utf16(mac).c_str());
  const DMSRet r = allow ? b->allowClient(c) : b->denyClient(c);
  deleteClientInfoInstance(c);
  return r;
}

// The shared folders, as the server lists them.
std::string sharedFolders(Brannock* b) {
  std::string shared;
  if (std::list<char16_t*>* folders = b->getShareFolderList()) {
    for (char16_t* f : *folders) {
      shared += (shared.empty() ? "" : ", ") + utf8(f);
      std::free(f);
    }
    delete folders;
  }
  return shared;
}

// Waits (bounded) for the server another console sets up and starts.
bool awaitRunning(Brannock* b) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (b->getDMSState() == DMS_STATE_RUNNING) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void listClients(Brannock* b, console::Printer& p) {
  std::list<ClientInfo*>* list = b->getClientList();
  if (!list) return;
  p.line("[client] " + std::to_string(list->size()) + " known");
  for (ClientInfo* c : *list) {
    p.line("  " + console::address(c) + " " + utf8(c->getMacAddress()) + " " +
           (c->getAccessibility() == ACCESS_ALLOWED ? "allowed" : "denied"));
    deleteClientInfoInstance(c);
  }
  delete list;
}

// Commands typed while serving; the end of input only ends the commands.
void readCommands(Brannock* b, console::Printer& p) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto sp = line.find(' ');
    const std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "quit" || cmd == "exit") {
      ::kill(::getpid(), SIGTERM);
      return;
    }
    if ((cmd == "allow" || cmd == "deny") && !arg.empty()) {
      const DMSRet r = clientCommand(b, cmd == "allow", arg);
      if (r != DMS_RET_SUCCESS) p.line("[client] " + cmd + " " + arg + ": " + resultText(r));
    } else if (cmd == "clients") {
      listClients(b, p);
    } else if (!cmd.empty()) {
      p.line("commands: allow MAC, deny MAC, clients, quit");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int r = parse(argc, argv, o)) return r < 0 ? 0 : r;

  // The console's own lines go to a private copy of standard output; anything else that writes
  // to standard output (a stray print of a library) goes nowhere.
  const int outFd = ::fcntl(1, F_DUPFD_CLOEXEC, 0);  // not handed on to the host
  std::FILE* out = ::fdopen(outFd, "w");
  const int diag = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!out || diag < 0) return 1;
  ::dup2(diag, 1);
  const bool terminal = ::isatty(outFd) != 0;

  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  const auto folder = vxlipc::settingsFolder();
  if (!folder) {
    std::fprintf(out, "[host] the data folder is not a private folder of this user (mode 0700)\n");
    return 1;
  }
  // One console sets up the server of a data folder: the one that holds its console lock. Any other
  // attaches and leaves the server's name, access and folders as that console set them.
  const int console = lockConsole(*folder);
  if (console < 0) {
    std::fprintf(out, "[host] cannot open %s/%s: %s\n", folder->c_str(), kConsoleLockName, std::strerror(errno));
    return 1;
  }
  const pid_t host = connect(out, *folder, console == 1);
  if (host < 0) {
    std::fprintf(out, "[host] cannot reach the media server's host program\n");
    return 1;
  }
  if (host == 0) std::fprintf(out, "[host] using the host program already serving %s\n", folder->c_str());
  Brannock* b = getBrannockInstance();
  RegisterConnectDMSCallback(onHostGone);
  console::Printer p(out, terminal);
  p.followHostLog(*folder + "/Wystemar.log");
  b->addACLEventListener(&p);
  b->addShareEventListener(&p);
  b->addUploadEventListener(&p);
  b->addMediaDBEventListener(&p);
  if (b->addDMSEventListener(&p) != DMS_RET_SUCCESS) {
    p.line("[host] the host does not answer");
    finish(host, out, 1);
  }
  // A running server is another's (a console's, or a program's that started it): this console only
  // watches it. So is one that another console is about to start.
  const bool running = console == 0 ? awaitRunning(b) : b->getDMSState() == DMS_STATE_RUNNING;
  if (console == 0 && !running) {
    p.line("[server] the console that serves " + *folder + " has not started its server");
    finish(host, out, 1);
  }
  const bool ownServer = !running;
  if (ownServer) {
    if (!o.name.empty()) b->setFriendlyName(utf16(o.name).c_str());
    if (o.allowAll) {
      b->setDefaultAllowed();
      b->allowAllClient();
    } else {
      b->setDefaultDenied();
    }
    for (const std::string& f : o.folders) {
      const DMSRet r = b->addShareFolder(utf16(f).c_str());
      if (r != DMS_RET_SUCCESS) p.line("[share] cannot share " + f + " (" + std::to_string(r) + ")");
    }
    const std::string log = *folder + "/Wystemar.log";
    const std::streamoff logAtStart = logSize(log);
    if (b->start() != DMS_RET_SUCCESS && !startedAfterAll(b)) {
      p.line("[server] the media server did not start; the host program reported:");
      printHostReason(out, log, logAtStart, errorLine);
      p.line("[server] (the host program's whole output is in " + log + ")");
      finish(host, out, 1);
    }
  }
  char16_t* name = b->getFriendlyName();
  if (ownServer) {
    p.line("[server] sharing as \"" + console::shownName(utf8(name)) + "\"");
  } else {
    p.line("[server] attached to the server already sharing as \"" + console::shownName(utf8(name)) +
           "\": its name, the devices it lets in and its folders stay as they were set");
    std::string given = o.allowAll ? " --allow-all" : "";
    if (!o.name.empty()) given += " --name " + o.name;
    for (const std::string& f : o.folders) given += " " + f;
    p.line("[server] not applied (only the console that starts the server sets them):" + given);
  }
  std::free(name);
  const std::string shared = sharedFolders(b);
  p.line(shared.empty() ? "[share] nothing is shared" : "[share] shared: " + shared);

  int status = 0;
  if (o.once && ownServer) {
    // The pass the host starts when it opens its store may have ended before this console
    // listened (a library indexed already takes a moment): a pass of its own then gives the
    // completion to wait for. While a pass runs, that one is awaited.
    const DMSRet r = b->rescan();
    if (r != DMS_RET_SUCCESS && r != DMS_RET_SCANNING) {
      p.line("[scan] the server did not start a scan (code " + std::to_string(r) + ")");
      finish(host, out, 1);
    }
  }
  bool interrupted = false;
  if (o.once) {
    // Ctrl-C and SIGTERM end the wait for the scan as they end a console that serves.
    std::atomic<int> caught{0};
    std::thread([&p, &caught, endSignals] {
      int sig = 0;
      ::sigwait(&endSignals, &sig);
      caught = sig;
      if (sig == SIGUSR1)
        p.hostGone();
      else
        p.interrupt();
    }).detach();
    if (p.waitScanCompleted()) {
      p.line("[summary] " + std::to_string(p.lastTotal()) + " items; shared: " + sharedFolders(b));
    } else if (caught != SIGUSR1) {
      p.line("[scan] interrupted before the scan completed");
      interrupted = true;
      status = 1;
    } else {
      p.line("[host] the host program has gone");
      status = 1;
    }
  } else {
    if (!ownServer)
      p.line("[server] Ctrl-C or \"quit\" ends this console; the server goes on");
    else
      p.line(o.allowAll ? "[server] every device may see the media; Ctrl-C or \"quit\" stops"
                        : "[server] new devices are denied until allowed; Ctrl-C or \"quit\" stops");
    std::thread(readCommands, b, std::ref(p)).detach();
    int sig = 0;
    ::sigwait(&endSignals, &sig);
    if (sig == SIGUSR1) {
      p.line("[host] the host program has gone");
      p.hostGone();
      status = 1;
    }
  }
  const bool ended = status == 0 || interrupted;  // else the host went
  if (ended && !ownServer) p.line("[server] left running: it was serving before this console");
  if (ended && ownServer && b->stop() == DMS_RET_SUCCESS) p.waitStopped();
  finish(host, out, status);
}
