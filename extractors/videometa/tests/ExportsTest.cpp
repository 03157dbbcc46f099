// The exports' result codes around initialize and terminate: no media, no outside program.
#include <gtest/gtest.h>

#include "pindrel/Pindrel.h"

namespace {

TEST(Exports, ResultCodes) {
  VideoMetaTerminate();
  EXPECT_EQ(VideoMetaTerminate(), 2);
  EXPECT_EQ(VideoMetaRelease(nullptr), 0);
  EXPECT_EQ(SetVideoCaptionInfo(nullptr), 2);
  EXPECT_EQ(VideoMetaInitialize(), 0);
  EXPECT_EQ(VideoMetaInitialize(), 2);
  EXPECT_EQ(VideoMetaRelease(nullptr), 1);
  EXPECT_EQ(SetVideoCaptionInfo(nullptr), 11);
  EXPECT_EQ(VideoMetaTerminate(), 0);
}

}  // namespace
