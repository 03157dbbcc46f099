// The whole media server in a namespace pair, as a TV on the LAN meets it: the facade shares a
// folder of ffmpeg-made media and allows every client; from the peer namespace gssdp-discover
// finds the MediaServer and curl browses, searches and gets the UPnP faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <compat/system.h>
#include <mediaserver/Brannock.h>
#include <presenter/Veltroy.h>
#include <vxl/testing/netns.h>
#include <vxl/testing/slow_clients.h>
#include <vxl/testing/upnp_config.h>
#include <vxl/testing/xml_text.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevAddress = "10.77.3.1";
constexpr const char* kPeerAddress = "10.77.3.2";
constexpr int kControlPort = 52245;
constexpr int kStreamingPort = 52247;

// Widens byte by byte, which is right for ASCII alone; the paths used here are ASCII.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Counts completed scans under a mutex so that a test can block until the library is filled. The
// count is never reset: after a first Wait(), Wait(2) means one further scan.
class ScanWaiter : public ShareEventListener {
 public:
  void onScanStarted(ScanningInfo*) override {}
  void onScanProgressChanged(ScanningInfo*) override {}
  void onScanCompleted(ScanningInfo*) override {
    std::lock_guard<std::mutex> lock(m);
    ++completed;
    cv.notify_all();
  }
  void onShareFolderAdded(const char16_t*) override {}
  void onShareFolderRemoved(const char16_t*) override {}
  bool Wait(int scans = 1) {
    std::unique_lock<std::mutex> lock(m);
    // Returns at once when enough scans have already completed, and false after two minutes
    // without them.
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return completed >= scans; });
  }
  std::mutex m;
  std::condition_variable cv;
  int completed = 0;
};

