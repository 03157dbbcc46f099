// The parser against FFmpeg: box trees of ffmpeg-made files against `ffprobe -v trace`, stream
// fields against ffprobe's stream report, and the display matrix against ffprobe's side data.
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "TestSupport.h"
#include "Descriptors.h"
#include "MovieBoxes.h"
#include "mp4parser/Mp4MoovParser.h"
#include "SampleEntries.h"
#include "SampleTableBoxes.h"

using namespace mp4test;

namespace {

// One second of a 64x48 picture at 10 frames per second with a sine tone. The string ends in a
// space because callers append more options and then the quoted output path.
const char kSource[] =
    "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -f lavfi -i sine=duration=1 "
    "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest ";

// One generated file. The extension in `name` also tells ffmpeg which container to write, and a
// null `remux` means a single pass.
struct Made {
  const char* name;
  const char* options;
  const char* remux;  // options of a second, copying pass (stream metadata such as rotate)
};
// GoogleTest calls this to show a parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const Made& m, std::ostream* os) { *os << m.name; }

const Made kFiles[] = {
    {"default.mp4", "", nullptr},
    {"faststart.mp4", "-movflags +faststart", nullptr},
    {"phone.3gp", "", nullptr},
    {"fragmented.mp4", "-movflags frag_keyframe+empty_moov -frag_duration 300000", nullptr},
    {"rotated.mp4", "", "-metadata:s:v rotate=90"},
    {"title.mp4", "-metadata title=Hello", nullptr},
};

// Encodes the source and, if `remux` is set, copies it again into the final name. The first pass
// then writes to a "base-" file, since ffmpeg cannot read and write the same path. Failures are
// recorded with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Make(const TempDir& dir, const Made& m) {
  const std::string path = dir.File(m.name);
  const std::string first = m.remux ? dir.File(std::string("base-") + m.name) : path;
  int st = 0;
  Shell(std::string(kSource) + m.options + " '" + first + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << m.name;
  if (m.remux) {
    Shell("ffmpeg -v error -y -i '" + first + "' -c copy " + m.remux + " '" + path + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << m.name;
  }
  return path;
}

// ffprobe's trace of the boxes it visits, as "depth type size" lines. Children of ilst (the
// item boxes, which the parser reads as tag records) and what follows esds in a sample entry
// (which the esds reading consumes) are left out.
std::vector<std::string> ProbeTree(const std::string& path) {
  // The trace goes to stderr, so it is merged into the captured output.
  const std::string trace = Shell("ffprobe -v trace '" + path + "' 2>&1");
  // Captures the type, the parent type and the size. Trace lines without this pattern are passed
  // over.
  std::regex line(R"(type:'([^']*)' parent:'([^']*)' sz: (\d+) )");
  std::vector<std::string> out, stack;
  bool afterEsds = false;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    const std::string type = m[1], parent = m[2], size = m[3];
    while (!stack.empty() && stack.back() != parent) stack.pop_back();
    if (parent == "root") stack.clear();
    // The stack holds the path to the current box. With moov, trak, mdia on it, a line whose
    // parent is moov first pops mdia and trak, which leaves depth 1 for the new box.
    const size_t depth = stack.size();
    // The box is pushed before the filters below, so boxes that are left out of the list still
    // count towards the depth of their children.
    stack.push_back(type);
    if (parent == "ilst") continue;
    // The skip after esds lasts only while boxes keep naming stsd as their parent. The next box
    // with another parent ends it, so the sample entry of a later track is listed again.
    if (parent != "stsd") afterEsds = false;
    if (parent == "stsd" && afterEsds) continue;
    if (parent == "stsd" && type == "esds") afterEsds = true;
    out.push_back(std::to_string(depth) + " " + type + " " + size);
  }
  return out;
}

// Our tree in the same form: sample entries are transparent (ffprobe reports their boxes as
// children of stsd), and the children of dref and mfra, which ffprobe does not visit, are left out.
void OurTree(const CBox* b, size_t depth, std::vector<std::string>& out, bool entry = false) {
  // `entry` marks a direct child of stsd. It prints nothing, and its children take its own depth:
  // with stsd at 5 the entry is visited at 6, and its avcC is also printed at 6, where ffprobe
  // puts it.
  if (!entry) out.push_back(std::to_string(depth) + " " + BoxTypeToString(b->type) + " " + std::to_string(b->size));
  if (b->type == FourCC("dref") || b->type == FourCC("mfra")) return;
  for (auto& c : b->children) {
    if (b->type == FourCC("stsd"))
      OurTree(c.get(), depth + 1, out, true);
    else
      OurTree(c.get(), entry ? depth : depth + 1, out);
  }
}

// Returns the chosen fields of one stream as text. `which` is an ffprobe stream selector, "v" or
// "a". A key that ffprobe did not print reads as an empty string through operator[], so a
// comparison with it fails.
std::map<std::string, std::string> ProbeStream(const std::string& path, const char* which) {
  std::map<std::string, std::string> kv;
  std::istringstream in(Shell(std::string("ffprobe -v error -select_streams ") + which +
                              " -show_entries stream=width,height,profile,level,nb_frames,time_base,sample_rate,"
                              "channels -of default=nw=1 '" +
                              path + "'"));
  for (std::string l; std::getline(in, l);) {
    auto eq = l.find('=');
    if (eq != std::string::npos) kv[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return kv;
}

// Finds the first track with this handler type. It looks only at direct children of the top-level
// boxes, where moov keeps its tracks. The result belongs to the parser and must not be used after
// it is gone.
CBox* TrackOf(CMP4Parser* p, uint32_t handler) {
  for (auto& top : p->topLevel)
    for (auto& c : top->children)
      if (c->type == FourCC("trak")) {
        // The search goes through mdia because an hdlr box can also occur elsewhere in a track,
        // such as in its metadata, with another handler type.
        auto* h = static_cast<CHandlerBox*>(FindFirst(FindFirst(c.get(), FourCC("mdia")), FourCC("hdlr")));
        if (h && h->handlerType == handler) return c.get();
      }
  return nullptr;
}

}  // namespace

class FfmpegFiles : public ::testing::TestWithParam<Made> {};

// Each file is made afresh, parsed, and compared with ffprobe: first the whole box tree, then the
// header fields of the video and the audio track.
TEST_P(FfmpegFiles, TreeAndStreamFieldsMatchFfprobe) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  const std::string path = Make(dir, GetParam());
  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(path)), 0);
  ASSERT_EQ(lib.Go(), 0);

  std::vector<std::string> ours;
  for (auto& b : lib.Parser()->topLevel) OurTree(b.get(), 0, ours);
  // The lists hold depth, type and size in file order, so a missing, extra, moved or wrongly sized
  // box shows up here.
  EXPECT_EQ(ours, ProbeTree(path));

  auto v = ProbeStream(path, "v");
  CBox* vtrak = TrackOf(lib.Parser(), FourCC("vide"));
  ASSERT_NE(vtrak, nullptr);
  auto* tkhd = static_cast<CTrackHeaderBox*>(FindFirst(vtrak, FourCC("tkhd")));
  // Track width and height are 16.16 fixed point, so the shift leaves the whole pixels: 64 is
  // stored as 0x400000.
  EXPECT_EQ(std::to_string(tkhd->width >> 16), v["width"]);
  EXPECT_EQ(std::to_string(tkhd->height >> 16), v["height"]);
  auto* mdhd = static_cast<CMediaHeaderBox*>(FindFirst(vtrak, FourCC("mdhd")));
  // ffprobe reports the time base as a fraction of a second, one over the timescale of the media
  // header.
  EXPECT_EQ("1/" + std::to_string(mdhd->timeScale), v["time_base"]);
  auto* stsz = static_cast<CSampleSizeBox*>(FindFirst(vtrak, FourCC("stsz")));
  // ffprobe prints N/A when it has no frame count, as for a moov written without samples, and then
  // there is nothing to compare.
  if (v["nb_frames"] != "N/A") {
    EXPECT_EQ(std::to_string(stsz->sampleCount), v["nb_frames"]);
  }
  auto* avcC = static_cast<CAVCConfigurationBox*>(FindFirst(vtrak, FourCC("avcC")));
  // The cast is static, so the box and its record are both checked before the fields are read.
  ASSERT_TRUE(avcC && avcC->record);
  EXPECT_EQ(avcC->record->AVCProfileIndication, 100u);  // High
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(std::to_string(avcC->record->AVCLevelIndication), v["level"]);

  auto a = ProbeStream(path, "a");
  CBox* atrak = TrackOf(lib.Parser(), FourCC("soun"));
  ASSERT_NE(atrak, nullptr);
  auto* esds = static_cast<ESDescriptorBox*>(FindFirst(atrak, FourCC("esds")));
  ASSERT_TRUE(esds && esds->descriptor && esds->descriptor->decoderConfig);
  auto* asc = dynamic_cast<CAudioSpecificConfig*>(esds->descriptor->decoderConfig->decoderSpecificInfo.get());
  ASSERT_NE(asc, nullptr);
  EXPECT_EQ(asc->audioObjectType, 2u);  // AAC LC
  EXPECT_EQ(a["profile"], "LC");
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  // This check must come before the lookup, because the table has only twelve rates. Index 4, for
  // example, gives 44100.
  ASSERT_LT(asc->samplingFrequencyIndex, 12u);
  EXPECT_EQ(std::to_string(kRates[asc->samplingFrequencyIndex]), a["sample_rate"]);
  // For one to six channels the configuration number equals the channel count, so the two can be
  // compared directly.
  EXPECT_EQ(std::to_string(asc->channelConfiguration), a["channels"]);
  auto* amdhd = static_cast<CMediaHeaderBox*>(FindFirst(atrak, FourCC("mdhd")));
  EXPECT_EQ("1/" + std::to_string(amdhd->timeScale), a["time_base"]);
}

