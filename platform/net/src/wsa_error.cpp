/*
 * Translates errno values into Winsock-style codes and keeps the last one for each thread. The
 * socket wrappers store a code when a system call fails, and callers fetch it afterwards through
 * the error getters. Success does not clear the slot, so it means something only right after a
 * call that reported failure.
 */
#include "wsa_error.h"

#include <cerrno>

#include "vxl/VXLSocket.h"

namespace vxl::net {
namespace {
// One slot per thread, so a failure on a socket thread can't overwrite the code another thread is
// about to read.
thread_local int t_lastError = 0;
}

int WsaFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return VXL_WSAEINTR;
    case EBADF:
      return VXL_WSAEBADF;
    case EACCES:
    case EPERM:
      return VXL_WSAEACCES;
    case EFAULT:
      return VXL_WSAEFAULT;
    case EINVAL:
      return VXL_WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return VXL_WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Where both names share one value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    // A non-blocking connect in flight is "would block" in Winsock terms.
    case EINPROGRESS:
      return VXL_WSAEWOULDBLOCK;
    case EALREADY:
      return VXL_WSAEALREADY;
    case ENOTSOCK:
      return VXL_WSAENOTSOCK;
    case EDESTADDRREQ:
      return VXL_WSAEDESTADDRREQ;
    case EMSGSIZE:
      return VXL_WSAEMSGSIZE;
    case EPROTOTYPE:
      return VXL_WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return VXL_WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return VXL_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return VXL_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return VXL_WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return VXL_WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return VXL_WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return VXL_WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return VXL_WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return VXL_WSAENETDOWN;
    case ENETUNREACH:
      return VXL_WSAENETUNREACH;
    case ENETRESET:
      return VXL_WSAENETRESET;
    case ECONNABORTED:
      return VXL_WSAECONNABORTED;
    // Writing to a connection the peer has torn down is a reset to Winsock callers.
    case EPIPE:
    case ECONNRESET:
      return VXL_WSAECONNRESET;
    case ENOMEM:
    case ENOBUFS:
      return VXL_WSAENOBUFS;
    case EISCONN:
      return VXL_WSAEISCONN;
    case ENOTCONN:
      return VXL_WSAENOTCONN;
    case ESHUTDOWN:
      return VXL_WSAESHUTDOWN;
    case ETOOMANYREFS:
      return VXL_WSAETOOMANYREFS;
    case ETIMEDOUT:
      return VXL_WSAETIMEDOUT;
    case ECONNREFUSED:
      return VXL_WSAECONNREFUSED;
    case ELOOP:
      return VXL_WSAELOOP;
    case ENAMETOOLONG:
      return VXL_WSAENAMETOOLONG;
    case EHOSTDOWN:
      return VXL_WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return VXL_WSAEHOSTUNREACH;
    default:
      // An errno without an entry passes through unchanged, so callers can meet a plain system
      // number here.
      return err;
  }
}

void SetSocketError(int wsa) { t_lastError = wsa; }
// Must run directly after the failed call, before anything else can change errno; otherwise save
// errno and use SetSocketError.
void SetSocketErrorFromErrno() { t_lastError = WsaFromErrno(errno); }
int GetSocketErrorOfThread() { return t_lastError; }

}  // namespace vxl::net
