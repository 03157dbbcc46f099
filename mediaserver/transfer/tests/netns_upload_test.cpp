// Uploads as a phone does them: CreateObject with a DIDL-Lite item, then POST of the file to the
// import URI that came back (Content-Length, chunked, Expect: 100-continue), a resumed upload,
// and the refusals: other URIs, refused clients, a second upload of the same title.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include <compat/timer.h>
#include <vxl/DMSApp.h>

#include "UploadCreate.h"
#include "transfer_fixture.h"

using namespace transfertest;

namespace {

std::string Code(const std::string& out) { return out.substr(out.rfind('|') + 1); }

// Whether the upload states reported include its end by time-out (state 2).
bool Ended(const std::vector<int>& states) { return std::find(states.begin(), states.end(), 2) != states.end(); }

std::string Item(const std::string& title, const std::string& cls, const std::string& protocolInfo, size_t size) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
         "<item id=\"\" parentID=\"DLNA.ORG_AnyContainer\" restricted=\"0\"><dc:title>" +
         title + "</dc:title><upnp:class>" + cls + "</upnp:class><res protocolInfo=\"" + protocolInfo + "\" size=\"" +
         std::to_string(size) + "\"/></item></DIDL-Lite>";
}

// The importUri attribute of the answer, made relative.
std::string ImportPath(const std::string& didl) {
  const std::string key = "importUri=&quot;";
  size_t at = didl.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  const size_t end = didl.find("&quot;", at);
  std::string url = didl.substr(at, end - at);
  const size_t path = url.find('/', std::string("http://").size());
  return path == std::string::npos ? std::string() : url.substr(path);
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

}  // namespace

class Upload : public TransferNetns {
 protected:
  dmstransfer::CreatedObject Create(const std::string& title, size_t size) {
    dmstransfer::CreatedObject created;
    EXPECT_EQ(dmstransfer::CreateUploadObject(
                  "DLNA.ORG_AnyContainer",
                  Item(title, "object.item.imageItem.photo", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", size), kPeer,
                  Url(""), &created),
              0);
    return created;
  }
};

TEST_F(Upload, PhoneUploadsArriveByteExact) {
  const struct {
    std::vector<std::string> headers;
    size_t size;
  } ways[] = {
      {{}, 300000},                                    // Content-Length
      {{"-H", "Transfer-Encoding: chunked"}, 200000},  // chunked
      {{"-H", "Expect: 100-continue"}, 50000},         // 100-continue
  };
  int n = 0;
  for (const auto& way : ways) {
    const std::string data = Bytes(way.size, static_cast<char>('a' + n));
    const auto created = Create("holiday", way.size);
    ASSERT_FALSE(created.objectId.empty());
    EXPECT_EQ(created.filePath, dir + "/up/holiday" + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".jpeg");
    const std::string path = ImportPath(created.didlFragment);
    ASSERT_FALSE(path.empty()) << created.didlFragment;
    EXPECT_NE(created.didlFragment.find("DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0"), std::string::npos);
    // Before the file has come, Browse shows the pending item in the upload container.
    QLMString* xml = nullptr;
    ASSERT_EQ(v->BrowseMetadataXML(Url("").c_str(), created.objectId.c_str(), "*", &xml), 0);
    EXPECT_NE(std::string(xml->buffer, xml->length).find("parentID=&quot;U&quot;"), std::string::npos);
    QLMStringFree(xml);

    const std::string file = dir + "/send-" + std::to_string(n);
    std::ofstream(file, std::ios::binary) << data;
    std::vector<std::string> args = way.headers;
    args.insert(args.end(), {"--data-binary", "@" + file, Url(path)});
    EXPECT_EQ(Code(Curl(args)), "200");
    EXPECT_TRUE(ReadAll(created.filePath) == data) << created.filePath;
    ASSERT_TRUE(events.WaitState(3));
    ASSERT_TRUE(events.WaitProgress(static_cast<int64_t>(way.size)));
    {
      std::lock_guard<std::mutex> lock(events.mu);
      EXPECT_EQ(events.started.back(), created.filePath);
      EXPECT_EQ(events.states.front(), 0);  // accepted first
      events.states.clear();
      events.progressBytes = 0;
    }
    // Done: the upload target is gone, so a second POST is refused and changes nothing.
    EXPECT_EQ(Code(Curl({"--data-binary", "@" + file, Url(path)})), "403");
    EXPECT_TRUE(ReadAll(created.filePath) == data);
    ++n;
  }
  EXPECT_EQ(events.handedToScanner, 3);
}

TEST_F(Upload, InterruptedUploadResumes) {
  const std::string data = Bytes(1000, 'r');
  const auto created = Create("resume", data.size());
  const std::string path = ImportPath(created.didlFragment);
  ASSERT_FALSE(path.empty());
  // The first connection sends 600 of 1000 bytes and then stalls (a phone that lost its radio).
  auto& first = peer->Start([&] {
    const int s = ConnectToServer();
    if (s < 0) return 1;
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 600);
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    char c;
    while (recv(s, &c, 1, 0) > 0) {
    }
    return 0;
  });
  ASSERT_TRUE(events.WaitProgress(600));
  const std::string rest = dir + "/rest";
  std::ofstream(rest, std::ios::binary) << data.substr(600);
  // A resume that does not continue where the file ends is refused.
  EXPECT_EQ(Code(Curl({"-H", "Content-Range: bytes 500-999/1000", "--data-binary", "@" + rest, Url(path)})), "409");
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + rest, Url(path)})), "416");
  EXPECT_EQ(Code(Curl({"-H", "Content-Range: pages 600-999/1000", "--data-binary", "@" + rest, Url(path)})), "402");
  EXPECT_EQ(Code(Curl({"-H", "Content-Range: bytes 600-999/1000", "--data-binary", "@" + rest, Url(path)})), "200");
  EXPECT_TRUE(ReadAll(created.filePath) == data);
  EXPECT_EQ(first.Wait(), 0);  // the stalled connection was closed by the server
  ASSERT_TRUE(events.WaitState(3));
  for (int s : events.States()) EXPECT_NE(s, 4);  // the take-over is no interruption
}