// Test names may hold only letters, digits and underscores, so "default.mp4" becomes
// "default_mp4".
INSTANTIATE_TEST_SUITE_P(Peer, FfmpegFiles, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string n = info.param.name;
  return n.substr(0, n.find('.')) + "_" + n.substr(n.find('.') + 1);
});

// ---- display matrix against ffprobe's side data ----

namespace {
// ffprobe prints the display matrix as three rows of raw 32-bit values.
std::vector<double> ProbeMatrix(const std::string& path) {
  // Returns nine doubles in row order, or an empty vector if ffprobe lists no matrix. Callers must
  // handle the empty case themselves.
  std::string out = Shell(
      "ffprobe -v error -select_streams v -show_entries stream_side_data=displaymatrix "
      "-of default=nw=1 '" +
      path + "'");
  std::vector<double> m;
  std::regex row(R"(0000000\d:\s+(-?\d+)\s+(-?\d+)\s+(-?\d+))");
  // Columns one and two are 16.16 and column three is 2.30, so they are divided by 65536 and
  // 1073741824. The row 0 65536 0 becomes 0, 1, 0, in the same units as GetDisplayMatrix.
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it)
    for (int k = 1; k <= 3; ++k) m.push_back(double(std::stoll((*it)[k])) / (k == 3 ? 1073741824.0 : 65536.0));
  return m;
}
}  // namespace

