// The metadata library on media made by ffmpeg, found by the real scanner, checked against
// ffprobe.
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/Arlenth.h"
#include "vxl/testing/media.h"
#include "vxl/testing/probed.h"
#include "scanner/Bremwick.h"

namespace {

std::string g_dir;   // media folder
std::string g_data;  // data folder of the library

std::string Sh(const std::string& cmd) { return vxl::testing::CommandOutput(cmd); }

// Makes `dest` from stable inputs through the build folder's media cache.
bool Ffmpeg(const std::string& args, const std::string& dest) { return vxl::testing::CopyCachedMedia(args, dest); }

// ffprobe's flat output as key -> value without quotes.
std::map<std::string, std::string> Probe(const std::string& file) {
  std::map<std::string, std::string> m;
  std::istringstream in(
      Sh("ffprobe -v error -show_entries format=duration,size,bit_rate:stream=codec_name,codec_type,"
         "width,height,display_aspect_ratio:stream_disposition=attached_pic -of flat '" +
         file + "'"));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    m[line.substr(0, eq)] = v;
  }
  return m;
}

// EXIF entries written into a JPEG made by ffmpeg, as a camera would.
void AddAscii(ExifData* ed, ExifMem* mem, ExifIfd ifd, ExifTag tag, const char* text) {
  ExifEntry* e = exif_entry_new_mem(mem);
  size_t len = strlen(text) + 1;
  e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, len));
  memcpy(e->data, text, len);
  e->size = static_cast<unsigned>(len);
  e->components = len;
  e->format = EXIF_FORMAT_ASCII;
  e->tag = tag;
  exif_content_add_entry(ed->ifd[ifd], e);
  exif_entry_unref(e);
}

void AddRationals(ExifData* ed, ExifMem* mem, ExifTag tag, std::vector<ExifRational> v) {
  ExifEntry* e = exif_entry_new_mem(mem);
  e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, 8 * v.size()));
  for (size_t i = 0; i < v.size(); ++i) exif_set_rational(e->data + 8 * i, EXIF_BYTE_ORDER_INTEL, v[i]);
  e->size = static_cast<unsigned>(8 * v.size());
  e->components = v.size();
  e->format = EXIF_FORMAT_RATIONAL;
  e->tag = tag;
  exif_content_add_entry(ed->ifd[EXIF_IFD_GPS], e);
  exif_entry_unref(e);
}

void AddShort(ExifData* ed, ExifIfd ifd, ExifTag tag, int value) {
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(ed->ifd[ifd], e);
  exif_entry_initialize(e, tag);
  exif_set_short(e->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(value));
  exif_entry_unref(e);
}

bool WriteExif(const std::string& jpeg, const std::string& embeddedThumb = std::string()) {
  ExifMem* mem = exif_mem_new_default();
  ExifData* ed = exif_data_new_mem(mem);
  if (!embeddedThumb.empty()) {  // as cameras do, stored as the sensor saw it
    std::ifstream t(embeddedThumb, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    ed->data = static_cast<unsigned char*>(exif_mem_alloc(mem, bytes.size()));
    memcpy(ed->data, bytes.data(), bytes.size());
    ed->size = static_cast<unsigned>(bytes.size());
  }
  exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
  AddAscii(ed, mem, EXIF_IFD_0, EXIF_TAG_MAKE, "Vesk Camera");
  AddAscii(ed, mem, EXIF_IFD_0, EXIF_TAG_MODEL, "Model 7");
  AddAscii(ed, mem, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2013:07:18 09:30:00");
  AddShort(ed, EXIF_IFD_0, EXIF_TAG_ORIENTATION, 6);
  AddShort(ed, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, 200);
  AddAscii(ed, mem, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), "N");
  AddRationals(ed, mem, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), {{37, 1}, {30, 1}, {0, 1}});
  AddAscii(ed, mem, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), "W");
  AddRationals(ed, mem, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), {{122, 1}, {15, 1}, {0, 1}});
  unsigned char* block = nullptr;
  unsigned int len = 0;
  exif_data_save_data(ed, &block, &len);
  exif_data_unref(ed);
  exif_mem_unref(mem);
  if (!block) return false;
  std::ifstream in(jpeg, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string app1 = {'\xFF', '\xE1', char((len + 2) >> 8), char((len + 2) & 0xFF)};
  app1.append(reinterpret_cast<char*>(block), len);
  free(block);
  body.insert(2, app1);
  std::ofstream(jpeg, std::ios::binary) << body;
  return true;
}

