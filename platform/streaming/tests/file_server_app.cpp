/*
 * Runs a small HTTP file server on the VXL engine for tests and records what happens as text
 * events. The engine's callbacks drive it: OnHeader picks an answer from the URL, stores a Conn
 * and sends the response head, then each OnSent lets QueueNext queue the next piece of the body.
 * OnData collects uploads, and OnException closes a connection's files and drops its Conn.
 * Callbacks, sender threads and the test thread share the globals under g_mu, and the test thread
 * waits on g_cv for events. Start must fill g_opt and g_block before the engine runs, because the
 * callbacks read them without the lock.
 */
#include "file_server_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "HTTPGenericServer.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLPlatform.h"
#include "vxl/testing/wait.h"

namespace fileserver {
namespace {

// State of one request, kept in g_conns by connection id. The FILE pointers are not closed when a
// Conn is destroyed, so whoever drops one must close them first.
struct Conn {
  int profileId = 0;
  int method = 0;
  FILE* file = nullptr;
  int64_t pos = 0;
  // Exclusive: the body is the bytes from pos up to but not including end.
  int64_t end = 0;
  FILE* upload = nullptr;
  std::string chunked;  // pending chunked-test body
  // Stays true once the body is handed over, so a later send-ready callback does not fall through
  // to the file code.
  bool chunkedSent = false;
  bool async = false;  // the body is queued from a thread of the application's own
};

std::mutex g_mu;
// One condition variable serves waits on g_events, g_sentCount and g_holdConnects, hence
// notify_all everywhere and a predicate in every wait.
std::condition_variable g_cv;
Options g_opt;
std::map<int, std::unique_ptr<Conn>> g_conns;
std::vector<std::string> g_events;
// Body bytes received since the last POST head, which clears it.
std::string g_upload;
std::vector<char> g_block;
int g_lastConnectionId = 0;
std::vector<std::thread> g_senders;
uint64_t g_sentCount = 0;  // send-ready callbacks so far

uint64_t SentCount() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_sentCount;
}

// Events starting with prefix; g_mu held.
int CountLocked(const std::string& prefix) {
  int n = 0;
  for (const std::string& e : g_events)
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Takes g_mu itself, and std::mutex is not recursive, so callers must have released it.
void Log(std::string e) {
  std::lock_guard<std::mutex> l(g_mu);
  g_events.push_back(std::move(e));
  g_cv.notify_all();
}

// A null text becomes an empty string, which is how a request without a Range header ends up with
// an empty range.
std::string U8(const VXLChar* t) {
  if (!t) return std::string();
  char* s = VXLWideToUtf8(t);
  std::string r = s ? s : "";
  VXLMemFree(s);
  return r;
}

// The caller owns the result and releases it with VXLMemFree.
VXLChar* W(const std::string& s) { return VXLUtf8ToWide(s.c_str()); }

// Builds a response head, sends it and returns the engine's result. A finalFlag of 1 means the
// head is the whole answer; 0 means a body follows through the send calls.
int SendStatus(int connectionId, int status, int protocol, int finalFlag,
               const std::vector<std::pair<std::string, std::string>>& extra = {}, const char* contentLength = "0",
               const char* contentType = nullptr, bool chunked = false) {
  VXLHTTPResponseHeaderInfo r{};
  r.statusCode = status;
  r.protocol = protocol;
  if (contentLength && !chunked) r.contentLength = W(contentLength);
  if (contentType) r.contentType = W(contentType);
  if (chunked) r.transferEncoding = W("chunked");
  // Every answer except an interim 100 closes the connection afterwards.
  if (finalFlag || status != 100) r.connection = W("close");
  // An interim 100 carries no length, so the default "0" is taken out again.
  if (status == 100) {
    VXLMemFree(r.contentLength);
    r.contentLength = nullptr;
  }
  if (!extra.empty()) {
    r.extraHeaders = VXLListCreate();
    for (auto& kv : extra) {
      VXLChar* n = W(kv.first);
      VXLChar* v = W(kv.second);
      VXLHTTPAddNameValue(r.extraHeaders, n, v);
      VXLMemFree(n);
      VXLMemFree(v);
    }
  }
  const int result = VXLHTTPSendResponse(0, connectionId, &r, finalFlag);
  VXLChar* texts[] = {r.contentLength, r.contentType, r.transferEncoding, r.connection};
  for (VXLChar* t : texts) VXLMemFree(t);
  VXLHTTPFreeNameValueList(r.extraHeaders);
  return result;
}

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of |size| bytes.
// 1 ok, 0 unsatisfiable, -1 a Range header to ignore (RFC 9110 14.2: syntactically invalid,
// several ranges, or a last position before the first), which answers the whole file.
int ParseRange(const std::string& v, int64_t size, int64_t* first, int64_t* last) {
  if (v.compare(0, 6, "bytes=") != 0) return -1;
  std::string r = v.substr(6);
  size_t dash = r.find('-');
  if (dash == std::string::npos || r.find(',') != std::string::npos) return -1;
  std::string a = r.substr(0, dash), b = r.substr(dash + 1);
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  // Suffix form, the last n bytes: "bytes=-200" of a 1000-byte file gives 800 to 999. An n larger
  // than the file gives the whole file.
  if (a.empty()) {
    if (!digits(b)) return -1;
    int64_t n = std::strtoll(b.c_str(), nullptr, 10);
    if (n <= 0) return 0;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
  } else {
    if (!digits(a) || (!b.empty() && !digits(b))) return -1;
    *first = std::strtoll(a.c_str(), nullptr, 10);
    if (b.empty()) {
      *last = size - 1;
    } else {
      *last = std::strtoll(b.c_str(), nullptr, 10);
      if (*last < *first) return -1;
      // A last position past the end is cut back: "bytes=500-2000" of 1000 bytes gives 500 to 999.
      if (*last >= size) *last = size - 1;
    }
  }
  // "bytes=1000-" of a 1000-byte file starts past the last byte, so it is unsatisfiable, as is any
  // well-formed range on an empty file.
  return *first < size ? 1 : 0;
}

// The file under the root that a URL names, or "" when it names none there: the path is
// resolved (symbolic links, "." and "..") and must stay inside the root folder itself, not
// merely share its name's beginning ("/root_other").
std::string ResolveUnderRoot(const std::string& url) {
  if (url.empty() || url[0] != '/' || g_opt.root.empty()) return {};
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(g_opt.root, ec);
  if (ec) return {};
  // The leading slash is cut off because joining an absolute path would replace the root.
  // weakly_canonical accepts a name that does not exist, so a missing file is only noticed when
  // the caller opens it.
  const std::filesystem::path file = std::filesystem::weakly_canonical(root / url.substr(1), ec);
  if (ec) return {};
  const std::string rootText = root.string() + "/", fileText = file.string();
  if (fileText.compare(0, rootText.size(), rootText) != 0) return {};
  return fileText;
}

// Queues the next piece of a response body. It runs once per send-ready callback, so the engine's
// progress sets the pace.
void QueueNext(int connectionId) {
  std::unique_lock<std::mutex> l(g_mu);
  auto it = g_conns.find(connectionId);
  if (it == g_conns.end()) return;
  Conn& c = *it->second;
  // The sender thread started in OnHeader queues this body; a packet from here would mix into it.
  if (c.async) return;
  if (!c.chunked.empty() || c.chunkedSent) {
    std::string body;
    // Moved into a local so that the send can run after g_mu is released.
    body.swap(c.chunked);
    c.chunkedSent = true;
    l.unlock();
    if (!body.empty())
      VXLHTTPSendPacket(0, connectionId, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 1);
    return;
  }
  int64_t want = c.end - c.pos;
  // With a block size of 4096, a 10000-byte body leaves as 4096, 4096 and 1808 bytes, the third
  // marked last.
  if (want > g_opt.blockSize) want = g_opt.blockSize;
  if (g_opt.sendFromFile && c.file) {
    // The piece goes from the file to the socket inside the engine (sendfile).
    const int64_t at = c.pos;
    c.pos += want;
    const int last = c.pos >= c.end ? 1 : 0;
    const int fd = ::fileno(c.file);
    const int r = VXLHTTPSendFilePiece(0, connectionId, fd, at, int(want), last);
    if (last || r != 0) {
      std::fclose(c.file);
      c.file = nullptr;
    }
    return;
  }
  size_t got = 0;
  if (want > 0 && c.file) got = std::fread(g_block.data(), 1, size_t(want), c.file);
  c.pos += int64_t(got);
  // A read of nothing also ends the body, so a file that turns out shorter than its stat size does
  // not keep the loop going.
  int last = (c.pos >= c.end || got == 0) ? 1 : 0;
  if (last && c.file) {
    std::fclose(c.file);
    c.file = nullptr;
  }
  l.unlock();
  VXLHTTPSendPacket(0, connectionId, reinterpret_cast<const unsigned char*>(g_block.data()), int(got), last);
}

void OnHeader(int profileId, int connectionId, VXLHTTPNotificationInfo* info, int) {
  void* item = nullptr;
  VXLHTTPGetFirstItem(info, &item);
  auto* req = static_cast<VXLHTTPRequestHeaderInfo*>(item);
  if (!req) {
    VXLHTTPFreeNotificationInfo(info);
    return;
  }
  std::string url = U8(req->url);
  // Any code other than 1 and 2 is logged as POST, but only 4 takes the upload branch below.
  const char* m = req->method == 1 ? "GET" : req->method == 2 ? "HEAD" : "POST";
  int method = req->method, protocol = req->protocol;
  VXLChar* rangeName = W("Range");
  std::string range = U8(VXLHTTPGetHeaderValue(req->otherHeaders, rangeName));
  VXLMemFree(rangeName);
  Log(std::string("header ") + m + " " + url + (range.empty() ? "" : " " + range));
  bool expect = req->expect != nullptr;
  // req was taken out of info, so everything needed from it is copied before this call.
  VXLHTTPFreeNotificationInfo(info);

  // The profile is stopped from inside its own callback, with no answer sent and no Conn stored.
  if (g_opt.stopAfterHeader) {
    VXLHTTPStopHTTPProfile(profileId);
    return;
  }
  auto conn = std::make_unique<Conn>();
  conn->profileId = profileId;
  conn->method = method;

  if (url.find("..") != std::string::npos) {
    SendStatus(connectionId, 400, 1, 1);
    return;
  }
  if (method == 4) {
    // Only the last path segment is used: "/up/dir/a.bin" is written as "a.bin" in the upload
    // folder.
    std::string name = url.substr(url.rfind('/') + 1);
    if (!g_opt.uploadDir.empty() && !name.empty())
      conn->upload = std::fopen((g_opt.uploadDir + "/" + name).c_str(), "wb");
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_upload.clear();
      g_conns[connectionId] = std::move(conn);
    }
    // The Conn is already stored, so body data that follows the 100 finds its upload file.
    if (expect) SendStatus(connectionId, 100, 1, 0);
    return;
  }
  if (url.compare(0, 7, "/async/") == 0) {
    // The body leaves from another thread in small blocks, as an application's own worker
    // would queue it, while the socket thread sends.
    size_t n = std::strtoul(url.c_str() + 7, nullptr, 10);
    conn->async = true;
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_conns[connectionId] = std::move(conn);
    }
    std::string length = std::to_string(n);
    SendStatus(connectionId, 200, 1, 0, {}, length.c_str(), "text/plain");
    std::lock_guard<std::mutex> l(g_mu);
    // The captures are copies because the thread outlives this call. Stop joins it.
    g_senders.emplace_back([connectionId, n] {
      std::string block;
      for (size_t off = 0; off < n;) {
        // For "/async/25000" the blocks are 10000, 10000 and 5000 bytes, and the third satisfies
        // off + k == n.
        size_t k = std::min<size_t>(10000, n - off);
        block.resize(k);
        for (size_t i = 0; i < k; ++i) block[i] = PatternByte(off + i);
        // Read before the send, so a send-ready callback that arrives between a full result and
        // the wait still counts as a change.
        const uint64_t sentBefore = SentCount();
        const int r = VXLHTTPSendPacket(0, connectionId, reinterpret_cast<const unsigned char*>(block.data()), int(k),
                                        off + k == n);
        if (r == VXL_HTTP_SEND_QUEUE_FULL) {
          // The engine holds enough for this peer: send the block again once some went out.
          Log("full");
          std::unique_lock<std::mutex> l(g_mu);
          // Bounded: a sender the engine never frees would keep the test's end waiting for it.
          if (!g_cv.wait_for(l, vxl::testing::kWaitBound,
                             [&] { return g_sentCount != sentBefore || g_conns.count(connectionId) == 0; })) {
            l.unlock();
            Log("stalled");
            return;
          }
          if (g_conns.count(connectionId) == 0) return;
          // off has not moved, so the same block is built and offered again.
          continue;
        }
        off += k;
      }
    });
    return;
  }
  if (url == "/twice") {
    // A second response head on one connection, which the engine must refuse.
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_conns[connectionId] = std::move(conn);
    }
    SendStatus(connectionId, 200, 1, 1);
    Log("second " + std::to_string(SendStatus(connectionId, 404, 1, 1)));
    return;
  }
  if (url.compare(0, 8, "/status/") == 0) {
    // Answers with the status code in the path, whatever it is, and logs what the engine said.
    const int code = int(std::strtol(url.c_str() + 8, nullptr, 10));
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_conns[connectionId] = std::move(conn);
    }
    Log("response " + std::to_string(SendStatus(connectionId, code, 1, 1)));
    return;
  }
  if (url.compare(0, 6, "/hold/") == 0) {
    // As a media server queues a file: every piece at once until the engine's queue is full,
    // never the last one, and nothing more later (the connection stays open); logs "held <n>"
    // with the bytes queued.
    const std::string path = ResolveUnderRoot(url.substr(5));
    struct stat st;
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      SendStatus(connectionId, 404, protocol, 1);
      return;
    }
    // No Conn is stored on this path, so QueueNext finds nothing and adds no further pieces.
    SendStatus(connectionId, 200, 1, 0, {}, std::to_string(st.st_size).c_str());
    int64_t at = 0;
    while (at < st.st_size) {
      const int want = int(std::min<int64_t>(g_opt.blockSize, st.st_size - at));
      if (VXLHTTPSendFilePiece(0, connectionId, fd, at, want, 0) != 0) break;
      at += want;
    }
    ::close(fd);
    Log("held " + std::to_string(at));
    return;
  }
  if (url.compare(0, 9, "/chunked/") == 0) {
    size_t n = std::strtoul(url.c_str() + 9, nullptr, 10);
    conn->chunked.resize(n);
    for (size_t i = 0; i < n; ++i) conn->chunked[i] = PatternByte(i);
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_conns[connectionId] = std::move(conn);
    }
    SendStatus(connectionId, 200, 1, method == 2, {}, nullptr, "text/plain", true);
    return;
  }
  const std::string path = ResolveUnderRoot(url);
  struct stat st;
  // The regular-file test matters because fopen for reading can succeed on a directory. st is used
  // below only when f is set, which means stat filled it.
  FILE* f = (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? std::fopen(path.c_str(), "rb")
                                                                                     : nullptr;
  if (!f) {
    SendStatus(connectionId, 404, protocol, 1);
    return;
  }
  int64_t size = st.st_size, first = 0, last = size - 1;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> extra = {{"Accept-Ranges", "bytes"}};
  const int ranged = range.empty() ? -1 : ParseRange(range, size, &first, &last);
  if (ranged == 0) {
    std::fclose(f);
    SendStatus(connectionId, 416, 1, 1, {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  if (ranged < 0) {
    // ParseRange may already have written both values before rejecting: "bytes=9-3" leaves 9 and 3
    // here.
    first = 0;
    last = size - 1;
  } else {
    status = 206;
    extra.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)});
  }
  std::fseek(f, long(first), SEEK_SET);
  conn->file = f;
  conn->pos = first;
  // last is inclusive and end is not: "bytes=100-199" gives pos 100, end 200 and a length of 100.
  conn->end = last + 1;
  std::string length = std::to_string(conn->end - conn->pos);
  const char* type =
      url.size() > 4 && url.compare(url.size() - 4, 4, ".mp4") == 0 ? "video/mp4" : "application/octet-stream";
  {
    std::lock_guard<std::mutex> l(g_mu);
    // HEAD sends the same length a GET would, but has no body to read.
    if (method == 2) {
      std::fclose(conn->file);
      conn->file = nullptr;
    }
    // Stored before the head goes out, since the send-ready callback looks the Conn up to queue
    // the first piece.
    g_conns[connectionId] = std::move(conn);
  }
  SendStatus(connectionId, status, status == 206 ? 1 : protocol, method == 2, extra, length.c_str(), type);
}

