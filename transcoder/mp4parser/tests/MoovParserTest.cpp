// The display-matrix reader.
#include "TestSupport.h"

#include "mp4parser/Mp4MoovParser.h"

using namespace mp4test;
using qvi::xcoder::imp::CMp4MoovParser;
using qvi::xcoder::imp::IMoovParserLogger;

namespace {
// The first two columns are 16.16 fixed point and the third is 2.30, so 0x10000 and 0x40000000
// both mean 1.0. As doubles this matrix reads 0, 1, 0, -1, 0, 0, 0, 0, 1.
constexpr int32_t kRot90[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};

// Keeps what the reader logs. The level is put in front of each line, so one string check covers
// both level and text.
class Lines : public IMoovParserLogger {
 public:
  void Write(int level, const std::string& line) override { lines.push_back(std::to_string(level) + " " + line); }
  void Scope(const char* fn, bool enter) override { scopes.push_back(std::string(enter ? "Enter " : "Leave ") + fn); }
  std::vector<std::string> lines, scopes;
};

// The output starts as nine 42s, so a test can tell a matrix that was never written from one of
// zeros. If Initilize fails, GetDisplayMatrix is not called and the 42s remain.
std::vector<double> ReadMatrix(const TempDir& dir, const Bytes& file, bool* ok, std::shared_ptr<Lines> log = nullptr) {
  WriteFile(dir.File("m.mp4"), file);
  CMp4MoovParser reader(log);
  std::vector<double> m(9, 42.0);
  *ok = reader.Initilize(U16Path(dir.File("m.mp4"))) && reader.GetDisplayMatrix(m.data());
  return m;
}
}  // namespace

// The sound track comes first and has the unity matrix, so taking the first track instead of the
// video track would give the wrong result.
TEST(MoovParser, SecondTrackVideoGivesItsMatrix) {
  TempDir dir;
  bool ok = false;
  auto log = std::make_shared<Lines>();
  auto m = ReadMatrix(dir, Cat(Ftyp(), Box("moov", Cat(Trak("soun", kUnity), Trak("vide", kRot90)))), &ok, log);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m, (std::vector<double>{0, 1, 0, -1, 0, 0, 0, 0, 1}));
  ASSERT_FALSE(log->lines.empty());
  // The two outermost boxes are ftyp and moov; the tracks inside moov are not counted.
  EXPECT_NE(log->lines.front().find("] found outmost box count= 2"), std::string::npos) << log->lines.front();
  EXPECT_NE(log->lines.back().find("] found matrix= [0, 1, 0, -1, 0, 0, 0, 0, 1]"), std::string::npos)
      << log->lines.back();
  // The match at position 0 pins both the level, 1, and the function name that opens the message.
  EXPECT_EQ(log->lines.back().rfind("1 [qvi::xcoder::imp::CMp4MoovParser::InternalGetDisplayMatrix|", 0), 0u);
  EXPECT_FALSE(log->scopes.empty());

  // No logger is passed here, so the reader also has to work with a null one.
  m = ReadMatrix(dir, Cat(Ftyp(), Box("moov", Trak("vide", kUnity))), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// `ok` starts as true, so the first check passes only if the failure was really reported.
TEST(MoovParser, NoVideoOrNoMoovLeavesOutUntouched) {
  TempDir dir;
  bool ok = true;
  auto m = ReadMatrix(dir, Cat(Ftyp(), Box("moov", Trak("soun", kUnity))), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m, std::vector<double>(9, 42.0));
  m = ReadMatrix(dir, Cat(Ftyp(), Box("free", Bytes(40, 0))), &ok);
  EXPECT_FALSE(ok);
}

// A walk that stops at a box it cannot read (an unknown box in moov) keeps the tracks read
// before it: the video track's matrix is found when it came first, not when it came after.
TEST(MoovParser, WalkStoppedPartWayKeepsTheTracksBeforeIt) {
  TempDir dir;
  bool ok = false;
  auto m = ReadMatrix(dir, Cat(Ftyp(), Box("moov", Cat(Trak("vide", kRot90), Box("vndr", {}))), Box("free", {})), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m, (std::vector<double>{0, 1, 0, -1, 0, 0, 0, 0, 1}));
  m = ReadMatrix(dir, Cat(Ftyp(), Box("moov", Cat(Box("vndr", {}), Trak("vide", kRot90)))), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m, std::vector<double>(9, 42.0));

  // The same stop seen from the library: Go returns -1, yet the unfinished moov is in the
  // top-level list with the one track read before vndr. GetDisplayMatrix can find a matrix after a
  // stopped walk because of this.
  CMP4ParserLib lib;
  WriteFile(dir.File("p.mp4"),
            Cat(Ftyp(), Box("moov", Cat(Trak("soun", kUnity), Box("vndr", {}), Trak("vide", kRot90)))));
  ASSERT_EQ(lib.Init(U16Path(dir.File("p.mp4"))), 0);
  EXPECT_EQ(lib.Go(), -1);
  ASSERT_EQ(lib.Parser()->topLevel.size(), 2u);
  EXPECT_EQ(lib.Parser()->topLevel[1]->type, FourCC("moov"));
  ASSERT_EQ(lib.Parser()->topLevel[1]->children.size(), 1u);
  EXPECT_EQ(lib.Parser()->topLevel[1]->children[0]->type, FourCC("trak"));
}

// The file holds two free boxes, and the one that ends it lies inside the last 32 bytes. FindBox
// must return only the first.
TEST(MoovParser, BoxesWithinLast32BytesAreNotSearched) {
  TempDir dir;
  // free at the start (found), the video trak, then a free box of 8 bytes ending the file.
  WriteFile(dir.File("t.mp4"), Cat(Ftyp(), Box("free", {}), Box("moov", Trak("vide", kRot90)), Box("free", {})));
  CMp4MoovParser reader;
  ASSERT_TRUE(reader.Initilize(U16Path(dir.File("t.mp4"))));
  std::vector<CBox*> found;
  for (auto& b : reader.Parser()->topLevel) reader.FindBox(b.get(), found, FourCC("free"));
  ASSERT_EQ(found.size(), 1u);
  // Ftyp() makes a 24-byte box, and offsets count from the start of the file.
  EXPECT_EQ(found[0]->offset, 24);  // right after ftyp
  double m[9];
  ASSERT_TRUE(reader.GetDisplayMatrix(m));  // the trak, well before the end, is still found
  EXPECT_EQ(m[1], 1.0);
}

// The first matrix element is 0 for the rotated file and 1 for the unity one, so a matrix left
// over from the first file would show.
TEST(MoovParser, InitilizeTwiceParsesAfresh) {
  TempDir dir;
  WriteFile(dir.File("a.mp4"), Cat(Ftyp(), Box("moov", Trak("vide", kRot90))));
  WriteFile(dir.File("b.mp4"), Cat(Ftyp(), Box("moov", Trak("vide", kUnity))));
  CMp4MoovParser reader;
  double m[9];
  ASSERT_TRUE(reader.Initilize(U16Path(dir.File("a.mp4"))));
  ASSERT_TRUE(reader.GetDisplayMatrix(m));
  EXPECT_EQ(m[0], 0.0);
  ASSERT_TRUE(reader.Initilize(U16Path(dir.File("b.mp4"))));
  // Boxes kept from the first file would make this 4 instead of 2.
  ASSERT_EQ(reader.Parser()->topLevel.size(), 2u);
  ASSERT_TRUE(reader.GetDisplayMatrix(m));
  EXPECT_EQ(m[0], 1.0);
  EXPECT_FALSE(reader.Initilize(U16Path(dir.File("missing.mp4"))));
}
