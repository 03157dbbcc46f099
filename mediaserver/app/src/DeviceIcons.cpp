// The device icons TVs show beside the server's name, drawn here (libgd) rather than shipped as
// files: a rounded tile with a play mark above a shelf of three bars, in PNG and JPEG at 48 and
// 120 pixels, named as the description server looks them up ("icon_<w>x<h>.png" / ".jpg").
// libgd is opened only when icons are missing and closed after: linked, it kept the AVIF, HEIF
// and TIFF libraries Debian builds it with mapped in the server for good.
#include <dlfcn.h>
#include <gd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "dmsapp/DMSAppMain.h"

namespace {

// The libgd calls the icons need, from the library opened for one writing.
class Gd {
 public:
  Gd() : handle_(dlopen("libgd.so.3", RTLD_NOW | RTLD_LOCAL)) {
    ok_ = handle_ && Find(createTrueColor, "gdImageCreateTrueColor") && Find(destroy, "gdImageDestroy") &&
          Find(filledRectangle, "gdImageFilledRectangle") && Find(filledEllipse, "gdImageFilledEllipse") &&
          Find(filledPolygon, "gdImageFilledPolygon") && Find(pngPtr, "gdImagePngPtr") &&
          Find(jpegPtr, "gdImageJpegPtr") && Find(free, "gdFree");
  }
  ~Gd() {
    if (handle_) dlclose(handle_);
  }
  Gd(const Gd&) = delete;
  Gd& operator=(const Gd&) = delete;
  bool ok() const { return ok_; }

  decltype(&gdImageCreateTrueColor) createTrueColor = nullptr;
  decltype(&gdImageDestroy) destroy = nullptr;
  decltype(&gdImageFilledRectangle) filledRectangle = nullptr;
  decltype(&gdImageFilledEllipse) filledEllipse = nullptr;
  decltype(&gdImageFilledPolygon) filledPolygon = nullptr;
  decltype(&gdImagePngPtr) pngPtr = nullptr;
  decltype(&gdImageJpegPtr) jpegPtr = nullptr;
  decltype(&gdFree) free = nullptr;

 private:
  template <class F>
  bool Find(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle_, name));
    return f != nullptr;
  }
  void* handle_;
  bool ok_ = false;
};

struct ImageDeleter {
  const Gd* gd;
  void operator()(gdImage* im) const { gd->destroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// The emblem on a size x size canvas; every length is a fraction of the size, so both sizes
// show the same picture.
Image DrawIcon(const Gd& gd, int size) {
  Image im(gd.createTrueColor(size, size), ImageDeleter{&gd});
  if (!im) return im;
  gdImage* g = im.get();
  const int background = gdTrueColor(255, 255, 255);
  const int tile = gdTrueColor(22, 112, 140);
  const int mark = gdTrueColor(255, 255, 255);
  const int shelf = gdTrueColor(250, 190, 60);
  gd.filledRectangle(g, 0, 0, size - 1, size - 1, background);
  // The tile: a square with rounded corners (a cross of two rectangles and four discs).
  const int r = size / 6, lo = size / 24, hi = size - 1 - size / 24;
  gd.filledRectangle(g, lo + r, lo, hi - r, hi, tile);
  gd.filledRectangle(g, lo, lo + r, hi, hi - r, tile);
  for (int cx : {lo + r, hi - r})
    for (int cy : {lo + r, hi - r}) gd.filledEllipse(g, cx, cy, 2 * r, 2 * r, tile);
  // The play mark in the upper part.
  gdPoint play[3] = {
      {size * 36 / 100, size * 20 / 100}, {size * 36 / 100, size * 58 / 100}, {size * 70 / 100, size * 39 / 100}};
  gd.filledPolygon(g, play, 3, mark);
  // Three bars below it: the shelf of shared media.
  const int top = size * 68 / 100, bottom = size * 78 / 100;
  for (int i = 0; i < 3; ++i) {
    const int left = size * (22 + 20 * i) / 100;
    gd.filledRectangle(g, left, top, left + size * 15 / 100, bottom, shelf);
  }
  return im;
}

bool WriteBytes(const std::filesystem::path& path, const void* data, int size) {
  if (data == nullptr || size <= 0) return false;
  std::filesystem::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), size);
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

int DMSAppWriteDeviceIcons(const std::filesystem::path& folder) {
  std::unique_ptr<Gd> gd;  // opened for the first missing icon, closed on return
  for (int size : {48, 120}) {
    const std::string base = "icon_" + std::to_string(size) + "x" + std::to_string(size);
    std::error_code ec;
    const std::filesystem::path png = folder / (base + ".png"), jpg = folder / (base + ".jpg");
    if (std::filesystem::exists(png, ec) && std::filesystem::exists(jpg, ec)) continue;
    if (!gd) gd = std::make_unique<Gd>();
    if (!gd->ok()) return 1;
    Image im = DrawIcon(*gd, size);
    if (!im) return 1;
    int n = 0;
    void* bytes = gd->pngPtr(im.get(), &n);
    const bool pngWritten = WriteBytes(png, bytes, n);
    gd->free(bytes);
    bytes = gd->jpegPtr(im.get(), &n, 90);
    const bool jpgWritten = WriteBytes(jpg, bytes, n);
    gd->free(bytes);
    if (!pngWritten || !jpgWritten) return 1;
  }
  return 0;
}