void OnData(int, int connectionId, int, int count, int, const VXLChar*, const unsigned char* bytes, int last, int) {
  if (last) {
    Log("end");
    FILE* up = nullptr;
    int method = 0;
    {
      std::lock_guard<std::mutex> l(g_mu);
      auto it = g_conns.find(connectionId);
      if (it != g_conns.end()) {
        // Taking the pointer out under the lock leaves null behind, so OnException cannot close
        // the same file again.
        std::swap(up, it->second->upload);
        method = it->second->method;
      }
    }
    if (up) std::fclose(up);
    // Only an upload is answered at the end of its body; any other request was answered
    // from its head already.
    if (method == 4) SendStatus(connectionId, 200, 1, 1);
    return;
  }
  Log("data " + std::to_string(count));
  std::lock_guard<std::mutex> l(g_mu);
  g_upload.append(reinterpret_cast<const char*>(bytes), size_t(count));
  auto it = g_conns.find(connectionId);
  if (it != g_conns.end() && it->second->upload) std::fwrite(bytes, 1, size_t(count), it->second->upload);
}

void OnSent(int, int connectionId, int, int, const VXLChar*, int) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Raised before Log, whose notify_all wakes the sender threads that compare this count.
    ++g_sentCount;
  }
  Log("sent");
  QueueNext(connectionId);
}