TEST_F(Upload, WritesOnlyToPendingImportTargets) {
  std::ofstream(dir + "/song.mp3", std::ios::binary) << "original";
  const std::string media = AddMedia(dir + "/song.mp3", "object.item.audioItem", 1, "http-get:*:audio/mpeg:*");
  std::ofstream(dir + "/evil", std::ios::binary) << "overwrite";
  // The media file's id under the upload provider's name: the resource is not that provider's.
  const std::string mediaAsImport = "/importProvider/" + media.substr(std::string("/FileProvider/").size());
  for (const std::string& target :
       {media, mediaAsImport, std::string("/importProvider/99999.mp3"), std::string("/importProvider/..%2fsong.mp3"),
        std::string("/") + "FileProvider/../song.mp3"}) {
    EXPECT_EQ(Code(Curl({"--path-as-is", "--data-binary", "@" + dir + "/evil", Url(target)})), "403") << target;
  }
  EXPECT_EQ(ReadAll(dir + "/song.mp3"), "original");

  // A pending target, but from a client the access check refuses.
  const auto created = Create("denied", 9);
  observer.allow = false;
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + dir + "/evil", Url(ImportPath(created.didlFragment))})), "401");
  EXPECT_EQ(ReadAll(created.filePath), "");
}

TEST_F(Upload, CreateObjectRefusals) {
  dmstransfer::CreatedObject c;
  const std::string ok = Item("x", "object.item.imageItem", "http-get:*:image/jpeg:*", 10);
  EXPECT_EQ(dmstransfer::CreateUploadObject("0", ok, kPeer, Url(""), &c), 710);
  EXPECT_EQ(dmstransfer::CreateUploadObject("nope", ok, kPeer, Url(""), &c), 710);
  EXPECT_EQ(dmstransfer::CreateUploadObject("1", ok, kPeer, Url(""), &c), 713);  // restricted
  for (const char* title : {"..", ".", "a/../../b", ""}) {
    EXPECT_EQ(dmstransfer::CreateUploadObject("U", Item(title, "object.item.imageItem", "http-get:*:image/jpeg:*", 10),
                                              kPeer, Url(""), &c),
              712)
        << title;
  }
  EXPECT_EQ(dmstransfer::CreateUploadObject("U", Item("huge", "object.item.imageItem", "http-get:*:image/jpeg:*", 0),
                                            kPeer, Url(""), &c),
            0);
  std::string huge = Item("huge", "object.item.imageItem", "http-get:*:image/jpeg:*", 10);
  huge.replace(huge.find("size=\"10\""), 9, "size=\"999999999999999999\"");
  EXPECT_EQ(dmstransfer::CreateUploadObject("U", huge, kPeer, Url(""), &c), 812);
  // Two uploads of one title never share a file.
  dmstransfer::CreatedObject a, b;
  ASSERT_EQ(dmstransfer::CreateUploadObject("U", ok, kPeer, Url(""), &a), 0);
  ASSERT_EQ(dmstransfer::CreateUploadObject("U", ok, kPeer, Url(""), &b), 0);
  EXPECT_NE(a.filePath, b.filePath);
}

