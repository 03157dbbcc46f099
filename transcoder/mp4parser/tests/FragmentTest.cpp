// Movie fragment and index boxes.
#include "TestSupport.h"

#include "FragmentBoxes.h"
#include "SampleTableBoxes.h"

using namespace mp4test;

namespace {
// Uuid puts these 16-byte ids right after the box type. The parser picks CTfxdBox or CTfrfBox by
// them, while a uuid box with another id still parses but as neither type.
const Bytes kTfxd = {0x6d, 0x1d, 0x9b, 0x05, 0x42, 0xd5, 0x44, 0xe6, 0x80, 0xe2, 0x14, 0x1d, 0xaf, 0xf7, 0x57, 0xb2};
const Bytes kTfrf = {0xd4, 0x80, 0x7e, 0xf2, 0xca, 0x39, 0x46, 0x95, 0x8e, 0x54, 0x26, 0xcb, 0x9e, 0x46, 0xa7, 0x9f};

// The id goes before the version and flags, so the body cannot be built with FullBox.
Bytes Uuid(const Bytes& id, uint8_t version, const Bytes& body) {
  return Box("uuid", Cat(id, U8(version), U24(0), body));
}
// The flags 0x20028 are 0x20000, 0x20 and 0x8. The last two announce the values after track id 1:
// a default duration of 512 and the default sample flags. 0x20000 adds no field.
Bytes Tfhd() { return FullBox("tfhd", 0, 0x20028, Cat(U32(1), U32(512), U32(0x1010000))); }
// Version 1 makes the time 64 bits wide. The value has a bit above the low 32, so a reader that
// kept only those would return 2.
Bytes Tfdt() { return FullBox("tfdt", 1, 0, U64(0x100000002ull)); }
// The flags decide what `rest` must hold, in this order: data offset (0x1), first-sample flags
// (0x4), then for each sample its duration (0x100) and size (0x200). A caller that changes the
// flags must change the bytes with them.
Bytes Trun(uint32_t flags, uint32_t count, const Bytes& rest) {
  return FullBox("trun", 0, flags, Cat(U32(count), rest));
}
}  // namespace

// Flags 0x201 give a data offset of 8 and one size per sample. The sizes run from 100 to 111, so
// the last record shows whether the whole run was read in step.
TEST(Fragments, MoofTrafTrunRecords) {
  Bytes perSample;
  for (uint32_t i = 0; i < 12; ++i) Append(perSample, U32(100 + i));
  DebugCapture cap;
  int res = 0;
  auto moof = ParseAs<CMovieFragmentBox>(
      Box("moof", Cat(FullBox("mfhd", 0, 0, U32(3)),
                      Box("traf", Cat(Tfhd(), Tfdt(), Trun(0x201, 12, Cat(U32(8), perSample)))))),
      res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(moof.get()), "moof(mfhd traf(tfhd tfdt trun))");
  // The indexes follow the tree text above: traf is the second child of moof, and trun the third
  // child of traf.
  auto* trun = static_cast<CTrackRunBox*>(moof->children[1]->children[2].get());
  ASSERT_EQ(trun->samples.size(), 12u);
  EXPECT_EQ(trun->samples[11].size, 111u);
  EXPECT_EQ(trun->dataOffset, 8);
  EXPECT_EQ(static_cast<CTfdtBox*>(moof->children[1]->children[1].get())->baseMediaDecodeTime, 0x100000002ull);
  int printed = 0;
  // rfind with position 0 matches only at the start of the line, so this counts lines with that
  // prefix.
  for (const auto& l : cap.lines) printed += l.rfind("[Track Run Box] Sample Info[", 0) == 0;
  // All twelve samples are stored, but the log lists only the first ten.
  EXPECT_EQ(printed, 10);
}

