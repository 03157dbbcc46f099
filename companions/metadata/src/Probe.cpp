#include "Probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "AvOwners.h"
#include "Parsers.h"
#include "Scaled.h"

namespace arlenth {

namespace {

// Files are opened through an AVIOContext of our own, so that their first bytes can be looked at
// before a demuxer is chosen without opening them twice; FFmpeg leaves such a context to its owner.
void CloseFormat(AVFormatContext* f) {
  AVIOContext* pb = f ? f->pb : nullptr;
  avformat_close_input(&f);
  avio_closep(&pb);
}
struct FormatCloser {
  void operator()(AVFormatContext* f) const { CloseFormat(f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The probe of a video is kept on its thread for the frame grab that follows it: opening the file
// again found its streams again, decoding their first frames, a fifth of indexing a video. Plain
// pointers: a thread-local with a destructor would keep this module from ever being unloaded.
thread_local AVFormatContext* t_keptFormat = nullptr;
thread_local std::string* t_keptPath = nullptr;
std::atomic<long> g_opens{0};
std::atomic<long> g_framesDecoded{0};
std::atomic<long> g_probesSkipped{0};
std::atomic<long> g_fileTypeKnown{0};
std::atomic<long> g_mpegAudioKnown{0};
std::atomic<long> g_headerOnly{0};
std::atomic<long> g_grabsParsed{0};
std::atomic<long> g_filteredDecodes{0};

// Video packets read after a seek before one without a key flag is decoded anyway.
constexpr int kKeySearch = 250;

// A packet of the video handed to its decoder: one frame decoded.
bool Send(AVCodecContext* c, const AVPacket* pkt) {
  if (avcodec_send_packet(c, pkt) < 0) return false;
  ++g_framesDecoded;
  if ((c->codec_id == AV_CODEC_ID_H264 || c->codec_id == AV_CODEC_ID_HEVC) && c->skip_loop_filter < AVDISCARD_ALL)
    ++g_filteredDecodes;
  return true;
}

// A key frame decoded alone is no reference for any later frame, and its in-loop filters (H.264's
// deblocking, HEVC's deblocking and SAO) only smooth block edges a few pixels wide, which scaling
// to a thumbnail averages away: they took a tenth of a grab, small clip or HD. Frames decoded
// from there on (a stream without key flags) are references, and are filtered as any player does.
// Other codecs' filters are left as their decoders have them.
void FilterLoop(AVCodecContext* c, bool on) {
  const bool known = c->codec_id == AV_CODEC_ID_H264 || c->codec_id == AV_CODEC_ID_HEVC;
  c->skip_loop_filter = on || !known ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

bool Receive(AVCodecContext* c, AVFrame* frame) { return avcodec_receive_frame(c, frame) >= 0; }

// H.264 decoders opened for frame grabs, kept for the next file of the same encoding: opening one
// cleared a context of a few hundred KB and built its tables again, a sixth of a small clip's grab.
// A decoder is reused only for a stream whose header is byte for byte the one it was opened with,
// and only when it saw no parameter sets of its own in the frames it decoded (they would outlive
// the flush). Shared by the analysis threads; freed when the module is unloaded.
// Kept only for pictures up to SD size, where opening costs as much as decoding: a kept decoder
// holds its picture buffers, and those of larger pictures would cost more memory than time saved.
std::atomic<long> g_decoderOpens{0};
constexpr size_t kKeptDecoders = 4;
constexpr int64_t kKeptPixels = 720 * 576;

struct KeptDecoder {
  AVCodecContext* ctx;
  AVCodecParameters* par;  // what it was opened with
  int lowres;
};

class DecoderPool {
 public:
  ~DecoderPool() {
    for (KeptDecoder& k : kept_) Free(k);
  }
  // A flushed decoder opened for `par` at `lowres`, or null.
  AVCodecContext* Take(const AVCodecParameters* par, int lowres) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->lowres != lowres || !SameStream(it->par, par)) continue;
      AVCodecContext* c = it->ctx;
      avcodec_parameters_free(&it->par);
      kept_.erase(it);
      return c;
    }
    return nullptr;
  }
  void Give(AVCodecContext* c, const AVCodecParameters* par) {
    KeptDecoder k{c, avcodec_parameters_alloc(), c->lowres};
    if (!k.par || avcodec_parameters_copy(k.par, par) < 0) {
      Free(k);
      return;
    }
    avcodec_flush_buffers(c);
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= kKeptDecoders) {
      Free(kept_.front());
      kept_.erase(kept_.begin());
    }
    kept_.push_back(k);
  }

