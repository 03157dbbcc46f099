// The encoder through its six functions, checked by ffmpeg: decoded output equals the
// reconstruction we kept, whatever the worker count, and the stream is the same for every count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <random>
#include <vector>

#include "BitReader.h"
#include "ParameterSets.h"
#include "PeerDecode.h"
#include "Pipeline.h"
#include "h264enc/H264Encoder.h"

namespace marvolt {
namespace {

struct Collected {
  std::mutex mutex;
  std::vector<uint8_t> stream, recon;
  std::vector<int> types, sizes;
  std::vector<intptr_t> users;
};

void OnPicture(brolH264Output* out, void* user) {
  auto* c = *static_cast<Collected**>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->stream.insert(c->stream.end(), out->buf, out->buf + out->size);
  c->types.push_back(out->type);
  c->sizes.push_back(out->size);
}

struct Settings {
  int w, h, frames, threads, qp, idr, cbr;
  unsigned bps;
  int option;
};

std::unique_ptr<Collected> Encode(const std::vector<uint8_t>& clip, const Settings& s) {
  auto c = std::make_unique<Collected>();
  brolH264Param p{};
  p.width = static_cast<unsigned>(s.w);
  p.height = static_cast<unsigned>(s.h);
  p.fps = 25;
  p.idr_interval = static_cast<unsigned>(s.idr);
  p.cbr_flag = s.cbr;
  p.bps = s.bps;
  p.QP = static_cast<unsigned>(s.qp);
  p.num_ref_frames = 1;
  p.start_code = 1;
  p.csp = 1;
  p.num_of_thread = static_cast<unsigned>(s.threads);
  p.encoder_option = s.option;
  p.callback = OnPicture;
  testing::internal::CaptureStdout();
  const int rc = brolH264EncodeInit(&p);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, rc);
  if (rc != 0) return c;
  static_cast<EncoderPipeline*>(p.pipeline)->reconObserver = [&](const uint8_t* r, size_t n) {
    c->recon.insert(c->recon.end(), r, r + n);
  };
  std::vector<uint8_t> header(1024);
  p.out_buf = header.data();
  brolH264EncodeSeqPara(&p);
  c->stream.insert(c->stream.end(), header.begin(), header.begin() + p.out_len);
  brolH264EncodePicPara(&p);
  c->stream.insert(c->stream.end(), header.begin(), header.begin() + p.out_len);

  const size_t frameSize = static_cast<size_t>(s.w * s.h * 3 / 2);
  std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(s.frames),
                                         std::vector<uint8_t>(p.width * p.height * 3 / 2 + 64));
  Collected* self = c.get();
  for (int f = 0; f < s.frames; ++f) {
    p.input = const_cast<uint8_t*>(clip.data() + f * frameSize);
    p.out_buf = outs[static_cast<size_t>(f)].data();
    p.pts = f * 400000;
    EXPECT_EQ(0, brolH264Encode(&p, 0, &self));
  }
  EXPECT_EQ(0, brolH264EncodeLast(&p));
  EXPECT_EQ(0, brolH264EncodeLast(&p));  // a second call returns at once
  EXPECT_EQ(0, brolH264EncodeClose(&p));
  EXPECT_EQ(nullptr, p.encoder);
  return c;
}

TEST(Encoder, DecodesToOurReconstructionForEveryWorkerCount) {
  TempDir dir;
  struct Case {
    const char* source;
    Settings s;
  };
  const Case cases[] = {
      {"testsrc2", {176, 144, 12, 1, 28, 5, 0, 1000000, 0}},
      {"mandelbrot", {176, 144, 8, 1, 34, 30, 0, 1000000, 72}},
      {"smptebars", {64, 48, 6, 1, 20, 1, 0, 1000000, 0}},  // every picture IDR, idr_pic_id alternating
      {"testsrc2", {48, 16, 5, 1, 26, 30, 0, 1000000, 0}},
      {"testsrc2", {32, 32, 5, 1, 26, 30, 1, 300000, 0}},
      {"mandelbrot", {640, 368, 6, 1, 0, 30, 1, 1500000, 32}},
      {"testsrc2", {1280, 720, 4, 1, 30, 30, 0, 1000000, 0}},
      // Past the 32nd picture the control lets eight pictures be coded at once.
      {"mandelbrot", {96, 64, 48, 1, 26, 250, 1, 200000, 0}},
  };
  for (const Case& c : cases) {
    const auto clip = MakeClip(c.source, c.s.w, c.s.h, c.s.frames);
    ASSERT_FALSE(clip.empty());
    std::vector<uint8_t> firstStream;
    for (int threads : {1, 2, 4, 16}) {
      Settings s = c.s;
      s.threads = threads;
      auto coded = Encode(clip, s);
      ASSERT_EQ(static_cast<size_t>(s.frames), coded->types.size());
      if (threads == 1) {
        firstStream = coded->stream;
        std::string log;
        const auto decoded = Decode(dir, coded->stream, &log);
        EXPECT_EQ("", log) << c.source;
        EXPECT_TRUE(decoded == coded->recon) << c.source << " " << s.w << "x" << s.h;
      } else {
        EXPECT_TRUE(firstStream == coded->stream) << c.source << " with " << threads << " workers";
      }
    }
  }
}

