// The views after a real scan of media made by ffmpeg: scanner, metadata library, folder
// provider and presenter, read back through Browse (DIDL-Lite).
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <vxl/testing/didl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compat/registry.h"
#include "folder/Dunmere.h"
#include "views/Ostvik.h"

namespace {

// The suite's temporary directory and the media folder inside it. SetUpTestSuite fills both once,
// so the tests share the same files while each has its own database.
std::string g_top, g_media;

// The arguments reach the shell as they are, so callers must quote their own paths. Reading stdin
// from /dev/null keeps ffmpeg from waiting on the terminal; true means exit status zero.
bool Ffmpeg(const std::string& args) { return system(("ffmpeg -v error -y " + args + " </dev/null").c_str()) == 0; }

// The converter hands over a malloc'd buffer that is freed here; a null result becomes an empty
// string.
std::u16string W(const std::string& s) {
  char16_t* w = Veltroy::ConvertUtf8ToUnicode(s.c_str());
  std::u16string r = w ? w : u"";
  free(w);
  return r;
}

// Keeps each code it receives, so an event that fires before the test starts waiting is not lost.
class Events : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
    cv.notify_all();
    return 0;
  }
  // Searches the whole history under the lock, so a code that has already arrived returns at once.
  // Codes are not removed: a second wait for the same code does not wait for a new event. False
  // after 120 seconds.
  bool WaitFor(int code) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] {
      for (int c : codes)
        if (c == code) return true;
      return false;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
};

bool Parse(const std::string& escaped, pugi::xml_document* doc) { return vxl::testing::ParseEscapedDidl(escaped, doc); }

}  // namespace

// Waits for the metadata library's colour analysis of a picture (it re-files the picture).
class Updates : public QLMUpdateObservable {
 public:
  int OnObjectUpdated(int status, const char*, int propertyId, const char*, const char*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Only updates with status 1 are recorded; the others still wake the waiter, which looks again
    // and goes on waiting.
    if (status == 1) props.push_back(propertyId);
    cv.notify_all();
    return status;
  }
  bool WaitFor(int prop) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (int p : props)
        if (p == prop) return true;
      return false;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> props;
};

class ScannedViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostvik-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_top = tmpl;
    g_media = g_top + "/Media";
    ASSERT_EQ(system(("mkdir -p '" + g_media + "/Music/Jazz' '" + g_media + "/Video' '" + g_media + "/Photos' '" +
                      g_top + "/data'")
                         .c_str()),
              0);
    setenv("VXL_DATA_DIR", (g_top + "/data").c_str(), 1);
    setenv("VXL_REGISTRY_DIR", (g_top + "/registry").c_str(), 1);
    // The touch command below inherits this zone, so its 10:00 means 10:00 UTC.
    setenv("TZ", "UTC", 1);
    // The tests set colour and mood by hand; the background picture analysis would race them.
    ASSERT_EQ(system(("echo analysis=0 > '" + g_top + "/data/configure.txt'").c_str()), 0);
    // Opens a single quote that each use must close after the file name, as in m +
    // "/Video/clip.mp4'".
    const std::string m = "'" + g_media;
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i sine=d=1 -c:a libmp3lame -id3v2_version 3 -metadata title='Song Title' "
               "-metadata artist='The Artist' -metadata album='The Album' -metadata genre=Jazz " +
               m + "/Music/Jazz/song.mp3'"));
    // Only a title is set: this is the track that must end up under the unknown artist.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 -c:a aac -metadata title=Tune " + m + "/Music/tune.m4a'"));
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10:d=1 -c:v libx264 -pix_fmt yuv420p " + m + "/Video/clip.mp4'"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + m + "/Photos/photo.jpg'"));
    // Names and contents a library holds: a backslash is a character of a Linux name; an empty
    // file and a clip cut short (its index never written) are nothing a TV can play.
    const std::string video = g_media + "/Video/";
    // The C++ literal holds one backslash, and the shell's single quotes pass it on unchanged.
    ASSERT_EQ(system(("cp '" + video + "clip.mp4' '" + video + "back\\slash.mp4'").c_str()), 0);
    ASSERT_EQ(system(("head -c 4000 '" + video + "clip.mp4' > '" + video + "cut.mp4'").c_str()), 0);
    ASSERT_EQ(system(("touch '" + video + "empty.mp4'").c_str()), 0);
    // The file's time is the picture's date when it carries none: 17 May 2012.
    ASSERT_EQ(system(("touch -d '2012-05-17 10:00:00' " + m + "/Photos/photo.jpg'").c_str()), 0);
  }
  static void TearDownTestSuite() { (void)system(("rm -rf '" + g_top + "'").c_str()); }

  void SetUp() override {
    static int counter = 0;
    // The path must be set before GetInstance opens the presenter. The counter gives
    // presenter-0.db, presenter-1.db and so on, so nothing filed by one test shows up in the next.
    Veltroy::SetDatabasePath((g_top + "/data/presenter-" + std::to_string(counter++) + ".db").c_str());
    v = Veltroy::GetInstance();
    // Both observers are registered before the scan starts, so the event awaited at the end of
    // SetUp cannot slip past.
    v->RegisterUserDefinedObserver(&events);
    v->RegisterUpdateObserver(&updates);
    Dunmere::SetNewFileDelay(0);
    d = Dunmere::GetInstance();
    o = Ostvik::GetInstance();
    for (const char16_t* e : {u".jpg", u".mp3", u".m4a", u".mp4"}) FS_AddExtension(e);
    v->AddFolder(W(g_media).c_str());
    v->BeginWrite();
    ASSERT_EQ(FS_Init(), 0);
    FS_AddPath(W(g_media).c_str());
    FS_Update();
    // Test bodies rely on the scan having got this far. If the wait times out, the fatal failure
    // skips the body, but TearDown still runs.
    ASSERT_TRUE(events.WaitFor(2003));
  }
  // Takes things down in reverse: the file scanner stops first, then the view and folder providers
  // go, and the observers are unregistered while the presenter still exists. The observers are
  // fixture members, so they must be unregistered before the fixture is destroyed.
  void TearDown() override {
    FS_Cancel();
    FS_Terminate();
    o->freeThis();
    d->freeThis();
    v->UnregisterUserDefinedObserver(&events);
    v->UnregisterUpdateObserver(&updates);
    Veltroy::DestroyInstance();
  }

  // A failed browse yields an empty document, so to callers it looks the same as a container
  // without children.
  pugi::xml_document Children(const std::string& id) {
    pugi::xml_document doc;
    BrowseDirectChildrenArgIN in(id.c_str(), "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    if (v->BrowseDirectChildrenXML("http://127.0.0.1:9000", &in, &out) == 0 && out) {
      EXPECT_TRUE(Parse(out->GetRetXML()->buffer, &doc));
      out->freeThis();
    }
    return doc;
  }
  std::vector<std::string> Titles(const std::string& id) {
    std::vector<std::string> t;
    auto doc = Children(id);
    // Containers and items are both children of the root, so group titles and item titles come
    // back alike, in browse order.
    for (pugi::xml_node n : doc.child("DIDL-Lite").children()) t.push_back(n.child_value("dc:title"));
    return t;
  }
  // The id of the child titled `title`, and the object an item shows.
  std::string Child(const std::string& id, const std::string& title, const char* attr = "id") {
    // The first child with the title wins. With attr "refID" the result is the object the view
    // item refers to, which the update calls need. No match, or a missing attribute, gives an
    // empty string.
    auto doc = Children(id);
    for (pugi::xml_node n : doc.child("DIDL-Lite").children())
      if (title == n.child_value("dc:title")) return n.attribute(attr).value();
    return "";
  }
  // Browse reads what is committed; the system commits this way.
  void Commit() {
    // Ends the write begun in SetUp and opens another, so later changes in the same test again
    // have one open.
    v->EndWrite();
    v->BeginWrite();
  }
  bool Has(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
      if (x == s) return true;
    return false;
  }

  Veltroy* v = nullptr;
  Dunmere* d = nullptr;
  Ostvik* o = nullptr;
  Events events;
  Updates updates;
};