// The parameter is the rotation in degrees that is given to ffmpeg as metadata.
class Rotation : public ::testing::TestWithParam<int> {};

TEST_P(Rotation, MatrixMatchesFfprobeDisplayMatrix) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  // Made keeps only a pointer, so this string has to be a named variable that outlives the call to
  // Make.
  const std::string rotate = "-metadata:s:v rotate=" + std::to_string(GetParam());
  const std::string path = Make(dir, Made{"r.mp4", "", rotate.c_str()});

  qvi::xcoder::imp::CMp4MoovParser reader;
  ASSERT_TRUE(reader.Initilize(U16Path(path)));
  double m[9] = {};
  ASSERT_TRUE(reader.GetDisplayMatrix(m));
  std::vector<double> expected = ProbeMatrix(path);
  if (expected.empty())  // ffprobe reports no side data for the unity matrix
    expected = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(expected.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i]) << "element " << i;
  // Checks the angle as well as the raw elements, so the test does not rest on ffprobe's output
  // alone.
  const double degrees = std::atan2(m[1], m[0]) * 180.0 / M_PI;  // b, a
  // The matrix angle runs against the rotate tag, hence the minus. With a = 0 and b = -1, atan2
  // gives -90, the sum is 90 + 720 = 810, and fmod leaves 90. The added turns keep the argument
  // positive, because fmod keeps the sign of its first operand.
  EXPECT_NEAR(std::fmod(-degrees + 360.0 + 360.0, 360.0), GetParam(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Peer, Rotation, ::testing::Values(0, 90, 180, 270));

// ---- QuickTime files, timecode and timed-text tracks at four rotations ----

namespace {
// One container layout, which the test combines with each rotation. An `audioRate` of 0 means that
// the file gets no sound track.
struct Layout {
  const char* name;
  const char* format;      // muxer of both passes
  bool timecode, text;     // a tmcd track, a mov_text (tx3g) track
  const char* movflags;    // of the rotating pass
  const char* expectTags;  // codec tags ffprobe must list, so the file holds what it is meant to
  int audioRate = 0;       // an AAC track at this rate (QuickTime writes sound description
                           // version 1 up to 65535 Hz, version 2 above)
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// The text track is tagged tx3g in mp4 but text in mov, so the expected tags depend on the muxer
// as well as on the flags. The sample rates lie on both sides of 65535, to get both versions of
// the sound description.
const Layout kLayouts[] = {
    {"mov", "mov", false, false, "", "avc1"},
    {"mov_faststart", "mov", false, false, "-movflags +faststart", "avc1"},
    {"mp4_timecode", "mp4", true, false, "", "avc1 tmcd"},
    {"mp4_text", "mp4", false, true, "", "avc1 tx3g"},
    {"mov_timecode_text", "mov", true, true, "-movflags +faststart", "avc1 text tmcd"},
    {"mov_aac", "mov", false, false, "", "avc1 mp4a", 44100},
    {"mov_aac_faststart", "mov", false, false, "-movflags +faststart", "avc1 mp4a", 48000},
    {"mov_aac_96k", "mov", false, false, "", "avc1 mp4a", 96000},
};
}  // namespace

class Layouts : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

// Builds each file in two passes, confirms with ffprobe that it holds the intended tracks, then
// checks the parser's sound fields and the display matrix.
TEST_P(Layouts, MatrixMatchesFfprobe) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Layout& l = std::get<0>(GetParam());
  const int degrees = std::get<1>(GetParam());
  TempDir dir;
  WriteFile(dir.File("s.srt"), Str("1\n00:00:00,000 --> 00:00:00,500\nHello\n"));
  // These names have no extension, so both passes must name the muxer with -f.
  const std::string base = dir.File("base"), out = dir.File("out");
  int st = 0;
  const std::string audio =
      l.audioRate ? "-f lavfi -i sine=duration=1:sample_rate=" + std::to_string(l.audioRate) + " " : std::string();
  // ffmpeg applies options to the file that follows them, so the inputs come first, and the codec
  // and timecode options stand before the output path.
  Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 ") + audio +
            (l.text ? "-i '" + dir.File("s.srt") + "' -c:s mov_text " : std::string()) +
            (l.audioRate ? "-c:a aac -shortest " : "") + "-c:v libx264 -pix_fmt yuv420p " +
            (l.timecode ? "-timecode 00:00:00:00 " : "") + "-f " + l.format + " '" + base + "' 2>&1",
        &st);
  // The second pass reads this file, so the test stops here if it was not made.
  ASSERT_EQ(st, 0);
  // The display matrix is written from stream metadata on a copying pass; the timecode track
  // comes again from the video stream's timecode tag.
  Shell("ffmpeg -v error -y -i '" + base + "' -map 0:v " + (l.text ? "-map 0:s " : "") +
            (l.audioRate ? "-map 0:a " : "") + "-c copy -metadata:s:v rotate=" + std::to_string(degrees) + " " +
            l.movflags + " -f " + l.format + " '" + out + "' 2>&1",
        &st);
  ASSERT_EQ(st, 0);
  // One codec tag per line. The expected tags are split at spaces and each is looked up in this
  // text, in no particular order.
  const std::string tags = Shell("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + out + "'");
  std::istringstream want(l.expectTags);
  for (std::string tag; want >> tag;) EXPECT_NE(tags.find(tag), std::string::npos) << tag << " missing: " << tags;

  // The whole file parses, the sound description included.
  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(out)), 0);
  ASSERT_EQ(lib.Go(), 0);
  if (l.audioRate) {
    CBox* atrak = TrackOf(lib.Parser(), FourCC("soun"));
    ASSERT_NE(atrak, nullptr);
    // FindFirst returns a plain CBox pointer, so the dynamic cast also shows that the mp4a box was
    // parsed as an audio entry.
    auto* entry = dynamic_cast<CAudioSampleEntry*>(FindFirst(atrak, FourCC("mp4a")));
    ASSERT_NE(entry, nullptr);
    // 44100 and 48000 give version 1, and 96000 gives version 2.
    EXPECT_EQ(entry->soundVersion, l.audioRate > 65535 ? 2u : 1u);
    auto* esds = static_cast<ESDescriptorBox*>(FindFirst(atrak, FourCC("esds")));
    ASSERT_TRUE(esds && esds->descriptor && esds->descriptor->decoderConfig);
    auto* asc = dynamic_cast<CAudioSpecificConfig*>(esds->descriptor->decoderConfig->decoderSpecificInfo.get());
    ASSERT_NE(asc, nullptr);
    EXPECT_EQ(asc->audioObjectType, 2u);
    // The rate in ffprobe's report is compared with the requested one, which confirms that the
    // file really exercises this case.
    EXPECT_EQ(ProbeStream(out, "a")["sample_rate"], std::to_string(l.audioRate));
  }

  // This reader opens and parses the file by itself and shares nothing with `lib` above.
  qvi::xcoder::imp::CMp4MoovParser reader;
  ASSERT_TRUE(reader.Initilize(U16Path(out)));
  double m[9] = {};
  ASSERT_TRUE(reader.GetDisplayMatrix(m));
  std::vector<double> expected = ProbeMatrix(out);
  // An empty result stands for the unity matrix, as in the rotation test.
  if (expected.empty()) expected = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(expected.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i]) << "element " << i;
}

