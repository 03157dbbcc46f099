// The console application as a person runs it, inside a test network namespace: it starts the
// host program, shares a folder of ffmpeg-made media and prints the events; a device in the peer
// namespace finds the server by SSDP (gssdp-discover) and asks it over HTTP (curl), and a control
// point with a user interface (gupnp-av-cp, on Xvfb) lists and browses it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vxl/testing/netns.h"

namespace {

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return __LINE__ % 200 + 1;                                              \
    }                                                                         \
  } while (0)

// A program run as a child, its output (stdout and stderr) on a pipe that the test reads until
// a text appears: reads block, no waiting on time.
class Child {
 public:
  struct Options {
    std::function<void()> inChild;  // runs in the child before exec (its environment)
    bool input = false;             // a pipe to its standard input, for type()
    bool displayFd = false;         // fd 3: the pipe an X server writes its display number to
    // Its own process group, ended with SIGTERM (an X server then removes its lock and socket);
    // otherwise the child alone is killed.
    bool group = false;
  };
  Child(const std::vector<std::string>& argv, const Options& o) : group_(o.group) {
    int in[2] = {-1, -1}, out[2], disp[2] = {-1, -1};
    if ((o.input && ::pipe(in) != 0) || ::pipe(out) != 0 || (o.displayFd && ::pipe(disp) != 0)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (o.group) ::setpgid(0, 0);
      if (o.input) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      }
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (o.displayFd) ::dup2(disp[1], 3);
      if (o.inChild) o.inChild();
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (o.group) ::setpgid(pid_, pid_);
    if (o.input) {
      ::close(in[0]);
      in_ = in[1];
    }
    ::close(out[1]);
    out_ = out[0];
    if (o.displayFd) {
      ::close(disp[1]);
      display_ = disp[0];
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(group_ ? -pid_ : pid_, group_ ? SIGTERM : SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, display_})
      if (fd >= 0) ::close(fd);
  }
  // True once the output holds `text`; false when the output ended first.
  bool readUntil(const std::string& text) {
    char buf[4096];
    while (text_.find(text) == std::string::npos) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& line) { (void)!::write(in_, line.data(), line.size()); }
  void signal(int sig) { ::kill(pid_, sig); }
  // Reads the output to its end and reaps the child: its exit status, or 128 + the signal.
  int wait() {
    readUntil("\x01never");
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The display number the X server wrote once it was ready; empty when it ended first.
  std::string display() {
    std::string number;
    char c;
    while (::read(display_, &c, 1) == 1 && c != '\n') number += c;
    return number;
  }
  const std::string& output() const { return text_; }

 private:
  pid_t pid_ = -1;
  bool group_ = false, reaped_ = false;
  int in_ = -1, out_ = -1, display_ = -1;
  std::string text_;
};

// The console, typed to on its input. With |freshHome| it runs as root on a fresh machine: no
// runtime or data folder in its environment and a home without ~/.local.
class Console : public Child {
 public:
  // `data`: the name of its data folder in `dir`. `uid`: the user it runs as (its folders must be
  // that user's).
  Console(const std::string& dir, const std::vector<std::string>& args, bool freshHome = false,
          const std::string& data = "data", uid_t uid = 0)
      : Child(Argv(args), Setup(dir, freshHome, data, uid)) {}

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DMS_CONSOLE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static Options Setup(const std::string& dir, bool freshHome, const std::string& data, uid_t uid) {
    Options o;
    o.input = true;
    o.inChild = [dir, freshHome, data, uid] {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      if (freshHome) {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("VXL_DATA_DIR");
        ::setenv("HOME", (dir + "/home").c_str(), 1);
      } else {
        ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("VXL_DATA_DIR", (dir + "/" + data).c_str(), 1);
      }
    };
    return o;
  }
};

// An outside program in its own process group.
class Outside : public Child {
 public:
  explicit Outside(const std::vector<std::string>& argv, bool displayFd = false) : Child(argv, Setup(displayFd)) {}

 private:
  static Options Setup(bool displayFd) {
    Options o;
    o.group = true;
    o.displayFd = displayFd;
    return o;
  }
};

std::string prepare() {
  char tmpl[] = "/tmp/dms-console-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/run").c_str(), 0700);
  ::mkdir((dir + "/data").c_str(), 0700);
  ::mkdir((dir + "/home").c_str(), 0700);
  ::mkdir((dir + "/media").c_str(), 0755);
  const std::string m = dir + "/media/";
  const std::vector<std::vector<std::string>> make = {
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", m + "clip.mp4"},
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=1", m + "tone.mp3"},
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", m + "card.jpg"},
  };
  for (const auto& argv : make) vxl::testing::RunCommand(argv);
  return dir;
}

