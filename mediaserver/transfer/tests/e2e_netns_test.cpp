// The whole media server in a namespace pair, as a phone and a TV meet it: the TV plays and
// seeks a file it browsed; the phone uploads a photo with CreateObject and a POST to the import
// URI, finds it by Search as soon as it has its 200, and the upload listeners hear of it.
// Uploads across restarts: a finished one stays listed and playable, a server killed mid-upload
// leaves no partial file behind once it starts again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <compat/system.h>
#include <mediaserver/Brannock.h>
#include <presenter/Veltroy.h>
#include <vxl/testing/netns.h>
#include <vxl/testing/upnp_config.h>
#include <vxl/testing/xml_text.h>

#include <algorithm>
#include <condition_variable>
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

namespace fs = std::filesystem;

namespace {

constexpr const char* kDev = "10.77.4.1";
constexpr const char* kPeer = "10.77.4.2";
constexpr int kControlPort = 52255;
constexpr int kStreamingPort = 52257;

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Narrow(const char16_t* p) {
  return p != nullptr ? std::string(p, p + std::char_traits<char16_t>::length(p)) : std::string();
}

// Scan completions, upload events and added media, each waited for on a condition. Upload and
// media events are noted with their file ("upload-completed /path", "added /path"), so that a
// wait names the one event it needs.
class Listeners : public ShareEventListener, public UploadEventListener, public MediaDBEventListener {
 public:
  void onScanStarted(ScanningInfo*) override {}
  void onScanProgressChanged(ScanningInfo*) override {}
  void onScanCompleted(ScanningInfo*) override { Note("scan"); }
  void onShareFolderAdded(const char16_t*) override {}
  void onShareFolderRemoved(const char16_t*) override {}
  void onUploadStarted(UploadInfo* info) override { Note("upload-started", info); }
  void onUploadProgressChanged(UploadInfo* info) override { Note("upload-progress", info); }
  void onUploadCompleted(UploadInfo* info) override { Note("upload-completed", info); }
  void onUploadInterrupted(UploadInfo* info) override { Note("upload-interrupted", info); }
  void onUploadFolderChanged(UploadInfo*) override {}
  void onMediaAdded(MediaInfo* info) override { Note("added", info); }
  void onMediaRemoved(MediaInfo*) override {}
  void onMediaUpdated(MediaInfo*) override {}

