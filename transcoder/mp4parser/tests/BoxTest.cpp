// Box base, top-level walk, movie structure, metadata, sample tables and sample entries.
#include "TestSupport.h"

#include "Descriptors.h"
#include "MetaBoxes.h"
#include "MovieBoxes.h"
#include "SampleEntries.h"
#include "SampleTableBoxes.h"

using namespace mp4test;

namespace {

// A box whose type has no parser, used to see whether a container keeps or refuses unknown
// children.
Bytes Vendor() { return Box("vndr", Bytes(4, 9)); }
Bytes Moov(const Bytes& body) { return Box("moov", body); }
// A version 0 movie header: two times, a time scale of 1000 and a duration of 5000, so five
// seconds, and a rate of 1.0 in 16.16 fixed point. The zero blocks fill the remaining fields, and
// the last value is the next track id.
Bytes Mvhd() {
  return FullBox("mvhd", 0, 0,
                 Cat(U32(1), U32(2), U32(1000), U32(5000), U32(0x10000), U16(0x100), Bytes(10, 0), Bytes(36, 0),
                     Bytes(24, 0), U32(2)));
}

// One whole file with its expected outcome. go is the result of parsing, and tree lists the box
// types in file order with children in parentheses.
struct FileCase {
  const char* name;
  Bytes bytes;
  int go;
  const char* tree;
  const char* line;  // a debug line that must appear, or null
};

}  // namespace

class WholeFiles : public ::testing::TestWithParam<FileCase> {};

// The tree is compared after failures too, which pins down the boxes that remain when a parse
// stops partway. The capture is created before parsing so that it sees all the debug lines.
TEST_P(WholeFiles, WalkResultTreeAndText) {
  const FileCase& c = GetParam();
  TempDir dir;
  CMP4ParserLib lib;
  DebugCapture cap;
  EXPECT_EQ(ParseBytes(lib, dir, c.bytes), c.go);
  EXPECT_EQ(TreeText(lib.Parser()), c.tree);
  if (c.line) {
    EXPECT_TRUE(cap.Has(c.line)) << c.line;
  }
}