std::string lanIf;
std::string consoleNs;

int onceSteps(const std::string& dir, bool freshHome) {
  Console c(dir, {"--once", "--name", "Test Den", dir + "/media"}, freshHome);
  const int status = c.wait();
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(status == 0);
  CHECK(c.output().find("[scan] completed: 3 files") != std::string::npos);
  CHECK(c.output().find("[summary] 3 items; shared: " + dir + "/media") != std::string::npos);
  CHECK(c.output().find("[server] stopped") != std::string::npos);
  // The settings and the host's output live in the data folder, made private with its parents.
  const std::string folder = freshHome ? dir + "/home/.local/share/vesk" : dir + "/data";
  struct stat st {};
  CHECK(::stat(folder.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
  CHECK(::access((folder + "/Wystemar.log").c_str(), F_OK) == 0);
  return 0;
}

// A second --once on the library the first indexed: the host's opening pass over the known files
// ends before the console listens, and the console must still see a complete scan and end.
int onceAgainSteps(const std::string& dir) {
  if (const int failed = onceSteps(dir, false)) return failed;
  Console c(dir, {"--once", dir + "/media"});
  const int status = c.wait();
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(status == 0);
  CHECK(c.output().find("[scan] completed: 3 files") != std::string::npos);
  CHECK(c.output().find("[summary] 3 items; shared: " + dir + "/media") != std::string::npos);
  return 0;
}

std::vector<std::string> programsIn(const std::string& name);

// Ctrl-C (here SIGTERM) while --once waits for a long first scan ends the console, which stops
// the server and the host it started.
int onceInterruptedSteps(const std::string& dir, const std::string& nsName) {
  ::mkdir((dir + "/many").c_str(), 0755);
  for (int i = 0; i < 600; ++i)
    CHECK(std::filesystem::copy_file(dir + "/media/tone.mp3", dir + "/many/tone" + std::to_string(i) + ".mp3"));
  Console c(dir, {"--once", dir + "/many"});
  CHECK(c.readUntil("[scan] started"));
  c.signal(SIGTERM);
  const int status = c.wait();
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(status == 1);
  CHECK(c.output().find("[scan] interrupted before the scan completed") != std::string::npos);
  CHECK(c.output().find("[summary]") == std::string::npos);
  CHECK(c.output().find("[server] stopped") != std::string::npos);
  for (const std::string& program : programsIn(nsName)) CHECK(program != "Wystemar");
  return 0;
}

// The locations of the media servers the device finds by SSDP, each once.
std::vector<std::string> discover(vxl::testing::Netns& lan) {
  std::string found;
  lan.Exec({"gssdp-discover", "-i", lanIf, "-n", "4", "-t", "urn:schemas-upnp-org:device:MediaServer:1"}, &found);
  std::vector<std::string> locations;
  for (std::size_t at = 0; (at = found.find("Location: ", at)) != std::string::npos; at += 10) {
    const std::string location = found.substr(at + 10, found.find('\n', at) - at - 10);
    if (std::find(locations.begin(), locations.end(), location) == locations.end()) locations.push_back(location);
  }
  return locations;
}

// The server's description and its answer to a Browse of the root's children.
struct Served {
  std::string description, browse;
};
Served ask(vxl::testing::Netns& lan, const std::string& location) {
  Served s;
  if (lan.Exec({"curl", "-s", "-f", location}, &s.description) != 0) return s;
  // Browse of the root's children through the ContentDirectory's control URL.
  const auto cds = s.description.find("urn:schemas-upnp-org:service:ContentDirectory:1");
  const auto ctl = s.description.find("<controlURL>", cds);
  if (cds == std::string::npos || ctl == std::string::npos) return s;
  const std::string path = s.description.substr(ctl + 12, s.description.find("</controlURL>", ctl) - ctl - 12);
  const std::string base = location.substr(0, location.find('/', 7));
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  lan.Exec({"curl", "-s", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
            "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "--data-binary", body,
            base + (path.empty() || path[0] != '/' ? "/" : "") + path},
           &s.browse);
  return s;
}

std::string tagText(const std::string& text, const std::string& tag) {
  const auto at = text.find("<" + tag + ">");
  if (at == std::string::npos) return "";
  const auto from = at + tag.size() + 2;
  return text.substr(from, text.find("</" + tag + ">", from) - from);
}

int servingSteps(const std::string& dir, vxl::testing::Netns& lan) {
  Console c(dir, {"--allow-all", "--name", "Den", dir + "/media"});
  CHECK(c.readUntil("[scan] completed: 3 files"));

  const std::vector<std::string> found = discover(lan);
  CHECK(found.size() == 1);
  const std::string location = found[0];
  CHECK(location.rfind("http://10.77.0.1:", 0) == 0);
  // With --allow-all a new device's first request is served already.
  const Served served = ask(lan, location);
  CHECK(c.readUntil("[client] new: 10.77.0.2"));
  CHECK(served.description.find("urn:schemas-upnp-org:service:ContentDirectory:1") != std::string::npos);
  std::fprintf(stderr, "Browse answer: %.400s\n", served.browse.c_str());
  CHECK(served.browse.find("BrowseResponse") != std::string::npos ||
        served.browse.find("<errorCode>501</errorCode>") != std::string::npos);
  // The console names the server as TVs show it.
  const std::string shown = tagText(served.description, "friendlyName");
  CHECK(shown == "[PC]Den");
  CHECK(c.output().find("[server] sharing as \"" + shown + "\"") != std::string::npos);

  c.type("clients\n");
  CHECK(c.readUntil("allowed"));
  // A MAC as it is usually written, of a device not seen yet; a mistyped one is named so.
  c.type("allow d6:dc:30:f3:f6:dc\n");
  CHECK(c.readUntil("[client] allowed: not seen yet (D6-DC-30-F3-F6-DC)"));
  c.type("deny d6:dc:30:f3:f6\n");
  CHECK(c.readUntil("deny d6:dc:30:f3:f6: not a MAC address"));
  c.type("clients\n");
  CHECK(c.readUntil("  not seen yet D6-DC-30-F3-F6-DC allowed"));
  c.type("quit\n");
  const int status = c.wait();
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(status == 0);
  CHECK(c.output().find("[server] stopped") != std::string::npos);
  CHECK(c.output().find("0.0.0.0") == std::string::npos);
  return 0;
}

// A Browse of the root's children as a control point sends it, over `connections` connections
// opened at once from `from` and then written at once; prints how many were answered with a
// BrowseResponse. Every read is bounded.
constexpr const char* kBurstScript = R"(
import socket, sys, threading, time
host, port, path, source, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>0</ObjectID>'
        '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
        '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>').encode()
head = ('POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: text/xml; charset="utf-8"\r\n'
        'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"\r\n'
        'Content-Length: %d\r\nConnection: close\r\n\r\n' % (path, host, port, len(body))).encode()
socks = []
for i in range(n):
    s = socket.socket()
    s.settimeout(20)
    s.bind((source, 0))
    s.connect((host, port))
    socks.append(s)
time.sleep(0.3)  # a loaded control point: its requests follow its connections a moment later
for s in socks:
    s.sendall(head + body)
answered = []
def read(s):
    data = b''
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    if b'BrowseResponse' in data:
        answered.append(1)
threads = [threading.Thread(target=read, args=(s,)) for s in socks]
for t in threads: t.start()
for t in threads: t.join()
print('answered %d of %d' % (len(answered), n), flush=True)
)";

