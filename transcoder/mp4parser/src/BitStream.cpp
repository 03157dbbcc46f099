#include "BitStream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vxl/text/Utf.h>

namespace {
thread_local ParserDebugSink g_sink;
}

void SetParserDebugSink(ParserDebugSink sink) { g_sink = std::move(sink); }
bool ParserDebugEnabled() { return static_cast<bool>(g_sink); }

void ParserDebugPrint(const char* format, ...) {
  if (!g_sink) return;  // nothing reads the text: skip the formatting cost
  char buf[61440];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_sink(buf);
}

std::string BoxTypeToString(uint32_t type) {
  std::string s(4, '\0');
  s[0] = char(type >> 24);
  s[1] = char(type >> 16);
  s[2] = char(type >> 8);
  s[3] = char(type);
  return s;
}

std::string BytesToHexString(const uint8_t* bytes, size_t count) {
  std::string out;
  char scratch[100];
  for (size_t i = 0; i < count; ++i) {
    snprintf(scratch, sizeof scratch, i + 1 < count ? "0x%x " : "0x%x", unsigned(bytes[i]));
    out += scratch;
  }
  return out;
}

// ---- CBitStreamReader ----

uint32_t CBitStreamReader::Take(uint64_t pos, uint32_t n) const {
  // n <= 32 bits span at most 5 bytes; only the bytes the field covers are touched, and a
  // byte past the held ones reads as zero.
  const uint64_t first = pos >> 3;
  uint32_t skip = uint32_t(pos & 7);
  uint32_t bytes = (skip + n + 7) >> 3;
  uint64_t acc = 0;
  for (uint32_t i = 0; i < bytes; ++i) acc = (acc << 8) | (first + i < present ? data[first + i] : 0);
  acc >>= (bytes * 8 - skip - n);
  return n == 32 ? uint32_t(acc) : uint32_t(acc & ((uint64_t(1) << n) - 1));
}

int CBitStreamReader::ReadBits(uint32_t& out, uint32_t n) {
  if (remaining < n || n > 32) return -1;
  if (!data) return -1;
  if (n == 0) {
    out = 0;
    return 0;
  }
  out = Take(position, n);
  position += n;
  remaining -= n;
  return 0;
}

int CBitStreamReader::PeekBits(uint32_t n, uint32_t& out) const {
  if (remaining < n || n == 0 || n > 32 || !data) return -1;
  out = Take(position, n);
  return 0;
}

int CBitStreamReader::Peek64(uint64_t& out) const {
  if (remaining < 64 || !data) return -1;
  out = (uint64_t(Take(position, 32)) << 32) | Take(position + 32, 32);
  return 0;
}

int CBitStreamReader::Peek128(uint8_t out[16]) const {
  if (remaining < 128 || !data) return -1;
  for (int i = 0; i < 16; ++i) out[i] = uint8_t(Take(position + uint64_t(i) * 8, 8));
  return 0;
}

uint64_t CBitStreamReader::PeekChildBoxSize() const {
  uint32_t v = 0;
  if (PeekBits(32, v) != 0) return 0;
  if (v != 1) return v;
  uint8_t b[16];
  if (Peek128(b) != 0) return 0;
  uint64_t s = 0;
  for (int i = 8; i < 16; ++i) s = (s << 8) | b[i];
  return s;
}

int CBitStreamReader::Read64(uint64_t& out) {
  uint32_t hi = 0, lo = 0;
  int r = ReadBits(hi, 32);
  if (r != 0) return r;
  r = ReadBits(lo, 32);
  if (r != 0) return r;
  out = (uint64_t(hi) << 32) | lo;
  return 0;
}

int CBitStreamReader::ReadWide(bool wide, uint64_t& out) {
  if (wide) return Read64(out);
  uint32_t v = 0;
  int res = ReadBits(v, 32);
  if (res == 0) out = v;
  return res;
}

void CBitStreamReader::SkipBytes() {
  uint64_t bits = remaining & ~uint64_t(7);
  position += bits;
  remaining -= bits;
}

void CBitStreamReader::SkipAllBits() {
  position += remaining;
  remaining = 0;
}

const uint8_t* CBitStreamReader::CurrentByte() const {
  if (!data) return nullptr;
  const uint64_t at = position >> 3;
  return data + (at < present ? at : present);
}

uint64_t CBitStreamReader::HeldBytes() const {
  const uint64_t at = position >> 3;
  const uint64_t held = at < present ? present - at : 0;
  return held < (remaining >> 3) ? held : (remaining >> 3);
}

CBitStreamReader CBitStreamReader::SubReader(uint64_t bytes) const {
  CBitStreamReader sub;
  sub.data = CurrentByte();
  sub.position = 0;
  // A byte count that does not fit in bits is larger than anything that remains.
  uint64_t bits = bytes > (UINT64_MAX >> 3) ? UINT64_MAX : bytes * 8;
  sub.remaining = bits < remaining ? bits : remaining;
  const uint64_t at = position >> 3;
  sub.present = at < present ? present - at : 0;
  return sub;
}

void CBitStreamReader::AdvanceBytes(uint64_t bytes) {
  uint64_t bits = bytes > (UINT64_MAX >> 3) ? UINT64_MAX : bytes * 8;
  if (bits > remaining) bits = remaining;
  position += bits;
  remaining -= bits;
}

// ---- CBinaryData ----