 private:
  static void Free(KeptDecoder& k) {
    avcodec_free_context(&k.ctx);
    avcodec_parameters_free(&k.par);
  }
  // The fields avcodec_parameters_to_context gives a video decoder.
  static bool SameStream(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->codec_id == b->codec_id && a->codec_tag == b->codec_tag && a->format == b->format &&
           a->width == b->width && a->height == b->height && a->profile == b->profile && a->level == b->level &&
           a->sample_aspect_ratio.num == b->sample_aspect_ratio.num &&
           a->sample_aspect_ratio.den == b->sample_aspect_ratio.den && a->field_order == b->field_order &&
           a->color_range == b->color_range && a->color_primaries == b->color_primaries &&
           a->color_trc == b->color_trc && a->color_space == b->color_space &&
           a->chroma_location == b->chroma_location && a->bits_per_coded_sample == b->bits_per_coded_sample &&
           a->bits_per_raw_sample == b->bits_per_raw_sample && a->video_delay == b->video_delay &&
           a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || memcmp(a->extradata, b->extradata, size_t(a->extradata_size)) == 0);
  }
  std::mutex mutex_;
  std::vector<KeptDecoder> kept_;
};

DecoderPool g_decoders;

// Whether an H.264 packet in avcC form (ISO/IEC 14496-15 5.3.3.1: NAL units after a length of
// lengthSizeMinusOne + 1 bytes) carries a sequence or picture parameter set (nal_unit_type 7, 8),
// which would stay in its decoder. Anything not parsed as such counts as carrying one.
bool CarriesParameterSets(const AVPacket* pkt, const AVCodecParameters* par) {
  if (par->extradata_size < 5 || par->extradata[0] != 1) return true;
  const size_t lengthSize = size_t(par->extradata[4] & 3) + 1;
  const uint8_t* p = pkt->data;
  size_t left = pkt->size > 0 ? size_t(pkt->size) : 0;
  while (left > 0) {
    if (left < lengthSize + 1) return true;
    size_t n = 0;
    for (size_t i = 0; i < lengthSize; ++i) n = n << 8 | p[i];
    p += lengthSize;
    left -= lengthSize;
    if (n == 0 || n > left) return true;
    const int type = p[0] & 0x1F;
    if (type == 7 || type == 8) return true;
    p += n;
    left -= n;
  }
  return false;
}

// The steps of FFmpeg's own probe (av_probe_input_buffer2): PROBE_BUF_MIN doubled up to
// PROBE_BUF_MAX, each step answered only above AVPROBE_SCORE_RETRY but the last.
constexpr size_t kProbeMin = 2048, kProbeMax = size_t(1) << 20;

// A song's ID3v2 tag (with cover art, a few hundred KB) comes before its first frame. FFmpeg's
// probe asks every demuxer at each step, and no answer counts until its buffer holds the whole tag
// (they are capped below the threshold): an MP3 with a 100 KB cover took 3 ms to open instead of
// 20 us. Those steps are skipped: the first step probed is the first that holds the tag, with the
// same buffer, call and threshold as FFmpeg's own, so the demuxer found is the one FFmpeg finds.
// Null (FFmpeg probes) when the file has no such tag, its first step holds it already or only the
// last step would answer.
const AVInputFormat* ProbePastId3(AVIOContext* pb, const std::string& path, const uint8_t* head, size_t headSize,
                                  int* score) {
  const size_t tag = Id3TagLength(head, headSize);
  if (tag == 0) return nullptr;
  size_t step = kProbeMin;
  while (step < kProbeMax && step <= tag + 16) step <<= 1;
  if (step == kProbeMin) return nullptr;
  if (avio_seek(pb, 0, SEEK_SET) != 0) return nullptr;
  std::vector<uint8_t> buf;
  for (; step < kProbeMax; step <<= 1) {
    const size_t have = buf.size();
    buf.resize(step + AVPROBE_PADDING_SIZE);
    const int n = avio_read(pb, buf.data() + have, static_cast<int>(step - have));
    if (n < 0 && n != AVERROR_EOF) return nullptr;
    const size_t got = have + (n > 0 ? size_t(n) : 0);
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), 0);
    AVProbeData pd{};
    pd.filename = path.c_str();
    pd.buf = buf.data();
    pd.buf_size = static_cast<int>(got);
    *score = AVPROBE_SCORE_RETRY;
    if (const AVInputFormat* fmt = av_probe_input_format2(&pd, 1, score)) return fmt;
    if (got < step) {  // the file's end: FFmpeg's next step reads nothing and takes any answer
      *score = 0;
      return av_probe_input_format2(&pd, 1, score);
    }
    buf.resize(step);
  }
  return nullptr;
}

