// Text routines, protocolInfo fields and media kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "folder/Dunmere.h"

TEST(DunmereText, ReplaceInfoValue) {
  QLMString* s = ReplaceInfoValue("WIDTH=640,COLORSCORE=0,COLORID=7,MONTHLY=07", "COLORID", "12");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->buffer, "WIDTH=640,COLORSCORE=0,COLORID=12,MONTHLY=07");
  QLMStringFree(s);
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
               {"C:\\a.jpg", nullptr, ":"},
               {"ab-cd", "b", nullptr},
               {"nothing", nullptr, nullptr}};
  for (const auto& c : cases) {
    char* m = MonthOfDate(c.in);
    char* f = ParentFolderName(c.in);
    EXPECT_EQ(m ? std::string(m) : "(null)", c.month ? c.month : "(null)") << c.in;
    if (std::string(c.in).find('/') != std::string::npos || std::string(c.in).find('\\') != std::string::npos) {
      EXPECT_EQ(f ? std::string(f) : "(null)", c.folder ? c.folder : "(null)") << c.in;
    }
    free(m);
    free(f);
  }
  char buf[32];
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
  char t[] = "aBc-Z";
  EXPECT_STREQ(ToUpperAscii(t), "ABC-Z");
  EXPECT_STREQ(ToLowerAscii(t), "abc-z");
}

TEST(DunmereText, Conversions) {
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode("abc", nullptr), 4);
  char16_t wide[4];
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode("abc", wide), 8);
  EXPECT_EQ(std::u16string(wide), u"abc");
  char narrow[4];
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"abc", nullptr), 4);
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"abc", narrow), 4);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(fqlm_string_UnicodeConvert(nullptr, narrow), -1);
  EXPECT_EQ(fqlm_string_UTF8_to_Unicode(nullptr, nullptr), -1);
  EXPECT_EQ(fqlm_string_UnicodeConvert(u"\u00e9", nullptr), 3);
}

TEST(DunmereText, PictureProfiles) {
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
  for (const auto& c : cases) EXPECT_STREQ(ImageProfileField(c.mime, c.w, c.h), c.field) << c.mime << c.w;
}

TEST(DunmereText, FourthFieldsAndMediaKinds) {
  const std::string tail = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
  EXPECT_EQ(FourthFieldOf(MEDIA_VIDEO, "WMV"), "DLNA.ORG_PN=WMVMED_BASE;" + tail);
  EXPECT_EQ(FourthFieldOf(MEDIA_VIDEO, "3GP"), "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;" + tail);
  EXPECT_EQ(FourthFieldOf(MEDIA_VIDEO, "MPEG"), "DLNA.ORG_PN=MPEG_PS_NTSC;" + tail);
  EXPECT_EQ(FourthFieldOf(MEDIA_VIDEO, "AVI"), tail);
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
