#include "Thumbs.h"

#include <fcntl.h>
#include <gd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// After <cstdio>: libjpeg's header uses FILE without including it.
#include <jpeglib.h>

#include "Scaled.h"

namespace arlenth {

namespace {

std::atomic<long> g_filesOpened{0};
std::atomic<long> g_gdDecodes{0};

struct GdFree {
  void operator()(gdImage* im) const { gdImageDestroy(im); }
};
using GdPtr = std::unique_ptr<gdImage, GdFree>;

GdPtr Decode(const uint8_t* d, size_t n) {
  if (n < 8 || n > 0x7FFFFFFF) return nullptr;
  void* p = const_cast<uint8_t*>(d);
  int size = static_cast<int>(n);
  if (d[0] == 0xFF && d[1] == 0xD8) return GdPtr(gdImageCreateFromJpegPtrEx(size, p, 1));
  if (d[0] == 0x89 && d[1] == 'P') return GdPtr(gdImageCreateFromPngPtr(size, p));
  if (d[0] == 'G' && d[1] == 'I') return GdPtr(gdImageCreateFromGifPtr(size, p));
  if (d[0] == 'B' && d[1] == 'M') return GdPtr(gdImageCreateFromBmpPtr(size, p));
  return nullptr;
}

// The pixels of a picture as RGB24 rows.
void RgbOf(gdImage* im, std::vector<uint8_t>* rgb) {
  const int w = gdImageSX(im), h = gdImageSY(im);
  rgb->resize(size_t(w) * h * 3);
  uint8_t* p = rgb->data();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, p += 3) {
      const int c = gdImageTrueColor(im) ? im->tpixels[y][x] : gdImageGetTrueColorPixel(im, x, y);
      p[0] = static_cast<uint8_t>(gdTrueColorGetRed(c));
      p[1] = static_cast<uint8_t>(gdTrueColorGetGreen(c));
      p[2] = static_cast<uint8_t>(gdTrueColorGetBlue(c));
    }
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The file appears under its name only whole. Written unnamed and then linked in, one change of
// the folder where a file made under a temporary name and renamed took two (and left the
// temporary behind after a crash); through the temporary name where the file system has no
// unnamed files, /proc is missing or the name is taken (a rename replaces it).
bool Publish(const uint8_t* data, size_t size, const std::string& dst) {
  const size_t slash = dst.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    bool ok = WriteAll(fd, data, size);
    if (ok) {
      char self[64];
      snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      ok = linkat(AT_FDCWD, self, AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (close(fd) != 0) ok = false;
    if (ok) return true;
  }
  const std::string tmp = dst + ".part";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f && fwrite(data, 1, size, f) == size;
  if (f && fclose(f) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), dst.c_str()) != 0) {
    remove(tmp.c_str());
    return false;
  }
  return true;
}

// libjpeg's failures (out of memory) end the encoding here rather than the process.
struct JpegFailure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void OnJpegFailure(j_common_ptr c) { longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); }

std::atomic<long> g_encodersMade{0};

// A compressor and the buffer its last thumbnail went to, kept for the next thumbnail: making one
// (its memory pools, tables and a first output buffer, grown again for most thumbnails) was a
// tenth of encoding a small thumbnail. Everything a thumbnail's bytes depend on is set again for
// each one (jpeg_set_defaults, quality, density, comment), so they are those of a new one.
struct JpegEncoder {
  jpeg_compress_struct c;
  JpegFailure failure;
  unsigned char* buffer = nullptr;
  unsigned long room = 0;
  bool made = false;
  ~JpegEncoder() {
    if (made) jpeg_destroy_compress(&c);
    free(buffer);
  }
};