  template <class Info>
  void Note(const std::string& what, Info* info) {
    Note(what + " " + Narrow(info != nullptr ? info->getFilepath() : nullptr));
  }
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    cv.notify_all();
  }
  // Until `event` has come; the bound only guards a failure.
  bool Wait(const std::string& event) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(120),
                       [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
};

class WholeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dms-xfer-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    media = dir / "media";
    fs::create_directories(media / "Uploads");
    Run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=40", "-c:v",
         "mpeg4", "-g", "10", (media / "clip.mp4").string()});
    Run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-frames:v", "1",
         (dir / "photo.jpg").string()});
    topology = std::make_unique<vxl::testing::NetTopology>();
    dev = &topology->AddNamespace("xfe2edev");
    peer = &topology->AddNamespace("xfe2epeer");
    link = topology->Connect(*dev, std::string(kDev) + "/24", *peer, std::string(kPeer) + "/24");
    for (const char* v : {"VXL_DATA_DIR", "VESK_DATA_DIR", "VXL_REGISTRY_DIR", "VXL_PRIVATE_DIR"}) {
      setenv(v, (dir / "data").c_str(), 1);
    }
    fs::create_directories(dir / "data");
    Veltroy::SetDatabasePath((dir / "presenter.db").c_str());
    const fs::path host = compat::GetModuleDirectory();
    ASSERT_TRUE(vxl::testing::WriteUpnpConfig(host / "UPnPConfig.xml", {kControlPort, 52256, kStreamingPort}));
    ASSERT_TRUE(joined.Join(*dev));
    server = Brannock::getInstance();
    server->addShareEventListener(&listeners);
    server->addUploadEventListener(&listeners);
    server->addMediaDBEventListener(&listeners);
    server->setDefaultAllowed();
    ASSERT_EQ(server->addShareFolder(U(media.string()).c_str()), DMS_RET_SUCCESS);
    ASSERT_EQ(server->setUploadFolder(MEDIA_TYPE_IMAGE, U((media / "Uploads").string()).c_str()), DMS_RET_SUCCESS);
    ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
    ASSERT_TRUE(listeners.Wait("scan"));
  }
  void TearDown() override {
    if (server != nullptr) {
      server->removeShareEventListener(&listeners);
      server->removeUploadEventListener(&listeners);
      server->removeMediaDBEventListener(&listeners);
      server->stop();
      server->destroyInstance();
    }
    Veltroy::DestroyInstance();
    joined.Leave();
    topology.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void Run(const std::vector<std::string>& argv) { ASSERT_EQ(vxl::testing::RunCommand(argv), 0); }

  // The server ends as the process would and starts again on the same data folder.
  void StopServer() {
    server->removeShareEventListener(&listeners);
    server->removeUploadEventListener(&listeners);
    server->removeMediaDBEventListener(&listeners);
    server->stop();
    server->destroyInstance();
    server = nullptr;
    Veltroy::DestroyInstance();
  }
  void StartServer() {
    {
      std::lock_guard<std::mutex> lock(listeners.m);
      listeners.events.clear();
    }
    server = Brannock::getInstance();
    server->addShareEventListener(&listeners);
    server->addUploadEventListener(&listeners);
    server->addMediaDBEventListener(&listeners);
    ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
    ASSERT_TRUE(listeners.Wait("scan"));  // the start-up scan, and its clean-up, are over
  }
  // The items of the upload container by id, each with its first res URL.
  std::map<std::string, std::string> Uploads() {
    const std::string reply =
        Post("Browse",
             "<ObjectID>U</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
             "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
    const std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
    std::map<std::string, std::string> items;
    static const std::regex kItem("<item id=\"([^\"]+)\"[\\s\\S]*?</item>");
    static const std::regex kRes("<res[^>]*>([^<]+)</res>");
    for (auto it = std::sregex_iterator(didl.begin(), didl.end(), kItem); it != std::sregex_iterator(); ++it) {
      const std::string item = (*it)[0];
      std::smatch res;
      items[(*it)[1]] = std::regex_search(item, res, kRes) ? std::string(res[1]) : std::string();
    }
    return items;
  }

  // The ContentDirectory's URL in the description's `element` (controlURL, eventSubURL).
  std::string ServiceUrl(const std::string& element) {
    std::string description;
    peer->Exec({"curl", "-s", "--max-time", "20", location}, &description);
    std::smatch m;
    if (!std::regex_search(description, m,
                           std::regex("<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
                                      "[\\s\\S]*?<" +
                                      element + ">([^<]+)</" + element + ">")))
      return "";
    std::string url = m[1];
    return url.rfind("http", 0) == 0
               ? url
               : "http://" + std::string(kDev) + ":" + std::to_string(kControlPort) + (url[0] == '/' ? "" : "/") + url;
  }
  std::string ControlUrl() { return ServiceUrl("controlURL"); }
  std::string EventUrl() { return ServiceUrl("eventSubURL"); }
  std::string Post(const std::string& action, const std::string& arguments) {
    const fs::path body = dir / ("post-" + std::to_string(++posts) + ".xml");
    std::ofstream(body) << "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
                        << action << " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" << arguments
                        << "</u:" << action << "></s:Body></s:Envelope>";
    std::string out;
    peer->Exec({"curl", "-s", "--max-time", "20", "-D", "-", "-o", "-", "-H",
                "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" + action + "\"", "-H",
                "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body.string(), control},
               &out);
    return out;
  }
  // The first contact through the description, as a TV makes it; the user then allows it.
  void Discover() {
    std::string out;
    peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:device:MediaServer:1", "-n", "4"}, &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Location:\\s+(\\S+)"))) << out;
    location = m[1];
    peer->Exec({"curl", "-s", "--max-time", "20", "-o", "/dev/null", location});
    ASSERT_EQ(server->allowAllClient(), DMS_RET_SUCCESS);
    control = ControlUrl();
    ASSERT_NE(control, "");
  }
  // CreateObject of a JPEG photo titled `title`; its import URI, or "" when refused. The whole
  // answer goes to `answer` when given.
  std::string CreatePhoto(const std::string& title, std::string* answer = nullptr) {
    const std::string item =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"\" parentID=\"DLNA.ORG_AnyContainer\" restricted=\"0\"><dc:title>" +
        title +
        "</dc:title><upnp:class>object.item.imageItem.photo</upnp:class><res "
        "protocolInfo=\"http-get:*:image/jpeg:*\" size=\"" +
        std::to_string(fs::file_size(dir / "photo.jpg")) + "\"/></item></DIDL-Lite>";
    const std::string reply = Post(
        "CreateObject", "<ContainerID>DLNA.ORG_AnyContainer</ContainerID><Elements>" + Escape(item) + "</Elements>");
    if (answer != nullptr) *answer = reply;
    const std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
    std::smatch m;
    return std::regex_search(didl, m, std::regex("importUri=\"([^\"]+)\"")) ? std::string(m[1]) : std::string();
  }
  // The file CreateObject claimed in `folder` for the upload titled `title`; empty when none.
  static fs::path Claimed(const fs::path& folder, const std::string& title) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(title, 0) == 0) return e.path();
    }
    return fs::path();
  }
  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-o", "-", "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    peer->Exec(argv, &out);
    return out;
  }

  fs::path dir;
  fs::path media;
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* dev = nullptr;
  vxl::testing::Netns* peer = nullptr;
  vxl::testing::NetTopology::Link link;
  vxl::testing::JoinedNamespace joined;
  Brannock* server = nullptr;
  Listeners listeners;
  std::string location;
  std::string control;
  int posts = 0;
};

}  // namespace