void OnException(int, int connectionId, int code) {
  Log("exception " + std::to_string(code));
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_conns.find(connectionId);
  if (it == g_conns.end()) return;
  if (it->second->file) std::fclose(it->second->file);
  if (it->second->upload) std::fclose(it->second->upload);
  g_conns.erase(it);
}

bool g_holdConnects = false;

void OnConnect(int, int, int newConnectionId, int) {
  {
    std::unique_lock<std::mutex> l(g_mu);
    if (g_holdConnects) {
      // Pushed directly because g_mu is held here and Log would lock it again.
      g_events.push_back("held");
      g_cv.notify_all();
      // Blocks the engine's callback until HoldConnects(false). The wait releases g_mu, so the
      // test thread can still read events.
      g_cv.wait(l, [] { return !g_holdConnects; });
    }
    // Set before "connect" is logged, so a test that waited for that event reads the matching id.
    g_lastConnectionId = newConnectionId;
  }
  Log("connect");
}

}  // namespace

// Returns 0 on success. The event log is not cleared, so events from an earlier run remain until
// ClearEvents.
int Start(const Options& options, int* port, int* profileId) {
  g_opt = options;
  g_block.resize(size_t(options.blockSize));
  VXLList* list = nullptr;
  VXLChar* ip = W(options.address);
  int r = VXLHTTPStartHTTPProfile(OnData, nullptr, nullptr, OnSent, OnException, OnHeader, nullptr, OnConnect, 0, ip,
                                  options.port, &list);
  VXLMemFree(ip);
  if (r != 0) return r;
  int connectionId = 0;
  VXLHTTPGetListItem(list, 1, &connectionId, profileId, nullptr);
  VXLHTTPFreeList(list);
  *port = HTTPGenericServer::GetInstance()->GetListeningPort(*profileId);
  return *port > 0 ? 0 : 1;
}

