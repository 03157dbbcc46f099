// The streaming HTTP engine: connection records, the receive path (header, plain and chunked
// bodies), the response queue and the send path, on the streaming socket set.
//
// Locking: the engine lock guards the connection list, every record and all
// socket I/O of the engine but the sends of a send worker's turn; the queue lock
// ("HTTPMediaClientManager") guards the packet queue and is taken inside the engine lock.
// Neither is held while an application callback runs; after every callback the record is
// looked up again by id, because the callee may have stopped the connection.
//
// Send workers: the body of a large GET response is sent by a small pool of threads, so that
// parallel downloads are not limited to the one streaming thread. While a worker's turn runs
// (turnActive) only that worker sends on the socket and takes the socket's packets out of the
// queue; a record closed meanwhile leaves the socket and its packets to the worker, which
// closes them when its turn ends. Every callback still runs on the streaming thread: the
// worker asks for a write event (delivered whatever the socket's readiness) once its queue has
// drained to kReportBelow after sending packets (the streaming thread reports them while the
// turn goes on) and when its turn ends (the streaming thread takes the outcome).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxl/streaming_wire/StreamingWire.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLList.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "vxl/HTTPStreamingUtils.h"

class HTTPConnection : public VXLUncopyable {
 public:
  ~HTTPConnection() override;

  int profileId = -1;
  std::unique_ptr<VXLHTTPCallbacks> callbacks;  // the connection's own copy
  int socket = -1;
  int finalMark = 0;  // the response is complete after the packets already queued
  int headerComplete = 0;
  vxlwire::ChunkDecoder chunkDecoder;  // state of a chunked request or response body
  int incomingChunked = 0;
  int outgoingChunked = 0;
  int bodySeen = 0;
  int64_t contentLength = 0;
  int64_t bytesReceived = 0;
  int connectionId = 0;
  int role = 2;  // 0 server, 1 client, 2 unset
  int listener = 0;
  std::unique_ptr<VXLString> url;
  int method = 1;
  int registered = 32;  // 1 read, 2 write, 8 accepted, 32 closed, 0 waiting for data to send
  int continueSent = 0;
  int protocol = 1;
  std::string headerBuffer;  // received head bytes until the blank line
  int headScanState = 0;     // vxl::http1::ScanHeadEnd over the request head
  int64_t headStart = 0;     // engine clock at the first byte of the request head
  std::unique_ptr<VXLString> ipAddress;
  int port = 0;
  int closing = 0;
  // Beyond the record's classic fields:
  int requestDone = 0;           // the request (head and body) has been delivered completely
  int sending = 0;               // the send loop runs for this connection
  int idleShutdown = 0;          // the idle watch has shut the socket down
  int64_t lastActivity = 0;      // engine clock, milliseconds
  int responseStarted = 0;       // a final (non-100) response head has been queued
  int64_t lastSendProgress = 0;  // engine clock when the peer last accepted response bytes
  int64_t acceptedAt = 0;        // engine clock at the accept
  int turnActive = 0;            // a send worker is sending the queued packets
  int turnDone = 0;              // a worker's turn ended; its outcome waits for the streaming thread
  int turnResult = 0;            // that outcome (HTTPGenericServer::SendResult)
  int turnPackets = 0;           // packets of a GET response a worker sent, not yet reported
  int reportAsked = 0;           // the worker asked the streaming thread to report them
  int sendBufferSet = 0;         // the socket's send buffer was sized for file pieces
  int lingering = 0;             // answered and write side shut: what the peer still sends is dropped
  int64_t lingerSince = 0;       // engine clock when the lingering began
};

class HTTPGenericServer : public VXLUncopyable {
 public:
  static HTTPGenericServer* GetInstance();
  static HTTPGenericServer* Instance();  // the singleton when it exists, else null
  static void DestroyInstance();

  int StartHTTPServerProfile(const VXLHTTPCallbacks* callbacks, const VXLChar* ip, int port, int* connectionId,
                             int* profileId);
  int StartHTTPClientProfile(const VXLHTTPCallbacks* callbacks, const VXLChar* ip, int port, int* connectionId,
                             int* profileId);
  int StopProfile(int profileId);
  int GetProfileCount();
  enum class ResponseResult {
    kQueued,        // the head is queued
    kNoConnection,  // no such connection (or it is closed): ignored
    kRefused,       // a status outside 100..599 or an unusable record: the connection is closed
    kSecondHead,    // a final response head was already queued on the connection: refused
  };
  ResponseResult SendResponse(int connectionId, const VXLHTTPResponseHeaderInfo* response, int finalFlag);
  // The same for a head in UTF-8 (HTTPStreamingUtils.h).
  ResponseResult SendResponse(int connectionId, const VXLHTTPResponseHead& head, int finalFlag);
  // 0 queued; 1 failed (no connection, no memory); kQueueFull when the connection already has
  // kMaxQueuedBytes waiting (nothing is queued, the last mark included: send again later).
  static constexpr int kQueueFull = 2;
  static constexpr int64_t kMaxQueuedBytes = 8 << 20;
  // File pieces hold no memory of ours, so more of them may wait: a queue deep enough that a
  // send worker does not run dry while the busy streaming thread gets round to refilling it.
  static constexpr int64_t kMaxQueuedFileBytes = 32 << 20;
  // A send worker has the streaming thread report its sent packets once this little is left.
  static constexpr int64_t kReportBelow = kMaxQueuedFileBytes / 2;
  int SendPacket(int connectionId, const unsigned char* bytes, int count, int lastFlag);
  // As SendPacket, for |count| bytes of the open file |fd| from |offset|: sent with sendfile
  // (the engine keeps a duplicate of the descriptor until the piece is out). kQueueFull when
  // kMaxQueuedFileBytes already wait.
  int SendFilePiece(int connectionId, int fd, int64_t offset, int count, int lastFlag);
  int CloseConnection(int connectionId, int exceptionFlag);
  int IsTerminated() const { return terminated_; }
  // True on the thread that delivers the streaming socket events.
  static bool OnStreamingThread();