TEST_F(WholeServer, PlaysBrowsedFilesAndTakesUploads) {
  Discover();
  std::string out;
  std::smatch m;

  // The TV: the clip's res URL from Search plays byte-exact and seeks.
  std::string reply = Post("Search",
                           "<ContainerID>0</ContainerID><SearchCriteria>upnp:class derivedfrom "
                           "&quot;object.item.videoItem&quot;</SearchCriteria><Filter>*</Filter><StartingIndex>0"
                           "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
  std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
  ASSERT_TRUE(std::regex_search(didl, m, std::regex(">(http://[^<]+\\.mp4)</res>"))) << reply;
  const std::string url = m[1];
  out = Curl({url});
  EXPECT_TRUE(out == ReadAll(media / "clip.mp4") + "|200");
  out = Curl({"-I", "-H", "getcontentFeatures.dlna.org: 1", url});
  EXPECT_NE(out.find("contentFeatures.dlna.org: "), std::string::npos) << out;
  EXPECT_NE(out.find("transferMode.dlna.org: Streaming"), std::string::npos) << out;
  EXPECT_EQ(peer->Exec({"ffmpeg", "-v", "error", "-y", "-ss", "30", "-i", url, "-frames:v", "1",
                        (dir / "frame.png").string()}),
            0);
  // A renderer that takes the item's first resource gets the video: VLC shows its first picture.
  ASSERT_TRUE(std::regex_search(didl, m, std::regex("<item[^>]*>[\\s\\S]*?<res[^>]*>([^<]+)</res>"))) << didl;
  const std::string first = m[1];
  EXPECT_EQ(first, url);
  fs::create_directories(dir / "vlc");
  fs::permissions(dir / "vlc", fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  std::string played;
  // VLC refuses to run as root; its log goes to standard error.
  peer->Exec({"sh", "-c",
              "runuser -u nobody -- env HOME='" + (dir / "vlc").string() +
                  "' cvlc -I dummy -A dummy -V dummy -vv --run-time=2 --play-and-exit '" + first + "' 2>&1"},
             &played);
  EXPECT_NE(played.find("Received first picture"), std::string::npos) << played.substr(0, 4000);

  // The phone: CreateObject, then the file to the import URI.
  const std::string importUri = CreatePhoto("phonepic", &reply);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_FALSE(vxl::testing::TagText(reply, "ObjectID").empty()) << reply;
  ASSERT_NE(importUri, "") << reply;
  EXPECT_EQ(importUri.rfind("http://" + std::string(kDev) + ":" + std::to_string(kStreamingPort) + "/", 0), 0u);
  // The facade's write-path observer names the file in the image upload folder, which is in the
  // shared folder: the folder provider meets the file from its creation on.
  const fs::path uploaded = Claimed(media / "Uploads", "phonepic");
  ASSERT_FALSE(uploaded.empty());
  ASSERT_TRUE(listeners.Wait("upload-started " + uploaded.string()));
  out = Curl({"-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "photo.jpg").string(), importUri});
  EXPECT_EQ(out, "|200");
  EXPECT_TRUE(ReadAll(uploaded) == ReadAll(dir / "photo.jpg"));
  // A phone that has its 200 finds its photo by Search at once, as one item: no event of the
  // server's listeners needs to come first.
  reply = Post("Search",
               "<ContainerID>0</ContainerID><SearchCriteria>dc:title = &quot;phonepic&quot;</SearchCriteria>"
               "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
               "<SortCriteria></SortCriteria>");
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "1") << reply;
  // The listeners hear of the upload's progress and end, and of the item it left.
  EXPECT_TRUE(listeners.Wait("upload-progress " + uploaded.string()));
  EXPECT_TRUE(listeners.Wait("upload-completed " + uploaded.string()));
  EXPECT_TRUE(listeners.Wait("added " + uploaded.string()));
  // The finished upload's import URI takes no more writes.
  EXPECT_EQ(Curl({"--data-binary", "@" + (dir / "photo.jpg").string(), importUri}), "|403");
}

namespace {

// A subscriber's event listener in the peer namespace: each NOTIFY body is appended to a file,
// then "\n@@END@@\n"; it writes to the ready FIFO once it listens.
constexpr const char* kListener = R"(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with open(sys.argv[3], 'ab') as f:
            f.write(body + b'\n@@END@@\n')
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
with open(sys.argv[4], 'w') as ready:
    ready.write('r')
server.serve_forever()
)";

// The SystemUpdateID values of the events received so far, in order.
std::vector<long> EventedUpdateIds(const fs::path& file) {
  std::vector<long> ids;
  const std::string all = ReadAll(file);
  static const std::regex kValue("<SystemUpdateID>(\\d+)</SystemUpdateID>");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), kValue); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stol((*it)[1]));
  }
  return ids;
}

