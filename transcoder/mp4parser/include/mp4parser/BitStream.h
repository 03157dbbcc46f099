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
class CBitStreamReader {
 public:
  CBitStreamReader() = default;
  CBitStreamReader(const uint8_t* data, uint64_t bytes) : remaining(bytes * 8), position(0), data(data) {}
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
  const uint8_t* CurrentByte() const { return data ? data + (position >> 3) : nullptr; }
  bool HasBits() const { return remaining != 0; }
  uint64_t RemainingBytes() const { return remaining >> 3; }

  uint64_t remaining = 0;
  uint64_t position = 0;
  const uint8_t* data = nullptr;

 private:
  uint32_t Take(uint64_t pos, uint32_t n) const;
};

// One top-level box in memory. Zero-filled on creation.
class CBinaryData {
 public:
  explicit CBinaryData(uint64_t n);
  virtual ~CBinaryData() = default;
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t size = 0;
};

// The file the parser walks. The descriptor stays open until the owner closes it.
class CReadBitStreamFile {
 public:
  CReadBitStreamFile() = default;
  virtual ~CReadBitStreamFile() = default;

  int Open(const std::u16string* path);
  int Open(const std::u16string& path) { return Open(&path); }
  int64_t RetrieveBoxSize();
  int64_t ExtractBox(std::unique_ptr<CBinaryData>& out);
  // Seeks past a box without reading it; returns the new position or -1.
  int64_t SkipBox(int64_t boxStart, int64_t size);
  int64_t Tell() const;
  void Close();

  int fd = 0;
  int64_t fileSize = 0;
};

// Largest part of one top-level box held in memory (268,435,455 bytes).
constexpr int64_t kMaxBoxBuffer = 0xfffffff;

std::string BoxTypeToString(uint32_t type);
std::string BytesToHexString(const uint8_t* bytes, size_t count);
std::string Utf16ToUtf8(const std::u16string& s);

// Every field the parser reads is printed through this routine. Its text goes nowhere unless the
// calling thread installed a sink (tests do, to check the lines).
void ParserDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
using ParserDebugSink = std::function<void(const std::string&)>;
void SetParserDebugSink(ParserDebugSink sink);
bool ParserDebugEnabled();
