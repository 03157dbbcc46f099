// F4V bootstrap boxes and FLV tags inside F4V media data.
#include <cstring>

#include "TestSupport.h"

#include "Descriptors.h"
#include "F4vBoxes.h"
#include "FlvTag.h"
#include "SampleEntries.h"

using namespace mp4test;

namespace {
Bytes Afrt(const Bytes& entries, uint32_t count) {
  return FullBox("afrt", 0, 0, Cat(U32(1000), U8(0), U32(count), entries));
}
Bytes Asrt() { return FullBox("asrt", 0, 0, Cat(U8(1), Str("q1"), U8(0), U32(1), U32(1), U32(5))); }
Bytes AbstBody(const Bytes& segs, uint8_t segCount, const Bytes& frags, uint8_t fragCount) {
  return Cat(U32(1), U8(0x20), U32(1000), U64(5), U64(0), Str("movie"), U8(0), U8(2), Str("http://a/"), U8(0),
             Str("http://b/"), U8(0), U8(0), U8(0), Str("m"), U8(0), U8(segCount), segs, U8(fragCount), frags);
}

// One FLV tag: 11-byte header and data.
Bytes Tag(uint8_t type, const Bytes& data, bool filter = false) {
  return Cat(U8(uint8_t((filter ? 0x20 : 0) | type)), U24(uint32_t(data.size())), U24(0), U8(0), U24(0), data);
}
Bytes Mdat(const std::vector<Bytes>& tags) {
  Bytes body;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) Append(body, U32(uint32_t(tags[i - 1].size())));
    Append(body, tags[i]);
  }
  return Box("mdat", body);
}
Bytes AmfString(const std::string& s) { return Cat(U16(uint16_t(s.size())), Str(s)); }
Bytes AmfNumber(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Cat(U8(0), U64(bits));
}
}  // namespace

TEST(F4v, AfraEntryLayouts) {
  struct Case {
    uint8_t flags;  // LongIDs, LongOffsets, GlobalEntries in the top bits
    size_t local, global;
  } cases[] = {{0x60, 16, 8 + 2 + 2 + 8 + 8}, {0xa0, 12, 8 + 4 + 4 + 4 + 4}, {0x40, 16, 0}};
  for (const Case& c : cases) {
    const bool global = c.flags & 0x20;
    Bytes body = Cat(U8(c.flags), U32(1000), U32(1), Bytes(c.local, 1));
    if (global) Append(body, U32(1), Bytes(c.global, 2));
    int res = 0;
    auto afra = ParseAs<CFragmentRandomAccessBox>(FullBox("afra", 0, 0, body), res);
    ASSERT_EQ(res, 0) << int(c.flags);
    EXPECT_EQ(afra->localEntries.size(), 1u);
    EXPECT_EQ(afra->globalEntryList.size(), global ? 1u : 0u);
    EXPECT_EQ(afra->globalEntryCount, global ? 1u : 0u);
  }
}