// Builds the network, the media and the server anew for each test. The test's own process hosts
// the server in one namespace, and clients are run as commands in the other, so requests cross a
// real link.
class MediaServerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dms-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    media = dir / "media";
    fs::create_directories(media / "Holiday");
    // The files exist before the folder is shared, so the first scan finds all four and the counts
    // in the tests hold.
    MakeMedia();
    topology = std::make_unique<vxl::testing::NetTopology>();
    dev = &topology->AddNamespace("dmsdev");
    peer = &topology->AddNamespace("dmspeer");
    link = topology->Connect(*dev, std::string(kDevAddress) + "/24", *peer, std::string(kPeerAddress) + "/24");
    // All four variables name the test's own data directory, and they are set before the server
    // instance is created.
    for (const char* v : {"VXL_DATA_DIR", "VESK_DATA_DIR", "VXL_REGISTRY_DIR", "VXL_PRIVATE_DIR"}) {
      setenv(v, (dir / "data").c_str(), 1);
    }
    fs::create_directories(dir / "data");
    Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
    // The server reads its configuration from its program's folder.
    const fs::path host = compat::GetModuleDirectory();
    ASSERT_TRUE(vxl::testing::WriteUpnpConfig(host / "UPnPConfig.xml", {kControlPort, 52246, kStreamingPort}));
    // Every thread and socket of the server lives in dev: join it before any exists.
    ASSERT_TRUE(joined.Join(*dev));
    server = Brannock::getInstance();
    // The listener is registered before a folder is shared, so the end of the first scan cannot be
    // missed.
    server->addShareEventListener(&scans);
    server->setDefaultAllowed();
    server->allowAllClient();
    ASSERT_EQ(server->addShareFolder(U(media.string()).c_str()), DMS_RET_SUCCESS);
    ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
    ASSERT_TRUE(scans.Wait());
  }
  // Undoes SetUp in reverse: the server stops while its namespace and database still exist, then
  // the presenter goes, the thread leaves the namespace, and the topology and the files follow.
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, in which case there may be no
    // server yet.
    if (server != nullptr) {
      server->removeShareEventListener(&scans);
      server->stop();
      server->destroyInstance();
    }
    Veltroy::DestroyInstance();
    joined.Leave();
    topology.reset();
    // With an error code the removal cannot throw, so leftovers do not turn a passed test into a
    // failed one.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Ffmpeg(const std::vector<std::string>& args) {
    std::string cmd = "ffmpeg -loglevel error -y";
    // Each argument is put in single quotes for the shell, so none may itself contain a single
    // quote.
    for (const std::string& a : args) cmd += " '" + a + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // One clip and one song go at the top and two pictures into Holiday: the shared folder thus has
  // three children, two of them items, and an image search finds two. The song's title tag is what
  // the title search looks for.
  void MakeMedia() {
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p",
            (media / "clip.mp4").string()});
    Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-metadata", "title=Needle Song", "-c:a",
            "libmp3lame", (media / "song.mp3").string()});
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-frames:v", "1",
            (media / "Holiday/beach.jpg").string()});
    Ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-frames:v", "1", (media / "Holiday/map.png").string()});
  }
  // The arguments are inserted as they are, so callers must escape them already, as the search
  // criteria do with their quotes.
  std::string Envelope(const std::string& service, const std::string& action, const std::string& arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
  }
  // The description's address, as gssdp-discover finds it from the peer; "" when it does not.
  std::string Discover() {
    std::string out;
    peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "4"}, &out);
    std::smatch m;
    // Takes the first Location line, which is enough while one MediaServer runs in the topology.
    return std::regex_search(out, m, std::regex("Location:\\s+(\\S+)")) ? std::string(m[1]) : std::string();
  }
  // The control URL of a service, read from the description the server publishes.
  std::string ControlUrl(const std::string& service) {
    // The description is fetched once per test and then reused, so location has to be set before
    // the first call.
    if (description.empty()) {
      peer->Exec({"curl", "-s", "--max-time", "20", location}, &description);
    }
    // The lazy match runs across line breaks and stops at the first controlURL after the wanted
    // service type, which keeps it within that service's entry.
    std::regex re("<serviceType>urn:schemas-upnp-org:service:" + service +
                  ":1</serviceType>[\\s\\S]*?<controlURL>([^<]+)</controlURL>");
    std::smatch m;
    if (!std::regex_search(description, m, re)) return "";
    std::string url = m[1];
    // An absolute URL is kept. A relative one gets the device address and control port in front,
    // with a slash added if it lacks one, so "ctl" and "/ctl" lead to the same URL.
    return url.rfind("http", 0) == 0 ? url
                                     : "http://" + std::string(kDevAddress) + ":" + std::to_string(kControlPort) +
                                           (url[0] == '/' ? "" : "/") + url;
  }
  // POSTs one action from the peer: the status line and headers, then the body.
  std::string Post(const std::string& service, const std::string& action, const std::string& arguments) {
    // The counter also numbers the files of CheckedDidl and the thumbnails, and every request
    // keeps a file of its own until TearDown.
    const std::string body = (dir / ("post-" + std::to_string(++posts) + ".xml")).string();
    std::ofstream(body) << Envelope(service, action, arguments);
    std::string out;
    // Headers and body both go to standard output, so the returned text starts with the status
    // line. The body is read from a file and sent unchanged.
    peer->Exec({"curl", "-s", "--max-time", "20", "-D", "-", "-o", "-", "-H",
                "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\"", "-H",
                "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body, ControlUrl(service)},
               &out);
    return out;
  }
  static std::string BrowseArgs(const std::string& id, const std::string& flag, int start = 0, int count = 0,
                                const std::string& sort = "", const std::string& filter = "*") {
    return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" + filter +
           "</Filter><StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" +
           std::to_string(count) + "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>";
  }
  static std::string SearchArgs(const std::string& id, const std::string& criteria, const std::string& sort = "") {
    return "<ContainerID>" + id + "</ContainerID><SearchCriteria>" + criteria +
           "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
           "<SortCriteria>" +
           sort + "</SortCriteria>";
  }
  // The Result of an answer, unescaped and checked by xmllint; "" when it is no valid XML.
  std::string CheckedDidl(const std::string& reply) {
    // The DIDL-Lite document travels as escaped text inside the SOAP answer; one round of
    // unescaping makes it XML again.
    std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
    const fs::path file = dir / ("didl-" + std::to_string(++posts) + ".xml");
    std::ofstream(file) << didl;
    return std::system(("xmllint --noout '" + file.string() + "'").c_str()) == 0 ? didl : "";
  }
  std::vector<std::string> Ids(const std::string& didl, const std::string& element) {
    std::vector<std::string> ids;
    // Finds elements whose id is the first attribute after the element name; one written in
    // another order would be missed.
    std::regex re("<" + element + " id=\"([^\"]+)\"");
    for (std::sregex_iterator i(didl.begin(), didl.end(), re), end; i != end; ++i) ids.push_back((*i)[1]);
    return ids;
  }

  fs::path dir;
  fs::path media;
  // Owns the namespaces that dev and peer point at, so both pointers are dead once TearDown has
  // reset it.
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* dev = nullptr;
  vxl::testing::Netns* peer = nullptr;
  vxl::testing::NetTopology::Link link;
  vxl::testing::JoinedNamespace joined;
  Brannock* server = nullptr;
  ScanWaiter scans;
  std::string location;
  std::string description;
  int posts = 0;
};

