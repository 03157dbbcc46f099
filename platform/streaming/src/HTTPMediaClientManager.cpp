/*
 * Queues outgoing packets per socket and sends them slice by slice. A packet wraps either a memory
 * buffer or a piece of an open file, and both queuing calls end in Queue. FindHandler gives the
 * front packet, SendPacket moves it on until done(), and RemoveHandler then drops it. One mutex
 * guards the queue map and the pool of large buffers, which AllocBuffer draws from and Release
 * refills.
 */
#include "HTTPMediaClientManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vxl/VXLConversion.h"
#include "vxl/VXLInstance.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLString.h"

namespace {
VXLInstance<HTTPMediaClientManager> g_manager;

class QueueLock {
 public:
  explicit QueueLock(VXLMutexHandle h) : h_(h) { VXLLockMutex(h_); }
  ~QueueLock() { VXLUnlockMutex(h_); }

 private:
  VXLMutexHandle h_;
};
}  // namespace

HTTPMediaClientHandler::HTTPMediaClientHandler(int socket, int count, unsigned char* buffer, bool pooled)
    : pooled_(pooled), socket_(socket), bytesLeft_(count), buffer_(buffer) {}

SharedFile::~SharedFile() { ::close(fd); }

HTTPMediaClientHandler::HTTPMediaClientHandler(int socket, std::shared_ptr<const SharedFile> file, int64_t offset,
                                               int count)
    : pooled_(false), socket_(socket), bytesLeft_(count), file_(std::move(file)), fileOffset_(offset) {}

HTTPMediaClientHandler::~HTTPMediaClientHandler() = default;

VXLMemBlock HTTPMediaClientHandler::TakePooledBuffer() {
  if (!pooled_) return nullptr;
  return std::move(buffer_);
}

int HTTPMediaClientHandler::SendPacket(int sliceSize, int* sent) {
  *sent = 0;
  if ((!buffer_ && !file_) || bytesLeft_ <= 0) {
    done_ = 1;
    return 0;
  }
  // With 1000 bytes left and a slice of 400, full sends take 400, 400 and 200 bytes, and the third
  // sets done_. A shorter send moves the counters only by what went out, so the next call resumes
  // there.
  int n = bytesLeft_ < sliceSize ? bytesLeft_ : sliceSize;
  int r = file_ ? VXLHttpSocketSendFile(socket_, file_->fd, &fileOffset_, n)
                : VXLHttpSocketSend(socket_, buffer_.get() + bytesSent_, n, 0);
  if (r == 0 && file_) {
    // The file ended before the piece did (it was cut short meanwhile): nothing more to send.
    VXLDebugPrint(2, u"[HTTPMediaClientHandler::SendPacket] File piece ended early\n");
    return 1;
  }
  if (r < 0) {
    int err = VXLHttpGetSocketError();
    if (err != VXL_WSAEWOULDBLOCK)
      VXLDebugPrint(2,
                    u"[HTTPMediaClientHandler::SendPacket] Sending packet failed, error No. "
                    u"[%d]. Requested buffer length [%d] \n",
                    err, n);
    // Zero means success to the caller, so a failed send without an error code is reported as 1.
    return err ? err : 1;
  }
  *sent = r;
  bytesLeft_ -= r;
  bytesSent_ += r;
  if (bytesLeft_ <= 0) done_ = 1;
  return 0;
}

HTTPMediaClientManager* HTTPMediaClientManager::GetInstance() {
  return g_manager.Get([] { return new HTTPMediaClientManager(); });
}

void HTTPMediaClientManager::DestroyInstance() { g_manager.Destroy(); }

HTTPMediaClientManager::HTTPMediaClientManager() {
  VXLString name(u"HTTPMediaClientManager");
  lock_ = VXLCreateMutex(&name);
}

HTTPMediaClientManager::~HTTPMediaClientManager() {
  RemoveAllHandlers();
  // Comes after RemoveAllHandlers, which puts buffers back in the pool. The mutex goes last
  // because that call still locks it.
  pool_.clear();
  VXLDestroyMutex(lock_);
}

unsigned char* HTTPMediaClientManager::AllocBuffer(int count, bool* pooled) {
  *pooled = false;
  if (count <= 0 || count > VXL_MEM_MAX_ALLOC) return nullptr;
  // 262143 bytes get a block of their own size; from 262144 on the block has VXL_MEM_MAX_ALLOC
  // bytes whatever the count, so a recycled one fits any later large request.
  if (count < kPooledMin) return static_cast<unsigned char*>(VXLMemAllocMA(count));
  *pooled = true;
  {
    QueueLock l(lock_);
    if (!pool_.empty()) {
      VXLMemBlock b = std::move(pool_.back());
      pool_.pop_back();
      return b.release();  // the caller hands it back through QueuePacket
    }
  }
  return static_cast<unsigned char*>(VXLMemAllocMA(VXL_MEM_MAX_ALLOC));
}