// A cut from a still grey scene, where the control has gone down to a low QP, to noise: the
// control sees the new sizes only a window later, so the noisy P pictures are coded again at a
// higher QP rather than sent at many times their budget. Every P picture stays within eight
// budgets and the IDR picture at the cut within sixteen (it took its QP from the grey scene's);
// the stream decodes to our reconstruction and is the same for every worker count.
TEST(Encoder, PicturesFarOverTheRateAreCodedAgain) {
  TempDir dir;
  const int w = 176, h = 144, frames = 40, cut = 25;
  const unsigned bps = 200000;
  std::vector<uint8_t> clip(static_cast<size_t>(w * h * 3 / 2 * frames), 128);
  std::mt19937 rng(2);
  for (size_t k = static_cast<size_t>(w * h * 3 / 2 * cut); k < clip.size(); ++k)
    clip[k] = static_cast<uint8_t>(rng() & 255);
  std::vector<uint8_t> firstStream;
  for (int threads : {1, 3}) {
    auto coded = Encode(clip, Settings{w, h, frames, threads, 26, 250, 1, bps, 0});
    ASSERT_EQ(static_cast<size_t>(frames), coded->sizes.size());
    const double budgetBytes = bps / 25.0 / 8;
    EXPECT_EQ(5, coded->types[static_cast<size_t>(cut)]);
    for (int f = cut; f < frames; ++f) {
      const int budgets = coded->types[static_cast<size_t>(f)] == 1 ? 8 : 16;
      EXPECT_LE(coded->sizes[static_cast<size_t>(f)], budgets * budgetBytes) << f;
    }
    if (threads == 1) {
      firstStream = coded->stream;
      std::string log;
      EXPECT_TRUE(Decode(dir, coded->stream, &log) == coded->recon);
      EXPECT_EQ("", log);
    } else {
      EXPECT_TRUE(firstStream == coded->stream);
    }
  }
}

// The slice QP of each picture in `c`'s stream (one slice per picture, after SPS and PPS).
std::vector<int> SliceQps(const Collected& c) {
  size_t at = c.stream.size();
  for (int size : c.sizes) at -= static_cast<size_t>(size);
  std::vector<int> qps;
  for (int size : c.sizes) {
    BitReader r(c.stream.data() + at + 4, static_cast<size_t>(size) - 4);  // after the start code
    const bool idr = (r.Bits(8) & 31) == 5;
    r.Ue();           // first_mb_in_slice
    r.Ue();           // slice_type
    r.Ue();           // pic_parameter_set_id
    r.Bits(9);        // frame_num
    if (idr) r.Ue();  // idr_pic_id
    r.Bits(8);        // pic_order_cnt_lsb
    r.Bits(idr ? 2 : 3);
    qps.push_back(26 + static_cast<int>(r.Se()));
    at += static_cast<size_t>(size);
  }
  return qps;
}

// A still grey scene takes the control to QP 0; then, from `cut` on, every 4x4 block of the luma
// carries one checkerboard of amplitude 4 with a random sign, whose single coefficient vanishes
// past a QP in the twenties: at QP 0 a picture is far over eight budgets, above the cliff it is a
// few bytes. The decisions see that only up to eight pictures late. `more` may change each
// picture's luma after its checkerboards.
template <class More>
std::vector<uint8_t> GreyThenCheckerboards(int w, int h, int frames, int cut, std::mt19937& rng, More more) {
  std::vector<uint8_t> clip(static_cast<size_t>(w * h * 3 / 2 * frames), 128);
  for (int f = cut; f < frames; ++f) {
    uint8_t* luma = clip.data() + static_cast<size_t>(f * w * h * 3 / 2);
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4) {
        const int sign = (rng() & 1) ? 4 : -4;
        for (int y = by; y < by + 4; ++y)
          for (int x = bx; x < bx + 4; ++x)
            luma[y * w + x] = static_cast<uint8_t>(128 + ((x + y) % 2 == 0 ? sign : -sign));
      }
    more(f, luma);
  }
  return clip;
}

// Codes `clip` at 50 kbit/s with 1, 2, 4 and 16 workers: every stream is the one-worker stream,
// which decodes to our reconstruction; `check` looks at the one-worker result.
template <class Check>
void CodedAlikeByEveryWorkerCount(const std::vector<uint8_t>& clip, int w, int h, int frames, Check check) {
  TempDir dir;
  std::vector<uint8_t> firstStream;
  for (int threads : {1, 2, 4, 16}) {
    auto coded = Encode(clip, Settings{w, h, frames, threads, 26, 250, 1, 50000, 0});
    ASSERT_EQ(static_cast<size_t>(frames), coded->sizes.size());
    if (threads > 1) {
      EXPECT_TRUE(firstStream == coded->stream) << threads << " workers";
      continue;
    }
    firstStream = coded->stream;
    check(*coded, 50000 / 25.0 / 8);
    std::string log;
    EXPECT_TRUE(Decode(dir, coded->stream, &log) == coded->recon);
    EXPECT_EQ("", log);
  }
}

