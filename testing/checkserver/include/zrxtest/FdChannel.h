// Frames on a plain socket for the test servers: receives with a time-out, sends whole.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include "zrx/ArchiveMsg.h"

namespace zrxtest {

// The descriptor stays the caller's to close.
class FdChannel : public ZRX_Channel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  int send(const void* bytes, int count, int) override {
    const char* p = static_cast<const char*>(bytes);
    int done = 0;
    while (done < count) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = ::send(fd_, p + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
      if (n <= 0) return -12;
      done += static_cast<int>(n);
    }
    return done;
  }
  int recv(void* buffer, int size, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    // A time-out of 0 or less waits without limit.
    const int r = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (r == 0) return -4;
    if (r < 0) return -13;
    const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
    // An orderly close by the peer gives 0 and is reported like an error.
    return n > 0 ? static_cast<int>(n) : -12;
  }

 private:
  int fd_;
};

}  // namespace zrxtest
