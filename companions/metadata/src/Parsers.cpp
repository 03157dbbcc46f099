/*
 * Reads settings from text and facts from the first bytes of files, working only on memory the
 * caller passes in. Each binary parser checks the length it was given before it reads a field, and
 * answers false or 0 when the bytes do not fit. The MPEG audio check builds on the others:
 * Id3TagLength tells where the frames may start, and Layer3FrameSize gives the step from each
 * header to the next.
 */
#include "Parsers.h"

#include <cstdlib>
#include <cstring>

namespace arlenth {

namespace {

// Taking '\r' as a blank lets files with CRLF line ends parse like those with LF alone.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
// The bytes are joined unsigned and cast last, so a BMP height stored as a negative number keeps
// its sign.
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
    // The length counts its own two bytes, so a smaller value cannot be a segment.
    if (len < 2) return false;
    // ITU-T T.81 B.2.2: SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC) carry the frame size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Eight bytes are length (2), precision (1), height (2), width (2) and component count (1).
      // Counted from the marker at i, height is therefore at i + 5 and width at i + 7.
      if (len < 8 || i + 2 + len > n) return false;  // the whole frame header must be there
      *h = static_cast<int>(Be16(d + i + 5));
      *w = static_cast<int>(Be16(d + i + 7));
      return *w > 0 && *h > 0;
    }
    // Two for the marker, which len leaves out: a segment at 2 with length 16 is followed by the
    // next marker at 20.
    i += 2 + len;
  }
  return false;
}

uint32_t ReadBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::map<std::string, std::string> ParseConfig(const std::string& text) {
  static const char* kKeys[] = {"database", "thumbnails", "thumbnail_size", "analysis"};
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without '\n' ends at the text's end; pos then passes the size and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may hold more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // A key given twice keeps its last value, and an empty value is stored too.
    for (const char* k : kKeys)
      if (key == k) out[key] = value;
  }
  return out;
}

bool ImageSize(const uint8_t* d, size_t n, int* w, int* h) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return JpegSize(d, n, w, h);
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes reach the end of the height: signature (8), chunk length (4), "IHDR" (4), width (4),
  // height (4).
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
    // INT32_MIN is refused because its negation below would not fit an int.
    if (bh == INT32_MIN || bw <= 0 || bh == 0) return false;
    *w = bw;
    *h = bh < 0 ? -bh : bh;  // a negative height marks a top-down bitmap
    return true;
  }
  return false;
}

bool IsMediaFileType(const uint8_t* h, size_t size) {
  static const char kBrands[][5] = {"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1",
                                    "M4A ", "M4B ", "M4V ", "M4VH", "M4VP", "qt  ", "3gp4", "3gp5",
                                    "3gp6", "3g2a", "MSNV", "mmp4", "f4v ", "XAVC", "dash"};
  if (size < 16) return false;
  const uint32_t box = ReadBig32(h);
  // The smallest box accepted holds size, type, major brand and minor version, 16 bytes. This also
  // turns away the special size values 0 and 1.
  if (std::memcmp(h + 4, "ftyp", 4) != 0 || box < 16) return false;
  for (const char* brand : kBrands)
    if (std::memcmp(h + 8, brand, 4) == 0) return true;
  return false;
}

size_t Id3TagLength(const uint8_t* h, size_t size) {
  constexpr size_t kHeader = 10;
  if (size < kHeader || h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF ||
      ((h[6] | h[7] | h[8] | h[9]) & 0x80))
    return 0;
  // Each size byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, and 267 with the header.
  // A footer adds another 10.
  size_t tag = (size_t(h[6]) << 21 | size_t(h[7]) << 14 | size_t(h[8]) << 7 | h[9]) + kHeader;
  if (h[5] & 0x10) tag += kHeader;
  return tag;
}

int Layer3FrameSize(uint32_t h) {
  static const int kKbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                   {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  static const int kRate[3] = {44100, 48000, 32000};
  if ((h & 0xFFE00000) != 0xFFE00000 || ((h >> 17) & 3) != 1) return 0;  // sync, layer III
  const int version = (h >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
  const int bitrate = (h >> 12) & 15, rate = (h >> 10) & 3;
  if (version == 1 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
  const int lsf = version == 3 ? 0 : 1, mpeg25 = version == 0 ? 1 : 0;
  // Index 0 gives 44100 Hz for MPEG-1, 22050 for MPEG-2 and 11025 for MPEG-2.5.
  const int sampleRate = kRate[rate] >> (lsf + mpeg25);
  // The division rounds down before the padding byte is added: 0xFFFB9000 is MPEG-1, 128 kbit/s,
  // 44100 Hz, so 18432000 / 44100 gives 417 bytes, or 418 with the padding bit.
  return kKbps[lsf][bitrate] * 144000 / (sampleRate << lsf) + int((h >> 9) & 1);
}

bool MpegAudioRun(const uint8_t* buf, size_t size, int frames, uint32_t* first, bool* alike) {
  constexpr uint32_t kSameHeader = 0xFFFE0CCF;  // FFmpeg's MP3_MASK (mp3dec.c)
  constexpr uint32_t kSameFormat = 0xFFFE0C00;  // sync, version, layer, sample rate
  size_t at = Id3TagLength(buf, size);
  if (at + 16 >= size) return false;  // also any input of 16 bytes or less
  // Stopping four bytes early keeps each ReadBig32 below inside the buffer. A frame that ends
  // exactly at the buffer's end therefore does not count as whole.
  const size_t end = size - 4;
  while (at < end && buf[at] == 0) ++at;
  *alike = true;
  for (int n = 0; n < frames; ++n) {
    if (at >= end) return false;
    const uint32_t header = ReadBig32(buf + at);
    const size_t frame = size_t(Layer3FrameSize(header));
    if (frame == 0 || at + frame > end) return false;
    int copies = 0;
    // Tries every byte position after the frame's own header, as copies need not be aligned.
    for (size_t p = at + 4; p < at + frame; ++p) copies += (ReadBig32(buf + p) & kSameHeader) == (header & kSameHeader);
    if (copies > 2) return false;
    if (n == 0) *first = header;
    const bool mono = ((header >> 6) & 3) == 3, firstMono = ((*first >> 6) & 3) == 3;
    // A differing frame clears *alike but does not end the run. Stereo, joint stereo and dual
    // channel count as the same here; only mono is set apart.
    if ((header & kSameFormat) != (*first & kSameFormat) || mono != firstMono) *alike = false;
    at += frame;
  }
  return true;
}

}  // namespace arlenth