// Unknown children are kept in trak, edts, tref, trgr and mvex, but they fail moov, mdia, minf,
// dinf, dref and meco. At top level an unknown box is accepted after ftyp and refused as the first
// box. Size 0 fails at top level, yet inside a trak it stretches the child to the end of its
// parent. A failing moov stays in the tree with the children finished before the error, while a
// trak that fails inside it does not appear.
const FileCase kFileCases[] = {
    {"UnknownAfterFtypIsKept", Cat(Ftyp(), Vendor()), 0, "ftyp vndr", " not supported to paring vndr"},
    {"UnknownFirstBoxFails", Cat(Vendor(), Ftyp()), -1, "", "[CMP4ParserLib::Go()] MP4 Parsing is failed.... "},
    {"SizeZeroAtTopFails", Cat(Ftyp(), U32(0), Str("free"), U32(0)), -1, "ftyp", "[] Fail to Extract a Box"},
    {"LargesizeTopLevel", Cat(Ftyp(), LargeBox("free", Bytes(5, 1)), Box("skip", {})), 0, "ftyp free skip", nullptr},
    {"UnknownInMoovFails", Cat(Ftyp(), Moov(Cat(Mvhd(), Vendor()))), -1, "ftyp moov(mvhd)",
     "[CMovieBox::ParseBox] Unknown Box Type - vndr"},
    {"IpmcInMoovFails", Cat(Ftyp(), Moov(Box("ipmc", {}))), -1, "ftyp moov",
     "[CMovieBox::ParseBox] not implemented - ipmc"},
    {"UnknownInTrakIsKept", Cat(Ftyp(), Moov(Trak("vide", kUnity, Vendor()))), 0,
     "ftyp moov(trak(tkhd vndr mdia(mdhd hdlr minf(vmhd stbl))))", "[CTrackBox::ParseBox] unknow box type ... - vndr"},
    {"UnknownInMdiaFails", Cat(Ftyp(), Moov(Box("trak", Box("mdia", Vendor())))), -1, "ftyp moov",
     "[CMediaBox::ParseBox] Box parsing error - Unsupported type ( vndr)"},
    {"UnknownInMinfFails", Cat(Ftyp(), Moov(Box("trak", Box("mdia", Cat(Hdlr("vide"), Box("minf", Vendor())))))), -1,
     "ftyp moov", "[CMediaInformationBox::ParseBox] unknow box type ... - vndr"},
    {"UnknownInDinfFails",
     Cat(Ftyp(), Moov(Box("trak", Box("mdia", Cat(Hdlr("vide"), Box("minf", Box("dinf", Vendor()))))))), -1,
     "ftyp moov", "[CDataInformationBox::ParseBox] unknow box type ... - vndr"},
    {"UnknownInDrefFails",
     Cat(Ftyp(),
         Moov(Box("trak", Box("mdia", Cat(Hdlr("vide"),
                                          Box("minf", Box("dinf", FullBox("dref", 0, 0, Cat(U32(1), Vendor()))))))))),
     -1, "ftyp moov", "[CDataReferencebox::ParseBox] unknow box type ... - vndr"},
    {"UnknownInEdtsTrefTrgrMvexKept",
     Cat(Ftyp(), Moov(Cat(Box("trak", Cat(Box("edts", Vendor()), Box("tref", Vendor()), Box("trgr", Vendor()))),
                          Box("mvex", Cat(Vendor(), Box("leva", {})))))),
     0, "ftyp moov(trak(edts(vndr) tref(vndr) trgr(vndr)) mvex(vndr leva))", nullptr},
    {"MinfBeforeHdlrFails", Cat(Ftyp(), Moov(Box("trak", Box("mdia", Cat(Minf(), Hdlr("vide")))))), -1, "ftyp moov",
     "[CMediaBox::ParseBox] can't retrieve handler type"},
    {"EmptyTrakSucceeds", Cat(Ftyp(), Moov(Box("trak", {}))), 0, "ftyp moov(trak)", " Success to parse a Track Box~~~"},
    {"ChildSizeZeroSpansParent",
     Cat(Ftyp(), Moov(Box("trak", Cat(Box("edts", {}), U32(0), Str("vndr"), Bytes(20, 0))))), 0,
     "ftyp moov(trak(edts vndr))", nullptr},
    {"ChildLargesizeSpansIt", Cat(Ftyp(), Moov(Box("trak", Cat(LargeBox("vndr", Bytes(9, 0)), Box("edts", {}))))), 0,
     "ftyp moov(trak(vndr edts))", nullptr},
    {"TrailingBytesTooShortForHeaderFail", Cat(Ftyp(), Moov(Cat(Mvhd(), Bytes(5, 0)))), -1, "ftyp moov(mvhd)",
     "[CMovieBox::ParseBox] Box parsing error"},
    {"XmpUuidAndOtherUuid",
     Cat(Ftyp(),
         Box("uuid",
             Cat(Bytes{0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8, 0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac},
                 Str("<x/>"))),
         Box("uuid", Cat(Bytes(16, 1), Str("zz")))),
     0, "ftyp uuid uuid", "[CXMPMetadataBox::ParseBox] XMPMetadata: <x/>"},
    {"PdinOddTailFails", Cat(Ftyp(), FullBox("pdin", 0, 0, Cat(U32(1), U32(2), U32(3)))), -1, "ftyp pdin", nullptr},
    {"UdtaStrkKeptMecoOtherFails", Cat(Ftyp(), Box("udta", Box("strk", {})), Box("meco", Vendor())), -1,
     "ftyp udta(strk) meco", "[CMecoBox::ParseBox] Unknown Box Type - vndr"},
    // The last box runs past the end of the file: it is parsed over the bytes present.
    {"TruncatedLastBox", Cat(Ftyp(), U32(1000), Str("free"), Bytes(6, 7)), 0, "ftyp free", nullptr},
};

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Box, WholeFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileLevel, FtypBrandsAndStrayBytes) {
  int res = 0;
  auto f = ParseAs<CFileTypeBox>(Box("ftyp", Cat(Str("isom"), U32(1))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(f->compatibleBrands.empty());
  // The two bytes after mp41 are too short for another brand and are ignored without an error.
  f = ParseAs<CFileTypeBox>(Box("ftyp", Cat(Str("isom"), U32(1), Str("mp41"), U16(0))), res);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(f->compatibleBrands.size(), 1u);
  EXPECT_EQ(f->compatibleBrands[0], FourCC("mp41"));
}

TEST(FileLevel, RetrieveChildBox) {
  CBox parent;
  for (const char* t : {"aaaa", "bbbb", "aaaa"}) {
    auto c = std::make_unique<CBox>();
    c->type = FourCC(*reinterpret_cast<const char(*)[5]>(t));
    // size serves as a serial number here, 0, 1 and 2 in order of insertion, so the two aaaa
    // children can be told apart.
    c->size = uint32_t(parent.children.size());
    parent.AddChild(std::move(c));
  }
  // Adding a null child is ignored, so the count stays at three.
  parent.AddChild(nullptr);
  EXPECT_EQ(parent.children.size(), 3u);
  EXPECT_EQ(parent.RetrieveChildBox(FourCC("aaaa"), true)->size, 0u);
  // With false as second argument the first one is an index instead of a type; an index past the
  // end gives null, as an absent type does.
  EXPECT_EQ(parent.RetrieveChildBox(1, false)->type, FourCC("bbbb"));
  EXPECT_EQ(parent.RetrieveChildBox(3, false), nullptr);
  EXPECT_EQ(parent.RetrieveChildBox(FourCC("cccc"), true), nullptr);
}

// An ordinary mdat is passed over by seeking: its body is never read into memory.
TEST(FileLevel, LargeMdatIsSkippedBySeeking) {
  TempDir dir;
  const std::string path = dir.File("big.mp4");
  // 3 << 30 is 3221225472 bytes, written with the ull suffix because the value does not fit a
  // signed 32-bit int.
  const uint64_t body = 3ull << 30;  // a sparse file: no disk space is used
  WriteFile(path, Cat(Ftyp(), LargeBox("mdat", {})));
  {
    // Rewrite the largesize to cover the body and extend the file sparsely.
    Bytes head = Cat(Ftyp(), U32(1), Str("mdat"), U64(16 + body));
    WriteFile(path, head);
    // Extending the file leaves a hole of body bytes after the mdat header. The moov is then
    // appended behind the hole, so the parser finds it only if it lands exactly at the end of the
    // mdat.
    ASSERT_EQ(truncate(path.c_str(), off_t(head.size() + body)), 0);
    std::ofstream f(path, std::ios::binary | std::ios::app);
    Bytes tail = Moov(Trak("vide", kUnity));
    f.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
  }
  CMP4ParserLib lib;
  DebugCapture cap;
  ASSERT_EQ(lib.Init(U16Path(path)), 0);
  ASSERT_EQ(lib.Go(), 0);
  EXPECT_EQ(TreeText(lib.Parser()), "ftyp mdat moov(trak(tkhd mdia(mdhd hdlr minf(vmhd stbl))))");
  // Index 1 is the mdat, since ftyp comes first in the file.
  auto* mdat = static_cast<CMediaDataBox*>(lib.Parser()->topLevel[1].get());
  EXPECT_EQ(mdat->largesize, 16 + body);
  // The reported length is what the capped buffer would have held.
  EXPECT_TRUE(cap.Has("[Media Data Box] - length : " + std::to_string(kMaxBoxBuffer - 16) + " bytes"));
}

// ---- movie structure leaves ----

TEST(MovieBoxes, TrackHeaderVersionsAndMatrix) {
  // Row-major order. The first two columns are 16.16 fixed point: 0x10000 is 1.0, 0xFFFF0000 is
  // -65536 / 65536 = -1.0 and 0xFFFF8000 is -32768 / 65536 = -0.5. The third column is 2.30, so
  // 0x40000000 is 1.0 there.
  const int32_t m[9] = {0, 0x10000, 0, int32_t(0xFFFF0000), 0, 0, int32_t(0xFFFF8000), 0, 0x40000000};
  // Both versions must give the same values, although version 1 stores its times and duration in
  // 64 bits and so shifts the fields behind them.
  for (uint8_t version : {0, 1}) {
    int res = 0;
    auto t = ParseAs<CTrackHeaderBox>(Tkhd(version, m, 1920u << 16, 1080u << 16), res);
    ASSERT_EQ(res, 0);
    EXPECT_EQ(t->version, version);
    EXPECT_EQ(t->trackId, 7u);
    EXPECT_EQ(t->duration, 3u);
    EXPECT_EQ(t->width >> 16, 1920u);
    EXPECT_EQ(t->height >> 16, 1080u);
    EXPECT_EQ(t->GetMatrixElement(0, 1), 1.0);
    EXPECT_EQ(t->GetMatrixElement(1, 0), -1.0);
    EXPECT_EQ(t->GetMatrixElement(2, 0), -0.5);
    EXPECT_EQ(t->GetMatrixElement(2, 2), 1.0);
    // Row 3 does not exist; an index out of range returns 4294967295.0, which is 2^32 - 1.
    EXPECT_EQ(t->GetMatrixElement(3, 0), 4294967295.0);
  }
}

TEST(MovieBoxes, HeaderVersionsAndSmallLeaves) {
  int res = 0;
  auto v0 = ParseAs<CMediaHeaderBox>(Mdhd(0, 44100), res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(v0->timeScale, 44100u);
  auto v1 = ParseAs<CMediaHeaderBox>(Mdhd(1, 90000), res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(v1->timeScale, 90000u);
  EXPECT_EQ(v1->duration, 100u);
  // Language letters are stored as 5-bit numbers counted from 1 for a, so 21 is u.
  EXPECT_EQ(v1->language[0], 21u);

  // One complete edit followed by two stray bytes. The count ends the reading, so the extra bytes
  // do no harm, and the media time 0xFFFFFFFF must come out as signed -1.
  auto elst = ParseAs<CEditListBox>(
      FullBox("elst", 0, 0, Cat(U32(1), U32(10), U32(0xFFFFFFFF), U16(1), U16(0), U16(0xdead))), res);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(elst->entries.size(), 1u);
  EXPECT_EQ(elst->entries[0].mediaTime, -1);

  // With a count of 0 the bytes that follow are not tried as a child, so even text that is no box
  // passes.
  auto dref = ParseAs<CDataReferencebox>(FullBox("dref", 0, 0, Cat(U32(0), Str("junk"))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(dref->children.empty());

  DebugCapture cap;
  // A nonzero reserved field is only reported in the debug output; the box still parses.
  auto smhd = ParseAs<CSoundMediaHeaderBox>(FullBox("smhd", 0, 0, Cat(U16(0), U16(5))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(cap.Has("[CSoundMediaHeaderBox::ParseBox] reserved should be 0 (5)"));

  auto tref = ParseAs<CTrackReferenceBox>(Box("tref", Box("hint", Cat(U32(3), U32(1), U32(2)))), res);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(tref->children.size(), 1u);
  // The track ids keep their file order and are not sorted.
  EXPECT_EQ(static_cast<CTrackReferenceTypeBox*>(tref->children[0].get())->trackIds, (std::vector<uint32_t>{3, 1, 2}));
  // Six bytes hold one id and half of another. Unlike the brands of ftyp, an incomplete id is an
  // error here.
  auto stray = ParseAs<CTrackReferenceTypeBox>(Box("hint", Cat(U32(3), U16(1))), res);
  EXPECT_EQ(res, -1);

  auto hdlr = ParseAs<CHandlerBox>(Hdlr("soun", "Sound"), res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(hdlr->handlerType, FourCC("soun"));

  // A descriptor with tag 0x03 and a two-byte body makes iods fail.
  auto iods = ParseAs<CObjectDescriptorBox>(FullBox("iods", 0, 0, Cat(U8(0x03), U8(2), U16(0))), res);
  EXPECT_EQ(res, -1);
}

// ---- metadata ----

TEST(MetaBoxes, MetaKeepsThreeOfFour) {
  int res = 0;
  auto meta = ParseAs<CMetaBox>(
      FullBox("meta", 0, 0,
              Cat(Hdlr("pict"), FullBox("pitm", 0, 0, U16(1)), FullBox("iloc", 0, 0, Cat(U8(0x44), U8(0), U16(0))),
                  FullBox("iinf", 0, 0, U16(0)))),
      res);
  EXPECT_EQ(res, 0);
  // The pitm child is read without error but does not appear among the children, so four boxes in
  // the file leave three in the tree.
  EXPECT_EQ(TreeText(meta.get()), "meta(hdlr iloc iinf)");
}

TEST(MetaBoxes, CopyrightLanguagesDependOnParent) {
  // Three 5-bit letters are packed into 16 bits: 21 * 1024 + 14 * 32 + 4 = 21956.
  const Bytes body = Cat(U16((21 << 10) | (14 << 5) | 4), Str("(c) me"), U8(0));
  int res = 0;
  // The last argument tells the udta that it sits in a moov, as no real parent exists in this
  // test.
  auto udta = ParseAs<CUserDataBox>(Box("udta", FullBox("cprt", 0, 0, body)), res, FourCC("moov"));
  ASSERT_EQ(res, 0);
  auto* c = static_cast<CCopyrightBox*>(udta->children[0].get());
  EXPECT_EQ(std::vector<uint32_t>(c->language, c->language + 3), (std::vector<uint32_t>{21, 14, 4}));
  TempDir dir;
  CMP4ParserLib lib;
  ASSERT_EQ(ParseBytes(lib, dir, Cat(Ftyp(), Moov(FullBox("cprt", 0, 0, body)))), 0);
  // A cprt directly inside moov becomes a CTagBox, which stores the letters as characters by
  // adding 0x60: 21 becomes 0x75, 14 becomes 0x6e and 4 becomes 0x64. The CCopyrightBox above
  // keeps the bare numbers.
  auto* tag = static_cast<CTagBox*>(FindFirst(lib.Parser(), FourCC("cprt")));
  EXPECT_EQ(std::vector<uint32_t>(tag->Language, tag->Language + 3), (std::vector<uint32_t>{0x75, 0x6e, 0x64}));
}

TEST(MetaBoxes, HintInformationByParent) {
  const Bytes hnti = Box("hnti", Box("rtp ", Cat(Str("sdp "), Str("v=0"))));
  int res = 0;
  // The same bytes are parsed twice and only the parent type differs. Under moov the rtp child is
  // read as movie hint information; with parent type 0 the hnti stays without children.
  auto inMoov = ParseAs<CUserDataBox>(Box("udta", hnti), res, FourCC("moov"));
  ASSERT_EQ(res, 0);
  auto* rtp = static_cast<CRtpMovieHintInformation*>(inMoov->children[0]->children[0].get());
  EXPECT_EQ(rtp->descriptionformat, FourCC("sdp "));
  EXPECT_EQ(rtp->sdptext, "v=0");
  auto atTop = ParseAs<CUserDataBox>(Box("udta", hnti), res, 0u);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(atTop.get()), "udta(hnti)");
}

TEST(MetaBoxes, ItemLocationLayouts) {
  int res = 0;
  // version 1, offset_size 4, length_size 0, base_offset_size 8, index_size 0, two items
  auto iloc =
      ParseAs<CItemLocationBox>(FullBox("iloc", 1, 0,
                                        Cat(U8(0x40), U8(0x80), U16(2), U16(5), U16(0), U16(0), U64(0x100000000ull),
                                            U16(1), U32(77), U16(6), U16(1), U16(0), U64(9), U16(0))),
                                res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(iloc->items.size(), 2u);
  EXPECT_EQ(iloc->items[0].baseOffset, 0x100000000ull);
  // The first item has one extent. length_size 0 means no length is stored, so only the offset 77
  // is read and the length stays 0. The second item has construction method 1 and no extents.
  EXPECT_EQ(iloc->items[0].extents[0].offset, 77u);
  EXPECT_EQ(iloc->items[0].extents[0].length, 0u);
  EXPECT_EQ(iloc->items[1].constructionMethod, 1u);
}

TEST(MetaBoxes, IlstRecordsAndShortItem) {
  // Builds an item of exactly size bytes: 24 bytes of headers and fixed fields, then size - 24
  // bytes of text. The inner data box is 8 bytes shorter than the item around it.
  auto item = [](uint32_t size) {
    return Cat(U32(size), Str("\xa9nam"), U32(size - 8), Str("data"), U32(1), U32(0), Bytes(size - 24, 'x'));
  };
  int res = 0;
  DebugCapture cap;
  auto ilst = ParseAs<CIlstBox>(Box("ilst", Cat(item(32), item(40))), res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(ilst->TagCount, 2u);
  // Each value gets a closing zero byte, so the 32-byte item gives 8 + 1 = 9 and the 40-byte item
  // 16 + 1 = 17.
  EXPECT_EQ(ilst->tags[0].value.size(), 9u);
  EXPECT_EQ(ilst->tags[1].value.size(), 17u);
  EXPECT_EQ(ilst->tags[1].value.back(), 0);
  EXPECT_TRUE(cap.Has("[CIlstBox::ParseBox] TagCount: 2"));
  // An item smaller than its header, or larger than the box: failure, no allocation by it.
  ParseAs<CIlstBox>(Box("ilst", Cat(U32(20), Str("\xa9nam"), U32(8), Str("data"), U32(1), U32(0))), res);
  EXPECT_EQ(res, -1);
  ParseAs<CIlstBox>(Box("ilst", Cat(U32(0xFFFFFFF0), Str("\xa9nam"), U32(8), Str("data"), U32(1), U32(0))), res);
  EXPECT_EQ(res, -1);
}

TEST(MetaBoxes, ItemInfoEntries) {
  int res = 0;
  const Bytes infeUri =
      FullBox("infe", 2, 0, Cat(U16(1), U16(0), Str("uri "), Str("name"), U8(0), Str("urn:x"), U8(0)));
  // The count says three but four entries are present, and all four are kept: here the bytes of
  // the box decide and not the count.
  auto iinf = ParseAs<CItemInfoBox>(FullBox("iinf", 0, 0, Cat(U16(3), infeUri, infeUri, infeUri, infeUri)), res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(iinf->children.size(), 4u);
  EXPECT_EQ(static_cast<CItemInfoEntry*>(iinf->children[0].get())->itemUriType, "urn:x");
  // A mime entry that ends right after its second string fails.
  ParseAs<CItemInfoEntry>(FullBox("infe", 2, 0, Cat(U16(1), U16(0), Str("mime"), Str("n"), U8(0), Str("t"), U8(0))),
                          res);
  EXPECT_EQ(res, -1);
  // The text has no closing zero byte, which makes the box fail.
  ParseAs<CXMLBox>(FullBox("xml ", 0, 0, Str("<a/>")), res);
  EXPECT_EQ(res, -1);
}

// ---- sample tables ----

namespace {
// The first field is the common sample size. It is 0 so that the table of per-sample sizes is
// read, and here these sizes are all zero.
Bytes Stsz(uint32_t count) { return FullBox("stsz", 0, 0, Cat(U32(0), U32(count), Bytes(size_t(count) * 4, 0))); }
// Uses 8-bit fields, so each sample takes one byte and no half byte of padding is needed.
Bytes Stz2(uint32_t count) { return FullBox("stz2", 0, 0, Cat(U24(0), U8(8), U32(count), Bytes(count, 3))); }
// One byte per sample with no count stored, so the parser must get n from a size box. Stdp works
// the same way with two bytes per sample.
Bytes Sdtp(size_t n) { return FullBox("sdtp", 0, 0, Bytes(n, 0x24)); }
Bytes Stdp(size_t n) { return FullBox("stdp", 0, 0, Bytes(n * 2, 1)); }

// entries is the expected number of parsed records in whichever of sdtp or stdp the body contains.
struct SdtpCase {
  const char* name;
  Bytes body;
  size_t entries;
  const char* tree;
};
}  // namespace

class SampleDependency : public ::testing::TestWithParam<SdtpCase> {};

TEST_P(SampleDependency, CountComesFromTheSizeBox) {
  int res = 0;
  auto stbl = ParseAs<CSampleTableBox>(Box("stbl", GetParam().body), res, FourCC("vide"));
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(stbl.get()), GetParam().tree);
  CBox* box = stbl->RetrieveChildBox(FourCC("sdtp"), true);
  // Each case contains only one of the two boxes, so both lookups may return null and are checked
  // before use.
  if (box) {
    EXPECT_EQ(static_cast<CSampleDependencyTypeBox*>(box)->entries.size(), GetParam().entries);
  }
  if (CBox* stdp = stbl->RetrieveChildBox(FourCC("stdp"), true)) {
    EXPECT_EQ(static_cast<CDegradationPriorityBox*>(stdp)->priorities.size(), GetParam().entries);
  }
}

// The cases vary the order and kind of the size box. A size box placed later gives the same number
// of entries as one placed earlier. When none counts, the bytes of the box stay unread and the
// parse still succeeds. stz2 serves sdtp but not stdp, which explains the zero in
// StdpWithOnlyStz2ReadsZero. The tree shows that deferral does not move the box.
const SdtpCase kSdtpCases[] = {
    {"SdtpBeforeStszIsDeferred", Cat(Sdtp(3), Stsz(3)), 3, "stbl(sdtp stsz)"},
    {"SdtpWithoutSizeBoxReadsZero", Cat(Sdtp(3), Box("free", {})), 0, "stbl(sdtp free)"},
    {"SdtpAfterZeroStszIsDeferred", Cat(Stsz(0), Sdtp(2)), 0, "stbl(stsz sdtp)"},
    {"SdtpAfterStz2ReadAtOnce", Cat(Stz2(2), Sdtp(2)), 2, "stbl(stz2 sdtp)"},
    {"StdpWithOnlyStz2ReadsZero", Cat(Stz2(2), Stdp(2)), 0, "stbl(stz2 stdp)"},
    {"StdpBeforeStsz", Cat(Stdp(4), Stsz(4)), 4, "stbl(stdp stsz)"},
};
INSTANTIATE_TEST_SUITE_P(SampleTable, SampleDependency, ::testing::ValuesIn(kSdtpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleTable, TablesAndWidths) {
  int res = 0;
  auto stz2 = ParseAs<CSampleTableBox>(
      Box("stbl", Cat(FullBox("stz2", 0, 0, Cat(U24(0), U8(4), U32(3), U8(0x12), U8(0x3f))), Box("free", {}))), res,
      FourCC("vide"));
  ASSERT_EQ(res, 0);
  // Four-bit sizes come high half first, so 0x12 0x3f yields 1, 2 and 3, and the leftover f is
  // padding. The free box behind it is found only if that padding was consumed.
  EXPECT_EQ(static_cast<CCompactSampleSizeBox*>(stz2->children[0].get())->entrySizes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(TreeText(stz2.get()), "stbl(stz2 free)");

  {
    DebugCapture cap;
    ParseAs<CSampleTableBox>(Box("stbl", FullBox("stz2", 0, 0, Cat(U24(0), U8(12), U32(1), U16(0)))), res, 0u);
    EXPECT_EQ(res, -1);
    EXPECT_TRUE(cap.Has("[CCompactSampleSizeBox::ParseBox] field_size must be 4, 8 or 16 not 12"));
  }

  // 0x100000000 needs 33 bits, so it would be cut to 0 if co64 were read or stored in 32.
  auto co64 = ParseAs<CChunkOffsetBox>(FullBox("co64", 0, 0, Cat(U32(1), U64(0x100000000ull))), res);
  EXPECT_EQ(co64->chunkOffsets, (std::vector<uint64_t>{4294967296ull}));
  auto stco = ParseAs<CChunkOffsetBox>(FullBox("stco", 0, 0, Cat(U32(1), U32(77))), res);
  EXPECT_EQ(stco->chunkOffsets, (std::vector<uint64_t>{77}));

  auto padb = ParseAs<CPaddingBitsBox>(FullBox("padb", 0, 0, Cat(U32(3), U8(0xff), U8(0x01))), res);
  EXPECT_EQ(padb->padding.size(), 2u);
  // Adding 1 to 0xFFFFFFFF wraps to 0 in 32 bits, so no bytes are expected and the box passes with
  // an empty table.
  padb = ParseAs<CPaddingBitsBox>(FullBox("padb", 0, 0, U32(0xFFFFFFFF)), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(padb->padding.empty());

  // All samples share the size 100, so no table is read and the huge count does not matter.
  auto stsz = ParseAs<CSampleSizeBox>(FullBox("stsz", 0, 0, Cat(U32(100), U32(0xFFFFFFFF))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(stsz->entrySizes.empty());
  // A hostile count with per-sample sizes fails at the end of the box, without a huge table.
  ParseAs<CSampleSizeBox>(FullBox("stsz", 0, 0, Cat(U32(0), U32(0xFFFFFFFF), U32(1))), res);
  EXPECT_EQ(res, -1);

  auto cslg = ParseAs<CCompositionToDecodeBox>(
      FullBox("cslg", 0, 0, Cat(U32(uint32_t(-2)), U32(1), U32(2), U32(3), U32(4))), res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(cslg->compositionToDTSShift, -2);
}

TEST(SampleTable, DescriptionCountsAndHandlers) {
  int res = 0;
  // As a signed number 0x80000000 is negative, and it is handled like an empty box.
  auto stsd = ParseAs<CSampleDescriptionBox>(FullBox("stsd", 0, 0, U32(0x80000000)), res, FourCC("vide"));
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(stsd->children.empty());
  // The entry is well formed; the meta handler is what makes the stsd refuse it.
  const Bytes entry = Box("mett", Cat(Bytes(6, 0), U16(1)));
  ParseAs<CSampleDescriptionBox>(FullBox("stsd", 0, 0, Cat(U32(1), entry)), res, FourCC("meta"));
  EXPECT_EQ(res, -1);
}

// ---- sample entries ----

namespace {
// The 78 bytes of fixed fields in a visual sample entry, for a picture of 64 by 48 at 72.0 in both
// resolutions (0x480000 in 16.16). The compressor name is a length byte followed by 31 bytes, so a
// longer text must not be passed.
Bytes VisualFields(const std::string& compressor = "") {
  Bytes name(32, 0);
  name[0] = uint8_t(compressor.size());
  std::copy(compressor.begin(), compressor.end(), name.begin() + 1);
  return Cat(Bytes(6, 0), U16(1), U16(0), U16(0), Bytes(12, 0), U16(64), U16(48), U32(0x480000), U32(0x480000), U32(0),
             U16(1), name, U16(24), U16(0xFFFF));
}
// A configuration with one sequence and one picture parameter set. The low five bits of 0xe1 hold
// the sequence set count, 1, and each set has a 16-bit length in front. tail goes after the sets,
// where extension bytes would be.
Bytes AvcC(uint8_t profile, uint8_t level, const Bytes& tail = {}) {
  return Box("avcC", Cat(U8(1), U8(profile), U8(0), U8(level), U8(0xff), U8(0xe1), U16(4), Bytes{0x67, 0x42, 0, 0x0a},
                         U8(1), U16(2), Bytes{0x68, 0xce}, tail));
}
Bytes Btrt() { return Box("btrt", Cat(U32(1), U32(2), U32(3))); }

// Wraps a single entry in an stsd with count 1 and parses it for the given handler. The handler
// must be a text of four characters, because the cast treats it as an array of five with its
// closing zero.
std::unique_ptr<CSampleDescriptionBox> Describe(const char* handler, const Bytes& entry, int& res) {
  return ParseAs<CSampleDescriptionBox>(FullBox("stsd", 0, 0, Cat(U32(1), entry)), res,
                                        FourCC(*reinterpret_cast<const char(*)[5]>(handler)));
}
}  // namespace

TEST(SampleEntries, AvcEntryChildren) {
  int res = 0;
  auto stsd =
      Describe("vide", Box("avc1", Cat(VisualFields("x264"), AvcC(100, 31), Box("uuid", Bytes(16, 1)), Btrt())), res);
  ASSERT_EQ(res, 0);
  auto* avc1 = static_cast<CAVCSampleEntrty*>(stsd->children[0].get());
  EXPECT_EQ(TreeText(avc1), "avc1(avcC uuid btrt)");
  // The name keeps all 31 bytes, zeros included, whatever its length byte says. The next line goes
  // through c_str() to stop at the first zero.
  EXPECT_EQ(avc1->compressorName.size(), 31u);
  EXPECT_EQ(std::string(avc1->compressorName.c_str()), "x264");
  auto* rec = static_cast<CAVCConfigurationBox*>(avc1->children[0].get())->record.get();
  EXPECT_EQ(rec->AVCProfileIndication, 100u);
  EXPECT_EQ(rec->AVCLevelIndication, 31u);
  ASSERT_EQ(rec->sequenceParameterSets.size(), 1u);
  EXPECT_EQ(rec->pictureParameterSets[0].bytes, (Bytes{0x68, 0xce}));

  // m4ds fails the entry; any other child stays as a plain box (colr, pasp, fiel after avcC).
  Describe("vide", Box("avc1", Cat(VisualFields(), AvcC(66, 30), Box("m4ds", {}))), res);
  EXPECT_EQ(res, -1);
  stsd = Describe(
      "vide",
      Box("avc1", Cat(VisualFields(), AvcC(66, 30), Box("colr", Str("nclx")), Box("pasp", Cat(U32(1), U32(1))))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(stsd->children[0].get()), "avc1(avcC colr pasp)");

  // High-profile extension bytes after the parameter sets are stepped over.
  stsd = Describe("vide", Box("avc1", Cat(VisualFields(), AvcC(100, 40, Bytes{0xfd, 0xf8, 0xf8, 0}), Btrt())), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(stsd->children[0].get()), "avc1(avcC btrt)");
}

TEST(SampleEntries, DecoderRecordParameterSets) {
  // 0xe2 announces two sequence parameter sets, of 10 and 12 bytes, and the final 0 announces no
  // picture sets. sequenceParameterSetLength holds the length of the set read last, hence 12.
  const Bytes rec =
      Cat(U8(1), U8(77), U8(0), U8(30), U8(0xff), U8(0xe2), U16(10), Bytes(10, 0), U16(12), Bytes(12, 5), U8(0));
  CBitStreamReader r(rec.data(), rec.size());
  CAVCDecoderConfigurationRecord d;
  ASSERT_EQ(d.Parse(r), 0);
  ASSERT_EQ(d.sequenceParameterSets.size(), 2u);
  EXPECT_EQ(d.sequenceParameterSets[0].bytes, Bytes(10, 0));
  EXPECT_EQ(d.sequenceParameterSetLength, 12u);
  // 0xe0 has zero in its low five bits, so no sets follow, and the record must end exactly on its
  // seventh byte.
  const Bytes empty = {1, 66, 0, 30, 0xff, 0xe0, 0};
  CBitStreamReader e(empty.data(), empty.size());
  CAVCDecoderConfigurationRecord d2;
  EXPECT_EQ(d2.Parse(e), 0);
  EXPECT_EQ(e.remaining, 0u);
}

TEST(SampleEntries, VisualAudioAndParameterEntries) {
  int res = 0;
  // pasp then clap: pasp is read by the visual part; a plain entry skips the rest.
  auto stsd = Describe(
      "vide", Box("hvc1", Cat(VisualFields(), Box("pasp", Cat(U32(4), U32(3))), Box("clap", Bytes(32, 0)))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(stsd->children[0].get()), "hvc1(pasp)");
  // The same two children in the other order: with clap in front, both are kept.
  stsd = Describe("vide", Box("hvc1", Cat(VisualFields(), Box("clap", Bytes(32, 1)), Box("pasp", Cat(U32(4), U32(3))))),
                  res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(stsd->children[0].get()), "hvc1(clap pasp)");

  // An avcp box uses the same visual fields, and an unknown child behind avcC is kept.
  auto avcp = ParseAs<CAVCParameterSampleEntry>(Box("avcp", Cat(VisualFields(), AvcC(66, 30), Box("vndr", {}))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(avcp.get()), "avcp(avcC vndr)");

  DebugCapture cap;
  auto audio = Describe("soun",
                        Box("samr", Cat(Bytes(6, 0), U16(1), Bytes(8, 0), U16(1), U16(16), U16(0), U16(0),
                                        U32(44100u << 16), Box("damr", Bytes(9, 0)))),
                        res);
  ASSERT_EQ(res, 0);
  auto* a = static_cast<CAudioSampleEntry*>(audio->children[0].get());
  // The rate is 16.16 fixed point, so the stored field is 44100 * 65536 while the debug line
  // prints only the whole part.
  EXPECT_EQ(a->sampleRate, 44100u << 16);
  EXPECT_TRUE(cap.Has("[Audio Entry Box] Sample Rate :(44100)"));
}

TEST(SampleEntries, Mp4aReadsWhateverBoxFollowsAsEsds) {
  const Bytes base = Cat(Bytes(6, 0), U16(1), Bytes(8, 0), U16(2), U16(16), U16(0), U16(0), U32(48000u << 16));
  // The lengths are nested: the descriptor with tag 4 holds 13 bytes of its own plus the 4 bytes
  // of tag 5, which makes 17. The outer one holds 3 + 19 + 3 = 25. Changing a field means
  // adjusting the lengths around it.
  const Bytes es = Cat(U8(3), U8(25), U16(1), U8(0), U8(4), U8(17), U8(0x40), U8(0x15), U24(0), U32(0), U32(0), U8(5),
                       U8(2), U8(0x11), U8(0x90), U8(6), U8(1), U8(2));
  int res = 0;
  auto stsd = Describe("soun", Box("mp4a", Cat(base, FullBox("wxyz", 0, 0, es), Btrt())), res);
  ASSERT_EQ(res, 0);
  // The type wxyz makes no difference to the descriptor parse, and the btrt behind it is not kept.
  EXPECT_EQ(TreeText(stsd->children[0].get()), "mp4a(wxyz)");
  // With btrt directly behind the fixed fields, its body is read as a descriptor and fails.
  Describe("soun", Box("mp4a", Cat(base, Btrt())), res);
  EXPECT_EQ(res, -1);
}

// QuickTime sound descriptions: version 1 and 2 extra fields, then the esds inside a wave atom
// beside frma, the short mp4a atom and the terminator, and a chan atom after it.
TEST(SampleEntries, QuickTimeSoundDescriptionsReadTheEsdsInsideWave) {
  const Bytes es = Cat(U8(3), U8(25), U16(1), U8(0), U8(4), U8(17), U8(0x40), U8(0x15), U24(0), U32(0), U32(0), U8(5),
                       U8(2), U8(0x11), U8(0x90), U8(6), U8(1), U8(2));
  // The last item is a bare 8-byte header with type 0. It counts as a child too, so it shows up in
  // the tree below.
  const Bytes wave =
      Box("wave", Cat(Box("frma", Str("mp4a")), Box("mp4a", U32(0)), FullBox("esds", 0, 0, es), Cat(U32(8), U32(0))));
  const Bytes chan = FullBox("chan", 0, 0, Bytes(12, 0));
  for (uint32_t version : {1u, 2u}) {
    // Version 1 adds 16 bytes and version 2 adds 36. The filler 0x7f is nonzero, so a parser that
    // skipped the wrong amount would not find the wave box.
    const Bytes extra = version == 1 ? Bytes(16, 0x7f) : Bytes(36, 0x7f);
    const Bytes entry = Cat(Bytes(6, 0), U16(1), U16(version), U16(0), U32(0), U16(2), U16(16), U16(0xfffe), U16(0),
                            U32(48000u << 16), extra, wave, chan);
    int res = -1;
    auto stsd = Describe("soun", Box("mp4a", entry), res);
    ASSERT_EQ(res, 0) << version;
    // The terminator's type is four zero bytes. They are added through std::string because a zero
    // inside the literal would end the text early.
    EXPECT_EQ(TreeText(stsd->children[0].get()), "mp4a(wave(frma mp4a esds " + std::string(4, '\0') + ") chan)");
    auto* a = static_cast<CAudioSampleEntry*>(stsd->children[0].get());
    EXPECT_EQ(a->soundVersion, version);
    EXPECT_EQ(a->sampleRate, 48000u << 16);
    // Index 2 inside wave, behind frma and the short mp4a.
    auto* esds = static_cast<ESDescriptorBox*>(stsd->children[0]->children[0]->children[2].get());
    ASSERT_TRUE(esds->descriptor && esds->descriptor->decoderConfig);
    // Extra fields cut short fail the entry instead of reading past it.
    Describe("soun", Box("mp4a", Bytes(entry.begin(), entry.begin() + 28 + 10)), res);
    EXPECT_EQ(res, -1) << version;
  }
}