TEST_F(Upload, InterruptedOrOversizedUploadsLeaveNoFile) {
  const std::string data = Bytes(1000, 'i');
  auto created = Create("cut", data.size());
  std::string path = ImportPath(created.didlFragment);
  // The client closes after 300 of 1000 bytes: interrupted (connection closed), file deleted.
  peer->Run([&] {
    const int s = ConnectToServer();
    if (s < 0) return 1;
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 300);
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    close(s);
    return 0;
  });
  ASSERT_TRUE(events.WaitState(4));
  struct stat st {};
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0);
  EXPECT_EQ(events.handedToScanner, 0);  // nothing offered for indexing

  // Past the upload cap: refused before a byte is written, and the target is gone.
  created = Create("capped", data.size());
  DMSTransferSetUploadLimit(100);
  dmstransfer::CreatedObject refused;
  EXPECT_EQ(dmstransfer::CreateUploadObject("U", Item("big", "object.item.imageItem", "http-get:*:image/jpeg:*", 1000),
                                            kPeer, Url(""), &refused),
            812);
  path = ImportPath(created.didlFragment);
  const std::string file = dir + "/capped";
  std::ofstream(file, std::ios::binary) << data;
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + file, Url(path)})), "507");
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0);
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + file, Url(path)})), "403");
  DMSTransferSetUploadLimit(0);
}

// An upload that runs out of room while its body arrives ends with its status, whatever the
// client sent, and leaves no partial file: a chunked body larger than the upload folder holds,
// and the second of two uploads that each fit alone but not together.
TEST_F(Upload, UploadsThatRunOutOfRoomMidBodyGetTheirStatus) {
  const std::string up = dir + "/up";
  ASSERT_EQ(mount("tmpfs", up.c_str(), "tmpfs", 0, "size=3m"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{up};

  // Chunked: nothing announces the length, so the room runs out after about 3 MB of 5.
  auto created = Create("chunked", 2 << 20);
  const std::string big = dir + "/big";
  std::ofstream(big, std::ios::binary) << Bytes(5 << 20, 'c');
  EXPECT_EQ(Code(Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big,
                       Url(ImportPath(created.didlFragment))})),
            "507");
  ASSERT_TRUE(events.WaitState(4));
  struct stat st {};
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0) << "the partial file stayed";

  // Two uploads of 2 MB: both accepted while the folder is empty; the first finishes while the
  // second has sent only its head, whose body then finds no room.
  const std::string two = Bytes(2 << 20, 't');
  const auto first = Create("first", two.size());
  const auto second = Create("second", two.size());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string answerPath = dir + "/second.answer";
  const std::string head = "POST " + ImportPath(second.didlFragment) +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(two.size()) + "\r\n\r\n";
  auto& client = peer->Start([&] {
    close(go[1]);
    const int s = ConnectToServer();
    if (s < 0) return 1;
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    send(s, two.data(), 1000, MSG_NOSIGNAL);
    char wait = 0;
    if (read(go[0], &wait, 1) != 1) return 2;
    SendRestAndKeepTheAnswer(s, two, 1000, answerPath);  // the server may end the upload early
    return 0;
  });
  close(go[0]);
  ASSERT_TRUE(events.WaitProgress(1000)) << "the second upload's first bytes never arrived";
  const std::string firstFile = dir + "/first";
  std::ofstream(firstFile, std::ios::binary) << two;
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + firstFile, Url(ImportPath(first.didlFragment))})), "200");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(ReadAll(answerPath).substr(0, 12), "HTTP/1.1 507") << ReadAll(answerPath);
  EXPECT_NE(stat(second.filePath.c_str(), &st), 0) << "the partial file stayed";
  EXPECT_EQ(stat(first.filePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(two.size()));
}