class EncoderPool {
 public:
  ~EncoderPool() {
    for (JpegEncoder* e : kept_) delete e;
  }
  std::unique_ptr<JpegEncoder> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!kept_.empty()) {
        std::unique_ptr<JpegEncoder> e(kept_.back());
        kept_.pop_back();
        return e;
      }
    }
    return std::make_unique<JpegEncoder>();
  }
  void Give(std::unique_ptr<JpegEncoder> e) {
    if (e->room > kKeptRoom) {  // a rare large thumbnail's buffer is not held on to
      free(e->buffer);
      e->buffer = nullptr;
      e->room = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(e.release());
  }

 private:
  static constexpr size_t kKept = 4;  // the analysis threads of a scan, and the scan's own
  static constexpr unsigned long kKeptRoom = 256 * 1024;
  std::mutex mutex_;
  std::vector<JpegEncoder*> kept_;
};

EncoderPool g_encoders;

// RGB24 rows as the JPEG that libgd writes of the same pixels (gdImageJpegPtr at quality
// kQuality: libjpeg's defaults at that quality, 96 dpi, its comment), byte for byte; thumbnails
// no longer pass through a libgd image, two conversions of every pixel. `bytes`, `size`: the
// JPEG, in the encoder's buffer.
bool EncodeJpeg(JpegEncoder* e, const uint8_t* rgb, int w, int h, const unsigned char** bytes, unsigned long* size) {
  constexpr int kQuality = 80;
  constexpr unsigned long kFirstRoom = 16384;  // most thumbnails of 160 pixels fit
  if (!e->made) {
    e->c.err = jpeg_std_error(&e->failure.mgr);
    e->failure.mgr.error_exit = OnJpegFailure;
    if (setjmp(e->failure.jump)) return false;
    jpeg_create_compress(&e->c);
    e->made = true;
    ++g_encodersMade;
  }
  // Into the kept buffer, which stays this encoder's: libjpeg moves to a larger one of its own
  // (malloc) when it fills up, and hands that one over at the end.
  if (!e->buffer) {
    e->buffer = static_cast<unsigned char*>(malloc(kFirstRoom));
    if (!e->buffer) return false;
    e->room = kFirstRoom;
  }
  if (setjmp(e->failure.jump)) return false;
  unsigned char* out = e->buffer;
  unsigned long room = e->room;
  jpeg_mem_dest(&e->c, &out, &room);
  e->c.image_width = static_cast<JDIMENSION>(w);
  e->c.image_height = static_cast<JDIMENSION>(h);
  e->c.input_components = 3;
  e->c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->c);
  e->c.density_unit = 1;  // dots per inch
  e->c.X_density = e->c.Y_density = 96;
  jpeg_set_quality(&e->c, kQuality, TRUE);
  jpeg_start_compress(&e->c, TRUE);
  char comment[96];
  snprintf(comment, sizeof comment, "CREATOR: gd-jpeg v1.0 (using IJG JPEG v%d), quality = %d\n", JPEG_LIB_VERSION,
           kQuality);
  jpeg_write_marker(&e->c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), static_cast<unsigned>(strlen(comment)));
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<uint8_t*>(rgb + size_t(y) * size_t(w) * 3);  // read only
    jpeg_write_scanlines(&e->c, &row, 1);
  }
  jpeg_finish_compress(&e->c);
  if (out != e->buffer) {  // grown: the larger buffer is kept (its size is at least the data's)
    free(e->buffer);
    e->buffer = out;
    e->room = room;
  }
  *bytes = out;
  *size = room;
  return true;
}

bool WriteRgb(const uint8_t* rgb, int w, int h, const std::string& dst, ThumbInfo* out) {
  std::unique_ptr<JpegEncoder> e = g_encoders.Take();
  const unsigned char* bytes = nullptr;
  unsigned long size = 0;
  if (!EncodeJpeg(e.get(), rgb, w, h, &bytes, &size)) return false;  // a failed one is not kept
  const bool ok = size > 0 && Publish(bytes, size, dst);
  g_encoders.Give(std::move(e));
  if (!ok) return false;
  out->width = w;
  out->height = h;
  out->bytes = size;
  if (out->analyse) {
    AnalyseRgb(rgb, w, h, &out->colour, &out->composition);
    out->analysed = true;
  }
  return true;
}

