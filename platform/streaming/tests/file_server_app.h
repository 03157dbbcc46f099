// A small application on the streaming interface, for tests and the benchmark only: it serves
// the files of one folder with GET and HEAD (one byte range per request), stores POST bodies
// in an upload folder, and logs the callbacks it receives.
//
// Special paths: "/chunked/<n>" answers n bytes of a fixed pattern as a chunked response,
// handed over in one block; "/async/<n>" answers n pattern bytes queued in small blocks from a
// thread of its own; "/status/<n>" answers a head with status n and logs "response <r>", r
// being what VXLHTTPSendResponse gave; "/twice" answers 200 and then tries a second head,
// logging "second <r>"; "/hold/<name>" queues the file's pieces at once until the queue is
// full, none of them the last, logs "held <bytes queued>" and sends nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fileserver {

struct Options {
  std::string address = "127.0.0.1";  // interface address to listen on
  int port = 0;                       // 0: a port the system picks
  std::string root;                   // folder served by GET and HEAD
  std::string uploadDir;              // folder that receives POST bodies, named after the last path part
  int blockSize = 1 << 20;            // bytes handed to the engine per send-ready call
  bool sendFromFile = true;           // file pieces through VXLHTTPSendFilePiece (sendfile), else copied
  // Stop each accepted connection's profile right after its header callback (to test that
  // no exception callback follows).
  bool stopAfterHeader = false;
};

// Starts a listening profile on the options' address and port. 0 on success.
int Start(const Options& options, int* port, int* profileId);
// Stops the listening profile (and with it the engine once no connection is left).
int Stop(int profileId);

// Callback log: "connect", "header GET /path" (followed by the Range value when there is one), "data <n>", "end",
// "sent", "exception <code>".
std::vector<std::string> Events();
void ClearEvents();
// Connection id reported by the last connect callback.
int LastConnectionId();
// Bytes of the last POST body, as the data callbacks delivered them.
std::string LastUpload();
// Waits until an event starting with |prefix| was logged; false after |timeoutMs|.
bool WaitForEvent(const std::string& prefix, int timeoutMs);
// Waits until at least |count| events start with |prefix|; false when |timeoutMs| passes first.
bool WaitForEventCount(const std::string& prefix, int count, int timeoutMs);
// Waits until at least |count| connections are open (connect callbacks less exception
// callbacks; a connection stopped with stopAfterHeader is not counted off); false when
// |timeoutMs| passes first.
bool WaitForOpenConnections(int count, int timeoutMs);
// While held, a connect callback logs "held" and waits, on the streaming thread, for the release.
void HoldConnects(bool hold);
// Pattern byte i of the chunked test responses.
inline char PatternByte(size_t i) { return char('a' + i % 26); }

}  // namespace fileserver
