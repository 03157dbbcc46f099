// The folder tree built from a real scan of media made by ffmpeg, read back through the
// presenter's Browse (DIDL-Lite).
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <vxl/testing/didl.h>
#include <vxl/testing/media.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "folder/Dunmere.h"

namespace {

std::string g_top, g_media;

bool Ffmpeg(const std::string& args) { return system(("ffmpeg -v error -y " + args + " </dev/null").c_str()) == 0; }
// Makes `dest` from stable inputs through the build folder's media cache.
bool Ffmpeg(const std::string& args, const std::string& dest) { return vxl::testing::CopyCachedMedia(args, dest); }

std::u16string W(const std::string& s) {
  std::u16string w;
  char16_t buf[4096];
  if (fqlm_string_UTF8_to_Unicode(s.c_str(), nullptr) <= 4096) {
    fqlm_string_UTF8_to_Unicode(s.c_str(), buf);
    w = buf;
  }
  return w;
}

// Collects the provider's user events; the scan's end (2003) is waited for.
class Events : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
    cv.notify_all();
    return 0;
  }
  bool WaitFor(int code, size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] {
      size_t n = 0;
      for (int c : codes) n += c == code;
      return n >= count;
    });
  }
  size_t Count(int code) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (int c : codes) n += c == code;
    return n;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
};

// The provider's sleeps made on the test's thread, recorded instead of slept; `g_onSleep` runs
// at each (a writer still busy with the file).
std::mutex g_sleepMu;
std::vector<int> g_sleeps;
std::function<void()> g_onSleep;
std::thread::id g_testThread;
void RecordSleep(int ms) {
  // The 1 ms sleeps (waiting for the metadata lock, and after it) are not the per-file waits.
  if (std::this_thread::get_id() != g_testThread || ms <= 1) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_sleeps.push_back(ms);
    hook = g_onSleep;
  }
  if (hook) hook();
}

bool Parse(const std::string& escaped, pugi::xml_document* doc) { return vxl::testing::ParseEscapedDidl(escaped, doc); }

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
// Live changes are observed by reading the tree again; the bound only ends a test that fails.
std::chrono::steady_clock::time_point Deadline() { return Now() + std::chrono::seconds(90); }

}  // namespace

class FolderTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/dunmere-tree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_top = tmpl;
    g_media = g_top + "/Media & More";
    ASSERT_EQ(system(("mkdir -p '" + g_media + "/Music/Jazz' '" + g_media + "/Video' '" + g_media + "/Caf\xC3\xA9' '" +
                      g_top + "/data'")
                         .c_str()),
              0);
    setenv("VXL_DATA_DIR", (g_top + "/data").c_str(), 1);
    setenv("TZ", "UTC", 1);
    // Made once per build folder; every test process copies them into its own tree.
    const std::string cover = vxl::testing::CachedMedia("-f lavfi -i color=c=red:s=64x64 -frames:v 1", ".jpg");
    ASSERT_FALSE(cover.empty());
    const std::string& m = g_media;
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=2 -i '" + cover +
                           "' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 -metadata "
                           "title='Song Title' -metadata artist='The Artist' -metadata album='The Album' "
                           "-metadata track=3 -metadata genre=Jazz -disposition:v attached_pic",
                       m + "/Music/Jazz/song.mp3"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 -c:a aac -metadata title=Tune", m + "/Music/tune.m4a"));
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 -pix_fmt "
               "yuv420p -c:a aac -shortest",
               m + "/Video/clip.mp4"));
    std::ofstream(g_media + "/Video/clip.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=800x600 -frames:v 1", m + "/Caf\xC3\xA9/photo & co.jpg"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=blue:s=200x100 -frames:v 1", m + "/pic.png"));
    ASSERT_EQ(system(("mkdir -p '" + g_media + "/Formats'").c_str()), 0);
    const std::string f = m + "/Formats/";
    const std::string av = "-f lavfi -i testsrc=size=176x144:rate=10:d=1 -f lavfi -i sine=d=1 -shortest ";
    ASSERT_TRUE(Ffmpeg(av + "-c:v mpeg2video -c:a mp2", f + "a.mpg"));
    ASSERT_TRUE(Ffmpeg(av + "-c:v wmv2 -c:a wmav2", f + "b.wmv"));
    ASSERT_TRUE(Ffmpeg(av + "-c:v mpeg4 -c:a mp3", f + "c.avi"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 -c:a aac", f + "d.m4a"));
    // Files that fit a DLNA profile exactly: 720p High profile, constrained Baseline CIF at 15
    // frames, a PAL program stream.
    const std::string tone = "-f lavfi -i sine=d=2 -shortest -c:a aac -ac 2 -b:a 64k ";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=1280x720:rate=25:d=2 " + tone +
                           "-c:v libx264 -profile:v high -level 3.1 -pix_fmt yuv420p",
                       f + "e.mp4"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=352x288:rate=15:d=2 " + tone +
                           "-c:v libx264 -profile:v baseline -level 1.2 -b:v 200k -maxrate 250k -bufsize 250k "
                           "-pix_fmt yuv420p",
                       f + "g.mp4"));
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25:d=1 -f lavfi -i sine=d=1 -shortest "
               "-c:v mpeg2video -c:a mp2 -ac 2",
               f + "h.mpg"));
    // Songs dated by their tags in each container a library holds.
    ASSERT_EQ(system(("mkdir -p '" + g_media + "/Music/Dated'").c_str()), 0);
    for (const auto& [name, codec] :
         std::vector<std::pair<std::string, std::string>>{{"a.mp3", "-c:a libmp3lame -id3v2_version 3"},
                                                          {"b.flac", "-c:a flac"},
                                                          {"c.m4a", "-c:a aac"},
                                                          {"d.ogg", "-c:a libvorbis"}})
      ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 " + codec + " -metadata title=Dated-" + name + " -metadata date=2001",
                         m + "/Music/Dated/" + name));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 -c:a libmp3lame -metadata title=Dated-e.mp3 -metadata date=2003-05-17",
                       m + "/Music/Dated/e.mp3"));
    for (const char* size : {"48x48", "640x480", "641x480", "480x640"})
      ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=" + std::string(size) + " -frames:v 1", f + "p" + size + ".jpg"));
  }
  static void TearDownTestSuite() { (void)system(("rm -rf '" + g_top + "'").c_str()); }

  void SetUp() override {
    Veltroy::SetDatabasePath((g_top + "/data/presenter-" + std::to_string(counter_++) + ".db").c_str());
    v = Veltroy::GetInstance();
    v->RegisterUserDefinedObserver(&events);
    Dunmere::SetNewFileDelay(0);
    d = Dunmere::GetInstance();
    for (const char16_t* e :
         {u".jpg", u".png", u".mp3", u".m4a", u".MP4", u".mkv", u".mpg", u".wmv", u".avi", u".flac", u".ogg"})
      FS_AddExtension(e);
    FS_AddSubExtension(u".srt");
    FS_AddSubExtension(u".smi");
    v->AddFolder(W(g_media).c_str());
    v->BeginWrite();
    // Every open of a file of Formats during the scan, queued by the kernel for OpensIn.
    opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens_, 0);
    // Closes too: the kernel merges an event into an identical one still unread.
    ASSERT_GE(inotify_add_watch(opens_, (g_media + "/Formats").c_str(), IN_OPEN | IN_CLOSE), 0);
    ASSERT_EQ(FS_Init(), 0);
    FS_AddPath(W(g_media).c_str());
    FS_Update();
    ASSERT_TRUE(events.WaitFor(2003, 1));
  }
  void TearDown() override {
    FS_Cancel();
    FS_Terminate();
    d->freeThis();
    if (opens_ >= 0) close(opens_);
    v->UnregisterUserDefinedObserver(&events);
    Veltroy::DestroyInstance();
    (void)system(("rm -rf '" + g_top + "/data/arlenth'* '" + g_top + "/data/presenter'*").c_str());
  }

  // The children of a container as DIDL-Lite.
  pugi::xml_document Children(const std::string& id) {
    pugi::xml_document doc;
    BrowseDirectChildrenArgIN in(id.c_str(), "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    // A container that is gone answers 2 and gives an empty document.
    if (v->BrowseDirectChildrenXML("http://127.0.0.1:9000", &in, &out) == 0 && out) {
      EXPECT_TRUE(Parse(out->GetRetXML()->buffer, &doc));
      out->freeThis();
    }
    return doc;
  }
  // The child titled `title` of a container.
  pugi::xml_node Child(const pugi::xml_document& doc, const std::string& title) {
    for (pugi::xml_node n : doc.child("DIDL-Lite").children())
      if (title == n.child_value("dc:title")) return n;
    return pugi::xml_node();
  }
  std::string IdOf(const std::string& parent, const std::vector<std::string>& titles) {
    std::string id = parent;
    for (const auto& t : titles) {
      auto doc = Children(id);
      pugi::xml_node n = Child(doc, t);
      if (!n) return "";
      id = n.attribute("id").value();
    }
    return id;
  }

  // The opens of each file of Formats since the scan began, by name.
  std::map<std::string, int> OpensInFormats() {
    std::map<std::string, int> opens;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(opens_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_OPEN) && e->len > 0) ++opens[e->name];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return opens;
  }

  static int counter_;
  int opens_ = -1;
  Veltroy* v = nullptr;
  Dunmere* d = nullptr;
  Events events;
};
int FolderTree::counter_ = 0;

