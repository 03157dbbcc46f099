// ContentDirectory answers of the media server beside minidlna, both over one library in a
// server namespace, measured from a client namespace in the same run:
//   - the first Search by class right after our scan ends (the store fresh from a bulk build),
//     once per side;
//   - the first Browse of each of the 100 folders (cold: no answer of that folder asked before),
//     median and sum per side;
//   - Browse 200 children at offset 0 and at the last page of a 2,000-file folder, BrowseMetadata
//     of one item, Search by class and by dc:title contains: the first call (cold) and the median
//     of 30 more of the same call (warm: caches of both sides hit), curl's own time_total;
//   - Browse 200 and BrowseMetadata with 8 concurrent clients for 10 s (wrk with a Lua POST body),
//     requests/s, each row started once the TIME_WAIT sockets of the rows before it are gone;
//   - beside each single-client row, nginx (its default worker count, as Debian ships it) serving
//     our answer as a static file: the floor of this machine and network for those bytes;
//   - a restart of each server on its database: the first Browse of each of the 100 folders, all
//     sent at once as soon as the server answers, their median and worst, and the CPU the start
//     spent (ours: this process from the start to the end of its start-up scan; minidlna: its
//     process until its CPU stands still).
// The library: 12,000 distinct files (byte copies, never links, of an MP4, an MP3 with an ID3
// title, a JPEG and a PNG, 3,000 each), 100 folders of 100 plus one folder "big" of 2,000. Each
// side's count of what it indexed is printed (minidlna indexes no PNG: its "big" holds 1,500).
// Also: each side's resident memory after indexing (ours split into mapped files, anonymous
// memory and what malloc holds) and its database size (ours: the presenter's store and the
// metadata library's, each with its write-ahead log).
// Not measured: indexing speed (folder_bench), streaming. The per-file delay is set to 0 for the
// scan: the answers are measured, not the pacing. Needs root (namespaces).
// VXL_QUICK=1 builds a tenth of it; VXL_CDS_FOLDERS=<n> n folders of 100 instead (580: 60,000
// files); each side's first index is timed, wall and CPU; VXL_CDS_MEMORY_ONLY=1 ends after the memory rows;
// VXL_CDS_RESTART_ONLY=1 goes from the memory rows to the restart rows. Each
// single-client row also prints the medians of curl's phases (connected, first answer byte, last
// byte), which show where a call's time goes. The machine's load is printed before and after.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <compat/system.h>
#include <folder/Dunmere.h>
#include <mediaserver/Brannock.h>
#include <presenter/Veltroy.h>
#include <scanner/Bremwick.h>
#include <vxl/testing/netns.h>
#include <vxl/testing/upnp_config.h>
#include <vxl/testing/xml_text.h>

#include "../common/Library.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "10.79.3.1";
constexpr const char* kClient = "10.79.3.2";
constexpr int kControlPort = 52255;
constexpr int kMinidlnaPort = 8203;
constexpr int kNginxPort = 8204;

struct Target {
  std::string name;
  std::string controlUrl;
  std::string bigFolder;  // container id of "big"
  std::string item;       // one item id
  std::string root;       // container searched
  int bigCount = 0;       // the children of "big" as this server lists them (minidlna leaves out PNG files)
};

std::string Envelope(const std::string& action, const std::string& arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments + "</u:" + action +
         "></s:Body></s:Envelope>";
}

std::string BrowseArgs(const std::string& id, const std::string& flag, int start, int count) {
  return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
         std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount><SortCriteria></SortCriteria>";
}

std::string SearchArgs(const std::string& id, const std::string& criteria) {
  return "<ContainerID>" + id + "</ContainerID><SearchCriteria>" + criteria +
         "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>200</RequestedCount>"
         "<SortCriteria></SortCriteria>";
}

// The CPU of the scanner's thread when it reports the end of a pass: every file of the pass, and
// the folder provider's clean-up after it, ran on that thread.
std::atomic<double> gScanThreadCpu{-1};

int NoteScanThreadCpu(const char16_t*, ScanEventType type, FS_PathList) {
  if (type != FS_SCAN_COMPLETE) return 0;
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  gScanThreadCpu = t.tv_sec + t.tv_nsec / 1e9;
  return 0;
}

class Bench {
 public:
  Bench() {
    char tmpl[] = "/tmp/cds-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::exit(1);
    dir = tmpl;
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
  }

