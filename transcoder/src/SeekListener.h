// The seek listener: while a job runs, a client on the "-clientport" port asks with TRXSEEK to
// move the job and redirect its segment output. One connection at a time, on a thread of its
// own, until the job closes the acceptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Transcoder.h"
#include "Logger.h"

namespace qvt {

// A listening TCP socket whose Close wakes a pending accept or read on another thread.
class SeekAcceptor {
 public:
  // Listens on 127.0.0.1:port (port 0 picks one) with address reuse and the system's maximum
  // backlog; throws std::system_error on failure.
  explicit SeekAcceptor(uint16_t port);
  ~SeekAcceptor();
  SeekAcceptor(const SeekAcceptor&) = delete;
  SeekAcceptor& operator=(const SeekAcceptor&) = delete;

  uint16_t Port() const { return m_port; }
  // The next connection; throws std::system_error(ECANCELED) once closed.
  int Accept(std::string& peer);
  // Waits until fd is readable or the acceptor is closed (throws) or the deadline passes (false).
  bool WaitReadable(int fd, int64_t deadline_ms);
  void Close();

 private:
  int m_fd = -1;
  int m_wake = -1;  // eventfd, written by Close
  uint16_t m_port = 0;
};

class SeekListener {
 public:
  // Starts ListenThread over an acceptor on `port`. `read_timeout_ms` bounds how long one
  // client may take to send its request, so that an idle one cannot hold the listener.
  SeekListener(uint16_t port, ITranscoder& transcoder, const std::atomic<bool>& stop, LoggerPtr logger,
               int32_t read_timeout_ms);
  ~SeekListener();
  SeekListener(const SeekListener&) = delete;
  SeekListener& operator=(const SeekListener&) = delete;

  uint16_t Port() const { return m_acceptor.Port(); }
  // Closes the acceptor (a pending accept or read ends) and joins the thread.
  void CloseAndJoin();
  // Waits until the thread has ended on its own (for example after a body shorter than
  // announced); false when `limit` passes first.
  bool WaitEnded(std::chrono::milliseconds limit);

 private:
  void ListenThread();
  void RunConnections();
  // One connection: false when the listener must end ("XML load error").
  bool Serve(int fd);
  int32_t Seek(int32_t position, uint16_t port);

  SeekAcceptor m_acceptor;
  ITranscoder& m_transcoder;
  const std::atomic<bool>& m_stop;
  LoggerPtr m_logger;
  int32_t m_read_timeout_ms;
  std::mutex m_lock;
  std::condition_variable m_ended_cv;
  bool m_ended = false;
  std::thread m_thread;
};

}  // namespace qvt
