// The muxing kit without a media graph: syntax writers, the muxer's data path and its result
// codes, checked by the reader of ts_reader.cpp (which shares no code with the muxer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "chunk_writers.h"
#include "kit_helpers.h"
#include "ts_reader.h"
#include "ts_syntax.h"

using namespace tswriter_test;
namespace ts = tswriter::ts;

namespace {

constexpr int64_t kTick27 = 1;

TEST(TsSyntax, CrcIsTheMpeg2Crc) {
  const char* check = "123456789";  // the catalogue check value of CRC-32/MPEG-2
  EXPECT_EQ(ts::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(check), 9), 0x0376E6E7u);
  uint8_t section[64];
  const size_t size = ts::WritePatSection(section, sizeof section, ts::PatInfo{7, 1, 0x10});
  ASSERT_EQ(size, 16u);
  // A section whose CRC is right leaves a remainder of zero (Annex A).
  EXPECT_EQ(ReferenceCrc32(section, size), 0u);
  const uint8_t expected[12] = {0x00, 0xB0, 0x0D, 0x00, 0x07, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
  EXPECT_EQ(std::memcmp(section, expected, sizeof expected), 0);
}

TEST(TsSyntax, PmtListsStreamsAndPcrPid) {
  const ts::PmtStream streams[] = {{0x1B, 0x100}, {0x0F, 0x101}};
  uint8_t section[64];
  const size_t size = ts::WritePmtSection(section, sizeof section, 1, 0x100, streams, 2);
  ASSERT_EQ(size, 26u);
  EXPECT_EQ(ReferenceCrc32(section, size), 0u);
  const uint8_t expected[22] = {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                                0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00};
  EXPECT_EQ(std::memcmp(section, expected, sizeof expected), 0);
}

TEST(TsSyntax, PesHeaderTimestamps) {
  struct Case {
    int64_t pts, dts;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      // PTS only: '0010' prefix, 33 bits in 3/15/15 groups with marker bits.
      {27000, -1, {0, 0, 1, 0xE0, 0x00, 0x0C, 0x84, 0x80, 0x05, 0x21, 0x00, 0x01, 0xD2, 0xF1}},
      // PTS and DTS: '0011' and '0001' prefixes; the top bit of 33 lands in the first byte.
      {(int64_t{1} << 32) + 3,
       0x1FFFFFFFF - 1,
       {0, 0, 1, 0xE0, 0x00, 0x11, 0x84, 0xC0, 0x0A, 0x39, 0x00, 0x01, 0x00, 0x07, 0x1F, 0xFF, 0xFF, 0xFF, 0xFD}},
      // Equal PTS and DTS are written as PTS only.
      {90000, 90000, {0, 0, 1, 0xE0, 0x00, 0x0C, 0x84, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
  };
  for (const Case& c : cases) {
    uint8_t out[ts::kMaxPesHeaderSize];
    const size_t size = ts::WritePesHeader(out, 0xE0, 4, c.pts, c.dts);
    ASSERT_EQ(size, c.expected.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.expected) << c.pts;
  }
}

// Every chunk size around the packet boundaries, with and without PCR and random access: all
// packets whole, counters continuous, payload intact, stuffing only in adaptation fields.
TEST(PesChunkWriter, PacketisesEverySizeAroundBoundaries) {
  for (size_t size : {0, 1, 150, 151, 152, 169, 170, 171, 175, 176, 177, 353, 354, 355, 1000, 65522, 70000}) {
    for (int flags = 0; flags < 4; ++flags) {
      RecordingWriter writer;
      tswriter::PesChunkWriter chunk(0x100, 0xE0, 0x1B, true, 80000, 4);
      UMC::MediaData data;
      ASSERT_EQ(chunk.Lock(&data), UMC::UMC_OK);
      for (size_t i = 0; i < size; ++i) data.GetBufferPointer()[i] = static_cast<uint8_t>(i * 7);
      data.SetDataSize(size);
      data.SetTime(1.5, 1.4);
      data.SetRandomAccess(flags & 1);
      ASSERT_EQ(chunk.Unlock(&data), UMC::UMC_OK);
      chunk.SetScr(1.1);
      ASSERT_EQ(chunk.WriteChunk(&writer, flags & 2), UMC::UMC_OK);
      for (int32_t call : writer.calls) ASSERT_EQ(call, 188);
      const TsReport r = ReadTransportStream(writer.bytes.data(), writer.bytes.size());
      ASSERT_EQ(r.error, "") << size;
      ASSERT_EQ(r.pes.size(), 1u);
      const PesPacket& p = r.pes[0];
      EXPECT_EQ(p.payload.size(), size);
      for (size_t i = 0; i < p.payload.size(); ++i) ASSERT_EQ(p.payload[i], static_cast<uint8_t>(i * 7)) << size;
      EXPECT_EQ(p.pts, 135000);
      EXPECT_EQ(p.dts, 126000);
      EXPECT_EQ(p.randomAccess, (flags & 1) != 0);
      EXPECT_EQ(p.declaredLength, size + 13 > 0xFFFF ? 0u : size + 13);
      ASSERT_EQ(r.pcrs.size(), (flags & 2) ? 1u : 0u);
      if (flags & 2) {
        EXPECT_EQ(r.pcrs[0].pcr27MHz, 29700000);
      }
      // As few packets as the bytes need.
      const size_t adaptation = (flags & 2) ? 8 : (flags & 1) ? 2 : 0;
      EXPECT_EQ(r.packetCount, size + 19 + adaptation <= 184 ? 1u : 1 + (size + 19 + adaptation - 184 + 183) / 184);
    }
  }
}

TEST(PesChunkWriter, RefusesWhatItCannotCarry) {
  tswriter::PesChunkWriter audio(0x101, 0xC0, 0x0F, false, 70000, 1);
  UMC::MediaData data;
  ASSERT_EQ(audio.Lock(&data), UMC::UMC_OK);
  data.SetDataSize(65530);  // an audio PES must state its length
  data.SetTime(1.0);
  EXPECT_EQ(audio.Unlock(&data), UMC::UMC_ERR_INVALID_PARAMS);
  data.SetDataSize(10);
  data.SetTime(-0.5);  // would wrap the 33-bit clock
  EXPECT_EQ(audio.Unlock(&data), UMC::UMC_ERR_INVALID_PARAMS);
  data.SetTime(0.5);
  EXPECT_EQ(audio.Unlock(&data), UMC::UMC_OK);
  EXPECT_EQ(audio.Lock(&data), UMC::UMC_ERR_NOT_ENOUGH_BUFFER);  // one frame of room
  EXPECT_EQ(audio.Unlock(&data), UMC::UMC_ERR_NOT_ENOUGH_BUFFER);
}

TEST(Mpeg2Muxer, PutSampleResultCodes) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Video, Kind::Audio}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  UMC::MediaData data;
  EXPECT_EQ(muxer.PutSample(0, nullptr), UMC::UMC_ERR_NULL_PTR);
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  EXPECT_EQ(muxer.PutSample(0, nullptr), UMC::UMC_ERR_NULL_PTR);
  EXPECT_EQ(muxer.PutSample(-1, &data), UMC::UMC_ERR_INVALID_PARAMS);
  // A track index equal to the count is refused, and what is ready is still written.
  ASSERT_EQ(muxer.LockBuffer(&data, 1), UMC::UMC_OK);
  data.SetDataSize(100);
  data.SetTime(0.5);
  ASSERT_EQ(muxer.UnlockBuffer(&data, 1), UMC::UMC_OK);
  EXPECT_TRUE(writer.bytes.empty());
  EXPECT_EQ(muxer.PutSample(2, &data), UMC::UMC_ERR_INVALID_PARAMS);
  const TsReport r = ReadTransportStream(writer.bytes.data(), writer.bytes.size());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.pes.size(), 1u);
  EXPECT_EQ(r.pes[0].pid, 0x101);
  // Without input buffers.
  muxer.Close();
  EXPECT_EQ(muxer.PutSample(0, &data), UMC::UMC_ERR_NOT_INITIALIZED);
}