// The first picture of the checkerboards is coded again; each picture after it starts two steps
// below its reference, which it fits, instead of being coded at its decision and again.
TEST(Encoder, PicturesAfterOneThatFellOffACliffStartBelowIt) {
  const int w = 176, h = 144, frames = 40, cut = 30;
  std::mt19937 rng(5);
  const auto clip = GreyThenCheckerboards(w, h, frames, cut, rng, [](int, uint8_t*) {});
  CodedAlikeByEveryWorkerCount(clip, w, h, frames, [&](const Collected& coded, double budgetBytes) {
    const std::vector<int> qps = SliceQps(coded);
    EXPECT_EQ(0, qps[cut - 1]);
    EXPECT_GT(qps[cut], 20) << "the first picture of the new content is coded again above the cliff";
    for (int f = cut + 1; f < cut + 4; ++f) {
      EXPECT_EQ(qps[static_cast<size_t>(f - 1)] - 2, qps[static_cast<size_t>(f)]) << f;
      EXPECT_LT(coded.sizes[static_cast<size_t>(f)], 2 * budgetBytes) << f;
    }
  });
}

// As above, but every third picture of the new content is noise in its lower half: it starts below
// its reference, off the cliff, and ends over two budgets. The picture coding behind it guesses
// its start from the rows done so far, the cheap upper half, and learns otherwise only once those
// rows pass two budgets; whenever that comes, the stream is the same for every worker count.
TEST(Encoder, StartsGuessedFromTheReferenceRowsLeaveTheStreamAlone) {
  const int w = 176, h = 288, frames = 44, cut = 30;
  // A seed and a noise level whose pictures make the case below (which ones do follows every
  // decision's details).
  std::mt19937 rng(7);
  const auto clip = GreyThenCheckerboards(w, h, frames, cut, rng, [&](int f, uint8_t* luma) {
    if ((f - cut) % 3 == 2)
      for (int k = w * h / 2; k < w * h; ++k) luma[k] = static_cast<uint8_t>(112 + rng() % 33);
  });
  CodedAlikeByEveryWorkerCount(clip, w, h, frames, [&](const Collected& coded, double budgetBytes) {
    // The case itself: picture 32 starts below its reference and ends over two budgets, so 33 does
    // not start below 32, as its guess from 32's first rows had it.
    const std::vector<int> qps = SliceQps(coded);
    const size_t noisy = cut + 2;
    EXPECT_EQ(qps[noisy - 1] - 2, qps[noisy]);
    EXPECT_GT(coded.sizes[noisy], 2 * budgetBytes);
    EXPECT_NE(qps[noisy] - 2, qps[noisy + 1]);
  });
}

// Noise at QP 0 codes larger than its output area: each picture is coded again at a higher QP
// while the next picture may already be reading its rows. The stream still decodes to our
// reconstruction and is the same for every worker count.
TEST(Encoder, OversizedPicturesAreCodedAgainWhole) {
  TempDir dir;
  const int w = 352, h = 288, frames = 5;
  std::vector<uint8_t> clip(static_cast<size_t>(w * h * 3 / 2 * frames));
  uint32_t seed = 12345;
  for (auto& b : clip) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> firstStream;
  for (int threads : {1, 2, 4, 16}) {
    auto coded = Encode(clip, Settings{w, h, frames, threads, 0, 30, 0, 1000000, 0});
    ASSERT_EQ(static_cast<size_t>(frames), coded->types.size());
    if (threads == 1) {
      firstStream = coded->stream;
      EXPECT_LE(coded->stream.size(), static_cast<size_t>(w * h * 3 / 2 * frames + 64));
      std::string log;
      const auto decoded = Decode(dir, coded->stream, &log);
      EXPECT_EQ("", log);
      EXPECT_TRUE(decoded == coded->recon);
    } else {
      EXPECT_TRUE(firstStream == coded->stream) << threads << " workers";
    }
  }
}

// Macroblock partitionings of the P pictures as ffmpeg's decoder reports them (-debug mb_type):
// per macroblock a type letter then '+' (8x8), '-' (16x8), '|' (8x16) or a blank. Only the
// lines of the decoder that decodes the whole stream count: the probe before it has a decoder of
// its own (another address in the line's prefix) that reports the first pictures once more.
std::map<char, int> PartitionCounts(const TempDir& dir) {
  const std::string log = dir.File("mbtypes.txt");
  ::Run("ffmpeg -threads 1 -debug mb_type -f h264 -i '" + dir.File("s.264") + "' -f null - 2> '" + log + "'");
  const auto bytes = ReadAll(log);
  const std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, int> pictures;  // "New frame" lines by the decoder's prefix
  for (const std::string& line : lines)
    if (line.find("New frame, type:") != std::string::npos) ++pictures[line.substr(0, line.find("] ") + 1)];
  std::string decoder;
  for (const auto& [prefix, count] : pictures)
    if (decoder.empty() || count > pictures[decoder]) decoder = prefix;
  std::map<char, int> counts;
  bool inP = false;
  for (const std::string& line : lines) {
    if (line.compare(0, decoder.size(), decoder) != 0) continue;
    if (line.find("New frame, type:") != std::string::npos) {
      inP = line.find("type: P") != std::string::npos;
      continue;
    }
    const size_t body = line.find("] ");
    if (!inP || body == std::string::npos || line.find("nal_unit_type") != std::string::npos) continue;
    const std::string cells = line.substr(body + 2);
    for (size_t k = 0; k + 1 < cells.size(); k += 3) {
      ++counts[cells[k]];
      ++counts[cells[k + 1]];
    }
  }
  return counts;
}

