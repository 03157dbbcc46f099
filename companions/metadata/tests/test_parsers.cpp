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