TEST(Mpeg2Muxer, AWriterFailureIsReported) {
  RecordingWriter writer;
  writer.failAfter = 3;
  auto params = MakeParams({Kind::Audio}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  EXPECT_EQ(Put(muxer, 0, 500, 0.5), UMC::UMC_ERR_FAILED);
}

TEST(Mpeg2Muxer, InitRefusesBadRecords) {
  RecordingWriter writer;
  qvi::mux::CMpeg2Muxer muxer;
  EXPECT_EQ(muxer.Init(nullptr), UMC::UMC_ERR_NULL_PTR);
  UMC::MuxerParams plain;
  EXPECT_EQ(muxer.Init(&plain), UMC::UMC_ERR_INVALID_PARAMS);
  auto noWriter = MakeParams({Kind::Video}, nullptr);
  EXPECT_EQ(muxer.Init(noWriter.get()), UMC::UMC_ERR_NULL_PTR);
  auto none = MakeParams({}, &writer);
  EXPECT_EQ(muxer.Init(none.get()), UMC::UMC_ERR_INVALID_PARAMS);
  auto unknown = MakeParams({Kind::Audio}, &writer);
  unknown->pTrackParams[0].audio->streamType = UMC::UNDEF_STREAM;
  EXPECT_EQ(muxer.Init(unknown.get()), UMC::UMC_ERR_UNSUPPORTED);
  EXPECT_FALSE(muxer.HasInputBuffers());
}

// Output times and the SCRs they give: PSI before the first chunk, strictly increasing SCR.
TEST(Mpeg2Muxer, ScrTable) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Video}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  struct Row {
    double dts;
    int64_t pcr;  // expected 27 MHz PCR of the chunk
    bool psiBefore;
  };
  const int64_t t0 = 27000000;  // 1.3 s - 0.3 s
  const Row rows[] = {
      {1.3, t0, true},                                // first chunk after Init: PAT and PMT first
      {1.3, t0 + 3 * kTick27, false},                 // same time: last SCR (after PSI, +2 ticks) + 1 tick
      {1.3, t0 + 4 * kTick27, false},                 // and again
      {1.4, t0 + 2700000, false},                     // later time: its own SCR
      {1.4 + 1.5e-8, t0 + 2700000 + kTick27, false},  // under a tick later, no PSI between: +1 tick
      {1.0, t0 + 2700000 + 2 * kTick27, false}        // going back in time never lowers the SCR
  };
  size_t psiSeen = 0;
  for (const Row& row : rows) {
    const size_t before = writer.bytes.size();
    ASSERT_EQ(Put(muxer, 0, 300, row.dts + 0.1, row.dts, true), UMC::UMC_OK);
    const TsReport r = ReadTransportStream(writer.bytes.data() + before, writer.bytes.size() - before);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.pcrs.size(), 1u);
    EXPECT_EQ(r.pcrs[0].pcr27MHz, row.pcr) << row.dts;
    EXPECT_EQ(!r.psi.empty(), row.psiBefore) << row.dts;
    psiSeen += r.psi.size();
  }
  EXPECT_EQ(psiSeen, 2u);
}