TEST_F(MediaServerNetns, DiscoveredBrowsedSearchedAndFaultsAnswered) {
  std::string out;
  peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "4"}, &out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Location:\\s+(\\S+)"))) << out;
  location = m[1];
  // rfind with position 0 is a prefix test: it looks at the start of the string and nowhere else.
  EXPECT_EQ(location.rfind("http://" + std::string(kDevAddress) + ":", 0), 0u) << location;
  // New devices are allowed by policy here: the first contact makes the peer a known client
  // and is served at once.
  peer->Exec({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", location}, &out);
  EXPECT_EQ(out, "200");
  ASSERT_EQ(server->allowAllClient(), DMS_RET_SUCCESS);
  ASSERT_NE(ControlUrl("ContentDirectory"), "") << location << "\n" << description;
  EXPECT_NE(description.find("<dlna:X_DLNADOC"), std::string::npos);

  // The roots and the folder view.
  std::string reply = Post("ContentDirectory", "Browse", BrowseArgs("0", "BrowseDirectChildren"));
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  std::string didl = CheckedDidl(reply);
  ASSERT_NE(didl, "") << reply;
  const std::vector<std::string> rootChildren = Ids(didl, "container");
  // Container "1" is the folder view, which the next request opens.
  EXPECT_NE(std::find(rootChildren.begin(), rootChildren.end(), "1"), rootChildren.end()) << didl;
  didl = CheckedDidl(Post("ContentDirectory", "Browse", BrowseArgs("1", "BrowseDirectChildren")));
  ASSERT_NE(didl, "");
  std::vector<std::string> folders = Ids(didl, "container");
  ASSERT_EQ(folders.size(), 1u) << didl;  // the shared folder
  didl = CheckedDidl(Post("ContentDirectory", "Browse", BrowseArgs(folders[0], "BrowseDirectChildren")));
  ASSERT_NE(didl, "");
  EXPECT_EQ(Ids(didl, "item").size(), 2u) << didl;  // clip.mp4, song.mp3
  const std::vector<std::string> sub = Ids(didl, "container");
  ASSERT_EQ(sub.size(), 1u) << didl;  // Holiday
  // Resource URLs point at the interface and port the peer reaches.
  const std::string base = "http://" + std::string(kDevAddress) + ":" + std::to_string(kStreamingPort) + "/";
  std::regex res(">(http://[^<]+)</res>");
  int urls = 0;
  for (std::sregex_iterator i(didl.begin(), didl.end(), res), end; i != end; ++i, ++urls) {
    EXPECT_EQ((*i)[1].str().rfind(base, 0), 0u) << (*i)[1];
  }
  // At least one URL for each of the two items; an item may offer converted forms as well.
  EXPECT_GE(urls, 2);
  // Every view group of the root browses into valid DIDL-Lite too.
  for (const std::string& id : rootChildren) {
    reply = Post("ContentDirectory", "Browse", BrowseArgs(id, "BrowseDirectChildren"));
    EXPECT_NE(CheckedDidl(reply), "") << id << "\n" << reply;
  }

  // The audio views: "D_A" lists its groups, a group browses too.
  didl = CheckedDidl(Post("ContentDirectory", "Browse", BrowseArgs("D_A", "BrowseDirectChildren")));
  const std::vector<std::string> audioViews = Ids(didl, "container");
  EXPECT_NE(std::find(audioViews.begin(), audioViews.end(), "A_A"), audioViews.end()) << didl;
  reply = Post("ContentDirectory", "Browse", BrowseArgs("A_T", "BrowseDirectChildren"));
  EXPECT_NE(CheckedDidl(reply), "") << reply;

  // Metadata, paging, sort and filter.
  reply = Post("ContentDirectory", "Browse", BrowseArgs(sub[0], "BrowseMetadata"));
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "1");
  EXPECT_NE(CheckedDidl(reply).find("<dc:title>Holiday</dc:title>"), std::string::npos) << reply;
  // Index 50 lies past the end of the three children: nothing is returned, yet TotalMatches still
  // gives the full 3.
  reply = Post("ContentDirectory", "Browse", BrowseArgs(folders[0], "BrowseDirectChildren", 50, 10));
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "0");
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "3");
  // Descending by title puts map before beach. With a count of 1 only map comes back, while
  // TotalMatches stays 2.
  reply = Post("ContentDirectory", "Browse", BrowseArgs(sub[0], "BrowseDirectChildren", 0, 1, "-dc:title"));
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "1");
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "2");
  EXPECT_NE(CheckedDidl(reply).find("<dc:title>map</dc:title>"), std::string::npos) << reply;
  // A filter naming just the title must drop the res elements and leave the titles.
  reply = Post("ContentDirectory", "Browse", BrowseArgs(sub[0], "BrowseDirectChildren", 0, 0, "", "dc:title"));
  didl = CheckedDidl(reply);
  EXPECT_EQ(didl.find("<res"), std::string::npos) << didl;
  EXPECT_NE(didl.find("<dc:title>beach</dc:title>"), std::string::npos) << didl;

  // Search by class and by title.
  reply =
      Post("ContentDirectory", "Search", SearchArgs("0", "upnp:class derivedfrom &quot;object.item.imageItem&quot;"));
  // The two pictures in Holiday; the clip and the song are of other classes.
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "2") << reply;
  EXPECT_NE(CheckedDidl(reply), "");
  // The criteria say "needle" and the tag says "Needle Song", so the match has to ignore case. It
  // also shows that the title comes from the tag, since the file is called song.mp3.
  reply = Post("ContentDirectory", "Search", SearchArgs("0", "dc:title contains &quot;needle&quot;"));
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "1") << reply;
  EXPECT_NE(CheckedDidl(reply).find("Needle Song"), std::string::npos);

  // Capabilities, update id, protocol list.
  reply = Post("ContentDirectory", "GetSearchCapabilities", "");
  EXPECT_NE(vxl::testing::TagText(reply, "SearchCaps"), "") << reply;
  reply = Post("ContentDirectory", "GetSortCapabilities", "");
  EXPECT_NE(vxl::testing::TagText(reply, "SortCaps"), "") << reply;
  reply = Post("ContentDirectory", "GetSystemUpdateID", "");
  EXPECT_TRUE(std::regex_match(vxl::testing::TagText(reply, "Id"), std::regex("[0-9]+"))) << reply;
  reply = Post("ConnectionManager", "GetProtocolInfo", "");
  const std::string source = vxl::testing::TagText(reply, "Source");
  // Entries are separated by commas, so 18 commas make 19 protocol entries. A change to the
  // server's list needs this number changed too.
  EXPECT_EQ(std::count(source.begin(), source.end(), ',') + 1, 19) << source;

  // Faults: HTTP 500 with the UPnP error body.
  const struct {
    // In order: an unknown action, a Browse without its ObjectID, a search with an operator that
    // does not exist, a sort by an unknown property and an unknown BrowseFlag. Each must give its
    // own code.
    const char* action;
    std::string arguments;
    int code;
  } faults[] = {
      {"NoSuchAction", "", 401},
      {"Browse",
       "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
       "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>",
       701},
      {"Search", SearchArgs("0", "dc:title is &quot;x&quot;"), 708},
      {"Browse", BrowseArgs("0", "BrowseDirectChildren", 0, 0, "+nope:nothing"), 709},
      {"Browse", BrowseArgs("0", "BrowseSideways"), 402},
  };
  for (const auto& f : faults) {
    reply = Post("ContentDirectory", f.action, f.arguments);
    // SOAP over HTTP carries a fault with status 500, so both the status line and the error code
    // inside the body are checked.
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << f.action << "\n" << reply;
    EXPECT_NE(reply.find("<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"), std::string::npos) << reply;
    EXPECT_EQ(vxl::testing::TagText(reply, "errorCode"), std::to_string(f.code)) << f.action << "\n" << reply;
  }
}

}  // namespace