// A zooming picture at an odd macroblock count uses every partitioning and P_Skip, and still
// decodes to our reconstruction; option 32 adds the sub-8x8 partitions, 201 keeps to 16x16.
TEST(Encoder, PartitionedMacroblocksDecodeExactly) {
  TempDir dir;
  const int w = 336, h = 176, frames = 8;
  const auto clip = MakeClip("mandelbrot", w, h, frames);
  ASSERT_FALSE(clip.empty());
  std::vector<uint8_t> plain;
  for (int option : {0, 32, 72, 201}) {
    auto coded = Encode(clip, Settings{w, h, frames, 2, 26, 30, 0, 1000000, option});
    if (option == 0) plain = coded->stream;
    if (option == 32) {
      EXPECT_FALSE(plain == coded->stream) << "no sub-8x8 partition chosen";
    }
    std::string log;
    const auto decoded = Decode(dir, coded->stream, &log);
    EXPECT_EQ("", log) << option;
    EXPECT_TRUE(decoded == coded->recon) << option;
    auto counts = PartitionCounts(dir);
    EXPECT_GT(counts['S'], 0) << option;
    if (option == 201) {
      EXPECT_EQ(0, counts['+'] + counts['-'] + counts['|']);
    } else {
      EXPECT_GT(counts['+'], 0) << option;
      EXPECT_GT(counts['-'], 0) << option;
      EXPECT_GT(counts['|'], 0) << option;
    }
  }
}

// Fixtures of the mode decisions' tests. A fine texture (noise, softened over three samples)
// panned fast, `step` samples right a picture.
std::vector<uint8_t> TexturedPan(int w, int h, int frames, int step) {
  const int cw = w + step * frames + 2;
  std::vector<int> canvas(static_cast<size_t>(cw * (h + 2)));
  uint32_t r = 99;
  for (int& v : canvas) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<int>(r >> 24);
  }
  std::vector<uint8_t> clip;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int dy = 0; dy < 3; ++dy)
          for (int dx = 0; dx < 3; ++dx) sum += canvas[static_cast<size_t>((y + dy) * cw + x + step * f + dx)];
        clip.push_back(static_cast<uint8_t>(40 + sum / 6));
      }
    for (int k = 0; k < w * h / 2; ++k) clip.push_back(128);
  }
  return clip;
}

// A graphic of flat patches whose luma stays while their hue turns a little each picture.
std::vector<uint8_t> TurningHue(int w, int h, int frames) {
  std::vector<uint8_t> clip;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) clip.push_back(static_cast<uint8_t>(60 + 40 * (((x / 48) + (y / 48)) % 4)));
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          const double angle = 0.7 * ((x / 24) * 3 + (y / 24) * 5) + 0.05 * f + (p ? 1.5708 : 0);
          clip.push_back(static_cast<uint8_t>(128 + 90 * std::cos(angle)));
        }
  }
  return clip;
}

