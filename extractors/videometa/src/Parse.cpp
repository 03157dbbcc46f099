// VideoMetaParse: container tags and stream facts by libavformat, file facts by path facts, and
// the key frame by a worker that the parse can stop.
#include "Parse.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ganthorp/KeyFrameCore.h"
#include "pindrel/PathFacts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace pindrel {

namespace {

char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void Set(char*& slot, const std::optional<std::string>& v) {
  if (v && !v->empty() && !slot) slot = Dup(*v);
}

std::optional<std::string> Tag(const AVFormatContext* fmt, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(fmt->metadata, key, nullptr, 0);
  if (!e || !e->value || !*e->value) return std::nullopt;
  return std::string(e->value);
}

bool IsWmv(const AVFormatContext* fmt) {
  return fmt->url && (std::strstr(fmt->url, ".wmv") || std::strstr(fmt->url, ".WMV"));
}

int FirstStream(const AVFormatContext* fmt, AVMediaType type) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  return -1;
}

// Duration from the streams when the container has none: the longer-counted of the first video
// and audio streams, else size over the video bit rate.
double StreamEstimate(const AVFormatContext* fmt, int64_t fileSize) {
  const int v = FirstStream(fmt, AVMEDIA_TYPE_VIDEO), a = FirstStream(fmt, AVMEDIA_TYPE_AUDIO);
  const AVStream* taken = nullptr;
  if (v >= 0 && a >= 0) {
    taken = fmt->streams[v]->duration < fmt->streams[a]->duration ? fmt->streams[a] : fmt->streams[v];
  } else if (v >= 0) {
    taken = fmt->streams[v];
  } else if (a >= 0) {
    taken = fmt->streams[a];
  }
  double d = 0;
  if (taken && taken->duration > 0 && taken->duration != AV_NOPTS_VALUE && taken->time_base.den > 0)
    d = static_cast<double>(taken->duration) * taken->time_base.num / taken->time_base.den;
  if (d > 0) return d;
  if (v >= 0) {
    const int64_t b = fmt->streams[v]->codecpar->bit_rate;
    if (b > 8 && fileSize > 0) d = fileSize * 0.9 / static_cast<double>(b / 8);
  }
  return d;
}

// Quarter turns of the stream's display matrix (0 to 3).
int QuarterTurns(const AVStream* st) {
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (!std::isfinite(degrees)) return 0;
  return static_cast<int>(((std::lround(degrees / 90.0) % 4) + 4) % 4);
}

int32_t Clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

// The stream step: probe, duration, video codec, bit rate and size. 0 when a video stream was
// found; 12 otherwise.
int StreamStep(VideoMetaGeneral& g, AVFormatContext* fmt, const PathFacts& facts, double& d) {
  int result = 12;
  if (!IsWmv(fmt)) result = avformat_find_stream_info(fmt, nullptr) >= 0 ? 0 : 12;
  const int64_t size = facts.Size().value_or(0);
  d = fmt->duration == AV_NOPTS_VALUE ? 0 : fmt->duration / 1e6;
  if (d < 1) d = StreamEstimate(fmt, size);
  if (d < 0) return result;
  g.duration = Dup(DurationText(d));
  const int v = FirstStream(fmt, AVMEDIA_TYPE_VIDEO);
  // The bit rate is the file's, with a video stream or without (a song has one too).
  int64_t bitRate = IsWmv(fmt) && v >= 0 ? fmt->streams[v]->codecpar->bit_rate : fmt->bit_rate;
  if (bitRate < 1 && size != 0 && d > 0) bitRate = static_cast<int64_t>(size * 8 / d);
  g.bitRate = Clamp32(bitRate);
  if (v < 0) return result;
  const AVCodecParameters* par = fmt->streams[v]->codecpar;
  // The codec's own name ("h264", "vp8"), as ffprobe shows it: the name of whichever encoder or
  // decoder library happens to be built in ("libx264", "libvpx") says nothing about the file.
  if (avcodec_find_encoder(par->codec_id) || avcodec_find_decoder(par->codec_id))
    g.videoCodec = Dup(avcodec_get_name(par->codec_id));
  if (par->width > 0 && par->height > 0) {
    // The picture as it is shown: a phone's portrait video is stored wide with a quarter turn.
    // Pixels that are not square keep the coded size: a device judges by it whether it can play.
    const bool turned = QuarterTurns(fmt->streams[v]) % 2 == 1;
    g.width = turned ? par->height : par->width;
    g.height = turned ? par->width : par->height;
  }
  return 0;
}

void FillContainer(VideoMetaGeneral& g, const AVFormatContext* fmt, const PathFacts& facts) {
  Set(g.title, Tag(fmt, "title"));
  Set(g.title, facts.BaseName());
  // The year tag is "date" (or "year") in FFmpeg's dictionary; its leading number counts.
  std::optional<std::string> year = Tag(fmt, "date");
  if (!year) year = Tag(fmt, "year");
  if (year && std::atoi(year->c_str()) > 0) Set(g.date, std::to_string(std::atoi(year->c_str())));
  Set(g.date, facts.ModifiedTimeText());
  Set(g.comment, Tag(fmt, "comment"));
  const int a = FirstStream(fmt, AVMEDIA_TYPE_AUDIO);
  if (a >= 0) {
    const AVCodecParameters* par = fmt->streams[a]->codecpar;
    if (avcodec_find_decoder(par->codec_id)) Set(g.audioCodec, std::string(avcodec_get_name(par->codec_id)));
    if (par->ch_layout.nb_channels != 0) Set(g.audioChannels, std::to_string(par->ch_layout.nb_channels));
  }
  Set(g.genre, Tag(fmt, "genre"));
  Set(g.copyright, Tag(fmt, "copyright"));
  Set(g.author, Tag(fmt, "author"));
  Set(g.author, Tag(fmt, "artist"));
}

