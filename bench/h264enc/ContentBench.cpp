// Our H.264 encoder beside x264 (--profile baseline --preset veryfast) on varied content that
// neither was tuned on: a pan over a still, a Mandelbrot zoom, Life with noise, testsrc2 with
// noise, hard cuts between five sources (at IDR periods of 10 s and 1 s), colour bars with a
// scrolling caption, the bars under four scrolling captions (tick), a page of text scrolling up.
// At 720p and 1080p, with x264 at the same IDR
// period, rate and a VBV limit of a second at that rate (PSNR-Y difference printed beside it),
// one thread (CPU time per frame, the median of five runs taking turns with x264's; bit rate
// against the target, PSNR-Y) and four (frames per second); x264 then runs again at our actual
// rate, so the PSNR-Y compares at a matched rate (its actual rate is printed; where its one pass
// misses ours by a tenth, its two passes are used).
// Beside it, x264 within our encoder's rules: one QP per picture (no adaptive quantisation, no
// macroblock tree), no look at coming pictures, no I pictures at scene cuts, one reference, no
// psychovisual tuning, the same IDR period, one pass. Its first run asks for our actual rate
// (the rate it reaches is printed); its target is then steered until its rates lie within 5% on
// both sides of ours, and its PSNR-Y at our rate is taken between the two nearest, linear in log
// rate (marked ~ where it never came within 2% of ours nor past it: the nearest run stands in).
// "QP>=45": our longest stretch, in seconds, of pictures at QP 45 or above while the stream is under
// its budget (its bits so far below the rate's); a floor left too long after a cut shows there.
// First, at fixed QPs (22 to 42 by 5, every picture at that QP; x264 at --qp, same IDR period) on
// six kinds of 720p content of up to 100 pictures: a fast pan over fine texture, a chart of
// colour patches whose hue turns, the bars with their caption, noise, a talking head (a still background,
// a moving face-sized region, camera noise) and a dark low-contrast scene. Per QP each encoder's
// kbit/s and PSNR-Y; then whether our size falls at every QP step, and the Bjontegaard rate
// difference (PSNR-Y, QP 27 to 42, piecewise cubic): the rate we need for x264's quality,
// negative when ahead.
//   h264content_bench [frames, 250 = 10 s] [kbit/s at 1080p; 720p gets half] [clips, as "zoom,cuts@1080"]
//   (the fixed-QP clips are named "fixed:pan" and so on, "fixed" for all of them)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Machine.h"
#include "OurEncoder.h"

using namespace h264bench;

namespace {

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Colour bars under four captions scrolling at their own speeds, each line long enough to cover
// the width at every picture: easy content that still costs its budget at a low QP (at 720p,
// 2.2 Mbit/s at QP 20 and 0.9 at QP 30, its size growing slower than the QP falls).
std::string TickerSource(const std::string& s, const std::string& font) {
  const std::string line = "Scrolling caption over colour bars 0123456789 ";
  auto caption = [&](const char* colour, int speed, int offset, const char* y) {
    return ",drawtext=fontfile=" + font + ":text='" + line + line + "':fontsize=h/8:fontcolor=" + colour +
           ":x=-mod(t*" + std::to_string(speed) + "+" + std::to_string(offset) + "\\,text_w/2):y=h*" + y;
  };
  return "smptehdbars=s=" + s + ":r=25" + caption("white", 240, 0, "0.05") + caption("black", 310, 500, "0.3") +
         caption("yellow", 170, 900, "0.55") + caption("white", 270, 400, "0.8");
}

// The lavfi graph of each clip (s = WxH) and its IDR period; the still of the pan and the page of
// the text scroll are made once.
struct Clip {
  const char* name;
  std::string graph;
  unsigned idr = 250;
};
std::vector<Clip> Clips(const std::string& s) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  return {
      {"pan", "movie=" + File("still.png") + ",loop=loop=-1:size=1,crop=iw/2:ih/2:x='t*90':y='t*30',scale=" + s},
      {"zoom", "mandelbrot=s=" + s +
                   ":rate=25:maxiter=256:start_scale=1.5:end_scale=0.002:end_pts=5:start_x=-0.743643887037151:"
                   "start_y=0.131825904205330"},
      {"life", "life=s=" + s + ":r=25:mold=10:ratio=0.1:death_color=#C83232:life_color=#00ff00,noise=alls=20:allf=t+u"},
      {"noise", "testsrc2=s=" + s + ":r=25,noise=alls=30:allf=t+u"},
      {"cuts", CutsSource(s)},
      {"cuts", CutsSource(s), 25},
      {"bars",
       "smptehdbars=s=" + s + ":r=25,drawtext=fontfile=" + font +
           ":text='Scrolling caption over colour bars 0123456789':fontsize=h/12:fontcolor=white:x=w-mod(t*240\\,w+"
           "2000):y=h*0.8"},
      {"tick", TickerSource(s, font)},
      {"text", "color=c=0x101820:s=" + s + ":r=25,drawtext=fontfile=" + mono + ":textfile=" + File("page.txt") +
                   ":fontsize=h/40:fontcolor=white:line_spacing=6:x=w/40:y=h/30-t*h/7"},
  };
}