  // Socket callbacks registered with the streaming socket set.
  static void HTTPServerProfileCallback(int socket, int type, int event, int error);
  static void HTTPServerAcceptCallback(int socket, int type, int event, int error);
  static void HTTPClientCallback(int socket, int type, int event, int error);

  // A connection whose request is unfinished and that received nothing for this long is
  // shut down, so that idle peers cannot hold the 62 slots of the streaming set.
  static constexpr int64_t kIdleTimeoutMs = 60000;
  // A request head must be complete this long after its first byte, however steadily its
  // bytes trickle in (each byte resets the idle clock).
  static constexpr int64_t kHeadDeadlineMs = 10000;
  // How long a connection that was answered before its request was read whole goes on reading
  // (and dropping) the rest, so that its answer is not destroyed by a reset.
  static constexpr int64_t kLingerMs = 5000;
  // A connection with response bytes queued whose peer accepts none for this long is shut
  // down (a reader that stopped reading). Changed with SetSendStallTimeout.
  static constexpr int64_t kDefaultSendStallMs = 60000;
  static void SetSendStallTimeout(int64_t milliseconds);  // 0 or less: the default
  static constexpr size_t kMaxHeadBytes = 65536;
  // Header fields of a request head; past this many it gets 431.
  static constexpr size_t kMaxHeaderFields = 100;
  static constexpr int kReadSize = 163840;
  // Bytes one connection may send per turn of the socket thread before the others get theirs.
  static constexpr int kSendShare = 1536 * 1024;
  // Largest file piece one VXLHTTPSendFilePiece call may queue (no buffer holds it).
  static constexpr int kMaxFilePiece = 16 * 1024 * 1024;
  // Send workers: the pool starts with kSendWorkers threads and grows while turns wait for a
  // free one, up to kMaxSendWorkers, so that each of many parallel downloads has its own.
  static constexpr int kSendWorkers = 4;
  static constexpr int kMaxSendWorkers = 32;
  // A worker sends a connection's bytes until its queue is empty; it hands the socket back
  // after kWorkerShare bytes only when another turn waits for a worker.
  static constexpr int kWorkerShare = 32 * 1024 * 1024;
  // Bytes one send call may take (the kernel takes what fits in the socket).
  static constexpr int kSendSlice = 16 * 1024 * 1024;
  // How long a worker waits for room in a full socket before it hands the socket back to the
  // streaming thread, so that a reader that stopped reading does not hold a worker.
  static constexpr int kWorkerWaitMs = 1000;
  // How often a worker's progress is noted for the stall watch (it sweeps once a second).
  static constexpr int64_t kProgressNoteMs = 500;
  // Queued bytes from which a GET response goes to a worker (smaller ones are sent in place).
  static constexpr int64_t kOffloadBytes = 256 * 1024;
  static constexpr int kChunkThreshold = 65536;
  static constexpr int kChunkData = 65526;

  // Port a listening profile is bound to (the system's choice when started with port 0);
  // -1 when no listener has the id.
  int GetListeningPort(int profileId);

  // Test hooks: the engine clock (milliseconds), one pass of the idle watch, and an observer
  // told (under the engine lock: it may only record and signal) of every read with its byte
  // count and of every connection record removed, so that tests wait for events, not time.
  static void SetClockForTest(int64_t (*clock)());
  void RunIdleSweep();
  enum class TestEvent { kBytesRead, kRecordRemoved };
  static void SetObserverForTest(void (*observer)(TestEvent event, size_t bytes));

 private:
  friend struct std::default_delete<HTTPGenericServer>;  // the singleton's owner
  HTTPGenericServer();
  ~HTTPGenericServer() override;

  class Locked;
  class SendWorkers;
  HTTPConnection* FindBySocket(int socket);
  HTTPConnection* FindById(int connectionId);
  void RemoveRecord(HTTPConnection* c);
  int RegisterSocket(HTTPConnection* c, int mask);

