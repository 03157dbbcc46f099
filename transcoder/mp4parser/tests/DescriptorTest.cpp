// MPEG-4 descriptors and AudioSpecificConfig.
#include "TestSupport.h"

#include "Descriptors.h"

using namespace mp4test;

namespace {
template <class D>
int ParseDescriptor(const Bytes& b, std::unique_ptr<D>& out, uint64_t* left = nullptr) {
  CBitStreamReader r(b.data(), b.size());
  CBaseDescriptor head;
  int res = head.Parse(r);
  if (res != 0) return res;
  out = std::make_unique<D>(head.tag, head.size);
  res = out->Parse(r);
  if (left) *left = r.remaining;
  return res;
}
}  // namespace

TEST(Descriptors, ExpandableSize) {
  for (const Bytes& b : {Bytes{0x03, 0x80, 0x80, 0x80, 0x22}, Bytes{0x03, 0x22}}) {
    CBitStreamReader r(b.data(), b.size());
    CBaseDescriptor d;
    ASSERT_EQ(d.Parse(r), 0);
    EXPECT_EQ(d.size, 34u);
  }
}

TEST(Descriptors, InitialObjectDescriptorLists) {
  const Bytes body = Cat(U16((1 << 6) | (0 << 5) | (1 << 4) | 0xf), Bytes{0xff, 0xff, 0x29, 0xff, 0xff}, U8(0x0e),
                         U8(4), U32(1), U8(0x0e), U8(4), U32(2), U8(0x40), U8(2), U16(0), U8(0x70), U8(1), U8(0));
  std::unique_ptr<CIntialObjectDescriptor> iod;
  DebugCapture cap;
  ASSERT_EQ(ParseDescriptor(Cat(U8(0x10), U8(uint8_t(body.size())), body), iod), 0);
  EXPECT_TRUE(iod->includeInlineProfileLevelFlag);
  EXPECT_EQ(iod->audioProfileLevelIndication, 0x29u);
  ASSERT_EQ(iod->esIdIncs.size(), 2u);
  EXPECT_EQ(static_cast<CES_ID_Inc*>(iod->esIdIncs[1].get())->Track_ID, 2u);
  EXPECT_TRUE(cap.Has("[CObjectDescriptor::SetDescriptor] not supported tag - 0x70"));

  const Bytes levelsOnly = Cat(U16(0x004f), Bytes(5, 1));
  ASSERT_EQ(ParseDescriptor(Cat(U8(0x10), U8(7), levelsOnly), iod), 0);
  EXPECT_TRUE(iod->esIdIncs.empty());

  std::unique_ptr<CObjectDescriptor> od;
  EXPECT_EQ(ParseDescriptor(Cat(U8(0x10), U8(2), U16(0)), od), -1);
}

namespace {
// ES descriptor with a decoder configuration of the given type and info bytes, then SL predefined 2.
Bytes Es(uint8_t oti, const Bytes& dsi, const Bytes& afterConfig = {}) {
  Bytes dc = Cat(U8(oti), U8(0x15), U24(0), U32(128000), U32(128000));
  if (!dsi.empty()) Append(dc, U8(5), U8(uint8_t(dsi.size())), dsi);
  Append(dc, afterConfig);
  Bytes es = Cat(U16(1), U8(0), U8(4), U8(uint8_t(dc.size())), dc, U8(6), U8(1), U8(2));
  return Cat(U8(3), U8(uint8_t(es.size())), es);
}
CAudioSpecificConfig* Asc(const std::unique_ptr<CESDescriptor>& es) {
  return dynamic_cast<CAudioSpecificConfig*>(es->decoderConfig->decoderSpecificInfo.get());
}
}  // namespace

