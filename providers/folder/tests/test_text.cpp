// Text routines, protocolInfo fields and media kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "folder/Dunmere.h"

// Checks the provider's text helpers and its media classification with literal inputs, with no
// fixture, store or media file. Most cases form tables that one loop walks. The classification is
// covered in steps: extension to media kind, kind and extension to the fourth protocolInfo field,
// decoder configuration bytes to H.264 numbers, and those numbers with the other facts of a file
// to a profile name. Strings that a helper allocates are released by the test that asked for them.
TEST(DunmereText, ReplaceInfoValue) {
  // COLORSCORE shares its first letters with COLORID, and MONTHLY=07 also holds a 7, so matching
  // part of a key or the old value would change the wrong field. The new value may be longer than
  // the old one.
  QLMString* s = ReplaceInfoValue("WIDTH=640,COLORSCORE=0,COLORID=7,MONTHLY=07", "COLORID", "12");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->buffer, "WIDTH=640,COLORSCORE=0,COLORID=12,MONTHLY=07");
  QLMStringFree(s);
  // The last key has no comma after it, so its value runs to the end of the text.
  s = ReplaceInfoValue("A=1,BM=0", "BM", "55");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->buffer, "A=1,BM=55");
  QLMStringFree(s);
  EXPECT_EQ(ReplaceInfoValue("MOODID=3,X=1", "MOODID", "1"), nullptr);  // key at the start
  EXPECT_EQ(ReplaceInfoValue("A=1", "B", "1"), nullptr);
  EXPECT_EQ(ReplaceInfoValue(nullptr, "B", "1"), nullptr);
}

TEST(DunmereText, DatesAndFolders) {
  struct {
    const char* in;
    const char* month;
    const char* folder;
  } cases[] = {{"2013-07-18T09:30:00", "07", "07"},
               {"/music/Jazz/a.mp3", nullptr, "Jazz"},
               {"/music/Jazz/back\\slash.mp3", nullptr, "Jazz"},
               {"/music/back\\slash/a.mp3", nullptr, "back\\slash"},
               {"ab-cd", "b", nullptr},
               {"nothing", nullptr, nullptr}};
  for (const auto& c : cases) {
    char* m = MonthOfDate(c.in);
    char* f = ParentFolderName(c.in);
    EXPECT_EQ(m ? std::string(m) : "(null)", c.month ? c.month : "(null)") << c.in;
    // The folder column counts only for inputs that hold a slash or a backslash; in the other rows
    // it is not compared.
    if (std::string(c.in).find('/') != std::string::npos || std::string(c.in).find('\\') != std::string::npos) {
      EXPECT_EQ(f ? std::string(f) : "(null)", c.folder ? c.folder : "(null)") << c.in;
    }
    // Either result may be null, which free accepts, so no branch is needed.
    free(m);
    free(f);
  }
  char buf[32];
  // The expected hour holds only in UTC: 1374139800 is 09:30 there and another time elsewhere. The
  // setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  LocalDateText(1374139800, buf, sizeof buf);
  EXPECT_STREQ(buf, "2013-07-18T09:30:00");
  char year[10];
  YearText(1374139800, year, sizeof year);
  EXPECT_STREQ(year, "2013");
  char* meta = MetaFilePathOf("/a/b.mp4");
  EXPECT_STREQ(meta, "/a/b.mp4.mta");
  free(meta);
  EXPECT_EQ(MetaFilePathOf(""), nullptr);
  // A writable array, since changing a string literal in place would be undefined.
  char t[] = "aBc-Z";
  EXPECT_STREQ(ToUpperAscii(t), "ABC-Z");
  EXPECT_STREQ(ToLowerAscii(t), "abc-z");
}

TEST(DunmereText, Conversions) {
  // Without a destination the result counts char16_t units with the terminator: 3 + 1 = 4.
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode("abc", nullptr), 4);
  char16_t wide[4];
  // With a destination the result is in bytes, 4 units of 2 bytes each, so it must not be used as
  // an element count.
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode("abc", wide), 8);
  EXPECT_EQ(std::u16string(wide), u"abc");
  char narrow[4];
  // In this direction both calls count bytes, terminator included.
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"abc", nullptr), 4);
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"abc", narrow), 4);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(fqlm_string_UnicodeConvert(nullptr, narrow), -1);
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode(nullptr, nullptr), -1);
  // One UTF-16 unit becomes two UTF-8 bytes plus the terminator, so a buffer sized from the UTF-16
  // length would be too short.
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"\u00e9", nullptr), 3);
}