void FillFile(VideoMetaFile& f, const char* path, const PathFacts& facts) {
  f.filePath = Dup(path);
  Set(f.fileName, facts.FileName());
  Set(f.mimeType, MimeType(path));
  Set(f.modifiedTime, facts.ModifiedTimeText());
}

VideoMetaRecord* NewRecord() {
  auto* r = static_cast<VideoMetaRecord*>(std::calloc(1, sizeof(VideoMetaRecord)));
  if (!r) return nullptr;
  r->general = static_cast<VideoMetaGeneral*>(std::calloc(1, sizeof(VideoMetaGeneral)));
  r->file = static_cast<VideoMetaFile*>(std::calloc(1, sizeof(VideoMetaFile)));
  if (!r->general || !r->file) {
    Release(r);
    return nullptr;
  }
  r->general->width = r->general->height = r->general->bitRate = r->general->unused11 = -1;
  r->file->unused9 = -1;
  return r;
}

// The worker's job: one key frame, written to jpegPath. 0 when bytes were written, else 20.
int WriteKeyFrame(const std::string& path, const std::string& jpegPath, const std::atomic<bool>* cancel) {
  int result = 20;
  unsigned char** jpegs = nullptr;
  int* sizes = nullptr;
  int produced = 0;
  int position = 0;
  ganthorp::GenerateKeyFrames(path.c_str(), &position, 1, &jpegs, &sizes, &produced, cancel);
  if (produced == 1 && !(cancel && cancel->load())) {
    if (FILE* out = std::fopen(jpegPath.c_str(), "wb")) {
      if (std::fwrite(jpegs[0], 1, static_cast<size_t>(sizes[0]), out) > 0) result = 0;
      std::fclose(out);
    }
  }
  ganthorp::FreeKeyFrames(jpegs, sizes, produced);
  return result;
}

}  // namespace

bool RunKeyFrameWorker(const char* path, const char* jpegPath, std::chrono::milliseconds limit) {
  // Shared by the parse and the worker: whichever ends last frees it.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> cancel{false};
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker;
  try {
    worker = std::thread([shared, p = std::string(path), j = std::string(jpegPath ? jpegPath : "")] {
      WriteKeyFrame(p, j, &shared->cancel);
      std::lock_guard<std::mutex> lock(shared->m);
      shared->done = true;
      shared->cv.notify_all();
    });
  } catch (const std::system_error&) {
    std::printf("@@@@ ZodoVurorer [ERROR] Fail to create thread.!!!!!/n");
    std::fflush(stdout);
    return false;
  }
  bool inTime;
  {
    std::unique_lock<std::mutex> lock(shared->m);
    inTime = shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  }
  // Past the limit the worker is asked to stop; FFmpeg's interrupt callback makes its blocking
  // calls return, and it closes its own input before it ends.
  if (!inTime) shared->cancel = true;
  worker.join();
  return inTime;
}

VideoMetaRecord* Parse(const char* given, const char* jpegPath, std::chrono::milliseconds limit) {
  if (!given) return nullptr;
  // A relative path is taken from the working folder: the record and the key-frame worker get
  // the whole path, whose last part the file facts read as the name.
  std::string whole = given;
  if (!whole.empty() && whole[0] != '/') {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(whole, error);
    if (!error) whole = absolute.lexically_normal().string();
  }
  const char* path = whole.c_str();
  VideoMetaRecord* r = NewRecord();
  if (!r) return nullptr;
  const PathFacts facts(path);
  Set(r->file->fileSize, facts.SizeText());
  if (!r->file->fileSize) {
    Release(r);
    return nullptr;
  }
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) {
    FillFile(*r->file, path, facts);
    return r;
  }
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&fmt, avformat_close_input);
  double d = 0;
  if (StreamStep(*r->general, fmt, facts, d) != 0) {
    Release(r);
    return nullptr;
  }
  FillContainer(*r->general, fmt, facts);
  FillFile(*r->file, path, facts);
  const auto ext = facts.Extension();
  const bool skip = ext && std::string("divx, DIVX").find(*ext) != std::string::npos;
  if (!skip && d > 0 && jpegPath) RunKeyFrameWorker(path, jpegPath, limit);
  return r;
}

void Release(VideoMetaRecord* r) {
  if (!r) return;
  if (VideoMetaGeneral* g = r->general) {
    for (char* s : {g->title, g->date, g->comment, g->duration, g->videoCodec, g->audioCodec, g->genre, g->copyright,
                    g->audioChannels, g->author})
      std::free(s);
    std::free(g);
  }
  if (VideoMetaFile* f = r->file) {
    for (char* s : {f->text1, f->text2, f->text3, f->fileName, f->filePath, f->mimeType, f->caption, f->fileSize,
                    f->text11, f->modifiedTime})
      std::free(s);
    std::free(f);
  }
  std::free(r);
}

}  // namespace pindrel
