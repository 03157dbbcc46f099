// The compact form of a stored body: LZ77 over a fixed dictionary of structural texts (see
// BodyCodec.h for the stream).
#include "BodyCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace veltroy {

namespace {

constexpr size_t kMinMatch = 4;
constexpr size_t kMaxMatch = 0x7F + kMinMatch;
constexpr size_t kMaxLiteralRun = 0x80;
// Larger bodies are stored as literals only: positions are kept in 32 bits.
constexpr size_t kMaxMatchedBody = size_t{1} << 30;
constexpr size_t kMaxDecoded = size_t{1} << 31;
// Short copies move a fixed 16 bytes at a time, into room kept after the decoded body and the
// dictionary: a body is some forty copies of a few bytes each.
constexpr size_t kChunk = 16;
constexpr int kHashBits = 12;
constexpr size_t kHashSize = size_t{1} << kHashBits;
// Candidates tried per position: a body is short and most of its repeats are the nearest ones.
constexpr int kChainDepth = 32;
// The positions at the end of a copy that are entered in the chains.
constexpr size_t kTailInserted = 4;
// A match this long is taken without looking for a longer one.
constexpr size_t kLongEnough = 48;

// Elements shown at the top of a body: what the definitions of the DIDL-Lite, dc and upnp
// namespaces and of this system's own vendor namespace name.
const char* const kElements[] = {
    "dc:description",
    "dc:publisher",
    "dc:language",
    "dc:rights",
    "dc:contributor",
    "upnp:actor",
    "upnp:author",
    "upnp:producer",
    "upnp:director",
    "upnp:longDescription",
    "upnp:rating",
    "upnp:icon",
    "upnp:region",
    "upnp:playlist",
    "upnp:storageMedium",
    "upnp:writeStatus",
    "upnp:playbackCount",
    "upnp:lastPlaybackTime",
    "xal:mimetype",
    "xal:tag",
    "xal:takeOutGroup",
    "xal:uploadItemID",
    "xal:uploadDeviceType",
    "xal:uploadDeviceName",
    "xal:gpsLongitude",
    "xal:gpsLatitude",
    "xal:gpsCountry",
    "xal:gpsState",
    "xal:gpsCity",
    "xal:gpsGeodeticSystem",
    "xal:year",
    "xal:mood",
    "xal:creationDate",
    "xal:bookmark",
    "xal:MetaFileInfo",
    "xal:CaptionInfo",
    "xal:CaptionInfoEx",
    "xal:iso",
    "xal:exposureTime",
    "xal:fvalue",
    "xal:model",
    "xal:manufacturer",
    "xal:face",
    "xal:composer",
    "xal:albumArtist",
    "xal:orientation",
    "xal:color",
    "xal:composition",
    "upnp:albumArtURI",
    "upnp:originalTrackNumber",
    "upnp:genre",
    "upnp:album",
    "upnp:artist",
    "dc:creator",
    "xal:mirstInfo",
    "xal:modifiationDate",
    "xal:preference",
    "dc:date",
};

// Attributes, each with the element that carries it.
const char* const kAttributes[][2] = {
    {"upnp:albumArtURI", "dlna:profileID"},
    {"res", "importUri"},
    {"res", "dlna:resumeUpload"},
    {"res", "dlna:uploadedSize"},
    {"res", "sampleFrequency"},
    {"res", "nrAudioChannels"},
    {"res", "bitsPerSample"},
    {"res", "colorDepth"},
    {"res", "xal:width"},
    {"res", "xal:height"},
    {"res", "xal:acodec"},
    {"res", "xal:vcodec"},
    {"res", "bitrate"},
    {"res", "duration"},
    {"res", "resolution"},
    {"res", "size"},
};

// The media types and DLNA fields of protocolInfo texts.
const char* const kMimeTypes[] = {
    "audio/L16",       "audio/wav",
    "audio/x-flac",    "audio/flac",
    "audio/x-ms-wma",  "audio/ogg",
    "audio/3gpp",      "audio/vnd.dlna.adts",
    "audio/mp4",       "image/gif",
    "image/bmp",       "video/mpeg",
    "video/MP2T",      "video/vnd.dlna.mpeg-tts",
    "video/x-ms-wmv",  "video/x-matroska",
    "video/quicktime", "video/3gpp",
    "video/avi",       "video/x-msvideo",
    "image/png",       "image/jpeg",
    "audio/mpeg",      "video/mp4",
};
const char* const kDlnaFields[] = {
    "DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;",
    "DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;",
    "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;",
    "DLNA.ORG_PN=MPEG_PS_PAL;",
    "DLNA.ORG_PN=MPEG_PS_NTSC;",
    "DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;",
    "DLNA.ORG_PN=AVC_TS_HD_24_AC3_ISO;",
    "DLNA.ORG_PN=WMVMED_BASE;",
    "DLNA.ORG_PN=WMABASE;",
    "DLNA.ORG_PN=WMAFULL;",
    "DLNA.ORG_PN=LPCM;",
    "DLNA.ORG_PN=AAC_ISO_320;",
    "DLNA.ORG_PN=AAC_ADTS_320;",
    "DLNA.ORG_PN=HEAAC_MULT5_ISO;",
    "DLNA.ORG_PN=GIF_LRG;",
    "DLNA.ORG_PN=PNG_SM_ICO;",
    "DLNA.ORG_PN=PNG_LRG_ICO;",
    "DLNA.ORG_PN=PNG_TN;",
    "DLNA.ORG_PN=PNG_SM;",
    "DLNA.ORG_PN=PNG_MED;",
    "DLNA.ORG_PN=PNG_LRG;",
    "DLNA.ORG_PN=JPEG_SM_ICO;",
    "DLNA.ORG_PN=JPEG_LRG_ICO;",
    "DLNA.ORG_PN=JPEG_LRG;",
    "DLNA.ORG_PN=JPEG_MED;",
    "DLNA.ORG_PN=JPEG_SM;",
    "DLNA.ORG_PN=JPEG_TN;",
    "DLNA.ORG_PN=MP3;",
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0",
    "DLNA.ORG_OP=10;DLNA.ORG_CI=0",
    "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00D00000000000000000000000000000\"",
    "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000\"",
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000\"",
};
// The keys the folder provider writes into xal:mirstInfo.
const char* const kInfoKeys[] = {
    "<xal:mirstInfo>MOODSCORE=0,MOODID=",
    ",YEAR=",
    "<xal:mirstInfo>WIDTH=",
    ",HEIGHT=",
    ",COMPOSCORE=0,COMPOID=",
    ",COLORSCORE=0,COLORID=",
    ",MONTHLY=",
    ",ORT=",
    "<xal:mirstInfo>CREATIONDATE=",
    ",CREATIONDATE=",
    ",FOLDER=",
    ",BM=0</xal:mirstInfo>",
};

// Appends markup as a body holds it: inside the Result text, escaped once more.
void appendMarkup(std::string& d, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '<':
        d += "&lt;";
        break;
      case '>':
        d += "&gt;";
        break;
      case '"':
        d += "&quot;";
        break;
      default:
        d += *s;
    }
  }
}

