// Streaming from the file-transfer server to real clients in a peer namespace: curl with
// every range form, HEAD and the DLNA headers, ffprobe/ffmpeg seeking, a 5 GB sparse file,
// and a table of traversal and injection attempts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "transfer_fixture.h"

using namespace transfertest;

namespace {

std::string Body(const std::string& out) { return out.substr(0, out.rfind('|')); }
std::string Code(const std::string& out) { return out.substr(out.rfind('|') + 1); }

// Every statement the presenter's connections start, through SQLite's own trace, registered for
// each connection as it opens. The presenter indexes new rows for search on a thread of its own
// once writes pause; each of its batches starts by reading its marks ("fts_mark"), so its thread
// is known before its other statements and they are left out: they are not the request's.
std::mutex g_statementsMu;
std::vector<std::pair<std::thread::id, std::string>> g_statements;
std::set<std::thread::id> g_indexerThreads;

int CountStatement(unsigned, void*, void*, void* text) {
  const std::string sql = text != nullptr ? static_cast<const char*>(text) : "";
  if (sql.compare(0, 2, "--") == 0) return 0;  // a trigger's body, not a statement
  std::lock_guard<std::mutex> lock(g_statementsMu);
  if (sql.find("fts") != std::string::npos) g_indexerThreads.insert(std::this_thread::get_id());
  g_statements.emplace_back(std::this_thread::get_id(), sql);
  return 0;
}

int TraceConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, CountStatement, nullptr);
  return SQLITE_OK;
}

[[maybe_unused]] const int g_traceRegistered = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceConnection));

