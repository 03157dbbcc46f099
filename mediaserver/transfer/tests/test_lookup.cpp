// Request paths through the file server's look-ups in a presenter of its own: the resource's file,
// MIME type, DLNA features and duration, and the paths that name nothing.
#include <gtest/gtest.h>
#include <presenter/Veltroy.h>

#include <cstdlib>
#include <string>

#include "dmstransfer/ResourceLookup.h"

namespace {

using namespace dmstransfer;

// Builds one presenter database in a fresh temporary directory for the whole suite and runs
// request URLs against it. The set-up stores three resources under /media as rows and objects
// only; no media file is written, so the look-ups answer from the database. The ids the presenter
// hands out are kept in statics, because the tests put them into the URLs they resolve. The
// tear-down destroys the presenter before it deletes the directory its database is in.
class ResourceLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/dmstransfer-lookup-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and dir_ can be copied
    // from it only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Veltroy::SetDatabasePath((dir_ + "/presenter.db").c_str());
    Veltroy* v = Veltroy::GetInstance();
    // A track in a shared folder and its album art, which the art's own object publishes.
    const char16_t* folder = u"/media";
    ASSERT_EQ(v->AddFolder(folder), QLM_OK);
    track_ = AddResource(v, "/media/look.mp3", 1, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", "0:00:10.500",
                         "look_1");
    // Has to follow the track directly: the album art case relies on the art's id being the
    // track's id plus one.
    art_ = AddResource(v, "/media/look.jpg", 0, "http-get:*:image/jpeg:*", nullptr, "look_art");
    // With neither protocolInfo nor duration stored, the look-up has only the type, 2, to take
    // video/mp4 from, and the duration reads as 0.
    bare_ = AddResource(v, "/media/bare.mp4", 2, nullptr, nullptr, "bare_1");
  }
  static void TearDownTestSuite() {
    Veltroy::DestroyInstance();
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Stores the resource row first, because the object and its res property refer to the row by the
  // id AddRes fills in. That id is returned for use in URLs. A null protocolInfo or duration
  // leaves the property out altogether instead of storing an empty one.
  static int AddResource(Veltroy* v, const char* path, int type, const char* protocolInfo, const char* duration,
                         const char* oid) {
    Res r(v->fileProviderId, path, 1, -1);
    r.SetType(type);
    r.SetFolderID(v->GetFolderIDWithFullpath(path));
    int resId = -1;
    EXPECT_LE(v->AddRes(&r, &resId), QLM_EXISTS);
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, oid, -1, root, 0);
    new Property(v->classPropertyId, "object.item.audioItem", -1, root, 0);
    Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
    if (protocolInfo != nullptr) new Property(v->protocolInfoPropertyId, protocolInfo, -1, res, 1);
    if (duration != nullptr) new Property(v->durationPropertyId, duration, -1, res, 1);
    QLMObject parent("1", 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(oid, 1, root, nullptr, &parent, resId, 1);
    EXPECT_EQ(v->AddObj(o, 1, 1), QLM_OK);
    o->freeThis();
    return resId;
  }

  static std::string dir_;
  static int track_, art_, bare_;
};
std::string ResourceLookupTest::dir_;
int ResourceLookupTest::track_ = -1;
int ResourceLookupTest::art_ = -1;
int ResourceLookupTest::bare_ = -1;

TEST_F(ResourceLookupTest, ResolvesFileMimeFeaturesAndDuration) {
  ASSERT_EQ(art_, track_ + 1);  // N.ALBUM names resource N + 1
  const std::string track = std::to_string(track_);
  struct Case {
    std::string uri, path, mime, features;
    int64_t durationMs;
  } cases[] = {
      {"/FileProvider/" + track + ".mp3", "/media/look.mp3", "audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", 10500},
      {"http://10.0.0.1:9000/FileProvider/" + track + ".mp3", "/media/look.mp3", "audio/mpeg",
       "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", 10500},
      // A host without a port is the same URL.
      {"http://nas/FileProvider/" + track + ".mp3", "/media/look.mp3", "audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
       10500},
      // Album art: the art's file and type, fixed features, its track's duration.
      {"/FileProvider/" + track + ".ALBUM.jpg", "/media/look.jpg", "image/jpeg",
       "DLNA.ORG_PN=ALBUM;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000", 10500},
      // No protocolInfo: the type's MIME type; "*" features are none.
      {"/FileProvider/" + std::to_string(bare_) + ".mp4", "/media/bare.mp4", "video/mp4", "", 0},
  };
  for (const Case& c : cases) {
    ResolvedResource r;
    ASSERT_TRUE(ResolveResourceUrl(c.uri, &r)) << c.uri;
    EXPECT_EQ(r.path, c.path) << c.uri;
    EXPECT_EQ(r.mimeType, c.mime) << c.uri;
    EXPECT_EQ(r.dlnaFeatures, c.features) << c.uri;
    EXPECT_EQ(r.durationMs, c.durationMs) << c.uri;
    EXPECT_EQ(r.folder, "/media") << c.uri;
    EXPECT_EQ(r.providerType, 0) << c.uri;
  }
  std::string path;
  // The bare id leads to the same file as the URL. An id that is not a number, or has more digits
  // than 64 bits can hold, is refused.
  ASSERT_TRUE(ResourcePathById(std::to_string(art_), &path));
  EXPECT_EQ(path, "/media/look.jpg");
  EXPECT_FALSE(ResourcePathById("x", &path));
  EXPECT_FALSE(ResourcePathById("99999999999999999999", &path));
}

TEST_F(ResourceLookupTest, PathsThatNameNothing) {
  // 2147483648 is one past the largest 32-bit int, and 2147483647.ALBUM is refused although its
  // number fits, since the art would be number 2147483648. 999999 is well formed but has no row.
  for (const char* bad : {"", "/", "/NoProvider/1.mp3", "/FileProvider/", "/FileProvider/x.mp3", "http://nohost",
                          "/FileProvider/99999999999999999999.mp3", "/FileProvider/2147483648.mp3",
                          "/FileProvider/2147483647.ALBUM", "/FileProvider/999999.mp3", "/importProvider/1"}) {
    ResolvedResource r;
    EXPECT_FALSE(ResolveResourceUrl(bad, &r)) << bad;
  }
}

// Each colon multiplies the total so far by sixty: 1:02:03 is (1 * 60 + 2) * 60 + 3 = 3723
// seconds. Text that can't be used gives 0, the same as no duration.
TEST(DurationText, ReadsEachPartTimesSixty) {
  EXPECT_EQ(DurationTextMs("0:00:10.500"), 10500);
  EXPECT_EQ(DurationTextMs("1:02:03"), 3723000);
  EXPECT_EQ(DurationTextMs("12.25"), 12250);
  // 999 hours are 3,596,400,000 ms, above the signed limit of 2,147,483,647, though an unsigned
  // 32-bit value would still hold them.
  EXPECT_EQ(DurationTextMs("999:00:00"), 0);  // past 32 bits of milliseconds
  EXPECT_EQ(DurationTextMs(""), 0);
  EXPECT_EQ(DurationTextMs("34000000000000000000"), 0);  // past what an integer holds
  // A negative part voids the whole text; plain arithmetic would have given 55 seconds.
  EXPECT_EQ(DurationTextMs("1:-5"), 0);
}

}  // namespace
