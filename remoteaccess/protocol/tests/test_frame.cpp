// Frames: sizes, deciphering, every decode_frame failure, and the timed, resumable receive.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "TestMessages.h"
#include "zrx/Wire.h"

using namespace zrxtest;

namespace {

class FrameTest : public ::testing::Test {
 protected:
  // The key is process-wide state. Setting a new one before each test keeps a key that was cleared
  // or replaced in one test from reaching the next.
  void SetUp() override { ZRX_Crypto::configure(random_key()); }
};

// Offset 0 gives the frame length word and offset 4 the length of the message part.
uint32_t be32(const std::vector<uint8_t>& f, size_t at) { return zrx_get_be32(f.data() + at); }

// Each call uses a new archive, so no state passes between cases. Plain frames are refused unless
// the caller names another policy.
int decode(const std::vector<uint8_t>& f, std::unique_ptr<ZRX_Message>& out,
           ZRX_Plain_Policy policy = ZRX_Plain_Policy::refuse) {
  ZRX_Archive_Msg ar;
  return ar.decode_frame(f.empty() ? nullptr : f.data(), static_cast<uint32_t>(f.size()), out, policy);
}

// Enciphers a hand-made message part into a frame.
std::vector<uint8_t> cipher_frame(const std::vector<uint8_t>& part) {
  // The buffer is sized by cipher_size, while the length words are written from n, the size
  // encrypt reports. The frame is valid only when the two agree; otherwise its words would
  // contradict its real length.
  std::vector<uint8_t> f(8 + ZRX_Crypto::cipher_size(static_cast<uint32_t>(part.size())));
  uint32_t n = 0;
  // EXPECT is used because ASSERT contains a bare return, which does not compile in a function
  // that returns a value.
  EXPECT_EQ(ZRX_Crypto::encrypt(f.data() + 8, n, part.data(), static_cast<uint32_t>(part.size())), 0);
  zrx_put_be32(f.data(), 4 + n);
  zrx_put_be32(f.data() + 4, n);
  return f;
}

std::vector<uint8_t> message_part(ZRX_Message& m) {
  std::vector<uint8_t> p(m.body_size() + 20);
  ZRX_Archive_Msg ar;
  // On success write_message returns the bytes written, header included, which must equal the size
  // computed beforehand.
  EXPECT_EQ(ar.write_message(p.data(), static_cast<uint32_t>(p.size()), m), int(p.size()));
  return p;
}

}  // namespace

TEST_F(FrameTest, EncipheredPartLengths) {
  struct Case {
    // With the 20-byte header the parts are 28, 32 and 44 bytes long. The first two both encipher
    // to 64 and the third to 80, so ciphertext grows in steps and not byte by byte.
    uint32_t body, part1;
  } cases[] = {{8, 64}, {12, 64}, {24, 80}};
  for (auto c : cases) {
    ZRX_Message_UPCheck_Req m;  // body 8 + the string's length
    // The element head takes 8 bytes of the body, so the texts are 0, 4 and 16 characters long.
    m.peer_id = std::u16string(c.body - 8, u'x');
    ASSERT_EQ(m.body_size(), c.body);
    auto f = frame_of(m, true);
    EXPECT_EQ(be32(f, 4), c.part1) << c.body;
    EXPECT_EQ(be32(f, 0), 4 + c.part1);
    EXPECT_EQ(f.size(), 8 + c.part1);
  }
}

// Enciphering is deterministic: equal messages under one key give equal bytes. The second half
// checks that the enciphered and the plain route lead to the same object.
TEST_F(FrameTest, SameMessageGivesIdenticalCiphertextAndEqualObjects) {
  ZRX_Message_KVR_PROXY_Login_Req m;
  Filler fill;
  m.fields(fill);
  auto a = frame_of(m, true), b = frame_of(m, true), plain = frame_of(m, false);
  EXPECT_EQ(a, b);
  std::unique_ptr<ZRX_Message> x, y;
  ASSERT_GT(decode(a, x), 0);
  ASSERT_GT(decode(plain, y, ZRX_Plain_Policy::accept_all), 0);
  EXPECT_EQ(describe(dynamic_cast<ZRX_Message_KVR_PROXY_Login_Req&>(*x)),
            describe(dynamic_cast<ZRX_Message_KVR_PROXY_Login_Req&>(*y)));
}