CBinaryData::CBinaryData(uint64_t n) {
  if (n == 0) return;
  buffer.reset(new (std::nothrow) uint8_t[n]());
  if (!buffer) {
    ParserDebugPrint("[CBinaryData::CBinaryData] memory allocation is failed - %ld bytes", long(n));
    return;
  }
  size = n;
}

// ---- CReadBitStreamFile ----

namespace {
int64_t PreadFull(int fd, uint8_t* buf, int64_t n, int64_t at) {
  int64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, size_t(n - got), off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}
}  // namespace

int CReadBitStreamFile::Open(const std::u16string* path) {
  if (!path) {
    ParserDebugPrint(" Check input file path - %s", "(null)");
    return -1;
  }
  std::string p = vxl::text::Utf16ToUtf8(*path);
  int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    ParserDebugPrint("[CReadBitStreamFile::Open] Fail to open %s (error: %d)", p.c_str(), errno);
    return -1;
  }
  if (f == 0) {
    // 0 means "no descriptor" here; keep the file on another number.
    int g = ::fcntl(f, F_DUPFD_CLOEXEC, 3);
    ::close(f);
    if (g < 0) return -1;
    f = g;
  }
  fd = f;
  ParserDebugPrint("[CReadBitStreamFile::Open] Success to open %s", p.c_str());
  off_t end = ::lseek(fd, 0, SEEK_END);
  fileSize = end < 0 ? 0 : int64_t(end);
  ::lseek(fd, 0, SEEK_SET);
  position = 0;
  windowBytes = 0;
  ParserDebugPrint("[CReadBitStreamFile::Open] File Size : %lld ", (long long)fileSize);
  return 0;
}

void CReadBitStreamFile::Close() {
  if (fd != 0) ::close(fd);
  fd = 0;
  windowBytes = 0;
}

int64_t CReadBitStreamFile::ReadAt(int64_t at, uint8_t* buf, int64_t n) {
  if (fd == 0 || at < 0 || n <= 0) return 0;
  if (at >= windowStart && at + n <= windowStart + windowBytes) {
    std::memcpy(buf, window.get() + (at - windowStart), size_t(n));
    return n;
  }
  if (n >= kWindow) return PreadFull(fd, buf, n, at);
  if (!window) window.reset(new uint8_t[kWindow]);
  windowStart = at;
  windowBytes = PreadFull(fd, window.get(), kWindow, at);
  const int64_t got = n < windowBytes ? n : windowBytes;
  if (got > 0) std::memcpy(buf, window.get(), size_t(got));
  return got;
}

int64_t CReadBitStreamFile::RetrieveBoxSize() {
  int64_t pos = Tell();
  if (pos < 0) {
    ParserDebugPrint("[CReadBitStreamFile::ExtractBox] - Fail to Current file position ");
    return -1;
  }
  ParserDebugPrint("[CReadBitStreamFile::RetrieveBoxSize] Current File Position - %lld", (long long)pos);
  uint8_t b[16];
  if (ReadAt(pos, b, 4) < 4) {
    ParserDebugPrint("[CReadBitStreamFile::ExtractBox] - Fail to extract box size value");
    return 0;
  }
  uint64_t size = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
  if (size == 1) {
    if (ReadAt(pos + 4, b + 4, 12) < 12) {
      ParserDebugPrint("[CReadBitStreamFile::ExtractBox] - Fail to extract large box size value");
      return 0;
    }
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | b[i];
  }
  ParserDebugPrint("[CReadBitStreamFile::RetrieveBoxSize] SetFilePosition - %lld", (long long)pos);
  return int64_t(size);
}

int64_t CReadBitStreamFile::ExtractBox(std::unique_ptr<CBinaryData>& out) {
  int64_t size = RetrieveBoxSize();
  int64_t length = size < kMaxBoxBuffer ? size : kMaxBoxBuffer;
  if (size < 0) length = int64_t(int32_t(uint32_t(uint64_t(size))));
  if (length <= 0) return 0;
  int64_t pos = Tell();
  if (pos < 0) return 0;
  // The buffer holds only the bytes the file has, so a size field alone never sizes an
  // allocation; a box cut short by the end of the file spans its declared length all the same
  // (the reader gives zeros for the missing tail).
  int64_t present = fileSize - pos;
  if (present <= 0) return 0;
  int64_t bytes = length < present ? length : present;
  auto data = std::make_unique<CBinaryData>(uint64_t(bytes));
  if (!data->buffer) return 0;
  int64_t got = ReadAt(pos, data->buffer.get(), bytes);
  if (got < 0) got = 0;
  position = pos + got;
  data->size = uint64_t(got);
  // The zero tail is bounded: a file cut short reads on as zeros for up to kMaxZeroTail bytes,
  // enough for any real cut inside the last box, while a hostile size field cannot make a box
  // read (and list) hundreds of megabytes of zeros.
  data->spanned = uint64_t(length - got > kMaxZeroTail ? got + kMaxZeroTail : length);
  if (size > kMaxBoxBuffer) SkipBox(pos, size);
  out = std::move(data);
  return got;
}

int64_t CReadBitStreamFile::SkipBox(int64_t boxStart, int64_t size) {
  if (fd == 0) return -1;
  // Past the end of the file is the end of the walk; stay clear of signed overflow.
  position = size > fileSize - boxStart ? fileSize : boxStart + size;
  return position;
}