// The caller must hold lock_, as pool_ is changed here without locking. Once the pool has eight
// blocks, a further one is freed when b goes out of scope.
void HTTPMediaClientManager::Release(std::unique_ptr<HTTPMediaClientHandler> packet) {
  if (VXLMemBlock b = packet->TakePooledBuffer()) {
    if (pool_.size() < kPoolMax) pool_.push_back(std::move(b));
  }
}

int HTTPMediaClientManager::QueueFilePiece(int socket, int fd, int64_t offset, int count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 1;
  std::shared_ptr<const SharedFile> file;
  {
    QueueLock l(lock_);
    auto it = queues_.find(socket);
    if (it != queues_.end() && !it->second.packets.empty()) {
      const std::shared_ptr<const SharedFile>& last = it->second.packets.back()->file();
      // Device and inode identify the file even when another descriptor for it is passed. Only the
      // last packet is compared, so pieces of files A, A, B, A take three duplicates. Copying the
      // shared_ptr under the lock keeps the descriptor open if that packet is removed before Queue
      // runs.
      if (last && last->device == uint64_t(st.st_dev) && last->inode == uint64_t(st.st_ino)) file = last;
    }
  }
  if (!file) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return 1;
    file = std::make_shared<const SharedFile>(own, uint64_t(st.st_dev), uint64_t(st.st_ino));
  }
  return Queue(std::make_unique<HTTPMediaClientHandler>(socket, std::move(file), offset, count));
}

int HTTPMediaClientManager::QueuePacket(int socket, int count, unsigned char* buffer, bool pooled) {
  return Queue(std::make_unique<HTTPMediaClientHandler>(socket, count, buffer, pooled));
}

int HTTPMediaClientManager::Queue(std::unique_ptr<HTTPMediaClientHandler> packet) {
  QueueLock l(lock_);
  SocketQueue& q = queues_[packet->socket()];
  q.queuedBytes += packet->bytesLeft() > 0 ? packet->bytesLeft() : 0;
  q.packets.push_back(std::move(packet));
  return 0;
}

HTTPMediaClientHandler* HTTPMediaClientManager::FindHandler(int socket) {
  QueueLock l(lock_);
  auto it = queues_.find(socket);
  if (it == queues_.end() || it->second.packets.empty()) return nullptr;
  // The queue still owns the packet, so the pointer is good only until the packet is removed or
  // its socket cleared.
  return it->second.packets.front().get();
}

int HTTPMediaClientManager::CountHandlers(int socket) {
  QueueLock l(lock_);
  auto it = queues_.find(socket);
  return it == queues_.end() ? 0 : int(it->second.packets.size());
}

// Packets of 1000 and 500 bytes with 400 of the first sent give 1500 - 400 = 1100.
std::int64_t HTTPMediaClientManager::QueuedBytes(int socket) {
  QueueLock l(lock_);
  auto it = queues_.find(socket);
  if (it == queues_.end() || it->second.packets.empty()) return 0;
  // Only the first packet can be partly sent.
  return it->second.queuedBytes - it->second.packets.front()->bytesSent();
}

size_t HTTPMediaClientManager::BusySockets() {
  QueueLock l(lock_);
  // RemoveHandler and ClearHandlersBySocket erase emptied queues, so a map entry stands for a
  // socket that has packets.
  return queues_.size();
}

void HTTPMediaClientManager::ClearHandlersBySocket(int socket) {
  QueueLock l(lock_);
  auto it = queues_.find(socket);
  if (it == queues_.end()) return;
  for (auto& p : it->second.packets) Release(std::move(p));
  queues_.erase(it);
}

void HTTPMediaClientManager::RemoveHandler(HTTPMediaClientHandler* packet) {
  QueueLock l(lock_);
  auto it = queues_.find(packet->socket());
  if (it == queues_.end()) return;
  auto& packets = it->second.packets;
  for (auto p = packets.begin(); p != packets.end(); ++p) {
    if (p->get() != packet) continue;
    // Takes off the full size that Queue added: with 400 of 1000 bytes sent, 600 + 400. The
    // counters have to be read before Release destroys the packet.
    it->second.queuedBytes -= packet->bytesLeft() + packet->bytesSent();
    std::unique_ptr<HTTPMediaClientHandler> owned = std::move(*p);
    // Erasing invalidates the deque's iterators, so the loop must not go on after this.
    packets.erase(p);
    Release(std::move(owned));
    break;
  }
  if (packets.empty()) queues_.erase(it);
}

void HTTPMediaClientManager::RemoveAllHandlers() {
  QueueLock l(lock_);
  for (auto& [socket, q] : queues_)
    for (auto& p : q.packets) Release(std::move(p));
  queues_.clear();
}
