// Access-unit formatting, byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "tswriter/access_unit.h"

using namespace tswriter;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Format(const H264AuConfig& config, bool lengthPrefixed, bool sync, const Bytes& sample, AuStatus* status,
             size_t capacity = 4096) {
  Bytes out(capacity);
  const size_t n =
      FormatH264AccessUnit(config, lengthPrefixed, sync, sample.data(), sample.size(), out.data(), out.size(), status);
  out.resize(n);
  return out;
}

H264AuConfig Config() {
  H264AuConfig c;
  c.accessUnitDelimiter = AccessUnitDelimiterFor(66);
  const Bytes header = {0x00, 0x03, 0x67, 0x42, 0xC0, 0x00, 0x02, 0x68, 0xCE};
  EXPECT_TRUE(ParseParameterSets(header.data(), header.size(), &c.parameterSets));
  c.nalLengthSize = 4;
  return c;
}

TEST(AccessUnit, DelimiterFollowsProfile) {
  EXPECT_EQ(AccessUnitDelimiterFor(66), (AccessUnitDelimiter{0, 0, 0, 1, 0x09, 0x30}));
  EXPECT_EQ(AccessUnitDelimiterFor(77), (AccessUnitDelimiter{0, 0, 0, 1, 0x09, 0x50}));
  EXPECT_EQ(AccessUnitDelimiterFor(100), (AccessUnitDelimiter{0, 0, 0, 1, 0x09, 0x50}));
  // Without a profile from the format the delimiter still admits every slice type.
  EXPECT_EQ(H264AuConfig{}.accessUnitDelimiter, (AccessUnitDelimiter{0, 0, 0, 1, 0x09, 0x50}));
}

TEST(AccessUnit, ParameterSetsFromSequenceHeader) {
  const Bytes header = {0x00, 0x03, 0x67, 0x42, 0xC0, 0x00, 0x02, 0x68, 0xCE};
  Bytes sets;
  ASSERT_TRUE(ParseParameterSets(header.data(), header.size(), &sets));
  EXPECT_EQ(sets, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE}));
  // Every truncation is refused.
  for (size_t cut = 0; cut < header.size(); ++cut) EXPECT_FALSE(ParseParameterSets(header.data(), cut, &sets)) << cut;
}

TEST(AccessUnit, LengthPrefixedSamples) {
  const H264AuConfig c = Config();
  AuStatus status;
  // Sync picture: delimiter of an I-only access unit, parameter sets, then each NAL behind a
  // start code.
  const Bytes idr = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06};
  EXPECT_EQ(Format(c, true, true, idr, &status),
            (Bytes{0, 0, 0,    1,    0x09, 0x10, 0, 0, 0,    1,    0x67, 0x42, 0xC0, 0, 0,
                   0, 1, 0x68, 0xCE, 0,    0,    0, 1, 0x65, 0x88, 0,    0,    0,    1, 0x06}));
  EXPECT_EQ(status, AuStatus::Ok);
  // A sample with its own delimiter gets no second one; no parameter sets without sync.
  const Bytes withAud = {0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(Format(c, true, false, withAud, &status), (Bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x41}));
  // Shorter length prefixes.
  H264AuConfig two = c;
  two.nalLengthSize = 2;
  EXPECT_EQ(Format(two, true, false, Bytes{0, 1, 0x41, 0, 2, 0x01, 0x02}, &status),
            (Bytes{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x01, 0x02}));
}

TEST(AccessUnit, AnnexBSamplesAlwaysGetADelimiter) {
  const H264AuConfig c = Config();
  AuStatus status;
  const Bytes sample = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9A};
  Bytes expected = {0, 0, 0, 1, 0x09, 0x30};
  expected.insert(expected.end(), sample.begin(), sample.end());
  EXPECT_EQ(Format(c, false, false, sample, &status), expected);
  expected[5] = 0x10;  // primary_pic_type 0 before a sync picture
  Bytes sync = expected;
  sync.insert(sync.begin() + 6, c.parameterSets.begin(), c.parameterSets.end());
  EXPECT_EQ(Format(c, false, true, sample, &status), sync);
}