TEST_F(ScannedViews, BrowsingTheViews) {
  auto audio = Titles("D_A");
  for (const char* t : {"Artist", "Folder", "Genre", "Album", "Mood", "Title", "All"}) EXPECT_TRUE(Has(audio, t)) << t;
  auto artists = Titles("A_A");
  EXPECT_TRUE(Has(artists, "The Artist"));
  EXPECT_TRUE(Has(artists, "Unknown Artist")) << "the m4a has no artist";
  auto songs = Children(Child("A_A", "The Artist"));
  pugi::xml_node item = songs.child("DIDL-Lite").child("item");
  ASSERT_TRUE(item);
  EXPECT_STREQ(item.child_value("dc:title"), "Song Title");
  EXPECT_STRNE(item.attribute("refID").value(), "");
  EXPECT_TRUE(Has(Titles("A_G"), "Jazz"));
  // Each track is filed under its immediate folder: song.mp3 under Jazz, tune.m4a under Music.
  EXPECT_TRUE(Has(Titles("A_F"), "Jazz"));
  EXPECT_TRUE(Has(Titles("A_F"), "Music"));
  // "Song Title" and "Tune" start with S and T, which both fall into the last English letter
  // range.
  EXPECT_TRUE(Has(Titles("A_T"), "S-Z"));

  EXPECT_EQ(Titles("I_E"), std::vector<std::string>{"2012"});
  // The picture's date begins 2012-05; ParseDate turns "05" into the number 5, so the month's
  // title has no leading zero, and neither does the subgroup id below.
  EXPECT_EQ(Titles("I_E_0000"), std::vector<std::string>{"5"});
  EXPECT_EQ(Titles("I_E_0000_5"), std::vector<std::string>{"photo"});
  EXPECT_EQ(Titles("I_M"), std::vector<std::string>{"5"});
  EXPECT_EQ(Titles("I_F"), std::vector<std::string>{"Photos"});
  EXPECT_EQ(Titles("V_F"), std::vector<std::string>{"Video"});
  // Two levels: "clip" has the capital initial C, which lies in the A-F range.
  EXPECT_EQ(Titles(Child(Child("V_T", "A-F"), "C")), std::vector<std::string>{"clip"});
}

TEST_F(ScannedViews, VideoFoldersAndPlayableFiles) {
  // The file's folder is Video: the backslash is part of its name.
  EXPECT_EQ(Titles("V_F"), std::vector<std::string>{"Video"});
  std::vector<std::string> listed = Titles(Child("V_F", "Video"));
  EXPECT_TRUE(Has(listed, "back\\slash")) << listed.size();
  EXPECT_TRUE(Has(listed, "clip"));
  // What ffprobe cannot read is listed nowhere.
  for (const char* name : {"cut", "empty"}) {
    const std::string file = g_media + "/Video/" + name + ".mp4";
    // Confirms the premise first: if ffprobe could read the file, its absence from the views would
    // prove nothing.
    EXPECT_NE(system(("ffprobe -v quiet '" + file + "'").c_str()), 0) << name << " reads as media";
    EXPECT_FALSE(Has(listed, name)) << name;
    // The folder must resolve, because an empty id would give no titles and the next check would
    // pass for the wrong reason.
    EXPECT_EQ(Child(Child("1", "Media"), "Video").empty(), false);
    EXPECT_FALSE(Has(Titles(Child(Child("1", "Media"), "Video")), name)) << name << " in the Folders view";
  }
}

TEST_F(ScannedViews, UpdatesAndDeletesFollowTheFiles) {
  std::string photoId, songId;
  photoId = Child("I_F_0000", "photo", "refID");
  ASSERT_FALSE(photoId.empty());
  ASSERT_EQ(d->UpdateColorComposition(photoId.c_str(), "3", "64"), 1);
  Commit();
  // Blue stands alone: the group that held the photo before was left empty and had to disappear
  // when the photo moved.
  EXPECT_EQ(Titles("I_C"), std::vector<std::string>{"Blue"});
  EXPECT_EQ(Titles("I_P"), std::vector<std::string>{"Texture"});
  // Fixed groups are numbered by list position, not by order of creation, so position 3 gives the
  // suffix _0003 even though this is the only group.
  EXPECT_EQ(Child("I_C", "Blue"), "I_C_0003");
  EXPECT_EQ(Titles("I_C_0003"), std::vector<std::string>{"photo"});

  songId = Child(Child("A_A", "The Artist"), "Song Title", "refID");
  ASSERT_FALSE(songId.empty());
  ASSERT_EQ(d->UpdateMood(songId.c_str(), "0"), 1);
  Commit();
  EXPECT_TRUE(Has(Titles("A_M"), "Powerful")) << Titles("A_M").size();
  EXPECT_EQ(Titles("A_M_0000"), std::vector<std::string>{"Song Title"});

  // Deleting the file takes it out of every view.
  ASSERT_EQ(v->DelContentsByURL(v->fileProviderId, (g_media + "/Photos/photo.jpg").c_str()), 0);
  Commit();
  // These are the eight views BuildImage files into. The photo is the only picture, so each must
  // end up empty; in the year and month views that means the month group and the year above it are
  // both gone.
  for (const char* view : {"I_C", "I_E", "I_F", "I_L", "I_M", "I_N", "I_P", "I_T"})
    EXPECT_TRUE(Titles(view).empty()) << view << " " << (Titles(view).empty() ? "" : Titles(view)[0]);
  EXPECT_EQ(Child("I_F", "Photos"), "");
}
