// Hand-made hostile and cut-off files: each case once made the parser read past a box, grow
// memory without bound or lose a rotation that the file still carries.
#include "TestSupport.h"

#include "FlvTag.h"
#include "FragmentBoxes.h"
#include "MetaBoxes.h"
#include "SampleTableBoxes.h"
#include "mp4parser/Mp4MoovParser.h"

using namespace mp4test;

namespace {

Bytes Tfhd() { return FullBox("tfhd", 0, 0, U32(1)); }
Bytes Sdtp(size_t entries) { return FullBox("sdtp", 0, 0, Bytes(entries, 0x24)); }
Bytes PlainStsz() { return FullBox("stsz", 0, 0, Cat(U32(0), U32(0x7fffffff))); }

const CSampleDependencyTypeBox* FindSdtp(const CBox* box) {
  if (auto* s = dynamic_cast<const CSampleDependencyTypeBox*>(box)) return s;
  for (const auto& c : box->children)
    if (auto* s = FindSdtp(c.get())) return s;
  return nullptr;
}

}  // namespace

// traf keeps stsz and stz2 as plain boxes: such a box carries no sample count, whether the
// sdtp comes before it (deferred re-read) or after it (read at once).
TEST(Hostile, PlainSizeBoxInTrafGivesNoSampleCount) {
  const std::vector<Bytes> trafs = {
      Cat(Tfhd(), PlainStsz(), Sdtp(4)),
      Cat(Tfhd(), Sdtp(4), PlainStsz()),
      Cat(Tfhd(), FullBox("stz2", 0, 0, Cat(U24(0), U8(16), U32(0x7fffffff))), Sdtp(4)),
  };
  for (size_t i = 0; i < trafs.size(); ++i) {
    int res = 0;
    auto moof = ParseAs<CMovieFragmentBox>(Box("moof", Box("traf", trafs[i])), res);
    ASSERT_EQ(res, 0) << i;
    const CSampleDependencyTypeBox* sdtp = FindSdtp(moof.get());
    ASSERT_NE(sdtp, nullptr) << i;
    EXPECT_EQ(sdtp->sampleCount, 0u) << i;
    EXPECT_TRUE(sdtp->entries.empty()) << i;
  }
}

