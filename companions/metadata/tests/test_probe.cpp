// A file's analysis opens it once: a video's probe serves the frame grab of its thumbnail, a
// picture's first bytes give its size and EXIF data, the rest is read only for its thumbnail.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "Analyse.h"
#include "Probe.h"
#include "Thumbs.h"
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
    const long before = MediaOpens(), decoded = FramesDecoded();
    ASSERT_TRUE(AnalyseFile(clip, TypeOfPath(clip), id, d, 160, &a));
    EXPECT_EQ(MediaOpens() - before, 1) << "round " << round;
    // The key frame alone, not those after it that the decoder holds back B-frames for.
    EXPECT_EQ(FramesDecoded() - decoded, 1) << "round " << round;
    ASSERT_EQ(a.thumbs.size(), 1u);  // the thumbnail was made from that one opening
    EXPECT_EQ(a.thumbs[0].width, 160);
    EXPECT_EQ(a.thumbs[0].height, 120);
  }
  std::system(("rm -rf '" + d + "'").c_str());
}

namespace {

// Opens of `path` by anyone in this process while `run` runs, as the kernel reports them (closes
// are watched too: the kernel merges an event into an identical one still unread).
int OpensDuring(const std::string& path, const std::function<void()>& run) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(fd);
    return -1;
  }
  run();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
  close(fd);
  return opens;
}

}  // namespace

TEST(ArlenthProbe, PictureIsOpenedOnceForItsRecordThumbnailAndColour) {
  char dir[] = "/tmp/arlenth-picture-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  struct Case {
    const char* name;
    const char* args;
    const char* colour;
  } cases[] = {{"green.jpg", "-f lavfi -i color=c=green:s=640x480 -frames:v 1", "2"},
               {"blue.png", "-f lavfi -i color=c=blue:s=200x100 -frames:v 1", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pic = d + "/" + c.name;
    ASSERT_TRUE(vxl::testing::CopyCachedMedia(c.args, pic));
    struct stat st {};
    ASSERT_EQ(stat(pic.c_str(), &st), 0);
    const FileIdentity id{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
    Analysis a;
    bool ok = false;
    EXPECT_EQ(OpensDuring(pic, [&] { ok = AnalyseFile(pic, TypeOfPath(pic), id, d, 160, &a, true); }), 1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(a.thumbs.size(), 1u);
    std::map<std::string, std::string> cols(a.cols.begin(), a.cols.end());
    EXPECT_EQ(cols["color"], c.colour);
    EXPECT_EQ(cols["analysed"], "1");
    // The same as the thumbnail file tells.
    int colour = -1, composition = -1;
    ASSERT_TRUE(AnalyseFile(a.thumbs[0].file, &colour, &composition));
    EXPECT_EQ(std::to_string(colour), cols["color"]);
    EXPECT_EQ(std::to_string(composition), cols["composition"]);
  }
  std::system(("rm -rf '" + d + "'").c_str());
}
