// Framing: bytes of a TCP connection (or UDP sender) become complete messages.
#pragma once

#include <cstdint>
#include <string>

#include <vxl/http/HTTPData.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/VXLSocket.h>

// Error reported when a message passes the size limits; its connection is then closed.
constexpr int VXL_HTTP_ERROR_TOO_LARGE = 10040;  // WSAEMSGSIZE
// Error reported when a message breaks the HTTP/1.1 grammar (a chunked body the shared
// decoder refuses); the server answers 400 and closes the connection.
constexpr int VXL_HTTP_ERROR_MALFORMED = 10022;  // WSAEINVAL
// Error reported when a request head is still incomplete kHeadDeadlineMs after its first
// byte (a peer trickling its head in); the server closes the connection.
constexpr int VXL_HTTP_ERROR_TIMED_OUT = 10060;  // WSAETIMEDOUT
// The socket layer's would-block code under the name this interface has always had.
constexpr int VXL_HTTP_ERROR_WOULDBLOCK = VXL_WSAEWOULDBLOCK;

// Registry of messages in progress, one record per socket (TCP) or sender (UDP).
class HTTPManager : public VXLUncopyable {
 public:
  static HTTPManager* GetInstance();
  static void DestroyInstance();
  ~HTTPManager() override;

  HTTPData* FindBySocket(int socket);
  // A UDP sender's partial message (TCP records are never matched); with a socket other than
  // -1, only that server socket's record.
  HTTPData* FindByPeer(std::uint32_t address, int port, int socket = -1);
  void AddData(HTTPDatalink* entry);  // at the front
  void RemoveData(HTTPData* data);
  void RemoveBySocket(int socket);
  // Drops UDP records still incomplete after `maxAgeMs`, and the oldest ones beyond
  // `maxPending`, so that senders cannot pile up partial messages.
  void ExpireUdp(std::int64_t nowMs, std::int64_t maxAgeMs, int maxPending);
  int GetCount() const { return m_count; }
  void CloseAll();

 private:
  HTTPManager();
  void Unlink(HTTPDatalink* link);
  int m_count = 0;
  HTTPDatalink m_head;
  HTTPDatalink m_tail;
};

class HTTPTCP {
 public:
  // A request head (server side) must be complete this long after its first byte, however
  // steadily its bytes trickle in.
  static constexpr std::int64_t kHeadDeadlineMs = 10000;

  // Reads what the socket has and advances its record. 1 when bytes were processed (`out`
  // receives the record, still owned by the registry); 0 when nothing could be read (`error`
  // receives the socket error, 10035 for would-block) or the message passed the size limits
  // (`error` VXL_HTTP_ERROR_TOO_LARGE, the record removed) or broke the grammar
  // (`error` VXL_HTTP_ERROR_MALFORMED, the record removed; so is a request head past its limit,
  // which the server answers with 400 while a body past its limit gets 413).
  static int ExtractHTTPDataMA(int socket, int client, HTTPData** out, int* error);

  // The socket-free part of ExtractHTTPDataMA: `bytes` as received from `address`:`port`.
  static int ProcessReceived(int socket, std::uint32_t address, int port, std::string bytes, int client, HTTPData** out,
                             int* error);

  // Receives what has arrived in receives of at most 4095 bytes, until one comes back short
  // (bounded by the size limits).
  static int ReadAvailableMA(int socket, std::string& gathered, int* error);

  // New HTTPInfo from a complete record (removed from the registry in every case), or null.
  static HTTPInfo* CreateHTTPInfo(HTTPData* data);

  // The socket's record when it reads until close: body assembled, parse state 2; else null.
  static HTTPData* CompleteOnClose(int socket);

  // Rebuilds a record's body from its chunked bytes; false when a chunk was cut short (the
  // body is dropped, the message goes on) or the body is malformed (`malformed` set when given).
  static bool DecodeChunkedBody(HTTPData* data, bool* malformed = nullptr);

  // Completion rules of the server (client 0) and client (client 1) side.
  static bool IsComplete(HTTPData* data, int client);
};
