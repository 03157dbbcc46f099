// Reading primitives of the box parser: the most-significant-bit-first reader, the buffer that
// holds one top-level box, the file object, the debug print routine and two text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Four-character code of a box type, most significant byte first ("moov" is 0x6d6f6f76).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Bits are taken most significant first: bit p is bit 7 - (p mod 8) of byte p / 8.
// A reader may span more bytes than it holds: a box cut short by the end of the file is read
// over its declared length, the bytes the file lacks reading as zeros, without a buffer of
// that length ever being allocated.
class CBitStreamReader {
 public:
  CBitStreamReader() = default;
  CBitStreamReader(const uint8_t* data, uint64_t bytes)
      : remaining(bytes * 8), position(0), data(data), present(data ? bytes : 0) {}
  // `spanned` bytes of which the first `held` are at `data`, the rest zeros.
  CBitStreamReader(const uint8_t* data, uint64_t held, uint64_t spanned)
      : remaining(spanned * 8), position(0), data(data), present(data ? (held < spanned ? held : spanned) : 0) {}
  virtual ~CBitStreamReader() = default;
  CBitStreamReader(const CBitStreamReader&) = default;
  CBitStreamReader& operator=(const CBitStreamReader&) = default;

  int ReadBits(uint32_t& out, uint32_t n);
  int PeekBits(uint32_t n, uint32_t& out) const;
  int Peek64(uint64_t& out) const;
  int Peek128(uint8_t out[16]) const;
  uint64_t PeekChildBoxSize() const;

  // Two 32-bit reads, the high word first.
  int Read64(uint64_t& out);
  // A field of 64 bits when `wide` (version 1 layouts, long offsets), else 32 bits.
  int ReadWide(bool wide, uint64_t& out);
  // Drops whole bytes while at least 8 bits remain ("byte by byte").
  void SkipBytes();
  // Drops every remaining bit ("bit by bit").
  void SkipAllBits();
  // A reader over the next `bytes` bytes from the current byte, never beyond what remains here.
  CBitStreamReader SubReader(uint64_t bytes) const;
  // Moves on by `bytes` whole bytes (never beyond the end).
  void AdvanceBytes(uint64_t bytes);

  uint64_t BytePosition() const { return position >> 3; }
  // The held byte at the position (or the end of the held bytes when the position lies in the
  // zero tail); null without data.
  const uint8_t* CurrentByte() const;
  // Whole bytes from the position to the end of the reader that are held (not the zero tail).
  uint64_t HeldBytes() const;
  bool HasBits() const { return remaining != 0; }
  uint64_t RemainingBytes() const { return remaining >> 3; }

  uint64_t remaining = 0;
  uint64_t position = 0;
  const uint8_t* data = nullptr;
  // Bytes from `data` on that are held in memory; the reader's bytes past them read as zeros.
  uint64_t present = 0;

 private:
  uint32_t Take(uint64_t pos, uint32_t n) const;
};

// One top-level box in memory. Zero-filled on creation. It holds only the bytes the file has;
// `spanned` is the box's length as declared (capped at kMaxBoxBuffer, and at kMaxZeroTail past
// the bytes held), which the reader over the box covers, the missing tail reading as zeros.
class CBinaryData {
 public:
  explicit CBinaryData(uint64_t n);
  virtual ~CBinaryData() = default;
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t size = 0;
  uint64_t spanned = 0;
};

// The file the parser walks. The descriptor stays open until the owner closes it. The walk
// keeps its own position and reads through a window of the file, so that a file of many small
// top-level boxes (one fragment per frame) costs one read per window, not several system calls
// per box.
class CReadBitStreamFile {
 public:
  CReadBitStreamFile() = default;
  virtual ~CReadBitStreamFile() = default;

  int Open(const std::u16string* path);
  int Open(const std::u16string& path) { return Open(&path); }
  int64_t RetrieveBoxSize();
  int64_t ExtractBox(std::unique_ptr<CBinaryData>& out);
  // Moves past a box without reading it; returns the new position or -1.
  int64_t SkipBox(int64_t boxStart, int64_t size);
  int64_t Tell() const { return fd != 0 ? position : -1; }
  // Reads up to `n` bytes at `at` (the walk's position is unchanged); the count read.
  int64_t ReadAt(int64_t at, uint8_t* buf, int64_t n);
  void Close();

  int fd = 0;
  int64_t fileSize = 0;

 private:
  static constexpr int64_t kWindow = 64 * 1024;
  int64_t position = 0;
  std::unique_ptr<uint8_t[]> window;
  int64_t windowStart = 0;
  int64_t windowBytes = 0;
};

// Largest part of one top-level box held in memory (268,435,455 bytes).
constexpr int64_t kMaxBoxBuffer = 0xfffffff;
// Most bytes past the end of the file that a box cut short still reads, as zeros.
constexpr int64_t kMaxZeroTail = 1 << 20;

std::string BoxTypeToString(uint32_t type);
// The type for log lines, as BoxTypeToString.
inline std::string TypeText(uint32_t type) { return BoxTypeToString(type); }
std::string BytesToHexString(const uint8_t* bytes, size_t count);

// Every field the parser reads is printed through this routine. Its text goes nowhere unless the
// calling thread installed a sink (tests do, to check the lines).
void ParserDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
using ParserDebugSink = std::function<void(const std::string&)>;
void SetParserDebugSink(ParserDebugSink sink);
bool ParserDebugEnabled();
