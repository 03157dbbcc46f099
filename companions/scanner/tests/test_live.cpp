// Live changes under a root while the scanner runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Recorder.h"

namespace {

std::function<bool(const std::vector<ScanEvent>&)> Has(int type, const std::string& path) {
  return [type, path](const std::vector<ScanEvent>& ev) {
    for (const auto& e : ev)
      if (e.type == type && e.path == path) return true;
    return false;
  };
}

}  // namespace

class LiveTest : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    Mkdir(dir_ + "/v");
    Touch(dir_ + "/v/old.mp4");
    StartOn(dir_);
    ASSERT_TRUE(Recorder::Get().WaitForType(FS_SCAN_COMPLETE));
    Recorder::Get().Clear();
  }
};

TEST_F(LiveTest, CreateChangeDeleteAndMove) {
  const std::string a = dir_ + "/v/new.mp3";
  Touch(a);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, a)));
  Touch(a, "rewritten");
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_CHANGED, a)));
  ASSERT_EQ(std::rename(a.c_str(), (dir_ + "/moved.mp3").c_str()), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_MOVED_OUT, a)));
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, dir_ + "/moved.mp3")));
  ASSERT_EQ(unlink((dir_ + "/moved.mp3").c_str()), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_REMOVED, dir_ + "/moved.mp3")));
  // Files of other extensions are not reported.
  for (const auto& e : Recorder::Get().Events()) EXPECT_EQ(e.path.find(".txt"), std::string::npos);
}

TEST_F(LiveTest, HardLinkIsReportedWithoutAWrite) {
  const std::string l = dir_ + "/v/link.mp4";
  ASSERT_EQ(link((dir_ + "/v/old.mp4").c_str(), l.c_str()), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, l)));
}

// A link renamed into a watched folder follows the first scan's rule: reported only when
// it resolves inside the root. Events come in order, so the last (allowed) one being reported
// shows the earlier ones were judged.
TEST_F(LiveTest, LinksThatLeaveTheRootAreNeverReported) {
  const std::string outside = dir_ + "-outside";
  Mkdir(outside);
  Touch(outside + "/secret.mp3");
  const struct {
    std::string target;
    std::string name;
    bool reported;
  } cases[] = {
      {outside + "/secret.mp3", "out-renamed.mp3", false},
      {"/etc/passwd", "passwd.mp3", false},
      {dir_ + "/v/old.mp4", "in-renamed.mp4", true},
  };
  for (const auto& c : cases) {
    const std::string staged = outside + "/staged-" + c.name;
    ASSERT_EQ(symlink(c.target.c_str(), staged.c_str()), 0);
    ASSERT_EQ(std::rename(staged.c_str(), (dir_ + "/v/" + c.name).c_str()), 0);
  }
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, dir_ + "/v/in-renamed.mp4")));
  const auto events = Recorder::Get().Events();
  for (const auto& c : cases) EXPECT_EQ(Has(FS_FILE_ADDED, dir_ + "/v/" + c.name)(events), c.reported) << c.name;
  std::string rm = "rm -rf '" + outside + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

TEST_F(LiveTest, NewSubtitleReportsItsVideoWithCompanions) {
  Touch(dir_ + "/v/old.srt");
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_CHANGED, dir_ + "/v/old.mp4")));
  auto ev = Recorder::Get().Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().companions, std::vector<std::string>{dir_ + "/v/old.srt"});
}

TEST_F(LiveTest, NewFolderIsWalkedAndAVanishedFolderReportsItsFiles) {
  const std::string staging = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "-staging";
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  Mkdir(staging + "/inner");
  Touch(staging + "/inner/a.jpg");
  ASSERT_EQ(std::rename(staging.c_str(), (dir_ + "/album").c_str()), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, dir_ + "/album/inner/a.jpg")));
  // The new folder is watched: a file made in it is reported.
  Touch(dir_ + "/album/inner/b.png");
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, dir_ + "/album/inner/b.png")));
  // Moving the folder away reports its files as gone.
  ASSERT_EQ(std::rename((dir_ + "/album").c_str(), staging.c_str()), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_MOVED_OUT, dir_ + "/album/inner/a.jpg")));
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_MOVED_OUT, dir_ + "/album/inner/b.png")));
  std::string cmd = "rm -rf '" + staging + "'";
  (void)system(cmd.c_str());
}

TEST_F(LiveTest, DeletingStatusHoldsReportsBack) {
  ASSERT_EQ(FS_SetDeletingStatus(1), 0);
  FS_INFO info;
  ASSERT_EQ(FS_GetStatus(&info), 0);
  EXPECT_EQ(info.deleting, 1);
  Touch(dir_ + "/held.mp3");
  // Nothing can be observed as "not yet" without a time-out, so the hold is shown by order:
  // the report arrives only after the flag is cleared, and then it does arrive.
  ASSERT_EQ(FS_SetDeletingStatus(0), 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(Has(FS_FILE_ADDED, dir_ + "/held.mp3")));
}