namespace {

// A real control point (the npm package upnp-device-client) browses our server and a minidlna
// running beside it in the same namespace; each answers its own tree.
constexpr const char* kClientScript = R"JS(
const Client = require('upnp-device-client');
const c = new Client(process.argv[2]);
const browse = (id) => new Promise((ok, fail) => c.callAction('ContentDirectory', 'Browse',
    {ObjectID: id, BrowseFlag: 'BrowseDirectChildren', Filter: '*', StartingIndex: 0, RequestedCount: 0,
     SortCriteria: ''}, (e, r) => e ? fail(e) : ok(r)));
const containers = (didl) => [...didl.matchAll(/<container id="([^"]+)"/g)].map((m) => m[1]);
(async () => {
  let id = process.argv[3];
  for (const step of process.argv.slice(4)) {
    const r = await browse(id);
    const found = containers(r.Result);
    console.log('BROWSE ' + id + ' ' + r.NumberReturned + ' ' + r.TotalMatches + ' ' + found.join(','));
    id = step === 'first' ? found[0] : step;
  }
  const r = await browse(id);
  console.log('BROWSE ' + id + ' ' + r.NumberReturned + ' ' + r.TotalMatches + ' ' +
              (r.Result.match(/<item /g) || []).length);
})().catch((e) => { console.log('ERROR ' + e.message); process.exit(1); });
)JS";

}  // namespace