// A page of 300 lines of words for the text scroll.
bool WritePage(const std::string& file) {
  static const char* const words[] = {"media", "server", "stream", "picture", "budget", "scene", "rate", "control",
                                      "quick", "brown",  "fox",    "jumps",   "over",   "lazy",  "dog",  "0123"};
  std::ofstream out(file);
  uint32_t r = 7;
  for (int line = 0; line < 300; ++line) {
    r = r * 1664525u + 1013904223u;
    for (int k = 0, n = 8 + static_cast<int>(r >> 29); k < n; ++k) {
      r = r * 1664525u + 1013904223u;
      out << (k ? " " : "") << words[r >> 28];
    }
    out << "\n";
  }
  return static_cast<bool>(out);
}

struct Result {
  double seconds = 0, cpu = 0, kbps = 0, psnr = 0;
};

Result Ours(const std::vector<uint8_t>& clip, int w, int h, int frames, unsigned kbps, int threads, unsigned idr) {
  const Timing t = EncodeWithOurs(clip, w, h, frames, kbps, threads, File("ours.264"), idr);
  Result r;
  r.seconds = t.seconds;
  r.cpu = t.cpu;
  return r;
}

// `extra`: more options (the passes of a two-pass run).
Result X264(const std::string& yuv, int w, int h, double kbps, int threads, const std::string& out,
            const std::string& extra = "") {
  const std::string cmd = "x264 --quiet --profile baseline --preset veryfast " + extra + " --threads " +
                          std::to_string(threads) + " --bitrate " + std::to_string(static_cast<int>(kbps + 0.5)) +
                          " --fps 25 --input-res " + std::to_string(w) + "x" + std::to_string(h) + " -o '" + out +
                          "' '" + yuv + "' 2>/dev/null";
  Result r;
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  if (Run(cmd) != 0) return r;
  r.seconds = Since(t0);
  r.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  return r;
}

// Decodes with -xerror (a damaged stream gives no figure) and measures PSNR-Y against the source.
void Measure(Result& r, const std::string& stream, const std::string& yuv, int w, int h, int frames) {
  r.kbps = static_cast<double>(ReadAll(stream).size()) * 8 * 25 / frames / 1000;
  const std::string log = File("psnr.txt");
  Run("ffmpeg -v info -xerror -i '" + stream + "' -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
      std::to_string(h) + " -i '" + yuv + "' -lavfi \"[0:v][1:v]psnr\" -f null - 2> '" + log + "' >/dev/null");
  const auto text = ReadAll(log);
  const std::string s(text.begin(), text.end());
  const auto at = s.rfind(" y:");
  r.psnr = at == std::string::npos ? 0.0 : std::atof(s.c_str() + at + 3);
}

// The slice QP of each picture of our stream (one slice per picture; the slice header as our
// encoder writes it: frame_num in 9 bits, pic_order_cnt_lsb in 8, pic_init_qp 26) and its size.
struct Picture {
  int qp;
  size_t bytes;
};
std::vector<Picture> Pictures(const std::vector<uint8_t>& s) {
  std::vector<Picture> pictures;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t at = starts[k], end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    const int type = at < s.size() ? s[at] & 31 : 0;
    if (type != 1 && type != 5) continue;
    std::vector<uint8_t> rbsp;  // the first bytes, without emulation prevention
    for (size_t i = at + 1, zeros = 0; i < end && rbsp.size() < 32; ++i) {
      if (zeros >= 2 && s[i] == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(s[i]);
      zeros = s[i] == 0 ? zeros + 1 : 0;
    }
    size_t pos = 0;
    auto bit = [&] { return pos < rbsp.size() * 8 ? (rbsp[pos / 8] >> (7 - pos++ % 8)) & 1 : (pos++, 1); };
    auto bits = [&](int n) {
      unsigned v = 0;
      while (n--) v = (v << 1) | static_cast<unsigned>(bit());
      return v;
    };
    auto ue = [&] {
      int zeros = 0;
      while (bit() == 0 && zeros < 31) ++zeros;
      return (1u << zeros) - 1 + bits(zeros);
    };
    ue();  // first_mb_in_slice
    ue();  // slice_type
    ue();  // pic_parameter_set_id
    bits(9);
    if (type == 5) ue();  // idr_pic_id
    bits(8);
    bits(type == 5 ? 2 : 3);
    const unsigned code = ue();
    const int delta = (code & 1) ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
    pictures.push_back({26 + delta, end - at + 3});
  }
  return pictures;
}