// An ISO base media file starts with its File Type box (ISO/IEC 14496-12 4.3: size, "ftyp",
// major_brand). FFmpeg's probe asked each of its 300-odd demuxers about the first 2 KB of every
// clip, a quarter of opening one, to find what such a box says: the MP4/QuickTime demuxer scores
// it highest of all (AVPROBE_SCORE_MAX) unless the brand is a still picture's. Only brands of
// audio and video files are taken as known; any other is left to the probe.
const AVInputFormat* FileTypeFormat(const uint8_t* h, size_t size, int* score) {
  if (!IsMediaFileType(h, size)) return nullptr;
  const AVInputFormat* mov = av_find_input_format("mov");
  if (mov) *score = AVPROBE_SCORE_MAX;
  return mov;
}

// FFmpeg's MP3 probe scores a run of seven frames or more at the start of a probe step's buffer
// AVPROBE_SCORE_EXTENSION + 1, enough to be taken at once; below seven it scores at most
// AVPROBE_SCORE_RETRY, which no step but the last takes, and the probe goes on with twice the
// bytes. No other demuxer claims such frames (each one's magic differs from the MPEG audio sync).
// Probing a song asked all of them at each step, a third of opening it. The first step whose
// buffer holds such a run is looked at here as that probe looks; a file that ends before it, or
// starts otherwise, is left to FFmpeg's probe.
// `first`: set to the first frame's header where the run's frames are all of its sample rate and
// channels, else 0.
const AVInputFormat* MpegAudioFormat(AVIOContext* pb, int* score, uint32_t* first) {
  constexpr int kFrames = 7;
  constexpr size_t kLastStep = 16384;  // seven frames of 320 kbit/s at 32 kHz, past a small tag
  std::vector<uint8_t> buf;
  if (avio_seek(pb, 0, SEEK_SET) != 0) return nullptr;
  for (size_t step = kProbeMin; step <= kLastStep; step <<= 1) {
    const size_t have = buf.size();
    buf.resize(step);
    if (avio_read(pb, buf.data() + have, static_cast<int>(step - have)) != static_cast<int>(step - have))
      return nullptr;
    bool alike = false;
    if (!MpegAudioRun(buf.data(), step, kFrames, first, &alike)) continue;
    if (!alike) *first = 0;
    const AVInputFormat* mp3 = av_find_input_format("mp3");
    if (mp3) *score = AVPROBE_SCORE_EXTENSION + 1;
    return mp3;
  }
  return nullptr;
}

