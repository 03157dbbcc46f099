// The file-transfer server inside a namespace ("dev") joined by a veth pair to a peer
// namespace where curl, ffprobe and raw clients run. The presenter lives in a temporary folder;
// an access observer lets the peer in unless a test says otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <presenter/Veltroy.h>
#include <vxl/upnp/DescriptionServer.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPGenericServer.h"
#include "dmstransfer/UploadRecords.h"
#include "dmsapp/DMSAppHelper.h"
#include "dmstransfer/ServerToHandleFileTransfer.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLPlatform.h"
#include "vxl/testing/netns.h"

namespace transfertest {

constexpr const char* kDev = "10.78.1.1";
constexpr const char* kPeer = "10.78.1.2";
constexpr int kPort = 52237;

class AllowObserver : public HTTPTServerObservable {
 public:
  std::atomic<bool> allow{true};
  int CheckClientAccess(HTTPClientRecord) override { return allow ? 1 : 0; }
};

// Upload reports as the facade's observer would see them.
class UploadEvents : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void* data, void**) override {
    std::lock_guard<std::mutex> lock(mu);
    if (code == 1004) {
      started.push_back(static_cast<dmstransfer::UploadStartRecord*>(data)->filePath);
    } else if (code == 1003) {
      auto* r = static_cast<dmstransfer::UploadStateRecord*>(data);
      states.push_back(r->state);
      if (r->state == 1) progressBytes += r->size;
    } else if (code == 100) {
      handedToScanner++;
    }
    wake.notify_all();
    return 0;
  }
  bool WaitProgress(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu);
    return wake.wait_for(lock, std::chrono::seconds(20), [&] { return progressBytes >= bytes; });
  }
  bool WaitState(int state, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu);
    return wake.wait_for(lock, timeout, [&] {
      for (int s : states) {
        if (s == state) return true;
      }
      return false;
    });
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mu);
    return states;
  }
  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::string> started;
  std::vector<int> states;
  int64_t progressBytes = 0;
  int handedToScanner = 0;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP connection to the server, from inside the peer namespace; -1 when it fails.
// Sends `bytes` from `from` on (stopping where the server ends the request), then writes all the
// server answers until it closes to `answerPath`, and closes the connection.
inline void SendRestAndKeepTheAnswer(int s, const std::string& bytes, size_t from, const std::string& answerPath) {
  for (size_t sent = from; sent < bytes.size();) {
    const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(s);
  std::ofstream(answerPath, std::ios::binary) << answer;
}

inline int ConnectToServer() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, kDev, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class TransferNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dmstransfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    topology = std::make_unique<vxl::testing::NetTopology>();
    dev = &topology->AddNamespace("xferdev");
    peer = &topology->AddNamespace("xferpeer");
    topology->Connect(*dev, std::string(kDev) + "/24", *peer, std::string(kPeer) + "/24");
    setenv("VXL_REGISTRY_DIR", dir.c_str(), 1);
    setenv("VXL_PRIVATE_DIR", dir.c_str(), 1);
    setenv("VESK_DATA_DIR", dir.c_str(), 1);
    Veltroy::SetDatabasePath((dir + "/presenter.db").c_str());
    v = Veltroy::GetInstance();
    ASSERT_NE(v, nullptr);
    mkdir((dir + "/up").c_str(), 0755);
    VXLChar* up = VXLUtf8ToWide((dir + "/up").c_str());
    for (int type : {0, 1, 2, 5}) v->setUploadFolder(type, up);
    VXLMemFree(up);
    // The test folder is the shared root: only files that resolve inside it are served.
    VXLChar* shared = VXLUtf8ToWide(dir.c_str());
    v->AddFolder(shared);
    VXLMemFree(shared);
    v->RegisterUserDefinedObserver(&events);
    HTTPTServerObservableHolder::GetInstance()->SetObservable(&observer);
    // The server's threads and sockets must live in dev: join it before any exists.
    ASSERT_TRUE(joined.Join(*dev));
    // The interface list is read once per process: read the new namespace's.
    VXLRefreshNetworkInterfaces();
    DMSAppHelperInit();
    DMSAppSetStreamingPort(kPort);
    ASSERT_EQ(DMSTransferStart(1, kPort), 1);
    started = true;
  }

  void TearDown() override {
    if (started) DMSTransferStop();
    // Connections the server did not own (refused, closing) keep the engine and its socket
    // thread alive; the next test's namespace needs a fresh one.
    for (int i = 0; i < 500 && HTTPGenericServer::Instance() != nullptr; ++i) {
      VXLHTTPStopHTTPProfile(-1);
      if (HTTPGenericServer::Instance() != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DMSAppHelperTerminate();
    HTTPTServerObservableHolder::GetInstance()->ClearObservable();
    if (v != nullptr) v->UnregisterUserDefinedObserver(&events);
    Veltroy::DestroyInstance();
    joined.Leave();
    topology.reset();
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }

  // A media file in the presenter as the folder provider stores one; its URL path.
  std::string AddMedia(const std::string& path, const std::string& cls, int type, const std::string& protocolInfo) {
    Res* r = new Res(v->fileProviderId, path.c_str(), 1, -1);
    r->SetType(type);
    r->SetFolderID(v->GetFolderIDWithFullpath(path.c_str()));
    int res = -1;
    v->AddRes(r, &res);
    r->freeThis();
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, "media", -1, root, 0);
    new Property(v->classPropertyId, cls.c_str(), -1, root, 0);
    Property* resNode = new Property(v->resPropertyId, nullptr, res, root, 0);
    new Property(v->protocolInfoPropertyId, protocolInfo.c_str(), -1, resNode, 1);
    new Property(v->durationPropertyId, "0:00:10.000", -1, resNode, 1);
    const std::string id = "1_" + std::to_string(++items);
    QLMObject* obj = new QLMObject(id.c_str(), 1, root, nullptr, nullptr, res, 2);
    obj->parentOid = strdup("1");
    EXPECT_EQ(v->AddObj(obj, 1, 1), 0);
    obj->freeThis();
    const size_t dot = path.rfind('.');
    return "/FileProvider/" + std::to_string(res) + (dot == std::string::npos ? "" : path.substr(dot));
  }

  std::string Url(const std::string& path) {
    return "http://" + std::string(kDev) + ":" + std::to_string(kPort) + path;
  }

  // curl in the peer namespace; the body, then "|" and the status code.
  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", "-", "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    peer->Exec(argv, &out);
    return out;
  }

  // Raw bytes to the server from the peer namespace; the whole answer until the server closes.
  std::string Raw(const std::string& request) {
    const std::string answerPath = dir + "/raw-" + std::to_string(++raws);
    peer->Run([&] {
      const int s = ConnectToServer();
      if (s < 0) return 1;
      SendRestAndKeepTheAnswer(s, request, 0, answerPath);
      return 0;
    });
    return ReadAll(answerPath);
  }

  std::string dir;
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* dev = nullptr;
  vxl::testing::Netns* peer = nullptr;
  Veltroy* v = nullptr;
  AllowObserver observer;
  UploadEvents events;
  vxl::testing::JoinedNamespace joined;
  bool started = false;
  int items = 0;
  int raws = 0;
};

}  // namespace transfertest
