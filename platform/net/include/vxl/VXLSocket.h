// Sockets of the platform layer and their event threads.
//
// Every registered socket carries a callback that a socket event thread calls for connect,
// accept, read, write and close, one event per call, always in that order within one pass and
// with the Winsock event-select readiness rules: READ comes again while unread data is left
// after a receive; WRITE comes once when the socket is writable at registration and afterwards
// only after a send would have blocked; CONNECT and CLOSE come once each, and CLOSE only after
// the last READ.
//
// Two independent socket sets: the UPnP set (two threads of 62 slots, callbacks under
// "VXLGlobalLock", closed by the socket monitor after a silent monitor period) and the
// streaming set (one thread of 62 slots, no lock, no monitor).
#pragma once

#include <cstdint>

class VXLString;

#define VXL_INVALID_SOCKET (-1)

// Socket event values; they equal the network-event bits of a registration mask.
enum {
  VXL_SOCKET_EVENT_READ = 1,
  VXL_SOCKET_EVENT_WRITE = 2,
  VXL_SOCKET_EVENT_ACCEPT = 8,
  VXL_SOCKET_EVENT_CONNECT = 16,
  VXL_SOCKET_EVENT_CLOSE = 32,
};

// Platform socket options: the number alone decides the treatment, whatever the level.
enum {
  VXL_SO_PROTOBEARER = 1,         // bearer value (always 0); no system call on the UPnP set
  VXL_SO_REUSEADDR = 4,           // address reuse, value 1
  VXL_SO_IP_ADD_MEMBERSHIP = 12,  // 8 bytes: group IPv4, interface IPv4, both network order
};
// Levels callers pass with the options above (any other option goes to the system as given).
enum {
  VXL_SOL_SOCKET = 1,
  VXL_IPPROTO_IP = 0,
};

// Address families, types and protocols as callers pass them to VXLCreateSocket.
enum { VXL_AF_INET = 2 };
enum { VXL_SOCK_STREAM = 1, VXL_SOCK_DGRAM = 2 };
enum { VXL_IPPROTO_TCP = 6, VXL_IPPROTO_UDP = 17 };

// WSA error codes that callers test (VXLGetSocketError gives these).
enum {
  VXL_WSAEINTR = 10004,
  VXL_WSAEBADF = 10009,
  VXL_WSAEACCES = 10013,
  VXL_WSAEFAULT = 10014,
  VXL_WSAEINVAL = 10022,
  VXL_WSAEMFILE = 10024,
  VXL_WSAEWOULDBLOCK = 10035,
  VXL_WSAEINPROGRESS = 10036,
  VXL_WSAEALREADY = 10037,
  VXL_WSAENOTSOCK = 10038,
  VXL_WSAEDESTADDRREQ = 10039,
  VXL_WSAEMSGSIZE = 10040,
  VXL_WSAEPROTOTYPE = 10041,
  VXL_WSAENOPROTOOPT = 10042,
  VXL_WSAEPROTONOSUPPORT = 10043,
  VXL_WSAESOCKTNOSUPPORT = 10044,
  VXL_WSAEOPNOTSUPP = 10045,
  VXL_WSAEPFNOSUPPORT = 10046,
  VXL_WSAEAFNOSUPPORT = 10047,
  VXL_WSAEADDRINUSE = 10048,
  VXL_WSAEADDRNOTAVAIL = 10049,
  VXL_WSAENETDOWN = 10050,
  VXL_WSAENETUNREACH = 10051,
  VXL_WSAENETRESET = 10052,
  VXL_WSAECONNABORTED = 10053,
  VXL_WSAECONNRESET = 10054,
  VXL_WSAENOBUFS = 10055,
  VXL_WSAEISCONN = 10056,
  VXL_WSAENOTCONN = 10057,
  VXL_WSAESHUTDOWN = 10058,
  VXL_WSAETOOMANYREFS = 10059,
  VXL_WSAETIMEDOUT = 10060,
  VXL_WSAECONNREFUSED = 10061,
  VXL_WSAELOOP = 10062,
  VXL_WSAENAMETOOLONG = 10063,
  VXL_WSAEHOSTDOWN = 10064,
  VXL_WSAEHOSTUNREACH = 10065,
};

// Backlog for VXLSocketListen: the system's maximum (the kernel caps it at net.core.somaxconn).
enum { VXL_SOMAXCONN = 0x7fffffff };