// One table read with its cells as strings ("<null>" for NULL).
struct Table {
  int rc = -1, rows = 0, cols = 0;
  std::vector<std::vector<std::string>> cells;  // data rows only
  std::string at(int r, int c) const { return cells.at(r).at(c); }
};

Table Read(int kind, const std::string& key) {
  Table t;
  char** tab = nullptr;
  t.rc = ArlenthRead(kind, key.c_str(), &tab, &t.rows, &t.cols);
  for (int r = 1; tab && r <= t.rows; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < t.cols; ++c) {
      const char* v = tab[r * t.cols + c];
      row.push_back(v ? v : "<null>");
    }
    t.cells.push_back(row);
  }
  sqlite3_free_table(tab);
  return t;
}

// The EXIF Orientation of a file as libexif reads it; 0 when the file carries none.
int ExifOrientation(const std::string& path) {
  ExifData* ed = exif_data_new_from_file(path.c_str());
  if (!ed) return 0;
  int o = 0;
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION))
    o = exif_get_short(e->data, exif_data_get_byte_order(ed));
  exif_data_unref(ed);
  return o;
}

// ffprobe's clockwise quarter turns of a video's display matrix (it reports the counter-clockwise
// angle: -90 for a clip shown turned a quarter clockwise).
int ProbedQuarterTurns(const std::string& file) {
  std::string r =
      Sh("ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0 '" + file + "'");
  int ccw = r.empty() ? 0 : atoi(r.c_str());
  return (((-ccw / 90) % 4) + 4) % 4;
}

// The colour ffmpeg decodes at the middle of the top and of the bottom rows of a picture.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::pair<Rgb, Rgb> TopAndBottom(const std::string& file, int w, int h) {
  std::string raw = Sh("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt rgb24 -");
  auto at = [&](int x, int y) {
    size_t i = (size_t(y) * w + x) * 3;
    Rgb c;
    if (i + 2 < raw.size()) c = {uint8_t(raw[i]), uint8_t(raw[i + 1]), uint8_t(raw[i + 2])};
    return c;
  };
  return {at(w / 2, 2), at(w / 2, h - 3)};
}

double Seconds(const std::string& d) {  // "H:MM:SS.mmm"
  int h = 0, m = 0;
  double s = 0;
  if (sscanf(d.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

long FileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> analysis;
  std::vector<std::pair<int, std::string>> scan;  // type, path
  std::map<std::string, std::vector<std::string>> companions;
  std::map<std::string, std::string> uids;
} g_ev;

void OnAnalysis(int event, const char* path) {
  std::lock_guard<std::mutex> lock(g_ev.mu);
  g_ev.analysis.emplace_back(event, path);
  g_ev.cv.notify_all();
}

std::string U8(const char16_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));  // the test's names are ASCII
  return s;
}

int OnScan(const char16_t* path, ScanEventType type, FS_PathList companions) {
  std::string p = path ? U8(path) : "";
  if (type == FS_METADATA_START) ArlenthInit("configure.txt", &OnAnalysis);
  if (type == FS_FILE_FOUND) {
    // As the folder provider does: the file goes to the library before its records are read.
    MetadataRequest rec{};
    rec.count = 1;
    rec.path = const_cast<char*>(p.c_str());
    std::string uid = std::to_string(100 + g_ev.scan.size());
    rec.uid = const_cast<char*>(uid.c_str());
    EXPECT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0) << p;
    std::lock_guard<std::mutex> lock(g_ev.mu);
    g_ev.uids[p] = uid;
  }
  std::lock_guard<std::mutex> lock(g_ev.mu);
  g_ev.scan.emplace_back(type, p);
  for (const char16_t* c : companions) g_ev.companions[p].push_back(U8(c));
  g_ev.cv.notify_all();
  return 1;
}

template <class Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_ev.mu);
  return g_ev.cv.wait_for(lock, std::chrono::seconds(60), pred);
}

}  // namespace

class ArlenthMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/arlenth-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = std::string(tmpl) + "/media";
    g_data = std::string(tmpl) + "/data";
    mkdir(g_dir.c_str(), 0755);
    mkdir(g_data.c_str(), 0700);
    setenv("VXL_DATA_DIR", g_data.c_str(), 1);
    std::ofstream(g_data + "/configure.txt") << "thumbnail_size=160\n";
    // Made once per build folder; every test process copies them.
    const std::string cover = vxl::testing::CachedMedia("-f lavfi -i color=c=red:s=64x64 -frames:v 1", ".jpeg");
    ASSERT_FALSE(cover.empty());
    const std::string d = g_dir + "/";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=f=440:d=2 -i '" + cover +
                           "' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 "
                           "-metadata title='Song Title' -metadata artist='The Artist' -metadata album='The Album' "
                           "-metadata track=3 -metadata genre=Jazz -disposition:v attached_pic",
                       d + "song.mp3"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=f=330:d=1.5 -c:a aac -metadata title=Tune", d + "tune.m4a"));
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 "
               "-pix_fmt yuv420p -c:a aac -shortest",
               d + "clip.mp4"));
    std::ofstream(g_dir + "/clip.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=176x144:rate=10:d=1 -f lavfi -i sine=d=1 -c:v mpeg4 -c:a mp2 "
               "-shortest",
               d + "movie.mkv"));
    // A DVD's picture: 720x576 shown at 4:3 (16:15 pixels).
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25:d=1 -f lavfi -i sine=d=1 -c:v mpeg2video -aspect 4:3 "
               "-c:a mp2 -shortest",
               d + "dvd.mkv"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=800x600 -frames:v 1", d + "photo.jpg"));
    ASSERT_TRUE(WriteExif(g_dir + "/photo.jpg"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=blue:s=200x100 -frames:v 1", d + "pic.png"));
    // Red on the left, blue on the right as stored; shown a quarter turned clockwise, red is on
    // top. A camera's photo (EXIF Orientation 6, with and without its own small thumbnail) and a
    // phone's clip (a display matrix of 90 degrees).
    const std::string halves =
        "-f lavfi -i color=c=red:s=400x600 -f lavfi -i color=c=blue:s=400x600 -filter_complex hstack ";
    ASSERT_TRUE(Ffmpeg(halves + "-frames:v 1", d + "turned.jpg"));
    ASSERT_TRUE(WriteExif(g_dir + "/turned.jpg"));
    const std::string small = vxl::testing::CachedMedia(
        "-f lavfi -i color=c=red:s=80x120 -f lavfi -i color=c=blue:s=80x120 -filter_complex hstack -frames:v 1",
        ".jpg");
    ASSERT_FALSE(small.empty());
    ASSERT_TRUE(Ffmpeg(halves + "-frames:v 1", d + "camera.jpg"));
    ASSERT_TRUE(WriteExif(g_dir + "/camera.jpg", small));
    // The matrix is set on a copy: ffmpeg writes it only then. ffprobe reads the first as turned -90
    // degrees (counter-clockwise, so shown a quarter clockwise), the second as 90.
    const std::string clip = vxl::testing::CachedMedia(
        "-f lavfi -i color=c=red:s=160x240:d=1 -f lavfi -i color=c=blue:s=160x240:d=1 -filter_complex hstack "
        "-c:v libx264 -pix_fmt yuv420p",
        ".mp4");
    ASSERT_FALSE(clip.empty());
    ASSERT_TRUE(Ffmpeg("-i '" + clip + "' -c copy -metadata:s:v:0 rotate=270", d + "phone.mp4"));
    ASSERT_TRUE(Ffmpeg("-i '" + clip + "' -c copy -metadata:s:v:0 rotate=90", d + "phone2.mp4"));

    FS_AddEventHandler(&OnScan, 0xffff);
    for (const char16_t* e : {u".jpg", u".png", u".mp3", u".m4a", u".MP4", u".mkv"}) FS_AddExtension(e);
    FS_AddSubExtension(u".srt");
    std::u16string root(g_dir.begin(), g_dir.end());
    ASSERT_EQ(FS_Init(), 0);
    FS_AddPath(root.c_str());
    FS_Update();
    ASSERT_TRUE(WaitFor([] { return !g_ev.scan.empty() && g_ev.scan.back().first == FS_SCAN_COMPLETE; }));
  }
  static void TearDownTestSuite() {
    FS_Terminate();
    ArlenthTerminate();
    std::string cmd = "rm -rf '" + g_dir.substr(0, g_dir.rfind('/')) + "'";
    (void)system(cmd.c_str());
  }
  static std::string P(const char* name) { return g_dir + "/" + name; }
};