TEST_F(FolderTree, FoldersBecomeContainersBelowOne) {
  auto top = Children("1");
  pugi::xml_node media = Child(top, "Media & More");
  ASSERT_TRUE(media) << "no container for the shared folder";
  EXPECT_STREQ(media.name(), "container");
  std::string mediaId = media.attribute("id").value();
  auto inside = Children(mediaId);
  for (const char* t : {"Music", "Video", "Caf\xC3\xA9", "pic"}) EXPECT_TRUE(Child(inside, t)) << t;
  EXPECT_FALSE(IdOf(mediaId, {"Music", "Jazz", "Song Title"}).empty());
}

TEST_F(FolderTree, ItemsCarryTheirMetadata) {
  std::string mediaId = IdOf("1", {"Media & More"});
  auto jazz = Children(IdOf(mediaId, {"Music", "Jazz"}));
  pugi::xml_node song = Child(jazz, "Song Title");
  ASSERT_TRUE(song);
  EXPECT_STREQ(song.child_value("upnp:class"), "object.item.audioItem");
  EXPECT_STREQ(song.child_value("upnp:artist"), "The Artist");
  EXPECT_STREQ(song.child_value("upnp:album"), "The Album");
  EXPECT_STREQ(song.child_value("upnp:genre"), "Jazz");
  EXPECT_STREQ(song.child_value("upnp:originalTrackNumber"), "3");
  EXPECT_TRUE(song.child("upnp:albumArtURI"));
  pugi::xml_node res = song.child("res");
  EXPECT_STREQ(res.attribute("protocolInfo").value(),
               "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
               "01500000000000000000000000000000");
  struct stat st;
  ASSERT_EQ(stat((g_media + "/Music/Jazz/song.mp3").c_str(), &st), 0);
  EXPECT_EQ(std::string(res.attribute("size").value()), std::to_string(st.st_size));
  EXPECT_EQ(std::string(res.attribute("duration").value()).substr(0, 7), "0:00:02");

  auto video = Children(IdOf(mediaId, {"Video"}));
  pugi::xml_node clip = Child(video, "clip");
  ASSERT_TRUE(clip);
  EXPECT_STREQ(clip.child_value("upnp:class"), "object.item.videoItem");
  bool main = false, thumb = false;
  for (pugi::xml_node r : clip.children("res")) {
    std::string pi = r.attribute("protocolInfo").value();
    // High profile at 320x240 fits no DLNA profile: the name is left out.
    if (pi.find("video/mp4:DLNA.ORG_OP=01;") != std::string::npos) {
      main = true;
      EXPECT_STREQ(r.attribute("resolution").value(), "320x240");
    }
    if (pi.find("image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1") != std::string::npos) thumb = true;
  }
  EXPECT_TRUE(main);
  EXPECT_TRUE(thumb);
  // The video itself comes first: renderers play the first resource.
  EXPECT_NE(std::string(clip.child("res").attribute("protocolInfo").value()).find("http-get:*:video/mp4:"),
            std::string::npos);
  pugi::xml_node caption = clip.child("xal:CaptionInfoEx");
  ASSERT_TRUE(caption);
  bool srt = false;
  for (pugi::xml_attribute a : caption.attributes()) srt = srt || std::string(a.value()) == "srt";
  EXPECT_TRUE(srt);

  auto cafe = Children(IdOf(mediaId, {"Caf\xC3\xA9"}));
  pugi::xml_node photo = Child(cafe, "photo & co");
  ASSERT_TRUE(photo);
  EXPECT_STREQ(photo.child_value("upnp:class"), "object.item.imageItem");
  // The picture itself comes first, its thumbnail after it: clients show the first resource.
  pugi::xml_node first = photo.child("res");
  EXPECT_STREQ(
      first.attribute("protocolInfo").value(),
      "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000");
  EXPECT_STREQ(first.attribute("resolution").value(), "800x600");
  bool photoThumb = false;
  for (pugi::xml_node r = first.next_sibling("res"); r; r = r.next_sibling("res"))
    photoThumb =
        photoThumb || std::string(r.attribute("protocolInfo").value()).find("DLNA.ORG_CI=1") != std::string::npos;
  EXPECT_TRUE(photoThumb);
  auto top = Children(mediaId);
  pugi::xml_node png = Child(top, "pic");
  ASSERT_TRUE(png);
  EXPECT_STREQ(png.child("res").attribute("protocolInfo").value(), "http-get:*:image/png:DLNA.ORG_CI=0");
}

