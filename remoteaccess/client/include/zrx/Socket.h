// The TCP stream of the remote-access code, over ACE: connect with a wait, listen and
// accept, sends and receives with millisecond time-outs, close with a chosen linger.
//
// Results: a count or 0 on success; -1 address read-back failed, -4 time-out, -6 not
// connected, -10 accept failed, -11 connect failed, -12 peer closed or reset,
// -13 other socket error, -14 listener failed.
// The proxy service's build (ZRX_PROXY_BUILD) connects with a fixed 2-second wait, always
// closes without linger, and has no listener.
#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <string>

#include "zrx/ArchiveMsg.h"

class ZRX_Socket : public ZRX_Channel {
 public:
  ZRX_Socket();
  ~ZRX_Socket() override;
  ZRX_Socket(const ZRX_Socket&) = delete;
  ZRX_Socket& operator=(const ZRX_Socket&) = delete;

#ifdef ZRX_PROXY_BUILD
  // As a 4-second connect without local address: waits at most 2 s. 0, -1, -4 or -11.
  int connect(const std::u16string& remote_host, uint16_t remote_port);
  // Closes without linger; 0 or the close's negative result.
  int close_writer();
#else
  // Waits at most half of timeout_sec seconds (no limit for 0 or less). The local address
  // is resolved but the system picks the one used. 0, -1, -4 or -11.
  int connect(const std::u16string& remote_host, uint16_t remote_port, int timeout_sec,
              const std::u16string* local_host = nullptr, uint16_t local_port = 0);
  int open_listener(const std::u16string& host, uint16_t port);
  // Takes one connection of listener within timeout_sec seconds (no limit for 0 or less); 0 or -10.
  int accept(ZRX_Socket& listener, int timeout_sec);
  // Port the listener is bound to (for a listener opened on port 0).
  uint16_t listen_port() const;
  // linger 0: off; -1: 5 seconds; otherwise that many seconds. 0 or the close's negative result.
  int close_writer(int linger);
#endif

  // Shuts both directions down without releasing the handle: a thread blocked in a send or
  // receive on it wakes (the receive sees the end, the send an error) and the number cannot be
  // reused under it. 0, or -1 without a handle.
  int shutdown_both();
  int pending();
  int send(const void* bytes, int count, int timeout_ms) override;
  int recv(void* buffer, int size, int timeout_ms) override;
  int set_so_debug();

  bool connected() const { return connected_; }
  ACE_HANDLE handle() const { return stream_.get_handle(); }
  const ACE_INET_Addr& local_addr() const { return local_; }
  const ACE_INET_Addr& remote_addr() const { return remote_; }

 private:
  int do_connect(const std::u16string& remote_host, uint16_t remote_port, int timeout_sec,
                 const std::u16string* local_host);
  int do_close(int linger);
  int read_addresses();
  int timed_io(bool sending, void* bytes, int count, int timeout_ms);

  ACE_SOCK_Acceptor acceptor_;
  ACE_SOCK_Stream stream_;
  ACE_INET_Addr local_;
  ACE_INET_Addr remote_;
  bool connected_ = false;
};