// The upload time-out on a clock the test moves: the application's timers run on it.
class UploadTimeout : public Upload {
 protected:
  // 30 minutes without body data end an upload.
  static constexpr int64_t kTimeoutMs = 30 * 60 * 1000;
  void SetUp() override {
    DMSAppTimer::DestroyInstance();  // the next one starts on the manual clock
    clock = std::make_shared<compat::ManualClock>();
    compat::SetDefaultTimerClock(clock);
    Upload::SetUp();
  }
  void TearDown() override {
    clock->Advance(10);  // the ended handler's removal
    Upload::TearDown();
    compat::SetDefaultTimerClock(nullptr);
  }
  // Moves the clock by ms and returns once the application's timer thread has run every
  // callback due by then: a timer armed after the step and due just after it is queued behind
  // them, and the one dispatch thread runs callbacks in order.
  void AdvanceAndSettle(int64_t ms) {
    clock->Advance(ms);
    VXLString name(u"SettleMark");
    const int id = DMSAppCreateTimer(&name);
    ASSERT_GE(id, 0);
    std::promise<void> ran;
    ASSERT_NE(DMSAppStartTimer(
                  id, 10, [](int, void* p, int) { static_cast<std::promise<void>*>(p)->set_value(); }, &ran),
              0);
    clock->Advance(10);
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  std::shared_ptr<compat::ManualClock> clock;
};

TEST_F(UploadTimeout, SilentUploadEndsAfterThirtyMinutes) {
  const std::string data = Bytes(1000, 't');
  const auto created = Create("silent", data.size());
  const std::string path = ImportPath(created.didlFragment);
  // The client sends 300 of 1000 bytes, then nothing; it reports whether the server closed.
  int closedByServer = -1;
  std::thread client([&] {
    closedByServer = peer->Run([&] {
      const int s = ConnectToServer();
      if (s < 0) return 2;
      const std::string head =
          "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 300);
      send(s, head.data(), head.size(), MSG_NOSIGNAL);
      pollfd p{s, POLLIN, 0};
      char byte;
      const int closed = poll(&p, 1, 30000) == 1 && recv(s, &byte, 1, 0) <= 0 ? 0 : 1;
      close(s);
      return closed;
    });
  });
  ASSERT_TRUE(events.WaitProgress(300));
  AdvanceAndSettle(kTimeoutMs - 1000);
  EXPECT_FALSE(Ended(events.States()));  // no time-out ran early
  // The timer restarts with the body bytes, which may have been handled just after the first
  // step: then the time-out is due a full period after it.
  clock->Advance(2000);
  if (!events.WaitState(2, std::chrono::seconds(2))) clock->Advance(kTimeoutMs);
  EXPECT_TRUE(events.WaitState(2));
  client.join();
  EXPECT_EQ(closedByServer, 0);
  struct stat st {};
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0);  // the partial file is gone
  EXPECT_EQ(events.handedToScanner, 0);
}