// Opens `n` connections from `source` that never send a byte, says "holding" and keeps them until
// its input closes.
constexpr const char* kSilentScript = R"(
import socket, sys
host, port, source, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
held = []
for i in range(n):
    s = socket.socket()
    s.bind((source, 0))
    s.connect((host, port))
    held.append(s)
print('holding %d' % n, flush=True)
sys.stdin.read()
)";

// The host, port and control path of the server's ContentDirectory, from its description.
struct Control {
  std::string host, path;
  int port = 0;
};
Control controlOf(vxl::testing::Netns& lan, const std::string& location) {
  Control c;
  std::string description;
  if (lan.Exec({"curl", "-s", "-f", location}, &description) != 0) return c;
  const auto cds = description.find("urn:schemas-upnp-org:service:ContentDirectory:1");
  const auto ctl = description.find("<controlURL>", cds);
  if (cds == std::string::npos || ctl == std::string::npos) return c;
  c.path = description.substr(ctl + 12, description.find("</controlURL>", ctl) - ctl - 12);
  if (c.path.empty() || c.path[0] != '/') c.path = "/" + c.path;
  const std::string hostPort = location.substr(7, location.find('/', 7) - 7);
  c.host = hostPort.substr(0, hostPort.find(':'));
  c.port = std::atoi(hostPort.substr(hostPort.find(':') + 1).c_str());
  return c;
}