TEST(F4v, BootstrapWithRunTables) {
  DebugCapture cap;
  const Bytes afrtEntries = Cat(U32(1), U32(1), U32(2), U32(4000), U32(9), U64(0), U32(0), U8(3));
  int res = 0;
  auto abst = ParseAs<CBootStrapInfoBox>(FullBox("abst", 0, 0, AbstBody(Asrt(), 1, Afrt(afrtEntries, 2), 1)), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(abst->serverBaseUrls, (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(abst->drmData, "");
  EXPECT_EQ(abst->metaData, "m");
  EXPECT_TRUE(abst->live && !abst->update && abst->profile == 0);
  EXPECT_EQ(TreeText(abst.get()), "abst(asrt afrt)");
  EXPECT_TRUE(cap.Has("[CBootStrapInfoBox::ParseBox] SERVERENTRY[1] ServerBaseURL: http://b/"));
  auto* afrt = static_cast<CFragmentRunTableBox*>(abst->children[1].get());
  ASSERT_EQ(afrt->entries.size(), 2u);
  EXPECT_EQ(afrt->entries[0].firstFragmentTimestamp, 0x100000002ull);
  EXPECT_EQ(afrt->entries[1].discontinuityIndicator, 3u);
  for (const auto& l : cap.lines) EXPECT_EQ(l.find("QUALITYENTRY"), std::string::npos);

  // An afrt where the asrt is due fails the abst.
  cap.lines.clear();
  ParseAs<CBootStrapInfoBox>(FullBox("abst", 0, 0, AbstBody(Afrt({}, 0), 1, {}, 0)), res);
  EXPECT_EQ(res, -1);
  EXPECT_TRUE(cap.Has("[CSegmentRunTableBox::ParseBox] box type is not 'asrt' but afrt"));

  // A string that reaches the end of the box without a zero byte is kept as read.
  auto asrt = ParseAs<CSegmentRunTableBox>(FullBox("asrt", 0, 0, Cat(U8(1), Str("abc"))), res);
  EXPECT_EQ(res, -1);  // the entry count is missing after the string
  EXPECT_EQ(asrt->qualitySegmentUrlModifiers, (std::vector<std::string>{"abc"}));
}

TEST(F4v, MediaDataIsReadAsTagsOnlyAfterBootstrap) {
  const Bytes script = Tag(18, Cat(U8(2), AmfString("onMetaData"), U8(8), U32(2), AmfString("duration"),
                                   AmfNumber(-1.5), AmfString("stereo"), U8(1), U8(1), U8(0), U8(0), U8(9)));
  const Bytes mp3 = Tag(8, Cat(U8(0x2f), Bytes(5, 0xaa)));
  const Bytes avcSeq = Tag(9, Cat(U8(0x17), U8(0), U24(0), U8(1), U8(100), U8(0), U8(31), U8(0xff), U8(0xe0), U8(0)));
  const Bytes mdat = Mdat({script, mp3, avcSeq});
  TempDir dir;
  {
    CMP4ParserLib lib;
    ASSERT_EQ(ParseBytes(lib, dir, Cat(Ftyp(), mdat), "plain.f4v"), 0);
    auto* m = static_cast<CMediaDataBox*>(lib.Parser()->topLevel[1].get());
    EXPECT_TRUE(m->tags.empty());
  }
  CMP4ParserLib lib;
  ASSERT_EQ(ParseBytes(lib, dir, Cat(Ftyp(), FullBox("abst", 0, 0, AbstBody({}, 0, {}, 0)), mdat), "frag.f4v"), 0);
  auto* m = static_cast<CMediaDataBox*>(lib.Parser()->topLevel[2].get());
  ASSERT_EQ(m->tags.size(), 3u);
  EXPECT_EQ(m->previousTagSizes, (std::vector<uint32_t>{uint32_t(script.size()), uint32_t(mp3.size())}));

  auto* s = dynamic_cast<CScriptDataTag*>(m->tags[0]->body.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name.type, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->name.string.get())), "onMetaData");
  ASSERT_EQ(s->value.type, 8u);
  ASSERT_EQ(s->value.properties.size(), 2u);
  EXPECT_EQ(s->value.properties[0].value.number, -1.5);
  EXPECT_EQ(s->value.properties[1].value.boolean, 1);
  EXPECT_EQ(s->value.endMarker[2], 9);

  auto* audio = dynamic_cast<CAudioTagHeader*>(m->tags[1]->header.get());
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->SoundFormat, 2u);
  EXPECT_EQ(audio->AACPacketType, 2u);
  EXPECT_NE(dynamic_cast<CAudioTagBody*>(m->tags[1]->body.get()), nullptr);

  auto* video = dynamic_cast<CVideoTagBody*>(m->tags[2]->body.get());
  ASSERT_TRUE(video && video->packet && video->packet->record);
  EXPECT_EQ(video->packet->record->AVCProfileIndication, 100u);
}

