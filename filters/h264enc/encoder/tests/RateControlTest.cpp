// Rate control over 10 s: the output bit rate stays within 5% of the target at 1 Mbit/s (640x360)
// and at 2 and 4 Mbit/s (1280x720), and no picture exceeds the overflow level; over cuts between
// unlike scenes and a text scroll it stays within a tenth of what it could spend at IDR periods of
// 1 s and 10 s (the text scroll with an IDR picture a second within 6% of its target), and no
// second passes at QP 45 or above while the stream has bits unspent that a buffer of a second
// could still hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "BitReader.h"
#include "PeerDecode.h"
#include "RateControl.h"
#include "h264enc/H264Encoder.h"

namespace marvolt {
namespace {

struct Sizes {
  std::mutex mutex;
  std::vector<int> bytes;
};
void Collect(brolH264Output* out, void* user) {
  auto* s = static_cast<Sizes*>(user);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->bytes.push_back(out->size);
}

// Constant-rate coding of a w x h clip at 25 fps through the library's own entry points.
brolH264Param CbrParam(int w, int h, unsigned bps, unsigned idr, unsigned threads, brolH264Callback callback) {
  brolH264Param p{};
  p.width = w;
  p.height = h;
  p.fps = 25;
  p.idr_interval = idr;
  p.cbr_flag = 1;
  p.bps = bps;
  p.QP = 26;
  p.num_ref_frames = 1;
  p.start_code = 1;
  p.csp = 1;
  p.num_of_thread = threads;
  p.callback = callback;
  return p;
}

TEST(RateControl, TenSecondsWithinFivePercent) {
  const int frames = 250;
  const struct {
    int w, h;
    unsigned bps;
  } cases[] = {{640, 360, 1000000u}, {1280, 720, 2000000u}, {1280, 720, 4000000u}};
  for (const auto& c : cases) {
    const int w = c.w, h = c.h;
    const unsigned bps = c.bps;
    const auto clip = MakeClip("testsrc2", w, h, frames);
    ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2 * frames), clip.size());
    brolH264Param p = CbrParam(w, h, bps, 50, 2, Collect);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, brolH264EncodeInit(&p));
    testing::internal::GetCapturedStdout();
    Sizes sizes;
    std::vector<std::vector<uint8_t>> outs(12, std::vector<uint8_t>(p.width * p.height * 3 / 2));
    for (int f = 0; f < frames; ++f) {
      p.input = const_cast<uint8_t*>(clip.data() + static_cast<size_t>(f) * w * h * 3 / 2);
      p.out_buf = outs[static_cast<size_t>(f) % outs.size()].data();
      ASSERT_EQ(0, brolH264Encode(&p, 0, &sizes));
    }
    brolH264EncodeLast(&p);
    brolH264EncodeClose(&p);
    ASSERT_EQ(static_cast<size_t>(frames), sizes.bytes.size());
    double total = 0;
    for (int b : sizes.bytes) {
      total += 8.0 * b;
      EXPECT_LE(8.0 * b, 16.0 * (bps / 2)) << "a picture beyond the overflow level";
    }
    const double rate = total * 25 / frames;
    EXPECT_NEAR(rate, bps, 0.05 * bps) << bps;
  }
}

// The slice QP of one picture (our slice header: frame_num in 9 bits, pic_order_cnt_lsb in 8,
// pic_init_qp 26), from a unit with its start code.
int SliceQp(const uint8_t* unit, size_t size) {
  size_t at = 0;
  while (at + 3 < size && !(unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1)) ++at;
  at += 3;
  const bool idr = (unit[at] & 31) == 5;
  BitReader r(unit + at + 1, std::min<size_t>(size - at - 1, 64));
  r.Ue();
  r.Ue();
  r.Ue();
  r.Bits(9);
  if (idr) r.Ue();
  r.Bits(8);
  r.Bits(idr ? 2 : 3);
  return 26 + static_cast<int>(r.Se());
}

struct QpLog {
  std::mutex mutex;
  std::vector<int> bytes, qps;
};
void CollectQp(brolH264Output* out, void* user) {
  auto* c = static_cast<QpLog*>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->bytes.push_back(out->size);
  c->qps.push_back(SliceQp(out->buf, static_cast<size_t>(out->size)));
}