// A host that holds 150 connections open without a byte, and opens each again as the server
// drops it, leaves the control port to the others: a TV on another host browses every time.
// VXL_SILENT_SOAK_SECONDS makes the attack last longer (by hand: 60).
TEST_F(MediaServerNetns, ABrowseIsAnsweredWhileAHostHoldsSilentConnections) {
  // The silent host gets a namespace and a link of its own, so the server sees another client
  // address than the browsing peer's. The default route is needed because the address it connects
  // to lies outside its own subnet.
  vxl::testing::Netns& attacker = topology->AddNamespace("dmsatk");
  topology->Connect(*dev, "10.77.4.1/24", attacker, "10.77.4.2/24");
  attacker.Ip({"route", "add", "default", "via", "10.77.4.1"});
  location = Discover();
  ASSERT_NE(ControlUrl("ContentDirectory"), "") << location;
  std::string out;
  vxl::testing::SlowClients attack;
  attack.address = kDevAddress;
  attack.port = kControlPort;
  attack.silent = 150;
  attack.readyPath = (dir / "attack-ready").string();
  attacker.Start([&] { return vxl::testing::RunSlowClients(attack); });
  // Polls for up to 30 seconds (600 times 50 ms) for the file that tells the connections are made;
  // browsing earlier would measure an idle server.
  for (int i = 0; i < 600 && !fs::exists(attack.readyPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(attack.readyPath)) << "the silent connections were never made";
  const char* soak = std::getenv("VXL_SILENT_SOAK_SECONDS");
  // Three seconds unless the environment asks for more.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak ? std::atoi(soak) : 3);
  const std::string body = (dir / "browse.xml").string();
  std::ofstream(body) << Envelope("ContentDirectory", "Browse", BrowseArgs("0", "BrowseDirectChildren"));
  int browses = 0;
  std::chrono::steady_clock::duration slowest{};
  // At least one Browse is made even with a duration of 0, and the loop ends at the first failure
  // instead of repeating it until the time is up.
  do {
    const auto started = std::chrono::steady_clock::now();
    peer->Exec(
        {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H",
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "-H",
         "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body, ControlUrl("ContentDirectory")},
        &out);
    // The slowest time is printed and not asserted. The limit is curl's 20 seconds, after which
    // the status is no longer 200 and the check below fails.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    EXPECT_EQ(out, "200") << "Browse " << browses;
    ++browses;
  } while (std::chrono::steady_clock::now() < until && !HasFailure());
  std::printf("%d Browses under attack, slowest %lld ms\n", browses,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// A SOAP body past the size limit gets 413 (curl: no empty reply), also while it is still sent.
TEST_F(MediaServerNetns, AHugeSoapBodyGetsItsStatus) {
  location = Discover();
  ASSERT_NE(ControlUrl("ContentDirectory"), "") << location;
  const std::string body = (dir / "huge.xml").string();
  std::ofstream(body) << Envelope("ContentDirectory", "Browse", BrowseArgs("0", "BrowseDirectChildren"));
  // Extends the file to 10 MiB (10 times 1048576 bytes); the part after the envelope reads as zero
  // bytes. The request thus starts like a good one and is refused for its size.
  ASSERT_EQ(truncate(body.c_str(), 10 << 20), 0);
  // The first header makes curl wait for the server's go-ahead before it sends the body. The
  // second, with no value, removes that header, so the body is already on its way when the refusal
  // comes.
  for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
    std::string out;
    peer->Exec({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H", expect, "-H",
                "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "--data-binary", "@" + body,
                ControlUrl("ContentDirectory")},
               &out);
    EXPECT_EQ(out, "413") << expect;
  }
}

namespace {

// ffprobe's flat output of `args` (run in `ns`) as key -> value without quotes.
std::map<std::string, std::string> Probed(vxl::testing::Netns& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "flat"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ns.Exec(argv, &out);
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so a value may contain further ones. A line without any is
    // skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // Text values come in quotes and numbers without: a quoted "abc" is stored as abc, and 160
    // stays 160.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    m[line.substr(0, eq)] = v;
  }
  return m;
}

// How a picture or clip is shown, as ffprobe reads it: its stored size turned by the rotation of
// the clip's display matrix or of the photo's EXIF Orientation (both read as side data).
struct Shown {
  // Width and height are as shown, after the turn; rotation is in degrees, and 0 means that no
  // turn was found.
  int width = 0, height = 0, rotation = 0;
};
Shown ShownSize(vxl::testing::Netns& ns, const std::string& file) {
  // A clip keeps its rotation with the stream and a photo with its frame, so both are asked for.
  // The read interval ends after the first packet, which spares decoding the whole clip.
  auto m = Probed(ns, {"-select_streams", "v:0", "-show_entries", "stream=width,height:stream_side_data=rotation",
                       "-show_frames", "-read_intervals", "%+#1", "-show_entries", "frame_side_data=rotation", file});
  // A key that is missing from the map reads as an empty string and becomes 0, so a file that
  // cannot be probed shows as 0 by 0.
  Shown s{std::atoi(m["streams.stream.0.width"].c_str()), std::atoi(m["streams.stream.0.height"].c_str()), 0};
  // The side data entries are numbered in their keys, so the rotation is found by the nine
  // characters of its ending, whatever the number before them.
  for (const auto& [key, value] : m)
    if (key.size() > 9 && key.compare(key.size() - 9, 9, ".rotation") == 0 && value != "0")
      s.rotation = std::atoi(value.c_str());
  // A quarter turn swaps the sides: 320x240 stored with -90 is shown as 240x320. With 0 or 180
  // they stay.
  if (s.rotation % 180 != 0) std::swap(s.width, s.height);
  return s;
}

// A JPEG as a camera writes it: an EXIF block (APP1) right after the start of the image, here
// with Orientation 6 (shown turned a quarter clockwise) alone.
bool TagOrientation6(const fs::path& jpeg) {
  std::ifstream in(jpeg, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 4) return false;
  // The block contains zero bytes, so its length has to come from sizeof, less the terminating
  // zero; a plain C string conversion would stop at the first one.
  static const char kExif[] = "Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0";
  const std::string exif(kExif, sizeof kExif - 1);
  // The segment length is written high byte first and counts its own two bytes but not the marker:
  // 32 bytes of data give 34.
  const std::string app1 =
      std::string("\xFF\xE1") + char((exif.size() + 2) >> 8) + char((exif.size() + 2) & 0xFF) + exif;
  // Offset 2 is right behind the two-byte start-of-image marker.
  data.insert(2, app1);
  std::ofstream(jpeg, std::ios::binary) << data;
  return true;
}

}  // namespace

// A TV walks the whole server (every container Browsed, every thumbnail fetched): each thumbnail
// is shown the way its picture is, a phone's turned photo and clip among them.
TEST_F(MediaServerNetns, EveryThumbnailOfATvWalkIsUpright) {
  // Lies beside the media folder, not in it, so sharing it starts a second scan and leaves the
  // first folder's contents alone.
  const fs::path phone = dir / "phone";
  fs::create_directories(phone);
  // Red on the left, blue on the right as stored; shown a quarter turned clockwise, red is on top.
  const std::vector<std::string> halves = {"-f",
                                           "lavfi",
                                           "-i",
                                           "color=c=red:s=160x240:d=1",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "color=c=blue:s=160x240:d=1",
                                           "-filter_complex",
                                           "hstack"};
  // Two halves of 160x240 side by side make a picture of 320x240, shown as 240x320 after the
  // quarter turn.
  std::vector<std::string> args = halves;
  args.insert(args.end(), {"-frames:v", "1", (phone / "turnedphoto.jpg").string()});
  Ffmpeg(args);
  ASSERT_TRUE(TagOrientation6(phone / "turnedphoto.jpg"));
  args = halves;
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "stored.mp4").string()});
  Ffmpeg(args);
  // ffmpeg writes the matrix only when it copies; ffprobe then reads a rotation of -90.
  Ffmpeg({"-i", (dir / "stored.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=270",
          (phone / "turnedclip.mp4").string()});
  ASSERT_EQ(server->addShareFolder(U(phone.string()).c_str()), DMS_RET_SUCCESS);
  // The count includes the scan that SetUp waited for, so 2 means that this folder's scan is done.
  ASSERT_TRUE(scans.Wait(2)) << "the second folder's scan did not complete";
  // Keyed by the title under which the server lists each file, here the file name without its
  // extension. The song is left out, as it has no picture.
  const std::map<std::string, fs::path> sources = {{"clip", media / "clip.mp4"},
                                                   {"beach", media / "Holiday/beach.jpg"},
                                                   {"map", media / "Holiday/map.png"},
                                                   {"turnedphoto", phone / "turnedphoto.jpg"},
                                                   {"turnedclip", phone / "turnedclip.mp4"}};
  // Checks the test's own input first: if the files were not tagged as turned, an untouched
  // thumbnail would pass for an upright one. The sign does not matter here, just the quarter turn.
  for (const char* turned : {"turnedphoto", "turnedclip"})
    ASSERT_EQ(std::abs(ShownSize(*peer, sources.at(turned).string()).rotation), 90) << turned << " is not turned";

  location = Discover();
  ASSERT_NE(location, "");
  peer->Exec({"curl", "-s", "--max-time", "20", "-o", "/dev/null", location});  // first contact
  ASSERT_EQ(server->allowAllClient(), DMS_RET_SUCCESS);
  // The walk: every container from the root down, each once; the thumbnails (JPEG conversions,
  // DLNA.ORG_CI=1) of every item.
  std::map<std::string, std::set<std::string>> thumbnails;  // title -> URLs
  // The newest id is taken first, so the walk goes depth first. An id is queued only when it is
  // new to seen, since views can lead to the same container again, and the walk stops once 500
  // containers are known.
  std::vector<std::string> queue{"0"};
  std::set<std::string> seen{"0"};
  const std::regex item("<item [^>]*>([\\s\\S]*?)</item>"), title("<dc:title>([^<]*)</dc:title>"),
      res("<res ([^>]*)>([^<]+)</res>");
  while (!queue.empty() && seen.size() < 500) {
    const std::string id = queue.back();
    queue.pop_back();
    const std::string didl = CheckedDidl(Post("ContentDirectory", "Browse", BrowseArgs(id, "BrowseDirectChildren")));
    ASSERT_NE(didl, "") << id;
    for (const std::string& c : Ids(didl, "container"))
      if (seen.insert(c).second) queue.push_back(c);
    for (std::sregex_iterator i(didl.begin(), didl.end(), item), end; i != end; ++i) {
      const std::string body = (*i)[1];
      std::smatch t;
      if (!std::regex_search(body, t, title)) continue;
      // A res counts as a thumbnail when its attributes name both JPEG and the converted flag. One
      // title can turn up in several views; the set keeps each URL once.
      for (std::sregex_iterator r(body.begin(), body.end(), res); r != end; ++r)
        if ((*r)[1].str().find(":image/jpeg:") != std::string::npos &&
            (*r)[1].str().find("DLNA.ORG_CI=1") != std::string::npos)
          thumbnails[t[1]].insert((*r)[2]);
    }
  }
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(thumbnails[name].empty()) << "no thumbnail found by the walk";
    // ffprobe's reading of the source, turn included, is the measure for every thumbnail of it.
    const Shown shown = ShownSize(*peer, source.string());
    for (const std::string& url : thumbnails[name]) {
      const fs::path got = dir / ("thumb-" + std::to_string(++posts) + ".jpg");
      std::string code;
      peer->Exec({"curl", "-s", "--max-time", "20", "-o", got.string(), "-w", "%{http_code}", url}, &code);
      ASSERT_EQ(code, "200") << url;
      const Shown thumb = ShownSize(*peer, got.string());
      EXPECT_EQ(thumb.rotation, 0) << "a thumbnail is written upright, not tagged";
      // Compares proportions, since a thumbnail is smaller than its source. A turned source gives
      // 240/320 = 0.75; a thumbnail left as stored would give 1.33, far outside the tolerance of
      // 0.05.
      EXPECT_NEAR(double(thumb.width) / thumb.height, double(shown.width) / shown.height, 0.05)
          << url << ": " << thumb.width << "x" << thumb.height << " for one shown " << shown.width << "x"
          << shown.height;
      // The colour check fits just the two turned files, whose halves are red and blue.
      if (name.rfind("turned", 0) != 0) continue;
      // The top row is red, the bottom one blue.
      std::string raw;
      peer->Exec({"ffmpeg", "-v", "error", "-i", got.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &raw);
      // Three bytes for each pixel, without padding between rows; the index below relies on it.
      ASSERT_EQ(raw.size(), size_t(thumb.width) * thumb.height * 3);
      // Reads colour c (0 red, 2 blue) of the middle pixel in row y. In a thumbnail 120 wide, row
      // 2 starts at pixel 240 and the middle one is 300, so its bytes start at 900.
      const auto px = [&](int y, int c) { return uint8_t(raw[(size_t(y) * thumb.width + thumb.width / 2) * 3 + c]); };
      // The rows are a little inside the edges and the limits are loose, because JPEG does not
      // keep pure colours exactly. Swapped colours would mean a turn in the wrong direction.
      EXPECT_GT(px(2, 0), 200);
      EXPECT_LT(px(2, 2), 60);
      EXPECT_GT(px(thumb.height - 3, 2), 200);
      EXPECT_LT(px(thumb.height - 3, 0), 60);
    }
  }
}