TEST_F(FrameTest, DecodeFailures) {
  ZRX_Message_PR_Terminate_Nty m;
  m.group_id = u"G1";
  // This plain frame has 38 bytes: the words 34 and 30, then the 30-byte part. The cases below
  // damage one value of it at a time, so a failure can be traced to that value.
  const auto good = frame_of(m, false);
  const auto part = message_part(m);
  // Changes a length word of the finished frame, at offset 0 or 4, and leaves the message part
  // intact.
  auto patched = [&](size_t at, uint32_t v) {
    auto f = good;
    zrx_put_be32(f.data() + at, v);
    return f;
  };
  // Wraps a damaged part in length words that are correct for it, so the frame checks pass and the
  // error inside the part is what gets reported.
  auto with_part = [&](std::vector<uint8_t> p, bool encipher) {
    if (encipher) return cipher_frame(p);
    std::vector<uint8_t> f(8);
    zrx_put_be32(f.data(), static_cast<uint32_t>(4 + p.size()));
    zrx_put_be32(f.data() + 4, static_cast<uint32_t>(p.size()));
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  // Offsets count from the start of the part: category at 8, id at 10, total length at 12, element
  // count at 16.
  auto part_patched16 = [&](size_t at, uint16_t v) {
    auto p = part;
    zrx_put_be16(p.data() + at, v);
    return p;
  };
  auto part_patched32 = [&](size_t at, uint32_t v) {
    auto p = part;
    zrx_put_be32(p.data() + at, v);
    return p;
  };
  auto bad_magic = part;
  // Replaces the Q that starts the magic, so the part no longer looks like a message at all.
  bad_magic[0] = 'X';
  auto tampered = frame_of(m, true);
  // One flipped bit in the last byte has to be enough for deciphering to fail.
  tampered.back() ^= 1;

  // Several pairs differ in one respect only. A total of 31 exceeds the 30-byte part, and 16 is
  // less than a header. A wrong magic gives -26 when it appears after deciphering, but -1 when the
  // same bytes arrive unenciphered, since they then count as ciphertext that cannot be read. A
  // well-formed plain frame on an enciphered link is recognised as such and gives -26.
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    ZRX_Plain_Policy policy;
    int want;
  } cases[] = {
      {"good plain, inspected", good, ZRX_Plain_Policy::accept_all, 30},
      {"no bytes", {}, ZRX_Plain_Policy::accept_all, -2},
      {"shorter than the length words", {0, 0, 0}, ZRX_Plain_Policy::accept_all, -29},
      {"frame length off by one", patched(0, be32(good, 0) + 1), ZRX_Plain_Policy::accept_all, -29},
      {"part-1 length 20", patched(4, 20), ZRX_Plain_Policy::accept_all, -29},
      {"part-1 length beyond the frame", patched(4, be32(good, 4) + 1), ZRX_Plain_Policy::accept_all, -29},
      {"part-1 length 0", patched(4, 0), ZRX_Plain_Policy::accept_all, -29},
      {"total length beyond its part", with_part(part_patched32(12, 31), false), ZRX_Plain_Policy::accept_all, -29},
      {"total length below the header", with_part(part_patched32(12, 16), false), ZRX_Plain_Policy::accept_all, -29},
      {"element count above 1024", with_part(part_patched32(16, 1025), true), ZRX_Plain_Policy::refuse, -26},
      {"category 200", with_part(part_patched16(8, 200), true), ZRX_Plain_Policy::refuse, -28},
      {"category 114", with_part(part_patched16(8, 114), true), ZRX_Plain_Policy::refuse, -28},
      {"unknown id", with_part(part_patched16(10, 66), true), ZRX_Plain_Policy::refuse, -28},
      {"wrong magic after deciphering", with_part(bad_magic, true), ZRX_Plain_Policy::refuse, -26},
      {"plain on an enciphered link", good, ZRX_Plain_Policy::refuse, -26},
      {"plain notify on a peer connection", good, ZRX_Plain_Policy::peer_data, -26},
      {"tampered ciphertext", tampered, ZRX_Plain_Policy::refuse, -1},
      {"garbage that is not plain", with_part(bad_magic, false), ZRX_Plain_Policy::refuse, -1},
  };
  for (auto& c : cases) {
    std::unique_ptr<ZRX_Message> out;
    EXPECT_EQ(decode(c.frame, out, c.policy), c.want) << c.what;
    EXPECT_EQ(out != nullptr, c.want > 0) << c.what;
  }
}