// Right after a restart, a control point's first Browses sent together from one address are all
// answered; then, while another address holds 150 connections that never send a byte, a TV's
// Browses, paced over well past the grace the server gives a new connection, are each answered
// within 2 s.
int burstSteps(const std::string& dir, vxl::testing::Netns& lan) {
  {
    Console first(dir, {"--allow-all", dir + "/media"});
    CHECK(first.readUntil("[scan] completed: 3 files"));
    first.type("quit\n");
    CHECK(first.wait() == 0);
  }
  Console c(dir, {"--allow-all", dir + "/media"});
  CHECK(c.readUntil("Ctrl-C or \"quit\""));
  const std::vector<std::string> found = discover(lan);
  CHECK(found.size() == 1);
  const Control ctl = controlOf(lan, found[0]);
  CHECK(ctl.port > 0);
  const std::string port = std::to_string(ctl.port);

  std::string burst;
  lan.Exec({"python3", "-c", kBurstScript, ctl.host, port, ctl.path, "10.77.0.2", "100"}, &burst);
  std::fprintf(stderr, "burst: %s", burst.c_str());
  CHECK(burst == "answered 100 of 100\n");

  Child::Options holdOptions;
  holdOptions.input = true;
  holdOptions.group = true;
  Child silent({"ip", "netns", "exec", lan.name(), "python3", "-c", kSilentScript, ctl.host, port, "10.77.0.3", "150"},
               holdOptions);
  CHECK(silent.readUntil("holding 150"));
  const std::string url = "http://" + ctl.host + ":" + port + ctl.path;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);  // three times the grace
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    std::string out;
    lan.Exec(
        {"curl", "-s", "--max-time", "10", "--interface", "10.77.0.2", "-o", "/dev/null", "-w",
         "%{http_code} %{time_total}", "-H", "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
         "-H", "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary",
         "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
         "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
         "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>",
         url},
        &out);
    const double took = std::atof(out.substr(out.find(' ') + 1).c_str());
    if (out.rfind("200 ", 0) != 0 || took >= 2.0) std::fprintf(stderr, "TV Browse %d: %s\n", i, out.c_str());
    CHECK(out.rfind("200 ", 0) == 0);
    CHECK(took < 2.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing, not a wait for a state
  }
  c.type("quit\n");
  CHECK(c.wait() == 0);
  return 0;
}

// A TV running two UPnP stacks asks with two user agents in turn, before and after the user allows
// it: the console says so once, not once per request, and nothing follows "allow" when nothing
// changed.
int clientChangesSteps(const std::string& dir, vxl::testing::Netns& lan) {
  Console c(dir, {"--name", "Den", dir + "/media"});
  CHECK(c.readUntil("[scan] completed: 3 files"));
  const std::vector<std::string> found = discover(lan);
  CHECK(found.size() == 1);
  const char* stacks[] = {"Linux/6.1 UPnP/1.0 GUPnP/1.6.3", "VLC/3.0.18 LibVLC/3.0.18 libupnp/1.14"};
  auto ask = [&](const std::string& agent) { lan.Exec({"curl", "-s", "-o", "/dev/null", "-A", agent, found[0]}); };
  ask(stacks[0]);
  const std::string hint = "\" to let it see the shared media";
  CHECK(c.readUntil(hint));
  const std::string& out = c.output();
  const auto at = out.find("type \"allow ");
  CHECK(at != std::string::npos);
  const std::string mac = out.substr(at + 12, out.find('"', at + 12) - at - 12);
  for (int i = 1; i < 20; ++i) ask(stacks[i % 2]);
  c.type("allow " + mac + "\n");
  CHECK(c.readUntil("[client] allowed: 10.77.0.2"));
  for (int i = 0; i < 10; ++i) ask(stacks[i % 2]);
  // A name not seen before is a change, and the last event the requests cause.
  ask("Third/1.0");
  CHECK(c.readUntil("[client] changed: 10.77.0.2 (" + mac + ") \"Third/1.0\""));
  int changed = 0;
  for (std::size_t p = 0; (p = out.find("[client] changed:", p)) != std::string::npos; ++p) ++changed;
  std::fprintf(stderr, "%s", out.c_str());
  // The second stack's first request and the third name.
  CHECK(changed == 2);
  c.type("quit\n");
  CHECK(c.wait() == 0);
  return 0;
}