// Waits until an event carries a SystemUpdateID above `above`; the bound only guards a failure.
bool WaitForEventAbove(const fs::path& file, long above) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < bound) {
    for (long id : EventedUpdateIds(file)) {
      if (id > above) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long UpdateIdOf(const std::string& reply) {
  const std::string id = vxl::testing::TagText(reply, "Id");
  return id.empty() ? -1 : std::stol(id);
}

}  // namespace

// A subscriber hears of every change: the initial event carries the library's real update id,
// a file added to a shared folder and a finished upload each raise it in a later event.
TEST_F(WholeServer, LibraryChangesAreEventedToSubscribers) {
  Discover();
  const std::string events = EventUrl();
  ASSERT_NE(events, "");
  const fs::path received = dir / "events.txt";
  const fs::path fifo = dir / "ready";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int readyFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(readyFd, 0);
  auto& listener = peer->Spawn({"python3", "-c", kListener, kPeer, "49160", received.string(), fifo.string()});
  pollfd ready{readyFd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  close(readyFd);

  const std::string granted = Curl({"-X", "SUBSCRIBE", "-H", "CALLBACK: <http://" + std::string(kPeer) + ":49160/>",
                                    "-H", "NT: upnp:event", "-H", "TIMEOUT: Second-1800", events});
  ASSERT_EQ(granted, "|200");
  const long initial = UpdateIdOf(Post("GetSystemUpdateID", ""));
  ASSERT_GT(initial, 0);  // the first scan changed the library
  ASSERT_TRUE(WaitForEventAbove(received, initial - 1));
  EXPECT_EQ(EventedUpdateIds(received).front(), initial);
  // Every variable the service declares evented has a value in the initial event.
  std::string scpd;
  peer->Exec({"curl", "-s", "--max-time", "20", ServiceUrl("SCPDURL")}, &scpd);
  const std::string all = ReadAll(received), first = all.substr(0, all.find("@@END@@"));
  static const std::regex kEvented("<stateVariable sendEvents=\"yes\">\\s*<name>([^<]+)</name>");
  int evented = 0;
  for (auto it = std::sregex_iterator(scpd.begin(), scpd.end(), kEvented); it != std::sregex_iterator();
       ++it, ++evented)
    EXPECT_TRUE(std::regex_search(first, std::regex("<" + (*it)[1].str() + ">[^<]+</" + (*it)[1].str() + ">")))
        << (*it)[1] << " in\n"
        << first;
  EXPECT_GT(evented, 0) << scpd;

  // A file dropped into the shared folder.
  fs::copy_file(dir / "photo.jpg", media / "dropped.jpg");
  ASSERT_TRUE(listeners.Wait("added " + (media / "dropped.jpg").string()));
  const long afterAdd = UpdateIdOf(Post("GetSystemUpdateID", ""));
  ASSERT_GT(afterAdd, initial);
  EXPECT_TRUE(WaitForEventAbove(received, initial)) << ReadAll(received);

  // An upload.
  const std::string importUri = CreatePhoto("evented");
  ASSERT_NE(importUri, "");
  const fs::path uploaded = Claimed(media / "Uploads", "evented");
  ASSERT_FALSE(uploaded.empty());
  EXPECT_EQ(Curl({"--data-binary", "@" + (dir / "photo.jpg").string(), importUri}), "|200");
  ASSERT_TRUE(listeners.Wait("upload-completed " + uploaded.string()));
  const long afterUpload = UpdateIdOf(Post("GetSystemUpdateID", ""));
  ASSERT_GT(afterUpload, afterAdd);
  EXPECT_TRUE(WaitForEventAbove(received, afterAdd)) << ReadAll(received);
  listener.Kill();
}

// A friendly name given while the server runs is the one it announces after a restart.
TEST_F(WholeServer, FriendlyNameSurvivesARestart) {
  Discover();
  ASSERT_EQ(server->setFriendlyName(u"Den Shelf"), DMS_RET_SUCCESS);
  auto described = [&] {
    std::string description;
    peer->Exec({"curl", "-s", "--max-time", "20", location}, &description);
    return vxl::testing::TagText(description, "friendlyName");
  };
  const std::string running = described();
  EXPECT_NE(running.find("Den Shelf"), std::string::npos) << running;
  ASSERT_EQ(server->stop(), DMS_RET_SUCCESS);
  ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
  EXPECT_EQ(described(), running);
  const char16_t* name = server->getFriendlyName();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name).find(u"Den Shelf") != std::u16string::npos, true);
}

