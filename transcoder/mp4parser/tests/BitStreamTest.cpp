// The bit reader, the text helpers and the file object.
#include "TestSupport.h"

using namespace mp4test;

// 0xa5 is 1010 0101: the first read takes 1, the next 010, and the 12-bit read joins 0101 with
// 0x0f to give 0x50f. The 32-bit read then starts at bit 16, and 48 of 56 bits are used.
TEST(BitStreamReader, ReadsMostSignificantBitFirst) {
  const Bytes b = {0xa5, 0x0f, 0x12, 0x34, 0x56, 0x78, 0x9a};
  CBitStreamReader r(b.data(), b.size());
  uint32_t v = 0;
  ASSERT_EQ(r.ReadBits(v, 1), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(r.ReadBits(v, 3), 0);
  EXPECT_EQ(v, 2u);  // 010
  ASSERT_EQ(r.ReadBits(v, 12), 0);
  EXPECT_EQ(v, 0x50fu);
  ASSERT_EQ(r.ReadBits(v, 32), 0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(r.remaining, 8u);
  EXPECT_EQ(r.position, 48u);
}

// A zero-bit read succeeds and clears the value, while a read of 17 bits from 16 fails and leaves
// value, position and remaining as they were.
TEST(BitStreamReader, ZeroBitsAndOverReads) {
  const Bytes b = {0xff, 0xee};
  CBitStreamReader r(b.data(), b.size());
  uint32_t v = 77;
  ASSERT_EQ(r.ReadBits(v, 0), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(r.position, 0u);
  v = 77;
  EXPECT_EQ(r.ReadBits(v, 17), -1);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(r.position, 0u);
  EXPECT_EQ(r.remaining, 16u);
  CBitStreamReader none;
  EXPECT_EQ(none.ReadBits(v, 0), -1);  // no bits remain for a null reader either way
}

TEST(BitStreamReader, PeekChildBoxSize) {
  const Bytes plain = Box("free", {});
  EXPECT_EQ(CBitStreamReader(plain.data(), plain.size()).PeekChildBoxSize(), 8u);
  const Bytes large = Cat(U32(1), Str("free"), U64(0x123456789ull));
  EXPECT_EQ(CBitStreamReader(large.data(), large.size()).PeekChildBoxSize(), 0x123456789ull);
  // Size 1 announces a 64-bit size that ends at byte 16, but only 12 bytes exist, so the answer is
  // 0. Three bytes cannot hold even the 32-bit size.
  const Bytes shortLarge = Cat(U32(1), Str("free"), U32(0));
  EXPECT_EQ(CBitStreamReader(shortLarge.data(), shortLarge.size()).PeekChildBoxSize(), 0u);
  const Bytes three = {0, 0, 8};
  EXPECT_EQ(CBitStreamReader(three.data(), three.size()).PeekChildBoxSize(), 0u);
}

TEST(TextHelpers, BoxTypeAndHex) {
  EXPECT_EQ(BoxTypeToString(0x6d6f6f76), "moov");
  const uint8_t b[] = {0x0a, 0xff};
  EXPECT_EQ(BytesToHexString(b, 2), "0xa 0xff");
  EXPECT_EQ(BytesToHexString(b, 0), "");
}

TEST(ParserLib, EmptyFileMissingFileAndRetrieveBoxBinData) {
  TempDir dir;
  CMP4ParserLib lib;
  EXPECT_EQ(ParseBytes(lib, dir, {}), 0);
  EXPECT_TRUE(lib.Parser()->topLevel.empty());

  CMP4ParserLib missing;
  {
    DebugCapture cap;
    EXPECT_EQ(missing.Init(U16Path(dir.File("nope.mp4"))), -1);
    EXPECT_EQ(missing.Go(), -1);
    EXPECT_TRUE(cap.Has("[CMP4ParserLib::Init] Fail to ReadBitStreamFile Init()"));
    EXPECT_TRUE(cap.Has("[CMP4ParserLib::Go()] MP4 Parser instance is null"));
  }

  CMP4ParserLib lib2;
  Bytes file = Cat(Ftyp(), Box("free", Bytes(30, 1)));
  ASSERT_EQ(ParseBytes(lib2, dir, file, "r.mp4"), 0);
  uint8_t buf[32];
  // The result is the number of bytes copied: a full 32-byte buffer at the start, and just the 10
  // bytes left near the end.
  EXPECT_EQ(lib2.RetrieveBoxBinData(0, buf), 32);
  EXPECT_EQ(lib2.RetrieveBoxBinData(int64_t(file.size()) - 10, buf), 10);
  EXPECT_EQ(lib2.RetrieveBoxBinData(-1, buf), -1);
  EXPECT_EQ(lib2.RetrieveBoxBinData(0, nullptr), -1);
}
