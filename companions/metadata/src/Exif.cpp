/*
 * Turns the leading bytes of a picture into an ExifInfo by way of libexif. ReadExif parses the
 * block once, then small lookup helpers each convert a single entry to text, an integer or signed
 * degrees. An absent entry gives an empty string, 0 or false, so one missing tag does not stop the
 * others. When ReadExif returns false, the caller's struct is untouched.
 */
#include "Exif.h"

#include <libexif/exif-data.h>

#include <cstring>
#include <memory>

namespace arlenth {

namespace {

struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

ExifEntry* Find(ExifData* d, ExifIfd ifd, ExifTag tag) { return exif_content_get_entry(d->ifd[ifd], tag); }

std::string Text(ExifData* d, ExifIfd ifd, ExifTag tag) {
  ExifEntry* e = Find(d, ifd, tag);
  if (!e) return std::string();
  char buf[256];
  if (!exif_entry_get_value(e, buf, sizeof buf)) return std::string();
  std::string s(buf);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

int Short(ExifData* d, ExifIfd ifd, ExifTag tag) {
  ExifEntry* e = Find(d, ifd, tag);
  if (!e || e->components < 1) return 0;
  ExifByteOrder o = exif_data_get_byte_order(d);
  // Values lie in the file's own byte order, and a tag may come as SHORT or LONG; the size checks
  // keep the read inside the entry's data.
  if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) return exif_get_short(e->data, o);
  if (e->format == EXIF_FORMAT_LONG && e->size >= 4) return static_cast<int>(exif_get_long(e->data, o));
  return 0;
}

// Degrees, minutes and seconds as three rationals (EXIF 2.3, 4.6.6 GPSLatitude); false when the
// entry is not that shape.
bool Degrees(ExifData* d, ExifTag tag, ExifTag refTag, double* out) {
  ExifEntry* e = Find(d, EXIF_IFD_GPS, tag);
  // Three rationals of 8 bytes each make 24.
  if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components < 3 || e->size < 24) return false;
  ExifByteOrder o = exif_data_get_byte_order(d);
  double v = 0, div = 1;
  for (int i = 0; i < 3; ++i) {
    ExifRational r = exif_get_rational(e->data + 8 * i, o);
    if (r.denominator == 0) return false;
    // div runs 1, 60, 3600: 48/1, 30/1, 36/1 gives 48 + 0.5 + 0.01 = 48.51.
    v += double(r.numerator) / r.denominator / div;
    div *= 60;
  }
  ExifEntry* ref = Find(d, EXIF_IFD_GPS, refTag);
  // South and west are negative; without a reference entry the value stays positive.
  if (ref && ref->size >= 1 && (ref->data[0] == 'S' || ref->data[0] == 'W')) v = -v;
  *out = v;
  return true;
}

}  // namespace

bool ReadExif(const uint8_t* data, size_t size, ExifInfo* out) {
  // The upper bound keeps the cast to unsigned int below from cutting the size short.
  if (size < 4 || size > 0xFFFFFFFFu) return false;
  std::unique_ptr<ExifData, ExifFree> d(exif_data_new());
  if (!d) return false;
  ExifData* x = d.get();
  exif_data_load_data(x, data, static_cast<unsigned int>(size));
  // The ExifData object exists even when nothing was parsed, so a thumbnail or at least one entry
  // has to prove there was EXIF data.
  bool found = x->data && x->size > 0;
  for (int i = 0; i < EXIF_IFD_COUNT && !found; ++i) found = x->ifd[i] && x->ifd[i]->count > 0;
  if (!found) return false;
  out->make = Text(x, EXIF_IFD_0, EXIF_TAG_MAKE);
  out->model = Text(x, EXIF_IFD_0, EXIF_TAG_MODEL);
  out->dateTime = Text(x, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  out->dateOriginal = Text(x, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  out->orientation = Short(x, EXIF_IFD_0, EXIF_TAG_ORIENTATION);
  int iso = Short(x, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS);
  if (iso > 0) out->iso = std::to_string(iso);
  out->exposure = Text(x, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME);
  out->fnumber = Text(x, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER);
  out->flash = Text(x, EXIF_IFD_EXIF, EXIF_TAG_FLASH);
  out->focal = Text(x, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH);
  out->width = Short(x, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION);
  out->height = Short(x, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION);
  double lat, lon;
  // Both coordinates must parse: a latitude alone leaves hasGps false.
  if (Degrees(x, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), &lat) &&
      Degrees(x, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF),
              &lon)) {
    out->hasGps = true;
    out->latitude = lat;
    out->longitude = lon;
    out->datum = Text(x, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_MAP_DATUM));
  }
  // Copied, because libexif's buffer goes when d is released on return.
  if (x->data && x->size > 0) out->thumbnail.assign(x->data, x->data + x->size);
  return true;
}

}  // namespace arlenth