TEST(Mpeg2Muxer, PsiBeforeEveryFourthChunkTenthOfASecondApart) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Audio}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  for (int i = 0; i < 13; ++i) ASSERT_EQ(Put(muxer, 0, 50, 0.3 + 0.1 * i), UMC::UMC_OK);
  const TsReport r = ReadTransportStream(writer.bytes.data(), writer.bytes.size());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.pes.size(), 13u);
  std::vector<size_t> withPsi;
  for (size_t i = 0; i < r.pes.size(); ++i) {
    const size_t first = r.pes[i].firstPacket;
    const bool psi = first >= 2 && r.psi.size() > 0 && std::any_of(r.psi.begin(), r.psi.end(), [&](const PsiTable& t) {
                       return t.packetIndex + 1 == first;
                     });
    if (psi) withPsi.push_back(i);
  }
  EXPECT_EQ(withPsi, (std::vector<size_t>{0, 4, 8, 12}));
  EXPECT_EQ(r.psi.size(), 8u);  // a PAT and a PMT each time
  EXPECT_EQ(r.psi[0].tableId, 0x00);
  EXPECT_EQ(r.psi[1].tableId, 0x02);
  EXPECT_EQ(r.streamTypes.at(0x100), 0x0F);
  EXPECT_EQ(r.pcrPid, 0x100);  // without video the audio track carries the PCR
}

