/*
 * Checks the text header and the framing of messages from both ends: what composeHeader and
 * composeFrame write, and what HeaderDecoder and FrameReader make of it. The helper run feeds a
 * byte string in two pieces to one reader, takes out each finished message, resets the reader and
 * records the statuses. Most tests move the cut through the input, because a stream may deliver a
 * header or payload in parts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxlipc/Frame.h"

using namespace vxlipc;

namespace {

// The header text sits at the right end of a fixed width. It must not be longer than kHeaderSize,
// or the unsigned subtraction wraps to a huge count.
std::string padded(const std::string& text) { return std::string(kHeaderSize - text.size(), ' ') + text; }

// Feeds `bytes` split at `cut` and collects what the reader reports; stops at the first error
// unless told to read on, as the host does after a header of ids below 1.
std::vector<FrameReader::Status> run(const std::string& bytes, std::size_t cut, std::vector<Message>& out,
                                     bool readOn = false) {
  FrameReader reader;
  std::vector<FrameReader::Status> statuses;
  // With cut at 0 or at the full length one part is empty and the inner loop skips it.
  const std::string parts[2] = {bytes.substr(0, cut), bytes.substr(cut)};
  for (const std::string& part : parts) {
    std::size_t pos = 0;
    while (pos < part.size()) {
      FrameReader::Status st;
      pos += reader.feed(part.data() + pos, part.size() - pos, st);
      if (st == FrameReader::Status::Message) {
        out.push_back(reader.message());
        reader.reset();
      }
      if (st != FrameReader::Status::NeedMore) statuses.push_back(st);
      if (!readOn && (st == FrameReader::Status::Invalid || st == FrameReader::Status::TooLarge)) return statuses;
    }
  }
  return statuses;
}

}  // namespace

TEST(Frame, HeaderExamples) {
  // Fields are lower-case hexadecimal without leading zeros: 4660 is 1234, 501 is 1f5, 3513 is
  // db9, and -1 is written as its 32-bit pattern ffffffff.
  struct Case {
    FrameHeader h;
    const char* text;
  } cases[] = {
      {{0, 4660, 501, 1}, "0#1234#1f5#1"},
      {{0, 4660, 501, 0}, "0#1234#1f5#0"},
      {{40, 4660, 3513, 0}, "28#1234#db9#0"},
      {{0xffffffffu, -1, -1, -1}, "ffffffff#ffffffff#ffffffff#ffffffff"},
  };
  for (const Case& c : cases) {
    const std::string header = composeHeader(c.h);
    EXPECT_EQ(header.size(), kHeaderSize);
    EXPECT_EQ(header, padded(c.text));
  }
}

TEST(Frame, MessagesAtEverySplit) {
  // The payload holds the separator, line ends and text like the tail of a header, so its end can
  // be told only by the size in the header, here 10 bytes.
  const std::string payload = "a#b \n\r#0#1";
  const std::string bytes =
      composeFrame(4660, 501, 1, "") + composeFrame(4660, 3513, 0, payload) + composeFrame(4660, 3511, 0, "");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::vector<Message> got;
    run(bytes, cut, got);
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0].header.actionId, 501);
    EXPECT_EQ(got[0].header.reqId, 1);
    EXPECT_EQ(got[1].header.actionId, 3513);
    EXPECT_EQ(got[1].payload, payload);
    EXPECT_EQ(got[2].header.actionId, 3511);
    EXPECT_TRUE(got[2].payload.empty());
  }
}

TEST(Frame, DecodingRules) {
  // An Invalid result can still fill the fields, as the cases with an id of 0 expect. The size is
  // hexadecimal too: 400000 is 4194304 bytes and equals the cap, while 1ffffffff does not fit 32
  // bits and leaves the fields at 0.
  struct Case {
    const char* name;
    std::string previous;  // decoded first, empty for none
    std::string header;
    HeaderResult result;
    FrameHeader expect;
  } cases[] = {
      {"colon separators", "", padded("3:1234:db9:0"), HeaderResult::Ok, {3, 4660, 3513, 0}},
      {"upper-case digits", "", padded("A#1234#DB9#0"), HeaderResult::Ok, {10, 4660, 3513, 0}},
      {"application 0", "", padded("0#0#db9#0"), HeaderResult::Invalid, {0, 0, 3513, 0}},
      {"action 0", "", padded("0#1#0#0"), HeaderResult::Invalid, {0, 1, 0, 0}},
      {"spaces keep previous ids", padded("5#1234#db9#1"), std::string(200, ' '), HeaderResult::Ok, {0, 4660, 3513, 1}},
      {"junk keeps previous ids", padded("5#1234#db9#1"), padded("zz"), HeaderResult::Ok, {0, 4660, 3513, 1}},
      {"junk with no previous", "", std::string(200, 'q'), HeaderResult::Invalid, {0, 0, 0, 0}},
      {"at the cap", "", padded("400000#1#db9#0"), HeaderResult::Ok, {kMaxPayload, 1, 3513, 0}},
      {"above the cap", "", padded("400001#1#db9#0"), HeaderResult::TooLarge, {kMaxPayload + 1, 1, 3513, 0}},
      {"1 GB", "", padded("40000000#1#db9#0"), HeaderResult::TooLarge, {0x40000000, 1, 3513, 0}},
      {"overlong size", "", padded("1ffffffff#1#db9#0"), HeaderResult::Invalid, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    HeaderDecoder d;
    FrameHeader h;
    // The same decoder takes both headers, so ids that the second one lacks come from the first,
    // while its size falls to 0.
    if (!c.previous.empty()) d.decode(c.previous, h);
    EXPECT_EQ(d.decode(c.header, h), c.result) << c.name;
    EXPECT_EQ(h.size, c.expect.size) << c.name;
    EXPECT_EQ(h.appId, c.expect.appId) << c.name;
    EXPECT_EQ(h.actionId, c.expect.actionId) << c.name;
    EXPECT_EQ(h.reqId, c.expect.reqId) << c.name;
  }
}

TEST(Frame, InvalidAndOversizeStopTheReader) {
  for (const std::string& bad : {padded("0#0#db9#0"), padded("40000000#1#db9#0")}) {
    const std::string bytes = composeFrame(7, 501, 1, "") + bad + composeFrame(7, 3513, 0, "x");
    for (std::size_t cut = 0; cut <= bytes.size(); cut += 7) {
      std::vector<Message> got;
      const auto st = run(bytes, cut, got);
      // The leading frame is the one message, since run returns at the bad header and never feeds
      // the frame behind it.
      ASSERT_EQ(got.size(), 1u);
      ASSERT_FALSE(st.empty());
      EXPECT_NE(st.back(), FrameReader::Status::Message);
    }
  }
}

// An invalid header tells whether its own ids were read: the reader's owner may then read on
// (ids below 1) or close (nothing readable).
TEST(Frame, InvalidHeaderTellsWhetherItsIdsWereRead) {
  struct Case {
    const char* name;
    std::string header;
    // An id counts as read even when its value is refused: -5 was read, but a header with just a
    // size has no ids.
    bool idsRead;
  } cases[] = {
      {"application 0", padded("0#0#db9#0"), true},
      {"action 0", padded("0#1#0#0"), true},
      {"negative application", padded("0#-5#db9"), true},
      {"junk", std::string(200, 'q'), false},
      {"size only", padded("5"), false},
      {"overlong size", padded("1ffffffff#1#db9#0"), false},
  };
  for (const Case& c : cases) {
    HeaderDecoder d;
    FrameHeader h;
    EXPECT_EQ(d.decode(c.header, h), HeaderResult::Invalid) << c.name;
    EXPECT_EQ(d.idsRead(), c.idsRead) << c.name;
  }
}

// After an invalid header the reader is at the next header, at every split of the input.
TEST(Frame, ReaderGoesOnAfterAnInvalidHeader) {
  const std::string bytes = padded("0#0#db9#0") + composeFrame(7, 3513, 0, "x");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::vector<Message> got;
    const auto st = run(bytes, cut, got, true);
    // The refused header announces size 0, so the next header follows directly. Exactly one
    // Invalid and one Message show that the reader found that boundary.
    ASSERT_EQ(st, (std::vector<FrameReader::Status>{FrameReader::Status::Invalid, FrameReader::Status::Message}))
        << cut;
    ASSERT_EQ(got.size(), 1u) << cut;
    EXPECT_EQ(got[0].header.appId, 7);
    EXPECT_EQ(got[0].payload, "x");
  }
}