TEST_F(ArlenthMedia, ScanReportsEachFileOnceWithTheSubtitleAsCompanion) {
  std::multiset<std::string> files;
  for (const auto& e : g_ev.scan)
    if (e.first == FS_FILE_FOUND) files.insert(e.second);
  EXPECT_EQ(files, (std::multiset<std::string>{P("song.mp3"), P("tune.m4a"), P("clip.mp4"), P("movie.mkv"),
                                               P("dvd.mkv"), P("photo.jpg"), P("pic.png"), P("turned.jpg"),
                                               P("camera.jpg"), P("phone.mp4"), P("phone2.mp4")}));
  EXPECT_EQ(g_ev.companions[P("clip.mp4")], std::vector<std::string>{P("clip.srt")});
  EXPECT_EQ(g_ev.scan.front().first, FS_METADATA_START);
}

TEST_F(ArlenthMedia, AudioRecordsMatchFfprobe) {
  auto probe = Probe(P("song.mp3"));
  Table b = Read(ARLENTH_READ_BASIC, P("song.mp3"));
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.cols, 19);
  ASSERT_EQ(b.rows, 1);
  EXPECT_EQ(b.at(0, 1), "Song Title");
  EXPECT_EQ(b.at(0, 2), probe["format.size"]);
  EXPECT_EQ(b.at(0, 3), "audio/mpeg");
  EXPECT_EQ(b.at(0, 4), probe["streams.stream.0.codec_name"]);
  EXPECT_NEAR(Seconds(b.at(0, 5)), atof(probe["format.duration"].c_str()), 0.0015);
  EXPECT_EQ(b.at(0, 6), "The Artist");
  EXPECT_EQ(b.at(0, 11), "The Album");
  EXPECT_EQ(b.at(0, 16), g_ev.uids[P("song.mp3")]);  // the number the request carried
  EXPECT_EQ(b.at(0, 18), probe["format.bit_rate"]);

  Table x = Read(ARLENTH_READ_EXTRA, P("song.mp3"));
  ASSERT_EQ(x.cols, 11);
  ASSERT_EQ(x.rows, 1);
  EXPECT_EQ(x.at(0, 5), "audio/mpeg");
  const std::string audioKey = x.at(0, 3);
  Table g = Read(ARLENTH_READ_FACE_GENRE, audioKey);
  ASSERT_EQ(g.cols, 4);
  ASSERT_EQ(g.rows, 1);
  EXPECT_EQ(g.at(0, 2), "Jazz");
  Table link = Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, audioKey);
  ASSERT_EQ(link.cols, 3);
  ASSERT_EQ(link.rows, 1);
  EXPECT_EQ(link.at(0, 2), "3");
  EXPECT_EQ(Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, P("song.mp3")).cols, 3);  // by path as well
  Table album = Read(ARLENTH_READ_ALBUM, link.at(0, 0));
  ASSERT_EQ(album.cols, 9);
  ASSERT_EQ(album.rows, 1);
  EXPECT_EQ(album.at(0, 1), "The Album");
  EXPECT_EQ(album.at(0, 6), "The Artist");
  // The cover became album art that ffprobe reads as a 64x64 MJPEG picture.
  auto art = Probe(album.at(0, 2));
  EXPECT_EQ(art["streams.stream.0.codec_name"], "mjpeg");
  EXPECT_EQ(art["streams.stream.0.width"], "64");

  Table m4a = Read(ARLENTH_READ_BASIC, P("tune.m4a"));
  ASSERT_EQ(m4a.cols, 19);
  EXPECT_EQ(m4a.at(0, 1), "Tune");
  EXPECT_EQ(m4a.at(0, 4), "aac");
  EXPECT_NEAR(Seconds(m4a.at(0, 5)), atof(Probe(P("tune.m4a"))["format.duration"].c_str()), 0.0015);
  EXPECT_EQ(Read(ARLENTH_READ_ALBUM, "b999").rows, 0);
}

