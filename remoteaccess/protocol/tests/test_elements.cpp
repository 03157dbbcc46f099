// Byte stream, element encoding, the element table and the peer record.
#include <gtest/gtest.h>

#include "TestMessages.h"
#include "zrx/Wire.h"

using namespace zrxtest;

namespace {

// Pairs up hex digits: hi holds a pending high digit, or -1 when none is waiting. For "4731" the 4
// waits, the 7 completes 0x47, then 3 and 1 give 0x31.
std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Anything but a hex digit is skipped, which lets the byte strings below carry spaces between
    // their fields. A skipped character does not clear hi, so a pair may be split by spaces; a
    // last unpaired digit is dropped.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Header + body bytes of a plain message, checked against hand-written hex.
std::string message_hex(ZRX_Message& m) {
  // The 20 extra bytes are the message header that write_message puts before the body.
  std::vector<uint8_t> buf(m.body_size() + 20);
  ZRX_Archive_Msg ar;
  int n = ar.write_message(buf.data(), static_cast<uint32_t>(buf.size()), m);
  // A negative result becomes text such as "error -29", which can never equal a hex string, so a
  // failed write shows its code in the test output.
  return n < 0 ? "error " + std::to_string(n) : hex(buf.data(), n);
}

// Plain message part (header + body) to a decoded message via a plain frame.
int decode_part(const std::vector<uint8_t>& part, std::unique_ptr<ZRX_Message>& out) {
  // A frame starts with two big-endian length words. The first counts everything after itself, the
  // second counts the message part alone: a part of 30 bytes gives 34, then 30, in a frame of 38
  // bytes.
  std::vector<uint8_t> frame(8 + part.size());
  zrx_put_be32(frame.data(), static_cast<uint32_t>(4 + part.size()));
  zrx_put_be32(frame.data() + 4, static_cast<uint32_t>(part.size()));
  std::copy(part.begin(), part.end(), frame.begin() + 8);
  ZRX_Archive_Msg ar;
  // The part is not enciphered, so the policy has to be accept_all; otherwise the frame would be
  // turned away before the body is parsed.
  return ar.decode_frame(frame.data(), static_cast<uint32_t>(frame.size()), out, ZRX_Plain_Policy::accept_all);
}

}  // namespace

// Copies point at one buffer instead of duplicating it. Releasing one holder empties that holder
// alone, and the bytes stay readable through the other.
TEST(ByteStream, CopiesShareAndLastHolderFrees) {
  ZRX_ByteStream a(4, "abcd");
  ZRX_ByteStream b = a;
  EXPECT_EQ(a.data(), b.data());
  a.release();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 4), "abcd");
  // Memory from allocate comes zero-filled, and a request for no bytes succeeds with size 0. That
  // differs from the constructor below, which throws when given a null buffer.
  ZRX_ByteStream zero;
  EXPECT_EQ(zero.allocate(8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zero.data()), 8), std::string(8, '\0'));
  EXPECT_EQ(zero.allocate(0), 0);
  EXPECT_EQ(zero.size(), 0u);
  try {
    ZRX_ByteStream none(0, nullptr);
    // FAIL returns from the test function rather than throwing, so the catch block cannot swallow
    // it.
    FAIL() << "a stream without buffer must throw";
  } catch (const ZRX_Exception& e) {
    EXPECT_EQ(e.code(), -3);
    EXPECT_EQ(std::u16string(e.text()), u"not allocated bytestream memory");
  }
}

