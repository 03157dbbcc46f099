// What the H.264 benchmarks share: our encoder over a clip held in memory, written as an Annex B
// file, timed in wall and CPU seconds; reading a file in one go.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "h264enc/H264Encoder.h"

namespace h264bench {

inline std::vector<uint8_t> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// CPU seconds of this process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
inline double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double seconds = -1, cpu = 0;  // seconds < 0: the encoder did not open
  double openSeconds = 0;        // brolH264EncodeInit alone (the pipeline's start-up)
};

// 25 frames/s, an IDR period of `idr` pictures, the one-pass control at `kbps` (or, with `fixedQp`
// 0..51, every picture at that QP); each picture gets its area.
inline Timing EncodeWithOurs(const std::vector<uint8_t>& clip, int w, int h, int frames, unsigned kbps, int threads,
                             const std::string& out, unsigned idr = 250, int fixedQp = -1) {
  using namespace marvolt;
  brolH264Param p{};
  p.width = static_cast<unsigned>(w);
  p.height = static_cast<unsigned>(h);
  p.fps = 25;
  p.idr_interval = idr;
  p.cbr_flag = fixedQp < 0 ? 1 : 0;
  p.bps = kbps * 1000;
  p.QP = fixedQp < 0 ? 26u : static_cast<unsigned>(fixedQp);
  p.num_ref_frames = 1;
  p.start_code = 1;
  p.csp = 1;
  p.num_of_thread = static_cast<unsigned>(threads);
  p.callback = [](brolH264Output* o, void* user) {
    std::fwrite(o->buf, 1, static_cast<size_t>(o->size), static_cast<std::FILE*>(user));
  };
  std::fflush(stdout);
  Timing t;
  const auto open0 = std::chrono::steady_clock::now();
  if (brolH264EncodeInit(&p) != 0) return t;
  t.openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - open0).count();
  std::FILE* file = std::fopen(out.c_str(), "wb");
  std::vector<uint8_t> header(4096);
  p.out_buf = header.data();
  brolH264EncodeSeqPara(&p);
  std::fwrite(header.data(), 1, p.out_len, file);
  brolH264EncodePicPara(&p);
  std::fwrite(header.data(), 1, p.out_len, file);
  const size_t frameSize = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
  const size_t area = static_cast<size_t>(p.width) * p.height * 3 / 2;
  std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(2 * threads + 8), std::vector<uint8_t>(area));
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    p.input = const_cast<uint8_t*>(clip.data() + static_cast<size_t>(f) * frameSize);
    p.out_buf = outs[static_cast<size_t>(f) % outs.size()].data();
    p.out_size = static_cast<unsigned>(area);
    brolH264Encode(&p, 0, file);
  }
  brolH264EncodeLast(&p);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  brolH264EncodeClose(&p);
  std::fclose(file);
  return t;
}

}  // namespace h264bench