// A phone uploads a clip: the console names the file, how much of it arrived and from where, and
// the clip is added to the library, never removed first.
int uploadSteps(const std::string& dir, vxl::testing::Netns& lan) {
  Console c(dir, {"--allow-all", dir + "/media"});
  CHECK(c.readUntil("[scan] completed: 3 files"));
  const std::vector<std::string> found = discover(lan);
  CHECK(found.size() == 1);
  const Served served = ask(lan, found[0]);
  const auto cds = served.description.find("urn:schemas-upnp-org:service:ContentDirectory:1");
  const auto ctl = served.description.find("<controlURL>", cds);
  CHECK(cds != std::string::npos && ctl != std::string::npos);
  std::string control = served.description.substr(ctl + 12, served.description.find("</controlURL>", ctl) - ctl - 12);
  if (control.empty() || control[0] != '/') control = "/" + control;
  const std::string base = found[0].substr(0, found[0].find('/', 7));
  const std::string clip = dir + "/phone.mp4";
  vxl::testing::RunCommand(
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", clip});
  struct stat st {};
  CHECK(::stat(clip.c_str(), &st) == 0 && st.st_size > 0);
  const std::string size = std::to_string(st.st_size);
  const std::string item =
      "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
      "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
      "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;&lt;item id=&quot;&quot; "
      "parentID=&quot;DLNA.ORG_AnyContainer&quot; restricted=&quot;0&quot;&gt;&lt;dc:title&gt;phoneclip"
      "&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;res "
      "protocolInfo=&quot;http-get:*:video/mp4:*&quot; size=&quot;" +
      size + "&quot;/&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:CreateObject xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ContainerID>"
      "DLNA.ORG_AnyContainer</ContainerID><Elements>" +
      item + "</Elements></u:CreateObject></s:Body></s:Envelope>";
  std::string reply;
  lan.Exec({"curl", "-s", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
            "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#CreateObject\"", "--data-binary", body,
            base + control},
           &reply);
  // The answer's DIDL-Lite is escaped inside the SOAP body.
  const std::string key = "importUri=&quot;";
  const auto at = reply.find(key);
  if (at == std::string::npos) std::fprintf(stderr, "CreateObject: %s\n", reply.c_str());
  CHECK(at != std::string::npos);
  const std::string importUri = reply.substr(at + key.size(), reply.find("&quot;", at + key.size()) - at - key.size());
  std::string status;
  lan.Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + clip, importUri}, &status);
  CHECK(status == "200");
  CHECK(c.readUntil("[upload] completed: "));
  const std::string& out = c.output();
  const auto line = out.find("[upload] completed: ");
  const std::string completed = out.substr(line, out.find('\n', line) - line);
  // The path CreateObject claimed for it, ending in the name it asked for.
  const std::string path = completed.substr(20, completed.find(' ', 20) - 20);
  CHECK(path.find("phoneclip") != std::string::npos);
  CHECK(c.readUntil("[media] added: " + path));
  std::fprintf(stderr, "%s", out.c_str());
  CHECK(completed == "[upload] completed: " + path + " " + size + "/" + size + " bytes from 10.77.0.2");
  CHECK(out.find("[media] removed:") == std::string::npos);
  c.type("quit\n");
  CHECK(c.wait() == 0);
  return 0;
}

// A user (not root: root reads every folder) shares a folder it may not read and one with a
// subfolder it may not read: the console names both.
int unreadableSteps(const std::string& dir) {
  constexpr uid_t kNobody = 65534;
  for (const char* f : {"/run", "/data", "/home"}) CHECK(::chown((dir + f).c_str(), kNobody, kNobody) == 0);
  const std::string locked = dir + "/locked", hidden = dir + "/media/private";
  for (const std::string& d : {locked, hidden}) {
    CHECK(::mkdir(d.c_str(), 0755) == 0);
    vxl::testing::RunCommand({"cp", dir + "/media/tone.mp3", d + "/"});
    CHECK(::chmod(d.c_str(), 0) == 0);
  }
  Console c(dir, {dir + "/media", locked}, false, "data", kNobody);
  // Each scan's end brings what it could not read (the two folders may be scanned in two passes).
  const bool named = c.readUntil("[scan] cannot read " + locked + ": Permission denied\n") &&
                     c.readUntil("[scan] cannot read " + hidden + ": Permission denied\n");
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(named);
  c.type("quit\n");
  CHECK(c.wait() == 0);
  for (const std::string& d : {locked, hidden}) ::chmod(d.c_str(), 0755);
  return 0;
}