TEST(Descriptors, EsDescriptorAndAudioSpecificConfig) {
  std::unique_ptr<CESDescriptor> es;
  ASSERT_EQ(ParseDescriptor(Es(0x40, {0x12, 0x10}), es), 0);
  CAudioSpecificConfig* asc = Asc(es);
  ASSERT_NE(asc, nullptr);
  EXPECT_EQ(asc->audioObjectType, 2u);
  EXPECT_EQ(asc->samplingFrequencyIndex, 4u);
  EXPECT_EQ(asc->channelConfiguration, 2u);
  ASSERT_TRUE(asc->gaSpecificConfig);
  EXPECT_FALSE(asc->gaSpecificConfig->frameLengthFlag);
  ASSERT_TRUE(es->slConfig);
  EXPECT_TRUE(es->slConfig->useTimeStampsFlag);

  // SBR: type 5 over an underlying type 2.
  ASSERT_EQ(ParseDescriptor(Es(0x40, {0x2b, 0x92, 0x08, 0x00}), es), 0);
  EXPECT_EQ(Asc(es)->audioObjectType, 2u);
  EXPECT_EQ(Asc(es)->extensionAudioObjectType, 5u);
  EXPECT_TRUE(Asc(es)->sbrPresentFlag);

  // Type 29 is not read further; the rest of the info is dropped and the parse succeeds.
  DebugCapture cap;
  ASSERT_EQ(ParseDescriptor(Es(0x40, {0xea, 0x02, 0x00}), es), 0);
  EXPECT_TRUE(
      cap.Has("[CAudioSpecificConfig::Parse] not implemented parsing SpecificConfig(audio object type - 0x1d)"));

  ASSERT_EQ(ParseDescriptor(Es(0x21, {1, 2, 3}), es), 0);
  EXPECT_TRUE(cap.Has("[CDecoderConfigDescriptor::Parse] unsupported Object Type Indication - 0x21"));
  EXPECT_EQ(Asc(es), nullptr);
  ASSERT_TRUE(es->decoderConfig->decoderSpecificInfo);
}

TEST(Descriptors, ProgramConfigElementIsSteppedOver) {
  // LC, 44.1 kHz, channel configuration 0, then a PCE with one front element, a comment of 2 bytes.
  // bits: aot 00010 sfi 0100 cc 0000 | ga 000 | tag 0000 obj 01 sfi 0100 front 0001 side 0000 back 0000
  // lfe 00 assoc 000 cc 0000 mixdowns 000 front elem 0 0000 | align | comment len 2, "hi"
  CBitStreamReader* unused = nullptr;
  (void)unused;
  std::string bits =
      "00010"
      "0100"
      "0000"
      "000"
      "0000"
      "01"
      "0100"
      "0001"
      "0000"
      "0000"
      "00"
      "000"
      "0000"
      "000"
      "00000";
  while (bits.size() % 8) bits += '0';
  Bytes dsi;
  for (size_t i = 0; i < bits.size(); i += 8) dsi.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
  Append(dsi, U8(2), Str("hi"));
  std::unique_ptr<CESDescriptor> es;
  ASSERT_EQ(ParseDescriptor(Es(0x40, dsi), es), 0);
  EXPECT_EQ(Asc(es)->channelConfiguration, 0u);
  ASSERT_TRUE(es->slConfig);
}

TEST(Descriptors, ProfileLevelsWithoutSpecificInfo) {
  std::unique_ptr<CESDescriptor> es;
  ASSERT_EQ(ParseDescriptor(Es(0x40, {}, Cat(U8(0x13), U8(1), U8(7), U8(0x13), U8(1), U8(9))), es), 0);
  ASSERT_TRUE(es->decoderConfig->profileLevel);
  EXPECT_EQ(es->decoderConfig->profileLevel->profileLevelIndicationIndex, 9u);
  ASSERT_TRUE(es->slConfig);

  // ES descriptor followed by nothing.
  ASSERT_EQ(ParseDescriptor(Cat(U8(3), U8(3), U16(1), U8(0)), es), 0);
  EXPECT_FALSE(es->decoderConfig);
}

TEST(Descriptors, SlConfigPredefined) {
  std::unique_ptr<CSLConfigDescriptor> sl;
  ASSERT_EQ(ParseDescriptor(Cat(U8(6), U8(9), U8(1), U32(5), U32(6)), sl), 0);
  EXPECT_EQ(sl->timeStampLength, 32u);
  EXPECT_EQ(sl->startDecodingTimeStamp, 5u);
  EXPECT_EQ(sl->startCompositionTimeStamp, 6u);
}

// A length that runs past the bytes there are fails instead of making a reader over them.
TEST(Descriptors, SpecificInfoLongerThanDataFails) {
  std::unique_ptr<CESDescriptor> es;
  Bytes b = Es(0x40, {0x12, 0x10});
  // The info's size byte (second of "05 02") becomes 0x7f.
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 5 && b[i + 1] == 2) {
      b[i + 1] = 0x7f;
      break;
    }
  EXPECT_EQ(ParseDescriptor(b, es), -1);
}
