// Thumbnails (written with libjpeg; pictures FFmpeg cannot decode are read with libgd), and the
// colour and composition of a picture.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace arlenth {

struct ThumbInfo {
  int width = 0, height = 0;
  size_t bytes = 0;
  // Asked for with `analyse`: the colour and composition of the thumbnail as written (see
  // AnalyseRgb), found from its pixels while they are at hand rather than from the file later.
  bool analyse = false;
  bool analysed = false;
  int colour = 7, composition = 8192;
};

// Each writes a JPEG no larger than box x box (never enlarged) to dst, upright: `orientation` is
// how the stored picture is to be shown, as the EXIF Orientation tag says it (1 as stored, 6 turned
// a quarter clockwise, ...; anything outside 1-8 is taken as 1). The JPEG carries no such tag, so
// it is written already turned.
bool ThumbFromEncoded(const uint8_t* data, size_t size, const std::string& dst, int box, ThumbInfo* out,
                      int orientation = 1);
bool ThumbFromFile(const std::string& src, const std::string& dst, int box, ThumbInfo* out, int orientation = 1);
bool ThumbFromRgb(const uint8_t* rgb, int width, int height, const std::string& dst, ThumbInfo* out,
                  int orientation = 1);

// The EXIF orientation that shows a picture turned by `quarterTurns` quarters clockwise.
int OrientationOfQuarterTurns(int quarterTurns);

// Colour id: 0 red, 1 yellow, 2 green, 3 blue, 4 magenta, 5 black, 6 gray, 7 no dominant colour.
// Composition id: 1 horizontal lines, 2 vertical lines, 64 texture, 8192 complex (faces and
// perspective are not detected). From RGB24 pixels.
void AnalyseRgb(const uint8_t* rgb, int width, int height, int* colour, int* composition);
// The same from a picture file (the thumbnail).
bool AnalyseFile(const std::string& path, int* colour, int* composition);

// The file's bytes, read into a buffer sized once from the open file. False when it is larger
// than `limit` bytes or cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, size_t limit);
// The same for an open file of which the first `out->size()` bytes are already in `out`.
bool ReadRest(FILE* f, std::vector<uint8_t>* out, size_t limit);
// fopen(path, "rb"), counted: files opened for reading so far in this process (for tests).
FILE* OpenToRead(const std::string& path);
long FilesOpened();
// Pictures ThumbFromEncoded left to libgd to decode and resample so far (for tests).
long GdThumbDecodes();
// JPEG compressors the thumbnails have made so far in this process (for tests).
long JpegEncodersMade();

}  // namespace arlenth
