/*
 * Drives the upload observer through the presenter's own event call and checks the resulting
 * paths, then tests the file name rules directly. The fixture gives each of its tests a presenter
 * with a database in a fresh temporary folder. The name tests and the singleton test need no
 * presenter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backup/Tarnwell.h"

class TarnwellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char tmpl[] = "/tmp/tarnwell-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The path is set before GetInstance, so that the presenter starts with the temporary
    // database.
    Veltroy::SetDatabasePath((dir_ + "/presenter.db").c_str());
    v_ = Veltroy::GetInstance();
  }
  void TearDown() override {
    Veltroy::DestroyInstance();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  // The property list of an upload as the content directory builds it.
  std::string PathFor(const char* title, const char* cls, const char* mime) {
    Property head(v_->objectPropertyClassId, "0", -1, nullptr, 0);
    if (title) new Property(v_->titlePropertyId, title, -1, &head, 0);
    new Property(v_->classPropertyId, cls, -1, &head, 0);
    if (mime) new Property(v_->mimeTypePropertyId, mime, -1, &head, 0);
    // Stays null when no observer writes a path, and PathFor then returns an empty string.
    char* out = nullptr;
    EXPECT_EQ(v_->PublishWritePathEvent("10.0.0.2", 1000, "1234", &head, &out), 0);
    std::string s = out ? out : "";
    free(out);
    return s;
  }
  std::string dir_;
  Veltroy* v_ = nullptr;
};

TEST_F(TarnwellTest, UploadsLandInTheFolderOfTheirMedia) {
  Tarnwell* t = Tarnwell::GetInstance();
  // Here 0 means an observer is registered; after freeThis the same call gives 2.
  EXPECT_EQ(v_->GetWritePathEventRegistered(), 0);
  t->SetImagePath("/up/img/");
  t->SetAudioPath("/up/aud");
  t->SetVideoPath("/up/vid");
  EXPECT_EQ(PathFor("Beach", "object.item.imageItem.photo", "image/jpeg"), "/up/img/Beach.jpg");
  EXPECT_EQ(PathFor("song.MP3", "object.item.audioItem.musicTrack", "audio/mpeg"), "/up/aud/song.MP3");
  // The first dot and the slashes turn into underscores, while later dots stay, so the result has
  // no separator that could leave the folder.
  EXPECT_EQ(PathFor("../../etc/passwd", "object.item.videoItem", "video/mp4"), "/up/vid/_._.._etc_passwd.mp4");
  // No title gives "upload", and no MIME type gives no extension.
  EXPECT_EQ(PathFor(nullptr, "object.item.videoItem", nullptr), "/up/vid/upload");
  // Other classes, and media without a folder, keep the caller's default.
  EXPECT_EQ(PathFor("x", "object.item.textItem", "text/plain"), "");
  t->SetImagePath(nullptr);
  EXPECT_EQ(PathFor("Beach", "object.item.imageItem", "image/jpeg"), "");
  EXPECT_EQ(t->freeThis(), 1);
  EXPECT_EQ(v_->GetWritePathEventRegistered(), 2);
}

TEST(TarnwellNames, SafeFileNames) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"a/b\\c", "a_b_c"}, {".hidden", "_hidden"},    {"", "upload"},
               {"//", "upload"},    {"tab\there", "tab_here"}, {"Caf\xC3\xA9", "Caf\xC3\xA9"}};
  for (const auto& c : cases) EXPECT_EQ(Tarnwell::SafeFileName(c.in), c.out) << c.in;
  // Copying stops after 200 of the 300 letters, so the size is exactly 200.
  std::string longName(300, 'a');
  longName += "\xC3\xA9";
  EXPECT_EQ(Tarnwell::SafeFileName(longName.c_str()).size(), 200u);
}

TEST(CalvoraOrbeluneTest, CallsExistAndDoNothing) {
  CalvoraOrbelune* c = CalvoraOrbelune::getInstance();
  EXPECT_EQ(c, CalvoraOrbelune::getInstance());
  EXPECT_EQ(c->initiate(nullptr, nullptr), 0);
  EXPECT_EQ(c->destory(), 0);
}