// The demuxer FFmpeg's probe would find for the file open in `pb`, and the score it would give
// (probe_score), where its first bytes tell it alone; null (FFmpeg probes) otherwise.
// song: the file may start with an ID3v2 tag.
// mpegAudio: set to the first MPEG audio frame's header where it was looked at, else 0.
const AVInputFormat* KnownFormat(AVIOContext* pb, const std::string& path, bool song, int* score, uint32_t* mpegAudio) {
  *mpegAudio = 0;
  uint8_t head[16] = {};
  if (avio_read(pb, head, sizeof head) != int(sizeof head)) return nullptr;
  const AVInputFormat* fmt = FileTypeFormat(head, sizeof head, score);
  if (fmt) {
    ++g_fileTypeKnown;
    return fmt;
  }
  if (!song) return nullptr;
  if ((fmt = ProbePastId3(pb, path, head, sizeof head, score)) != nullptr) {
    ++g_probesSkipped;
  } else if ((fmt = MpegAudioFormat(pb, score, mpegAudio)) != nullptr) {
    ++g_mpegAudioKnown;
  }
  return fmt;
}

// The first H.264 track's AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1:
// configurationVersion 1, then profile, compatibility flags, level) as the header gives it: what
// an item's DLNA profile is chosen from. Looked at before the streams are probed, which may add
// extradata that a header-only open would not see.
std::string HeaderAvcConfig(const AVFormatContext* f) {
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || p->codec_id != AV_CODEC_ID_H264 ||
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      continue;
    const uint8_t* b = p->extradata;
    if (b == nullptr || p->extradata_size < 4 || b[0] != 1) continue;
    char text[16];
    snprintf(text, sizeof text, "avc1.%02X%02X%02X", b[1], b[2], b[3]);
    return text;
  }
  return std::string();
}

// An MP4 or QuickTime header tells all a record takes: the duration (mvhd), each track's codec,
// picture size and sample rate and channels (stsd), the frame rate (stts), rotation (tkhd). FFmpeg's
// stream probe then only opened a decoder per track and decoded its first frames to learn pixel and
// sample formats no record holds. Left to that probe: fragmented files (no duration in the
// header), tracks the header leaves incomplete, and AAC at 24 kHz or less, whose decoder may find
// SBR that doubles the rate the header gives.
bool HeaderTellsAll(const AVFormatContext* f) {
  if (!f->iformat || strcmp(f->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
  if (f->duration == AV_NOPTS_VALUE || f->duration <= 0 || f->nb_streams == 0) return false;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (p->codec_id != AV_CODEC_ID_H264 && p->codec_id != AV_CODEC_ID_HEVC) return false;
      if (p->width <= 0 || p->height <= 0 || st->avg_frame_rate.num <= 0 || st->avg_frame_rate.den <= 0) return false;
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (p->codec_id != AV_CODEC_ID_AAC && p->codec_id != AV_CODEC_ID_AC3) return false;
      if (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0) return false;
      if (p->codec_id == AV_CODEC_ID_AAC && p->sample_rate <= 24000) return false;
    } else if (p->codec_type != AVMEDIA_TYPE_DATA && p->codec_type != AVMEDIA_TYPE_SUBTITLE) {
      return false;
    }
  }
  return true;
}