  // Takes one waiting connection; false when none was waiting (or its listener is going).
  bool OnAccept(int listenSocket);
  // An accept event takes every connection waiting on the listener, at most this many.
  static constexpr int kAcceptsPerEvent = 64;
  void OnServerEvent(int socket, int event);
  void OnClientEvent(int socket, int event);

  int ReceiveDataFromServer(int socket, bool serverMode, bool reRegister);
  enum class HeadResult {
    kBodyFollows,     // the body follows
    kOver,            // the exchange is over or the connection went away
    kSkippedInterim,  // an interim "100 Continue" was skipped (client connections)
  };
  HeadResult DeliverHead(HTTPConnection* c, bool serverMode, size_t headEnd);
  int RefuseRequest(HTTPConnection* c, int status);
  int ReceiveRequestHead(HTTPConnection* c, const uint8_t* bytes, size_t n);
  int DeliverBody(int connectionId, const uint8_t* data, size_t length, bool serverMode);
  int Complete(int connectionId, bool serverMode);
  int ExceptionPath(int connectionId);
  bool CallData(int connectionId, const uint8_t* data, size_t length, int last, bool serverMode);

  // `url` (may be null) is kept as the connection's URL for the body callbacks.
  ResponseResult SendResponseLocked(HTTPConnection* c, const VXLHTTPResponseHead& head, const VXLChar* url,
                                    int finalFlag);
  // Ends a connection at once from any thread: the peer sees the close now, and the socket
  // thread removes the record and reports it like any other close.
  void ShutDownNow(HTTPConnection* c);
  bool Linger(HTTPConnection* c);
  int SendChunkedPacket(HTTPConnection* c, const unsigned char* bytes, int count, int lastFlag);
  enum class SendResult {
    kIdle,        // nothing more to send now
    kFailed,      // the connection failed
    kWouldBlock,  // the socket takes no more now
    kYield,       // this turn's share is sent; the socket waits for its next turn
    kReadNext,    // switch the socket to reading
    kBusy,        // a send worker has the socket; it registers it for write when its turn ends
  };
  SendResult CallSendHandler(int socket);
  struct TurnOutcome {
    SendResult result = SendResult::kIdle;
    int packets = 0;  // packets of a GET response sent completely
    bool progressed = false;
  };
  // Sends the socket's packets until it would block, the queue is empty or |share| bytes are
  // sent; takes the engine lock only to look at the record, so a send worker runs it unlocked.
  // On a worker a full socket is waited for (up to kWorkerWaitMs), and the packets sent are
  // reported to the streaming thread once the queue has drained to kReportBelow, so the
  // application queues the next ones while the worker goes on sending.
  TurnOutcome SendTurn(int connectionId, int socket, int share, bool onWorker);
  enum class RoomResult { kRoom, kTimedOut, kGone };
  // |noted|: when the stall watch last heard of the turn's progress (updated).
  RoomResult WaitForRoom(int connectionId, int socket, int64_t* noted);
  // Runs the send-ready callback once for each of |packets| packets of a GET response.
  bool ReportSent(Locked& l, int connectionId, int socket, int packets);
  // Hands the connection's packets to a send worker when they are a GET body large enough.
  bool Offload(HTTPConnection* c);
  void RunWorkerTurn(int connectionId, int socket);  // on a send worker
  void ClearResourcesBySocket(HTTPConnection* c, int exceptionFlag);

  void IdleWatchLoop();
  // With the streaming set full: closes the server connection whose request has been
  // unfinished longest; false when every connection has its request.
  bool EvictLongestUnfinished();
  // Before a packet is queued: a queue that was empty starts the stall clock now.
  void NoteQueued(HTTPConnection* c);

  HTTPConnection* AddProfileRecord(const VXLHTTPCallbacks* callbacks, int socket, const VXLString* ip, int port,
                                   int role, int* connectionId, int* profileId);
  void AddSocketInterface(int socket, const VXLString* ip);
  void RemoveSocketInterface(int socket);

  struct SocketInterface {
    int socket;
    std::unique_ptr<VXLString> address;
  };
  std::vector<SocketInterface> socketInterfaces_;
  std::vector<std::unique_ptr<HTTPConnection>> connections_;
  // The engine lock: taken by the streaming thread and by every send worker for each packet,
  // so a plain recursive mutex rather than a platform mutex found by name (nothing looks
  // this one up, and the platform's waits through a condition variable convoy here).
  mutable std::recursive_mutex lock_;
  int terminated_ = 0;
  std::unique_ptr<uint8_t[]> receiveBuffer_;  // kReadSize + 2 bytes
  int nextConnectionId_ = 0;

  std::vector<int> orphanedSockets_;  // closed records' sockets still in a worker's turn
  std::unique_ptr<SendWorkers> workers_;

  std::mutex idleMutex_;
  std::condition_variable idleWake_;
  bool idleStop_ = false;
  std::thread idleThread_;
};