  void MakeLibrary(int scale) {
    const fs::path t = dir / "templates";
    fs::create_directories(t);
    const std::string ff = "ffmpeg -loglevel error -y ";
    Sh(ff + "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -pix_fmt yuv420p '" + (t / "v.mp4").string() + "'");
    Sh(ff + "-f lavfi -i sine=duration=1 -metadata title='Bench Song' -c:a libmp3lame '" + (t / "a.mp3").string() +
       "'");
    Sh(ff + "-f lavfi -i testsrc=size=64x48 -frames:v 1 '" + (t / "i.jpg").string() + "'");
    Sh(ff + "-f lavfi -i testsrc=size=64x48 -frames:v 1 '" + (t / "p.png").string() + "'");
    media = dir / "library";
    const std::vector<fs::path> templates = {t / "v.mp4", t / "a.mp3", t / "i.jpg", t / "p.png"};
    std::map<std::string, int> made;
    int serial = 0;
    // VXL_CDS_FOLDERS=<n>: n folders of 100 instead of 100 (580: a library of 60,000 files).
    const char* folderCount = std::getenv("VXL_CDS_FOLDERS");
    const int count = folderCount != nullptr ? std::max(1, std::atoi(folderCount)) : 100 / scale;
    const int folders = vxl::bench::CopyLibrary(media, "d", count, 100, templates, &made, &serial);
    fs::create_directories(media / "big");
    int big = 0;
    for (int i = 0; i < 2000 / scale && big >= 0; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d", serial++);
      const fs::path& from = templates[static_cast<size_t>(i) % templates.size()];
      big = vxl::bench::PlaceCopy(from, media / "big" / (name + from.extension().string())) ? big + 1 : -1;
      ++made[from.extension().string()];
    }
    if (folders < 0 || big < 0 || vxl::bench::SharedFiles(media) != 0) {
      std::fprintf(stderr, "library not made of distinct files\n");
      std::exit(1);
    }
    files = folders + big;
    std::printf("library: %d distinct files (copies, no links): %s\n", files, vxl::bench::Breakdown(made).c_str());
  }

  void StartNetwork() {
    topology = std::make_unique<vxl::testing::NetTopology>();
    server = &topology->AddNamespace("cdsbsrv");
    client = &topology->AddNamespace("cdsbcli");
    link = topology->Connect(*server, std::string(kServer) + "/24", *client, std::string(kClient) + "/24");
  }

  void StartOurs() {
    for (const char* v : {"VXL_DATA_DIR", "VESK_DATA_DIR", "VXL_REGISTRY_DIR", "VXL_PRIVATE_DIR"}) {
      setenv(v, (dir / "data").c_str(), 1);
    }
    fs::create_directories(dir / "data");
    Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
    const fs::path host = compat::GetModuleDirectory();
    if (!vxl::testing::WriteUpnpConfig(host / "UPnPConfig.xml", {kControlPort, 52256, 52257})) std::exit(1);
    if (!joined.Join(*server)) std::exit(1);
    // The folder provider paces new files (100 ms twice each) to stay light on a desktop; the
    // benchmark measures answers, not that pacing.
    Dunmere::SetNewFileDelay(0);
    dms = Brannock::getInstance();
    dms->addShareEventListener(&scans);
    dms->setDefaultAllowed();
    const auto t0 = std::chrono::steady_clock::now();
    cpuAtStart = CpuNow();
    const std::string mediaPath = media.string();  // one string: both iterators must be of it
    std::u16string path(mediaPath.begin(), mediaPath.end());
    dms->addShareFolder(path.c_str());
    if (dms->start() != DMS_RET_SUCCESS) std::exit(1);
    scans.Wait();
    ourIndexSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ourIndexCpu = CpuNow() - cpuAtStart;
    std::printf("our scan of %d files: %.1f s\n", files, ourIndexSeconds);
  }