// Peer or destination address.
struct VXLSocketAddress {
  uint16_t family;   // 2 = IPv4
  uint32_t port;     // host byte order
  uint32_t address;  // IPv4, network byte order
};

// Called on a socket event thread with (socket, type 0, one event value, error 0).
typedef void (*VXLSocketCallback)(int socket, int type, int event, int error);

// ---- UPnP socket set (a socket argument of -1 is refused) ----

int VXLCreateSocket(int family, int type, int protocol, int bearer);
int VXLSocketSetOpt(int socket, int level, int option, const void* value, int length);
int VXLSocketBind(int socket, int family, int port, uint32_t address);
int VXLSocketListen(int socket, int backlog);
// -1 with VXL_WSAEWOULDBLOCK (not logged) when a non-blocking listener has no connection waiting.
int VXLSocketAccept(int socket, VXLSocketAddress* peer);
// Non-blocking connect: 1 when connected at once, 0 otherwise; a connect in progress leaves
// VXL_WSAEWOULDBLOCK as the socket error and ends with VXL_SOCKET_EVENT_CONNECT.
int VXLSocketConnect(int socket, int family, int port, uint32_t address);
// Byte count when positive, else -1 (also for an orderly close, which leaves error 0).
int VXLSocketRecv(int socket, void* buffer, int size, int flags);
int VXLSocketSend(int socket, const void* data, int length, int flags);
int VXLSocketRecvFrom(int socket, void* buffer, int size, int flags, VXLSocketAddress* from);
// length when every byte went out in one call, else -1.
int VXLSocketSendTo(int socket, const void* data, int length, int flags, int family, int port, uint32_t address);
int VXLSocketGetPeerName(int socket, VXLSocketAddress* peer);
// Writes the dotted text of address (network order) into text (room for 16 characters).
void VXLSocketIPToString(uint32_t address, VXLString* text);
// Network-order address of dotted text; INADDR_NONE for text that is no address, 0 for null.
uint32_t VXLSocketStringToIP(VXLString* text);
int VXLGetSocketError();
int VXLRegisterAsyncSelect(int socket, VXLSocketCallback callback, int reserved, long mask);
void VXLSocketExemptFromMonitor(int socket);
int VXLCloseSocket(int socket);
int VXLShutdownSocket(int socket);
// The socket leaves the socket threads (no event of it is delivered from now on) but stays open:
// its owner writes and closes it (VXLShutdownSocket) on a thread of its own. 1 when it was known.
int VXLReleaseSocket(int socket);
int VXLStartAsyncSelectThreads();
int VXLStopAsyncSelectThreads();

// ---- streaming socket set ----

int VXLCreateHttpSocket(int family, int type, int protocol, int bearer);
int VXLHttpSocketSetOptn(int socket, int level, int option, const void* value, int length);
int VXLHttpSocketBind(int socket, int family, int port, uint32_t address);
int VXLHttpSocketListen(int socket, int backlog);
int VXLHttpSocketAccept(int socket, VXLSocketAddress* peer);
// Ordinary blocking connect: 1 ok, 0 failure.
int VXLHttpSocketConnect(int socket, int family, int port, uint32_t address);
int VXLHttpSocketRecv(int socket, void* buffer, int size, int flags);
int VXLHttpSocketSend(int socket, const void* data, int length, int flags);
// Sends up to `length` bytes of the file `fileFd` from *offset straight to the socket
// (sendfile: no copy through the caller); *offset advances by what went out. As
// VXLHttpSocketSend: the count, or -1 with the socket error (VXL_WSAEWOULDBLOCK, ...).
int VXLHttpSocketSendFile(int socket, int fileFd, int64_t* offset, int length);
uint32_t VXLHttpSocketStringToIP(VXLString* text);
int VXLHttpGetSocketError();
int VXLHttpRegisterAsyncSelect(int socket, VXLSocketCallback callback, int reserved, long mask);
// As VXLHttpRegisterAsyncSelect, and the next pass over the socket delivers WRITE (when |mask|
// has it) whether or not the socket is writable: for a thread that sends on the socket itself,
// keeping it full, and wants the streaming thread to run on its behalf.
int VXLHttpRegisterRequestingWrite(int socket, VXLSocketCallback callback, long mask);
int VXLHttpCloseSocket(int socket);
void VXLHttpSocketExemptFromMonitor(int socket);
int VXLHttpStartAsyncSocketThread();
int VXLHttpStopAsyncSocketThread();