// Eight layouts at four rotations give 32 tests, with names such as mov_aac_96k_270. The layout
// names go in unchanged, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peer, Layouts,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Values(0, 90, 180, 270)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- colr and pasp after avcC, as phones write them ----

namespace {
// Inserts `extra` right after the avcC box of the video entry and grows every enclosing box.
Bytes InsertAfterAvcC(const std::string& path, const Bytes& extra) {
  // The whole file is loaded for editing, and the parser reads the same path to supply the box
  // offsets. Both must see the same bytes, so the file must not change in between.
  std::ifstream f(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  CMP4ParserLib lib;
  EXPECT_EQ(lib.Init(U16Path(path)), 0);
  EXPECT_EQ(lib.Go(), 0);
  std::vector<CBox*> chain;
  // A depth-first search that leaves in `chain` the path from a top-level box down to avcC. Each
  // box is pushed on entry and popped if avcC is not below it, and a hit returns at once with the
  // path intact. It is a std::function so that the lambda can call itself.
  std::function<bool(CBox*)> walk = [&](CBox* b) {
    chain.push_back(b);
    if (b->type == FourCC("avcC")) return true;
    for (auto& c : b->children)
      if (walk(c.get())) return true;
    chain.pop_back();
    return false;
  };
  for (auto& b : lib.Parser()->topLevel)
    if (walk(b.get())) break;
  EXPECT_GE(chain.size(), 2u);
  CBox* avcC = chain.back();
  // avcC leaves the chain because the new bytes go after it, so its own size stays as it is.
  chain.pop_back();
  const size_t at = size_t(avcC->offset + avcC->size);
  // Reads the big-endian 32-bit size at the start of each box, adds the length of `extra` and
  // writes it back in place. A stored 00 00 00 9D plus 35 bytes becomes 00 00 00 C0. The enclosing
  // boxes must use this 32-bit size form.
  for (CBox* b : chain) {  // every ancestor grows by the inserted bytes
    const size_t o = size_t(b->offset);
    uint32_t s = (uint32_t(file[o]) << 24 | uint32_t(file[o + 1]) << 16 | uint32_t(file[o + 2]) << 8 | file[o + 3]) +
                 uint32_t(extra.size());
    Bytes nb = U32(s);
    std::copy(nb.begin(), nb.end(), file.begin() + long(o));
  }
  // The enclosing boxes all start before `at`, so the insertion moves none of the headers changed
  // above.
  file.insert(file.begin() + long(at), extra.begin(), extra.end());
  return file;
}
}  // namespace

// Adds colr and pasp to a file rotated by 90 degrees, then checks that ffprobe and the parser both
// still read it and agree on the matrix.
TEST(PhoneLayout, ColrAndPaspAfterAvcCKeepTheFileAndItsRotation) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  // moov after mdat, so growing moov moves no sample data.
  const std::string src = Make(dir, Made{"src.mp4", "", "-metadata:s:v rotate=90"});
  // colr takes 8 + 4 + 6 + 1 = 19 bytes and pasp 8 + 8 = 16, so each enclosing box grows by 35.
  const Bytes colr = Box("colr", Cat(Str("nclx"), U16(1), U16(1), U16(1), U8(0)));
  const Bytes pasp = Box("pasp", Cat(U32(1), U32(1)));
  const std::string phone = dir.File("phone.mp4");
  WriteFile(phone, InsertAfterAvcC(src, Cat(colr, pasp)));