// One message of each family, written by hand from the element tables.
TEST(WireVectors, OneMessagePerFamily) {
  // The expected bytes read as header, then elements. The header holds magic, a 16-bit word, kind
  // (2 response, 3 notify), category, id, 32-bit total length and 32-bit element count. An element
  // is a 16-bit index counted from 1, a 16-bit type, a 32-bit value length and the value. Here the
  // total is 0x3d = 61: 20 for the header, 12 for each of the two numbers, 9 for "a" and 8 for the
  // empty string.
  ZRX_Message_TN_Bind_Res tn;
  tn.seq = 1;
  tn.text1 = u"a";
  EXPECT_EQ(message_hex(tn),
            "515a5652"
            "0001"
            "0002"
            "0073"
            "0001"
            "0000003d"
            "00000004"
            "0001"
            "0003"
            "00000004"
            "00000001"
            "0002"
            "0003"
            "00000004"
            "00000000"
            "0003"
            "0007"
            "00000001"
            "61"
            "0004"
            "0007"
            "00000000");

  // One string of two bytes: 20 + 8 + 2 = 30, the 0x1e in the total length field.
  ZRX_Message_PR_Terminate_Nty pr;
  pr.group_id = u"G1";
  EXPECT_EQ(message_hex(pr),
            "515a5652"
            "0001"
            "0003"
            "0078"
            "0041"
            "0000001e"
            "00000001"
            "0001"
            "0007"
            "00000002"
            "4731");

  // Type codes follow the width of the value: 2 marks a 16-bit number and 3 a 32-bit one. The
  // unset middle field still goes out as a zero element, so the indexes stay without gaps.
  ZRX_Message_KVR_PROXY_Presence_Nty kvr;
  kvr.presence_state = 1;
  kvr.reason = 7;
  EXPECT_EQ(message_hex(kvr),
            "515a5652"
            "0001"
            "0003"
            "0079"
            "0042"
            "00000034"
            "00000003"
            "0001"
            "0002"
            "00000002"
            "0001"
            "0002"
            "0002"
            "00000002"
            "0000"
            "0003"
            "0003"
            "00000004"
            "00000007");

  // Type 1 is a single byte. Numbers are big-endian, which 0x01020304 makes visible since a
  // swapped order would read 04030201.
  ZRX_Message_UPCheck_TurnCheck_Byte_Res up;
  up.upload_speed = 0x01020304;
  up.is_fw = 1;
  EXPECT_EQ(message_hex(up),
            "515a5652"
            "0001"
            "0002"
            "0081"
            "0004"
            "00000032"
            "00000003"
            "0001"
            "0003"
            "00000004"
            "01020304"
            "0002"
            "0001"
            "00000001"
            "01"
            "0003"
            "0001"
            "00000001"
            "00");

  ZRX_Message_P2P_Disconnect_Notify p2p;
  // An element's length counts encoded bytes, not characters: this one character gives length 2
  // and the value c3a9.
  p2p.text = u"\u00e9";  // two bytes of UTF-8
  EXPECT_EQ(message_hex(p2p),
            "515a5652"
            "0001"
            "0003"
            "0090"
            "0002"
            "0000001e"
            "00000001"
            "0001"
            "0007"
            "00000002"
            "c3a9");
}

// A nested record has no wrapper of its own on the wire. Its 23 elements simply continue the
// message's numbering, from index 4 to 0x1a, after the three elements that come first.
TEST(WireVectors, PeerRecordInsideAMessage) {
  ZRX_Message_KVR_PROXY_Get_Peer_Info_Res m;
  m.seq = 5;
  auto& r = m.peer;
  r.peer_id = u"p";
  r.group_id = u"g";
  // Neighbouring fields of equal type get different values, so two swapped elements would change
  // the expected bytes. Fields left unset appear as zeros or empty strings.
  r.mapped_port = 0x1234;
  r.local_ip = u"1.2";
  r.service_port = 80;
  r.nat_port = 0xFFFF;
  r.dev_type = 1;
  r.nat_type = 2;
  r.is_fw = 1;
  r.os_type = 4;
  r.reserved13 = 0x0102030405060708ull;
  r.upload_speed = 30720;
  // Doubles travel as type 6 with their eight IEEE 754 bytes, most significant first: 1.5 is
  // 3ff8000000000000.
  r.reserved16 = 1.5;
  r.network_type = 9;
  r.appid = u"A";
  r.version = u"0.2";
  // 231 is the size of a record whose strings are all empty: 23 element heads of 8 bytes make 184,
  // and the fixed-width values add 47. The other terms are the lengths of "p", "g", "1.2", "A" and
  // "0.2", giving 240. With the header and the 32 bytes of the first three elements, the message
  // comes to 292, the 0x124 below.
  EXPECT_EQ(r.body_size(), 231u + 1 + 1 + 3 + 1 + 3);
  EXPECT_EQ(message_hex(m),
            "515a5652"
            "0001"
            "0002"
            "0079"
            "0030"
            "00000124"
            "0000001a"
            "0001"
            "0003"
            "00000004"
            "00000005"
            "0002"
            "0003"
            "00000004"
            "00000000"
            "0003"
            "0007"
            "00000000"
            "0004"
            "0007"
            "00000001"
            "70"
            "0005"
            "0007"
            "00000001"
            "67"
            "0006"
            "0007"
            "00000000"
            "0007"
            "0002"
            "00000002"
            "1234"
            "0008"
            "0007"
            "00000003"
            "312e32"
            "0009"
            "0002"
            "00000002"
            "0050"
            "000a"
            "0007"
            "00000000"
            "000b"
            "0002"
            "00000002"
            "ffff"
            "000c"
            "0001"
            "00000001"
            "01"
            "000d"
            "0001"
            "00000001"
            "02"
            "000e"
            "0001"
            "00000001"
            "01"
            "000f"
            "0001"
            "00000001"
            "04"
            "0010"
            "0004"
            "00000008"
            "0102030405060708"
            "0011"
            "0004"
            "00000008"
            "0000000000000000"
            "0012"
            "0003"
            "00000004"
            "00007800"
            "0013"
            "0006"
            "00000008"
            "3ff8000000000000"
            "0014"
            "0007"
            "00000000"
            "0015"
            "0003"
            "00000004"
            "00000000"
            "0016"
            "0003"
            "00000004"
            "00000000"
            "0017"
            "0007"
            "00000000"
            "0018"
            "0001"
            "00000001"
            "09"
            "0019"
            "0007"
            "00000001"
            "41"
            "001a"
            "0007"
            "00000003"
            "302e32");
}