// The longest run of pictures at QP 45 or above while the bits so far are below the budget so far.
double HighQpUnderBudgetSeconds(const std::vector<Picture>& pictures, unsigned kbps) {
  const double budget = kbps * 1000.0 / 25;
  double level = 0;
  int run = 0, longest = 0;
  for (const Picture& p : pictures) {
    level += 8.0 * static_cast<double>(p.bytes) - budget;
    run = p.qp >= 45 && level < 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest / 25.0;
}

// Rounds of the one-thread runs whose median CPU time is printed.
constexpr int kCpuRounds = 5;
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// x264 restricted to what our encoder may do (see the top of the file).
std::string OurRules(unsigned idr) {
  return "--aq-mode 0 --no-mbtree --scenecut 0 --keyint " + std::to_string(idr) + " --min-keyint " +
         std::to_string(idr) + " --ref 1 --no-psy --rc-lookahead 0";
}
std::string KeyInt(unsigned idr) { return "--keyint " + std::to_string(idr); }
// The rate as a VBV limit with a buffer of one second of it.
std::string Vbv(unsigned kbps) {
  return "--vbv-maxrate " + std::to_string(kbps) + " --vbv-bufsize " + std::to_string(kbps);
}

struct AtRate {
  double firstKbps = 0, psnr = 0;
  bool between = false;  // runs on both sides of the rate, or one within 2% of it
};
AtRate X264AtRate(const std::string& yuv, int w, int h, int frames, double kbps, const std::string& extra) {
  struct Run {
    double ask;
    Result r;
  };
  std::vector<Run> runs;
  const Run *lo = nullptr, *hi = nullptr, *near = nullptr;
  auto off = [&](const Run* q) { return q ? std::abs(std::log(q->r.kbps / kbps)) : 1e9; };
  double ask = kbps;
  runs.reserve(6);
  for (int i = 0; i < 6; ++i) {
    Result r = X264(yuv, w, h, ask, 1, File("x264r.264"), extra);
    Measure(r, File("x264r.264"), yuv, w, h, frames);
    if (r.kbps <= 0) break;
    runs.push_back({ask, r});
    const Run* q = &runs.back();
    if (q->r.kbps <= kbps && (!lo || q->r.kbps > lo->r.kbps)) lo = q;
    if (q->r.kbps >= kbps && (!hi || q->r.kbps < hi->r.kbps)) hi = q;
    if (off(q) < off(near)) near = q;
    if (off(near) < std::log(1.02) || (lo && hi && off(lo) < std::log(1.05) && off(hi) < std::log(1.05))) break;
    // x264's rate is far from proportional to what it is asked for (asked for our rate on the zoom
    // it reached a quarter of it, and a third more asked for 3.5 times): between two runs on
    // either side the next ask is taken on the line through them, in log rates.
    ask = lo && hi && lo->r.kbps < hi->r.kbps
              ? std::exp(std::log(lo->ask) +
                         std::log(kbps / lo->r.kbps) * std::log(hi->ask / lo->ask) / std::log(hi->r.kbps / lo->r.kbps))
              : ask * kbps / r.kbps;
  }
  AtRate a;
  if (runs.empty()) return a;
  a.firstKbps = runs.front().r.kbps;
  a.between = (lo && hi) || off(near) < std::log(1.02);
  a.psnr =
      !(lo && hi) || lo->r.kbps == hi->r.kbps
          ? near->r.psnr
          : lo->r.psnr + (hi->r.psnr - lo->r.psnr) * std::log(kbps / lo->r.kbps) / std::log(hi->r.kbps / lo->r.kbps);
  return a;
}

// The fixed-QP clips at size s, from the still of the pan (fine texture: the still with frozen
// noise, panned 15 samples a picture) and the fonts of the other clips.
std::vector<Clip> FixedQpClips(const std::string& s) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::string still = "movie=" + File("still.png") + ",loop=loop=-1:size=1";
  const std::string texture = "movie=" + File("texture.png") + ",loop=loop=-1:size=1";
  return {
      {"pan", texture + ",crop=1280:720:x='t*375':y='t*50',scale=" + s},
      {"hue", "colorchart=patch_size=128x128,scale=" + s + ",hue=H=2*PI*t/5,noise=alls=3:allf=t+u"},
      {"bars",
       "smptehdbars=s=" + s + ":r=25,drawtext=fontfile=" + font +
           ":text='Scrolling caption over colour bars 0123456789':fontsize=h/12:fontcolor=white:x=w-mod(t*240\\,w+"
           "2000):y=h*0.8"},
      {"noise", "testsrc2=s=" + s + ":r=25,noise=alls=30:allf=t+u"},
      {"head", still + ",scale=" + s + ",gblur=sigma=6[bg];testsrc2=s=320x400:r=25[face];[bg][face]overlay=x='480+" +
                   "24*sin(t*2)':y='150+8*sin(t*3)',noise=alls=4:allf=t+u"},
      {"dark", still + ",crop=iw/2:ih/2:x='t*30':y='t*10',scale=" + s +
                   ",eq=brightness=-0.3:contrast=0.3,noise=alls=3:allf=t+u"},
  };
}