TEST(Fragments, TrunFlagsKeepRunningValues) {
  int res = 0;
  // 0x301 gives the offset 0, then duration and size pairs: (40, 7) and (41, 8). The fields whose
  // flags are absent must read as 0.
  auto a = ParseAs<CTrackRunBox>(Trun(0x301, 2, Cat(U32(0), U32(40), U32(7), U32(41), U32(8))), res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(a->samples.size(), 2u);
  EXPECT_EQ(a->samples[1].duration, 41u);
  EXPECT_EQ(a->samples[1].flags, 0u);
  EXPECT_EQ(a->samples[1].compositionTimeOffset, 0u);
  // 0x005 announces the data offset and the first-sample flags, but no field per sample.
  auto b = ParseAs<CTrackRunBox>(Trun(0x005, 2, Cat(U32(0), U32(0x2000000))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(b->firstSampleFlags, 0x2000000u);
  // Samples without per-sample fields keep no records, so a hostile count costs nothing.
  EXPECT_TRUE(b->samples.empty());
  // With no flags the count is the whole body. It is kept as read, and parsing succeeds because no
  // sample needs any bytes.
  auto c = ParseAs<CTrackRunBox>(Trun(0, 0xFFFFFFFF, {}), res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(c->sampleCount, 0xFFFFFFFFu);
  EXPECT_TRUE(c->samples.empty());
}

// The traf mixes an unknown type, two known uuid ids and an unknown one. The tfhd at the end shows
// that each of them was left at its proper end.
TEST(Fragments, UnknownChildrenAndUuids) {
  int res = 0;
  auto traf = ParseAs<CTrackFragmentBox>(
      Box("traf", Cat(Box("vndr", {}), Uuid(kTfxd, 1, Cat(U64(5), U64(6))), Uuid(kTfrf, 0, Cat(U8(1), U32(7), U32(8))),
                      Box("uuid", Cat(Bytes(16, 3), Str("skip"))), Tfhd())),
      res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(traf.get()), "traf(vndr uuid uuid uuid tfhd)");
  auto* tfxd = dynamic_cast<CTfxdBox*>(traf->children[1].get());
  ASSERT_NE(tfxd, nullptr);
  EXPECT_EQ(tfxd->absoluteTime, 5u);
  auto* tfrf = dynamic_cast<CTfrfBox*>(traf->children[2].get());
  ASSERT_NE(tfrf, nullptr);
  EXPECT_EQ(tfrf->entries.size(), 1u);
  // The id of sixteen 3s matches neither known id, so the box stays in the tree without becoming a
  // CTfxdBox.
  EXPECT_EQ(dynamic_cast<CTfxdBox*>(traf->children[3].get()), nullptr);

  DebugCapture cap;
  // A vndr box is accepted inside traf above, but this mfra that holds one fails and logs it.
  ParseAs<CMovieFragmentRandomAccessBox>(Box("mfra", Cat(FullBox("mfro", 0, 0, U32(16)), Box("vndr", {}))), res);
  EXPECT_EQ(res, -1);
  EXPECT_TRUE(cap.Has("[CMovieFragmentRandomAccessBox::ParseBox] Box parsing is failed"));
}

TEST(Fragments, TfxdVersionsAndNesting) {
  DebugCapture cap;
  int res = 0;
  // 1 << 33 is 8589934592, which only the 64-bit fields of version 1 can hold. The expected text
  // keeps the spelling that the parser prints.
  ParseAs<CTfxdBox>(Uuid(kTfxd, 1, Cat(U64(1ull << 33), U64(2))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(cap.Has("[Tfxd Box] Fragmenet Absolute Time Stamp :8589934592"));
  ParseAs<CTfxdBox>(Uuid(kTfxd, 0, Cat(U32(9), U32(2))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(cap.Has("[Tfxd Box] Fragmenet Absolute Time Stamp :9"));
  // Boxes nested inside each other without end fail instead of exhausting the stack.
  Bytes nested = Uuid(kTfxd, 0, Cat(U32(1), U32(1)));
  // Each turn wraps the previous box behind two 32-bit fields, which ends in 201 uuid boxes inside
  // each other.
  for (int i = 0; i < 200; ++i) nested = Uuid(kTfxd, 0, Cat(U32(1), U32(1), nested));
  ParseAs<CTfxdBox>(nested, res);
  EXPECT_EQ(res, -1);
}

// An sdtp box does not store its own entry count; that comes from a sample size box. This traf has
// none, so the count is 0 and the four body bytes become no entries.
TEST(Fragments, TrafSdtpWithoutSizeBoxIsRereadWithZero) {
  int res = 0;
  auto traf = ParseAs<CTrackFragmentBox>(Box("traf", Cat(Tfhd(), FullBox("sdtp", 0, 0, Bytes(4, 0x10)))), res);
  ASSERT_EQ(res, 0);
  auto* sdtp = static_cast<CSampleDependencyTypeBox*>(traf->children[1].get());
  EXPECT_EQ(sdtp->sampleCount, 0u);
  EXPECT_TRUE(sdtp->entries.empty());
}

TEST(Fragments, GroupsIndexesAndRandomAccess) {
  DebugCapture cap;
  int res = 0;
  // The first sgpd has a default length of 4 and three entries, 12 bytes in all. The second has a
  // default length of 0, so its one entry carries its own length of 2. The boxes after each show
  // that the entry bytes were passed over exactly.
  auto traf = ParseAs<CTrackFragmentBox>(
      Box("traf", Cat(FullBox("sgpd", 1, 0, Cat(Str("roll"), U32(4), U32(3), Bytes(12, 0))), Tfhd(),
                      FullBox("sgpd", 1, 0, Cat(Str("roll"), U32(0), U32(1), U32(2), U16(7))), Tfdt())),
      res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(TreeText(traf.get()), "traf(sgpd tfhd sgpd tfdt)");
  int notImplemented = 0;
  for (const auto& l : cap.lines)
    notImplemented += l == "[CSampleGroupDescBox::ReadGroupDescEntry] not implemented....";
  // Three entries from the first sgpd and one from the second.
  EXPECT_EQ(notImplemented, 4);

  auto sidx =
      ParseAs<CSegmentIndexBox>(FullBox("sidx", 1, 0, Cat(U32(1), U32(90000), U64(1), U64(2), U16(0), U16(0))), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(sidx->references.empty());

  // The packed word holds three 2-bit field widths, each stored as bytes minus one: 0, 1 and 3
  // mean 1, 2 and 4 bytes. The entry therefore ends in U8, U16 and U32.
  ParseAs<CTrackFragmentRandomAccessbox>(
      FullBox("tfra", 0, 0, Cat(U32(1), U32((0 << 4) | (1 << 2) | 3), U32(1), U32(10), U32(20), U8(1), U16(2), U32(3))),
      res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(
      cap.Has("[CTrackFragmentRandomAccessbox::ParseBox] ENTRY[1] time: 10, moof_offset: 20, traf_number: 1, "
              "trun_number: 2, sample_number: 3"));

  auto mfhd = ParseAs<CMovieFragmentHeaderBox>(FullBox("mfhd", 0, 0, U32(1)), res);
  EXPECT_EQ(res, 0);
  EXPECT_TRUE(mfhd->children.empty());
}

// Counts that the box cannot hold fail before anything is sized by them.
TEST(Fragments, HostileCountsFail) {
  int res = 0;
  // One subsegment claims 0xFFFFFFFF ranges, with only four bytes behind it.
  ParseAs<CSubsegmentIndexBox>(FullBox("ssix", 0, 0, Cat(U32(1), U32(0xFFFFFFFF), U32(0))), res);
  EXPECT_EQ(res, -1);
  // A version 1 subsample takes 4 + 1 + 1 + 4 = 10 bytes, so 0xFFFF of them cannot fit in the four
  // that follow.
  ParseAs<CSubSampleInfoBox>(FullBox("subs", 1, 0, Cat(U32(1), U32(0), U16(0xFFFF), U32(0))), res);
  EXPECT_EQ(res, -1);
  // Version 0 has a 16-bit size, so one subsample takes 8 bytes and this box holds exactly the one
  // it declares.
  auto subs = ParseAs<CSubSampleInfoBox>(
      FullBox("subs", 0, 0, Cat(U32(1), U32(5), U16(1), U16(10), U8(1), U8(0), U32(0))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(subs->entries[0].subsamples[0].size, 10u);
}