TEST(Mpeg2Muxer, AudioIsWrittenAtOnceWhileVideoHoldsNothing) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Video, Kind::Audio}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  ASSERT_EQ(Put(muxer, 1, 200, 0.3), UMC::UMC_OK);
  ASSERT_EQ(Put(muxer, 1, 200, 0.5), UMC::UMC_OK);
  for (int32_t call : writer.calls) EXPECT_EQ(call, 188);
  const TsReport r = ReadTransportStream(writer.bytes.data(), writer.bytes.size());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.pes.size(), 2u);
  EXPECT_EQ(r.pcrPid, 0x100);
  // The video PID carries the PCR; with only audio flowing it comes in adaptation-only packets.
  ASSERT_EQ(r.pcrs.size(), 2u);
  EXPECT_EQ(r.pcrs[0].pid, 0x100);
  EXPECT_EQ(r.pcrs[1].pcr27MHz, 27000000 / 5);
}

TEST(Mpeg2Muxer, FlushWritesWhatIsQueued) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Video, Kind::Audio}, &writer);
  qvi::mux::CMpeg2Muxer muxer;
  ASSERT_EQ(muxer.Init(params.get()), UMC::UMC_OK);
  UMC::MediaData data;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(muxer.LockBuffer(&data, 0), UMC::UMC_OK);
    data.SetDataSize(400);
    data.SetTime(0.5 + 0.04 * i);
    ASSERT_EQ(muxer.UnlockBuffer(&data, 0), UMC::UMC_OK);
  }
  EXPECT_EQ(muxer.Flush(), UMC::UMC_OK);
  const TsReport r = ReadTransportStream(writer.bytes.data(), writer.bytes.size());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.pes.size(), 3u);
  EXPECT_EQ(r.psi.size(), 2u);
}

TEST(Mpeg2MuxerParams, IdentityAndDeepCopy) {
  RecordingWriter writer;
  auto params = MakeParams({Kind::Video, Kind::Audio}, &writer);
  params->pTrackParams[0].video->width = 640;
  UMC::MuxerParams* base = params.get();
  EXPECT_NE(UMC::DynamicCast<CMPEG2MuxerParams>(base), nullptr);
  EXPECT_NE(UMC::DynamicCast<UMC::MPEG2MuxerParams>(base), nullptr);
  EXPECT_STREQ(base->GetClassName(), "CMPEG2MuxerParams");
  EXPECT_TRUE(base->IsKindOf("MuxerParams"));
  EXPECT_FALSE(base->IsKindOf("DataWriterParams"));
  CMPEG2MuxerParams copy(*params);
  params.reset();  // the copy owns its own stream information
  EXPECT_EQ(copy.pTrackParams[0].video->width, 640);
  EXPECT_EQ(copy.pTrackParams[1].audio->streamType, UMC::AAC_AUDIO);
}

TEST(Status, Texts) {
  EXPECT_STREQ(UMC::GetStatusString(0), "No any errors");
  EXPECT_STREQ(UMC::GetStatusString(-896), "Buffer size is not enough");
  EXPECT_STREQ(UMC::GetStatusString(-876), "Incorrect parameters");
  EXPECT_STREQ(UMC::GetStatusString(-1), "UNDEF");
}

}  // namespace
