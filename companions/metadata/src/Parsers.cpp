#include "Parsers.h"

#include <cstdlib>
#include <cstring>

namespace arlenth {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
int32_t Le32(const uint8_t* p) { return static_cast<int32_t>(Le16(p) | (Le16(p + 2) << 16)); }

bool JpegSize(const uint8_t* d, size_t n, int* w, int* h) {
  size_t i = 2;  // after SOI
  while (i + 4 <= n) {
    if (d[i] != 0xFF) return false;
    uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;  // markers without a length
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // no frame header before the scan
    uint32_t len = Be16(d + i + 2);
    if (len < 2) return false;
    // ITU-T T.81 B.2.2: SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC) carry the frame size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 8 || i + 2 + len > n) return false;  // the whole frame header must be there
      *h = static_cast<int>(Be16(d + i + 5));
      *w = static_cast<int>(Be16(d + i + 7));
      return *w > 0 && *h > 0;
    }
    i += 2 + len;
  }
  return false;
}

}  // namespace

std::map<std::string, std::string> ParseConfig(const std::string& text) {
  static const char* kKeys[] = {"database", "thumbnails", "thumbnail_size", "analysis"};
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    for (const char* k : kKeys)
      if (key == k) out[key] = value;
  }
  return out;
}

bool ImageSize(const uint8_t* d, size_t n, int* w, int* h) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return JpegSize(d, n, w, h);
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 24 && memcmp(d, kPng, 8) == 0 && memcmp(d + 12, "IHDR", 4) == 0) {
    uint32_t pw = Be32(d + 16), ph = Be32(d + 20);
    if (pw == 0 || ph == 0 || pw > 0x7FFFFFFF || ph > 0x7FFFFFFF) return false;
    *w = static_cast<int>(pw);
    *h = static_cast<int>(ph);
    return true;
  }
  if (n >= 10 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0)) {
    *w = static_cast<int>(Le16(d + 6));
    *h = static_cast<int>(Le16(d + 8));
    return *w > 0 && *h > 0;
  }
  if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
    int32_t bw = Le32(d + 18), bh = Le32(d + 22);
    if (bh == INT32_MIN || bw <= 0 || bh == 0) return false;
    *w = bw;
    *h = bh < 0 ? -bh : bh;  // a negative height marks a top-down bitmap
    return true;
  }
  return false;
}

}  // namespace arlenth
