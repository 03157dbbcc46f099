// Sharing a folder that holds an ffmpeg-made picture, through the scanner and the folder provider.
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ScanFixture.h"

using namespace bt;
namespace fs = std::filesystem;

// Share, scan, rescan and remove a real folder through the scanner and the folder provider.
TEST_F(ScanTest, ShareScanAndRemoveAFolder) {
  fs::path media = dir / "media";
  fs::create_directories(media);
  std::string cmd =
      "ffmpeg -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 -y " + (media / "red.jpg").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::u16string path = U(media.string());
  ASSERT_EQ(f->addShareFolder(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(10));
  ASSERT_TRUE(rec.WaitType(9));
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
    for (const Ev& e : ev)
      if (e.type == 17 && e.text == (media / "red.jpg").string()) return true;
    return false;
  }));
  for (const Ev& e : rec.OfType(17)) {
    if (e.text == (media / "red.jpg").string()) {
      EXPECT_EQ(e.a, MEDIA_TYPE_IMAGE);
    }
  }
  std::vector<Ev> started = rec.OfType(7);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].text, media.string());
  EXPECT_EQ(started[0].c, 1);

  EXPECT_EQ(f->setPlayed((U((media / "red.jpg").string())).c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(19));
  EXPECT_EQ(rec.OfType(19)[0].a, MEDIA_TYPE_IMAGE);

  std::unique_ptr<std::list<char16_t*>> folders(f->getShareFolderList());
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(A(folders->front()), media.string());
  for (char16_t* p : *folders) std::free(p);

  ASSERT_EQ(f->removeShareFolder(path.c_str()), DMS_RET_SUCCESS);
  ASSERT_TRUE(rec.WaitType(11));
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Ev>& ev) {
    for (const Ev& e : ev)
      if (e.type == 18 && e.text == (media / "red.jpg").string()) return true;
    return false;
  }));
  // A folder thread started last still finishes before destroyInstance returns.
  ASSERT_EQ(f->addShareFolder(path.c_str()), DMS_RET_SUCCESS);
}