// Ten seconds of generated content at 320x176, one worker: the rate, and the longest run of
// pictures at QP 45 or above while the stream is under its budget. Under its budget means bits
// unspent, and of those a stream held to a buffer of a second at its rate can keep a second's
// worth at most, which is all the control may spend later: counted without that bound, the bars'
// 44 unspendable budgets at the start of the cuts clip made Life, which takes 1.3-1.5 budgets a
// picture even at QP 51, look under budget for all its fifty pictures. `spendable`: the rate less
// what pictures at QP 0 left unspent past that second, which no control could spend (the bars,
// about a tenth of the cuts clip's budget with IDR pictures 10 s apart).
struct SmallRun {
  double rate = 0, spendable = 0;
  int highQpUnderBudget = 0;
  std::vector<int> qps;
};
SmallRun EncodeSmall(const std::vector<uint8_t>& clip, unsigned bps, unsigned idr) {
  const int w = 320, h = 176, frames = static_cast<int>(clip.size() / (w * h * 3 / 2));
  brolH264Param p = CbrParam(w, h, bps, idr, 1, CollectQp);
  SmallRun run;
  if (brolH264EncodeInit(&p) != 0) return run;
  QpLog coded;
  std::vector<std::vector<uint8_t>> outs(8, std::vector<uint8_t>(p.width * p.height * 3 / 2));
  for (int f = 0; f < frames; ++f) {
    p.input = const_cast<uint8_t*>(clip.data() + static_cast<size_t>(f) * w * h * 3 / 2);
    p.out_buf = outs[static_cast<size_t>(f) % outs.size()].data();
    if (brolH264Encode(&p, 0, &coded) != 0) break;
  }
  brolH264EncodeLast(&p);
  brolH264EncodeClose(&p);
  if (coded.bytes.size() != static_cast<size_t>(frames)) return run;
  const double budget = bps / 25.0;
  double total = 0, level = 0, lost = 0;
  int high = 0;
  for (size_t k = 0; k < coded.bytes.size(); ++k) {
    total += 8.0 * coded.bytes[k];
    const double unbounded = level + 8.0 * coded.bytes[k] - budget;
    level = std::max(unbounded, -static_cast<double>(bps));
    if (coded.qps[k] == 0) lost += level - unbounded;
    high = coded.qps[k] >= 45 && level < 0 ? high + 1 : 0;
    run.highQpUnderBudget = std::max(run.highQpUnderBudget, high);
  }
  run.rate = total * 25 / frames;
  run.spendable = bps - lost * 25 / frames;
  run.qps = coded.qps;
  return run;
}

std::vector<uint8_t> SmallClip(const std::string& graph, int frames = 250) {
  const std::string file = vxl::testing::CachedMedia(
      "-f lavfi -i \"" + graph + "\" -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo", ".yuv");
  return file.empty() ? std::vector<uint8_t>{} : ReadAll(file);
}