// An MP3 whose first frame is a Xing, Info or VBRI header gets its duration from the frame count
// there (the demuxer sets it as it opens the file); the stream probe then only decoded its first
// frames to learn the sample rate and channels that their headers, looked at before the open
// (`first`, ISO/IEC 11172-3 2.4.1.3), already tell. Duration as FFmpeg's probe sets it from the
// stream's (update_stream_timings). Left to the probe: songs without such a header (their
// duration is estimated from the bit rates the probe sees) and files with more than the one
// stream (cover art).
bool SongHeaderTellsAll(AVFormatContext* f, uint32_t first) {
  if (!f->iformat || strcmp(f->iformat->name, "mp3") != 0 || f->nb_streams != 1) return false;
  AVStream* st = f->streams[0];
  AVCodecParameters* p = st->codecpar;
  if (p->codec_type != AVMEDIA_TYPE_AUDIO || p->codec_id != AV_CODEC_ID_MP3 || st->duration == AV_NOPTS_VALUE ||
      st->duration <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0)
    return false;
  static const int kRate[3] = {44100, 48000, 32000};
  const int version = (first >> 19) & 3, rate = (first >> 10) & 3;
  const int shift = version == 3 ? 0 : version == 2 ? 1 : 2;  // MPEG-1, 2, 2.5
  p->sample_rate = kRate[rate] >> shift;
  av_channel_layout_uninit(&p->ch_layout);
  av_channel_layout_default(&p->ch_layout, ((first >> 6) & 3) == 3 ? 1 : 2);
  f->duration = av_rescale_q_rnd(st->duration, st->time_base, AV_TIME_BASE_Q,
                                 static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  return f->duration > 0;
}

// The bit rate FFmpeg's stream probe sets from the file's size and duration.
void SetBitRateFromSize(AVFormatContext* f) {
  const int64_t size = f->pb ? avio_size(f->pb) : -1;
  if (size <= 0 || f->duration <= 0) return;
  const double rate = double(size) * 8.0 * AV_TIME_BASE / double(f->duration);
  if (rate >= 0 && rate <= double(INT64_MAX)) f->bit_rate = static_cast<int64_t>(rate);
}

// avc: when not null, set to HeaderAvcConfig of a file opened here (untouched for a kept probe).
FormatPtr Open(const std::string& path, bool song = false, std::string* avc = nullptr) {
  if (t_keptFormat && *t_keptPath == path) {
    FormatPtr kept(t_keptFormat);
    t_keptFormat = nullptr;
    ForgetKeptProbe();
    return kept;
  }
  ForgetKeptProbe();
  ++g_opens;
  AVIOContext* pb = nullptr;
  if (avio_open2(&pb, path.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return nullptr;
  int score = 0;
  uint32_t mpegAudio = 0;
  const AVInputFormat* known = KnownFormat(pb, path, song, &score, &mpegAudio);
  AVFormatContext* f = avformat_alloc_context();
  if (!f || avio_seek(pb, 0, SEEK_SET) != 0) {
    avformat_free_context(f);
    avio_closep(&pb);
    return nullptr;
  }
  f->pb = pb;
  if (avformat_open_input(&f, path.c_str(), known, nullptr) < 0) {  // frees f, not pb
    avio_closep(&pb);
    return nullptr;
  }
  FormatPtr ptr(f);
  if (known) f->probe_score = score;  // as FFmpeg's probe would have left it
  if (avc) *avc = HeaderAvcConfig(f);
  if (HeaderTellsAll(f) || (mpegAudio && SongHeaderTellsAll(f, mpegAudio))) {
    ++g_headerOnly;
    SetBitRateFromSize(f);
    return ptr;
  }
  // The probe's decoders run on this thread alone: by default each would start a thread per core
  // and clear a decoding context for each, most of a short file's probe, while the scan already
  // analyses files side by side.
  std::vector<AVDictionary*> options(f->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set(&o, "threads", "1", 0);
  const int rc = avformat_find_stream_info(f, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  if (rc < 0) return nullptr;
  return ptr;
}

void TakeTags(const AVDictionary* d, std::map<std::string, std::string>* tags) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
    std::string key = e->key;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tags->emplace(key, e->value);  // the first one seen wins
  }
}

// Phone clips are stored as the sensor sees them, with a matrix that turns them upright
// (av_display_rotation_get gives the counter-clockwise angle).
int QuarterTurns(const AVStream* st) {
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (std::isnan(ccw)) return 0;
  long turns = std::lround(-ccw / 90.0) % 4;
  if (turns < 0) turns += 4;
  return static_cast<int>(turns);
}

}  // namespace

std::string DurationText(double s) {
  if (!(s >= 0)) s = 0;
  long long ms = std::llround(s * 1000.0);
  char buf[40];
  snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
  return buf;
}

bool ProbeMedia(const std::string& path, AvInfo* out, bool song) {
  const char* unset = "?";  // no HeaderAvcConfig text
  out->avcConfig = unset;
  FormatPtr f = Open(path, song, &out->avcConfig);
  if (!f) return false;
  out->avcKnown = out->avcConfig != unset;
  if (!out->avcKnown) out->avcConfig.clear();
  out->container = f->iformat ? f->iformat->name : "";
  out->probeScore = f->probe_score;
  if (f->duration != AV_NOPTS_VALUE && f->duration > 0) out->durationSec = f->duration / double(AV_TIME_BASE);
  out->bitRate = f->bit_rate;
  TakeTags(f->metadata, &out->tags);
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    AVStream* st = f->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      if (out->attachedPicture.empty() && st->attached_pic.size > 0)
        out->attachedPicture.assign(st->attached_pic.data, st->attached_pic.data + st->attached_pic.size);
      continue;
    }
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && out->vcodec.empty()) {
      out->vcodec = avcodec_get_name(p->codec_id);
      out->width = p->width;
      out->height = p->height;
      out->quarterTurns = QuarterTurns(st);
      AVRational r = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
      if (r.num > 0 && r.den > 0) out->frameRate = std::to_string(r.num) + "/" + std::to_string(r.den);
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && out->acodec.empty()) {
      out->acodec = avcodec_get_name(p->codec_id);
      out->channels = p->ch_layout.nb_channels;
      out->sampleRate = p->sample_rate;
      if (out->bitRate <= 0) out->bitRate = p->bit_rate;
    }
    TakeTags(st->metadata, &out->tags);
  }
  if (!out->vcodec.empty()) {
    t_keptPath = new std::string(path);
    t_keptFormat = f.release();
  }
  return true;
}