// A finished upload whose folder is none of the shared folders is still listed, under its id,
// and still plays after the server has started again, twice (each start scans the shared folders
// and removes what that scan did not meet).
TEST_F(WholeServer, UploadSurvivesTwoRestartsListedAndPlayable) {
  Discover();
  const fs::path phone = dir / "phone";
  fs::create_directories(phone);
  ASSERT_EQ(server->setUploadFolder(MEDIA_TYPE_IMAGE, U(phone.string()).c_str()), DMS_RET_SUCCESS);
  std::string reply;
  const std::string importUri = CreatePhoto("keeper", &reply);
  ASSERT_NE(importUri, "") << reply;
  const std::string id = vxl::testing::TagText(reply, "ObjectID");
  const fs::path uploaded = Claimed(phone, "keeper");
  ASSERT_FALSE(uploaded.empty());
  ASSERT_EQ(Curl({"--data-binary", "@" + (dir / "photo.jpg").string(), importUri}), "|200");
  ASSERT_TRUE(listeners.Wait("upload-completed " + uploaded.string()));
  const std::string photo = ReadAll(dir / "photo.jpg");
  for (int start = 1; start <= 2; ++start) {
    StopServer();
    StartServer();
    const auto items = Uploads();
    const auto it = items.find(id);
    ASSERT_NE(it, items.end()) << "start " << start;
    ASSERT_FALSE(it->second.empty()) << "start " << start;
    EXPECT_TRUE(Curl({it->second}) == photo + "|200") << "start " << start;
  }
}