uint32_t hashAt(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - kHashBits);
}

struct Dictionary {
  std::string text;
  std::string padded;         // the text and kChunk bytes more
  std::vector<int32_t> head;  // per hash: the last position with it, -1 for none
  std::vector<int32_t> prev;  // per position: the one before with the same hash

  Dictionary() {
    // The rarer texts first: the common ones end nearest to the body.
    for (const char* m : kMimeTypes) appendMarkup(text, m);
    for (const char* f : kDlnaFields) appendMarkup(text, f);
    for (const char* k : kInfoKeys) appendMarkup(text, k);
    for (const auto& a : kAttributes) {
      const std::string piece = std::string("\x05") + a[0] + "@" + a[1] + "\x03 " + a[1] + "=\"";
      appendMarkup(text, piece.c_str());
      appendMarkup(text, "\"\x06");
    }
    for (const char* e : kElements) {
      const std::string piece = std::string("</") + e + ">\x04\x02" + e + "\x03<" + e + ">";
      appendMarkup(text, piece.c_str());
    }
    for (const char* m : kMimeTypes) {
      const std::string piece = std::string("\x05res@protocolInfo\x03 protocolInfo=\"http-get:*:") + m + ":";
      appendMarkup(text, piece.c_str());
    }
    appendMarkup(text, "\x02res\x03<res");
    appendMarkup(text, "\"\x06>\x01/FileProvider/");
    appendMarkup(text, "</res>\x04");
    padded = text + std::string(kChunk, '\0');
    head.assign(kHashSize, -1);
    prev.assign(text.size(), -1);
    for (size_t p = 0; p + kMinMatch <= text.size(); ++p) {
      const uint32_t h = hashAt(text.data() + p);
      prev[p] = head[h];
      head[h] = static_cast<int32_t>(p);
    }
  }
};

const Dictionary& dictionary() {
  static const Dictionary d;
  return d;
}