  // ffprobe reads the edited file and sees both boxes in the entry.
  const std::string trace = Shell("ffprobe -v trace '" + phone + "' 2>&1");
  EXPECT_NE(trace.find("type:'colr' parent:'stsd'"), std::string::npos);
  std::vector<double> expected = ProbeMatrix(phone);
  // There is no unity fallback here: the file is rotated, so ffprobe has to list a matrix.
  ASSERT_EQ(expected.size(), 9u);

  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(phone)), 0);
  ASSERT_EQ(lib.Go(), 0);
  CBox* avc1 = FindFirst(lib.Parser(), FourCC("avc1"));
  ASSERT_NE(avc1, nullptr);
  std::vector<std::string> kids;
  for (auto& c : avc1->children) kids.push_back(BoxTypeToString(c->type));
  // pasp appears twice: the first is the inserted one, and the second, like btrt, was written by
  // ffmpeg.
  EXPECT_EQ(kids, (std::vector<std::string>{"avcC", "colr", "pasp", "pasp", "btrt"}));

  qvi::xcoder::imp::CMp4MoovParser reader;
  ASSERT_TRUE(reader.Initilize(U16Path(phone)));
  double m[9] = {};
  ASSERT_TRUE(reader.GetDisplayMatrix(m));
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i]);
}

