#include "HTTPMediaClientManager.h"

#include "vxl/VXLConversion.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLString.h"

namespace {
HTTPMediaClientManager* g_manager = nullptr;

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

HTTPMediaClientHandler::~HTTPMediaClientHandler() { VXLMemFree(buffer_); }

unsigned char* HTTPMediaClientHandler::TakePooledBuffer() {
  if (!pooled_) return nullptr;
  unsigned char* b = buffer_;
  buffer_ = nullptr;
  return b;
}

int HTTPMediaClientHandler::SendPacket(int sliceSize, int* sent) {
  state_ = 1;
  *sent = 0;
  if (!buffer_ || bytesLeft_ <= 0) {
    done_ = 1;
    return 0;
  }
  int n = bytesLeft_ < sliceSize ? bytesLeft_ : sliceSize;
  int r = VXLHttpSocketSend(socket_, buffer_ + bytesSent_, n, 0);
  if (r < 0) {
    int err = VXLHttpGetSocketError();
    if (err != 10035)
      VXLDebugPrint(2,
                    u"[HTTPMediaClientHandler::SendPacket] Sending packet failed, error No. "
                    u"[%d]. Requested buffer length [%d] \n",
                    err, n);
    return err ? err : 1;
  }
  *sent = r;
  bytesLeft_ -= r;
  bytesSent_ += r;
  if (bytesLeft_ <= 0) done_ = 1;
  return 0;
}

HTTPMediaClientManager* HTTPMediaClientManager::GetInstance() {
  if (!g_manager) g_manager = new HTTPMediaClientManager();
  return g_manager;
}

void HTTPMediaClientManager::DestroyInstance() {
  delete g_manager;
  g_manager = nullptr;
}

HTTPMediaClientManager::HTTPMediaClientManager() {
  VXLString name(u"HTTPMediaClientManager");
  lock_ = VXLCreateMutex(&name);
  queue_ = new VXLLinkedList();
}

HTTPMediaClientManager::~HTTPMediaClientManager() {
  RemoveAllHandlers();
  for (unsigned char* b : pool_) VXLMemFree(b);
  delete queue_;
  VXLDestroyMutex(lock_);
}

unsigned char* HTTPMediaClientManager::AllocBuffer(int count, bool* pooled) {
  *pooled = false;
  if (count <= 0 || count > VXL_MEM_MAX_ALLOC) return nullptr;
  if (count < kPooledMin) return static_cast<unsigned char*>(VXLMemAllocMA(count));
  *pooled = true;
  {
    QueueLock l(lock_);
    if (!pool_.empty()) {
      unsigned char* b = pool_.back();
      pool_.pop_back();
      return b;
    }
  }
  return static_cast<unsigned char*>(VXLMemAllocMA(VXL_MEM_MAX_ALLOC));
}

void HTTPMediaClientManager::Release(HTTPMediaClientHandler* packet) {
  if (unsigned char* b = packet->TakePooledBuffer()) {
    if (pool_.size() < kPoolMax)
      pool_.push_back(b);
    else
      VXLMemFree(b);
  }
  delete packet;
}

int HTTPMediaClientManager::QueuePacket(int socket, int count, unsigned char* buffer, bool pooled) {
  auto* p = new HTTPMediaClientHandler(socket, count, buffer, pooled);
  QueueLock l(lock_);
  if (queue_->Append(p) != 0) {
    Release(p);
    return 1;
  }
  return 0;
}

HTTPMediaClientHandler* HTTPMediaClientManager::FindHandler(int socket) {
  QueueLock l(lock_);
  if (queue_->MoveFirst() != 0) return nullptr;
  for (void* d = queue_->GetCurrent(); d; d = queue_->MoveNext()) {
    auto* p = static_cast<HTTPMediaClientHandler*>(d);
    if (p->socket() == socket) return p;
  }
  return nullptr;
}

int HTTPMediaClientManager::CountHandlers(int socket) {
  QueueLock l(lock_);
  int n = 0;
  if (queue_->MoveFirst() != 0) return 0;
  for (void* d = queue_->GetCurrent(); d; d = queue_->MoveNext())
    if (static_cast<HTTPMediaClientHandler*>(d)->socket() == socket) ++n;
  return n;
}

void HTTPMediaClientManager::ClearHandlersBySocket(int socket) {
  QueueLock l(lock_);
  if (queue_->MoveFirst() != 0) return;
  void* d = queue_->GetCurrent();
  while (d) {
    auto* p = static_cast<HTTPMediaClientHandler*>(d);
    if (p->socket() == socket) {
      bool wasLast = queue_->GetCurrentNode() == nullptr || queue_->GetLast() == d;
      queue_->RemoveCurrent(nullptr);
      Release(p);
      if (wasLast || queue_->GetCount() == 0) break;
      d = queue_->GetCurrent();
    } else {
      d = queue_->MoveNext();
    }
  }
}

void HTTPMediaClientManager::RemoveHandler(HTTPMediaClientHandler* packet) {
  QueueLock l(lock_);
  queue_->Remove(packet);
  Release(packet);
}

void HTTPMediaClientManager::RemoveAllHandlers() {
  QueueLock l(lock_);
  if (queue_->MoveFirst() == 0)
    for (void* d = queue_->GetCurrent(); d; d = queue_->MoveNext()) Release(static_cast<HTTPMediaClientHandler*>(d));
  queue_->Clear(nullptr);
}