namespace {

// What BrowseMetadata shows of an object, entity-escaped as the presenter gives it; "" when the
// object is gone.
std::string Metadata(Veltroy* v, const std::string& urlBase, const std::string& objectId) {
  QLMString* xml = nullptr;
  if (v->BrowseMetadataXML(urlBase.c_str(), objectId.c_str(), "*", &xml) != 0 || xml == nullptr) return "";
  std::string out(xml->buffer, xml->length);
  QLMStringFree(xml);
  return out;
}

// The text of the object's first res element: its URL, made relative.
std::string ResPath(const std::string& didl) {
  const size_t open = didl.find("&lt;res ");
  const size_t text = open == std::string::npos ? open : didl.find("&gt;", open);
  const size_t close = text == std::string::npos ? text : didl.find("&lt;/res&gt;", text);
  if (close == std::string::npos) return "";
  const std::string url = didl.substr(text + 4, close - text - 4);
  const size_t path = url.find('/', std::string("http://").size());
  return path == std::string::npos ? std::string() : url.substr(path);
}

}  // namespace

// Two uploads one right after the other, while the first one's handler is still registered
// (its removal waits for the clock): each gets an import URI of its own, both arrive, and both
// stay in the upload container with their files, served by a URL of their own and no longer
// writable.
TEST_F(UploadTimeout, BackToBackUploadsBothStayWithTheirFiles) {
  const std::string first = Bytes(4000, 'f');
  const std::string second = Bytes(5000, 's');
  std::ofstream(dir + "/first", std::ios::binary) << first;
  std::ofstream(dir + "/second", std::ios::binary) << second;
  const auto a = Create("first", first.size());
  const std::string importA = ImportPath(a.didlFragment);
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + dir + "/first", Url(importA)})), "200");
  const auto b = Create("second", second.size());
  const std::string importB = ImportPath(b.didlFragment);
  EXPECT_NE(importA, importB);
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + dir + "/second", Url(importB)})), "200");

  const struct {
    const dmstransfer::CreatedObject& created;
    const std::string& data;
    const std::string& importPath;
  } uploads[] = {{a, first, importA}, {b, second, importB}};
  for (const auto& u : uploads) {
    EXPECT_TRUE(ReadAll(u.created.filePath) == u.data) << u.created.filePath;
    const std::string didl = Metadata(v, Url(""), u.created.objectId);
    EXPECT_NE(didl.find("parentID=&quot;U&quot;"), std::string::npos) << didl;
    EXPECT_EQ(didl.find("importUri"), std::string::npos) << didl;
    const std::string res = ResPath(didl);
    ASSERT_EQ(res.rfind("/FileProvider/", 0), 0u) << didl;
    EXPECT_TRUE(Curl({Url(res)}) == u.data + "|200") << res;
    EXPECT_EQ(Code(Curl({"--data-binary", "@" + dir + "/first", Url(u.importPath)})), "403");
    EXPECT_TRUE(ReadAll(u.created.filePath) == u.data);
  }
}

// A created upload that no POST reaches is removed with its empty file when its time-out ends.
TEST_F(UploadTimeout, PendingUploadGoesWithItsEmptyFileAtItsTimeOut) {
  const auto created = Create("idle", 100);
  struct stat st {};
  ASSERT_EQ(stat(created.filePath.c_str(), &st), 0);
  AdvanceAndSettle(kTimeoutMs - 1000);
  EXPECT_FALSE(Ended(events.States()));  // no time-out ran early
  EXPECT_EQ(stat(created.filePath.c_str(), &st), 0);
  clock->Advance(2000);
  EXPECT_TRUE(events.WaitState(2));
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0);
  EXPECT_EQ(Metadata(v, Url(""), created.objectId), "");
  std::ofstream(dir + "/late", std::ios::binary) << "late";
  EXPECT_EQ(Code(Curl({"--data-binary", "@" + dir + "/late", Url(ImportPath(created.didlFragment))})), "403");
}

// Uploads still pending when the server stopped are removed, with their empty files, when it
// starts again.
TEST_F(Upload, PendingUploadsOfAnEarlierRunGoAtStart) {
  const auto created = Create("left", 100);
  struct stat st {};
  ASSERT_EQ(stat(created.filePath.c_str(), &st), 0);
  DMSTransferStop();
  ASSERT_EQ(DMSTransferStart(1, kPort), 1);
  EXPECT_NE(stat(created.filePath.c_str(), &st), 0);
  EXPECT_EQ(Metadata(v, Url(""), created.objectId), "");
}