// The smallest frame is two length words and a bare header. The first word is 0x18 = 24, counting
// the second word and the 20-byte part; the second is 0x14 = 20.
TEST(WireVectors, EmptyMessageFrameIs28Bytes) {
  EmptyMsg m(ZRX_CAT_PR, 65, ZRX_KIND_NTY);
  auto frame = frame_of(m, false);
  EXPECT_EQ(hex(frame.data(), frame.size()),
            "00000018"
            "00000014"
            "515a5652"
            "0001"
            "0003"
            "0078"
            "0041"
            "00000014"
            "00000000");
}

TEST(Elements, EmptyStringIsALengthZeroElement) {
  ZRX_Crypto::configure(random_key());
  ZRX_Message_PR_Terminate_Nty m;
  EXPECT_EQ(message_hex(m),
            "515a5652"
            "0001"
            "0003"
            "0078"
            "0041"
            "0000001c"
            "00000001"
            "0001"
            "0007"
            "00000000");
  auto frame = frame_of(m, true);
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> got;
  // The result is the length of the deciphered message, 20 + 8 = 28, and not the size of the
  // enciphered frame that was passed in.
  ASSERT_EQ(ar.decode_frame(frame.data(), uint32_t(frame.size()), got), 28);
  EXPECT_TRUE(dynamic_cast<ZRX_Message_PR_Terminate_Nty&>(*got).group_id.empty());
}

