// Everything the stack sends: replies and requests over TCP (plain or a file as a chunked
// body), unicast datagrams and multicast datagrams (immediate or queued).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vxl/http/Callbacks.h>
#include <vxl/http/HTTPData.h>
#include <vxl/http/HTTPInfo.h>

// Send state of one socket.
class HTTPTClientHandler : public VXLUncopyable {
 public:
  static constexpr int kChunkData = 1290;  // data bytes per chunk of a file body

  HTTPTClientHandler(int socket, int length, const char* bytes, ProfileServerCallback* response,
                     ProfileClientCallback* done);
  ~HTTPTClientHandler() override;

  // Writes what the socket takes; re-registers for the next write event when it must wait.
  void sendhandler();

  int socket;
  std::unique_ptr<ProfileClientCallback> done;      // may be null
  std::unique_ptr<ProfileServerCallback> response;  // may be null
  int mode = 0;                                     // 0 plain, 1 file
  std::string block;                                // plain: the message; file: the header, dropped once sent
  int sent = 0;                                     // plain: bytes of the block sent; file: body bytes sent
  std::unique_ptr<VXLString> fileName;
  std::int64_t bodyStart = 0;
  std::int64_t bodyEnd = 0;
  bool finished = false;       // the whole message is written
  bool temporaryFile = false;  // the body file is ours: removed with the handler
  // While a callback of this handler runs, removal only marks it.
  int invoking = 0;
  bool removed = false;

 private:
  void SendChunkData();
  bool NextChunk();  // queues the next chunk or the last chunk; false when sending must stop
  bool Reregister();
  int m_phase = 0;    // file mode: 0 header, 1 body, 2 last chunk, 3 done
  std::string m_out;  // file mode: the piece being written, always written whole
  std::size_t m_outSent = 0;
};

class HTTPTClientManager : public VXLUncopyable {
 public:
  static HTTPTClientManager* GetInstance();
  static void DestroyInstance();
  ~HTTPTClientManager() override;

  HTTPTClientHandler* RegisterHandler(int socket, int length, const char* bytes, ProfileServerCallback* response,
                                      ProfileClientCallback* done);
  HTTPTClientHandler* RegisterFileHandler(int socket, const std::string& header, ProfileClientCallback* done,
                                          VXLString* fileName, std::int64_t bodyStart, std::int64_t bodyEnd);
  void AddHandler(HTTPTClientHandler* handler);
  // Takes the handler out of the list; deletes it unless a callback of it is running.
  void RemoveHandler(HTTPTClientHandler* handler);
  // Takes the handler out of the list and gives it back with its callbacks.
  std::unique_ptr<HTTPTClientHandler> Detach(int socket);
  void UnregisterHandler(int socket);
  HTTPTClientHandler* FindHandler(int socket);
  void CallSendHandler(int socket);
  void HandleCloseEvent(int socket);
  void NotifyResponse(int socket, HTTPInfo* info);

 private:
  HTTPTClientManager() = default;
  void TellDone(HTTPTClientHandler* handler);
  std::unique_ptr<HTTPTClientHandler> Take(HTTPTClientHandler* handler);
  // Deletes a handler that was removed while its callback ran, once that callback is over.
  void ReleaseIfRemoved(HTTPTClientHandler* handler);
  std::vector<std::unique_ptr<HTTPTClientHandler>> m_handlers;
  std::vector<std::unique_ptr<HTTPTClientHandler>> m_removedWhileInvoking;
};

class HTTPTClient : public VXLUncopyable {
 public:
  static HTTPTClient* GetInstance();
  static void DestroyInstance();