TEST(RateControl, CutsAndATextScrollWithinATenth) {
  const std::string s = "s=320x176:r=25";
  const std::string cut = ",trim=end_frame=50,setpts=PTS-STARTPTS";
  // Cuts every 2 s: colour bars, an automaton, a test pattern, Life, a zoom; and 24 lines of text
  // scrolling up over a plain ground.
  std::string lines;
  for (int k = 0; k < 24; ++k)
    lines +=
        ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:fontsize=13:fontcolor=white:"
        "text='line " +
        std::to_string(k * 7919 % 1000) + " of the scrolling page':x=6:y=" + std::to_string(4 + 15 * k) + "-t*24";
  // The automaton and Life start from random cells unless given a seed: without one, each machine
  // would test other content. Eight seeds, since how a cut to Life is paid for depends on it.
  auto cuts = [&](int seed) {
    const std::string sd = ":seed=" + std::to_string(seed);
    return "smptebars=" + s + cut + "[a];cellauto=" + s + ":rule=110" + sd + cut + "[b];testsrc2=" + s + cut +
           "[c];life=" + s + ":mold=10:ratio=0.2" + sd + cut + "[d];mandelbrot=" + s + ":maxiter=100" + cut +
           "[e];[a][b][c][d][e]concat=n=5,format=yuv420p";
  };
  struct Case {
    std::string name, graph;
    unsigned bps;
  };
  std::vector<Case> clips;
  for (int seed = 1; seed <= 8; ++seed) clips.push_back({"cuts, seed " + std::to_string(seed), cuts(seed), 200000});
  clips.push_back({"text", "color=c=0x101820:" + s + lines, 100000});
  for (const auto& c : clips) {
    const auto clip = SmallClip(c.graph);
    ASSERT_EQ(static_cast<size_t>(320 * 176 * 3 / 2 * 250), clip.size()) << c.name;
    for (unsigned idr : {25u, 250u}) {
      const SmallRun run = EncodeSmall(clip, c.bps, idr);
      EXPECT_NEAR(run.rate, run.spendable, 0.10 * c.bps) << c.name << " idr " << idr;
      // The text scroll with an IDR picture a second pays for each IDR picture within its period.
      if (c.name == "text" && idr == 25) {
        EXPECT_NEAR(run.rate, c.bps, 0.06 * c.bps);
      }
      EXPECT_LT(run.highQpUnderBudget, 25) << c.name << " idr " << idr;
    }
  }
}

// Colour bars under a caption at 400 kbit/s take under half a budget at the start-up QP 30. The
// first picture is coded again lower: kept at QP 30 (48 dB), it and the P pictures that skip over
// it were most of the clip's squared error, and x264's first picture of such bars takes QP 0.
// The pictures after it start from its QP, and the clip still spends less than its budget.
TEST(RateControl, EasyFirstPictureIsCodedAgainLower) {
  const auto clip = SmallClip(
      "smptebars=s=320x176:r=25,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:"
      "text='Scrolling caption 0123456789':fontsize=16:fontcolor=white:x=w-mod(t*60\\,w+300):y=h*0.8",
      50);
  ASSERT_EQ(static_cast<size_t>(320 * 176 * 3 / 2 * 50), clip.size());
  const SmallRun run = EncodeSmall(clip, 400000, 250);
  ASSERT_EQ(50u, run.qps.size());
  EXPECT_LE(run.qps[0], 4);
  EXPECT_LE(*std::max_element(run.qps.begin(), run.qps.begin() + 5), 4) << "the first P pictures";
  EXPECT_LT(run.rate, 400000);
}

TEST(RateControl, FixedQpAndStartupTable) {
  RateControl rc;
  RcPictureInfo info{false, 33, 1000000, 25, 30, 1280, 720, true, 0};
  EXPECT_EQ(33, rc.SelectPictureQp(0, info));
  RateControl a, b;
  RcPictureInfo first{true, 26, 4000000, 25, 30, 1280, 720, true, 0};
  EXPECT_EQ(30, a.SelectPictureQp(0, first));  // bpp 0.1736
  first.bps = 1000000;
  first.width = 1920;
  first.height = 1088;
  EXPECT_EQ(38, b.SelectPictureQp(0, first));  // bpp 0.0191
}

// The window grows from one picture at the start of the stream, so the control decides from the
// second picture on (as a single worker's window would) and not only from the eighth; which
// pictures it reads does not depend on the worker count.
TEST(RateControl, ThirdPictureFollowsTheSecond) {
  RateControl rc;
  RcPictureInfo info{true, 26, 4000000, 25, 250, 1280, 720, true, 0};
  const int budgetBytes = 160000 / 8;
  EXPECT_EQ(30, rc.SelectPictureQp(0, info));
  rc.RecordPicture(0, info, budgetBytes, 30);
  info.idr = false;
  info.frameNum = 1;
  EXPECT_EQ(30, rc.SelectPictureQp(1, info));  // an empty history: the model is the last QP
  rc.RecordPicture(1, info, 10 * budgetBytes, 30);
  info.frameNum = 2;
  EXPECT_EQ(31, rc.SelectPictureQp(2, info));  // ten budgets: the model wants far more, one step allowed
}

}  // namespace
}  // namespace marvolt