// The statements since the last call, but the indexer's.
std::vector<std::string> TakeStatements() {
  std::lock_guard<std::mutex> lock(g_statementsMu);
  std::vector<std::string> out;
  for (auto& s : g_statements) {
    if (g_indexerThreads.count(s.first) == 0) out.push_back(std::move(s.second));
  }
  g_statements.clear();
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

TEST_F(TransferNetns, CurlGetsRangesAndDlnaHeaders) {
  const std::string data = Pattern(100000);
  std::ofstream(dir + "/clip.mp4", std::ios::binary) << data;
  std::ofstream(dir + "/photo.jpg", std::ios::binary) << data.substr(0, 5000);
  const std::string video = AddMedia(dir + "/clip.mp4", "object.item.videoItem", 2,
                                     "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL;DLNA.ORG_OP=01");
  const std::string image = AddMedia(dir + "/photo.jpg", "object.item.imageItem", 0, "http-get:*:image/jpeg:*");

  const struct {
    std::vector<std::string> args;
    const char* code;
    size_t from;
    size_t count;
  } plain[] = {
      {{}, "200", 0, data.size()},
      {{"-r", "0-0"}, "206", 0, 1},
      {{"-r", "0-99"}, "206", 0, 100},
      {{"-r", "1000-"}, "206", 1000, data.size() - 1000},
      {{"-r", "-500"}, "206", data.size() - 500, 500},
      {{"-r", "0-200000"}, "206", 0, data.size()},
      {{"-r", "0-499,400-999"}, "206", 0, 1000},
      {{"-H", "Range: bytes=5-2"}, "200", 0, data.size()},  // no readable range: ignored
  };
  for (const auto& c : plain) {
    std::vector<std::string> args = c.args;
    args.push_back(Url(video));
    const std::string out = Curl(args);
    EXPECT_EQ(Code(out), c.code) << (c.args.empty() ? "" : c.args[1]);
    EXPECT_TRUE(Body(out) == data.substr(c.from, c.count)) << (c.args.empty() ? "" : c.args[1]);
  }
  EXPECT_EQ(Code(Curl({"-r", "100000-", Url(video)})), "416");
  EXPECT_EQ(Code(Curl({"-H", "TimeSeekRange.dlna.org: npt=10-", Url(video)})), "406");
  EXPECT_EQ(Code(Curl({"-H", "transferMode.dlna.org: Streaming", Url(image)})), "406");
  EXPECT_EQ(Code(Curl({"-H", "transferMode.dlna.org: Streaming", Url(video)})), "200");
  EXPECT_EQ(Code(Curl({"-H", "getcontentFeatures.dlna.org: 0", Url(video)})), "400");
  EXPECT_EQ(Code(Curl({Url("/FileProvider/99999.mp4")})), "404");

  // Multi-range: a multipart/byteranges body whose parts are the file's bytes.
  std::string out = Curl({"-r", "0-9,20-29", "-D", dir + "/multi.head", Url(video)});
  EXPECT_EQ(Code(out), "206");
  const std::string head = ReadAll(dir + "/multi.head");
  EXPECT_NE(head.find("Content-Type: multipart/byteranges; boundary=DLNA_MIME_BOUNDARY\r\n"), std::string::npos)
      << head;
  const std::string expected =
      "--DLNA_MIME_BOUNDARY\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/100000\r\n\r\n" +
      data.substr(0, 10) +
      "\r\n--DLNA_MIME_BOUNDARY\r\nContent-Type: video/mp4\r\nContent-Range: bytes "
      "20-29/100000\r\n\r\n" +
      data.substr(20, 10) + "\r\n--DLNA_MIME_BOUNDARY--\r\n";
  EXPECT_TRUE(Body(out) == expected);

  // HEAD with getcontentFeatures: the DLNA headers and no body.
  out = Curl({"-I", "-H", "getcontentFeatures.dlna.org: 1", Url(video)});
  EXPECT_EQ(Code(out), "200");
  EXPECT_NE(out.find("Content-Length: 100000\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("contentFeatures.dlna.org: DLNA.ORG_PN=AVC_MP4_BL;DLNA.ORG_OP=01\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("transferMode.dlna.org: Streaming\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  out = Curl({"-I", "-H", "getcontentFeatures.dlna.org: 1", Url(image)});
  EXPECT_NE(out.find("contentFeatures.dlna.org: " + std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=") +
                     "01500000000000000000000000000000\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("transferMode.dlna.org: Interactive\r\n"), std::string::npos) << out;

  // An empty file: 200 with no body; a range of it is unsatisfiable.
  std::ofstream(dir + "/empty.mp4", std::ios::binary).flush();
  const std::string empty = AddMedia(dir + "/empty.mp4", "object.item.videoItem", 2, "http-get:*:video/mp4:*");
  EXPECT_EQ(Curl({Url(empty)}), "|200");
  EXPECT_EQ(Code(Curl({"-r", "0-0", Url(empty)})), "416");

  // A file the presenter lists that is gone from the disk: 404.
  unlink((dir + "/photo.jpg").c_str());
  EXPECT_EQ(Code(Curl({Url(image)})), "404");
}

// The file, its type, DLNA features and duration come from one statement; the client's access
// from one more. The roots a file may lie under are read only when its folder does not hold it.
TEST_F(TransferNetns, AStreamedGetRunsAtMostTwoStatements) {
  std::ofstream(dir + "/clip.mp4", std::ios::binary) << Pattern(5000);
  const std::string url = Url(AddMedia(dir + "/clip.mp4", "object.item.videoItem", 2,
                                       "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL;DLNA.ORG_OP=01"));
  // The server keeps a write transaction open, so the insert left the container's child count and
  // the class counts for the store's next call, which may be the GET's own access check. Commit
  // here, as a writer does after its rows: what the GET runs after that is its own.
  ASSERT_EQ(v->CommitWrite(), QLM_OK);
  const std::vector<std::vector<std::string>> gets = {
      {url},
      {"-r", "0-99", url},
      {"-H", "getcontentFeatures.dlna.org: 1", "-H", "getMediaInfo.xal: 1", url},
      {"-I", url},
  };
  for (const auto& args : gets) {
    TakeStatements();
    const std::string out = Curl(args);
    const std::vector<std::string> ran = TakeStatements();
    EXPECT_TRUE(Code(out) == "200" || Code(out) == "206") << out;
    std::string listed;
    for (const std::string& sql : ran) listed += "\n  " + sql;
    EXPECT_LE(ran.size(), 2u) << args.front() << listed;
  }
}

TEST_F(TransferNetns, FfprobeAndFfmpegSeekTheStream) {
  const std::string clip = dir + "/movie.mp4";
  ASSERT_EQ(vxl::testing::RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=duration=40:size=160x120:rate=10", "-c:v", "mpeg4", "-g", "10", clip}),
            0);
  const std::string url = Url(AddMedia(clip, "object.item.videoItem", 2, "http-get:*:video/mp4:*"));
  std::string out;
  EXPECT_EQ(peer->Exec({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", url}, &out), 0);
  EXPECT_NEAR(std::atof(out.c_str()), 40.0, 0.5) << out;
  EXPECT_EQ(peer->Exec({"ffmpeg", "-v", "error", "-y", "-ss", "30", "-i", url, "-frames:v", "1", dir + "/frame.png"}),
            0);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/frame.png").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

TEST_F(TransferNetns, LastMegabyteOfAFiveGigabyteFile) {
  const std::string big = dir + "/big.mp4";
  const int64_t size = 5LL << 30;
  const std::string tail = Pattern(1 << 20);
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  const std::string url = Url(AddMedia(big, "object.item.videoItem", 2, "http-get:*:video/mp4:*"));
  std::string out = Curl({"-r", std::to_string(size - (1 << 20)) + "-", "-D", dir + "/big.head", url});
  EXPECT_EQ(Code(out), "206");
  EXPECT_TRUE(Body(out) == tail);
  EXPECT_NE(ReadAll(dir + "/big.head")
                .find("Content-Range: bytes " + std::to_string(size - (1 << 20)) + "-" + std::to_string(size - 1) +
                      "/" + std::to_string(size) + "\r\n"),
            std::string::npos);
  out = Curl({"-I", url});
  EXPECT_NE(out.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << out;
}

TEST_F(TransferNetns, TraversalAndInjectionNeverLeaveTheListedFiles) {
  std::ofstream(dir + "/clip.mp4", std::ios::binary) << "x";
  const std::string video = AddMedia(dir + "/clip.mp4", "object.item.videoItem", 2, "http-get:*:video/mp4:*");
  std::ofstream(dir + "/secret.txt") << "SECRET";
  const std::string rel = "/FileProvider/";
  const std::string hugeUri = "/FileProvider/" + std::string(70 * 1024, 'a');
  const struct {
    std::string target;
    const char* status;
  } attacks[] = {
      {rel + "../../../../etc/passwd", "404"},
      {rel + "..%2f..%2f..%2fetc%2fpasswd", "400"},
      {rel + "%2e%2e/%2e%2e/secret.txt", "404"},
      {rel + "%2e%2e%2f%2e%2e%2fsecret.txt", "400"},
      {rel + "1%00.mp4", "400"},
      {rel + "%c0%ae%c0%ae/secret.txt", "400"},
      {rel + "1.mp4%0d%0aSet-Cookie:%20x", "400"},
      {"/P$X%0d%0aSet-Cookie:%20x/I$video/mp4/1/M$1", "400"},
      {"/" + std::string("..") + dir + "/secret.txt", "404"},
      {dir + "/secret.txt", "404"},
      {hugeUri, "400"},
  };
  for (const auto& a : attacks) {
    const std::string answer = Raw("GET " + a.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + a.status) << a.target.substr(0, 80) << "\n" << answer;
    EXPECT_EQ(answer.find("SECRET"), std::string::npos) << a.target.substr(0, 80);
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << a.target.substr(0, 80);
  }
  // CR or LF in a DLNA header value never reaches an answer header (the engine splits lines
  // at CRLF; a bare CR inside a value is refused before it could be echoed).
  std::string answer = Raw("GET " + video + " HTTP/1.1\r\nHost: x\r\ntransferMode.dlna.org: Streaming\rX: y\r\n\r\n");
  EXPECT_EQ(answer.find("\rX: y"), std::string::npos) << answer;
  // A refused client gets 401 and no byte of the file.
  observer.allow = false;
  answer = Raw("GET " + video + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << answer;
}

// An indexed file that becomes a link to a file outside every shared root (swapped after
// indexing) is refused at open; a link that stays inside the root is still served.
TEST_F(TransferNetns, ALinkSwappedInForAnIndexedFileIsNeverServed) {
  const std::string outside = dir + "-outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/secret.mp4", std::ios::binary) << "SECRET";
  std::ofstream(dir + "/clip.mp4", std::ios::binary) << "CLIP";
  std::ofstream(dir + "/other.mp4", std::ios::binary) << "OTHER";
  const struct {
    std::string indexed;
    std::string target;  // what the indexed path becomes; empty: it stays a file
    std::string answer;
  } cases[] = {
      {dir + "/clip.mp4", "", "CLIP|200"},
      {dir + "/swapped.mp4", outside + "/secret.mp4", "|404"},
      {dir + "/passwd.mp4", "/etc/passwd", "|404"},
      {dir + "/inside.mp4", dir + "/other.mp4", "OTHER|200"},
  };
  for (const auto& c : cases) {
    if (c.target.empty()) continue;
    std::ofstream(c.indexed, std::ios::binary) << "INDEXED";
  }
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(AddMedia(c.indexed, "object.item.videoItem", 2, "http-get:*:video/mp4:*"));
  for (const auto& c : cases) {
    if (c.target.empty()) continue;
    ASSERT_EQ(unlink(c.indexed.c_str()), 0);
    ASSERT_EQ(symlink(c.target.c_str(), c.indexed.c_str()), 0);
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string got = Curl({Url(urls[i])});
    EXPECT_EQ(got.substr(got.size() >= 4 && got.compare(got.size() - 4, 4, "|404") == 0 ? got.size() - 4 : 0),
              cases[i].answer)
        << cases[i].indexed;
  }
  const std::string rm = "rm -rf '" + outside + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

// Of the data folder only uploads and thumbnails are ever sent, wherever it lies and by whatever
// name the file is reached: a symbolic link, a hard link or a bind mount of the data folder put
// in place of an indexed file is refused when it leads to the store, the registry or a log,
// whether the data folder is beside the shared folder or inside it.
TEST_F(TransferNetns, NoAliasIntoTheDataFolderReachesMoreThanThumbnails) {
  enum class Alias { kSymlink, kHardLink, kBindMount };
  const char* before = getenv("VXL_DATA_DIR");
  const std::string saved = before != nullptr ? before : "";
  const std::string bind = dir + "/mounted";
  ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
  struct Unmount {
    std::string at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{bind};
  for (const std::string& data : {dir + "-data", dir + "/data"}) {
    ASSERT_EQ(setenv("VXL_DATA_DIR", data.c_str(), 1), 0);
    for (const char* sub : {"", "/registry", "/arlenth-thumbnails"}) mkdir((data + sub).c_str(), 0700);
    std::ofstream(data + "/presenter.db", std::ios::binary) << "SQLite format 3";
    std::ofstream(data + "/registry/vesk.reg", std::ios::binary) << "REGISTRY";
    std::ofstream(data + "/Wystemar.log", std::ios::binary) << "LOG";
    std::ofstream(data + "/arlenth-thumbnails/1_2_3_160.jpg", std::ios::binary) << "THUMB";
    if (unmount.mounted) {
      ASSERT_EQ(umount2(bind.c_str(), MNT_DETACH), 0);
    }
    ASSERT_EQ(mount(data.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    unmount.mounted = true;
    const struct {
      std::string file;  // inside the data folder
      std::string answer;
    } files[] = {
        {"/presenter.db", "|404"},
        {"/registry/vesk.reg", "|404"},
        {"/Wystemar.log", "|404"},
        {"/arlenth-thumbnails/1_2_3_160.jpg", "THUMB|200"},
    };
    for (const Alias alias : {Alias::kSymlink, Alias::kHardLink, Alias::kBindMount}) {
      for (const auto& f : files) {
        const std::string indexed = dir + "/song" + std::to_string(++items) + ".mp4";
        std::ofstream(indexed, std::ios::binary) << "INDEXED";
        const std::string url = AddMedia(indexed, "object.item.videoItem", 2, "http-get:*:video/mp4:*");
        ASSERT_EQ(unlink(indexed.c_str()), 0);
        const int made = alias == Alias::kSymlink    ? symlink((data + f.file).c_str(), indexed.c_str())
                         : alias == Alias::kHardLink ? link((data + f.file).c_str(), indexed.c_str())
                                                     : symlink((bind + f.file).c_str(), indexed.c_str());
        ASSERT_EQ(made, 0) << strerror(errno);
        EXPECT_EQ(Curl({Url(url)}), f.answer) << f.file << " alias " << static_cast<int>(alias) << " data " << data;
      }
    }
  }
  before != nullptr ? setenv("VXL_DATA_DIR", saved.c_str(), 1) : unsetenv("VXL_DATA_DIR");
  const std::string rm = "rm -rf '" + dir + "-data'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

namespace {

// The folder provider's part: it resolves subtitle URL names to files.
class SubtitleResolver : public QLMReadPathObservable {
 public:
  std::string path;
  const char* GetProviderName() override { return "SubtitleProvider"; }
  void OnRequestPath(const char* provider, const char* url, char** outPath, char** outMime) override {
    if (std::string(provider) != "SubtitleProvider" || std::string(url) != "5.srt") return;
    *outPath = strdup(path.c_str());
    *outMime = strdup("text/srt");
  }
};

}  // namespace

TEST_F(TransferNetns, SubtitlesAndCompositeUrls) {
  const std::string data = Pattern(3000);
  std::ofstream(dir + "/clip.mp4", std::ios::binary) << data;
  std::ofstream(dir + "/clip.srt") << "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
  const std::string video = AddMedia(dir + "/clip.mp4", "object.item.videoItem", 2, "http-get:*:video/mp4:*");
  const std::string resId = video.substr(std::string("/FileProvider/").size(), video.find('.') - 14);
  SubtitleResolver resolver;
  resolver.path = dir + "/clip.srt";
  v->RegisterPathRequestObserver(&resolver);
  QLMProvider provider("SubtitleProvider", QLM_PROVIDER_RESOLVER);
  ASSERT_GT(v->AddProv(&provider), 0);

  std::string out = Curl({Url("/SubtitleProvider/5.srt")});
  EXPECT_EQ(out, ReadAll(dir + "/clip.srt") + "|200");

  // A composite URL: the resource by id, the profile and the caption URL in the answer.
  const std::string composite = "/X/P$AVC_MP4_BL/I$video/mp4/" + resId + "/M$0:00:10/S$5.srt";
  out = Curl({"-D", dir + "/c.head", "-H", "getCaptionInfo.xal: 1", "-H", "getMediaInfo.xal: 1", Url(composite)});
  EXPECT_TRUE(out == data + "|200");
  const std::string head = ReadAll(dir + "/c.head");
  EXPECT_NE(head.find("CaptionInfo.xal: http://" + std::string(kDev) + ":" + std::to_string(kPort) +
                      "/SubtitleProvider/5.srt\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("MediaInfo.xal: XAL_Duration=0:00:10\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("contentFeatures.dlna.org: DLNA.ORG_PN=AVC_MP4_BL;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"),
            std::string::npos)
      << head;
  // The same composite URL ending in .smi asks for the subtitle itself.
  EXPECT_EQ(Curl({Url(composite + "/x.smi")}), ReadAll(dir + "/clip.srt") + "|200");
  v->UnregisterPathRequestObserver(&resolver);
}

// One host whose readers stall holds at most its share of the streaming slots: its next request
// is refused with 503 while another host is still served.
TEST_F(TransferNetns, StalledReadersOfOneHostHoldOnlyTheirShare) {
  constexpr int kShare = 16;
  const std::string big = dir + "/stall.mp4";
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);  // sparse: more than any socket buffer holds
    close(fd);
  }
  const std::string path = AddMedia(big, "object.item.videoItem", 2, "http-get:*:video/mp4:*");
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  // The stalled readers: each asks for the file and never reads.
  auto& readers = peer->Start([&] {
    close(done[1]);
    std::vector<int> sockets;
    for (int i = 0; i < kShare; ++i) {
      const int s = ConnectToServer();
      if (s < 0) return 1;
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
      if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 2;
      sockets.push_back(s);
    }
    pollfd p{done[0], POLLIN, 0};
    poll(&p, 1, 120000);  // until the test is done
    for (int s : sockets) close(s);
    return 0;
  });
  close(done[0]);
  // Each request holds a registered handler while its answer waits to be read.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CountInstancesInMappingList() < kShare && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(CountInstancesInMappingList(), kShare);
  EXPECT_EQ(Code(Curl({"-r", "0-99", Url(path)})), "503");
  const char* kOther = "10.78.1.3";
  peer->Ip({"addr", "add", std::string(kOther) + "/24", "dev", "veth0"});
  EXPECT_EQ(Code(Curl({"--interface", kOther, "-r", "0-99", Url(path)})), "206");
  close(done[1]);
  EXPECT_EQ(readers.Wait(), 0);
}