TEST_F(ArlenthMedia, VideoRecordsMatchFfprobe) {
  for (const char* name : {"clip.mp4", "movie.mkv"}) {
    auto probe = Probe(P(name));
    Table b = Read(ARLENTH_READ_BASIC, P(name));
    ASSERT_EQ(b.cols, 16) << name;
    ASSERT_EQ(b.rows, 1);
    EXPECT_EQ(b.at(0, 2), probe["format.size"]) << name;
    EXPECT_NEAR(Seconds(b.at(0, 4)), atof(probe["format.duration"].c_str()), 0.0015) << name;
    EXPECT_EQ(b.at(0, 6), probe["streams.stream.0.width"]) << name;
    EXPECT_EQ(b.at(0, 7), probe["streams.stream.0.height"]) << name;
    EXPECT_EQ(b.at(0, 8), probe["streams.stream.0.codec_name"]) << name;
    EXPECT_EQ(b.at(0, 9), probe["streams.stream.1.codec_name"]) << name;
    Table x = Read(ARLENTH_READ_EXTRA, P(name));
    ASSERT_EQ(x.cols, 17);
    EXPECT_EQ(x.at(0, 7), std::string(name) == "clip.mp4" ? "video/mp4" : "video/x-matroska");
    Table t = Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, P(name));
    ASSERT_EQ(t.cols, 7) << name;
    ASSERT_EQ(t.rows, 1) << name;
    auto thumb = Probe(t.at(0, 6));
    EXPECT_EQ(thumb["streams.stream.0.width"], t.at(0, 2));
    EXPECT_EQ(thumb["streams.stream.0.height"], t.at(0, 3));
    EXPECT_EQ(t.at(0, 4), t.at(0, 2) + "x" + t.at(0, 3));
    EXPECT_EQ(t.at(0, 5), std::to_string(FileSize(t.at(0, 6))));
  }
  Table mp4 = Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, P("clip.mp4"));
  EXPECT_EQ(mp4.at(0, 2), "160");
  EXPECT_EQ(mp4.at(0, 3), "120");
}

// The record keeps the stream's coded size, as ffprobe gives it; the thumbnail is the picture as
// it is shown, 4:3 in the 160 box.
TEST_F(ArlenthMedia, VideoThumbnailOfNonSquarePixelsHasTheShownAspect) {
  auto probe = Probe(P("dvd.mkv"));
  ASSERT_EQ(probe["streams.stream.0.display_aspect_ratio"], "4:3");
  Table b = Read(ARLENTH_READ_BASIC, P("dvd.mkv"));
  ASSERT_EQ(b.rows, 1);
  EXPECT_EQ(b.at(0, 6), "720");
  EXPECT_EQ(b.at(0, 7), "576");
  Table t = Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, P("dvd.mkv"));
  ASSERT_EQ(t.rows, 1);
  EXPECT_EQ(t.at(0, 4), "160x120");
  auto thumb = Probe(t.at(0, 6));
  EXPECT_EQ(thumb["streams.stream.0.width"], "160");
  EXPECT_EQ(thumb["streams.stream.0.height"], "120");
}

TEST_F(ArlenthMedia, PictureRecordsCarryExifAndSize) {
  Table b = Read(ARLENTH_READ_BASIC, P("photo.jpg"));
  ASSERT_EQ(b.cols, 25);
  ASSERT_EQ(b.rows, 1);
  EXPECT_EQ(b.at(0, 2), "800");
  EXPECT_EQ(b.at(0, 3), "600");
  EXPECT_EQ(b.at(0, 4), "2013:07:18 09:30:00");
  EXPECT_EQ(b.at(0, 6), "Vesk Camera");
  EXPECT_EQ(b.at(0, 7), "Model 7");
  EXPECT_EQ(b.at(0, 12), "6");
  EXPECT_NEAR(atof(b.at(0, 13).c_str()), 37.5, 1e-6);
  EXPECT_NEAR(atof(b.at(0, 14).c_str()), -122.25, 1e-6);
  EXPECT_EQ(b.at(0, 22), "200");
  Table x = Read(ARLENTH_READ_EXTRA, P("photo.jpg"));
  ASSERT_EQ(x.cols, 12);
  EXPECT_EQ(x.at(0, 5), "image/jpeg");
  Table t = Read(ARLENTH_READ_IMAGE_THUMBS, P("photo.jpg"));
  ASSERT_EQ(t.cols, 7);
  ASSERT_EQ(t.rows, 1);
  EXPECT_EQ(t.at(0, 2), "120");  // Orientation 6: shown upright, 600 wide and 800 high
  EXPECT_EQ(t.at(0, 3), "160");
  Table faces = Read(ARLENTH_READ_FACE_GENRE, P("photo.jpg"));
  EXPECT_EQ(faces.rc, 0);
  EXPECT_EQ(faces.rows, 0);

  Table png = Read(ARLENTH_READ_BASIC, P("pic.png"));
  ASSERT_EQ(png.cols, 25);
  EXPECT_EQ(png.at(0, 2), "200");
  EXPECT_EQ(png.at(0, 3), "100");
  EXPECT_EQ(png.at(0, 5), Probe(P("pic.png"))["format.size"]);
}