TEST(AccessUnit, RefusesBadSamples) {
  H264AuConfig c = Config();
  AuStatus status = AuStatus::Ok;
  struct Case {
    Bytes sample;
    AuStatus why;
  };
  const Case cases[] = {
      {{0, 0, 0, 9, 0x65}, AuStatus::BadNalLength},        // length past the end
      {{0, 0, 0, 1, 0x65, 0, 0}, AuStatus::BadNalLength},  // a prefix cut short
      {{0, 0, 0xFF, 0xFF}, AuStatus::BadNalLength},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(Format(c, true, false, k.sample, &status).empty());
    EXPECT_EQ(status, k.why);
  }
  // The output buffer bounds the delimiter, parameter sets and start codes too.
  const Bytes idr = {0, 0, 0, 2, 0x65, 0x88};
  EXPECT_TRUE(Format(c, true, true, idr, &status, 22).empty());
  EXPECT_EQ(status, AuStatus::BufferTooSmall);
  EXPECT_EQ(Format(c, true, true, idr, &status, 25).size(), 25u);
  // A format that gave no NAL length size cannot be walked.
  c.nalLengthSize = 0;
  EXPECT_TRUE(Format(c, true, false, idr, &status).empty());
  EXPECT_EQ(status, AuStatus::BadConfig);
}

TEST(AccessUnit, AdtsHeaderFromAudioSpecificConfig) {
  struct Case {
    Bytes config;
    AdtsPrefix prefix;
  };
  const Case cases[] = {
      {{0x12, 0x10}, {0xFF, 0xF1, 0x50, 0x80}},  // AAC-LC, 44.1 kHz, stereo
      {{0x11, 0x88}, {0xFF, 0xF1, 0x4C, 0x40}},  // AAC-LC, 48 kHz, mono
      {{0x0A, 0x10}, {0xFF, 0xF1, 0x10, 0x80}},  // Main, 44.1 kHz, stereo
      {{0x2B, 0x90}, {0xFF, 0xF1, 0x5C, 0x80}},  // SBR on a 22.05 kHz core: signalled as AAC-LC
      {{0x13, 0x38}, {0xFF, 0xF1, 0x59, 0xC0}},  // 7 channels: the top channel bit in byte 2
  };
  for (const Case& k : cases) {
    const auto prefix = AdtsPrefixFromConfig(k.config.data(), k.config.size());
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, k.prefix);
  }
  const Bytes bad[] = {{0x12}, {0x32, 0x10}, {0x07, 0x90}, {0x16, 0x90}};
  for (const Bytes& b : bad) EXPECT_FALSE(AdtsPrefixFromConfig(b.data(), b.size()).has_value());
  EXPECT_EQ(KitAacProfile(1), 4);
  EXPECT_EQ(KitAacProfile(2), 1);
  EXPECT_EQ(KitAacProfile(5), 16);
  EXPECT_EQ(KitAacProfile(6), 0);
}

TEST(AccessUnit, AdtsFrameLength) {
  const AdtsPrefix prefix{0xFF, 0xF1, 0x50, 0x80};
  Bytes raw(371, 0x5A);
  Bytes out(400);
  AuStatus status;
  ASSERT_EQ(FormatAdtsFrame(prefix, raw.data(), raw.size(), out.data(), out.size(), &status), 378u);
  // frame_length 378 = 0x17A across bytes 3 to 5.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x40, 0x00}));
  EXPECT_EQ(out[7], 0x5A);
  raw.resize(8184);  // 8191 with the header: the largest ADTS can state
  out.resize(9000);
  ASSERT_EQ(FormatAdtsFrame(prefix, raw.data(), raw.size(), out.data(), out.size(), &status), 8191u);
  EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + 6), (Bytes{0x83, 0xFF, 0xE0}));
  raw.resize(8185);
  EXPECT_EQ(FormatAdtsFrame(prefix, raw.data(), raw.size(), out.data(), out.size(), &status), 0u);
  EXPECT_EQ(status, AuStatus::TooLong);
  EXPECT_EQ(FormatAdtsFrame(prefix, raw.data(), 100, out.data(), 106, &status), 0u);
  EXPECT_EQ(status, AuStatus::BufferTooSmall);
}

}  // namespace
