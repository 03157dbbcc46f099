// Request URIs: decoding with the injection and traversal checks, resource paths, composite URLs.
#include <gtest/gtest.h>

#include "dmstransfer/RequestUri.h"

using namespace dmstransfer;

TEST(RequestUri, DecodesOrRefuses) {
  // UTF-8 is checked on the bytes the escapes produce: %c0%ae would be 0x2E in two bytes,
  // %ed%a0%80 is U+D800 and %f4%90%80%80 is U+110000. A cut or non-hex escape refuses the whole
  // URI instead of being copied through literally.
  const struct {
    const char* raw;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"/FileProvider/12.mp3", true, "/FileProvider/12.mp3"},
      {"/FileProvider/a%20b+c", true, "/FileProvider/a b c"},
      {"/FileProvider/%E2%82%AC", true, "/FileProvider/\xE2\x82\xAC"},
      {"/FileProvider/%2e%2e", true, "/FileProvider/.."},   // decodes; the resource path refuses it
      {"/FileProvider/..%2f..%2fetc%2fpasswd", false, ""},  // encoded '/'
      {"/FileProvider/..%5c..", false, ""},                 // encoded '\'
      {"/FileProvider/a%00b", false, ""},                   // NUL
      {"/FileProvider/a%0d%0aX-Injected:%201", false, ""},  // CR LF
      {"/FileProvider/a%09", false, ""},
      {"/FileProvider/%c0%ae%c0%ae", false, ""},  // overlong '.'
      {"/FileProvider/%e0%80%af", false, ""},     // overlong '/'
      {"/FileProvider/%ed%a0%80", false, ""},     // surrogate
      {"/FileProvider/%f4%90%80%80", false, ""},  // past U+10FFFF
      {"/FileProvider/%ff", false, ""},
      {"/FileProvider/%4", false, ""},
      {"/FileProvider/%zz", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    // Only Ok against not Ok is compared, so the particular refusal reason is not pinned here.
    EXPECT_EQ(DecodeRequestUri(c.raw, &out) == UriCheck::Ok, c.ok) << c.raw;
    // The decoded text in a refused row is a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.raw;
    }
  }
}

// The one grammar of resource URLs (the GET and POST look-ups read it).
TEST(RequestUri, SplitsResourcePaths) {
  // Album art is numbered one above the resource in its name, so 12.ALBUM gives 13. For
  // 2147483647.ALBUM that sum would pass the largest 32-bit row id, so the id is -1 while albumArt
  // stays true.
  struct Case {
    const char* uri;
    const char* provider;  // null: refused
    const char* name;
    // A value of -1 in an accepted row means the name gives no usable row id; the split itself
    // still succeeds, as for "abc".
    int64_t resId;
    bool albumArt;
  } cases[] = {
      {"/FileProvider/12.mp3", "FileProvider", "12.mp3", 12, false},
      {"/FileProvider/12.ALBUM", "FileProvider", "12.ALBUM", 13, true},
      {"/FileProvider/12.ALBUM.jpg", "FileProvider", "12.ALBUM.jpg", 13, true},
      {"http://10.0.0.1:52237/importProvider/7.jpeg", "importProvider", "7.jpeg", 7, false},
      {"http://nas/FileProvider/7.mp3", "FileProvider", "7.mp3", 7, false},  // host without a port
      {"http://[fe80::1]:9000/FileProvider/7.mp3", "FileProvider", "7.mp3", 7, false},
      {"/FileProvider/abc", "FileProvider", "abc", -1, false},
      {"/FileProvider/2147483647.mp3", "FileProvider", "2147483647.mp3", 2147483647, false},
      {"/FileProvider/2147483648.mp3", "FileProvider", "2147483648.mp3", -1, false},  // past a row id
      {"/FileProvider/2147483647.ALBUM", "FileProvider", "2147483647.ALBUM", -1, true},
      {"/FileProvider/99999999999999999999.mp3", "FileProvider", "99999999999999999999.mp3", -1, false},
      {"", nullptr, nullptr, -1, false},
      {"/", nullptr, nullptr, -1, false},
      {"FileProvider/1", nullptr, nullptr, -1, false},
      {"/FileProvider", nullptr, nullptr, -1, false},
      {"/FileProvider/", nullptr, nullptr, -1, false},
      {"/FileProvider/1/2", nullptr, nullptr, -1, false},
      {"/FileProvider/..", nullptr, nullptr, -1, false},
      {"/../1", nullptr, nullptr, -1, false},
      {"//1", nullptr, nullptr, -1, false},
      {"http://host", nullptr, nullptr, -1, false},
      {"http://host:80", nullptr, nullptr, -1, false},
  };
  for (const Case& c : cases) {
    ResourceName n;
    const bool ok = SplitResourcePath(c.uri, &n);
    // A null provider doubles as the expected refusal, so no separate flag is needed in the table.
    ASSERT_EQ(ok, c.provider != nullptr) << c.uri;
    // Refused rows hold null for provider and name, so they must not reach the string comparisons
    // below.
    if (!ok) continue;
    EXPECT_EQ(n.provider, c.provider) << c.uri;
    EXPECT_EQ(n.name, c.name) << c.uri;
    EXPECT_EQ(n.resId, c.resId) << c.uri;
    EXPECT_EQ(n.albumArt, c.albumArt) << c.uri;
  }
}

TEST(RequestUri, ReadsCompositeUrls) {
  MarkedUrl m;
  // An ordinary resource path has none of the $ markers and is not a composite URL.
  EXPECT_FALSE(ParseMarkedUrl("/FileProvider/12.mp4", &m));
  // The leading X segment is passed over. The MIME type after I$ contains a slash itself, so it
  // spans two segments, and the unmarked segment after it, 57, is the resource id.
  ASSERT_TRUE(ParseMarkedUrl("/X/P$AVC_MP4_MP_SD_AAC_MULT5/I$video/mp4/57/M$0:01:30/S$clip.smi", &m));
  EXPECT_EQ(m.profile, "AVC_MP4_MP_SD_AAC_MULT5");
  EXPECT_EQ(m.mimeType, "video/mp4");
  // The id is kept as text here, unlike the numeric resId that SplitResourcePath gives.
  EXPECT_EQ(m.resId, "57");
  EXPECT_EQ(m.duration, "0:01:30");
  EXPECT_EQ(m.subtitle, "clip.smi");
  // Nothing in this URL supplies an object, so the field stays empty.
  EXPECT_TRUE(m.object.empty());
  // The text is 16 characters long. Cuts 0 to 15 give true prefixes, and 16 to 19 give the whole
  // text, since substr clamps its count.
  for (size_t cut = 0; cut < 20; ++cut) {
    const std::string t = std::string("/P$a/I$b/c/d/M$e").substr(0, cut);
    ParseMarkedUrl(t, &m);  // any prefix is read without running past its end
  }
}

// A tab is the one control character accepted here. A lone line feed is refused just like CR LF,
// since either could start a new header line.
TEST(RequestUri, HeaderValuesCarryNoControlCharacters) {
  EXPECT_TRUE(IsSafeHeaderValue("video/mp4"));
  EXPECT_TRUE(IsSafeHeaderValue("a\tb"));
  EXPECT_FALSE(IsSafeHeaderValue("video/mp4\r\nSet-Cookie: x"));
  // The length is given so that the NUL and the "b" after it are part of the value being checked.
  EXPECT_FALSE(IsSafeHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(IsSafeHeaderValue("a\nb"));
}