// PSNR of the luma of our reconstruction against the source.
double LumaPsnr(const std::vector<uint8_t>& clip, const std::vector<uint8_t>& recon, int w, int h) {
  const size_t frame = static_cast<size_t>(w * h * 3 / 2), area = static_cast<size_t>(w * h);
  double se = 0;
  size_t n = 0;
  for (size_t f = 0; f * frame < std::min(clip.size(), recon.size()); ++f)
    for (size_t k = 0; k < area; ++k, ++n) {
      const double d = static_cast<double>(clip[f * frame + k]) - recon[f * frame + k];
      se += d * d;
    }
  return n == 0 || se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

struct FixedQpRun {
  size_t bytes;
  double psnr;
  std::map<char, int> types;  // of the P pictures' macroblocks, as PartitionCounts gives them
};
FixedQpRun CodeAtQp(const TempDir& dir, const std::vector<uint8_t>& clip, int w, int h, int frames, int qp) {
  auto coded = Encode(clip, Settings{w, h, frames, 1, qp, 250, 0, 1000000, 0});
  std::string log;
  EXPECT_TRUE(Decode(dir, coded->stream, &log) == coded->recon) << "QP " << qp;
  EXPECT_EQ("", log);
  return {coded->stream.size(), LumaPsnr(clip, coded->recon, w, h), PartitionCounts(dir)};
}

// Intra macroblocks in a P picture are priced at the bits of their headers: on a fast pan over
// fine texture they stay a small share of the macroblocks, and the stream shrinks by over a
// seventh from QP 27 to 32 (before: a quarter of the macroblocks intra, 11% smaller). Since intra
// 4x4 blocks of P pictures are quantised as finely as an I picture's, QP 27 costs a quarter less
// at 1.4 dB more, so the step is 16%, not 39%.
TEST(ModeDecision, IntraOnAFastTexturedPanIsPricedAtItsHeader) {
  TempDir dir;
  const int w = 320, h = 176, frames = 12;
  const auto clip = TexturedPan(w, h, frames, 11);
  const FixedQpRun fine = CodeAtQp(dir, clip, w, h, frames, 27);
  const FixedQpRun coarse = CodeAtQp(dir, clip, w, h, frames, 32);
  const int macroblocks = (w / 16) * (h / 16) * (frames - 1);
  auto count = [&](char type) { return coarse.types.count(type) ? coarse.types.at(type) : 0; };
  std::printf("textured pan: %zu bytes at QP 27, %zu at 32 (%.2f dB); intra %d of %d P macroblocks\n", fine.bytes,
              coarse.bytes, coarse.psnr, count('I') + count('i'), macroblocks);
  EXPECT_LT(count('I') + count('i'), macroblocks / 5);
  EXPECT_LT(coarse.bytes, fine.bytes * 6 / 7);
}

// The P decision weighs chroma: where a hue turns over still luma, intra 16x16 predicts the new
// chroma from neighbours already turned, while inter carries a chroma residual in every block.
TEST(ModeDecision, ATurningHueIsPredictedFromItsNeighbours) {
  TempDir dir;
  const int w = 320, h = 176, frames = 12;
  const auto clip = TurningHue(w, h, frames);
  const FixedQpRun run = CodeAtQp(dir, clip, w, h, frames, 32);
  const int macroblocks = (w / 16) * (h / 16) * (frames - 1);
  const int intra = run.types.count('I') ? run.types.at('I') : 0;
  std::printf("turning hue: %zu bytes, %.2f dB; intra 16x16 %d of %d P macroblocks\n", run.bytes, run.psnr, intra,
              macroblocks);
  EXPECT_GT(intra, macroblocks / 4);  // before: none
}

// A dim scene panning slowly (0.8 samples a picture): luma of low contrast under camera noise,
// chroma of full detail. Samples of a smooth pattern at the moved position, so that the motion is
// exact at every fraction.
std::vector<uint8_t> DimSlowPan(int w, int h, int frames) {
  std::vector<uint8_t> clip;
  uint32_t r = 5;
  auto noise = [&](int amplitude) {
    r = r * 1664525u + 1013904223u;
    return static_cast<int>(r >> 16) % (2 * amplitude + 1) - amplitude;
  };
  for (int f = 0; f < frames; ++f) {
    const double dx = 0.8 * f;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double u = x + dx;
        const double v = 5 * std::sin(0.21 * u + 0.13 * y) + 3 * std::sin(0.05 * u - 0.17 * y);
        clip.push_back(static_cast<uint8_t>(std::lround(40 + v) + noise(2)));
      }
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          const double u = x + dx / 2;
          const double v = 50 * std::sin(0.9 * u + 0.6 * y + p) * std::cos(0.35 * u - 0.8 * y);
          clip.push_back(static_cast<uint8_t>(std::lround(128 + v) + noise(2)));
        }
  }
  return clip;
}

// P_Skip is taken where its residual would have no levels, with no allowance beside the searched
// vector otherwise, and a chroma residual of little energy is not coded: on a dim slow pan the
// P_Skip vector (zero beside a still neighbour) matches the faint luma about as well as the
// motion does, but not the chroma. The stream shrinks at every QP step and at QP 37 over a tenth
// of the macroblocks are skipped (before: 5%, the P_Skip vector won by its allowance and carried
// a chroma residual; the stream at QP 37 was 21% larger, at 0.5 dB less).
TEST(ModeDecision, ADimSlowPanShrinksWithTheQp) {
  TempDir dir;
  const int w = 320, h = 176, frames = 12;
  const auto clip = DimSlowPan(w, h, frames);
  const int macroblocks = (w / 16) * (h / 16) * (frames - 1);
  size_t previous = 0;
  for (int qp : {27, 32, 37, 42}) {
    const FixedQpRun run = CodeAtQp(dir, clip, w, h, frames, qp);
    const int skipped = run.types.count('S') ? run.types.at('S') : 0;
    std::printf("dim slow pan, QP %d: %zu bytes, %.2f dB, %d of %d P macroblocks skipped\n", qp, run.bytes, run.psnr,
                skipped, macroblocks);
    if (previous != 0) {
      EXPECT_LT(run.bytes, previous) << "QP " << qp;
    }
    previous = run.bytes;
    if (qp == 37) {
      EXPECT_GT(skipped, macroblocks / 10);
    }
  }
}

// A dark scene of low contrast under faint camera noise panning slowly over a colourful still:
// the luma hardly tells vectors apart, the chroma keeps its full detail.
std::vector<uint8_t> DarkPan(int w, int h, int frames) {
  const std::string s = std::to_string(w) + "x" + std::to_string(h);
  const std::string still = "mandelbrot=s=" + std::to_string(3 * w) + "x" + std::to_string(3 * h) +
                            ":start_scale=0.02:start_x=-0.75:start_y=0.1:inner=period:outer=normalized_iteration_count";
  const std::string path = vxl::testing::CachedMedia(
      "-f lavfi -i \"" + still + ",trim=end_frame=1,loop=loop=-1:size=1,crop=iw/2:ih/2:x='t*30':y='t*10',scale=" + s +
          ",eq=brightness=-0.3:contrast=0.3,noise=alls=3:allf=t+u\" -frames:v " + std::to_string(frames) +
          " -pix_fmt yuv420p -f rawvideo",
      ".yuv");
  return path.empty() ? std::vector<uint8_t>() : ReadAll(path);
}

