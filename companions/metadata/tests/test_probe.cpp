// A video's analysis opens the file once: its probe serves the frame grab of the thumbnail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Analyse.h"
#include "Probe.h"
#include "vxl/testing/media.h"

using namespace arlenth;

TEST(ArlenthProbe, VideoIsOpenedOnceForItsRecordAndThumbnail) {
  char dir[] = "/tmp/arlenth-probe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, clip = d + "/clip.mp4";
  ASSERT_TRUE(vxl::testing::CopyCachedMedia(
      "-f lavfi -i testsrc=size=320x240:rate=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
      "-shortest",
      clip));
  struct stat st {};
  ASSERT_EQ(stat(clip.c_str(), &st), 0);
  const FileIdentity id{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
  for (int round = 0; round < 2; ++round) {  // the second: nothing kept from the first misleads it
    Analysis a;
    const long before = MediaOpens();
    ASSERT_TRUE(AnalyseFile(clip, TypeOfPath(clip), id, d, 160, &a));
    EXPECT_EQ(MediaOpens() - before, 1) << "round " << round;
    ASSERT_EQ(a.thumbs.size(), 1u);  // the thumbnail was made from that one opening
    EXPECT_EQ(a.thumbs[0].width, 160);
    EXPECT_EQ(a.thumbs[0].height, 120);
  }
  std::system(("rm -rf '" + d + "'").c_str());
}