// Extents whose fields are all 0 bits wide read nothing; a count of them beyond the bits the box
// holds is refused before it is stored (it once took 754 MB for a 6 KB file).
TEST(Hostile, IlocEmptyExtentsAreBoundedByTheBox) {
  Bytes items;
  for (int i = 0; i < 1000; ++i) Append(items, U16(uint32_t(i + 1)), U16(0), U16(0xffff));
  int res = 0;
  auto hostile = ParseAs<CItemLocationBox>(FullBox("iloc", 0, 0, Cat(U8(0), U8(0), U16(1000), items)), res);
  EXPECT_EQ(res, -1);
  size_t stored = 0;
  for (const auto& item : hostile->items) stored += item.extents.size();
  EXPECT_LE(stored, 6u * 1000 * 8);

  // A few empty extents that the box's bits cover still parse.
  auto fine = ParseAs<CItemLocationBox>(
      FullBox("iloc", 0, 0, Cat(U8(0), U8(0), U16(2), U16(1), U16(0), U16(3), U16(2), U16(0), U16(2))), res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(fine->items.size(), 2u);
  EXPECT_EQ(fine->items[0].extents.size(), 3u);
  EXPECT_EQ(fine->items[1].extents.size(), 2u);
}

// ECMA arrays nested in each other share the tag body's bytes: an inner array cannot claim the
// bytes its outer array already claimed, and properties are stored as they are read.
TEST(Hostile, NestedEcmaArraysShareOneBudget) {
  const uint32_t count = 1000;
  Bytes body = Cat(U8(2), U16(1), Str("x"));  // the name: a one-letter STRING
  for (int level = 0; level < 3; ++level) Append(body, U8(8), U32(count), U16(0));
  Append(body, Bytes(2 * count + 16, 0));
  const Bytes tag = Cat(U8(18), U24(uint32_t(body.size())), U24(0), U8(0), U24(0), body);
  CFLVTag t;
  CBitStreamReader r(tag.data(), tag.size());
  EXPECT_EQ(t.ParseTag(r), -1);
  auto* script = dynamic_cast<CScriptDataTag*>(t.body.get());
  ASSERT_NE(script, nullptr);
  // Only the outer property being read when the inner claim failed was stored.
  ASSERT_EQ(script->value.properties.size(), 1u);
  EXPECT_TRUE(script->value.properties[0].value.properties.empty());
}

// 300,000 empty boxes at the top level and inside a track: each child costs the same, and the
// walk reads the file through a window instead of several system calls per box. The matrix
// still comes out.
TEST(Hostile, ManySmallBoxesParse) {
  const int32_t rot90[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
  Bytes empties;
  empties.reserve(8u * 300000);
  for (int i = 0; i < 300000; ++i) Append(empties, Box("zzzz", {}));
  TempDir dir;
  for (bool inTrack : {false, true}) {
    const Bytes file = inTrack ? Cat(Ftyp(), Box("moov", Trak("vide", rot90, empties)))
                               : Cat(Ftyp(), Box("moov", Trak("vide", rot90)), empties);
    WriteFile(dir.File("many.mp4"), file);
    qvi::xcoder::imp::CMp4MoovParser reader;
    ASSERT_TRUE(reader.Initilize(U16Path(dir.File("many.mp4")))) << inTrack;
    double m[9] = {};
    ASSERT_TRUE(reader.GetDisplayMatrix(m)) << inTrack;
    EXPECT_EQ(m[1], 1.0);
    EXPECT_EQ(m[3], -1.0);
  }
}

// A file cut by 1 to 60 bytes inside its last box (moov ending in udta): the missing tail
// reads as zeros, so the box still parses and the rotation comes out, as ffprobe reads it.
TEST(Hostile, FileCutInsideItsLastBoxKeepsTheRotation) {
  const int32_t rot270[9] = {0, -0x10000, 0, 0x10000, 0, 0, 0, 0, 0x40000000};
  const Bytes udta = Box("udta", Cat(Box("\xa9nam", Bytes(30, 'N')), Box("\xa9too", Bytes(40, 'L'))));
  const Bytes whole = Cat(Ftyp(), Box("mdat", Bytes(64, 0)), Box("moov", Cat(Trak("vide", rot270), udta)));
  TempDir dir;
  for (size_t cut = 0; cut <= 60; ++cut) {
    WriteFile(dir.File("cut.mp4"), Bytes(whole.begin(), whole.end() - long(cut)));
    qvi::xcoder::imp::CMp4MoovParser reader;
    ASSERT_TRUE(reader.Initilize(U16Path(dir.File("cut.mp4")))) << cut;
    double m[9] = {};
    ASSERT_TRUE(reader.GetDisplayMatrix(m)) << cut;
    EXPECT_EQ(m[1], -1.0) << cut;
    EXPECT_EQ(m[3], 1.0) << cut;
  }
}

// A top-level box that declares 256 MB but holds a few bytes: the box keeps what the file has,
// and no buffer of the declared size is made.
TEST(Hostile, DeclaredSizeNeverSizesABuffer) {
  TempDir dir;
  WriteFile(dir.File("big.mp4"), Cat(Ftyp(), U32(0x0ffffff0), Str("free"), Bytes(32, 7)));
  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(dir.File("big.mp4"))), 0);
  EXPECT_EQ(lib.Go(), 0);
  auto* free = dynamic_cast<CFreeSpaceBox*>(lib.Parser()->topLevel.at(1).get());
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->data, Bytes(32, 7));
}

// A first ftyp that declares 117 MB in a 128-byte file: the zero tail it reads is bounded, so
// the box lists a bounded number of zero brands instead of 29 million (once 6 s per file).
TEST(Hostile, ZeroTailOfAHugeDeclaredBoxIsBounded) {
  TempDir dir;
  WriteFile(dir.File("ftyp.mp4"), Cat(U32(0x07000018), Str("ftypisom"), U32(0), Bytes(100, 7)));
  CMP4ParserLib lib;
  ASSERT_EQ(lib.Init(U16Path(dir.File("ftyp.mp4"))), 0);
  EXPECT_EQ(lib.Go(), 0);
  auto* ftyp = dynamic_cast<CFileTypeBox*>(lib.Parser()->topLevel.at(0).get());
  ASSERT_NE(ftyp, nullptr);
  EXPECT_LE(ftyp->compatibleBrands.size(), size_t((100 + kMaxZeroTail) / 4));
  EXPECT_GE(ftyp->compatibleBrands.size(), size_t(100 / 4));
}