int Stop(int profileId) {
  std::vector<std::thread> senders;
  {
    std::lock_guard<std::mutex> l(g_mu);
    senders.swap(g_senders);
  }
  // Joined without g_mu, which the senders need to finish, and before the profile they send on is
  // stopped.
  for (std::thread& t : senders) t.join();
  return VXLHTTPStopHTTPProfile(profileId);
}

int LastConnectionId() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_lastConnectionId;
}

std::vector<std::string> Events() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_events;
}

void ClearEvents() {
  std::lock_guard<std::mutex> l(g_mu);
  g_events.clear();
}

std::string LastUpload() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_upload;
}

// Searches the whole log, so an event from before the call satisfies it at once; call ClearEvents
// first to wait for a new one. Matching is by prefix: "data 1" also accepts "data 1024".
bool WaitForEvent(const std::string& prefix, int timeoutMs) {
  std::unique_lock<std::mutex> l(g_mu);
  return g_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& e : g_events)
      if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  });
}

bool WaitForEventCount(const std::string& prefix, int count, int timeoutMs) {
  std::unique_lock<std::mutex> l(g_mu);
  return g_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(prefix) >= count; });
}

void HoldConnects(bool hold) {
  std::lock_guard<std::mutex> l(g_mu);
  g_holdConnects = hold;
  g_cv.notify_all();
}

// Three "connect" and one "exception " event count as two open. Clearing events while connections
// are open loses their "connect" entries and lowers the result.
bool WaitForOpenConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> l(g_mu);
  // The engine reports every connection it closes through the exception callback.
  return g_cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                       [&] { return CountLocked("connect") - CountLocked("exception ") >= count; });
}

}  // namespace fileserver