TEST_F(FrameTest, WrongKeyAndNoKeyFail) {
  ZRX_Message_PR_Terminate_Nty m;
  auto f = frame_of(m, true);
  // The frame was made under the previous key. Replacing the key must make it unreadable, not
  // yield a message with wrong content.
  ZRX_Crypto::configure(random_key());
  std::unique_ptr<ZRX_Message> out;
  EXPECT_EQ(decode(f, out), -1);
  ZRX_Crypto::clear();
  // Clearing the key is not enough on its own if the environment names a key file, so the variable
  // is removed as well.
  unsetenv(ZRX_Crypto::KEY_FILE_ENV);
  EXPECT_EQ(decode(f, out), -1);
  ZRX_ByteStream s;
  ZRX_Archive_Msg ar;
  // Without a key an enciphered write fails too; it does not fall back to a plain frame.
  EXPECT_EQ(ar.write_frame(m, true, s), -1);
}

// The last argument of write_to_connection selects enciphering: 0 sends plain, 1 enciphered. On a
// peer connection the data message may arrive plain, while other messages must be enciphered.
TEST_F(FrameTest, PlainPeerDataIsAcceptedOnlyOnPeerConnections) {
  ZRX_Message_P2P_Mux_Data_Req data;
  data.data = ZRX_ByteStream(3, "abc");
  ZRX_Message_P2P_Connect_Notify hello;
  SocketPair sp;
  FdChannel a(sp.fd[0]), b(sp.fd[1]);
  ZRX_Archive_Msg writer, reader;
  std::unique_ptr<ZRX_Message> out;

  ASSERT_GT(writer.write_to_connection(data, &a, 1000, 0), 0);
  EXPECT_GT(reader.recv_frame_from_connection(&b, out, 1000), 0);
  ASSERT_NE(dynamic_cast<ZRX_Message_P2P_Mux_Data_Req*>(out.get()), nullptr);

  ASSERT_GT(writer.write_to_connection(hello, &a, 1000, 0), 0);
  EXPECT_EQ(reader.recv_frame_from_connection(&b, out, 1000), -26);

  ASSERT_GT(writer.write_to_connection(hello, &a, 1000, 1), 0);
  // Success here also shows that the refused plain frame was consumed whole, leaving the reader at
  // the start of this one.
  EXPECT_GT(reader.recv_frame_from_connection(&b, out, 1000), 0);
  EXPECT_NE(dynamic_cast<ZRX_Message_P2P_Connect_Notify*>(out.get()), nullptr);

  ASSERT_GT(writer.write_to_connection(data, &a, 1000, 0), 0);
  // recv_frame is stricter than recv_frame_from_connection: it refuses the very data message that
  // the latter accepted at the start.
  EXPECT_EQ(reader.recv_frame(&b, out, 1000), -26) << "sockets take enciphered frames only";
}

TEST_F(FrameTest, FramesThroughASocketPair) {
  SocketPair sp;
  FdChannel a(sp.fd[0]), b(sp.fd[1]);
  ZRX_Archive_Msg writer, reader;
  // The same two archives serve three rounds, so anything left over from one message would disturb
  // the next.
  for (int i = 0; i < 3; ++i) {
    ZRX_Message_KVR_PROXY_Status_Nty m;
    Filler fill;
    m.fields(fill);
    int sent = writer.write_to_socket(m, &a, 1000);
    ASSERT_GT(sent, 0);
    std::unique_ptr<ZRX_Message> out;
    // The receiver reports the plain message length, header and body, and not the number of bytes
    // that crossed the socket.
    ASSERT_EQ(reader.recv_frame(&b, out, 1000), int(m.body_size() + 20));
    EXPECT_EQ(describe(dynamic_cast<ZRX_Message_KVR_PROXY_Status_Nty&>(*out)), describe(m));
  }
  EXPECT_EQ(writer.write_to_socket(*std::make_unique<ZRX_Message_PR_Res>(), nullptr, 10), -1);
}