// A song is listed with the date of its tag (as ffprobe reads it), a year alone as its first day;
// a song without one with its file's time.
TEST_F(FolderTree, SongsAreDatedByTheirTags) {
  auto dated = Children(IdOf("1", {"Media & More", "Music", "Dated"}));
  for (const char* name : {"a.mp3", "b.flac", "c.m4a", "d.ogg", "e.mp3"}) {
    SCOPED_TRACE(name);
    const std::string file = g_media + "/Music/Dated/" + name;
    std::string tag;
    FILE* p = popen(
        ("ffprobe -v error -show_entries format_tags=date:stream_tags=date -of csv=p=0 '" + file + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    while (tag.empty() && fgets(line, sizeof line, p)) tag = std::string(line).substr(0, std::strcspn(line, ",\r\n"));
    pclose(p);
    ASSERT_FALSE(tag.empty()) << "ffprobe reads no date";
    const std::string day = tag.size() == 4 ? tag + "-01-01" : tag;
    pugi::xml_node song = Child(dated, std::string("Dated-") + name);
    ASSERT_TRUE(song);
    EXPECT_EQ(std::string(song.child_value("dc:date")), day + "T00:00:00");
  }
  // tune.m4a has no date: it keeps its file's (the fixture runs in UTC).
  struct stat st;
  ASSERT_EQ(stat((g_media + "/Music/tune.m4a").c_str(), &st), 0);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d", std::gmtime(&st.st_mtime));
  const pugi::xml_document music = Children(IdOf("1", {"Media & More", "Music"}));  // owns the node
  pugi::xml_node tune = Child(music, "Tune");
  ASSERT_TRUE(tune);
  EXPECT_EQ(std::string(tune.child_value("dc:date")).substr(0, 10), when);
}

TEST_F(FolderTree, SecondScanKeepsIdsAndRemovingTheFolderRemovesItsContent) {
  std::string mediaId = IdOf("1", {"Media & More"});
  std::string songId = IdOf(mediaId, {"Music", "Jazz", "Song Title"});
  ASSERT_FALSE(songId.empty());
  ASSERT_EQ(FS_Run(nullptr), 0);
  ASSERT_TRUE(events.WaitFor(2003, 2));
  EXPECT_EQ(IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"}), songId);

  EXPECT_EQ(d->DS_FolderDeleted(nullptr, FS_DIR_CLEAR), 0);
  FS_RemovePath(W(g_media).c_str());
  FS_Update();
  EXPECT_EQ(d->DS_FolderDeleted(g_media.c_str(), FS_DIR_CLEAR), 1);
  EXPECT_EQ(IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"}), "");
  EXPECT_GE(events.Count(101), 1u);
  EXPECT_GE(events.Count(102), 1u);
}

TEST_F(FolderTree, LiveChangesUpdateTheTree) {
  std::string mediaId = IdOf("1", {"Media & More"});
  std::string added = g_media + "/Video/copy.mp4";
  ASSERT_EQ(link((g_media + "/Video/clip.mp4").c_str(), added.c_str()), 0);
  // The item appears once the scanner reported the new file and the provider built it.
  bool appeared = false;
  for (auto until = Deadline(); Now() < until && !appeared;) {
    appeared = !IdOf(mediaId, {"Video", "copy"}).empty();
    if (!appeared) usleep(20000);  // polling the presenter: the test observes, it does not synchronise
  }
  EXPECT_TRUE(appeared);
  ASSERT_EQ(unlink(added.c_str()), 0);
  bool gone = false;
  for (auto until = Deadline(); Now() < until && !gone;) {
    gone = IdOf(mediaId, {"Video", "copy"}).empty();
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(FolderTree, ProtocolInfoOfEachFormat) {
  const std::string av = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
  const std::string pic = "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000";
  struct {
    const char* title;
    std::vector<std::string> main;  // the file's own resources, in order
  } cases[] = {
      {"a", {"http-get:*:video/mpeg:" + av}},      // 176x144 at 10 frames: no TV system's picture
      {"b", {"http-get:*:video/x-ms-wmv:" + av}},  // WMV8, not WMV9
      {"e", {"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;" + av}},
      {"g", {"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;" + av}},
      {"h", {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;" + av}},
      {"c", {"http-get:*:video/x-msvideo:" + av, "http-get:*:video/avi:" + av}},
      {"d", {"http-get:*:audio/mp4:" + av}},
      {"p48x48", {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM_ICO;" + pic}},
      {"p640x480", {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;" + pic}},
      {"p641x480", {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;" + pic}},
      {"p480x640", {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;" + pic}},
  };
  auto formats = Children(IdOf("1", {"Media & More", "Formats"}));
  for (const auto& c : cases) {
    pugi::xml_node item = Child(formats, c.title);
    ASSERT_TRUE(item) << c.title;
    std::vector<std::string> mains;
    for (pugi::xml_node r : item.children("res")) {
      std::string pi = r.attribute("protocolInfo").value();
      if (pi.find("DLNA.ORG_CI=1") == std::string::npos) mains.push_back(pi);  // thumbnails are conversions
    }
    EXPECT_EQ(mains, c.main) << c.title;
  }
}

// The H.264 configuration an MP4's DLNA profile rests on comes with the analysis of the file, which
// had it open already: building the item opens it no more.
TEST_F(FolderTree, VideoItemsAreBuiltWithoutOpeningTheFileAgain) {
  auto formats = Children(IdOf("1", {"Media & More", "Formats"}));
  ASSERT_TRUE(Child(formats, "e")) << "the scan built the items";
  const std::map<std::string, int> opens = OpensInFormats();
  for (const char* name : {"e.mp4", "g.mp4"}) {
    auto it = opens.find(name);
    EXPECT_EQ(it == opens.end() ? 0 : it->second, 1) << name << ": one open to analyse it";
  }
}

TEST_F(FolderTree, CleanUpTouchesOnlyFolderContainers) {
  // Containers that are not folder containers below "1" survive a clean-up even when the
  // presenter lists them with a path that does not exist.
  ASSERT_EQ(v->SetObjCategory("U", -1, "/no/such/folder"), 0);
  v->Mirst_Container_Create("I_Z", "0", "All", "");
  v->SetObjCategory("I_Z", -1, "/no/such/folder/either");
  d->ValidateContainerExists();
  int orid = 0;
  EXPECT_EQ(v->GetORIDByOID("U", &orid), 0);
  EXPECT_EQ(v->GetORIDByOID("1", &orid), 0);
  EXPECT_EQ(v->GetORIDByOID("0", &orid), 0);
  EXPECT_FALSE(IdOf("1", {"Media & More", "Music"}).empty());
}

TEST_F(FolderTree, AnUnreadableSharedFolderKeepsItsItems) {
  std::string songId = IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"});
  ASSERT_FALSE(songId.empty());
  // A fresh provider's first pass runs while the drive is away (no watch sees it go).
  FS_Terminate();
  d->freeThis();
  const std::string away = g_top + "/unplugged";
  ASSERT_EQ(rename(g_media.c_str(), away.c_str()), 0);
  d = Dunmere::GetInstance();
  for (const char16_t* e : {u".jpg", u".mp3", u".MP4"}) FS_AddExtension(e);
  ASSERT_EQ(FS_Init(), 0);
  FS_AddPath(W(g_media).c_str());
  FS_Update();
  ASSERT_TRUE(events.WaitFor(2003, 2));
  ASSERT_EQ(rename(away.c_str(), g_media.c_str()), 0);
  EXPECT_EQ(IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"}), songId);
}

TEST_F(FolderTree, SchemaSlotsAndInstance) {
  EXPECT_EQ(Dunmere::GetInstance(), d);
  EXPECT_EQ(d->propertyIds[7], 101);  // "date" is the eighth slot
  EXPECT_EQ(d->propertyIds[9], 202);  // "gpsLongitude" the tenth
  EXPECT_EQ(d->Prop(1001), 1001);
  EXPECT_GT(d->subtitleProviderId, 0);
}

TEST_F(FolderTree, SubtitleAddedBesideAKnownVideoIsResolvable) {
  std::ofstream(g_media + "/Video/clip.smi") << "<SAMI></SAMI>\n";
  std::string clipId;
  bool captioned = false;
  for (auto until = Deadline(); Now() < until && !captioned;) {  // observes the tree until the live event is built
    auto video = Children(IdOf("1", {"Media & More", "Video"}));
    pugi::xml_node clip = Child(video, "clip");
    captioned = clip && clip.child("xal:CaptionInfo");
    if (!captioned) usleep(20000);
  }
  ASSERT_TRUE(captioned);
  int resId = -1;
  ASSERT_EQ(v->GetResIDByURL(v->fileProviderId, (g_media + "/Video/clip.mp4").c_str(), &resId), 0);
  char *path = nullptr, *mime = nullptr;
  ASSERT_EQ(v->RequestPathEvent("SubtitleProvider", (std::to_string(resId) + ".SMI").c_str(), &path, &mime), 0);
  EXPECT_EQ(std::string(path), g_media + "/Video/clip.smi");
  EXPECT_STREQ(mime, "smi/caption");
  free(path);
  free(mime);
  path = mime = nullptr;
  ASSERT_EQ(v->RequestPathEvent("SubtitleProvider", (std::to_string(resId) + ".srt").c_str(), &path, &mime), 0);
  EXPECT_EQ(std::string(path), g_media + "/Video/clip.srt");
  free(path);
  free(mime);
  path = nullptr;
  d->OnRequestPath("OtherProvider", (std::to_string(resId) + ".SMI").c_str(), &path, &mime);
  d->OnRequestPath("SubtitleProvider", "12", &path, &mime);
  EXPECT_EQ(path, nullptr);
  unlink((g_media + "/Video/clip.smi").c_str());
}

TEST_F(FolderTree, UploadedFileEventAddsFilesUnderARootOnly) {
  const std::string up = g_media + "/upload.png";
  ASSERT_EQ(link((g_media + "/pic.png").c_str(), up.c_str()), 0);
  std::u16string inside = W(up), outside = W(g_top + "/cover.jpg");
  EXPECT_EQ(v->PublishUserDefinedEvent(100, const_cast<char16_t*>(outside.c_str()), nullptr), 0);
  EXPECT_EQ(v->PublishUserDefinedEvent(101, const_cast<char16_t*>(inside.c_str()), nullptr), 0);
  EXPECT_EQ(v->PublishUserDefinedEvent(100, const_cast<char16_t*>(inside.c_str()), nullptr), 1);
  EXPECT_FALSE(IdOf("1", {"Media & More", "upload"}).empty());
  unlink(up.c_str());
}

TEST_F(FolderTree, RewrittenFileIsBuiltAgainUnderItsId) {
  const std::string song = g_media + "/Music/Jazz/song.mp3";
  std::string id = IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"});
  ASSERT_FALSE(id.empty());
  // ffmpeg writes a new file beside it; the rename replaces the content at once.
  const std::string tmp = g_top + "/retagged.mp3";
  ASSERT_TRUE(Ffmpeg("-i '" + song + "' -map 0 -c copy -id3v2_version 3 -metadata title='New Title' '" + tmp + "'"));
  ASSERT_EQ(rename(tmp.c_str(), song.c_str()), 0);
  std::string now;
  for (auto until = Deadline(); Now() < until && now.empty();) {  // observes the tree until the change is built
    now = IdOf("1", {"Media & More", "Music", "Jazz", "New Title"});
    if (now.empty()) usleep(20000);
  }
  EXPECT_EQ(now, id);
  EXPECT_EQ(IdOf("1", {"Media & More", "Music", "Jazz", "Song Title"}), "");
}

TEST_F(FolderTree, DeletedFolderTakesItsContainerAlong) {
  ASSERT_EQ(
      system(("mkdir -p '" + g_media + "/Gone' && ln '" + g_media + "/pic.png' '" + g_media + "/Gone/x.png'").c_str()),
      0);
  bool there = false;
  for (auto until = Deadline(); Now() < until && !there;) {  // observes the tree until the live change is built
    there = !IdOf("1", {"Media & More", "Gone", "x"}).empty();
    if (!there) usleep(20000);
  }
  ASSERT_TRUE(there);
  ASSERT_EQ(system(("rm -rf '" + g_media + "/Gone'").c_str()), 0);
  bool gone = false;
  for (auto until = Deadline(); Now() < until && !gone;) {
    gone = IdOf("1", {"Media & More", "Gone"}).empty();
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(IdOf("1", {"Media & More", "Music"}).empty());
}

TEST_F(FolderTree, ColourAnalysisUpdatesThePicture) {
  // The metadata library finds a picture's colour and composition (with its thumbnail, or later
  // with an event); the blue picture's item shows them.
  // The colour, the composition and the info text are written one after another: wait for the last.
  std::string colour, info;
  auto done = [&] { return colour == "3" && (info.empty() || info.find("COLORID=3") != std::string::npos); };
  for (auto until = Deadline(); Now() < until && !done();) {
    auto top = Children(IdOf("1", {"Media & More"}));
    pugi::xml_node pic = Child(top, "pic");
    colour = pic ? pic.child_value("xal:color") : "";
    info = pic ? pic.child_value("xal:mirstInfo") : "";
    if (!done()) usleep(20000);
  }
  EXPECT_EQ(colour, "3");
  if (!info.empty()) {
    EXPECT_NE(info.find("COLORID=3"), std::string::npos) << info;
  }
}

TEST_F(FolderTree, FilesAtRestAreIndexedWithoutTheWait) {
  // Files outside the shared folder, handed to the provider as the scanner would: the scanner
  // itself never reports them, so nothing else runs meanwhile.
  const std::string loose = g_top + "/loose-" + std::to_string(counter_);
  ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
  struct Case {
    const char* name;
    time_t mtime;  // 0: an hour ahead, so that the file counts as just written; below 0: so long ago
    bool growing;  // appended to while the provider waits
    std::vector<int> sleeps;
  } cases[] = {{"rest.png", 1000000000, false, {}},
               {"young.png", 0, false, {100}},
               // Copied in two seconds before the scan: not yet at rest, but unchanged for longer
               // than the wait would watch it (a library copied just before the start waited for
               // each of its files).
               {"settled.png", -2, false, {}},
               {"growing.png", 0, true, {100, 100, 100}},
               {"back\\slash.png", 1000000000, false, {}}};
  Dunmere::SetNewFileDelay(100);
  g_testThread = std::this_thread::get_id();
  Dunmere::SetSleepFunction(RecordSleep);
  for (const Case& c : cases) {
    const std::string path = loose + "/" + c.name;
    ASSERT_EQ(system(("cp '" + g_media + "/pic.png' '" + path + "'").c_str()), 0);
    const time_t when = c.mtime > 0 ? c.mtime : time(nullptr) + (c.mtime < 0 ? c.mtime : 3600);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    {
      std::lock_guard<std::mutex> lock(g_sleepMu);
      g_sleeps.clear();
      g_onSleep = nullptr;
      if (c.growing) g_onSleep = [path] { std::ofstream(path, std::ios::app) << "more"; };
    }
    GetScanEvent(W(path).c_str(), FS_FILE_FOUND, {});
    std::lock_guard<std::mutex> lock(g_sleepMu);
    EXPECT_EQ(g_sleeps, c.sleeps) << c.name;
    int res = -1;
    EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, path.c_str(), &res), QLM_OK) << c.name;
  }
  Dunmere::SetSleepFunction(nullptr);
  Dunmere::SetNewFileDelay(0);
  // A backslash is part of the name, not a folder separator.
  EXPECT_TRUE(Child(Children("1"), "back\\slash")) << "title cut at the backslash";
}

TEST_F(FolderTree, EmptiedSubfolderStaysAnEmptyContainer) {
  const std::string keep = g_media + "/Keep";
  ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
  ASSERT_EQ(link((g_media + "/pic.png").c_str(), (keep + "/only.png").c_str()), 0);
  bool there = false;
  for (auto until = Deadline(); Now() < until && !there;) {  // observes the tree until the live change is built
    there = !IdOf("1", {"Media & More", "Keep", "only"}).empty();
    if (!there) usleep(20000);
  }
  ASSERT_TRUE(there);
  ASSERT_EQ(unlink((keep + "/only.png").c_str()), 0);
  bool gone = false;
  for (auto until = Deadline(); Now() < until && !gone;) {
    gone = IdOf("1", {"Media & More", "Keep", "only"}).empty();
    if (!gone) usleep(20000);
  }
  ASSERT_TRUE(gone);
  const std::string id = IdOf("1", {"Media & More", "Keep"});
  ASSERT_FALSE(id.empty()) << "the emptied folder's container went with its last file";
  EXPECT_FALSE(Children(id).child("DIDL-Lite").first_child());
  // The folder itself going takes its container along.
  ASSERT_EQ(rmdir(keep.c_str()), 0);
  for (auto until = Deadline(); Now() < until && !IdOf("1", {"Media & More", "Keep"}).empty();) usleep(20000);
  EXPECT_EQ(IdOf("1", {"Media & More", "Keep"}), "");
}

namespace {

// A second shared folder of `files` distinct pictures at rest, named "second-N".
std::string WriteSecondFolder(int files, int counter) {
  const std::string second = g_top + "/second-" + std::to_string(counter);
  EXPECT_EQ(mkdir(second.c_str(), 0755), 0);
  std::ifstream in(g_media + "/pic.png", std::ios::binary);
  const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 0; i < files; ++i) {
    const std::string path = second + "/copy " + std::to_string(i) + ".png";
    std::ofstream(path, std::ios::binary) << picture << "tail " << i;
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
  return second;
}

}  // namespace

TEST_F(FolderTree, FilesAnalysedAheadAreEachBuiltOnce) {
  // Its full scan hands the files to the analysis threads and builds every item once, in its
  // container.
  constexpr int kFiles = 24;
  const std::string second = WriteSecondFolder(kFiles, counter_);
  ASSERT_EQ(FS_AddPath(W(second).c_str()), 0);
  ASSERT_EQ(FS_Update(), 0);
  ASSERT_TRUE(events.WaitFor(2003, 2));
  const std::string id = IdOf("1", {"second-" + std::to_string(counter_)});
  ASSERT_FALSE(id.empty());
  std::set<std::string> titles;
  int children = 0;
  const pugi::xml_document doc = Children(id);
  for (pugi::xml_node n : doc.child("DIDL-Lite").children()) {
    ++children;
    titles.insert(n.child_value("dc:title"));
  }
  EXPECT_EQ(children, kFiles);
  EXPECT_EQ(titles.size(), static_cast<size_t>(kFiles));
}

TEST_F(FolderTree, AFileHandedAheadWakesOneAnalysisThread) {
  // Each file handed ahead wakes one idle analysis thread, which takes it: the others sleep on,
  // and the building thread is woken only by a file done.
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 3) GTEST_SKIP() << "one analysis thread: no other to wake";
  constexpr int kFiles = 64;
  const std::string second = WriteSecondFolder(kFiles, counter_);
  const long idleBefore = Dunmere::AnalysisThreadsWokenIdle();
  ASSERT_EQ(FS_AddPath(W(second).c_str()), 0);
  ASSERT_EQ(FS_Update(), 0);
  ASSERT_TRUE(events.WaitFor(2003, 2));
  // Waking every idle thread for each file woke 6 to 10 of them for nothing here.
  EXPECT_LE(Dunmere::AnalysisThreadsWokenIdle() - idleBefore, 2) << "threads woken with nothing to do";
  const std::string id = IdOf("1", {"second-" + std::to_string(counter_)});
  ASSERT_FALSE(id.empty());
  const pugi::xml_document doc = Children(id);
  EXPECT_EQ(std::distance(doc.child("DIDL-Lite").children().begin(), doc.child("DIDL-Lite").children().end()), kFiles);
}

TEST_F(FolderTree, ThePassAnalysesWhileItWaitsForTheAnalysis) {
  // On one core the pass has one analysis thread, and building is quicker than analysing: the
  // pass gets a queue ahead of that thread and waits for the oldest file. It analyses the files
  // queued behind it meanwhile, and still builds every item once.
  constexpr int kFiles = 64;
  const std::string second = WriteSecondFolder(kFiles, counter_);
  cpu_set_t before, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  // The scanner's thread, made again by FS_Init, and the pass's analysis thread take this one core.
  FS_Terminate();
  d->freeThis();
  d = Dunmere::GetInstance();
  for (const char16_t* e : {u".jpg", u".png", u".mp3", u".m4a", u".MP4", u".mpg", u".wmv", u".avi"}) FS_AddExtension(e);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int started = FS_Init();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(started, 0);
  const long analysedBefore = Dunmere::FilesAnalysedByThePass();
  FS_AddPath(W(g_media).c_str());
  ASSERT_EQ(FS_AddPath(W(second).c_str()), 0);
  ASSERT_EQ(FS_Update(), 0);
  ASSERT_TRUE(events.WaitFor(2003, 2));
  EXPECT_GT(Dunmere::FilesAnalysedByThePass(), analysedBefore) << "the pass slept while files waited for analysis";
  const std::string id = IdOf("1", {"second-" + std::to_string(counter_)});
  ASSERT_FALSE(id.empty());
  std::set<std::string> titles;
  const pugi::xml_document doc = Children(id);
  for (pugi::xml_node n : doc.child("DIDL-Lite").children()) titles.insert(n.child_value("dc:title"));
  EXPECT_EQ(titles.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(std::distance(doc.child("DIDL-Lite").children().begin(), doc.child("DIDL-Lite").children().end()), kFiles);
}

// A start's scan reads a file rewritten while the server was down again, under its id, and leaves
// a file whose size and time are unchanged as it is: its item is not built again.
TEST_F(FolderTree, StartReadsAgainOnlyFilesChangedWhileDown) {
  const std::string name = "restart-" + std::to_string(counter_);
  const std::string folder = g_top + "/" + name;
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string song = g_media + "/Music/Jazz/song.mp3";
  auto tagged = [&](const std::string& title, const std::string& dest) {
    return Ffmpeg("-i '" + song + "' -map 0 -c copy -id3v2_version 3 -metadata title='" + title + "' '" + dest + "'");
  };
  ASSERT_TRUE(tagged("Before", folder + "/changing.mp3"));
  ASSERT_TRUE(tagged("Steady", folder + "/steady.mp3"));
  ASSERT_EQ(FS_AddPath(W(folder).c_str()), 0);
  ASSERT_EQ(FS_Update(), 0);
  ASSERT_TRUE(events.WaitFor(2003, 2));
  const std::string changing = IdOf("1", {name, "Before"}), steady = IdOf("1", {name, "Steady"});
  ASSERT_FALSE(changing.empty());
  ASSERT_FALSE(steady.empty());
  int steadyRow = 0;
  ASSERT_EQ(v->GetORIDByOID(steady.c_str(), &steadyRow), 0);

  // Down: the file gets a new title (a new size and time) where nothing watches it.
  FS_Terminate();
  d->freeThis();
  const std::string tmp = g_top + "/retitled.mp3";
  ASSERT_TRUE(tagged("After a longer title", tmp));
  ASSERT_EQ(rename(tmp.c_str(), (folder + "/changing.mp3").c_str()), 0);
  d = Dunmere::GetInstance();
  for (const char16_t* e : {u".jpg", u".png", u".mp3", u".m4a", u".MP4", u".mkv", u".mpg", u".wmv", u".avi"})
    FS_AddExtension(e);
  ASSERT_EQ(FS_Init(), 0);
  FS_AddPath(W(g_media).c_str());
  FS_AddPath(W(folder).c_str());
  FS_Update();
  ASSERT_TRUE(events.WaitFor(2003, 3));

  EXPECT_EQ(IdOf("1", {name, "After a longer title"}), changing);
  EXPECT_EQ(IdOf("1", {name, "Before"}), "");
  int row = 0;
  EXPECT_EQ(v->GetORIDByOID(steady.c_str(), &row), 0);
  EXPECT_EQ(row, steadyRow);
}
