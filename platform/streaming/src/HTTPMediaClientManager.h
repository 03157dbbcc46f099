// The response queue of the streaming engine: one queue of packets per socket, kept in a map
// so that finding, counting and clearing a socket's packets does not walk the others'; the
// packets of one socket leave in the order they were queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vxl/VXLPlatform.h"

// A block from VXLMemAllocMA, freed with VXLMemFree.
struct VXLMemBlockFree {
  void operator()(unsigned char* p) const { VXLMemFree(p); }
};
using VXLMemBlock = std::unique_ptr<unsigned char, VXLMemBlockFree>;

// The engine's duplicate of an application's file descriptor. Shared: consecutive pieces of
// one file hold one duplicate between them; the last one to go closes it.
struct SharedFile {
  SharedFile(int fd, uint64_t device, uint64_t inode) : fd(fd), device(device), inode(inode) {}
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  const int fd;
  const uint64_t device, inode;
};

class HTTPMediaClientHandler : public VXLUncopyable {
 public:
  // Takes the buffer; a pooled one goes back to the manager's pool with the packet.
  HTTPMediaClientHandler(int socket, int count, unsigned char* buffer, bool pooled = false);
  // A piece of a file: |count| bytes of |file| from |offset|, sent with sendfile, so the bytes
  // never pass through a buffer of ours.
  HTTPMediaClientHandler(int socket, std::shared_ptr<const SharedFile> file, int64_t offset, int count);
  ~HTTPMediaClientHandler() override;

  // Sends the next slice (at most |sliceSize| bytes). 0 when the slice went out (done() tells
  // whether the packet is complete), else the socket error (VXL_WSAEWOULDBLOCK: would block).
  int SendPacket(int sliceSize, int* sent);
  bool done() const { return done_ != 0; }
  bool isFilePiece() const { return file_ != nullptr; }
  const std::shared_ptr<const SharedFile>& file() const { return file_; }
  int socket() const { return socket_; }
  int bytesLeft() const { return bytesLeft_; }
  // Read by the queue's byte count while a send worker sends the packet.
  int bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
  // The buffer when it belongs to the pool (the packet gives it up), else null.
  VXLMemBlock TakePooledBuffer();

 private:
  bool pooled_;
  int socket_;
  int done_ = 0;
  int bytesLeft_;
  std::atomic<int> bytesSent_{0};
  VXLMemBlock buffer_;
  std::shared_ptr<const SharedFile> file_;
  int64_t fileOffset_ = 0;
};

class HTTPMediaClientManager : public VXLUncopyable {
 public:
  static HTTPMediaClientManager* GetInstance();
  static void DestroyInstance();

  int QueuePacket(int socket, int count, unsigned char* buffer, bool pooled = false);  // 0; 1 fails
  // Queues |count| bytes of the application's open file |fd| from |offset|, with a duplicate
  // of the descriptor: the one of the socket's last queued piece when that is of the same
  // file, so a deep queue of pieces holds one descriptor. 0; 1 fails (no descriptor left).
  int QueueFilePiece(int socket, int fd, int64_t offset, int count);

  // A buffer for |count| bytes (1..VXL_MEM_MAX_ALLOC). Large blocks come from a small pool of
  // full-size buffers, so that streaming does not map and unmap a block per packet; *pooled
  // tells which. Null when no memory.
  unsigned char* AllocBuffer(int count, bool* pooled);
  HTTPMediaClientHandler* FindHandler(int socket);  // first packet of the socket
  void ClearHandlersBySocket(int socket);
  void RemoveHandler(HTTPMediaClientHandler* packet);  // the socket's first packet
  void RemoveAllHandlers();
  int CountHandlers(int socket);
  // Bytes queued for the socket and not yet sent.
  std::int64_t QueuedBytes(int socket);
  // Sockets with packets queued.
  size_t BusySockets();

 private:
  friend struct std::default_delete<HTTPMediaClientManager>;  // the singleton's owner
  HTTPMediaClientManager();
  ~HTTPMediaClientManager() override;

  void Release(std::unique_ptr<HTTPMediaClientHandler> packet);  // its buffer back to the pool
  int Queue(std::unique_ptr<HTTPMediaClientHandler> packet);

  struct SocketQueue {
    std::deque<std::unique_ptr<HTTPMediaClientHandler>> packets;
    std::int64_t queuedBytes = 0;  // bytes of the packets still queued, sent ones included
  };

  static constexpr int kPooledMin = 256 * 1024;
  static constexpr size_t kPoolMax = 8;
  std::vector<VXLMemBlock> pool_;  // free buffers of VXL_MEM_MAX_ALLOC bytes
  std::unordered_map<int, SocketQueue> queues_;
  VXLMutexHandle lock_ = nullptr;  // "HTTPMediaClientManager"
};
