#include "Analyse.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Exif.h"
#include "Parsers.h"
#include "Probe.h"
#include "Thumbs.h"

namespace arlenth {

namespace {

constexpr size_t kPictureHead = 256 * 1024;
std::atomic<long> g_headBytes{0};

std::string ThumbName(const std::string& dir, const FileIdentity& id, const char* tag) {
  char buf[128];
  snprintf(buf, sizeof buf, "/%lld_%lld_%lld_%s.jpg", static_cast<long long>(id.dev), static_cast<long long>(id.ino),
           static_cast<long long>(id.mtime), tag);
  return dir + buf;
}

void Put(Columns* c, const char* name, const std::string& v) {
  if (!v.empty()) c->emplace_back(name, v);
}
void PutInt(Columns* c, const char* name, long long v) {
  if (v > 0) c->emplace_back(name, std::to_string(v));
}

std::string Tag(const AvInfo& av, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = av.tags.find(k);
    if (it != av.tags.end() && !it->second.empty()) return it->second;
  }
  return std::string();
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

void AnalyseImage(const std::string& path, const FileIdentity& id, const std::string& dir, int box, bool colour,
                  Analysis* a) {
  // The file is opened once: its head holds the frame header and the EXIF block; the rest is read
  // only when the picture itself has to be scaled.
  std::unique_ptr<FILE, FileCloser> f(OpenToRead(path));
  std::vector<uint8_t> bytes;
  int w = 0, h = 0;
  if (f) {
    // Frame headers of JPEG files sit after the EXIF block, which may hold a 64 KB thumbnail; the
    // head is no larger than the file (a byte over, so that its end shows): a buffer of a quarter MB
    // cleared for a picture of a few KB cost more than reading it.
    size_t head = kPictureHead;
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0 && st.st_size >= 0 && uint64_t(st.st_size) < head)
      head = size_t(st.st_size) + 1;
    bytes.resize(head);
    g_headBytes += long(head);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f.get()));
    ImageSize(bytes.data(), bytes.size(), &w, &h);
  }
  ExifInfo ex;
  bool hasExif = ReadExif(bytes.data(), bytes.size(), &ex);
  if ((w <= 0 || h <= 0) && ex.width > 0 && ex.height > 0) {
    w = ex.width;
    h = ex.height;
  }
  PutInt(&a->cols, "width", w);
  PutInt(&a->cols, "height", h);
  if (hasExif) {
    Put(&a->cols, "make", ex.make);
    Put(&a->cols, "model", ex.model);
    Put(&a->cols, "exif_date", ex.dateOriginal);
    Put(&a->cols, "exif_mdate", ex.dateTime);
    Put(&a->cols, "iso", ex.iso);
    Put(&a->cols, "exposure", ex.exposure);
    Put(&a->cols, "fnumber", ex.fnumber);
    Put(&a->cols, "flash", ex.flash);
    Put(&a->cols, "focal", ex.focal);
    PutInt(&a->cols, "orientation", ex.orientation);
    if (ex.hasGps) {
      char buf[64];
      snprintf(buf, sizeof buf, "%.6f", ex.latitude);
      a->cols.emplace_back("lat", buf);
      snprintf(buf, sizeof buf, "%.6f", ex.longitude);
      a->cols.emplace_back("lon", buf);
      Put(&a->cols, "datum", ex.datum);
    }
  }
  // The camera's own thumbnail is the cheap way; otherwise the picture is decoded and scaled.
  ThumbInfo t;
  t.analyse = colour;
  std::string dst = ThumbName(dir, id, "0");
  // Both are stored as the sensor saw them: the thumbnail is turned as the picture is shown.
  const int upright = hasExif ? ex.orientation : 1;
  bool ok = !ex.thumbnail.empty() && ThumbFromEncoded(ex.thumbnail.data(), ex.thumbnail.size(), dst, box, &t, upright);
  if (!ok && f && ReadRest(f.get(), &bytes, size_t(256) << 20))
    ok = ThumbFromEncoded(bytes.data(), bytes.size(), dst, box, &t, upright);
  if (!ok) return;
  a->thumbs.push_back(ThumbRow{t.width, t.height, static_cast<int64_t>(t.bytes), dst});
  if (t.analysed) {
    a->cols.emplace_back("color", std::to_string(t.colour));
    a->cols.emplace_back("composition", std::to_string(t.composition));
    a->cols.emplace_back("analysed", "1");
  }
}