// A TV shows a thumbnail as it is: it is upright, whatever way its picture was stored.
TEST_F(ArlenthMedia, ThumbnailsAreUpright) {
  struct Case {
    const char* name;
    int kind;
  };
  for (const Case& c : {Case{"turned.jpg", ARLENTH_READ_IMAGE_THUMBS}, Case{"camera.jpg", ARLENTH_READ_IMAGE_THUMBS},
                        Case{"phone.mp4", ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK},
                        Case{"phone2.mp4", ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK}}) {
    SCOPED_TRACE(c.name);
    // How the source is shown: its stored size from ffprobe, turned as EXIF or its matrix says.
    auto source = Probe(P(c.name));
    int w = atoi(source["streams.stream.0.width"].c_str()), h = atoi(source["streams.stream.0.height"].c_str());
    const int orientation = ExifOrientation(P(c.name));
    const int turns = ProbedQuarterTurns(P(c.name));
    ASSERT_TRUE(orientation == 6 || turns == 1 || turns == 3) << "the source is stored turned";
    std::swap(w, h);
    Table t = Read(c.kind, P(c.name));
    ASSERT_EQ(t.rows, 1);
    const std::string thumb = t.at(0, 6);
    auto probed = Probe(thumb);
    const int tw = atoi(probed["streams.stream.0.width"].c_str()), th = atoi(probed["streams.stream.0.height"].c_str());
    EXPECT_EQ(std::to_string(tw), t.at(0, 2));
    EXPECT_EQ(std::to_string(th), t.at(0, 3));
    EXPECT_EQ(th, 160);
    EXPECT_NEAR(double(tw) / th, double(w) / h, 0.02) << tw << "x" << th << " for a picture shown " << w << "x" << h;
    EXPECT_EQ(ExifOrientation(thumb), 0) << "a thumbnail is written turned, not tagged";
    // Red was on the left as stored: shown a quarter turned clockwise it is on top, turned the
    // other way at the bottom.
    auto [top, bottom] = TopAndBottom(thumb, tw, th);
    if (turns == 3) std::swap(top, bottom);
    EXPECT_GT(top.r, 200);
    EXPECT_LT(top.b, 60);
    EXPECT_GT(bottom.b, 200);
    EXPECT_LT(bottom.r, 60);
  }
}

// An empty file or one cut before its index is nothing to play: it gets no record, and a file
// rewritten that way loses the one it had.
TEST_F(ArlenthMedia, WhatDoesNotReadAsMediaHasNoRecord) {
  const std::string file = P("later-empty.mp4");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:d=1 -c:v libx264 -pix_fmt yuv420p", file));
  MetadataRequest rec{};
  rec.count = 1;
  rec.path = const_cast<char*>(file.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0);
  ASSERT_EQ(Read(ARLENTH_READ_BASIC, file).rows, 1);
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  EXPECT_NE(system(("ffprobe -v quiet '" + file + "'").c_str()), 0);
  EXPECT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), ARLENTH_NOT_FOUND);
  EXPECT_EQ(Read(ARLENTH_READ_BASIC, file).rows, 0);
  unlink(file.c_str());
}