TEST_F(FrameTest, InterruptedReceiveResumes) {
  SocketPair sp;
  FdChannel b(sp.fd[1]);
  ZRX_Message_KVR_PROXY_Version_Res m;
  m.version = u"0.2.2.2";
  auto f = frame_of(m, true);
  ZRX_Archive_Msg reader;
  std::unique_ptr<ZRX_Message> out;
  // Four bytes complete the first length word and nothing else. The wait of 50 ms then runs out,
  // and the reader must keep those bytes for the next call.
  ASSERT_EQ(::send(sp.fd[0], f.data(), 4, 0), 4);
  EXPECT_EQ(reader.recv_frame(&b, out, 50), -4);
  EXPECT_TRUE(reader.receive_in_progress());
  // The reader now holds 14 bytes: both length words and 6 bytes of the message part.
  ASSERT_EQ(::send(sp.fd[0], f.data() + 4, 10, 0), 10);
  EXPECT_EQ(reader.recv_frame(&b, out, 50), -4);
  ASSERT_EQ(::send(sp.fd[0], f.data() + 14, f.size() - 14, 0), ssize_t(f.size() - 14));
  ASSERT_GT(reader.recv_frame(&b, out, 1000), 0);
  // The text is intact only if the three pieces were joined without loss or repetition. Afterwards
  // the reader no longer reports a frame in progress.
  EXPECT_EQ(dynamic_cast<ZRX_Message_KVR_PROXY_Version_Res&>(*out).version, u"0.2.2.2");
  EXPECT_FALSE(reader.receive_in_progress());
}

TEST_F(FrameTest, ResumesAtEverySplitPoint) {
  SocketPair sp;
  FdChannel b(sp.fd[1]);
  ZRX_Message_P2P_Connect_Notify m;
  Filler fill;
  m.fields(fill);
  auto f = frame_of(m, true);
  ZRX_Archive_Msg reader;
  std::unique_ptr<ZRX_Message> out;
  // Sends all bytes but the last, one per call, so a time-out falls after each of them, inside the
  // length words as well as inside the ciphertext. The final byte follows separately because it
  // completes the frame.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    ASSERT_EQ(::send(sp.fd[0], f.data() + i, 1, 0), 1);
    ASSERT_EQ(reader.recv_frame(&b, out, 1), -4) << i;
  }
  ASSERT_EQ(::send(sp.fd[0], f.data() + f.size() - 1, 1, 0), 1);
  ASSERT_GT(reader.recv_frame(&b, out, 1000), 0);
  EXPECT_EQ(describe(dynamic_cast<ZRX_Message_P2P_Connect_Notify&>(*out)), describe(m));
}

TEST_F(FrameTest, BadLengthWordsAndEarlyClose) {
  // 20 leaves only 16 bytes for a part whose header alone needs 20, and 16777216 is one above
  // 0x00FFFFFF. Just the first word is sent, so -29 instead of the time-out code shows that it is
  // judged before any more is awaited.
  for (uint32_t bad : {20u, 16777216u, 0u}) {
    SocketPair sp;
    FdChannel b(sp.fd[1]);
    uint8_t w[4];
    zrx_put_be32(w, bad);
    ASSERT_EQ(::send(sp.fd[0], w, 4, 0), 4);
    ZRX_Archive_Msg reader;
    std::unique_ptr<ZRX_Message> out;
    EXPECT_EQ(reader.recv_frame(&b, out, 1000), -29) << bad;
  }
  SocketPair sp;
  FdChannel b(sp.fd[1]);
  ZRX_Message_PR_Terminate_Nty m;
  auto f = frame_of(m, true);
  // Half a frame followed by the end of the stream gives -12. That is distinct from -4, after
  // which the caller may simply try again.
  ASSERT_EQ(::send(sp.fd[0], f.data(), f.size() / 2, 0), ssize_t(f.size() / 2));
  ::shutdown(sp.fd[0], SHUT_WR);
  ZRX_Archive_Msg reader;
  std::unique_ptr<ZRX_Message> out;
  EXPECT_EQ(reader.recv_frame(&b, out, 1000), -12);
}