TEST(F4v, BrokenTagDoesNotFailTheWalk) {
  TempDir dir;
  CMP4ParserLib lib;
  const Bytes bad = Tag(9, Cat(U8(0x17), U8(0), U24(0), U8(1), U8(100)));  // record cut short
  ASSERT_EQ(ParseBytes(lib, dir, Cat(FullBox("afra", 0, 0, Cat(U8(0), U32(1), U32(0))), Mdat({bad}), Box("free", {}))),
            0);
  EXPECT_EQ(TreeText(lib.Parser()), "afra mdat free");
}

namespace {
std::unique_ptr<CFLVTag> ParseTag(const Bytes& b, int& res) {
  CBitStreamReader r(b.data(), b.size());
  auto tag = std::make_unique<CFLVTag>();
  res = tag->ParseTag(r);
  return tag;
}
}  // namespace

TEST(Flv, TagBodies) {
  int res = 0;
  auto aac = ParseTag(Tag(8, Cat(U8(0xaf), U8(0), U8(0x12), U8(0x10))), res);
  ASSERT_EQ(res, 0);
  auto* body = dynamic_cast<CAACTagBody*>(aac->body.get());
  ASSERT_TRUE(body && body->audioSpecificConfig);
  EXPECT_EQ(body->audioSpecificConfig->audioObjectType, 2u);
  EXPECT_EQ(body->audioSpecificConfig->channelConfiguration, 2u);
  auto raw = ParseTag(Tag(8, Cat(U8(0xaf), U8(1), Bytes(7, 1))), res);
  ASSERT_EQ(res, 0);
  EXPECT_FALSE(static_cast<CAACTagBody*>(raw->body.get())->audioSpecificConfig);

  auto h263 = ParseTag(Cat(Tag(9, Cat(U8(0x12), Bytes(6, 3))), U32(1)), res);
  ASSERT_EQ(res, 0);
  EXPECT_FALSE(static_cast<CVideoTagBody*>(h263->body.get())->packet);
  auto info = ParseTag(Tag(9, Cat(U8(0x57), U8(0), U24(0), Bytes(3, 0))), res);
  ASSERT_EQ(res, 0);
  EXPECT_FALSE(static_cast<CVideoTagBody*>(info->body.get())->packet);

  auto date = ParseTag(Tag(18, Cat(U8(11), Bytes(8, 0), U16(0xFFC4))), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(static_cast<CScriptDataTag*>(date->body.get())->name.localDateTimeOffset, -60);
  auto empty = ParseTag(Tag(18, {}), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(static_cast<CScriptDataTag*>(empty->body.get())->name.type, 13u);
  EXPECT_EQ(static_cast<CScriptDataTag*>(empty->body.get())->value.type, 13u);
  auto zeroLength = ParseTag(Tag(18, Cat(U8(2), U16(0))), res);
  ASSERT_EQ(res, 0);
  EXPECT_FALSE(static_cast<CScriptDataTag*>(zeroLength->body.get())->name.string);

  // Lengths and counts beyond the tag fail before anything is sized by them; arrays nested
  // without end fail instead of exhausting the stack.
  ParseTag(Tag(18, Cat(U8(12), U32(0xFFFFFFF0))), res);
  EXPECT_EQ(res, -1);
  ParseTag(Tag(18, Cat(U8(8), U32(0x7FFFFFFF))), res);
  EXPECT_EQ(res, -1);
  Bytes deep;
  for (int i = 0; i < 100; ++i) Append(deep, U8(8), U32(1), AmfString("a"));
  ParseTag(Tag(18, Cat(deep, U8(0))), res);
  EXPECT_EQ(res, -1);
}

TEST(Flv, EncryptedTags) {
  const Bytes iv(16, 0x42);
  int res = 0;
  auto plain = ParseTag(Tag(8, Cat(U8(0x2f), U8(1), Str("Encryption"), U8(0), U24(16), iv, Bytes(3, 0)), true), res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(plain->filterParams, iv);
  auto se = ParseTag(Tag(8, Cat(U8(0x2f), U8(1), Str("SE"), U8(0), U24(17), U8(0x80), iv), true), res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(se->filterParams.size(), 18u);
  EXPECT_EQ(se->filterParams[16], 1);
  EXPECT_EQ(se->filterParams[17], 0);
}