// ---- FLV tags from an ffmpeg-made FLV file inside an F4V media data box ----

#include "F4vBoxes.h"
#include "FlvTag.h"

// Takes the tags out of an FLV file, wraps them in an F4V media data box, and compares what the
// parser finds in them with ffprobe's report on the FLV file.
TEST(FlvFromFfmpeg, TagsParseInsideF4vMediaData) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  const std::string flv = dir.File("a.flv");
  int st = 0;
  Shell(std::string(kSource) + "'" + flv + "' 2>&1", &st);
  ASSERT_EQ(st, 0);
  std::ifstream in(flv, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 17 is 9 bytes of header plus the first and the last 4-byte PreviousTagSize. A longer file has
  // tag data left once those are cut away.
  ASSERT_GT(file.size(), 17u);
  ASSERT_EQ(std::string(file.begin(), file.begin() + 3), "FLV");
  // Skip the 9-byte file header and the first PreviousTagSize; drop the last PreviousTagSize.
  const Bytes tags(file.begin() + 13, file.end() - 4);
  const Bytes abst = FullBox(
      "abst", 0, 0, Cat(U32(1), U8(0), U32(1000), U64(0), U64(0), U8(0), U8(0), U8(0), U8(0), U8(0), U8(0), U8(0)));
  const std::string f4v = dir.File("a.f4v");
  WriteFile(f4v, Cat(Box("ftyp", Cat(Str("f4v "), U32(0), Str("isom"))), abst, Box("mdat", tags)));

  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(f4v)), 0);
  ASSERT_EQ(lib.Go(), 0);
  // The file was written as ftyp, abst, mdat, so the media data is at index 2.
  auto* mdat = static_cast<CMediaDataBox*>(lib.Parser()->topLevel[2].get());

  size_t videoFrames = 0, audioFrames = 0;
  CAVCDecoderConfigurationRecord* avc = nullptr;
  CAudioSpecificConfig* asc = nullptr;
  CScriptDataTag* meta = nullptr;
  // Sorts the tags by the type of their body. Video and audio each carry a configuration record
  // besides their frames; that record is remembered and not counted, so the totals can be compared
  // with packet counts.
  for (auto& t : mdat->tags) {
    if (auto* v = dynamic_cast<CVideoTagBody*>(t->body.get())) {
      if (v->packet && v->packet->record)
        avc = v->packet->record.get();
      else if (v->AVCPacketType == 1)
        ++videoFrames;
    } else if (auto* a = dynamic_cast<CAACTagBody*>(t->body.get())) {
      if (a->audioSpecificConfig)
        asc = a->audioSpecificConfig.get();
      else
        ++audioFrames;
    } else if (auto* s = dynamic_cast<CScriptDataTag*>(t->body.get())) {
      meta = s;
    }
  }
  // Stops here if no script tag was found, because the checks below read its name and value.
  ASSERT_TRUE(meta && meta->name.string);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(meta->name.string.get())), "onMetaData");
  // Type 8 is an ECMA array, the form in which onMetaData keeps its named properties.
  EXPECT_EQ(meta->value.type, 8u);
  double width = 0;
  // Property names are C strings held in byte buffers and may be null, hence the check before the
  // comparison. The width stays 0 if no property has that name.
  for (auto& p : meta->value.properties)
    if (p.name && std::string(reinterpret_cast<char*>(p.name.get())) == "width") width = p.value.number;
  EXPECT_EQ(width, 64.0);

  auto v = ProbeStream(flv, "v");
  ASSERT_NE(avc, nullptr);
  EXPECT_EQ(avc->AVCProfileIndication, 100u);
  EXPECT_EQ(std::to_string(avc->AVCLevelIndication), v["level"]);
  // Makes ffprobe read the whole FLV file and count its packets. The output has lines such as
  // "video,10", the form that the two searches below look for.
  const std::string counts = Shell(
      "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
      "-of csv=p=0 '" +
      flv + "'");
  EXPECT_NE(counts.find("video," + std::to_string(videoFrames)), std::string::npos) << counts;
  EXPECT_NE(counts.find("audio," + std::to_string(audioFrames)), std::string::npos) << counts;

  auto a = ProbeStream(flv, "a");
  ASSERT_NE(asc, nullptr);
  // Object type 2 is AAC LC, the profile that ffmpeg's aac encoder writes by default.
  EXPECT_EQ(asc->audioObjectType, 2u);
  EXPECT_EQ(std::to_string(asc->channelConfiguration), a["channels"]);
}
