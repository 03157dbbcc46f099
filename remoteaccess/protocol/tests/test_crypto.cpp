// The cipher layer: sizes, digest check, key settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "TestSupport.h"

using namespace zrxtest;

namespace {

std::string temp_path(const char* tag) {
  char buf[] = "/tmp/zrx_key_XXXXXX";
  int fd = mkstemp(buf);
  if (fd >= 0) close(fd);
  return std::string(buf) + tag;
}

std::string key_text(const ZRX_Key_Settings& k) {
  return "# shared key\nkey = " + hex(k.key, 16) + "\niv=" + hex(k.iv, 16) + "\n";
}

}  // namespace

TEST(Crypto, SizesAndRoundTrip) {
  ZRX_Crypto::configure(random_key());
  struct Case {
    uint32_t n, want;
  } cases[] = {{1, 32}, {11, 32}, {12, 48}, {0, 32}, {100, 128}};
  for (auto c : cases) {
    std::vector<uint8_t> plain(c.n + 1, 0x5a), cipher(ZRX_Crypto::cipher_size(c.n)), back(c.want);
    uint32_t len = 0;
    ASSERT_EQ(ZRX_Crypto::encrypt(cipher.data(), len, plain.data(), c.n), 0);
    EXPECT_EQ(len, c.want) << c.n;
    EXPECT_EQ(ZRX_Crypto::cipher_size(c.n), c.want);
    uint32_t out = 0;
    if (c.n == 0) {
      EXPECT_EQ(ZRX_Crypto::decrypt(out, cipher.data(), back.data(), len), -1) << "20 bytes or less";
      continue;
    }
    ASSERT_EQ(ZRX_Crypto::decrypt(out, cipher.data(), back.data(), len), 0);
    EXPECT_EQ(out, c.n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + c.n, back.begin()));
  }
}

TEST(Crypto, AlteredCiphertextOrKeyFails) {
  ZRX_Crypto::configure(random_key());
  std::vector<uint8_t> plain(40, 1), cipher(ZRX_Crypto::cipher_size(40)), back(cipher.size());
  uint32_t len = 0, out = 0;
  ASSERT_EQ(ZRX_Crypto::encrypt(cipher.data(), len, plain.data(), 40), 0);
  for (size_t at : {size_t(0), size_t(len - 17), size_t(len - 1)}) {
    auto bad = cipher;
    bad[at] ^= 0x80;
    EXPECT_EQ(ZRX_Crypto::decrypt(out, bad.data(), back.data(), len), -1) << at;
  }
  EXPECT_EQ(ZRX_Crypto::decrypt(out, cipher.data(), back.data(), len - 1), -1);
  ZRX_Crypto::configure(random_key());
  EXPECT_EQ(ZRX_Crypto::decrypt(out, cipher.data(), back.data(), len), -1);
}

TEST(Crypto, KeyFileTextIsStrict) {
  ZRX_Key_Settings k{};
  const std::string key(32, 'a'), iv = "00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(ZRX_Crypto::parse_key_text("key=" + key + "\niv=" + iv + "\n", k), 0);
  EXPECT_EQ(k.iv[15], 0xFF);
  EXPECT_EQ(k.key[0], 0xAA);
  const std::string bad[] = {
      "key=" + key,                                  // no IV
      "iv=" + iv,                                    // no key
      "key=" + key.substr(1) + "\niv=" + iv,         // 31 digits
      "key=" + key + "0\niv=" + iv,                  // 33 digits
      "key=" + key.substr(1) + "g\niv=" + iv,        // not hex
      "key=" + key + "\niv=" + iv + "\nkey=" + key,  // twice
      "key=" + key + "\niv=" + iv + "\nmode=cbc",    // unknown setting
      "",
  };
  for (auto& text : bad) EXPECT_EQ(ZRX_Crypto::parse_key_text(text, k), -1) << text;
}

TEST(Crypto, KeyFromFileOrEnvironmentAndNoBuiltInKey) {
  ZRX_Key_Settings k = random_key();
  std::string path = temp_path(".key");
  std::ofstream(path) << key_text(k);

  // No key configured and none in the environment: nothing can be enciphered.
  unsetenv(ZRX_Crypto::KEY_FILE_ENV);
  ZRX_Crypto::clear();
  uint8_t plain[4] = {1, 2, 3, 4}, cipher[32], again[32];
  uint32_t len = 0, len2 = 0;
  EXPECT_FALSE(ZRX_Crypto::configured());
  EXPECT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), -1);

  // The key file the environment names is read on first use.
  setenv(ZRX_Crypto::KEY_FILE_ENV, path.c_str(), 1);
  ZRX_Crypto::clear();
  ASSERT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), 0);

  // A path given by the caller holds the same key.
  unsetenv(ZRX_Crypto::KEY_FILE_ENV);
  ZRX_Crypto::clear();
  EXPECT_EQ(ZRX_Crypto::load_key_file(path + ".missing"), -1);
  ASSERT_EQ(ZRX_Crypto::load_key_file(path), 0);
  ASSERT_EQ(ZRX_Crypto::encrypt(again, len2, plain, 4), 0);
  EXPECT_EQ(hex(cipher, len), hex(again, len2));

  // A malformed file changes nothing.
  std::ofstream(path) << "key=zz\n";
  EXPECT_EQ(ZRX_Crypto::load_key_file(path), -1);
  ASSERT_EQ(ZRX_Crypto::encrypt(again, len2, plain, 4), 0);
  EXPECT_EQ(hex(cipher, len), hex(again, len2));
  std::remove(path.c_str());
}