TEST_F(FrameTest, LongestTextThatFitsAFrame) {
  // Plain: frame length = 4 + 20 + 8 + n.
  const uint32_t n_plain = ZRX_FRAME_MAX - 32;
  for (bool enc : {false, true}) {
    // For the enciphered case n is lowered one at a time until the ciphertext fits, so it ends as
    // the largest length that does. The 28 is the header plus the element head.
    uint32_t n = n_plain;
    while (enc && 4 + ZRX_Crypto::cipher_size(28 + n) > ZRX_FRAME_MAX) --n;
    ZRX_Message_PR_Terminate_Nty m;
    // The string has to encode to exactly n bytes. For n = 7 that is three two-byte characters and
    // one x.
    m.group_id.assign(n, u'\u00e9');  // two bytes each: halve, then top up with ASCII
    m.group_id.resize(n / 2);
    m.group_id.append(n - 2 * (n / 2), u'x');
    ASSERT_EQ(m.body_size(), 8 + n);
    auto f = frame_of(m, enc);
    ASSERT_FALSE(f.empty()) << enc;
    std::unique_ptr<ZRX_Message> out;
    ASSERT_GT(decode(f, out, ZRX_Plain_Policy::accept_all), 0);
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print two enormous
    // strings.
    EXPECT_TRUE(dynamic_cast<ZRX_Message_PR_Terminate_Nty&>(*out).group_id == m.group_id);
    // n was the largest length that fits, so adding to it must be refused at writing time with
    // -29.
    m.group_id.append(enc ? 16 : 1, u'x');
    ZRX_ByteStream s;
    ZRX_Archive_Msg ar;
    EXPECT_EQ(ar.write_frame(m, enc, s), -29) << enc;
  }
}

TEST_F(FrameTest, SendAllAndRecvExact) {
  SocketPair sp;
  FdChannel a(sp.fd[0]), b(sp.fd[1]);
  std::vector<uint8_t> bytes(100000, 7), got(100000);
  // Sending runs in its own thread because the socket may not buffer 100000 bytes; in a single
  // thread the send could wait for a reader that never gets its turn.
  std::thread t([&] { EXPECT_EQ(ZRX_Archive_Msg::send_all(bytes.data(), uint32_t(bytes.size()), a, 0), 100000); });
  uint32_t received = 0;
  EXPECT_GT(ZRX_Archive_Msg::recv_exact(got.data(), uint32_t(got.size()), b, 0, received), 0);
  t.join();
  EXPECT_EQ(received, 100000u);
  EXPECT_EQ(got, bytes);
  // The counter still holds 100000 from the transfer above and has to start again at 0.
  received = 0;
  // A request for no bytes is an error, -1, while a request that nothing arrives for ends in the
  // time-out code.
  EXPECT_EQ(ZRX_Archive_Msg::recv_exact(got.data(), 0, b, 0, received), -1);
  EXPECT_EQ(ZRX_Archive_Msg::recv_exact(got.data(), 4, b, 30, received), -4);
}