  // This process's CPU (user and system) so far.
  static double CpuNow() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }

  // nginx in the server namespace, serving `root`: how fast this machine delivers the same
  // bytes when nothing is computed, with nginx at its best (Debian's "worker_processes auto").
  // Its workers run as an unprivileged user: the folders on the way are opened for reading.
  void StartNginx(const fs::path& root) {
    const fs::path n = dir / "nginx";
    fs::create_directories(n);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    std::ofstream(n / "nginx.conf") << "worker_processes auto;\ndaemon off;\npid " << (n / "pid").string()
                                    << ";\nerror_log " << (n / "error.log").string()
                                    << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                    << "  client_body_temp_path " << n.string() << ";\n  proxy_temp_path " << n.string()
                                    << ";\n  fastcgi_temp_path " << n.string() << ";\n  uwsgi_temp_path " << n.string()
                                    << ";\n  scgi_temp_path " << n.string() << ";\n  server {\n    listen " << kServer
                                    << ":" << kNginxPort << ";\n    root " << root.string() << ";\n  }\n}\n";
    nginx = &server->Spawn({"nginx", "-c", (n / "nginx.conf").string()}, (n / "out.txt").string());
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
      std::string code;
      client->Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://" + std::string(kServer) + ":" + std::to_string(kNginxPort) + "/"},
                   &code);
      if (code == "404" || code == "403" || code == "200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "nginx did not start\n");
    std::exit(1);
  }

  void StartMinidlna() {
    const fs::path m = dir / "minidlna";
    fs::create_directories(m / "db");
    std::ofstream(m / "minidlna.conf") << "media_dir=" << media.string() << "\ndb_dir=" << (m / "db").string()
                                       << "\nlog_dir=" << m.string() << "\nport=" << kMinidlnaPort
                                       << "\nnetwork_interface=" << link.ifA << "\ninotify=no\nfriendly_name=bench\n";
    const auto t0 = std::chrono::steady_clock::now();
    minidlna = &server->Spawn({"minidlnad", "-S", "-f", (m / "minidlna.conf").string(), "-P", (m / "pid").string()},
                              (m / "out.txt").string());
    // minidlna reports the end of its scan only in its log: polled every 100 ms.
    for (int i = 0; i < 18000; ++i) {
      std::ifstream log(m / "minidlna.log");
      std::stringstream ss;
      ss << log.rdbuf();
      if (ss.str().find("Scanning " + media.string() + " finished") != std::string::npos) {
        theirIndexSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        theirIndexCpu = vxl::bench::TreeCpuSeconds(minidlna->pid());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "minidlna did not finish its scan\n");
    std::exit(1);
  }

  // curl's phases of one call, in ms: TCP connect done, first answer byte, last answer byte.
  struct Phases {
    double connect = 0, firstByte = 0, total = 0;
  };

  // One SOAP call from the client namespace: the body, and curl's phases. A timed call (phases
  // given) throws the answer away: writing it over a file on this disk costs curl 0.6-0.8 ms
  // (ext4 flushes a truncated file on close), which would be counted as the server's time.
  std::string Post(const std::string& url, const std::string& action, const std::string& args, Phases* phases) {
    const fs::path body = dir / "body.xml";
    std::ofstream(body) << Envelope(action, args);
    const fs::path outFile = phases != nullptr ? fs::path("/dev/null") : dir / "answer.xml";
    std::string timing;
    std::vector<std::string> call = {"curl",       "-s",
                                     "--max-time", "30",
                                     "-o",         outFile.string(),
                                     "-w",         "%{time_connect} %{time_starttransfer} %{time_total}"};
    if (!action.empty()) {  // no action: a plain GET of the URL
      call.insert(call.end(),
                  {"-H", "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" + action + "\"", "-H",
                   "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body.string()});
    }
    call.push_back(url);
    client->Exec(call, &timing);
    if (phases != nullptr) {
      std::istringstream in(timing);
      in >> phases->connect >> phases->firstByte >> phases->total;
      phases->connect *= 1000.0;
      phases->firstByte *= 1000.0;
      phases->total *= 1000.0;
      return "";
    }
    std::ifstream in(outFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Medians of 30 calls, phase by phase (a GET of the URL when action is empty); `cold`: the
  // first call of all, before the sample and the 30.
  Phases Median(const std::string& url, const std::string& action, const std::string& args, std::string* sample,
                Phases* cold = nullptr) {
    if (cold != nullptr) Post(url, action, args, cold);
    if (sample != nullptr) *sample = Post(url, action, args, nullptr);
    std::vector<Phases> runs;
    for (int i = 0; i < 30; ++i) {
      Phases p;
      Post(url, action, args, &p);
      runs.push_back(p);
    }
    auto median = [&](double Phases::*field) {
      std::vector<double> v;
      for (const Phases& p : runs) v.push_back(p.*field);
      std::sort(v.begin(), v.end());
      return (v[14] + v[15]) / 2;
    };
    return Phases{median(&Phases::connect), median(&Phases::firstByte), median(&Phases::total)};
  }

  // Both servers close the connection after every answer, so a wrk row leaves one TIME_WAIT
  // socket per request in the server namespace: tens of thousands, as many as the client has
  // ports. A later row's connects then meet those 4-tuples and wait for the kernel to clear
  // them, which slows the faster side most. Each row starts once they are gone (at most 60 s).
  void DrainTimeWait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
    std::string ss;
    for (;;) {
      ss.clear();
      server->Exec({"ss", "-Htn", "state", "time-wait"}, &ss);
      if (ss.empty() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!ss.empty())
      std::printf("  (%zu TIME_WAIT sockets left before a wrk row)\n",
                  static_cast<std::size_t>(std::count(ss.begin(), ss.end(), '\n')));
  }

  double Wrk(const Target& t, const std::string& args) {
    const fs::path lua = dir / "browse.lua";
    std::string body = Envelope("Browse", args);
    std::string quoted;
    for (char c : body) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = \"" << quoted
                       << "\"\nwrk.headers[\"Content-Type\"] = \"text/xml; charset=\\\"utf-8\\\"\"\n"
                       << "wrk.headers[\"SOAPACTION\"] = "
                          "\"\\\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\\\"\"\n";
    DrainTimeWait();
    std::string out;
    client->Exec({"wrk", "-t8", "-c8", "-d10s", "-s", lua.string(), t.controlUrl}, &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
      std::fprintf(stderr, "wrk: %s\n", out.c_str());
      return 0;
    }
    std::smatch non2xx;
    if (std::regex_search(out, non2xx, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) {
      std::printf("  (%s: %s non-2xx answers under load)\n", t.name.c_str(), non2xx[1].str().c_str());
    }
    return std::atof(m[1].str().c_str());
  }

  // The id of the child container titled `title` of `parent`.
  std::string ChildNamed(const Target& t, const std::string& parent, const std::string& title) {
    std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(
        Post(t.controlUrl, "Browse", BrowseArgs(parent, "BrowseDirectChildren", 0, 0), nullptr), "Result"));
    std::regex re("<container id=\"([^\"]+)\"[^>]*>\\s*<dc:title>" + title + "</dc:title>");
    std::smatch m;
    return std::regex_search(didl, m, re) ? m[1].str() : "";
  }
  // The ids of the child containers of `parent` by title.
  std::map<std::string, std::string> Children(const Target& t, const std::string& parent) {
    std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(
        Post(t.controlUrl, "Browse", BrowseArgs(parent, "BrowseDirectChildren", 0, 0), nullptr), "Result"));
    std::map<std::string, std::string> ids;
    const std::regex re("<container id=\"([^\"]+)\"[^>]*>\\s*<dc:title>([^<]*)</dc:title>");
    for (std::sregex_iterator it(didl.begin(), didl.end(), re), end; it != end; ++it) ids[(*it)[2]] = (*it)[1];
    return ids;
  }
  // The id of the first child of `parent`, and the number of its children.
  std::string FirstItem(const Target& t, const std::string& parent, int* children) {
    const std::string answer = Post(t.controlUrl, "Browse", BrowseArgs(parent, "BrowseDirectChildren", 0, 1), nullptr);
    *children = std::atoi(vxl::testing::TagText(answer, "TotalMatches").c_str());
    std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(answer, "Result"));
    std::smatch m;
    return std::regex_search(didl, m, std::regex("<item id=\"([^\"]+)\"")) ? m[1].str() : "";
  }

  // The first Browse of each folder of `ids`, all sent at once from the client namespace (one
  // curl each); the time of each in ms, or none when a call failed.
  std::vector<double> Burst(const std::string& url, const std::vector<std::string>& ids) {
    const fs::path script = dir / "burst.sh";
    std::ofstream out(script);
    for (size_t i = 0; i < ids.size(); ++i) {
      const fs::path body = dir / ("burst-" + std::to_string(i) + ".xml");
      std::ofstream(body) << Envelope("Browse", BrowseArgs(ids[i], "BrowseDirectChildren", 0, 200));
      out << "curl -s --max-time 30 -o /dev/null -w '%{http_code} %{time_total}\\n' -H 'SOAPACTION: "
             "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"' -H 'Content-Type: text/xml; "
             "charset=\"utf-8\"' --data-binary @'"
          << body.string() << "' '" << url << "' &\n";
    }
    out << "wait\n";
    out.close();
    std::string timing;
    client->Exec({"sh", script.string()}, &timing);
    std::vector<double> ms;
    std::istringstream in(timing);
    int code = 0;
    double seconds = 0;
    while (in >> code >> seconds) {
      if (code == 200) ms.push_back(seconds * 1000.0);
    }
    return ms;
  }

  // Our server stopped and started again on its database, the burst sent as soon as start()
  // returns; the CPU this process spent from the start to the end of the start-up scan.
  std::vector<double> RestartOurs(const std::string& url, const std::vector<std::string>& ids, double* cpu,
                                  double* scanCpu, double* scanSeconds) {
    dms->removeShareEventListener(&scans);
    dms->stop();
    dms->destroyInstance();
    Veltroy::DestroyInstance();
    ScanWaiter restarted;
    auto cpuNow = [] { return CpuNow(); };
    gScanThreadCpu = -1;
    const double cpu0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    dms = Brannock::getInstance();
    // Behind the folder provider's handler, so that its clean-up at the pass's end is counted.
    FS_AddEventHandler(&NoteScanThreadCpu, 0xffff);
    dms->addShareEventListener(&restarted);
    if (dms->start() != DMS_RET_SUCCESS) std::exit(1);
    std::vector<double> ms = Burst(url, ids);
    restarted.Wait();
    *scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = cpuNow() - cpu0;
    // The end is announced from the folder provider's handler, before the one that notes the CPU.
    for (int i = 0; i < 10000 && gScanThreadCpu < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *scanCpu = gScanThreadCpu;
    dms->removeShareEventListener(&restarted);
    return ms;
  }

  // minidlna stopped and started again on its database; the burst once it answers; the CPU its
  // process spent until that stands still for two seconds.
  std::vector<double> RestartMinidlna(const std::string& url, const std::vector<std::string>& ids, double* cpu) {
    minidlna->Kill(15);
    minidlna->Wait(std::chrono::seconds(10));
    const fs::path m = dir / "minidlna";
    minidlna = &server->Spawn({"minidlnad", "-S", "-f", (m / "minidlna.conf").string(), "-P", (m / "pid").string()},
                              (m / "out-restart.txt").string());
    const std::string desc = "http://" + std::string(kServer) + ":" + std::to_string(kMinidlnaPort) + "/rootDesc.xml";
    for (int i = 0; i < 3000; ++i) {
      std::string code;
      client->Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", desc}, &code);
      if (code == "200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> ms = Burst(url, ids);
    double last = -1;
    for (int still = 0; still < 2;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double now = vxl::bench::TreeCpuSeconds(minidlna->pid());
      still = now == last ? still + 1 : 0;
      last = now;
    }
    *cpu = last;
    return ms;
  }

  struct ScanWaiter : ShareEventListener {
    void onScanStarted(ScanningInfo*) override {}
    void onScanProgressChanged(ScanningInfo*) override {}
    void onScanCompleted(ScanningInfo*) override {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    }
    void onShareFolderAdded(const char16_t*) override {}
    void onShareFolderRemoved(const char16_t*) override {}
    void Wait() {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return done; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };

  fs::path dir;
  fs::path media;
  int files = 0;
  // First index: wall from the start to the end of the scan; CPU of minidlna's process tree at
  // that point, ours of this process (and again once our library has settled: the pictures'
  // analysis and the views' filing that go on after the scan).
  double theirIndexSeconds = 0, theirIndexCpu = 0, ourIndexSeconds = 0, ourIndexCpu = 0, cpuAtStart = 0;
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* server = nullptr;
  vxl::testing::Netns* client = nullptr;
  vxl::testing::NetTopology::Link link;
  vxl::testing::JoinedNamespace joined;  // left before the namespaces are deleted
  vxl::testing::NetnsProcess* minidlna = nullptr;
  vxl::testing::NetnsProcess* nginx = nullptr;
  Brannock* dms = nullptr;
  ScanWaiter scans;
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool quick = std::getenv("VXL_QUICK") != nullptr;
  Bench b;
  vxl::bench::PrintLoad("before");
  b.MakeLibrary(quick ? 10 : 1);
  b.StartNetwork();
  b.StartMinidlna();
  b.StartOurs();

  Target ours{"ours", "", "", "", "0"};
  // Our control URL from the description; the first contact registers the client, then allow it.
  {
    std::string desc;
    const std::string descUrl = "http://" + std::string(kServer) + ":" + std::to_string(kControlPort);
    std::string out;
    b.client->Exec({"gssdp-discover", "-i", b.link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "3"},
                   &out);
    std::smatch m;
    std::regex loc("Location:\\s+(http://" + std::string(kServer) + ":" + std::to_string(kControlPort) + "\\S*)");
    if (!std::regex_search(out, m, loc)) {
      std::fprintf(stderr, "our server not discovered:\n%s\n", out.c_str());
      return 1;
    }
    b.client->Exec({"curl", "-s", "-o", "/dev/null", m[1].str()}, &desc);
    b.dms->allowAllClient();
    b.client->Exec({"curl", "-s", m[1].str()}, &desc);
    std::smatch c;
    if (!std::regex_search(desc, c,
                           std::regex("ContentDirectory:1</serviceType>[\\s\\S]*?<controlURL>([^<]+)</controlURL>"))) {
      std::fprintf(stderr, "no control URL in:\n%s\n", desc.c_str());
      return 1;
    }
    ours.controlUrl = descUrl + c[1].str();
  }
  Target theirs{"minidlna", "http://" + std::string(kServer) + ":" + std::to_string(kMinidlnaPort) + "/ctl/ContentDir",
                "", "", "0"};
  const std::string byClass = SearchArgs("0", "upnp:class derivedfrom &quot;object.item.audioItem&quot;");
  // The first Search by class with the store fresh from the scan's bulk build (minidlna's scan
  // ended long before: its figure is an ordinary first call).
  {
    Bench::Phases a, c;
    b.Post(ours.controlUrl, "Search", byClass, &a);
    b.Post(theirs.controlUrl, "Search", byClass, &c);
    std::printf("first Search by class after the scan, ms: ours %.3f, minidlna %.3f\n", a.total, c.total);
  }
  // Folder views: ours "1" -> the shared folder -> "big"; minidlna "64" (folders) -> "big".
  const std::string shared = b.ChildNamed(ours, "1", "library");
  ours.bigFolder = b.ChildNamed(ours, shared, "big");
  theirs.bigFolder = b.ChildNamed(theirs, "64", "big");
  ours.item = b.FirstItem(ours, ours.bigFolder, &ours.bigCount);
  theirs.item = b.FirstItem(theirs, theirs.bigFolder, &theirs.bigCount);
  if (ours.bigFolder.empty() || theirs.bigFolder.empty() || ours.item.empty() || theirs.item.empty()) {
    std::fprintf(stderr, "folder ids: ours '%s' '%s', minidlna '%s' '%s'\n", ours.bigFolder.c_str(), ours.item.c_str(),
                 theirs.bigFolder.c_str(), theirs.item.c_str());
    return 1;
  }
  // The views provider keeps filing and analysing pictures after the scan has ended; measure
  // once the SystemUpdateID has stood still for five seconds (asked once a second).
  {
    std::string last;
    int still = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (still < 5) {
      std::string id = vxl::testing::TagText(b.Post(ours.controlUrl, "GetSystemUpdateID", "", nullptr), "Id");
      still = id == last ? still + 1 : 0;
      last = id;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("our library settled %.0f s after the scan\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const double settledCpu = Bench::CpuNow() - b.cpuAtStart;
    std::printf(
        "first index of %d files: wall s ours %.1f, minidlna %.1f (ours/minidlna %.2fx); CPU s ours %.1f (%.1f once "
        "settled), minidlna %.1f (ours/minidlna %.2fx, settled %.2fx)\n",
        b.files, b.ourIndexSeconds, b.theirIndexSeconds, b.ourIndexSeconds / std::max(b.theirIndexSeconds, 1e-9),
        b.ourIndexCpu, settledCpu, b.theirIndexCpu, b.ourIndexCpu / std::max(b.theirIndexCpu, 1e-9),
        settledCpu / std::max(b.theirIndexCpu, 1e-9));
  }
  // Memory after indexing: ours is this whole process (server, store, caches, the bench's own
  // little), minidlna its server process.
  auto fileMb = [](const fs::path& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
  };
  // Our stores: the presenter's and the metadata library's (what it read of each file, its
  // thumbnails' rows), each with its write-ahead log; minidlna keeps both in one.
  const double presenterMb = vxl::bench::FilesBytes(b.dir, "presenter.db") / 1048576.0;
  const double metadataMb = vxl::bench::FilesBytes(b.dir / "data", "arlenth.db") / 1048576.0;
  const double theirDbMb = vxl::bench::FilesBytes(b.dir / "minidlna" / "db", "files.db") / 1048576.0;
  std::printf(
      "RSS after indexing: ours %.1f MB, minidlna %.1f MB; database: ours %.1f MB (presenter %.1f, log %.1f; "
      "metadata %.1f, log %.1f), minidlna %.1f MB (ours/minidlna %.2fx)\n",
      vxl::bench::RssKb(getpid()) / 1024.0, vxl::bench::RssKb(b.minidlna->pid()) / 1024.0, presenterMb + metadataMb,
      fileMb(b.dir / "presenter.db"), fileMb(b.dir / "presenter.db-wal"), fileMb(b.dir / "data" / "arlenth.db"),
      fileMb(b.dir / "data" / "arlenth.db-wal"), theirDbMb, (presenterMb + metadataMb) / std::max(theirDbMb, 1e-9));
  {
    // Where ours goes: mapped files (libraries, the store's shared log index) against anonymous
    // memory, and of that what malloc holds in use and what it keeps free.
    const struct mallinfo2 mi = mallinfo2();
    std::printf("  ours: anonymous %.1f MB, files %.1f MB; malloc in use %.1f MB, kept free %.1f MB\n",
                vxl::bench::StatusKb(getpid(), "RssAnon:") / 1024.0,
                vxl::bench::StatusKb(getpid(), "RssFile:") / 1024.0, (mi.uordblks + mi.hblkhd) / 1048576.0,
                mi.fordblks / 1048576.0);
    // The mapped files that hold the most of it.
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> perFile;
    std::string line, name;
    while (std::getline(smaps, line)) {
      long kb = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) {
        if (!name.empty()) perFile[name] += kb;
      } else if (line.find('-') < line.find(' ') && line.find(" /") != std::string::npos) {
        name = fs::path(line.substr(line.find(" /") + 1)).filename().string();
      } else if (line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]))) {
        name.clear();
      }
    }
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [file, kb] : perFile) top.emplace_back(kb, file);
    std::sort(top.rbegin(), top.rend());
    std::printf("  ours, largest mapped files:");
    for (size_t i = 0; i < top.size() && i < 6; ++i)
      std::printf(" %s %.1f MB", top[i].second.c_str(), top[i].first / 1024.0);
    std::printf("\n");
  }
  // What each side indexed: its items under the root (ours also files each one into the views,
  // which the folder tree does not count), and minidlna's database by MIME type.
  {
    const std::string items = SearchArgs("0", "upnp:class derivedfrom &quot;object.item&quot;");
    auto total = [&](const Target& t) {
      return vxl::testing::TagText(b.Post(t.controlUrl, "Search", items, nullptr), "TotalMatches");
    };
    std::printf("indexed items (Search derivedfrom object.item): ours %s, minidlna %s of %d files; \"big\" %d / %d\n",
                total(ours).c_str(), total(theirs).c_str(), b.files, ours.bigCount, theirs.bigCount);
    std::printf("minidlna's database: %s\n",
                vxl::bench::Breakdown(vxl::bench::MinidlnaIndexed((b.dir / "minidlna" / "db").string())).c_str());
  }
  // VXL_CDS_DUMP=<folder>: for reading by hand, this process's smaps, status and malloc_info,
  // and a copy of our databases with their logs, as they are after indexing.
  if (const char* dump = std::getenv("VXL_CDS_DUMP")) {
    const fs::path to(dump);
    fs::create_directories(to);
    std::error_code ec;
    for (const char* f : {"smaps", "status"}) {  // read through: /proc files report size 0
      std::ifstream in(fs::path("/proc/self") / f);
      std::ofstream(to / f) << in.rdbuf();
    }
    for (const char* f : {"presenter.db", "presenter.db-wal"}) fs::copy_file(b.dir / f, to / f, ec);
    for (const char* f : {"arlenth.db", "arlenth.db-wal"}) fs::copy_file(b.dir / "data" / f, to / f, ec);
    if (FILE* out = std::fopen((to / "malloc_info.xml").c_str(), "w")) {
      malloc_info(0, out);
      std::fclose(out);
    }
  }
  // Both servers stop before the process ends: a server thread still running while static
  // objects are destroyed crashed the process at its end.
  auto stopServers = [&b] {
    b.minidlna->Kill(15);
    b.minidlna->Wait(std::chrono::seconds(10));
    b.dms->stop();
    b.dms->destroyInstance();
    Veltroy::DestroyInstance();
  };
  if (std::getenv("VXL_CDS_MEMORY_ONLY")) {  // the rows up to here: scan, first Search, memory
    vxl::bench::PrintLoad("after");
    stopServers();
    return 0;
  }
  // Restart of both servers: the first Browse of each folder, all at once right after the start.
  auto restartRows = [&] {
    const auto oursFolders = b.Children(ours, shared), theirFolders = b.Children(theirs, "64");
    std::vector<std::string> a, c;
    for (int f = 0; f < 100 / (quick ? 10 : 1); ++f) {
      const std::string name = "d" + std::to_string(f);
      auto o = oursFolders.find(name), t = theirFolders.find(name);
      if (o == oursFolders.end() || t == theirFolders.end()) continue;
      a.push_back(o->second);
      c.push_back(t->second);
    }
    double cpuOurs = 0, cpuTheirs = 0, scanOurs = 0, scanCpu = 0;
    std::vector<double> ma = b.RestartOurs(ours.controlUrl, a, &cpuOurs, &scanCpu, &scanOurs);
    std::vector<double> mc = b.RestartMinidlna(theirs.controlUrl, c, &cpuTheirs);
    auto row = [](std::vector<double> v, size_t asked) {
      std::sort(v.begin(), v.end());
      char text[96];
      std::snprintf(text, sizeof text, "median %.3f worst %.3f (%zu of %zu answered)",
                    v.empty() ? 0.0 : v[v.size() / 2], v.empty() ? 0.0 : v.back(), v.size(), asked);
      return std::string(text);
    };
    std::printf("restart, first Browse of each of %zu folders at once, ms: ours %s; minidlna %s\n", a.size(),
                row(ma, a.size()).c_str(), row(mc, c.size()).c_str());
    std::printf(
        "restart, CPU s of the start: ours %.2f, of which the start-up scan of the unchanged files %.2f (ended "
        "after %.1f s); minidlna %.2f\n",
        cpuOurs, scanCpu, scanOurs, cpuTheirs);
  };
  if (std::getenv("VXL_CDS_RESTART_ONLY")) {
    restartRows();
    vxl::bench::PrintLoad("after");
    stopServers();
    return 0;
  }
  // VXL_CDS_HOLD=<file>: for profiling by hand, print what a call needs and wait until <file>
  // exists before the cold rows.
  if (const char* hold = std::getenv("VXL_CDS_HOLD")) {
    std::printf(
        "holding until %s exists; client namespace %s (pid %d)\n  ours %s folders in %s big %s item %s\n"
        "  minidlna %s big %s item %s\n",
        hold, b.client->name().c_str(), static_cast<int>(getpid()), ours.controlUrl.c_str(), shared.c_str(),
        ours.bigFolder.c_str(), ours.item.c_str(), theirs.controlUrl.c_str(), theirs.bigFolder.c_str(),
        theirs.item.c_str());
    while (!fs::exists(hold)) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Cold: the first Browse of each folder, no answer of it asked before on either side.
  {
    const auto oursFolders = b.Children(ours, shared), theirFolders = b.Children(theirs, "64");
    std::vector<double> a, c;
    std::vector<Bench::Phases> pas, pcs;
    for (int f = 0; f < 100 / (quick ? 10 : 1); ++f) {
      const std::string name = "d" + std::to_string(f);
      auto o = oursFolders.find(name), t = theirFolders.find(name);
      if (o == oursFolders.end() || t == theirFolders.end()) continue;
      Bench::Phases pa, pc;
      b.Post(ours.controlUrl, "Browse", BrowseArgs(o->second, "BrowseDirectChildren", 0, 200), &pa);
      b.Post(theirs.controlUrl, "Browse", BrowseArgs(t->second, "BrowseDirectChildren", 0, 200), &pc);
      a.push_back(pa.total);
      c.push_back(pc.total);
      pas.push_back(pa);
      pcs.push_back(pc);
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto sum = [](const std::vector<double>& v) {
      double x = 0;
      for (double d : v) x += d;
      return x;
    };
    std::printf(
        "first Browse of each of %zu folders, ms: median ours %.3f minidlna %.3f; sum ours %.1f minidlna %.1f "
        "(minidlna/ours %.2fx)\n",
        a.size(), med(a), med(c), sum(a), sum(c), sum(a) > 0 ? sum(c) / sum(a) : 0.0);
    // Where the time goes, as in the single-client rows: the median of each phase.
    auto phase = [&med](const std::vector<Bench::Phases>& runs, double Bench::Phases::*field) {
      std::vector<double> v;
      for (const Bench::Phases& p : runs) v.push_back(p.*field);
      return med(v);
    };
    std::printf("%-30s %5.3f/%5.3f/%5.3f  %5.3f/%5.3f/%5.3f  (connect/first byte/total)\n", "",
                phase(pas, &Bench::Phases::connect), phase(pas, &Bench::Phases::firstByte),
                phase(pas, &Bench::Phases::total), phase(pcs, &Bench::Phases::connect),
                phase(pcs, &Bench::Phases::firstByte), phase(pcs, &Bench::Phases::total));
  }
  struct Row {
    const char* label;
    std::string action;
    std::string (*args)(const Target&, int);
  };
  const Row rows[] = {
      {"Browse 200 at offset 0", "Browse",
       [](const Target& t, int) { return BrowseArgs(t.bigFolder, "BrowseDirectChildren", 0, 200); }},
      {"Browse 200, last page", "Browse",
       [](const Target& t, int n) {
         return BrowseArgs(t.bigFolder, "BrowseDirectChildren", std::max(0, n - 200), 200);
       }},
      {"BrowseMetadata of one item", "Browse",
       [](const Target& t, int) { return BrowseArgs(t.item, "BrowseMetadata", 0, 0); }},
      {"Search by class (200)", "Search",
       [](const Target& t, int) {
         return SearchArgs(t.root, "upnp:class derivedfrom &quot;object.item.audioItem&quot;");
       }},
      {"Search dc:title contains", "Search",
       [](const Target& t, int) { return SearchArgs(t.root, "dc:title contains &quot;f0004&quot;"); }},
  };
  // Each of our answers is also served by nginx as a static file: the floor of this machine
  // and network for a call that returns those bytes.
  const fs::path statics = b.dir / "static";
  fs::create_directories(statics);
  b.StartNginx(statics);
  std::printf("\n%-30s %12s %12s %8s %12s %18s\n", "single client, median ms", "ours", "minidlna", "ratio",
              "nginx, ours", "cold: ours/minidlna");
  int rowNumber = 0;
  for (const Row& r : rows) {
    std::string sampleOurs;
    std::string sampleTheirs;
    Bench::Phases coldOurs, coldTheirs;
    const Bench::Phases a = b.Median(ours.controlUrl, r.action, r.args(ours, ours.bigCount), &sampleOurs, &coldOurs);
    const Bench::Phases c =
        b.Median(theirs.controlUrl, r.action, r.args(theirs, theirs.bigCount), &sampleTheirs, &coldTheirs);
    const std::string name = std::to_string(++rowNumber) + ".xml";
    std::ofstream(statics / name) << sampleOurs;
    const Bench::Phases n =
        b.Median("http://" + std::string(kServer) + ":" + std::to_string(kNginxPort) + "/" + name, "", "", nullptr);
    std::printf("%-30s %12.3f %12.3f %7.1fx %12.3f %8.3f/%-8.3f (returned %s / %s, %zu bytes)\n", r.label, a.total,
                c.total, a.total > 0 ? c.total / a.total : 0.0, n.total, coldOurs.total, coldTheirs.total,
                vxl::testing::TagText(sampleOurs, "NumberReturned").c_str(),
                vxl::testing::TagText(sampleTheirs, "NumberReturned").c_str(), sampleOurs.size());
    // Where the time goes: connected, first byte of the answer, last byte (medians of each).
    std::printf("%-30s %5.3f/%5.3f/%5.3f  %5.3f/%5.3f/%5.3f  %5.3f/%5.3f/%5.3f  (connect/first byte/total)\n", "",
                a.connect, a.firstByte, a.total, c.connect, c.firstByte, c.total, n.connect, n.firstByte, n.total);
  }
  b.nginx->Kill(15);
  b.nginx->Wait(std::chrono::seconds(10));
  const double ra = b.Wrk(ours, BrowseArgs(ours.bigFolder, "BrowseDirectChildren", 0, 200));
  const double rc = b.Wrk(theirs, BrowseArgs(theirs.bigFolder, "BrowseDirectChildren", 0, 200));
  std::printf("%-30s %12.0f %12.0f %7.2fx\n", "8 clients Browse 200, req/s", ra, rc, rc > 0 ? ra / rc : 0.0);
  const double ma = b.Wrk(ours, BrowseArgs(ours.item, "BrowseMetadata", 0, 0));
  const double mc = b.Wrk(theirs, BrowseArgs(theirs.item, "BrowseMetadata", 0, 0));
  std::printf("%-30s %12.0f %12.0f %7.2fx\n", "8 clients BrowseMetadata, req/s", ma, mc, mc > 0 ? ma / mc : 0.0);
  b.DrainTimeWait();
  restartRows();
  vxl::bench::PrintLoad("after");
  stopServers();
  return 0;
}