TEST(DunmereText, PictureProfiles) {
  // Limits are inclusive and hold for each side: 640x480 is small, while 480x640 is medium because
  // its height passes 480. The icon and thumbnail sizes would also fit the small profile, so their
  // own names must win.
  struct {
    const char* mime;
    int w, h;
    const char* field;
  } cases[] = {{"image/jpeg", 640, 480, "DLNA.ORG_PN=JPEG_SM;"},
               {"image/jpeg", 641, 480, "DLNA.ORG_PN=JPEG_MED;"},
               {"image/jpeg", 480, 640, "DLNA.ORG_PN=JPEG_MED;"},
               {"image/jpeg", 4096, 4096, "DLNA.ORG_PN=JPEG_LRG;"},
               {"image/jpeg", 4097, 100, ""},
               {"image/jpeg", 48, 48, "DLNA.ORG_PN=JPEG_SM_ICO;"},
               {"image/jpg", 120, 100, "DLNA.ORG_PN=JPEG_LRG_ICO;"},
               {"image/jpeg", 160, 120, "DLNA.ORG_PN=JPEG_TN;"},
               {"image/png", 1024, 768, "DLNA.ORG_PN=PNG_MED;"},
               {"image/gif", 9000, 9000, "DLNA.ORG_PN=GIF_LRG;"},
               {"image/JPEG", 10, 10, ""},
               {"image/bmp", 10, 10, ""}};
  // A picture without a profile gives an empty string, not null, which EXPECT_STREQ would tell
  // apart.
  for (const auto& c : cases) EXPECT_STREQ(ImageProfileField(c.mime, c.w, c.h), c.field) << c.mime << c.w;
}

TEST(DunmereText, FourthFieldsAndMediaKinds) {
  const std::string tail = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
  // A video's profile comes from what it holds (VideoProfileName), not from its extension.
  for (const char* ext : {"WMV", "3GP", "MPEG", "MP4", "AVI"}) EXPECT_EQ(FourthFieldOf(MEDIA_VIDEO, ext), tail) << ext;
  // The profile comes before the common tail and brings its own semicolon; a kind or extension
  // without one gives the tail alone.
  EXPECT_EQ(FourthFieldOf(MEDIA_AUDIO, "MP3"), "DLNA.ORG_PN=MP3;" + tail);
  EXPECT_EQ(FourthFieldOf(MEDIA_AUDIO, "M4A"), tail);
  EXPECT_EQ(MediaKindOfExtension("MP3"), MEDIA_AUDIO);
  EXPECT_EQ(MediaKindOfExtension("MKV"), MEDIA_VIDEO);
  EXPECT_EQ(MediaKindOfExtension("JPG"), MEDIA_IMAGE);
  EXPECT_EQ(MediaKindOfExtension("JPE"), MEDIA_UNKNOWN);  // not a part of " JPEG,"
  EXPECT_EQ(MediaKindOfExtension("TXT"), MEDIA_TEXT);
  EXPECT_EQ(MediaKindOfExtension("mp3"), MEDIA_UNKNOWN);  // the caller upper-cases
  EXPECT_EQ(MediaKindOfExtension(nullptr), MEDIA_UNKNOWN);
}

namespace {

// The facts keep the pointers, not copies of the text, so the arguments must outlive them; the
// literals passed here do.
VideoFacts Other(const char* ext, const char* container, const char* video, const char* audio, int w, int h, double fps,
                 int channels) {
  VideoFacts f;
  f.upperExtension = ext;
  f.container = container;
  f.vcodec = video;
  f.acodec = audio;
  f.width = w;
  f.height = h;
  f.fps = fps;
  f.channels = channels;
  return f;
}

// Levels are ten times the written number, so 31 is level 3.1. In the constraints, bit 0x40 is
// what makes a Baseline stream count as constrained.
VideoFacts Avc(int profile, int constraints, int level, int w, int h, double fps, const char* audio, int channels,
               long long bitrate) {
  VideoFacts f = Other("MP4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", audio, w, h, fps, channels);
  f.bitrate = bitrate;
  f.avcProfile = profile;
  f.avcConstraints = constraints;
  f.avcLevel = level;
  return f;
}

}  // namespace

