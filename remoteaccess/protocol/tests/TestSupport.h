// Shared helpers of the protocol tests: a random key per run, field visitors that fill
// and describe a message from its own field list, and a channel over a socket pair.
#pragma once

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zrx/ArchiveMsg.h"
#include "zrx/Crypto.h"
#include "zrx/Messages.h"

namespace zrxtest {

inline std::mt19937& rng() {
  // One engine is shared by all callers in the process, so values depend on the order of the draws
  // before them.
  static std::mt19937 r(std::random_device{}());
  return r;
}

inline ZRX_Key_Settings random_key() {
  ZRX_Key_Settings k;
  for (auto& b : k.key) b = static_cast<uint8_t>(rng()());
  for (auto& b : k.iv) b = static_cast<uint8_t>(rng()());
  return k;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0xAF becomes "af".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Fills every field with random values: text mixes ASCII, NUL, accented, CJK and
// characters outside the basic plane.
struct Filler {
  std::mt19937& r = rng();
  void u8(uint8_t& v) { v = static_cast<uint8_t>(r()); }
  void u16(uint16_t& v) { v = static_cast<uint16_t>(r()); }
  void u32(uint32_t& v) { v = static_cast<uint32_t>(r()); }
  // The engine yields 32 bits a draw, hence two draws.
  void u64(uint64_t& v) { v = (uint64_t(r()) << 32) | r(); }
  // The range keeps values finite; a NaN would not compare equal to itself after a round trip.
  void dbl(double& v) { v = std::uniform_real_distribution<double>(-1e9, 1e9)(r); }
  void str(std::u16string& v) {
    // The NUL piece is built by count because a u"\0" literal would convert to an empty string.
    static const std::u16string pieces[] = {u"a",          u"Z", u"7", std::u16string(1, u'\0'), u"\u00e9", u"\u4e2d",
                                            u"\U0001F600", u"-", u"."};
    v.clear();
    int n = static_cast<int>(r() % 12);
    // The 9 must match the number of pieces.
    for (int i = 0; i < n; ++i) v += pieces[r() % 9];
  }
  void bytes(ZRX_ByteStream& v) {
    // Gives 0 to 39 bytes; for 0 the stream is just left released.
    uint32_t n = r() % 40;
    v.release();
    if (n) {
      v.allocate(n);
      for (uint32_t i = 0; i < n; ++i) v.data()[i] = static_cast<uint8_t>(r());
    }
  }
  template <class R>
  void rec(R& rec) {
    rec.fields(*this);
  }
  template <class R>
  void list(std::vector<R>& v) {
    v.resize(r() % 4);
    for (auto& x : v) x.fields(*this);
  }
  // The markers do nothing here, so fields listed after them are filled too.
  void optional() {}
  void record_tail() {}
};

// Describes every field as text, so two objects compare field by field.
struct Collector {
  std::vector<std::string> out;
  void u8(const uint8_t& v) { out.push_back("u8:" + std::to_string(v)); }
  void u16(const uint16_t& v) { out.push_back("u16:" + std::to_string(v)); }
  void u32(const uint32_t& v) { out.push_back("u32:" + std::to_string(v)); }
  void u64(const uint64_t& v) { out.push_back("u64:" + std::to_string(v)); }
  void dbl(const double& v) {
    char b[40];
    // Hexadecimal floating point shows the exact value, so even a difference in the last bit is
    // seen.
    std::snprintf(b, sizeof b, "%a", v);
    out.push_back(std::string("dbl:") + b);
  }
  void str(const std::u16string& v) {
    std::string s = "str:";
    // Code units are written as numbers, which keeps NUL visible: "a" gives "str:97,".
    for (char16_t c : v) s += std::to_string(c) + ",";
    out.push_back(s);
  }
  void bytes(const ZRX_ByteStream& v) { out.push_back("bytes:" + hex(v.data(), v.size())); }
  template <class R>
  void rec(R& r) {
    out.push_back("rec{");
    r.fields(*this);
    out.push_back("}");
  }
  template <class R>
  void list(std::vector<R>& v) {
    // The size goes first, so lists of different length differ at this entry.
    out.push_back("list:" + std::to_string(v.size()));
    for (auto& x : v) rec(x);
  }
  void optional() {}
  void record_tail() {}
};

template <class T>
std::vector<std::string> describe(T& m) {
  Collector c;
  m.fields(c);
  return c.out;
}

// Counts the elements a field list writes.
struct Counter {
  uint32_t n = 0;
  void u8(uint8_t&) { ++n; }
  void u16(uint16_t&) { ++n; }
  void u32(uint32_t&) { ++n; }
  void u64(uint64_t&) { ++n; }
  void dbl(double&) { ++n; }
  void str(std::u16string&) { ++n; }
  void bytes(ZRX_ByteStream&) { ++n; }
  template <class R>
  void rec(R& r) {
    // A nested record adds only its own fields, nothing for itself.
    r.fields(*this);
  }
  template <class R>
  void list(std::vector<R>& v) {
    // The list's count is an element too: two records of three plain fields add 7.
    ++n;
    for (auto& x : v) x.fields(*this);
  }
  void optional() {}
  void record_tail() {}
};

// A channel over one end of a socket pair, with poll-based time-outs.
class FdChannel : public ZRX_Channel {
 public:
  // The descriptor is borrowed; this class never closes it.
  explicit FdChannel(int fd) : fd_(fd) {}
  // May send fewer bytes than asked and returns the number taken, so callers must loop. Failures
  // are -4 for no readiness, -12 for a zero result and -13 for a socket error.
  int send(const void* bytes, int count, int timeout_ms) override {
    if (!wait(POLLOUT, timeout_ms)) return -4;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd_, bytes, count, MSG_NOSIGNAL);
    return n > 0 ? static_cast<int>(n) : n == 0 ? -12 : -13;
  }
  int recv(void* buffer, int size, int timeout_ms) override {
    if (!wait(POLLIN, timeout_ms)) return -4;
    // Zero means the peer closed its end, reported as -12.
    ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<int>(n) : n == 0 ? -12 : -13;
  }

 private:
  bool wait(short ev, int timeout_ms) {
    pollfd p{fd_, ev, 0};
    int rc;
    // A time-out of 0 or less waits without limit. After a signal the wait restarts with the full
    // time-out.
    do rc = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    while (rc < 0 && errno == EINTR);
    // Hang-up and error events count as ready too, leaving the following send or recv to report
    // them.
    return rc > 0;
  }
  int fd_;
};

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~SocketPair() {
    // A test that closes an end itself must set that slot to -1, or it is closed twice.
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Builds a frame as bytes.
inline std::vector<uint8_t> frame_of(ZRX_Message& m, bool encipher) {
  ZRX_Archive_Msg ar;
  ZRX_ByteStream out;
#ifdef ZRX_PROXY_BUILD
  (void)encipher;
  // The proxy build's write_frame takes no encipher flag, so the argument has no effect there.
  int n = ar.write_frame(m, out);
#else
  int n = ar.write_frame(m, encipher, out);
#endif
  // An empty vector signals that writing failed.
  if (n < 0) return {};
  return std::vector<uint8_t>(out.data(), out.data() + n);
}

}  // namespace zrxtest