// parse_body and the readers, fed malformed bodies of a one-string message.
TEST(Elements, MalformedBodies) {
  // Header of PR terminate (one string element expected); total and count patched per case.
  auto part = [](uint32_t count, const std::string& body_hex) {
    // The lambda builds a complete part from a body alone. The total at offset 12 is computed from
    // the real body, so the cases fail on their elements or their count and not on a wrong total.
    // The count at offset 16 is whatever the case asks for.
    auto body = from_hex(body_hex);
    std::vector<uint8_t> p = from_hex(
        "515a5652"
        "0001"
        "0003"
        "0078"
        "0041"
        "00000000"
        "00000000");
    zrx_put_be32(p.data() + 12, static_cast<uint32_t>(20 + body.size()));
    zrx_put_be32(p.data() + 16, count);
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  // A positive want is the decoded message length, a negative one the error code. The "good" case
  // gives 30: 20 for the header, 8 for the element head and 2 for "G1".
  struct Case {
    const char* what;
    uint32_t count;
    std::string body;
    int want;
  } cases[] = {
      {"good", 1, "0001 0007 00000002 4731", 30},
      {"u16 with length 4", 1, "0001 0002 00000004 00000000", -27},
      {"type 10", 1, "0001 000a 00000000", -27},
      {"type 0", 1, "0001 0000 00000000", -27},
      {"u8 of length 2", 1, "0001 0001 00000002 0000", -27},
      {"index 0", 1, "0000 0007 00000000", -27},
      {"index above count", 1, "0002 0007 00000000", -27},
      {"one byte after the elements", 1, "0001 0007 00000000 00", -27},
      {"value longer than the body", 1, "0001 0007 00000009 4731", -27},
      {"head cut short", 1, "0001 0007 0000", -27},
      {"fewer elements than counted", 2, "0001 0007 00000000", -27},
      {"wrong type read", 1, "0001 0003 00000004 00000000", -27},
      {"count 0, nothing to read", 0, "", -29},  // a part of 20 bytes is refused before parsing
      {"counted but empty body", 1, "", -29},
      {"no count, one element", 0, "0001 0007 00000000", -27},
      {"element count above 1024", 1025, "0001 0007 00000000", -26},
  };
  for (auto& c : cases) {
    std::unique_ptr<ZRX_Message> out;
    EXPECT_EQ(decode_part(part(c.count, c.body), out), c.want) << c.what;
    // The message pointer must be set exactly when decoding succeeds, so callers never receive a
    // half-read object.
    EXPECT_EQ(out != nullptr, c.want > 0) << c.what;
  }
}

// Elements are filed by their index and handed out in index order, whatever their order on the
// wire.
TEST(Elements, ParseBodyChecksTotalLengthAndIndexOrder) {
  // Elements 2, 1 land in the right entries.
  auto p = from_hex(
      "515a5652 0001 0003 0078 0011 00000000 00000002"
      "0002 0007 00000001 62"
      "0001 0007 00000001 61");
  zrx_put_be32(p.data() + 12, static_cast<uint32_t>(p.size()));
  ZRX_Archive_Msg ar;
  ASSERT_EQ(ar.read_header(p.data(), static_cast<uint32_t>(p.size())), 0);
  // One byte less than the header's total leaves is passed, 17 instead of 18. The parser compares
  // the two and refuses before it looks at the elements.
  EXPECT_EQ(parse_body(ar, p.data() + 20, static_cast<uint32_t>(p.size() - 21)), -29);
  // The header is read again so that the second parse starts from a freshly loaded header and not
  // from what the failed one left behind.
  ASSERT_EQ(ar.read_header(p.data(), static_cast<uint32_t>(p.size())), 0);
  ASSERT_EQ(parse_body(ar, p.data() + 20, static_cast<uint32_t>(p.size() - 20)), 0);
  // The getters advance one element per call. Index 1 comes first although it was sent last, and a
  // third call runs past the count of 2 and throws.
  std::string a, b;
  ar.get_string(a);
  ar.get_string(b);
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  try {
    ar.get_string(a);
    FAIL() << "read past the count";
  } catch (const ZRX_Exception& e) {
    EXPECT_EQ(e.code(), -27);
    EXPECT_EQ(std::u16string(e.text()), u"more no element");
  }
}

// Getters and putters on a fresh archive have no buffer to work on. Both throw code -2 rather than
// touch memory through a null pointer.
TEST(Elements, ReadsWithoutBufferAndWritesBeyondTheTotal) {
  ZRX_Archive_Msg ar;
  uint8_t v;
  try {
    ar.get_u8(v);
    FAIL();
  } catch (const ZRX_Exception& e) {
    EXPECT_EQ(e.code(), -2);
  }
  try {
    ar.put_u8(1);
    FAIL();
  } catch (const ZRX_Exception& e) {
    EXPECT_EQ(e.code(), -2);
  }
}

namespace {
// A message that announces one byte more or less than it writes.
template <int Delta>
class LyingSize : public ZRX_Fields<LyingSize<Delta>, ZRX_Message> {
 public:
  LyingSize() : ZRX_Fields<LyingSize<Delta>, ZRX_Message>(ZRX_CAT_PR, 65, ZRX_KIND_NTY) {}
  std::u16string text = u"abc";
  template <class V>
  void fields(V& v) {
    v.str(text);
  }
  uint32_t body_size() const override { return 11 + Delta; }
};
}  // namespace

TEST(Elements, BodySizeMismatchAndSmallBuffers) {
  // The buffer starts as zeros so that the check on its first byte means something: a written
  // header would have put 0x51 there.
  uint8_t buf[64] = {};
  ZRX_Archive_Msg ar;
  LyingSize<1> more;
  LyingSize<-1> less;
  // Announcing 12 and writing 11 leaves a gap, reported as -29. Announcing 10 and writing 11 runs
  // out of room, reported as -42.
  EXPECT_EQ(ar.write_message(buf, sizeof buf, more), -29);
  EXPECT_EQ(ar.write_message(buf, sizeof buf, less), -42);
  EXPECT_EQ(buf[0], 0) << "a failed write leaves the caller's buffer untouched";
  ZRX_Message_PR_Terminate_Nty ok;
  // Twenty bytes hold the header but not the 8-byte element after it, so the whole message is
  // refused. For write_header alone the same 20 bytes are just enough, and 19 are not.
  EXPECT_EQ(ar.write_message(buf, 20, ok), -42);
  EXPECT_EQ(ar.write_header(buf, 19, ok), -42);
  EXPECT_EQ(ar.write_header(buf, 20, ok), 12);
}

TEST(PeerRecord, TwentyOneElementRecordsAreTolerated) {
  ZRX_Crypto::configure(random_key());
  // A connect notify that ends after a 21-element record.
  auto shortened = truncated<ZRX_Message_P2P_Connect_Notify>(2 + 21);
  Filler f;
  shortened.m.fields(f);
  auto frame = frame_of(shortened, true);
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> got;
  ASSERT_GT(ar.decode_frame(frame.data(), uint32_t(frame.size()), got), 0);
  auto& n = dynamic_cast<ZRX_Message_P2P_Connect_Notify&>(*got);
  EXPECT_EQ(n.peer_id, shortened.m.peer_id);
  EXPECT_EQ(n.peer_info.network_type, shortened.m.peer_info.network_type);
  EXPECT_TRUE(n.peer_info.appid.empty());
  EXPECT_TRUE(n.peer_info.version.empty());
  // The message's own fields behind the record are missing too and must come back empty instead of
  // failing the decode.
  EXPECT_TRUE(n.appid.empty());
  EXPECT_TRUE(n.target_appid.empty());
}

// Here the short record is followed by more elements, so running out of input cannot mark its end.
// A reader that went on would take the login's version for the record's appid, as both are
// strings, and shift every later field.
TEST(PeerRecord, LoginV2With31ElementsStopsTheRecordAtElement21) {
  ZRX_Crypto::configure(random_key());
  LegacyLoginV2 legacy;
  Filler f;
  legacy.m.fields(f);
  // The filler ran on legacy.m alone, so rec.r takes its peer from there to make both hold the
  // same record.
  legacy.rec.r = legacy.m.peer;
  legacy.m.version = u"1.2.3.4";  // a string where the record's element 22 would be
  legacy.m.auth_type = 7;         // where its element 23 would be
  auto frame = frame_of(legacy, true);
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> got;
  ASSERT_GT(ar.decode_frame(frame.data(), uint32_t(frame.size()), got), 0);
  // Confirms that the legacy layout really went out with 31 elements; otherwise the checks below
  // could pass without exercising the short record.
  EXPECT_EQ(ar.element_count(), 31u);
  auto& m = dynamic_cast<ZRX_Message_PR_Login_V2_Req&>(*got);
  // The two elements after network_type must land in the login's version and auth_type and leave
  // the record's last two fields at their defaults.
  EXPECT_TRUE(m.peer.appid.empty());
  EXPECT_TRUE(m.peer.version.empty());
  EXPECT_EQ(m.peer.network_type, legacy.m.peer.network_type);
  EXPECT_EQ(m.version, u"1.2.3.4");
  EXPECT_EQ(m.auth_type, 7);
  EXPECT_EQ(m.token, legacy.m.token);
  EXPECT_EQ(m.token_secret, legacy.m.token_secret);
  EXPECT_EQ(m.email, legacy.m.email);
  EXPECT_EQ(m.appid, legacy.m.appid);
  EXPECT_EQ(m.guid, legacy.m.guid);
}

// A field left out of the copy constructor shows up as a difference between the two descriptions,
// provided the filler gave it something other than its default.
TEST(PeerRecord, CopyKeepsEveryElement) {
  ZRX_Source_Peer_Info_V2 a;
  Filler f;
  a.fields(f);
  ZRX_Source_Peer_Info_V2 b(a);
  EXPECT_EQ(describe(a), describe(b));
}

// Optional tails: the first missing element ends the read quietly.
TEST(OptionalTails, MissingTailsReadAsDefaults) {
  ZRX_Crypto::configure(random_key());
  // Returns the result code together with the message. The frame and the archive die when the
  // lambda ends, so the message has to stand on its own afterwards.
  auto decode = [](ZRX_Message& m) {
    auto frame = frame_of(m, true);
    ZRX_Archive_Msg ar;
    std::unique_ptr<ZRX_Message> got;
    int rc = ar.decode_frame(frame.data(), uint32_t(frame.size()), got);
    return std::make_pair(rc, std::move(got));
  };
  {
    // Three elements end the message right after result_text, so host and port are both absent and
    // read as empty and 0.
    auto m = truncated<ZRX_Message_PR_Add_Group_Res>(3);
    m.m.result_text = u"x";
    auto [rc, got] = decode(m);
    ASSERT_GT(rc, 0);
    auto& r = dynamic_cast<ZRX_Message_PR_Add_Group_Res&>(*got);
    EXPECT_TRUE(r.redirect_host.empty());
    EXPECT_EQ(r.redirect_port, 0);
  }
  {
    auto m = truncated<ZRX_Message_PR_Add_Group_Res>(4);
    m.m.redirect_host = u"other.example";
    // The port is set but falls behind the cut at four elements. Reading 0 instead of 99 shows
    // that the host alone may be present and that nothing fills in the port.
    m.m.redirect_port = 99;
    auto [rc, got] = decode(m);
    ASSERT_GT(rc, 0);
    auto& r = dynamic_cast<ZRX_Message_PR_Add_Group_Res&>(*got);
    EXPECT_EQ(r.redirect_host, u"other.example");
    EXPECT_EQ(r.redirect_port, 0);
  }
  {
    auto m = truncated<ZRX_Message_PR_TCP_Back_Connect_Nty>(7);
    // These three values sit behind the seventh element and never reach the wire. If one turned up
    // in the result, the truncation would not be working.
    m.m.group_id = m.m.appid = m.m.target_appid = u"dropped";
    m.m.initiator = 77;
    auto [rc, got] = decode(m);
    ASSERT_GT(rc, 0);
    auto& r = dynamic_cast<ZRX_Message_PR_TCP_Back_Connect_Nty&>(*got);
    EXPECT_EQ(r.initiator, 77u);
    EXPECT_TRUE(r.group_id.empty() && r.appid.empty() && r.target_appid.empty());
  }
  {
    // The local copy of the same layout reads all ten elements as mandatory.
    auto m = truncated<ZRX_Message_KVR_PROXY_BTCP_Nty>(7);
    auto [rc, got] = decode(m);
    // Seven elements are enough for the message above but not for this one, so the same cut is an
    // error here and yields no object.
    EXPECT_EQ(rc, -27);
    EXPECT_EQ(got, nullptr);
  }
  {
    auto m = truncated<ZRX_Message_KVR_PROXY_Info_Connection_Nty>(11);
    // The value needs more than 32 bits, so the last element kept also proves that the full 64-bit
    // width arrives.
    m.m.bytes = 123456789012ull;
    auto [rc, got] = decode(m);
    ASSERT_GT(rc, 0);
    auto& r = dynamic_cast<ZRX_Message_KVR_PROXY_Info_Connection_Nty&>(*got);
    EXPECT_EQ(r.bytes, 123456789012ull);
    EXPECT_TRUE(r.group_id.empty());
  }
  {
    auto m = truncated<ZRX_Message_KVR_PROXY_UDP_Res>(10);
    m.m.initiator = 5;
    auto [rc, got] = decode(m);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(dynamic_cast<ZRX_Message_KVR_PROXY_UDP_Res&>(*got).initiator, 5u);
  }
  {
    // Ten elements are the least this message accepts. The next block sends nine and fails, which
    // puts the border between mandatory and optional at the tenth.
    auto m = truncated<ZRX_Message_KVR_PROXY_TURN_Nty>(10);
    auto [rc, got] = decode(m);
    EXPECT_GT(rc, 0);
  }
  {
    // A mandatory element missing fails the message.
    auto m = truncated<ZRX_Message_KVR_PROXY_TURN_Nty>(9);
    auto [rc, got] = decode(m);
    EXPECT_EQ(rc, -27);
  }
}

namespace {
// A list response written by hand: its count, then two full records.
struct ListWithTwoRecords : ZRX_Fields<ListWithTwoRecords, ZRX_Message> {
  // Category, id and kind are what the header carries, so the decoder takes the frame for a real
  // list response.
  ListWithTwoRecords() : ZRX_Fields(ZRX_CAT_PR, 49, ZRX_KIND_RES) {}
  // Here count is a plain field with no tie to the records a and b, which lets the test announce
  // more records than it sends.
  uint32_t seq = 0, result = 0, count = 0;
  std::u16string text;
  ZRX_Source_Peer_Info_V2 a, b;
  template <class V>
  void fields(V& v) {
    v.u32(seq);
    v.u32(result);
    v.str(text);
    v.u32(count);
    v.rec(a);
    v.rec(b);
  }
};
}  // namespace

TEST(Lists, CountsAndMissingRecords) {
  ZRX_Crypto::configure(random_key());
  ZRX_Message_PR_Get_Group_Peers_Res_V2 empty;
  empty.result_text = u"ok";
  // An empty list still sends its count. Three 32-bit numbers take 12 bytes each and an empty
  // string 8, which makes 44; "ok" adds 2.
  EXPECT_EQ(empty.body_size(), 44u + 2);
  ZRX_Message_PR_Get_Group_Peers_Res_V2 two;
  two.peers.resize(2);
  // Only the second record gets a name, so a reader that returned the first one twice or swapped
  // them would be noticed.
  two.peers[1].peer_id = u"second";
  auto frame = frame_of(two, true);
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> got;
  ASSERT_GT(ar.decode_frame(frame.data(), uint32_t(frame.size()), got), 0);
  // This reference points into the object got owns, so it must not be used once the decode in the
  // loop below replaces got.
  auto& back = dynamic_cast<ZRX_Message_PR_Get_Group_Peers_Res_V2&>(*got);
  ASSERT_EQ(back.peer_count(), 2u);
  EXPECT_EQ(back.peers[1].peer_id, u"second");

  // A count above the records present is a missing element, whatever its size.
  for (uint32_t count : {3u, 0xFFFFFFFFu}) {
    ListWithTwoRecords fake;
    fake.count = count;
    auto f2 = frame_of(fake, true);
    EXPECT_EQ(ar.decode_frame(f2.data(), uint32_t(f2.size()), got), -27) << count;
    // On the first pass got still held the message decoded above, so a null here shows that a
    // failed decode also clears the caller's pointer.
    EXPECT_EQ(got, nullptr);
  }
}

TEST(Text, NulNonAsciiAndSurrogatesSurvive) {
  // The explicit length 3 keeps the text going past its NUL character. The last character lies
  // outside the 16-bit range and occupies two char16_t units, a surrogate pair.
  std::u16string text = std::u16string(u"a\0b", 3) + u"\u00e9\u4e2d\U0001F600";
  std::string wire = zrx_to_ansi(text);
  EXPECT_EQ(wire.size(), zrx_ansi_length(text));
  // Three ASCII bytes including the NUL, then two, three and four bytes of UTF-8: 12 in all. The
  // pair must be joined into one four-byte sequence and not encoded as two halves.
  EXPECT_EQ(wire.size(), 3u + 2 + 3 + 4);
  EXPECT_EQ(zrx_from_ansi(wire), text);
  // Unpaired surrogates go out as '?'; malformed UTF-8 comes in as U+FFFD.
  EXPECT_EQ(zrx_to_ansi(std::u16string(1, char16_t(0xD800))), "?");
  // The literal is split because an "a" directly after \xff would be read as another hex digit.
  // The length 4 covers ff, 61, e4 and b8. The last two begin a three-byte sequence that is cut
  // short, and together they give one U+FFFD, not two.
  EXPECT_EQ(zrx_from_ansi(std::string("\xff"
                                      "a\xe4\xb8",
                                      4)),
            u"\uFFFDa\uFFFD");
}
