// Thumbnail generation through Fennick/Torvish and the rows of the "Thumbnails" table.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cressly/Cressly.h"
#include "ganthorp/KeyFrameCore.h"
#include "pindrel/PathFacts.h"
#include "thumbnail/Fennick.h"
#include "thumbnail/Torvish.h"

namespace cressly {

namespace {

// Makes a large and a small JPEG of a media file and stores a row for each. Generate asks for the
// source size, then either has makeImageMagickThumbs write both files or fits two boxes and makes
// each picture itself. It returns two heap records describing the files, which Import reads to
// insert rows and Release frees, so Release must come last.
constexpr const char* kInsert =
    "INSERT INTO Thumbnails(content_id , width, height, resolution, fileSize, filePath) values (?1,?2,?3,?4,?5,?6)";

// Uses malloc because Release frees these strings with free; the extra byte carries the
// terminator. Null means out of memory, which NewInfo checks.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Shrinks one side of the box and leaves the other: 1920x1080 in 640x480 gives a height of
// 1080/1920 x 640 = 360. The caller must rule out h == 0.
void FitOne(int w, int h, double ratio, int boxW, int boxH, Box& b) {
  const double r = static_cast<double>(w) / h;
  if (r == ratio) return;
  if (r > ratio) {
    b.height = (w == boxW) ? h : static_cast<int>(static_cast<double>(h) / w * boxW);
  } else {
    b.width = (h == boxH) ? w : static_cast<int>(static_cast<double>(w) / h * boxH);
  }
  // Truncation can reach zero: 10000x10 in the 160 box gives a height of 0.16, cut to 0 and raised
  // to 1.
  if (b.width < 1) b.width = 1;
  if (b.height < 1) b.height = 1;
}

std::u16string Wide(const char* s) {
  // Only the size query of path kind 1 takes UTF-16; ASCII and BMP text is enough for it.
  std::u16string out;
  // Unsigned bytes are needed for the lead-byte comparisons below; a signed char above 0x7F would
  // be negative.
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    char32_t c = *p++;
    // Three bytes make one unit: E2 82 AC becomes 0x20AC. Testing p[0] and p[1] first keeps a
    // cut-off sequence from stepping past the terminator.
    if (c >= 0xE0 && p[0] && p[1]) {
      c = ((c & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c >= 0xC0 && p[0]) {
      c = ((c & 0x1F) << 6) | (p[0] & 0x3F);
      p += 1;
    }
    out += static_cast<char16_t>(c);
  }
  return out;
}

ThumbnailInfo* NewInfo(const std::string& path, const Box& b) {
  auto* t = static_cast<ThumbnailInfo*>(std::calloc(1, sizeof(ThumbnailInfo)));
  if (!t) return nullptr;
  t->width = b.width;
  t->height = b.height;
  t->filePath = Dup(path);
  // Reads the size from the file on disk, so the thumbnail must already be written; an unknown
  // size is stored as an empty string.
  t->fileSize = Dup(pindrel::PathFacts(path).SizeText().value_or(""));
  t->resolution = Dup(std::to_string(b.width) + "x" + std::to_string(b.height));
  // A record is complete or not returned at all; free ignores whichever pointers are null.
  if (!t->filePath || !t->fileSize || !t->resolution) {
    std::free(t->filePath);
    std::free(t->fileSize);
    std::free(t->resolution);
    std::free(t);
    return nullptr;
  }
  return t;
}

int BindText(sqlite3_stmt* st, int i, const char* s) {
  // SQLITE_STATIC means SQLite keeps the pointer without copying, so the text must outlive the
  // statement. A null string stays unbound and is stored as NULL.
  return s ? sqlite3_bind_text(st, i, s, static_cast<int>(std::strlen(s)), SQLITE_STATIC) : SQLITE_OK;
}

// One row; 0 or 15.
int InsertRow(sqlite3* db, const char* contentId, const ThumbnailInfo& t) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, static_cast<int>(std::strlen(kInsert)), &st, &tail) != SQLITE_OK) {
    std::printf("@#@# (IMAGE THUMBNAIL) sqlite3_prepare(): Error: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return 15;
  }
  if (contentId) BindText(st, 1, contentId);
  // An unknown size of -1 is left unbound, so the column gets NULL instead of -1.
  if (t.width != -1) sqlite3_bind_int(st, 2, t.width);
  if (t.height != -1) sqlite3_bind_int(st, 3, t.height);
  BindText(st, 4, t.resolution);
  BindText(st, 5, t.fileSize);
  BindText(st, 6, t.filePath);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    std::printf("@#@# (IMAGE THUMBNAIL) sqlite3_step(): Error: %s\n", sqlite3_errmsg(db));
    return 15;
  }
  return 0;
}

}  // namespace

