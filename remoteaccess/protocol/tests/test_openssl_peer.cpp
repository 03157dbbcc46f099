// Our ciphertext against the openssl command-line tool, both ways.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "TestSupport.h"

using namespace zrxtest;

namespace {

// A scratch directory for one test. The destructor removes it, also when a failed ASSERT leaves
// the test early.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
    char buf[] = "/tmp/zrx_peer_XXXXXX";
    path = mkdtemp(buf);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string file(const char* name) const { return path + "/" + name; }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// tool opens the file.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Passes key and IV as hex, so no password or salt is involved. The result is the shell's status,
// 0 on success.
int openssl(bool decipher, const ZRX_Key_Settings& k, const std::string& in, const std::string& out) {
  std::string cmd = std::string("openssl enc ") + (decipher ? "-d " : "") + "-aes-128-cbc -K " + hex(k.key, 16) +
                    " -iv " + hex(k.iv, 16) + " -in " + in + " -out " + out + " 2>/dev/null";
  return std::system(cmd.c_str());
}

// Builds what lies under the cipher: the data followed by its 20-byte SHA-1.
std::vector<uint8_t> with_digest(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> v = plain;
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(plain.data(), plain.size(), md);
  v.insert(v.end(), md, md + SHA_DIGEST_LENGTH);
  return v;
}

}  // namespace

// The sizes sit around a block boundary: with the digest, 11 bytes make 31 and pad to 32, while 12
// make exactly 32 and gain a whole block of padding, giving 48.
TEST(OpensslPeer, OurCiphertextDeciphersWithOpenssl) {
  TempDir dir;
  ZRX_Key_Settings k = random_key();
  ZRX_Crypto::configure(k);
  for (uint32_t n : {1u, 11u, 12u, 300u}) {
    std::vector<uint8_t> plain(n);
    for (auto& b : plain) b = static_cast<uint8_t>(rng()());
    std::vector<uint8_t> cipher(ZRX_Crypto::cipher_size(n));
    uint32_t len = 0;
    ASSERT_EQ(ZRX_Crypto::encrypt(cipher.data(), len, plain.data(), n), 0);
    cipher.resize(len);
    write_file(dir.file("c.bin"), cipher);
    ASSERT_EQ(openssl(true, k, dir.file("c.bin"), dir.file("p.bin")), 0) << n;
    EXPECT_EQ(read_file(dir.file("p.bin")), with_digest(plain)) << n;
  }
}

TEST(OpensslPeer, OpensslCiphertextDeciphersWithUs) {
  TempDir dir;
  ZRX_Key_Settings k = random_key();
  ZRX_Crypto::configure(k);
  for (uint32_t n : {1u, 12u, 1000u}) {
    std::vector<uint8_t> plain(n);
    for (auto& b : plain) b = static_cast<uint8_t>(rng()());
    write_file(dir.file("p.bin"), with_digest(plain));
    ASSERT_EQ(openssl(false, k, dir.file("p.bin"), dir.file("c.bin")), 0);
    auto cipher = read_file(dir.file("c.bin"));
    EXPECT_EQ(cipher.size(), ZRX_Crypto::cipher_size(n));
    // Sized like the ciphertext because digest and padding are deciphered too; out then gives the
    // length of the data alone.
    std::vector<uint8_t> back(cipher.size());
    uint32_t out = 0;
    ASSERT_EQ(ZRX_Crypto::decrypt(out, cipher.data(), back.data(), uint32_t(cipher.size())), 0) << n;
    back.resize(out);
    EXPECT_EQ(back, plain);
  }
}

TEST(OpensslPeer, FrameMessagePartDeciphersToTheHeader) {
  TempDir dir;
  ZRX_Key_Settings k = random_key();
  ZRX_Crypto::configure(k);
  ZRX_Message_KVR_PROXY_Version_Req m;
  m.version = u"0.2.2.2";
  auto f = frame_of(m, true);
  // Skips the two length fields. This message has no payload, so the rest is the message part.
  write_file(dir.file("c.bin"), std::vector<uint8_t>(f.begin() + 8, f.end()));
  ASSERT_EQ(openssl(true, k, dir.file("c.bin"), dir.file("p.bin")), 0);
  auto plain = read_file(dir.file("p.bin"));
  // The body, the 20-byte header and the 20-byte digest.
  ASSERT_EQ(plain.size(), m.body_size() + 20 + 20);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 4), "QZVR");
}
