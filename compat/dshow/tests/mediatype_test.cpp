/*
 * Checks that a format block is long enough for the structure its type announces, and that copies
 * of a media type share no memory. WaveType sets the declared extra size and the real block length
 * independently, so the two can be made to disagree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dshow/streams.h"

namespace {

// The copy stops at the shorter of block and header, so a 17-byte block receives a cut-off header
// without being overrun.
CMediaType WaveType(WORD extra, ULONG blockBytes) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_RAW_AAC1;
  wfx.cbSize = extra;
  BYTE* block = mt.AllocFormatBuffer(blockBytes);
  std::memcpy(block, &wfx, blockBytes < sizeof wfx ? blockBytes : sizeof wfx);
  return mt;
}

TEST(FormatBlock, IsCheckedAgainstItsDeclaredSize) {
  // A block is valid when 18 + extra fits in its bytes: 2 needs 20 and passes, 3 needs 21 and
  // fails. 0xFFFF needs 65553, which would wrap to 17 in 16 bits and wrongly fit into 18.
  struct Case {
    WORD extra;
    ULONG bytes;
    bool valid;
  } cases[] = {{0, 18, true}, {2, 20, true}, {3, 20, false}, {0, 17, false}, {0xFFFF, 18, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, IsFormatBlockValid(WaveType(c.extra, c.bytes))) << c.extra << " " << c.bytes;
  }

  CMediaType video(&MEDIATYPE_Video);
  video.SetFormatType(&FORMAT_MPEG2Video);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(video.AllocFormatBuffer(kMpeg2VideoInfoFixed + 10));
  info->cbSequenceHeader = 10;
  EXPECT_TRUE(IsFormatBlockValid(video));
  info->cbSequenceHeader = 11;
  EXPECT_FALSE(IsFormatBlockValid(video));
  // Reallocation may move the block, so info must not be used from here on.
  video.ReallocFormatBuffer(100);
  EXPECT_FALSE(IsFormatBlockValid(video));  // shorter than the fixed part

  CMediaType vih(&MEDIATYPE_Video);
  vih.SetFormatType(&FORMAT_VideoInfo);
  vih.AllocFormatBuffer(sizeof(VIDEOINFOHEADER) - 1);
  EXPECT_FALSE(IsFormatBlockValid(vih));
  // A block that claims bytes it does not have.
  AM_MEDIA_TYPE bad{};
  bad.formattype = FORMAT_VideoInfo;
  bad.cbFormat = sizeof(VIDEOINFOHEADER);
  EXPECT_FALSE(IsFormatBlockValid(bad));
}

TEST(MediaType, CopiesOwnTheirFormatBlock) {
  CMediaType a = WaveType(2, 20);
  a.Format()[18] = 0x12;
  CMediaType b(a);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.Format(), b.Format());
  // Index 18 is the first byte after the header. Changing it in b must leave a as it was, and
  // equality has to compare contents, since the pointers differ anyway.
  b.Format()[18] = 0x13;
  EXPECT_FALSE(a == b);
  AM_MEDIA_TYPE* c = CreateMediaType(&a);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, std::memcmp(c->pbFormat, a.Format(), 20));
  DeleteMediaType(c);
  DeleteMediaType(nullptr);

  CMediaType partial(&MEDIATYPE_Audio);
  // Fields left unset in the partial type match anything; once the subtype is set it has to agree.
  EXPECT_TRUE(a.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_PCM);
  EXPECT_FALSE(a.MatchesPartial(&partial));
}

}  // namespace
