// The response queue of the streaming engine: one queue of packets for all sockets; the
// packets of one socket leave in the order they were queued.
#pragma once

#include "vxl/VXLList.h"
#include "vxl/VXLPlatform.h"

class HTTPMediaClientHandler : public VXLUncopyable {
 public:
  HTTPMediaClientHandler(int socket, int count, unsigned char* buffer);  // takes the buffer
  ~HTTPMediaClientHandler() override;

  // Sends the next slice (at most |sliceSize| bytes). 0 when the slice went out (done() tells
  // whether the packet is complete), else the socket error (10035: would block).
  int SendPacket(int sliceSize, int* sent);
  bool done() const { return done_ != 0; }
  int socket() const { return socket_; }

 private:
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

  int QueuePacket(int socket, int count, unsigned char* buffer);  // 0; 1 when it cannot queue
  HTTPMediaClientHandler* FindHandler(int socket);                // first packet of the socket
  void ClearHandlersBySocket(int socket);
  void RemoveHandler(HTTPMediaClientHandler* packet);
  void RemoveAllHandlers();
  int CountHandlers(int socket);

 private:
  HTTPMediaClientManager();
  ~HTTPMediaClientManager() override;

  VXLLinkedList* queue_ = nullptr;  // of HTTPMediaClientHandler, owned
  VXLMutexHandle lock_ = nullptr;   // "HTTPMediaClientManager"
};