// There the P_Skip vector took the searched one's place on luma alone, and P_Skip was refused
// for chroma levels priced at the chroma QP: the stream grew from QP 37 to 42 (then 31334 to
// 34139 bytes at 30 pictures). Over 60 pictures P_Skip at a vector other than the searched one
// (zero along the top row, handed down through skipped neighbours) still earned its allowance
// whatever its chroma, held the picture still until the error burst, and the stream grew again
// (53751 to 54581 bytes; now 51215 to 47861); it must shrink by a fiftieth at each step.
TEST(ModeDecision, ADarkPanShrinksWithTheQp) {
  TempDir dir;
  const int w = 640, h = 352, frames = 60;
  const auto clip = DarkPan(w, h, frames);
  ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2 * frames), clip.size()) << "ffmpeg could not make the clip";
  size_t previous = 0;
  for (int qp : {32, 37, 42}) {
    const FixedQpRun run = CodeAtQp(dir, clip, w, h, frames, qp);
    std::string types;
    for (const auto& [type, n] : run.types) types += std::string(1, type) + std::to_string(n) + " ";
    std::printf("dark pan, QP %d: %zu bytes, %.2f dB; P macroblocks %s\n", qp, run.bytes, run.psnr, types.c_str());
    if (previous != 0) {
      EXPECT_LT(run.bytes * 50, previous * 49) << "QP " << qp;
    }
    previous = run.bytes;
  }
}

// Intra 4x4 blocks of a P picture are quantised as finely as an I picture's: a new picture coded
// as P (scene cuts off) is within a tenth of a dB of the same picture coded as I (before: half a
// dB below).
TEST(ModeDecision, IntraBlocksOfAPPictureMatchAnIPicture) {
  TempDir dir;
  const int w = 320, h = 176;
  const auto scene = MakeClip("mandelbrot", w, h, 1);
  ASSERT_FALSE(scene.empty());
  std::vector<uint8_t> clip(scene.size(), 128);  // a grey picture, then the scene
  clip.insert(clip.end(), scene.begin(), scene.end());
  for (int qp : {27, 37}) {
    const auto asP = Encode(clip, Settings{w, h, 2, 1, qp, 250, 0, 1000000, kOptionNoSceneCut});
    const auto asI = Encode(scene, Settings{w, h, 1, 1, qp, 250, 0, 1000000, 0});
    ASSERT_EQ(2u, asP->types.size());
    EXPECT_EQ(1, asP->types[1]) << "a P picture";
    const std::vector<uint8_t> secondRecon(asP->recon.begin() + static_cast<long>(scene.size()), asP->recon.end());
    const double p = LumaPsnr(scene, secondRecon, w, h), i = LumaPsnr(scene, asI->recon, w, h);
    std::printf("QP %d: the scene as a P picture %.2f dB, as an I picture %.2f dB\n", qp, p, i);
    EXPECT_GT(p, i - 0.1) << "QP " << qp;
  }
}

// Sizes that are not multiples of 16 are coded at the rounded size and cropped in the SPS: the
// decoder's frames equal the top-left crop of our reconstruction; ffprobe sees Constrained Baseline, the level
// and the exact size (642 x 362 is not a multiple of 4 either).
TEST(Encoder, CroppedSizesDecodeToTheCropOfOurReconstruction) {
  TempDir dir;
  for (auto [w, h] : {std::pair{640, 360}, std::pair{1920, 1080}, std::pair{642, 362}}) {
    const int frames = 3;
    const auto clip = MakeClip("testsrc2", w, h, frames);
    ASSERT_FALSE(clip.empty());
    auto coded = Encode(clip, Settings{w, h, frames, 2, 27, 30, 0, 1000000, 0});
    std::string log;
    const auto decoded = Decode(dir, coded->stream, &log);
    EXPECT_EQ("", log);
    const int W = (w + 15) / 16 * 16, H = (h + 15) / 16 * 16;
    ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2 * frames), decoded.size());
    for (int f = 0; f < frames; ++f) {
      const uint8_t* ours = coded->recon.data() + static_cast<size_t>(f) * W * H * 3 / 2;
      const uint8_t* theirs = decoded.data() + static_cast<size_t>(f) * w * h * 3 / 2;
      for (int y = 0; y < h; ++y) ASSERT_EQ(0, std::memcmp(ours + y * W, theirs + y * w, w)) << f << " row " << y;
      for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < h / 2; ++y)
          ASSERT_EQ(0, std::memcmp(ours + W * H + plane * (W * H / 4) + y * (W / 2),
                                   theirs + w * h + plane * (w * h / 4) + y * (w / 2), w / 2))
              << f << " chroma row " << y;
    }
    const std::string in = dir.File("s.264"), out = dir.File("probe.txt");
    ::Run("ffprobe -v error -show_entries stream=profile,level,width,height -of default=nw=1 '" + in + "' > '" + out +
          "'");
    const auto probe = ReadAll(out);
    const std::string text(probe.begin(), probe.end());
    EXPECT_NE(std::string::npos, text.find("profile=Constrained Baseline\n")) << text;
    EXPECT_NE(std::string::npos, text.find("width=" + std::to_string(w))) << text;
    EXPECT_NE(std::string::npos, text.find("height=" + std::to_string(h))) << text;
    EXPECT_NE(std::string::npos, text.find("level=" + std::to_string(ChooseLevel(w, H, 25, 1000000, 0)))) << text;
  }
}