// A picture's colour and composition are found with its thumbnail: the record read right after the
// scan request holds them, so the item built from it is complete at once, and no colour event
// follows to rewrite it. The meta file's event, sent after a colour event of the same file would
// be, shows that the background pass is done with the pictures.
TEST_F(ArlenthMedia, PicturesAreAnalysedWithTheirThumbnail) {
  const std::string red = P("red.png"), meta = red + ".mta";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=120x90 -frames:v 1", red));
  std::ofstream(meta) << "meta";
  MetadataRequest rec{};
  rec.count = 1;
  rec.path = const_cast<char*>(red.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0);
  Table t = Read(ARLENTH_READ_BASIC, red);
  ASSERT_EQ(t.rows, 1);
  EXPECT_EQ(t.at(0, 19), "0");  // red
  EXPECT_EQ(t.at(0, 20), "8192");
  Table png = Read(ARLENTH_READ_BASIC, P("pic.png"));
  EXPECT_EQ(png.at(0, 19), "3");  // blue
  EXPECT_EQ(png.at(0, 20), "8192");

  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : g_ev.analysis)
      if (e.first == ARLENTH_EVENT_META_FILE && e.second == red) return true;
    return false;
  })) << "no meta file event for red.png";
  {
    std::lock_guard<std::mutex> lock(g_ev.mu);
    for (const auto& e : g_ev.analysis) EXPECT_NE(e.first, ARLENTH_EVENT_COLOR) << e.second;
  }
  EXPECT_EQ(Read(ARLENTH_READ_BASIC, red).at(0, 19), "0");
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_DELETE, &rec), 0);
  unlink(meta.c_str());
  unlink(red.c_str());
}

TEST_F(ArlenthMedia, HardLinksShareTheAnalysisAndDeletionKeepsSharedThumbnails) {
  const std::string twin = P("twin.mp4");
  ASSERT_EQ(link(P("clip.mp4").c_str(), twin.c_str()), 0);
  MetadataRequest rec{};
  rec.count = 1;
  rec.path = const_cast<char*>(twin.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0);
  Table a = Read(ARLENTH_READ_BASIC, P("clip.mp4")), b = Read(ARLENTH_READ_BASIC, twin);
  ASSERT_EQ(b.rows, 1);
  for (int c = 1; c < 14; ++c) EXPECT_EQ(a.at(0, c), b.at(0, c)) << c;
  std::string thumb = Read(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, twin).at(0, 6);
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_DELETE, &rec), 0);
  EXPECT_EQ(Read(ARLENTH_READ_BASIC, twin).rows, 0);
  EXPECT_GE(FileSize(thumb), 0);  // still used by clip.mp4
  unlink(twin.c_str());

  // A file that vanished is forgotten by the clean request.
  const std::string gone = P("gone.png");
  ASSERT_EQ(link(P("pic.png").c_str(), gone.c_str()), 0);
  rec.path = const_cast<char*>(gone.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0);
  unlink(gone.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_CLEAN, nullptr), 0);
  EXPECT_EQ(Read(ARLENTH_READ_BASIC, gone).rows, 0);
  EXPECT_EQ(Read(ARLENTH_READ_BASIC, P("pic.png")).rows, 1);
  EXPECT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), ARLENTH_NOT_FOUND);
}

// A thumbnail file goes only once the rows that named it are gone for good: removed while their
// removal was still uncommitted, a process killed then left rows naming missing files. Another
// connection, as after a restart, sees what the library's answer says.
TEST_F(ArlenthMedia, ThumbnailFilesGoOnlyWithCommittedRows) {
  const std::string lost = P("lost.png");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=green:s=120x90 -frames:v 1", lost));
  MetadataRequest rec{};
  rec.count = 1;
  rec.path = const_cast<char*>(lost.c_str());
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec), 0);
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, nullptr), 0);
  // The row as another connection reads it (its file's size; empty when there is none).
  auto committedSize = [] {
    sqlite3* db = nullptr;
    std::string size;
    if (sqlite3_open_v2((g_data + "/arlenth.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT size FROM media WHERE name = 'lost.png'", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        size = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return size;
  };
  const std::string first = Read(ARLENTH_READ_IMAGE_THUMBS, lost).at(0, 6);
  ASSERT_GE(FileSize(first), 0);

  // Rewritten (another picture, another time): the old thumbnail goes with the old row.
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120 -frames:v 1", lost));
  struct timeval later[2] = {{1797000000, 0}, {1797000000, 0}};
  ASSERT_EQ(utimes(lost.c_str(), later), 0);
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_UPDATE, &rec), 0);
  const std::string second = Read(ARLENTH_READ_IMAGE_THUMBS, lost).at(0, 6);
  ASSERT_NE(second, first);
  EXPECT_LT(FileSize(first), 0);
  EXPECT_EQ(committedSize(), std::to_string(FileSize(lost)));

  // Deleted: its thumbnail goes, and so does its row for every reader.
  ASSERT_EQ(ArlenthAPI(ARLENTH_REQUEST_DELETE, &rec), 0);
  EXPECT_LT(FileSize(second), 0);
  EXPECT_EQ(committedSize(), "");
  unlink(lost.c_str());
}