void Fit(int w, int h, Box& large, Box& small) {
  // Also guards the divisions in FitOne; without a usable size both boxes keep the values they
  // came with.
  if (w <= 0 || h <= 0) return;
  FitOne(w, h, 4.0 / 3.0, 640, 480, large);
  FitOne(w, h, 1.0, 160, 160, small);
}

ThumbnailInfo** Generate(int pathKind, const char* source, const char* outputDir, const char* baseName) {
  if (!source || !outputDir || !*outputDir || !baseName) return nullptr;
  struct stat st {};
  if (::stat(outputDir, &st) != 0) ::mkdir(outputDir, 0755);
  const std::string dir = outputDir;
  const std::string sep = dir.find('\\') != std::string::npos ? "\\" : "/";
  const std::string largePath = dir + sep + baseName + "_thumb1.jpg";
  const std::string smallPath = dir + sep + baseName + "_thumb2.jpg";
  Box large{640, 480}, small{160, 160};
  FennickImageInfo info{};
  if (pathKind == 0) {
    info = get_size(source);
  } else if (pathKind == 1) {
    info = get_sizeW(Wide(source).c_str());
  } else {
    return nullptr;  // no size query for other kinds
  }
  int w = info.width, h = info.height;
  bool madeByWrapper = false;
  if (info.status == kFennickTorvish) {
    makeImageMagickThumbs(source, w, h, largePath.c_str(), large.width, large.height, smallPath.c_str(), small.width,
                          small.height);
    madeByWrapper = true;
  } else if (info.status != kFennickOwn) {
    return nullptr;
  }
  if (!madeByWrapper) {
    // A video's display matrix turns its pictures as the key frames are turned: the boxes fit
    // the upright picture, which is decoded into the boxes' turned sides and then turned.
    const int turns = ganthorp::DisplayQuarterTurns(source);
    // With a quarter turn, 320x180 is fitted as 180x320, giving boxes of 270x480 and 90x160.
    if (turns % 2 == 1) std::swap(w, h);
    Fit(w, h, large, small);
    auto make = [&](const std::string& path, const Box& box) {
      const bool swap = turns % 2 == 1;
      // The large box from that example is decoded as 480x270 and then turned to 270x480. Only the
      // low byte of the result is compared with 2, and the turn runs only after that succeeds.
      return (gen_thumbnailW(source, path.c_str(), swap ? box.height : box.width, swap ? box.width : box.height) &
              0xFF) == 2 &&
             ganthorp::TurnJpegFile(path.c_str(), turns);
    };
    if (!make(largePath, large)) {
      std::printf("@#@#@# Generating Thumbnail Failed~~!!\n");
      std::remove(largePath.c_str());
      return nullptr;
    }
    if (!make(smallPath, small)) {
      std::printf("@#@#@# Generating Thumbnail Failed~~!!\n");
      // The large picture was already finished, but it goes too, so a failure here leaves neither
      // thumbnail behind.
      std::remove(largePath.c_str());
      std::remove(smallPath.c_str());
      return nullptr;
    }
  }
  auto** out = static_cast<ThumbnailInfo**>(std::calloc(2, sizeof(ThumbnailInfo*)));
  if (!out) return nullptr;
  out[0] = NewInfo(largePath, large);
  out[1] = NewInfo(smallPath, small);
  if (!out[0] || !out[1]) {
    // Release skips null entries, so it can clean up a half-filled pair. The JPEG files stay on
    // disk.
    Release(out);
    return nullptr;
  }
  return out;
}

int Import(const char* contentId, ThumbnailInfo** info, sqlite3* db) {
  if (!info || !info[0]) return 11;
  if (!db) return 15;
  // A failing row is reported, but never rolled back here: the transaction is the caller's.
  int result = InsertRow(db, contentId, *info[0]);
  if (info[1]) {
    // The second row is tried even if the first failed, and a failure in either one reaches the
    // caller.
    const int second = InsertRow(db, contentId, *info[1]);
    if (second != 0) result = second;
  }
  return result;
}

int Release(ThumbnailInfo** info) {
  if (!info) return 0;
  // Always reads two slots, so the array must have the shape Generate allocates.
  for (int i = 0; i < 2; ++i) {
    if (ThumbnailInfo* t = info[i]) {
      std::free(t->filePath);
      std::free(t->fileSize);
      std::free(t->resolution);
      std::free(t);
    }
  }
  std::free(info);
  return 0;
}

}  // namespace cressly