// The files under `folder` that the process `pid` holds open.
std::vector<std::string> openUnder(pid_t pid, const std::string& folder) {
  std::vector<std::string> open;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return open;
  while (const dirent* e = ::readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(folder + "/", 0) == 0)
      open.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return open;
}

// The pid of the host program serving a data folder, from its lock file.
pid_t hostOf(const std::string& data) {
  std::ifstream in(data + "/Wystemar.lock");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Two consoles with two data folders in one namespace: two servers, both browsable, each with
// its own host, ports, log and settings; ending one leaves the other serving.
int twoDataFoldersSteps(const std::string& dir, vxl::testing::Netns& lan) {
  ::mkdir((dir + "/data2").c_str(), 0700);
  ::mkdir((dir + "/media2").c_str(), 0755);
  vxl::testing::RunCommand({"cp", dir + "/media/tone.mp3", dir + "/media2/other.mp3"});
  Console a(dir, {"--allow-all", "--name", "Den", dir + "/media"});
  CHECK(a.readUntil("[scan] completed: 3 files"));
  std::string portsA;
  std::getline(std::ifstream(dir + "/data/PCVeskConfig.xml"), portsA, '\0');
  Console b(dir, {"--allow-all", "--name", "Attic", dir + "/media2"}, false, "data2");
  CHECK(b.readUntil("[scan] completed: 1 files"));
  const bool started = b.readUntil("[server] sharing as");
  if (!started) std::fprintf(stderr, "second console:\n%s\n", b.output().c_str());
  CHECK(started);
  CHECK(b.output().find("[host] starting") != std::string::npos);

  // Each host writes only in its own data folder.
  const pid_t hostA = hostOf(dir + "/data"), hostB = hostOf(dir + "/data2");
  CHECK(hostA > 0 && hostB > 0 && hostA != hostB);
  for (const std::string& f : openUnder(hostB, dir + "/data")) std::fprintf(stderr, "B holds %s\n", f.c_str());
  CHECK(openUnder(hostB, dir + "/data").empty());
  CHECK(openUnder(hostA, dir + "/data2").empty());
  std::string portsB, portsAafter;
  std::getline(std::ifstream(dir + "/data2/PCVeskConfig.xml"), portsB, '\0');
  std::getline(std::ifstream(dir + "/data/PCVeskConfig.xml"), portsAafter, '\0');
  CHECK(!portsA.empty() && portsAafter == portsA && portsB != portsA);
  CHECK(::access((dir + "/data2/Wystemar.log").c_str(), F_OK) == 0);

  // Both are found and browsed, each under its own name.
  std::vector<std::string> names;
  for (const std::string& location : discover(lan)) {
    const Served s = ask(lan, location);
    CHECK(s.browse.find("BrowseResponse") != std::string::npos);
    names.push_back(tagText(s.description, "friendlyName"));
  }
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"[PC]Attic", "[PC]Den"})
    for (const std::string& n : names) std::fprintf(stderr, "found \"%s\"\n", n.c_str());
  CHECK(names == (std::vector<std::string>{"[PC]Attic", "[PC]Den"}));

  // The second one's end leaves the first serving.
  b.type("quit\n");
  CHECK(b.wait() == 0);
  CHECK(::kill(hostA, 0) == 0);
  const std::vector<std::string> left = discover(lan);
  CHECK(left.size() == 1);
  const Served s = ask(lan, left[0]);
  CHECK(s.browse.find("BrowseResponse") != std::string::npos);
  CHECK(tagText(s.description, "friendlyName") == "[PC]Den");
  a.type("quit\n");
  CHECK(a.wait() == 0);
  CHECK(a.output().find("[host] the host program has gone") == std::string::npos);
  return 0;
}

