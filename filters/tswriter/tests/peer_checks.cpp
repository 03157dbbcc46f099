#include "peer_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ts_reader.h"

namespace tswriter_test {

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  r.status = pclose(pipe);
  return r;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tswriter_peer_XXXXXX";
  path = mkdtemp(tmpl);
}
TempDir::~TempDir() { Shell("rm -rf '" + path + "'"); }

namespace {

struct ProbePacket {
  std::string type;
  double pts = NAN;
  double dts = NAN;
};

// ffprobe's packets per codec type, in stream order.
std::map<std::string, std::vector<ProbePacket>> Probe(const std::string& file) {
  const ShellResult r =
      Shell("ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time -of csv=p=0 '" + file + "'");
  std::map<std::string, std::vector<ProbePacket>> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ProbePacket p;
    std::string pts, dts;
    std::getline(fields, p.type, ',');
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    if (p.type != "video" && p.type != "audio") continue;
    p.pts = pts.empty() || pts == "N/A" ? NAN : std::stod(pts);
    p.dts = dts.empty() || dts == "N/A" ? NAN : std::stod(dts);
    packets[p.type].push_back(p);
  }
  return packets;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// True when an Annex B payload holds an IDR slice (nal_unit_type 5).
bool HasIdr(const std::vector<uint8_t>& p) {
  for (size_t i = 0; i + 3 < p.size(); ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  return false;
}

}  // namespace

const Source kSources[4] = {
    {"high_bframes_stereo",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 "
     "-c:v libx264 -g 25 -c:a aac -ac 2 -b:a 128k",
     1, 1},
    {"baseline_mono48k",
     "-f lavfi -i testsrc2=size=176x144:rate=30:duration=3 -f lavfi -i "
     "sine=frequency=1000:sample_rate=48000:duration=3 "
     "-c:v libx264 -profile:v baseline -g 12 -c:a aac -ac 1 -b:a 64k",
     1, 1},
    {"audio_only", "-f lavfi -i sine=frequency=440:sample_rate=32000:duration=3 -c:a aac -ac 2", 0, 1},
    {"video_only_large_frames", "-f lavfi -i testsrc2=size=640x480:rate=10:duration=3 -c:v libx264 -qp 5 -g 10", 1, 0},
};

bool MakeSource(const Source& src, const std::string& in, std::string* message) {
  const ShellResult made =
      Shell(std::string("ffmpeg -hide_banner -loglevel error -y ") + src.ffmpegArgs + " '" + in + "'");
  *message = made.out;
  return made.status == 0;
}

void CheckAgainstPeers(const Source& src, const std::string& in, const std::string& out, double zeroOffset,
                       const std::string& dir) {
  // Our reader: whole packets, PSI first and repeated, PCR spacing, IDRs at random access points.
  const std::vector<uint8_t> ts = ReadFile(out);
  const TsReport r = ReadTransportStream(ts.data(), ts.size());
  ASSERT_EQ(r.error, "");
  ASSERT_FALSE(r.pes.empty());
  ASSERT_GE(r.psi.size(), 2u);
  EXPECT_LT(r.psi[1].packetIndex, r.pes[0].firstPacket);
  EXPECT_EQ(r.streamTypes.size(), static_cast<size_t>(src.videoStreams + src.audioStreams));
  for (size_t i = 1; i < r.pcrs.size(); ++i) {
    EXPECT_GT(r.pcrs[i].pcr27MHz, r.pcrs[i - 1].pcr27MHz);
    EXPECT_LE(r.pcrs[i].pcr27MHz - r.pcrs[i - 1].pcr27MHz, 2700000) << "PCR gap at packet " << r.pcrs[i].packetIndex;
  }
  // PSI spacing in stream time: a PES whose output time lies more than 0.3 s past the last PAT/PMT
  // pair is preceded by a new pair. Its output time is its DTS - 0.3 s, never below zero or
  // below that of the PES before it.
  size_t nextPsi = 0;
  double lastPsiTime = -1e9;
  double t = 0.0;
  for (const PesPacket& p : r.pes) {
    t = std::max(t, static_cast<double>(p.dts >= 0 ? p.dts : p.pts) / 90000.0 - 0.3);
    bool fresh = false;
    while (nextPsi < r.psi.size() && r.psi[nextPsi].packetIndex < p.firstPacket) {
      ++nextPsi;
      fresh = true;
    }
    if (fresh) lastPsiTime = t;
    EXPECT_LE(t - lastPsiTime, 0.3 + 1e-6) << "PES at packet " << p.firstPacket;
  }
  int idrCount = 0;
  for (const PesPacket& p : r.pes) {
    if (r.streamTypes.at(p.pid) != 0x1B) continue;
    ASSERT_GE(p.payload.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(p.payload.begin(), p.payload.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x09}));  // every access unit opens with a delimiter
    if (HasIdr(p.payload)) {
      ++idrCount;
      EXPECT_TRUE(p.randomAccess) << "IDR without random_access_indicator at packet " << p.firstPacket;
    }
  }
  if (src.videoStreams > 0) {
    EXPECT_GT(idrCount, 1);
  }

  // ffprobe: the same packets with the same times (shifted by the writer's offset).
  auto source = Probe(in);
  auto result = Probe(out);
  const double shift = 0.3 - zeroOffset;
  for (const char* type : {"video", "audio"}) {
    const auto& a = source[type];
    const auto& b = result[type];
    ASSERT_EQ(a.size(), b.size()) << type;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(b[i].pts, a[i].pts + shift, 1.0 / 90000 + 2e-6) << type << " packet " << i;
      if (!std::isnan(a[i].dts) && !std::isnan(b[i].dts)) {
        ASSERT_NEAR(b[i].dts, a[i].dts + shift, 1.0 / 90000 + 2e-6) << type << " packet " << i;
      }
    }
  }

  // ffmpeg decodes it without a warning (continuity, PCR, discontinuity or decoder).
  const ShellResult decoded = Shell("ffmpeg -hide_banner -v warning -i '" + out + "' -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");

  const ShellResult info = Shell("mediainfo --Inform='General;%VideoCount%:%AudioCount%' '" + out + "'");
  const std::string counts = (src.videoStreams ? std::to_string(src.videoStreams) : "") + ":" +
                             (src.audioStreams ? std::to_string(src.audioStreams) : "");
  EXPECT_EQ(info.out, counts + "\n");

  // VLC refuses to run as root; it reads the file to its end as nobody.
  Shell("chmod 755 '" + dir + "' && chmod 644 '" + out + "'");
  const ShellResult vlc = Shell("cd '" + dir + "' && runuser -u nobody -- env HOME='" + dir +
                                "' cvlc -I dummy --play-and-exit -A dummy -V dummy -vv '" + out + "'");
  EXPECT_EQ(vlc.status, 0);
  EXPECT_NE(vlc.out.find("ts demux debug: EOF at " + std::to_string(ts.size())), std::string::npos) << vlc.out;
  EXPECT_EQ(vlc.out.find("ts demux warning"), std::string::npos);
  EXPECT_EQ(vlc.out.find("ts demux error"), std::string::npos);
}

}  // namespace tswriter_test