namespace {

bool ServerSideRun() { return std::getenv("VXL_E2E_SERVER_SIDE") != nullptr; }

}  // namespace

// The server side of PartialUploadOfAKilledServerIsRemovedAtStart: a server on the test's data
// folder, killed by the test.
TEST(WholeServerSide, ServesUntilKilled) {
  if (!ServerSideRun()) GTEST_SKIP() << "the server side of a WholeServer test";
  Veltroy::SetDatabasePath(std::getenv("VXL_E2E_DB"));
  Brannock* server = Brannock::getInstance();
  ASSERT_EQ(server->start(), DMS_RET_SUCCESS);
  const int ready = std::atoi(std::getenv("VXL_E2E_READY"));
  ASSERT_EQ(write(ready, "r", 1), 1);
  for (;;) pause();
}

// A server killed in the middle of an upload (kill -9) leaves a partial file; the next start
// removes it with the upload, so no file of the upload folder is left that nothing lists.
TEST_F(WholeServer, PartialUploadOfAKilledServerIsRemovedAtStart) {
  Discover();  // the phone is allowed from now on
  StopServer();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto& killed = dev->StartTest("WholeServerSide.ServesUntilKilled",
                                {"VXL_E2E_SERVER_SIDE=1", "VXL_E2E_DB=" + (dir / "presenter.db").string(),
                                 "VXL_E2E_READY=" + std::to_string(ready[1])});
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  const std::string importUri = CreatePhoto("cut");
  ASSERT_NE(importUri, "");
  const fs::path big = dir / "big.jpg";
  std::ofstream(big, std::ios::binary) << std::string(4 << 20, 'x');
  auto& phone = peer->Spawn({"curl", "-sS", "--limit-rate", "64K", "--data-binary", "@" + big.string(), importUri},
                            (dir / "phone.txt").string());
  // The upload is under way once its first bytes are on disk.
  auto partial = [&] {
    for (const auto& e : fs::directory_iterator(media / "Uploads")) {
      if (e.path().filename().string().rfind("cut", 0) == 0 && fs::file_size(e.path()) > 0) return e.path();
    }
    return fs::path();
  };
  fs::path file;
  for (int i = 0; i < 600 && file.empty(); ++i) {
    file = partial();
    if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(file.empty()) << ReadAll(dir / "phone.txt");
  killed.Kill(9);
  phone.Kill(9);
  ASSERT_LT(fs::file_size(file), fs::file_size(big));

  StartServer();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(media / "Uploads")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(Uploads().empty());
}