// A real control point with a user interface: gupnp-av-cp, on a virtual X display in the TV's
// namespace, finds the server, lists it and browses its root.
int avControlPointSteps(const std::string& dir, vxl::testing::Netns& lan) {
  Console c(dir, {"--allow-all", dir + "/media"});
  CHECK(c.readUntil("[scan] completed: 3 files"));
  Outside x(
      {"ip", "netns", "exec", lan.name(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      true);
  const std::string display = x.display();
  CHECK(!display.empty());
  // GUPNP_DEBUG makes the control point print each HTTP exchange it makes; unbuffered, or the last
  // answer could wait in its buffer for output that never comes.
  Outside cp({"ip", "netns", "exec", lan.name(), "env", "DISPLAY=:" + display, "GUPNP_DEBUG=1", "stdbuf", "-o0",
              "gupnp-av-cp", "-i", lanIf});
  const bool browsed = cp.readUntil("#Browse\"") && cp.readUntil("<u:BrowseResponse") && cp.readUntil("&lt;container");
  if (!browsed) std::fprintf(stderr, "gupnp-av-cp:\n%s\n", cp.output().c_str());
  CHECK(browsed);
  CHECK(cp.output().find("User-Agent: gupnp-av-cp") != std::string::npos);
  c.type("quit\n");
  CHECK(c.wait() == 0);
  return 0;
}

// The names of the programs running in the namespace `name`.
std::vector<std::string> programsIn(const std::string& name) {
  std::string pids;
  vxl::testing::RunCommand({"ip", "netns", "pids", name}, &pids);
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::size_t end; (end = pids.find('\n', at)) != std::string::npos; at = end + 1) {
    std::ifstream comm("/proc/" + pids.substr(at, end - at) + "/comm");
    std::string program;
    std::getline(comm, program);
    names.push_back(program);
  }
  return names;
}

// A second console on the data folder of a running one attaches: the server keeps the name, the
// access and the folders its own console set, and the second console says so and lists what is
// shared. What it asked for is not shared after it quits, nor after a restart.
int secondConsoleSteps(const std::string& dir, vxl::testing::Netns& lan) {
  ::mkdir((dir + "/media2").c_str(), 0755);
  vxl::testing::RunCommand({"cp", dir + "/media/tone.mp3", dir + "/media2/other.mp3"});
  Console a(dir, {"--name", "Den", dir + "/media"});
  CHECK(a.readUntil("[scan] completed: 3 files"));
  CHECK(a.readUntil("new devices are denied until allowed"));
  Console b(dir, {"--allow-all", "--name", "Attic", dir + "/media2"});
  CHECK(b.readUntil("Ctrl-C or \"quit\""));
  std::fprintf(stderr, "second console:\n%s\n", b.output().c_str());
  CHECK(b.output().find("[server] attached to the server already sharing as \"[PC]Den\"") != std::string::npos);
  CHECK(b.output().find("[share] shared: " + dir + "/media\n") != std::string::npos);
  b.type("quit\n");
  CHECK(b.wait() == 0);
  CHECK(b.output().find("[server] left running") != std::string::npos);
  // Still the first console's server: a device it never allowed is refused.
  const std::vector<std::string> found = discover(lan);
  CHECK(found.size() == 1);
  std::string code;
  lan.Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", found[0]}, &code);
  std::fprintf(stderr, "description for a device not allowed: %s\n", code.c_str());
  CHECK(code != "200");
  CHECK(a.output().find(dir + "/media2") == std::string::npos);
  a.type("quit\n");
  CHECK(a.wait() == 0);
  // A restart shares the first console's folders alone.
  Console c(dir, {dir + "/media"});
  CHECK(c.readUntil("Ctrl-C or \"quit\""));
  std::fprintf(stderr, "restarted console:\n%s\n", c.output().c_str());
  CHECK(c.output().find("[share] shared: " + dir + "/media\n") != std::string::npos);
  c.type("quit\n");
  CHECK(c.wait() == 0);
  return 0;
}

// Two consoles started at the same instant on one data folder: one starts the host and its
// server, the other attaches to them. The one that attached leaves the server running when it
// quits; the one that started it ends it.
int twoConsolesAtOnceSteps(const std::string& dir, vxl::testing::Netns& lan) {
  for (int round = 0; round < 3; ++round) {
    Console a(dir, {dir + "/media"});
    Console b(dir, {dir + "/media"});
    const bool aUp = a.readUntil("Ctrl-C or \"quit\""), bUp = b.readUntil("Ctrl-C or \"quit\"");
    if (!aUp || !bUp) std::fprintf(stderr, "round %d:\n%s\n---\n%s\n", round, a.output().c_str(), b.output().c_str());
    CHECK(aUp && bUp);
    const bool aStarted = a.output().find("[host] starting") != std::string::npos;
    const bool bStarted = b.output().find("[host] starting") != std::string::npos;
    CHECK(aStarted != bStarted);
    Console& starter = aStarted ? a : b;
    Console& attached = aStarted ? b : a;
    const pid_t host = hostOf(dir + "/data");
    CHECK(host > 0);
    attached.type("quit\n");
    CHECK(attached.wait() == 0);
    CHECK(::kill(host, 0) == 0);
    CHECK(discover(lan).size() == 1);  // still serving
    starter.type("quit\n");
    CHECK(starter.wait() == 0);
    CHECK(starter.output().find("[server] left running") == std::string::npos);
    CHECK(::kill(host, 0) != 0);
  }
  return 0;
}

// The control port and every port it could move to are taken: the server cannot start, and the
// console ends the host program it started instead of leaving it running.
int startFailsSteps(const std::string& dir, const std::string& nsName) {
  std::vector<int> taken;
  for (int port = 52235; port <= 52335; ++port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    CHECK(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0);
    taken.push_back(s);
  }
  Console c(dir, {"--once", dir + "/media"});
  const int status = c.wait();
  std::fprintf(stderr, "%s", c.output().c_str());
  CHECK(status == 1);
  CHECK(c.output().find("[server] the media server did not start") != std::string::npos);
  // With the host's own reason.
  CHECK(c.output().find("no free port for HTTPTCPServerPort") != std::string::npos);
  for (const std::string& program : programsIn(nsName)) CHECK(program != "Wystemar");
  for (int s : taken) ::close(s);
  return 0;
}

class ConsoleRun : public ::testing::Test {
 protected:
  template <class Fn>
  void run(Fn scenario) {
    vxl::testing::NetTopology topo;
    auto& ns = topo.AddNamespace("con");
    consoleNs = ns.name();
    auto& lan = topo.AddNamespace("tv");
    lanIf = topo.Connect(ns, "10.77.0.1/24", lan, "10.77.0.2/24").ifB;
    // A second device on the TV's side (silent connections come from it).
    lan.Exec({"ip", "addr", "add", "10.77.0.3/24", "dev", lanIf});
    const std::string dir = prepare();
    const int failedAt = ns.RunWithOwnShm([&] { return scenario(dir, lan); }, std::chrono::seconds(120));
    EXPECT_EQ(failedAt, 0);
    // The host's own output (a sanitizer's report among it) goes with the folder otherwise.
    if (failedAt != 0)
      for (const char* log : {"/data/Wystemar.log", "/data2/Wystemar.log", "/home/.local/share/vesk/Wystemar.log"}) {
        std::ifstream in(dir + log);
        if (in)
          std::fprintf(stderr, "--- %s%s\n%s\n", dir.c_str(), log,
                       std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST_F(ConsoleRun, OnceScansAndExitsWithTheItemCount) {
  run([](const std::string& d, vxl::testing::Netns&) { return onceSteps(d, false); });
}
TEST_F(ConsoleRun, OnceRunsForRootOnAFreshMachine) {
  run([](const std::string& d, vxl::testing::Netns&) { return onceSteps(d, true); });
}
TEST_F(ConsoleRun, OnceEndsOnALibraryIndexedAlready) {
  run([](const std::string& d, vxl::testing::Netns&) { return onceAgainSteps(d); });
}
TEST_F(ConsoleRun, ABurstIsAnsweredAndSilentConnectionsLeaveATvServed) { run(burstSteps); }
TEST_F(ConsoleRun, OnceEndsOnCtrlCDuringTheScan) {
  run([](const std::string& d, vxl::testing::Netns&) { return onceInterruptedSteps(d, consoleNs); });
}
TEST_F(ConsoleRun, ServerIsFoundAndBrowsedFromThePeer) { run(servingSteps); }
TEST_F(ConsoleRun, TwoDataFoldersAreTwoServers) { run(twoDataFoldersSteps); }
TEST_F(ConsoleRun, ADeviceChangeIsOneLine) { run(clientChangesSteps); }
TEST_F(ConsoleRun, AnUploadIsNamedWithItsCountAndDevice) { run(uploadSteps); }
TEST_F(ConsoleRun, UnreadableFoldersAreNamed) {
  run([](const std::string& d, vxl::testing::Netns&) { return unreadableSteps(d); });
}
TEST_F(ConsoleRun, AvControlPointListsAndBrowsesTheServer) { run(avControlPointSteps); }
TEST_F(ConsoleRun, ASecondConsoleAttachesWithoutChangingTheServer) { run(secondConsoleSteps); }
TEST_F(ConsoleRun, TwoConsolesAtOnceShareOneServer) { run(twoConsolesAtOnceSteps); }
TEST_F(ConsoleRun, StartFailureEndsTheHostItStarted) {
  run([](const std::string& d, vxl::testing::Netns&) { return startFailsSteps(d, consoleNs); });
}
