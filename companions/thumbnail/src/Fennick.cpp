// Pictures through FFmpeg: a still image (JPEG, PNG) is a one-picture video to libavformat.
#include "thumbnail/Fennick.h"

#include <gd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Owns the demuxer and the decoder of one source. The destructor may run at any stage of opening,
// since both FFmpeg free functions accept a pointer that is still null. The decoder stays null
// until FirstPicture creates it.
struct Input {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  int stream = -1;
  ~Input() {
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  bool Open(const char* path) {
    // On failure avformat_open_input frees the context and sets fmt to null, so the destructor has
    // nothing left to close.
    if (!path || avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    return stream >= 0;
  }
};

// Writes each 16-bit unit as one to three UTF-8 bytes: 0x20AC becomes E2 82 AC. A null pointer
// gives an empty string.
std::string Narrow(const char16_t* p) {
  std::string out;
  for (; p && *p; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The first picture of the source, decoded.
bool FirstPicture(Input& in, AVFrame* frame) {
  const AVCodecParameters* par = in.fmt->streams[in.stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  in.dec = avcodec_alloc_context3(codec);
  if (!in.dec || avcodec_parameters_to_context(in.dec, par) < 0 || avcodec_open2(in.dec, codec, nullptr) < 0)
    return false;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!pkt) return false;
  // The limit counts packets of all streams, so a source whose video never yields a picture ends
  // the search after 1000 reads.
  for (int packets = 0; packets < 1000; ++packets) {
    if (av_read_frame(in.fmt, pkt.get()) < 0) {
      avcodec_send_packet(in.dec, nullptr);  // drain what the decoder holds
      return avcodec_receive_frame(in.dec, frame) >= 0;
    }
    const bool ours = pkt->stream_index == in.stream;
    const int sent = ours ? avcodec_send_packet(in.dec, pkt.get()) : 0;
    // The packet must be released before the next read, also when it belongs to another stream.
    // The decoder holds its own reference to what it was sent.
    av_packet_unref(pkt.get());
    // EAGAIN means that the decoder's output must be read first, which the next line does, so it
    // does not end the search.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
    if (ours && avcodec_receive_frame(in.dec, frame) >= 0) return true;
  }
  return false;
}

}  // namespace

// Size -1 x -1 with the unusable status is set first, so each early return reports failure. No
// picture is decoded through FirstPicture; the size comes from the stream's parameters.
FennickImageInfo get_size(const char* path) {
  FennickImageInfo info{};
  info.width = info.height = -1;
  info.status = kFennickUnusable;
  Input in;
  if (!in.Open(path)) return info;
  const AVCodecParameters* par = in.fmt->streams[in.stream]->codecpar;
  if (par->width <= 0 || par->height <= 0) return info;
  // The picture as it is shown: pixels that are not square stretch its width.
  info.width = par->width;
  info.height = par->height;
  const AVRational sar = av_guess_sample_aspect_ratio(in.fmt, in.fmt->streams[in.stream], nullptr);
  // A zero numerator means that the ratio is unknown; the stored width then stands.
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
    // 720 stored pixels at 16:15 are shown as 768. A result of 65536 or more is dropped in favour
    // of the stored width.
    const int64_t shown = av_rescale(par->width, sar.num, sar.den);
    if (shown > 0 && shown < (1 << 16)) info.width = static_cast<int>(shown);
  }
  info.status = kFennickOwn;
  return info;
}

// The temporary string lives until get_size returns, so the pointer stays valid for the whole
// call.
FennickImageInfo get_sizeW(const char16_t* path) { return get_size(Narrow(path).c_str()); }

int gen_thumbnailW(const char* source, const char* jpegPath, int width, int height) {
  constexpr int kFailed = 0, kDone = 2;
  // The limit keeps the RGB buffer within an int: 16384 x 16384 x 3 is 805306368 bytes.
  if (!jpegPath || width <= 0 || height <= 0 || width > 16384 || height > 16384) return kFailed;
  Input in;
  if (!in.Open(source)) return kFailed;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (!frame || !FirstPicture(in, frame.get()) || frame->width <= 0 || frame->height <= 0) return kFailed;
  // Source size and pixel format come from the decoded frame. The picture is stretched to exactly
  // width x height, so keeping its proportions is up to the caller.
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                   height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return kFailed;
  uint8_t* rgb[4] = {};
  int lines[4] = {};
  // Alignment 1 packs the rows: 100 pixels take 300 bytes. The buffer is a single block, freed
  // through rgb[0] at the end.
  if (av_image_alloc(rgb, lines, width, height, AV_PIX_FMT_RGB24, 1) < 0) {
    sws_freeContext(sws);
    return kFailed;
  }
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgb, lines);
  sws_freeContext(sws);
  int result = kFailed;
  if (gdImagePtr im = gdImageCreateTrueColor(width, height)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = rgb[0] + static_cast<size_t>(y) * lines[0] + 3 * x;
        gdImageSetPixel(im, x, y, gdTrueColor(p[0], p[1], p[2]));
      }
    // Opening truncates an existing file, so it waits until decoding and scaling have succeeded.
    if (FILE* out = std::fopen(jpegPath, "wb")) {
      gdImageJpeg(im, out, -1);
      result = std::ferror(out) ? kFailed : kDone;
      // Buffered bytes may reach the disk only on closing, so a failed close also counts as
      // failure. The stream's error flag has to be read before this.
      if (std::fclose(out) != 0) result = kFailed;
    }
    gdImageDestroy(im);
  }
  av_freep(&rgb[0]);
  return result;
}