struct RatePoint {
  double kbps, psnr;
};

// The Bjontegaard rate difference of `test` against `anchor` (one point per QP): log rate as a
// function of PSNR through each curve's points, by monotone piecewise cubic interpolation (the
// single cubic of the first form swings between the points where the rate falls off a cliff, as
// noise's does past QP 30, and read a clip ahead at every QP as 47% behind), averaged over the
// PSNR range both cover. NaN when they do not overlap.
double BdRate(std::vector<RatePoint> anchor, std::vector<RatePoint> test) {
  // The interpolant of log10(rate) over PSNR (Fritsch-Carlson slopes) at x.
  auto interpolate = [](const std::vector<RatePoint>& p, double x) {
    const size_t n = p.size();
    std::vector<double> h(n - 1), d(n - 1), m(n);
    for (size_t k = 0; k + 1 < n; ++k) {
      h[k] = p[k + 1].psnr - p[k].psnr;
      d[k] = (std::log10(p[k + 1].kbps) - std::log10(p[k].kbps)) / h[k];
    }
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (size_t k = 1; k + 1 < n; ++k)
      m[k] = d[k - 1] * d[k] <= 0
                 ? 0
                 : 3 * (h[k - 1] + h[k]) / ((2 * h[k] + h[k - 1]) / d[k - 1] + (h[k] + 2 * h[k - 1]) / d[k]);
    size_t k = 0;
    while (k + 2 < n && x > p[k + 1].psnr) ++k;
    const double t = (x - p[k].psnr) / h[k], t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * std::log10(p[k].kbps) + (t3 - 2 * t2 + t) * h[k] * m[k] +
           (-2 * t3 + 3 * t2) * std::log10(p[k + 1].kbps) + (t3 - t2) * h[k] * m[k + 1];
  };
  auto byPsnr = [](std::vector<RatePoint>& p) {
    std::sort(p.begin(), p.end(), [](const RatePoint& a, const RatePoint& b) { return a.psnr < b.psnr; });
    for (size_t k = 0; k + 1 < p.size(); ++k)
      if (!(p[k + 1].psnr > p[k].psnr)) return false;
    return p.size() >= 2;
  };
  if (!byPsnr(anchor) || !byPsnr(test)) return std::nan("");
  const double lo = std::max(anchor.front().psnr, test.front().psnr);
  const double hi = std::min(anchor.back().psnr, test.back().psnr);
  if (!(hi > lo)) return std::nan("");
  constexpr int kSteps = 1000;  // the trapezoid rule on a fine grid: exact enough for a bench
  double sum = 0;
  for (int k = 0; k <= kSteps; ++k) {
    const double x = lo + (hi - lo) * k / kSteps;
    sum += (k == 0 || k == kSteps ? 0.5 : 1.0) * (interpolate(test, x) - interpolate(anchor, x));
  }
  return std::pow(10.0, sum / kSteps) - 1;
}