namespace {
// A link that delivers the bytes it was given, then has nothing more (a time-out).
class ScriptedChannel : public ZRX_Channel {
 public:
  explicit ScriptedChannel(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int send(const void*, int count, int) override { return count; }
  int recv(void* buffer, int size, int) override {
    if (at_ >= bytes_.size()) return -4;
    const size_t n = std::min(bytes_.size() - at_, size_t(size));
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }

 private:
  std::vector<uint8_t> bytes_;
  // Position of the next byte to deliver. It never passes the end, since recv takes at most what
  // is left.
  size_t at_ = 0;
};

// Hands the frame to the reader in pieces, one channel each (a time-out between them), until
// the reader reports something other than the time-out.
int recv_in_pieces(ZRX_Archive_Msg& reader, const std::vector<uint8_t>& f, size_t piece,
                   std::unique_ptr<ZRX_Message>& out) {
  // Starting from the time-out code lets the loop begin. It stops early on success or on any other
  // error, and returns -4 if the pieces run out before the frame is complete.
  int rc = -4;
  for (size_t at = 0; at < f.size() && rc == -4; at += piece) {
    // The end is clamped because the last piece may be shorter: 100 bytes in pieces of 7 make 14
    // full ones and one of 2.
    ScriptedChannel link(std::vector<uint8_t>(f.begin() + long(at), f.begin() + long(std::min(f.size(), at + piece))));
    rc = reader.recv_frame(&link, out, 1000);
  }
  return rc;
}

}  // namespace

// A length word announcing the largest frame commits no memory of that size: what a receiver
// holds follows the bytes that arrived (100 links once held 16 MiB each, zero-filled).
TEST_F(FrameTest, LengthWordAloneCommitsLittleMemory) {
  // Large blocks come from mmap and are counted apart from the heap's own.
  auto in_use = [] {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
  };
  // Measured before the vectors exist, so the figure below also contains the readers and links
  // themselves.
  const size_t before = in_use();
  std::vector<std::unique_ptr<ZRX_Archive_Msg>> readers;
  std::vector<std::unique_ptr<ScriptedChannel>> links;
  for (int i = 0; i < 100; ++i) {
    // The first word is 0x00FFFFFF, one below the length refused as too large. Two more bytes
    // begin the second word, then the link falls silent in the middle of it.
    links.push_back(std::make_unique<ScriptedChannel>(std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 'Q', 'Z'}));
    readers.push_back(std::make_unique<ZRX_Archive_Msg>());
    std::unique_ptr<ZRX_Message> out;
    ASSERT_EQ(readers.back()->recv_frame(links.back().get(), out, 1000), -4);
    ASSERT_TRUE(readers.back()->receive_in_progress());
  }
  // The readers are still alive here and hold whatever they reserved; measured after their
  // destruction, the figure would prove nothing.
  const size_t held = in_use() - before;
  RecordProperty("bytes_per_link", std::to_string(held / 100));
  EXPECT_LT(held / 100, size_t(64 * 1024)) << held << " bytes for 100 links";
}

// The same frame arriving in pieces of every size across the buffer's growth steps decodes
// like one that arrived whole.
TEST_F(FrameTest, FrameLargerThanTheFirstStepArrivesInPieces) {
  ZRX_Message_KVR_PROXY_Version_Res m;
  m.version = std::u16string(20000, u'v');
  auto f = frame_of(m, true);
  // Guards the premise of the test: a frame that fitted in the first few blocks of 4096 bytes
  // would not make the buffer grow repeatedly.
  ASSERT_GT(f.size(), 3u * 4096);
  // 4096 ends exactly on multiples of that block size, 5000 reaches across them, and 1 and 7 come
  // in many small reads.
  for (size_t piece : {1u, 7u, 4096u, 5000u}) {
    ZRX_Archive_Msg reader;
    std::unique_ptr<ZRX_Message> out;
    const int rc = recv_in_pieces(reader, f, piece, out);
    ASSERT_GT(rc, 0) << piece;
    EXPECT_EQ(dynamic_cast<ZRX_Message_KVR_PROXY_Version_Res&>(*out).version, m.version) << piece;
  }
}

// One reader keeps its buffer between frames: frames larger and smaller than the one before,
// and larger than what is kept, each in pieces, decode like frames read by a fresh reader.
TEST_F(FrameTest, OneReaderTakesFramesOfEverySizeInTurn) {
  // Declared outside both loops on purpose, so that buffer and receive state carry over from one
  // frame to the next.
  ZRX_Archive_Msg reader;
  // The order matters: a large frame, a tiny one after it, growth again, then 70000 as the
  // largest, followed by another tiny one.
  for (size_t chars : {20000u, 3u, 15000u, 20000u, 70000u, 5u, 20000u}) {
    for (size_t piece : {4096u, 7u}) {
      ZRX_Message_KVR_PROXY_Version_Res m;
      // The letter depends on the length, so bytes left over from an earlier frame would show:
      // 20000 % 26 = 6 gives g, 3 gives d and 70000 % 26 = 8 gives i.
      m.version = std::u16string(chars, static_cast<char16_t>(u'a' + chars % 26));
      auto f = frame_of(m, true);
      std::unique_ptr<ZRX_Message> out;
      const int rc = recv_in_pieces(reader, f, piece, out);
      ASSERT_GT(rc, 0) << chars << " " << piece;
      EXPECT_EQ(dynamic_cast<ZRX_Message_KVR_PROXY_Version_Res&>(*out).version, m.version) << chars << " " << piece;
    }
  }
}