// Forcing the portable kernels (VESK_CPU=c), SSE2 only or SSSE3 without AVX2 gives the same stream
// as the best level: on a tiny clip, and on moving clips with rate control and every partition
// shape (option 32), where intra 4x4, chroma prediction off the picture and sub-sample vectors occur.
TEST(Encoder, EveryCpuLevelGivesTheSameStream) {
  struct Case {
    const char* source;
    Settings s;
  };
  const Case cases[] = {{"testsrc2", {96, 64, 6, 2, 24, 4, 0, 1000000, 0}},
                        {"testsrc2", {320, 192, 12, 1, 26, 250, 1, 400000, 0}},
                        {"mandelbrot", {240, 176, 10, 2, 30, 250, 1, 300000, 32}}};
  for (const Case& c : cases) {
    const auto clip = MakeClip(c.source, c.s.w, c.s.h, c.s.frames);
    ASSERT_FALSE(clip.empty());
    const auto best = Encode(clip, c.s);
    ASSERT_GT(best->stream.size(), 1000u);
    for (const char* level : {"c", "sse2", "ssse3"}) {
      setenv("VESK_CPU", level, 1);
      const auto forced = Encode(clip, c.s);
      unsetenv("VESK_CPU");
      EXPECT_TRUE(best->stream == forced->stream) << c.source << " " << c.s.w << " " << level;
    }
  }
}

// The stream of a fixed synthetic clip is pinned by its hash: work on speed (kernels, caching,
// search bookkeeping) must not change one bit of it. A deliberate change of a decision updates
// the hashes together with the reason (last: the P_Skip vector replaces the searched one only
// where chroma agrees, P_Skip's chroma is weighed at the picture's lambda among inter neighbours,
// and intra 4x4 trials away from intra 4x4 neighbours end early).
std::vector<uint8_t> SyntheticClip(int w, int h, int frames) {
  std::vector<uint8_t> clip;
  uint32_t noise = 12345;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int u = x + 3 * f / 2, v = y + f;  // the background pans
        const bool square = x >= 40 + 5 * f && x < 72 + 5 * f && y >= 30 + 2 * f && y < 62 + 2 * f;
        const int value = square ? 220 - ((x ^ y) & 31) : ((u * 7 + v * 3) & 255) / 2 + ((u / 8 + v / 8) & 1) * 60;
        clip.push_back(static_cast<uint8_t>(value + static_cast<int>(noise >> 29)));
      }
    for (int k = 0; k < w * h / 2; ++k) clip.push_back(static_cast<uint8_t>(128 + ((k / 7 + f) & 15)));
  }
  return clip;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

TEST(Encoder, StreamOfAFixedClipIsPinned) {
  const int w = 176, h = 144, frames = 12;
  const auto clip = SyntheticClip(w, h, frames);
  const struct {
    int option;
    uint64_t hash;
  } cases[] = {{0, 0xd4a12d99c7db8d3aull}, {32, 0xf87e05df4c7d86e5ull}};  // with constraint_set1_flag
  for (const auto& c : cases) {
    const auto coded = Encode(clip, Settings{w, h, frames, 1, 26, 250, 1, 300000, c.option});
    EXPECT_EQ(c.hash, Fnv1a(coded->stream)) << std::hex << "option " << c.option << " hash 0x" << Fnv1a(coded->stream);
  }
}

// IDR pictures every idr_interval frames; a frame that differs completely from the previous one
// becomes an IDR picture (unless option bit 6), but never within four frames of the last IDR.
TEST(Encoder, IdrCadenceAndSceneCuts) {
  const int w = 64, h = 48, frames = 40;
  auto clip = MakeClip("testsrc2", w, h, frames);
  ASSERT_FALSE(clip.empty());
  const size_t frameSize = static_cast<size_t>(w * h * 3 / 2);
  for (int f = 22; f < frames; ++f)  // a cut at frame 22: negative picture from there on
    for (size_t k = 0; k < static_cast<size_t>(w * h); ++k)
      clip[f * frameSize + k] = static_cast<uint8_t>(255 - clip[f * frameSize + k]);
  for (int option : {0, static_cast<int>(kOptionNoSceneCut)}) {
    auto coded = Encode(clip, Settings{w, h, frames, 1, 30, 15, 0, 1000000, option});
    std::vector<int> idr;
    for (int f = 0; f < frames; ++f)
      if (coded->types[static_cast<size_t>(f)] == 5) idr.push_back(f);
    if (option == 0)
      EXPECT_EQ((std::vector<int>{0, 15, 22, 37}), idr);
    else
      EXPECT_EQ((std::vector<int>{0, 15, 30}), idr);
  }
}

