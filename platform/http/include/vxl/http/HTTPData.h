// Framing records: the bytes of one message in progress, the registry node that holds it,
// the chunk state of a streaming connection and a queued datagram.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vxl/http/Platform.h>

// Body kinds of HTTPData (and HTTPInfo).
enum {
  VXL_BODY_NONE = 0,
  VXL_BODY_CONTENT_LENGTH = 1,
  VXL_BODY_CHUNKED = 2,
  VXL_BODY_UNTIL_CLOSE = 3,
  VXL_BODY_UNANNOUNCED = 4,
};

// Parse states of HTTPData.
enum {
  VXL_PARSE_HEADER = 0,        // header not complete
  VXL_PARSE_BODY = 1,          // header complete, body expected (complete for body kind 0)
  VXL_PARSE_DONE_LATER = 2,    // complete on a read after the header's
  VXL_PARSE_DONE_AT_ONCE = 3,  // complete in the read that ended the header
  VXL_PARSE_NO_LENGTH = 4,     // client side: header complete, no length information
};

struct HTTPDataPiece {
  int kind = 0;  // 0 header bytes, 1 body bytes
  std::string bytes;
};

class HTTPData : public VXLUncopyable {
 public:
  HTTPData(int socket, std::uint32_t address, int port);
  explicit HTTPData(int socket);
  ~HTTPData() override;

  // Appends an owned copy; 1 ok, 0 for no bytes, a length below 1 or no memory.
  int AddPiece(const char* bytes, int length, int kind);
  // Joins the header pieces that come before the first body piece into the header text.
  void AssembleHeader();
  // Joins all body pieces into the body text and deletes every piece.
  void AssembleBody();
  // The body pieces as raw bytes (no text decoding), moved out when there is one and joined
  // otherwise; the pieces are left to be removed. Used before chunk decoding.
  std::string TakeBodyBytes();
  // Replaces all pieces by one body piece holding `bytes`.
  void ReplaceBody(const std::string& bytes);
  void RemoveHeaderPieces();
  void RemoveAllPieces();

  std::unique_ptr<VXLString> body;
  int socket;
  std::unique_ptr<VXLString> header;
  int bodyKind = VXL_BODY_NONE;
  int state = VXL_PARSE_HEADER;
  int bodyBytes = 0;
  int headerBytes = 0;
  int totalBytes = 0;
  std::uint32_t peerAddress = 0;
  int peerPort = 0;
  std::int64_t contentLength = 0;
  int chunkEndState = -1;
  int headerEndState = 0;
  int transport = 0;
  // Monotonic milliseconds when the first bytes arrived; partial UDP messages expire by it,
  // and a request head on a server connection must be complete within a deadline from it.
  std::int64_t createdMs = 0;
  int serverSide = 0;  // a request arriving at one of our servers (not a client's response)

 private:
  void RemovePieces(bool headerOnly);
  std::vector<HTTPDataPiece> m_pieces;  // in arrival order
};

// Node of HTTPManager's registry; owns its record (absent in the two end nodes).
class HTTPDatalink : public VXLUncopyable {
 public:
  HTTPDatalink() = default;
  explicit HTTPDatalink(HTTPData* data) : data(data) {}  // takes ownership
  explicit HTTPDatalink(std::unique_ptr<HTTPData> data) : data(std::move(data)) {}
  HTTPDatalink* next = nullptr;
  HTTPDatalink* prev = nullptr;
  std::unique_ptr<HTTPData> data;
};

// Chunk reassembly state of one streaming connection; the streaming server drives it.
class HTTPChunked : public VXLUncopyable {
 public:
  static constexpr int kBufferBytes = 0x50002;
  HTTPChunked();
  ~HTTPChunked() override;
  // Allocates the reassembly buffer on first use; false without memory.
  bool EnsureBuffer();

  char* buffer = nullptr;
  int capacity = 0;
  int chunkSize = 0;
  int readPosition = 0;
  int held = 0;
  int phase = 0;  // 0 expecting a size line, 1 inside chunk data, 2 stop
  int dataFlag = 0;
  int crlfConsumed = 1;  // 0: the next bytes begin with the CR LF that ends the previous data
};

// One datagram waiting in the multicast client's queue.
class SendPacket : public VXLUncopyable {
 public:
  // Takes ownership of `packet` and of `destination` (a VXLMemAllocMA block).
  SendPacket(int socket, VXLString* packet, int length, VXLSocketAddress* destination);
  ~SendPacket() override;
  int socket;
  int length;
  std::unique_ptr<VXLString> packet;
  VXLSocketAddress* destination;  // VXLMemAllocMA block, freed by the destructor
};