// False when the file holds nothing to play: no container reads it (an empty file, a clip cut
// before its index) or it carries no audio or video stream.
bool AnalyseAv(const std::string& path, const TypeInfo& type, const FileIdentity& id, const std::string& dir, int box,
               Analysis* a) {
  struct ProbeDone {
    ~ProbeDone() { ForgetKeptProbe(); }
  } done;
  AvInfo av;
  if (!ProbeMedia(path, &av, type.kind == Kind::Audio) || (av.vcodec.empty() && av.acodec.empty())) return false;
  if (av.durationSec >= 0) a->cols.emplace_back("duration", DurationText(av.durationSec));
  PutInt(&a->cols, "bitrate", av.bitRate);
  Put(&a->cols, "container", av.container);
  Put(&a->cols, "vcodec", av.vcodec);
  Put(&a->cols, "acodec", av.acodec);
  PutInt(&a->cols, "width", av.width);
  PutInt(&a->cols, "height", av.height);
  Put(&a->cols, "framerate", av.frameRate);
  // Empty too: a video whose header names no configuration is not opened again to look.
  if (type.kind == Kind::Video && av.avcKnown) a->cols.emplace_back("avc", av.avcConfig);
  PutInt(&a->cols, "channels", av.channels);
  PutInt(&a->cols, "samplerate", av.sampleRate);
  Put(&a->cols, "title", Tag(av, {"title"}));
  std::string artist = Tag(av, {"artist", "album_artist"});
  Put(&a->cols, "artist", artist);
  Put(&a->cols, "composer", Tag(av, {"composer"}));
  std::string genre = Tag(av, {"genre"});
  Put(&a->cols, "genre", genre);
  // A song's date is its release: the time a file was encoded (creation_time) is not one.
  std::string date = type.kind == Kind::Audio ? Tag(av, {"date", "year"}) : Tag(av, {"date", "creation_time", "year"});
  Put(&a->cols, "date", date);
  std::string year = date.size() >= 4 ? date.substr(0, 4) : std::string();
  Put(&a->cols, "year", year);
  std::string track = Tag(av, {"track"});
  if (!track.empty()) PutInt(&a->cols, "track", atoll(track.c_str()));  // "3/12" is track 3
  if (type.kind == Kind::Audio) {
    std::string album = Tag(av, {"album"});
    if (!album.empty()) {
      a->hasAlbum = true;
      a->album.title = album;
      a->album.artist = Tag(av, {"album_artist", "artist"});
      a->album.year = year;
      a->album.genre = genre;
      ThumbInfo t;
      std::string art = ThumbName(dir, id, "art");
      if (!av.attachedPicture.empty() &&
          ThumbFromEncoded(av.attachedPicture.data(), av.attachedPicture.size(), art, box, &t)) {
        a->album.art = art;
        a->album.artWidth = t.width;
        a->album.artHeight = t.height;
      }
    }
  } else if (!av.vcodec.empty()) {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ThumbInfo t;
    std::string dst = ThumbName(dir, id, "0");
    if (GrabVideoFrame(path, box, &rgb, &w, &h) &&
        ThumbFromRgb(rgb.data(), w, h, dst, &t, OrientationOfQuarterTurns(av.quarterTurns)))
      a->thumbs.push_back(ThumbRow{t.width, t.height, static_cast<int64_t>(t.bytes), dst});
  }
  return true;
}

}  // namespace

long PictureHeadBytes() { return g_headBytes; }

bool AnalyseFile(const std::string& path, const TypeInfo& type, const FileIdentity& id, const std::string& dir, int box,
                 Analysis* a, bool colour) {
  a->cols.emplace_back("kind", std::to_string(static_cast<int>(type.kind)));
  a->cols.emplace_back("dev", std::to_string(id.dev));
  a->cols.emplace_back("ino", std::to_string(id.ino));
  a->cols.emplace_back("size", std::to_string(id.size));
  a->cols.emplace_back("mtime", std::to_string(id.mtime));
  a->cols.emplace_back("mime", type.mime);
  a->cols.emplace_back("preference", "0");
  switch (type.kind) {
    case Kind::Image:
      AnalyseImage(path, id, dir, box, colour, a);
      break;
    case Kind::Audio:
    case Kind::Video:
      return AnalyseAv(path, type, id, dir, box, a);
    case Kind::Text:
      break;
    case Kind::Unknown:
      return false;
  }
  return true;
}

}  // namespace arlenth