// A cut into a still scene and, ten frames later, a cut to another still scene that differs
// from it by less than three times the first cut's difference: both are IDR pictures. The first
// cut's difference, kept as the measure of the still frames after it, once hid the second.
// A caption scrolling in over still colour bars changes a few levels of a strip of the picture:
// no cut, however still the bars were before (before: an IDR picture once the strip's difference
// passed the measure's floor).
TEST(Encoder, ACaptionOverStillBarsIsNoCut) {
  // Tall: the measure's floor is a mean difference of 250000 / h^2 a sample, as at 720p.
  const int w = 160, h = 720, frames = 30;
  auto clip = MakeClip("smptehdbars", w, h, 1);
  ASSERT_FALSE(clip.empty());
  const std::vector<uint8_t> bars(clip);
  for (int f = 1; f < frames; ++f) {
    std::vector<uint8_t> frame(bars);
    const int in = std::max(0, f - 7);  // from the eighth picture on
    for (int y = 550; y < 630; ++y)     // sparse text-like strokes scrolling in from the right
      for (int x = std::max(0, w - 8 * in); x < w; ++x)
        if (((x + 6 * in) / 2 + y / 3) % 4 == 0) frame[static_cast<size_t>(y * w + x)] = 235;
    clip.insert(clip.end(), frame.begin(), frame.end());
  }
  const auto coded = Encode(clip, Settings{w, h, frames, 1, 30, 250, 0, 1000000, 0});
  std::vector<int> idr;
  for (int f = 0; f < frames; ++f)
    if (coded->types[static_cast<size_t>(f)] == 5) idr.push_back(f);
  EXPECT_EQ((std::vector<int>{0}), idr);
}

TEST(Encoder, CutAfterAStillSceneIsAnIdrPicture) {
  const int w = 176, h = 144, frames = 30;
  const size_t frameSize = static_cast<size_t>(w * h * 3 / 2);
  const auto moving = SyntheticClip(w, h, 10);
  std::vector<uint8_t> clip(moving);
  for (uint8_t luma : {16, 235})
    for (int f = 0; f < 10; ++f) {
      clip.insert(clip.end(), static_cast<size_t>(w * h), luma);
      clip.insert(clip.end(), frameSize - static_cast<size_t>(w * h), 128);
    }
  const auto coded = Encode(clip, Settings{w, h, frames, 1, 30, 250, 0, 1000000, 0});
  std::vector<int> idr;
  for (int f = 0; f < frames; ++f)
    if (coded->types[static_cast<size_t>(f)] == 5) idr.push_back(f);
  EXPECT_EQ((std::vector<int>{0, 10, 20}), idr);
}

TEST(Encoder, LevelChoiceAndCroppedSequenceParameterSet) {
  EXPECT_EQ(31, ChooseLevel(1280, 720, 30, 4000000, 1));
  EXPECT_EQ(42, ChooseLevel(1920, 1088, 60, 1000000, 0));
  EXPECT_EQ(0, ChooseLevel(4096, 2304, 60, 1000000, 0));  // beyond 5.1
  EXPECT_EQ(20, ChooseLevel(352, 288, 25, 2000000, 1));   // 2000 kbit/s: the first of the equal limits
  EXPECT_EQ(10, ChooseLevel(176, 144, 15, 64000, 1));

  brolH264Param p{};
  p.width = 1920;
  p.height = 1080;
  p.fps = 30;
  p.idr_interval = 30;
  p.bps = 8000000;
  p.QP = 26;
  p.num_ref_frames = 1;
  p.csp = 1;
  p.start_code = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, brolH264EncodeInit(&p));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1088u, p.height);
  EXPECT_EQ(1080, p.crop_height);
  std::vector<uint8_t> buf(256);
  p.out_buf = buf.data();
  brolH264EncodeSeqPara(&p);
  EXPECT_EQ(p.out_len - 4, (buf[0] << 24u | buf[1] << 16u | buf[2] << 8u | buf[3]));  // length prefix
  BitReader r(buf.data() + 4, p.out_len - 4);
  EXPECT_EQ(0x67u, r.Bits(8));
  EXPECT_EQ(66u, r.Bits(8));
  EXPECT_EQ(0xC0u, r.Bits(8));  // constraint_set0_flag and constraint_set1_flag: Constrained Baseline
  EXPECT_EQ(40u, r.Bits(8));    // 8160 macroblocks at 30/s
  EXPECT_EQ(0u, r.Ue());
  EXPECT_EQ(5u, r.Ue());
  EXPECT_EQ(0u, r.Ue());
  EXPECT_EQ(4u, r.Ue());
  EXPECT_EQ(1u, r.Ue());
  EXPECT_EQ(0u, r.Bits(1));
  EXPECT_EQ(119u, r.Ue());
  EXPECT_EQ(67u, r.Ue());
  EXPECT_EQ(1u, r.Bits(1));
  EXPECT_EQ(0u, r.Bits(1));
  EXPECT_EQ(1u, r.Bits(1));  // frame_cropping_flag
  EXPECT_EQ(0u, r.Ue());
  EXPECT_EQ(0u, r.Ue());
  EXPECT_EQ(0u, r.Ue());
  EXPECT_EQ(4u, r.Ue());  // bottom offset
  EXPECT_EQ(0u, r.Bits(1));
  EXPECT_TRUE(r.TrailingBitsAtEnd());
  // Buffers the caller declares too small are refused.
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2), out(100);
  p.input = frame.data();
  p.out_buf = out.data();
  p.out_size = 100;
  EXPECT_EQ(H264_ERR_BUFFER, brolH264Encode(&p, 0, nullptr));
  p.out_size = 0;
  p.in_size = 1000;
  EXPECT_EQ(H264_ERR_BUFFER, brolH264Encode(&p, 0, nullptr));
  EXPECT_EQ(0, brolH264EncodeLast(&p));
  EXPECT_EQ(0, brolH264EncodeClose(&p));
}

}  // namespace
}  // namespace marvolt
