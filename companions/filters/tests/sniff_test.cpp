// The format sniffing of the HTTP source: pure bytes, no server and no outside program.
#include <gtest/gtest.h>

#include <string>

#include "http.h"

namespace {

// Hands SniffMediaFormat short handmade file heads and expects the format number of each, or 0 for
// plain text.
TEST(HttpSource, SniffsTheFormatNumbers) {
  struct Case {
    // Heads with zero bytes are built with an explicit length, as a bare literal would end at its
    // first zero.
    std::string head;
    int format;
  } cases[] = {{std::string("\x1A\x45\xDF\xA3", 4), 11},
               {"FLV\x01", 3},
               {std::string("RIFF\0\0\0\0AVI ", 12), 5},
               {std::string("\0\0\0\x18"
                            "ftypisom",
                            12),
                9},
               {std::string("\0\0\0\x18"
                            "ftyp3gp4",
                            12),
                7},
               {"hello", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.format, SniffMediaFormat(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()))
        << c.format;
  }
  // Transport stream packets are 188 bytes long, so sync bytes at 0 and 188 mark two packet
  // starts; the third, at 376, stays zero.
  std::string ts(400, '\0');
  ts[0] = ts[188] = 0x47;
  EXPECT_EQ(10, SniffMediaFormat(reinterpret_cast<const unsigned char*>(ts.data()), ts.size()));
}

}  // namespace
