#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "MediaTypes.h"
#include "Parsers.h"
#include "metadata/Arlenth.h"

using namespace arlenth;

TEST(ArlenthParsers, ConfigKeepsKnownKeys) {
  auto c = ParseConfig("# comment\n database = /x/db.sqlite \r\nthumbnail_size=96\nnoequals\nother=1\nanalysis=0");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c["database"], "/x/db.sqlite");
  EXPECT_EQ(c["thumbnail_size"], "96");
  EXPECT_EQ(c["analysis"], "0");
}

// Minimal headers of each format with a size of 300 x 200.
std::vector<std::vector<uint8_t>> Headers() {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00,  // APP0, 2 bytes of data
                               0xFF, 0xC4, 0x00, 0x02,                          // DHT without a size
                               0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0xC8, 0x01, 0x2C, 0x03,
                               1,    0x22, 0,    2,    0x11, 1,    3,    0x11, 1};
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
                              'I',  'H', 'D', 'R', 0,    0,    1,    0x2C, 0, 0, 0, 0xC8};
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0x2C, 0x01, 0xC8, 0x00};
  std::vector<uint8_t> bmp(26, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[18] = 0x2C;
  bmp[19] = 0x01;
  bmp[22] = 0x38;  // -200: a top-down bitmap
  bmp[23] = 0xFF;
  bmp[24] = 0xFF;
  bmp[25] = 0xFF;
  return {jpeg, png, gif, bmp};
}

TEST(ArlenthParsers, ImageSizeOfEachFormatAndEveryCut) {
  for (const auto& h : Headers()) {
    int w = 0, ht = 0;
    ASSERT_TRUE(ImageSize(h.data(), h.size(), &w, &ht)) << int(h[0]);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(ht, 200);
    // Every shorter prefix is refused, never read past.
    for (size_t n = 0; n < h.size(); ++n) {
      std::vector<uint8_t> cut(h.begin(), h.begin() + n);
      EXPECT_FALSE(ImageSize(cut.data(), cut.size(), &w, &ht)) << int(h[0]) << " cut at " << n;
    }
  }
}

TEST(ArlenthParsers, MediaTypeListsAndKinds) {
  SupportedMediaTypes* t = GetSupportedMediaTypes();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 4);
  EXPECT_NE(std::string(t->lists[0]).find(" MP3,"), std::string::npos);
  EXPECT_NE(std::string(t->lists[1]).find(" MKV,"), std::string::npos);
  EXPECT_NE(std::string(t->lists[2]).find(" JPEG,"), std::string::npos);
  EXPECT_NE(std::string(t->lists[3]).find(" TXT,"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    std::string l = t->lists[i];
    EXPECT_EQ(l.front(), ' ');
    EXPECT_EQ(l.back(), ',');
  }
  free(t);
  EXPECT_EQ(TypeOfPath("/a/b.Mp3").kind, Kind::Audio);
  EXPECT_EQ(TypeOfPath("/a.jpg/b").kind, Kind::Unknown);
  EXPECT_STREQ(TypeOfPath("/x/y.MKV").mime, "video/x-matroska");
}

// Layer III frame sizes as FFmpeg computes them (padding included), and every other header refused.
TEST(ArlenthParsers, Layer3FrameSizes) {
  struct Case {
    uint32_t header;
    int size;
  } cases[] = {
      {0xFFFB9064, 417},   // MPEG-1, 128 kbit/s, 44.1 kHz
      {0xFFFB9264, 418},   // the same, padded
      {0xFFFBE2C4, 1045},  // MPEG-1, 320 kbit/s, 44.1 kHz, mono, padded: 1044 + 1
      {0xFFFBE4C4, 960},   // the same at 48 kHz, not padded
      {0xFFF340C4, 104},   // MPEG-2, 32 kbit/s, 22.05 kHz
      {0xFFE32844, 144},   // MPEG-2.5, 16 kbit/s, 8 kHz
      {0xFFFB0064, 0},     // free format
      {0xFFFBF064, 0},     // bit rate index 15
      {0xFFFB9C64, 0},     // sample rate index 3
      {0xFFFD9064, 0},     // Layer II
      {0xFFEB9064, 0},     // reserved version
      {0x7FFB9064, 0},     // no sync
  };
  for (const Case& c : cases) EXPECT_EQ(Layer3FrameSize(c.header), c.size) << std::hex << c.header;
}

// A run of seven frames is found past an ID3v2 tag and zero bytes, and only where all seven are
// whole: each input cut shorter is refused, read within its bounds (the sanitizers check).
TEST(ArlenthParsers, MpegAudioRunAtEverySplit) {
  std::vector<uint8_t> file = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
  for (int i = 0; i < 8; ++i) {
    const uint8_t frame[4] = {0xFF, 0xF3, 0x40, i == 3 ? uint8_t(0xC4) : uint8_t(0x44)};  // 104 bytes; one mono
    file.insert(file.end(), frame, frame + 4);
    file.insert(file.end(), 100, uint8_t(0x55));
  }
  const size_t sevenEnd = 18 + 7 * 104;
  for (size_t n = 0; n <= file.size(); ++n) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    uint32_t first = 0;
    bool alike = true;
    const bool run = MpegAudioRun(cut.data(), cut.size(), 7, &first, &alike);
    EXPECT_EQ(run, n >= sevenEnd + 4) << n;  // the probe's buffer ends 4 bytes before its size
    if (run) {
      EXPECT_EQ(first, 0xFFF34044u);
      EXPECT_FALSE(alike);  // the fourth frame is mono
    }
  }
  EXPECT_EQ(Id3TagLength(file.data(), 9), 0u);
  EXPECT_EQ(Id3TagLength(file.data(), file.size()), 16u);
}

TEST(ArlenthParsers, MediaFileTypes) {
  auto box = [](const char* brand, uint8_t size) {
    std::vector<uint8_t> b = {0, 0, 0, size, 'f', 't', 'y', 'p'};
    b.insert(b.end(), brand, brand + 4);
    b.insert(b.end(), 4, 0);
    return b;
  };
  EXPECT_TRUE(IsMediaFileType(box("isom", 32).data(), 16));
  EXPECT_TRUE(IsMediaFileType(box("qt  ", 20).data(), 16));
  EXPECT_TRUE(IsMediaFileType(box("M4A ", 28).data(), 16));
  EXPECT_FALSE(IsMediaFileType(box("heic", 24).data(), 16));  // a still picture
  EXPECT_FALSE(IsMediaFileType(box("jp2 ", 20).data(), 16));
  EXPECT_FALSE(IsMediaFileType(box("isom", 8).data(), 16));  // a box too small for a brand
  EXPECT_FALSE(IsMediaFileType(box("isom", 32).data(), 15));
}