// The encoder's working memory, kept by each writing thread: the dictionary followed by the body,
// the chains of the body's positions, and the heads of the chains that some body position
// started (stamped with the body they belong to; the dictionary's heads stand for the rest).
struct Window {
  std::vector<char> text;
  std::vector<int32_t> prev;
  std::vector<int32_t> head = std::vector<int32_t>(kHashSize, -1);
  std::vector<uint32_t> stamp = std::vector<uint32_t>(kHashSize, 0);
  uint32_t epoch = 0;
};

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool getVarint(const unsigned char* s, size_t n, size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (i >= n) return false;
    const unsigned char b = s[i++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void putLiterals(std::string& out, const char* p, size_t n) {
  while (n > 0) {
    const size_t run = std::min(n, kMaxLiteralRun);
    out += static_cast<char>(run - 1);
    out.append(p, run);
    p += run;
    n -= run;
  }
}

void putMatch(std::string& out, size_t length, size_t distance) {
  while (length >= kMinMatch) {
    // A remainder shorter than a match goes into the piece before it.
    size_t piece = std::min(length, kMaxMatch);
    if (length - piece != 0 && length - piece < kMinMatch) piece = length - kMinMatch;
    out += static_cast<char>(0x80 | (piece - kMinMatch));
    putVarint(out, distance);
    length -= piece;
  }
}

}  // namespace

const std::string& compactBodyDictionary() { return dictionary().text; }

void encodeCompactBody(std::string& out, const char* body, size_t n) {
  out += kCompactBody;
  putVarint(out, n);
  if (n > kMaxMatchedBody) {
    putLiterals(out, body, n);
    return;
  }
  const Dictionary& dict = dictionary();
  const size_t base = dict.text.size(), total = base + n;
  thread_local Window w;
  if (w.text.empty()) w.text.assign(dict.text.begin(), dict.text.end());
  w.text.resize(base);
  w.text.insert(w.text.end(), body, body + n);
  if (w.prev.size() < n) w.prev.resize(n);
  if (++w.epoch == 0) {  // the stamps went round: none may pass for this body's
    std::fill(w.stamp.begin(), w.stamp.end(), 0);
    w.epoch = 1;
  }
  const char* t = w.text.data();
  auto headOf = [&](uint32_t h) { return w.stamp[h] == w.epoch ? w.head[h] : dict.head[h]; };
  auto prevOf = [&](int32_t p) {
    return static_cast<size_t>(p) < base ? dict.prev[static_cast<size_t>(p)] : w.prev[static_cast<size_t>(p) - base];
  };
  auto insert = [&](size_t p) {
    const uint32_t h = hashAt(t + p);
    w.prev[p - base] = headOf(h);
    w.head[h] = static_cast<int32_t>(p);
    w.stamp[h] = w.epoch;
  };
  size_t p = base, literal = base;
  while (p + kMinMatch <= total) {
    size_t best = 0, from = 0;
    int depth = kChainDepth;
    for (int32_t c = headOf(hashAt(t + p)); c >= 0 && depth-- > 0; c = prevOf(c)) {
      const size_t cand = static_cast<size_t>(c);
      // A copy from the dictionary ends with it.
      const size_t limit = std::min(total - p, cand < base ? base - cand : total - cand);
      if (limit <= best || t[cand + best] != t[p + best]) continue;
      size_t len = 0;
      while (len < limit && t[cand + len] == t[p + len]) ++len;
      if (len > best) {
        best = len;
        from = cand;
        if (best >= kLongEnough) break;
      }
    }
    insert(p);
    if (best < kMinMatch) {
      ++p;
      continue;
    }
    putLiterals(out, t + literal, p - literal);
    putMatch(out, best, p - from);
    // Of a copy's positions only its last few go into the chains: the next repeat starts where a
    // copy ends far more often than inside one, and the chains stay short enough to reach back.
    for (size_t q = std::max(p + 1, p + best - std::min(best, kTailInserted)); q < p + best && q + kMinMatch <= total;
         ++q)
      insert(q);
    p += best;
    literal = p;
  }
  putLiterals(out, t + literal, total - literal);
}

// Copies n bytes, kChunk at a time: the copy may write up to kChunk - 1 bytes past n and read as
// far past `from`, which must not overlap what it writes.
inline void chunkCopy(char* to, const char* from, size_t n) {
  for (size_t k = 0; k < n; k += kChunk) memcpy(to + k, from + k, kChunk);
}

bool decodeCompactBody(std::string& out, const char* stored, size_t n) {
  out.clear();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(stored);
  size_t i = 1;
  uint64_t size = 0;
  if (n == 0 || stored[0] != kCompactBody || !getVarint(s, n, i, size) || size > kMaxDecoded) return false;
  // A copy of kMaxMatch bytes takes two bytes at least: a length no stream of this size gives is
  // not allocated.
  if (size > (n - i) * ((kMaxMatch + 1) / 2)) return false;
  const Dictionary& table = dictionary();
  const size_t dictSize = table.text.size();
  const char* dict = table.padded.data();
  const size_t end = static_cast<size_t>(size);
  out.resize(end + kChunk);
  char* d = &out[0];
  size_t o = 0;
  while (i < n) {
    const unsigned t = s[i++];
    if (t < 0x80) {
      const size_t run = t + 1;
      if (run > n - i || run > end - o) break;
      if (run <= kChunk && n - i >= kChunk)
        memcpy(d + o, stored + i, kChunk);
      else
        memcpy(d + o, stored + i, run);
      i += run;
      o += run;
      continue;
    }
    const size_t length = (t & 0x7F) + kMinMatch;
    uint64_t distance = 0;
    if (!getVarint(s, n, i, distance) || distance == 0 || length > end - o) break;
    if (distance <= o) {
      const char* from = d + o - distance;
      if (distance >= kChunk) {
        chunkCopy(d + o, from, length);
      } else {
        for (size_t k = 0; k < length; ++k) d[o + k] = from[k];  // the copy repeats what it writes
      }
    } else {
      const uint64_t back = distance - o;  // from the end of the dictionary
      if (back > dictSize || length > back) break;
      chunkCopy(d + o, dict + (dictSize - back), length);
    }
    o += length;
  }
  if (i == n && o == end) {
    out.resize(end);
    return true;
  }
  out.clear();
  return false;
}

}  // namespace veltroy