// Where pixel (x, y) of a w x h picture lands when it is shown with EXIF orientation o.
std::pair<int, int> Place(int o, int x, int y, int w, int h) {
  const int rx = w - 1 - x, ry = h - 1 - y;
  switch (o) {
    case 2:  // mirrored left to right
      return {rx, y};
    case 3:  // half a turn
      return {rx, ry};
    case 4:  // mirrored top to bottom
      return {x, ry};
    case 5:  // transposed
      return {y, x};
    case 6:  // a quarter clockwise
      return {ry, x};
    case 7:  // transversed
      return {ry, rx};
    case 8:  // a quarter counter-clockwise
      return {y, rx};
    default:
      return {x, y};
  }
}

// The picture as it is to be shown, into `turned`; false (nothing to turn) when it is shown as stored.
bool Upright(const uint8_t* rgb, int w, int h, int o, std::vector<uint8_t>* turned, int* tw, int* th) {
  if (o < 2 || o > 8) return false;
  const bool across = o >= 5;
  *tw = across ? h : w;
  *th = across ? w : h;
  turned->resize(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto [dx, dy] = Place(o, x, y, w, h);
      std::memcpy(turned->data() + (size_t(dy) * size_t(*tw) + size_t(dx)) * 3, rgb + (size_t(y) * size_t(w) + x) * 3,
                  3);
    }
  return true;
}

bool ScaleAndWrite(gdImage* src, const std::string& dst, int box, ThumbInfo* out, int orientation) {
  int sw = gdImageSX(src), sh = gdImageSY(src);
  if (sw <= 0 || sh <= 0) return false;
  int w = 0, h = 0;
  ThumbSize(sw, sh, box, &w, &h);
  GdPtr t(gdImageCreateTrueColor(w, h));
  if (!t) return false;
  gdImageCopyResampled(t.get(), src, 0, 0, 0, 0, w, h, sw, sh);
  std::vector<uint8_t> rgb;
  RgbOf(t.get(), &rgb);
  return ThumbFromRgb(rgb.data(), w, h, dst, out, orientation);
}

}  // namespace

bool ReadRest(FILE* f, std::vector<uint8_t>* out, size_t limit) {
  size_t have = out->size();
  struct stat st {};
  // Sized from the file once, a byte over so that its end shows in the first read; a file that
  // grows while it is read is followed.
  size_t room = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  if (room < have + 1) room = have + 1;
  for (;;) {
    if (room > limit) room = limit + 1;  // one byte over tells a file above the limit
    out->resize(room);
    const size_t n = fread(out->data() + have, 1, room - have, f);
    have += n;
    if (have > limit) return false;
    if (have < room || n == 0) break;
    room = room * 2;
  }
  out->resize(have);
  return !ferror(f);
}

FILE* OpenToRead(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f) ++g_filesOpened;
  return f;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
  FILE* f = OpenToRead(path);
  if (!f) return false;
  out->clear();
  const bool ok = ReadRest(f, out, limit);
  fclose(f);
  return ok;
}

long FilesOpened() { return g_filesOpened; }
long GdThumbDecodes() { return g_gdDecodes; }
long JpegEncodersMade() { return g_encodersMade; }

int OrientationOfQuarterTurns(int quarterTurns) {
  static const int kOrientation[4] = {1, 6, 3, 8};
  return kOrientation[((quarterTurns % 4) + 4) % 4];
}

bool ThumbFromEncoded(const uint8_t* data, size_t size, const std::string& dst, int box, ThumbInfo* out,
                      int orientation) {
  // A JPEG is decoded at the size the thumbnail needs, a PNG resampled by FFmpeg; libgd decodes
  // what FFmpeg does not.
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if ((size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && ScaledJpegRgb(data, size, box, &rgb, &w, &h)) ||
      ScaledPngRgb(data, size, box, &rgb, &w, &h))
    return ThumbFromRgb(rgb.data(), w, h, dst, out, orientation);
  ++g_gdDecodes;
  GdPtr im = Decode(data, size);
  return im && ScaleAndWrite(im.get(), dst, box, out, orientation);
}