long MediaOpens() { return g_opens; }
long FramesDecoded() { return g_framesDecoded; }
long ProbesPastId3() { return g_probesSkipped; }
long ProbesFromFileType() { return g_fileTypeKnown; }
long ProbesFromMpegAudio() { return g_mpegAudioKnown; }
long ProbesFromHeader() { return g_headerOnly; }
long DecoderOpens() { return g_decoderOpens; }
long GrabsParsed() { return g_grabsParsed; }
long LoopFilteredDecodes() { return g_filteredDecodes; }

void ForgetKeptProbe() {
  CloseFormat(t_keptFormat);
  t_keptFormat = nullptr;
  delete t_keptPath;
  t_keptPath = nullptr;
}

bool GrabVideoFrame(const std::string& path, int box, std::vector<uint8_t>* rgb, int* width, int* height) {
  FormatPtr f = Open(path);
  if (!f) return false;
  int idx = -1;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    AVStream* st = f->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      idx = static_cast<int>(i);
      break;
    }
  }
  if (idx < 0) return false;
  AVStream* st = f->streams[idx];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return false;
  // An MP4 or QuickTime file's packets are whole frames, its sync samples flagged from its sample
  // table, which is also what a seek lands on: the H.264 parser the demuxer asks for read every
  // packet's headers again, and parsing the first packet's parameter sets cost a tenth of a small
  // clip's grab. A stream whose parser was opened already (by a stream probe) keeps it.
  if (f->iformat && strcmp(f->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0 && !av_stream_get_parser(st))
    f->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  // Decoders that can (MJPEG and other DCT codecs) decode at the smallest scale that still
  // covers the thumbnail.
  int lowres = 0;
  if (codec->max_lowres > 0 && st->codecpar->width > 0 && st->codecpar->height > 0) {
    int tw = 0, th = 0;
    ThumbSize(st->codecpar->width, st->codecpar->height, box, &tw, &th);
    lowres = CoveringLowres(st->codecpar->width, st->codecpar->height, tw, th, codec->max_lowres);
  }
  const bool poolable =
      st->codecpar->codec_id == AV_CODEC_ID_H264 && int64_t(st->codecpar->width) * st->codecpar->height <= kKeptPixels;
  CodecPtr c(poolable ? g_decoders.Take(st->codecpar, lowres) : nullptr);
  if (!c) {
    c.reset(avcodec_alloc_context3(codec));
    if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return false;
    c->thread_count = 1;
    c->lowres = lowres;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
    ++g_decoderOpens;
  }
  if (f->duration > 0) {
    int64_t target = std::min<int64_t>(f->duration / 10, 10LL * AV_TIME_BASE);
    if (target > 0) av_seek_frame(f.get(), -1, target, AVSEEK_FLAG_BACKWARD);
  }
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return false;
  // The key frame where the seek landed is the picture: it alone is decoded, and drained out at
  // once rather than after the frames a decoder holds back for reordering. A stream whose packets
  // carry no key flags (or whose key frame does not decode alone) is decoded from there on.
  bool keyOnly = true;
  bool sawParameters = false;
  bool got = false;
  int packets = 0;
  FilterLoop(c.get(), false);
  while (!got && packets < 2000 && av_read_frame(f.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == idx) {
      ++packets;
      if (keyOnly && !(pkt->flags & AV_PKT_FLAG_KEY) && packets > kKeySearch) {
        keyOnly = false;
        FilterLoop(c.get(), true);
      }
      if (keyOnly && (pkt->flags & AV_PKT_FLAG_KEY)) {
        sawParameters = sawParameters || CarriesParameterSets(pkt.get(), st->codecpar);
        if (Send(c.get(), pkt.get()) && avcodec_send_packet(c.get(), nullptr) >= 0) got = Receive(c.get(), frame.get());
        if (!got) {  // decoded from this frame on, as any other stream
          avcodec_flush_buffers(c.get());
          keyOnly = false;
          FilterLoop(c.get(), true);
          if (Send(c.get(), pkt.get())) got = Receive(c.get(), frame.get());
        }
      } else if (!keyOnly) {
        if (Send(c.get(), pkt.get())) got = Receive(c.get(), frame.get());
      }
    }
    av_packet_unref(pkt.get());
  }
  if (!got && !keyOnly) {  // the decoder may hold the frame until it is drained
    avcodec_send_packet(c.get(), nullptr);
    got = Receive(c.get(), frame.get());
  }
  if (av_stream_get_parser(st)) ++g_grabsParsed;
  if (!got || frame->width <= 0 || frame->height <= 0) return false;
  // The picture as it is shown: pixels that are not square (a DVD's 720x576 at 4:3) stretch its
  // width, as ffprobe's display aspect says.
  double shown = frame->width;
  const AVRational sar = av_guess_sample_aspect_ratio(f.get(), st, frame.get());
  if (sar.num > 0 && sar.den > 0) {
    const double stretched = frame->width * av_q2d(sar);
    if (stretched >= frame->width / 4.0 && stretched <= frame->width * 4.0) shown = stretched;
  }
  double scale = std::min(1.0, std::min(double(box) / shown, double(box) / frame->height));
  int w = std::max(1, int(shown * scale + 0.5)), h = std::max(1, int(frame->height * scale + 0.5));
  const ScalerUse sws(
      ScalerShape{frame->width, frame->height, frame->format, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR, false});
  if (!sws.get()) return false;
  rgb->assign(size_t(w) * h * 3, 0);
  uint8_t* dst[4] = {rgb->data(), nullptr, nullptr, nullptr};
  int stride[4] = {w * 3, 0, 0, 0};
  sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride);
  *width = w;
  *height = h;
  // Kept only when its one key frame alone was decoded: a decoder fed from there on may hold
  // more than that frame's state.
  if (poolable && keyOnly && !sawParameters) {
    frame.reset();
    g_decoders.Give(c.release(), st->codecpar);
  }
  return true;
}

}  // namespace arlenth
