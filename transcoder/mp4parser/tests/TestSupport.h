// Helpers shared by the box parser tests: byte builders, temp folders, peers, debug capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Box.h"
#include "mp4parser/Mp4ParserLib.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

inline Bytes U8(uint32_t v) { return {uint8_t(v)}; }
inline Bytes U16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes U24(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes U64(uint64_t v) {
  Bytes b = U32(uint32_t(v >> 32));
  Bytes l = U32(uint32_t(v));
  b.insert(b.end(), l.begin(), l.end());
  return b;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void Append(Bytes&) {}
template <class... Rest>
void Append(Bytes& out, const Bytes& first, const Rest&... rest) {
  out.insert(out.end(), first.begin(), first.end());
  Append(out, rest...);
}
template <class... Parts>
Bytes Cat(const Parts&... parts) {
  Bytes out;
  Append(out, parts...);
  return out;
}

// A box with a 32-bit size field.
inline Bytes Box(const char* type, const Bytes& body) {
  return Cat(U32(uint32_t(8 + body.size())), Str(std::string(type, 4)), body);
}
// A box with size field 1 and a 64-bit largesize.
inline Bytes LargeBox(const char* type, const Bytes& body) {
  return Cat(U32(1), Str(std::string(type, 4)), U64(16 + body.size()), body);
}
inline Bytes FullBox(const char* type, uint8_t version, uint32_t flags, const Bytes& body) {
  return Box(type, Cat(U8(version), U24(flags), body));
}

// A folder of its own under the temp folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mp4parser-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    path = d ? d : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::u16string U16Path(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Runs a shell command; returns its standard output, and its exit status through `status`.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Collects the parser's debug lines on this thread while alive.
class DebugCapture {
 public:
  DebugCapture() {
    SetParserDebugSink([this](const std::string& s) { lines.push_back(s); });
  }
  ~DebugCapture() { SetParserDebugSink(nullptr); }
  bool Has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// Parses `bytes` written to a file; returns Go's result and keeps the parser alive in `lib`.
inline int ParseBytes(CMP4ParserLib& lib, const TempDir& dir, const Bytes& bytes, const std::string& name = "in.mp4") {
  WriteFile(dir.File(name), bytes);
  if (lib.Init(U16Path(dir.File(name))) != 0) return -2;
  return lib.Go();
}

// Parses one box (header and body) from bytes as class T; result in `res`.
template <class T, class... Args>
std::unique_ptr<T> ParseAs(const Bytes& bytes, int& res, Args... args) {
  CBitStreamReader r(bytes.data(), bytes.size());
  CBox header;
  res = ParseHeader(header, r, 0);
  if (res != 0) return nullptr;
  auto box = std::make_unique<T>(header, args...);
  res = box->ParseBox(r);
  return box;
}

// The first box of a type in a subtree, depth first.
inline CBox* FindFirst(CBox* box, uint32_t type) {
  if (box->type == type) return box;
  for (auto& c : box->children)
    if (CBox* f = FindFirst(c.get(), type)) return f;
  return nullptr;
}
inline CBox* FindFirst(CMP4Parser* p, uint32_t type) {
  for (auto& b : p->topLevel)
    if (CBox* f = FindFirst(b.get(), type)) return f;
  return nullptr;
}

inline bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

}  // namespace mp4test

namespace mp4test {

// Small well-formed boxes to build trees from.
inline Bytes Tkhd(uint8_t version, const int32_t (&m)[9], uint32_t w = 64 << 16, uint32_t h = 48 << 16) {
  Bytes times =
      version == 1 ? Cat(U64(1), U64(2), U32(7), U32(0), U64(3)) : Cat(U32(1), U32(2), U32(7), U32(0), U32(3));
  Bytes matrix;
  for (int32_t v : m) Append(matrix, U32(uint32_t(v)));
  return FullBox("tkhd", version, 3,
                 Cat(times, U32(0), U32(0), U16(0), U16(0), U16(0x100), U16(0), matrix, U32(w), U32(h)));
}
constexpr int32_t kUnity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
inline Bytes Hdlr(const char* handler, const std::string& name = "Handler") {
  return FullBox("hdlr", 0, 0, Cat(U32(0), Str(std::string(handler, 4)), U32(0), U32(0), U32(0), Str(name), U8(0)));
}
inline Bytes Mdhd(uint8_t version, uint32_t timescale) {
  Bytes t =
      version == 1 ? Cat(U64(1), U64(2), U32(timescale), U64(100)) : Cat(U32(1), U32(2), U32(timescale), U32(100));
  return FullBox("mdhd", version, 0, Cat(t, U16(0x55c4), U16(0)));
}
inline Bytes Minf(const Bytes& stblBody = {}) {
  return Box("minf", Cat(FullBox("vmhd", 0, 1, Cat(U16(0), U16(0), U16(0), U16(0))), Box("stbl", stblBody)));
}
inline Bytes Trak(const char* handler, const int32_t (&m)[9], const Bytes& extra = {}) {
  return Box("trak", Cat(Tkhd(0, m), extra, Box("mdia", Cat(Mdhd(0, 1000), Hdlr(handler), Minf()))));
}
inline Bytes Ftyp() { return Box("ftyp", Cat(Str("isom"), U32(512), Str("isom"), Str("mp41"))); }

// The tree as text: "type(child child)" for each top-level box, separated by blanks.
inline std::string TreeText(const CBox* b) {
  std::string s = BoxTypeToString(b->type);
  if (!b->children.empty()) {
    s += "(";
    for (size_t i = 0; i < b->children.size(); ++i) s += (i ? " " : "") + TreeText(b->children[i].get());
    s += ")";
  }
  return s;
}
inline std::string TreeText(const CMP4Parser* p) {
  std::string s;
  if (!p) return s;
  for (size_t i = 0; i < p->topLevel.size(); ++i) s += (i ? " " : "") + TreeText(p->topLevel[i].get());
  return s;
}

}  // namespace mp4test