bool ThumbFromFile(const std::string& src, const std::string& dst, int box, ThumbInfo* out, int orientation) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(src, &bytes, size_t(256) << 20)) return false;
  return ThumbFromEncoded(bytes.data(), bytes.size(), dst, box, out, orientation);
}

bool ThumbFromRgb(const uint8_t* rgb, int w, int h, const std::string& dst, ThumbInfo* out, int orientation) {
  if (w <= 0 || h <= 0) return false;
  std::vector<uint8_t> turned;
  int tw = 0, th = 0;
  if (Upright(rgb, w, h, orientation, &turned, &tw, &th)) return WriteRgb(turned.data(), tw, th, dst, out);
  return WriteRgb(rgb, w, h, dst, out);
}

void AnalyseRgb(const uint8_t* rgb, int w, int h, int* colour, int* composition) {
  *colour = 7;
  *composition = 8192;
  if (w < 3 || h < 3) return;
  // Colour: the share of pixels per class; the largest class is the colour when it covers over
  // 40 % of the picture.
  long counts[7] = {0, 0, 0, 0, 0, 0, 0};
  std::vector<int> luma(size_t(w) * h);
  for (int i = 0; i < w * h; ++i) {
    const int r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    luma[i] = (299 * r + 587 * g + 114 * b) / 1000;
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx < 50) {
      ++counts[5];  // black
      continue;
    }
    const int d = mx - mn;
    if (d < mx / 5) {
      ++counts[6];  // gray and white
      continue;
    }
    // The hue's class (red below 20 degrees or from 330, yellow below 70, green below 170, blue
    // below 260, magenta), found from the sextant's ratio without dividing: hue = 60 t / d from
    // the sextant's start. Exact where the hue falls on a bound, as the rule reads.
    int cls;
    if (mx == r) {
      const int t = g - b;  // hue 60 t / d, from -60 (300) to 60
      cls = t >= 0 ? (3 * t < d ? 0 : 1) : (2 * t >= -d ? 0 : 4);
    } else if (mx == g) {
      const int t = b - r;  // hue 120 + 60 t / d
      cls = 6 * t < -5 * d ? 1 : 6 * t < 5 * d ? 2 : 3;
    } else {
      const int t = r - g;  // hue 240 + 60 t / d
      cls = 3 * t < d ? 3 : 4;
    }
    ++counts[cls];
  }
  long total = long(w) * h;
  int best = 0;
  for (int c = 1; c < 7; ++c)
    if (counts[c] > counts[best]) best = c;
  if (counts[best] * 10 > total * 4) *colour = best;
  // Composition: Sobel gradients. Lines across the picture give vertical gradients and the
  // reverse; dense edges everywhere are a texture.
  long long gx = 0, gy = 0;
  long edges = 0, inner = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      auto L = [&](int dx, int dy) { return luma[size_t(y + dy) * w + (x + dx)]; };
      int sx = (L(1, -1) + 2 * L(1, 0) + L(1, 1)) - (L(-1, -1) + 2 * L(-1, 0) + L(-1, 1));
      int sy = (L(-1, 1) + 2 * L(0, 1) + L(1, 1)) - (L(-1, -1) + 2 * L(0, -1) + L(1, -1));
      gx += std::abs(sx);
      gy += std::abs(sy);
      if (std::abs(sx) + std::abs(sy) > 160) ++edges;
      ++inner;
    }
  if (gx + gy < inner * 4LL) return;  // almost flat: nothing to say
  if (edges * 100 > inner * 35)
    *composition = 64;
  else if (gy > 2 * gx)
    *composition = 1;
  else if (gx > 2 * gy)
    *composition = 2;
}

bool AnalyseFile(const std::string& path, int* colour, int* composition) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, size_t(64) << 20)) return false;
  GdPtr im = Decode(bytes.data(), bytes.size());
  if (!im) return false;
  std::vector<uint8_t> rgb;
  RgbOf(im.get(), &rgb);
  const int w = gdImageSX(im.get()), h = gdImageSY(im.get());
  AnalyseRgb(rgb.data(), w, h, colour, composition);
  return true;
}

}  // namespace arlenth
