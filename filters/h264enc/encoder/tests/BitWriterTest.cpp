/*
 * Checks the bit writer by its exact output bytes, by reading random streams back through
 * BitReader, and by its behaviour at the end of the buffer. Each stream starts with a four-byte
 * start code, which the tests skip before parsing because BitReader expects the unit without it.
 * The length functions are compared with the codes the writer really produces or with known code
 * lengths.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "BitReader.h"
#include "BitWriter.h"

namespace marvolt {
namespace {

// Ends the stream and copies what was written, start code included; the copy stays valid after the
// writer's buffer is gone.
std::vector<uint8_t> Finish(BitWriter& w) {
  WriteTrailingBits(w);
  return std::vector<uint8_t>(w.buffer, w.buffer + w.length);
}

TEST(BitWriter, StartCodeAndEmulationPrevention) {
  // Payload bytes 00 00 0k for k = 0..3 and 00 00 04 (which needs no escape).
  for (int k = 0; k <= 4; ++k) {
    uint8_t buf[32];
    BitWriter w;
    BitWriterInit(w, buf, sizeof buf);
    PutBits(w, 0x80, 8);  // keeps the history from starting with zeros
    PutBits(w, 0, 16);
    PutBits(w, static_cast<uint32_t>(k), 8);
    PutBits(w, 0x7F, 7);  // the trailing bit completes 0xFF
    const auto out = Finish(w);
    std::vector<uint8_t> expect = {0, 0, 0, 1, 0x80, 0, 0};
    // After two zero bytes a value of 0 to 3 must be preceded by an inserted 03, while 4 goes out
    // unchanged.
    if (k <= 3) expect.push_back(3);
    expect.push_back(static_cast<uint8_t>(k));
    expect.push_back(0xFF);
    EXPECT_EQ(expect, out) << k;
  }
  // Across the final byte written by the trailing bits: 00 00 then 0000000 + stop bit = 01.
  uint8_t buf[32];
  BitWriter w;
  BitWriterInit(w, buf, sizeof buf);
  PutBits(w, 0xFF, 8);
  PutBits(w, 0, 16);
  PutBits(w, 0, 7);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0xFF, 0, 0, 3, 1}), Finish(w));
}

TEST(BitWriter, NeverThreeZeroBytesAndRoundTrip) {
  // The fixed seed gives the same items on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int it = 0; it < 300; ++it) {
    std::vector<uint8_t> buf(4096);
    BitWriter w;
    // Size 0 means no limit, so the buffer must hold the worst case: 200 codes of at most 65 bits
    // are 1625 bytes, and escapes add at most half as much again.
    BitWriterInit(w, buf.data(), 0);
    struct Item {
      int kind;  // 0 bits, 1 ue, 2 se
      uint64_t bits;
      int n;
      int64_t value;
    };
    std::vector<Item> items;
    for (int k = 0; k < 200; ++k) {
      Item item{static_cast<int>(rng() % 3), 0, 0, 0};
      if (item.kind == 0) {
        item.n = static_cast<int>(rng() % 17);
        // A width of 0 makes the mask 0, so empty writes are tried as well.
        item.bits = (rng() % 4 == 0) ? 0 : rng() & ((1u << item.n) - 1);  // plenty of zero runs
        PutBits(w, static_cast<uint32_t>(item.bits), item.n);
      } else if (item.kind == 1) {
        item.value = (rng() % 8 == 0) ? static_cast<int64_t>(rng()) : rng() % 40;
        WriteUe(w, static_cast<uint32_t>(item.value));
      } else {
        item.value = static_cast<int32_t>(rng() % 8 == 0 ? rng() : rng() % 81) - (rng() % 8 == 0 ? 0 : 40);
        // INT32_MIN would need code number 2^32, one more than 32 bits can hold.
        if (item.value == INT32_MIN) item.value = 0;
        WriteSe(w, static_cast<int32_t>(item.value));
      }
      items.push_back(item);
    }
    // The scan below starts at byte 4 because the start code itself holds three zero bytes.
    const auto out = Finish(w);
    ASSERT_EQ(0u, w.overflow);
    // 00 00 00/01/02 never occur; 00 00 03 only as an escape (followed by a byte of 3 or less).
    for (size_t i = 4; i + 2 < out.size(); ++i) {
      ASSERT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] <= 2) << "at " << i;
      if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 3 && i + 3 < out.size()) {
        ASSERT_LE(out[i + 3], 3) << i;
      }
    }
    BitReader r(out.data() + 4, out.size() - 4);
    for (const Item& item : items) {
      if (item.kind == 0)
        ASSERT_EQ(item.bits, r.Bits(item.n));
      else if (item.kind == 1)
        ASSERT_EQ(static_cast<uint64_t>(item.value), r.Ue());
      else
        ASSERT_EQ(item.value, r.Se());
    }
    // Passes only if the items used up exactly the bits written, with nothing but the stop bit and
    // its padding left.
    EXPECT_TRUE(r.TrailingBitsAtEnd());
  }
}

TEST(BitWriter, ExpGolombCodesAndLengths) {
  struct Case {
    uint32_t v;
    const char* bits;
  };
  // The code is v + 1 in binary behind one zero fewer than its digits: 7 gives 1000 behind 000.
  // UINT32_MAX needs 33 digits and 32 zeros, hence 65 bits, and is checked by its value instead of
  // a string.
  for (const Case& c : {Case{0, "1"}, Case{1, "010"}, Case{2, "011"}, Case{3, "00100"}, Case{7, "0001000"},
                        Case{UINT32_MAX, nullptr}}) {
    uint8_t buf[32];
    BitWriter w;
    BitWriterInit(w, buf, 0);
    WriteUe(w, c.v);
    const int n = UeLength(c.v);
    WriteTrailingBits(w);
    BitReader r(buf + 4, w.length - 4);
    if (c.bits) {
      EXPECT_TRUE(r.Match(c.bits)) << c.v;
      EXPECT_EQ(static_cast<int>(std::string(c.bits).size()), n);
    } else {
      EXPECT_EQ(c.v, r.Ue());
      EXPECT_EQ(65, n);
    }
  }
  EXPECT_EQ(3, SeLength(1));
  EXPECT_EQ(3, SeLength(-1));
  EXPECT_EQ(5, SeLength(-2));
  EXPECT_EQ(1, TeLength(1, 1));
  // A range of 0 leaves nothing to choose, so no bit is spent; a range above 1 uses the unsigned
  // code, where 1 is 010.
  EXPECT_EQ(0, TeLength(1, 0));
  EXPECT_EQ(3, TeLength(1, 3));
  uint8_t buf[16];
  BitWriter w;
  BitWriterInit(w, buf, 0);
  WriteTe(w, 1, 1);  // range 1: the inverted bit
  WriteTe(w, 0, 1);
  WriteTe(w, 2, 5);
  WriteTrailingBits(w);
  BitReader r(buf + 4, w.length - 4);
  // The bits are 0 for value 1, 1 for value 0, then 011 for value 2 in the wider range.
  EXPECT_TRUE(r.Match("01011"));
}

TEST(BitWriter, OverflowStopsWritingAndSizeZeroNeverOverflows) {
  // The 0xEE fill shows up any write beyond the 20 bytes the writer is told of; the loop asks for
  // 80.
  std::vector<uint8_t> buf(64, 0xEE);
  BitWriter w;
  BitWriterInit(w, buf.data(), 20);
  for (int k = 0; k < 40; ++k) PutBits(w, 0xABCD, 16);
  EXPECT_EQ(1u, w.overflow);
  EXPECT_LE(w.length, 20u);
  for (size_t k = 20; k < buf.size(); ++k) EXPECT_EQ(0xEE, buf[k]);
  // Once the flag is set, further writes must leave the length alone, so a caller can check for
  // overflow once at the end.
  const uint32_t length = w.length;
  PutBits(w, 1, 1);
  WriteTrailingBits(w);
  EXPECT_EQ(length, w.length);

  std::vector<uint8_t> big(1 << 16);
  BitWriterInit(w, big.data(), 0);
  // 60,000 payload bytes and the start code fit the 65,536 byte buffer, and 0xFF bytes need no
  // escapes.
  for (int k = 0; k < 30000; ++k) PutBits(w, 0xFFFF, 16);
  EXPECT_EQ(0u, w.overflow);

  uint8_t tiny[3];
  // Three bytes cannot hold the start code, so initialisation itself reports the overflow.
  BitWriterInit(w, tiny, 3);
  EXPECT_EQ(1u, w.overflow);
}

}  // namespace
}  // namespace marvolt