TEST_F(MediaServerNetns, RealControlPointBrowsesItBesideMinidlna) {
  const fs::path mdl = dir / "minidlna";
  fs::create_directories(mdl / "db");
  // Both servers share the same media and the same interface. The other one has its own port and
  // keeps its database and log inside the test's directory.
  std::ofstream(mdl / "minidlna.conf") << "media_dir=" << media.string() << "\ndb_dir=" << (mdl / "db").string()
                                       << "\nlog_dir=" << mdl.string() << "\nport=8200\nnetwork_interface=" << link.ifA
                                       << "\ninotify=no\nfriendly_name=Beside\n";
  auto& minidlna =
      dev->Spawn({"minidlnad", "-S", "-f", (mdl / "minidlna.conf").string(), "-P", (mdl / "minidlna.pid").string()},
                 (mdl / "out.txt").string());
  std::string out;
  // Ready once its description answers (curl retries a refused connection by itself).
  const std::string theirs = "http://" + std::string(kDevAddress) + ":8200/rootDesc.xml";
  // Up to 50 tries a second apart, since the daemon needs time to start listening.
  peer->Exec({"curl", "-s", "--retry", "50", "--retry-connrefused", "--retry-delay", "1", "-o", "/dev/null", "-w",
              "%{http_code}", theirs},
             &out);
  ASSERT_EQ(out, "200");

  peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "4"}, &out);
  // A server may answer a search more than once; the set leaves one entry for each description
  // address.
  std::set<std::string> locations;
  std::regex re("Location:\\s+(\\S+)");
  for (std::sregex_iterator i(out.begin(), out.end(), re), end; i != end; ++i) locations.insert((*i)[1]);
  ASSERT_EQ(locations.size(), 2u) << out;  // both servers answer
  ASSERT_EQ(locations.count(theirs), 1u) << out;
  // With the known address taken out, the one left over is our server.
  locations.erase(theirs);
  const std::string ours = *locations.begin();
  peer->Exec({"curl", "-s", "--max-time", "20", "-o", "/dev/null", ours}, &out);  // first contact
  ASSERT_EQ(server->allowAllClient(), DMS_RET_SUCCESS);

  const fs::path script = dir / "browse.js";
  std::ofstream(script) << kClientScript;
  std::string root;
  {
    // The script lies in the temporary directory, where node would not find the package by itself,
    // so the global module folder is passed in NODE_PATH. If npm gives nothing, root stays empty
    // and the assertion below stops the test.
    FILE* p = popen("npm root -g", "r");
    char buf[512] = {};
    if (p != nullptr) {
      if (fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
      pclose(p);
    }
    root = buf;
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  }
  ASSERT_FALSE(root.empty());
  // The script browses "0", then "1", then the first container found in "1". The last browse
  // prints the number of items as its fourth value instead of the container ids.
  int rc = peer->Exec({"env", "NODE_PATH=" + root, "node", script.string(), ours, "0", "1", "first"}, &out);
  EXPECT_EQ(rc, 0) << out;
  // Root, the folder view with the one shared folder, that folder with two items and Holiday.
  EXPECT_TRUE(std::regex_search(out, std::regex("BROWSE 0 [1-9][0-9]* [1-9][0-9]* .*\\b1\\b"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("BROWSE 1 1 1 \\S+"))) << out;
  // The shared folder: 3 returned of 3 in total, 2 of them items.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\nBROWSE \\S+ 3 3 2\\n"))) << out;

  // Without further steps the script makes a single browse of the root, so its line ends in the
  // number of items, which is 0.
  rc = peer->Exec({"env", "NODE_PATH=" + root, "node", script.string(), theirs, "0"}, &out);
  EXPECT_EQ(rc, 0) << out;
  // minidlna answers a RequestedCount of 0 with TotalMatches 0; its four root containers count.
  EXPECT_TRUE(std::regex_search(out, std::regex("BROWSE 0 [1-9][0-9]* [0-9]+ 0"))) << out;
  // Signal 15 asks the daemon to end. Waiting for it here lets it finish before TearDown takes
  // down its namespace and deletes its files.
  minidlna.Kill(15);
  minidlna.Wait(std::chrono::seconds(10));
}