  int StartHTTPClient(VXLString* peer, int port, int length, const char* request, ProfileServerCallback* response,
                      ProfileClientCallback* done);
  int SendHttpResponsePacket(int socket, int length, const char* bytes, ProfileClientCallback* done);
  // As SendHttpResponsePacket without a completion, but the calling thread (which holds
  // "VXLGlobalLock", as every socket callback does) writes at once what the socket takes; the
  // socket thread sends only what is left.
  int SendHttpResponsePacketNow(int socket, int length, const char* bytes);
  // The same for a reply in `count` pieces (at most kMaxPieces) written one after the other: the
  // calling thread hands them to the kernel in one call, with the socket's send buffer raised to
  // hold a large reply whole, and closes the connection. No copy is made unless the socket takes
  // only part: the rest then goes on write events as above.
  static constexpr std::size_t kMaxPieces = 8;
  int SendHttpResponseNow(int socket, const std::string_view* pieces, std::size_t count);
  // The same in two halves, so that the write needs no lock: TakeConnection, under the global
  // lock, ends the socket threads' part in the connection (its record, its events); then
  // SendTakenResponse, without the lock, writes the pieces and closes it. Only what the socket
  // does not take at once is handed back to the socket threads, under the lock it then takes.
  static void TakeConnection(int socket);
  int SendTakenResponse(int socket, const std::string_view* pieces, std::size_t count);
  int SendHttpFilePacket(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart, std::int64_t bodyEnd,
                         int socket, VXLString* header, ProfileClientCallback* done);
  int StartChunkedHTTPClient(int mode, VXLString* fileName, VXLString* text, std::int64_t bodyStart,
                             std::int64_t bodyEnd, VXLString* header, VXLString* peer, int port,
                             ProfileClientCallback* done);
  static int CloseConnection(int socket);
  static int CloseSocket(int socket);

  static void HTTPTClientCallback(int socket, int type, int event, int error);
  static int ReadResponse(int socket);
  static int HandlePacket(HTTPData* data);
  static void DeliverOnClose(int socket);

  int GetTemporaryCounter() const { return m_counter; }

 private:
  HTTPTClient() = default;
  // Writes text[start, end) as UTF-8 to a new file "UniqueIsMyName<n>" in the private
  // folder; its path and byte size, or an empty path on failure.
  std::string WriteTemporaryFile(VXLString* text, std::int64_t start, std::int64_t end, std::int64_t* bytes);
  int m_counter = 0;
};

class HTTPUClient : public VXLUncopyable {
 public:
  static HTTPUClient* GetInstance();
  static void DestroyInstance();
  int StartImmediateHTTPUClient(VXLString* peer, int port, int length, VXLString* payload);

 private:
  HTTPUClient() = default;
  int m_socket = -1;
  int m_port = -1;
};

class HTTPMClient : public VXLUncopyable {
 public:
  static HTTPMClient* GetInstance();
  static void DestroyInstance();
  ~HTTPMClient() override;

  int StartImmediateHTTPMClient(VXLString* destination, int port, int length, VXLString* payload,
                                VXLString* interfaceAddress);
  int StartHTTPMClient(VXLString* destination, int port, int length, VXLString* payload, VXLString* interfaceAddress);
  static void HTTPMClientCallback(int socket, int type, int event, int error);
  static void SendPacketFromQ(int socket);

  // A UDP socket bound to the interface at the configured source port, probing upward
  // (p, p+1, p+3, p+6, ...) when a port is taken; -1 after six failures.
  static int OpenBoundSocket(VXLString* interfaceAddress, const char16_t* who);

 private:
  HTTPMClient() = default;
};

class PacketSenderQ : public VXLUncopyable {
 public:
  static PacketSenderQ* GetInstance();
  static void DestroyInstance();
  ~PacketSenderQ() override;
  void AddPacket(SendPacket* packet);
  SendPacket* FindSendPacket(int socket);
  int RemovePacket(int socket);  // 0 removed, 1 none
  void ClearQueue();
  int GetCount() const { return static_cast<int>(m_queue.size()); }

 private:
  PacketSenderQ() = default;
  std::vector<std::unique_ptr<SendPacket>> m_queue;
};
