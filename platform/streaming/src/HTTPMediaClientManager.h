// The response queue of the streaming engine: one queue of packets for all sockets; the
// packets of one socket leave in the order they were queued.
#pragma once

#include <cstddef>
#include <vector>

#include "vxl/VXLList.h"
#include "vxl/VXLPlatform.h"

class HTTPMediaClientHandler : public VXLUncopyable {
 public:
  // Takes the buffer; a pooled one goes back to the manager's pool with the packet.
  HTTPMediaClientHandler(int socket, int count, unsigned char* buffer, bool pooled = false);
  ~HTTPMediaClientHandler() override;

  // Sends the next slice (at most |sliceSize| bytes). 0 when the slice went out (done() tells
  // whether the packet is complete), else the socket error (10035: would block).
  int SendPacket(int sliceSize, int* sent);
  bool done() const { return done_ != 0; }
  int socket() const { return socket_; }
  // The buffer when it belongs to the pool (the packet gives it up), else null.
  unsigned char* TakePooledBuffer();

 private:
  bool pooled_;
  int socket_;
  int done_ = 0;
  int bytesLeft_;
  int state_ = 0;  // 0 idle, 1 being sent
  int bytesSent_ = 0;
  unsigned char* buffer_;
};

class HTTPMediaClientManager : public VXLUncopyable {
 public:
  static HTTPMediaClientManager* GetInstance();
  static void DestroyInstance();

  int QueuePacket(int socket, int count, unsigned char* buffer, bool pooled = false);  // 0; 1 fails

  // A buffer for |count| bytes (1..VXL_MEM_MAX_ALLOC). Large blocks come from a small pool of
  // full-size buffers, so that streaming does not map and unmap a block per packet; *pooled
  // tells which. Null when no memory.
  unsigned char* AllocBuffer(int count, bool* pooled);
  HTTPMediaClientHandler* FindHandler(int socket);  // first packet of the socket
  void ClearHandlersBySocket(int socket);
  void RemoveHandler(HTTPMediaClientHandler* packet);
  void RemoveAllHandlers();
  int CountHandlers(int socket);

 private:
  HTTPMediaClientManager();
  ~HTTPMediaClientManager() override;

  void Release(HTTPMediaClientHandler* packet);  // deletes it, its buffer back to the pool

  static constexpr int kPooledMin = 256 * 1024;
  static constexpr size_t kPoolMax = 8;
  std::vector<unsigned char*> pool_;  // free buffers of VXL_MEM_MAX_ALLOC bytes
  VXLLinkedList* queue_ = nullptr;    // of HTTPMediaClientHandler, owned
  VXLMutexHandle lock_ = nullptr;     // "HTTPMediaClientManager"
};