// Each profile where the file fits it, and none where nothing fits: the old rule named every MP4
// AVC_MP4_BL_CIF15_AAC_520 and every MPG MPEG_PS_NTSC.
TEST(DunmereText, VideoProfilesFromWhatTheFileHolds) {
  // About 29.97; a plain 30 would be 0.03 away, outside the 0.01 that the rate comparison allows.
  const double ntsc = 30000.0 / 1001;
  // The first fitting rule names the file, so order matters: the Main 720p row would also fit the
  // High profile HD rule, which is tried later. With bitrate 0 both CIF rules fail, and the SD
  // rule, which asks for no bitrate, takes the file.
  const struct {
    VideoFacts facts;
    const char* profile;
  } cases[] = {
      {Avc(66, 0xC0, 12, 352, 288, 15, "aac", 2, 400000), "AVC_MP4_BL_CIF15_AAC_520"},
      {Avc(66, 0xC0, 20, 352, 288, 30, "aac", 2, 900000), "AVC_MP4_BL_CIF30_AAC_940"},
      {Avc(66, 0xC0, 30, 720, 480, ntsc, "aac", 2, 2000000), "AVC_MP4_BL_L3L_SD_AAC"},
      {Avc(77, 0x40, 30, 720, 576, 25, "aac", 6, 4000000), "AVC_MP4_MP_SD_AAC_MULT5"},
      {Avc(77, 0x40, 31, 1280, 720, 25, "aac", 2, 6000000), "AVC_MP4_MP_HD_720p_AAC"},
      {Avc(77, 0x40, 40, 1920, 1080, 25, "aac", 2, 9000000), "AVC_MP4_MP_HD_1080i_AAC"},
      {Avc(100, 0, 31, 1280, 720, 25, "aac", 2, 3000000), "AVC_MP4_HP_HD_AAC"},  // 720p High profile
      {Avc(100, 0, 13, 320, 240, 25, "aac", 2, 300000), nullptr},                // High profile, not HD
      {Avc(66, 0x00, 12, 352, 288, 15, "aac", 2, 400000), nullptr},              // Baseline, not constrained
      {Avc(66, 0xC0, 12, 352, 288, 15, "aac", 2, 0), "AVC_MP4_BL_L3L_SD_AAC"},   // rate unknown: no CIF15
      {Avc(100, 0, 51, 1920, 1080, 25, "aac", 2, 9000000), nullptr},             // level 5.1
      {Avc(77, 0x40, 30, 720, 576, 25, "mp3", 2, 4000000), nullptr},             // no AAC
      {Avc(77, 0x40, 30, 720, 576, 25, nullptr, 0, 4000000), nullptr},           // no audio
      {Avc(-1, 0, -1, 720, 576, 25, "aac", 2, 4000000), nullptr},                // profile unknown
      {Other("MPG", "mpeg", "mpeg2video", "mp2", 720, 480, ntsc, 2), "MPEG_PS_NTSC"},
      {Other("MPEG", "mpeg", "mpeg2video", "ac3", 720, 576, 25, 6), "MPEG_PS_PAL"},
      {Other("MPG", "mpeg", "mpeg1video", "mp2", 352, 288, 25, 2), "MPEG1"},
      {Other("MPG", "mpeg", "mpeg2video", "mp2", 176, 144, 10, 2), nullptr},      // not a TV size
      {Other("MPG", "mpeg", "mpeg2video", "mp2", 720, 576, ntsc, 2), nullptr},    // PAL size, NTSC rate
      {Other("MPG", "mpegts", "mpeg2video", "mp2", 720, 480, ntsc, 2), nullptr},  // not a program stream
      {Other("WMV", "asf", "wmv3", "wmav2", 640, 480, 30, 2), "WMVMED_BASE"},
      {Other("WMV", "asf", "wmv2", "wmav2", 640, 480, 30, 2), nullptr},  // not WMV9
      {Other("AVI", "avi", "mpeg4", "mp3", 640, 480, 25, 2), nullptr},
  };
  for (const auto& c : cases) {
    const char* got = VideoProfileName(&c.facts);
    // EXPECT_STREQ takes two nulls as equal, so rows that expect no profile need no separate
    // check.
    EXPECT_STREQ(got, c.profile) << (c.profile ? c.profile : "(none)") << " " << c.facts.width << "x" << c.facts.height;
  }
}

TEST(DunmereText, AvcDecoderConfiguration) {
  int profile = 0, constraints = 0, level = 0;
  // Version 1, profile 100, constraints 0, level 31; the fifth byte lies beyond the four that are
  // read.
  const unsigned char high[] = {1, 100, 0, 31, 0xFF};
  EXPECT_EQ(ParseAvcConfig(high, sizeof high, &profile, &constraints, &level), 1);
  EXPECT_EQ(profile, 100);
  EXPECT_EQ(level, 31);
  const unsigned char annexB[] = {0, 0, 0, 1, 0x67};  // a start code, not a configuration record
  EXPECT_EQ(ParseAvcConfig(annexB, sizeof annexB, &profile, &constraints, &level), 0);
  // Three bytes end just before the level, so the record is refused before anything is written to
  // the outputs.
  EXPECT_EQ(ParseAvcConfig(high, 3, &profile, &constraints, &level), 0);
  EXPECT_EQ(ParseAvcConfig(nullptr, 0, &profile, &constraints, &level), 0);
}