// The fixed-QP rows (see the top of the file).
void FixedQpSection(int frames, const std::function<bool(const std::string&)>& wanted) {
  const int w = 1280, h = 720;
  const unsigned idr = 250;
  const std::string size = "1280x720", yuv = File("fixed.yuv");
  std::printf("fixed QP, %d pictures at %s, IDR period %u; per QP: kbit/s and PSNR-Y, ours then x264\n", frames,
              size.c_str(), idr);
  double sum = 0;
  int clips = 0;
  for (const Clip& c : FixedQpClips(size)) {
    if (!wanted(c.name)) continue;
    if (Run("ffmpeg -v error -y -filter_complex \"" + c.graph + "\" -frames:v " + std::to_string(frames) +
            " -pix_fmt yuv420p -f rawvideo '" + yuv + "'") != 0)
      continue;
    const auto clip = ReadAll(yuv);
    if (clip.size() < static_cast<size_t>(w) * h * 3 / 2 * frames) continue;
    std::vector<RatePoint> ours, x264;  // QP 27 to 42
    bool falls = true;
    double previous = 0;
    std::printf("%-5s", c.name);
    for (int qp = 22; qp <= 42; qp += 5) {
      Result o;
      EncodeWithOurs(clip, w, h, frames, 1000, 1, File("oursq.264"), idr, qp);
      Measure(o, File("oursq.264"), yuv, w, h, frames);
      Result x;
      const std::string cmd = "x264 --quiet --profile baseline --preset veryfast --threads 1 --keyint " +
                              std::to_string(idr) + " --qp " + std::to_string(qp) + " --fps 25 --input-res " + size +
                              " -o '" + File("x264q.264") + "' '" + yuv + "' 2>/dev/null";
      if (Run(cmd) == 0) Measure(x, File("x264q.264"), yuv, w, h, frames);
      if (previous > 0 && o.kbps >= previous) falls = false;
      previous = o.kbps;
      std::printf(" | %2d %7.0f %5.2f %7.0f %5.2f", qp, o.kbps, o.psnr, x.kbps, x.psnr);
      if (qp >= 27) {
        ours.push_back({o.kbps, o.psnr});
        x264.push_back({x.kbps, x.psnr});
      }
      std::fflush(stdout);
    }
    const double bd = BdRate(x264, ours);
    std::printf(" | size falls: %s | BD-rate %+6.1f%%\n", falls ? "yes" : "NO", 100 * bd);
    if (!std::isnan(bd)) sum += bd, ++clips;
  }
  if (clips) std::printf("fixed QP, mean BD-rate over %d clips: %+.1f%%\n", clips, 100 * sum / clips);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [frames, kbps1080] = ReadArgs(argc, argv, 250, 4000);
  // Only the named clips, each at both sizes or at the one after its '@'.
  const std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  auto wanted = [&](const std::string& clip, int h) {
    return only.empty() || only.find("," + clip + ",") != std::string::npos ||
           only.find("," + clip + "@" + std::to_string(h) + ",") != std::string::npos;
  };
  if (!MakeWorkDir("h264content")) return 1;
  if (Run("ffmpeg -v error -y -f lavfi -i \"mandelbrot=s=3840x2160:start_scale=0.02:start_x=-0.75:start_y=0.1:"
          "inner=period:outer=normalized_iteration_count\" -frames:v 1 '" +
          File("still.png") + "'") != 0)
    return 1;
  if (!WritePage(File("page.txt"))) return 1;
  // Fine texture: the still with frozen noise.
  if (Run("ffmpeg -v error -y -i '" + File("still.png") + "' -vf noise=alls=60 -frames:v 1 '" + File("texture.png") +
          "'") != 0)
    return 1;
  PrintMachine("start");
  FixedQpSection(std::min(frames, 100), [&](const std::string& clip) {
    return only.empty() || only.find(",fixed,") != std::string::npos ||
           only.find(",fixed:" + clip + ",") != std::string::npos;
  });
  std::printf("%-5s %-6s %3s %6s | %-29s %6s | %-29s %6s | %-16s %7s | %-24s | %-17s\n", "clip", "size", "key",
              "target", "ours 1 thr: ms CPU/f kbit/s PSNR", "QP>=45", "x264+VBV 1 thr: ms CPU/f kbit/s PSNR", "dPSNR",
              "x264@ours kbit/s", "dPSNR", "x264 within our rules", "fps ours 1/4 thr, x264 1/4 thr");
  std::printf("%-5s %-6s %3s %6s | %-29s %6s | %-29s %6s | %-16s %7s | %-24s |\n", "", "", "", "", "", "s", "", "", "",
              "", "asked ours: kbit/s dPSNR");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const unsigned kbps = h == 1080 ? kbps1080 : kbps1080 / 2;
    const std::string size = std::to_string(w) + "x" + std::to_string(h), yuv = File("clip.yuv");
    for (const Clip& c : Clips(size)) {
      if (!wanted(c.name, h)) continue;
      if (Run("ffmpeg -v error -y -f lavfi -i \"" + c.graph + "\" -frames:v " + std::to_string(frames) +
              " -pix_fmt yuv420p -f rawvideo '" + yuv + "'") != 0)
        continue;
      const auto clip = ReadAll(yuv);
      if (clip.size() < static_cast<size_t>(w) * h * 3 / 2 * frames) continue;
      const unsigned idr = c.idr;
      Result ours = Ours(clip, w, h, frames, kbps, 1, idr);
      Measure(ours, File("ours.264"), yuv, w, h, frames);
      const double highQp = HighQpUnderBudgetSeconds(Pictures(ReadAll(File("ours.264"))), kbps);
      const std::string key = KeyInt(idr), limited = key + " " + Vbv(kbps);
      Result x = X264(yuv, w, h, kbps, 1, File("x264.264"), limited);
      Measure(x, File("x264.264"), yuv, w, h, frames);
      // One run's CPU time swung by a fifth between runs minutes apart on a quiet virtual machine,
      // either way: the two encoders take turns for more rounds and each one's median counts.
      std::vector<double> oursCpu{ours.cpu}, xCpu{x.cpu};
      for (int round = 1; round < kCpuRounds; ++round) {
        oursCpu.push_back(Ours(clip, w, h, frames, kbps, 1, idr).cpu);
        xCpu.push_back(X264(yuv, w, h, kbps, 1, File("x264t.264"), limited).cpu);
      }
      ours.cpu = Median(oursCpu);
      x.cpu = Median(xCpu);
      Result matched = X264(yuv, w, h, ours.kbps, 1, File("x264m.264"), key);
      Measure(matched, File("x264m.264"), yuv, w, h, frames);
      // Where x264's one pass misses our rate by more than a tenth (the cuts clip), its two passes
      // give the matched figure (marked *).
      const bool twoPass = std::abs(matched.kbps / ours.kbps - 1) > 0.1;
      if (twoPass) {
        const std::string stats = "--stats '" + File("x264.stats") + "'";
        X264(yuv, w, h, ours.kbps, 1, File("x264m.264"), key + " --pass 1 " + stats);
        matched = X264(yuv, w, h, ours.kbps, 1, File("x264m.264"), key + " --pass 2 " + stats);
        Measure(matched, File("x264m.264"), yuv, w, h, frames);
      }
      const AtRate rules = X264AtRate(yuv, w, h, frames, ours.kbps, OurRules(idr));
      const Result ours4 = Ours(clip, w, h, frames, kbps, 4, idr);
      const Result x4 = X264(yuv, w, h, kbps, 4, File("x264.264"), limited);
      std::printf(
          "%-5s %-6s %2us %6u | %8.2f %8.0f %+4.0f%% %6.2f %6.1f | %8.2f %8.0f %+4.0f%% %6.2f %+6.2f | %6.0f%c %8.2f "
          "%+7.2f | %8.0f %+4.0f%% %+7.2f%c | %6.1f %6.1f %6.1f %6.1f\n",
          c.name, std::to_string(h).append("p").c_str(), idr / 25, kbps, 1000 * ours.cpu / frames, ours.kbps,
          100 * (ours.kbps / kbps - 1), ours.psnr, highQp, 1000 * x.cpu / frames, x.kbps, 100 * (x.kbps / kbps - 1),
          x.psnr, ours.psnr - x.psnr, matched.kbps, twoPass ? '*' : ' ', matched.psnr, ours.psnr - matched.psnr,
          rules.firstKbps, 100 * (rules.firstKbps / ours.kbps - 1), ours.psnr - rules.psnr, rules.between ? ' ' : '~',
          frames / ours.seconds, frames / ours4.seconds, frames / x.seconds, frames / x4.seconds);
      std::fflush(stdout);
    }
  }
  PrintMachine("end");
  Run("rm -rf '" + WorkDir() + "'");
  return 0;
}
