// The cipher layer: sizes, digest check, key settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "TestSupport.h"

using namespace zrxtest;

namespace {

// A new empty file of mode 0600 whose name ends in `suffix`; the caller removes it.
std::string temp_path(const char* suffix) {
  std::string name = std::string("/tmp/zrx_key_XXXXXX") + suffix;
  int fd = mkstemps(&name[0], int(std::strlen(suffix)));
  if (fd >= 0) close(fd);
  return name;
}

// Removes the file when the test ends, however it ends.
struct Removed {
  std::string path;
  ~Removed() { std::remove(path.c_str()); }
};

// The key file's problem lines, collected while a test runs.
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
void collect(const char* line) { logged().push_back(line); }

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
  Removed removed{path};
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
}

// A key file is refused, with one line that names the problem and never the key, when it is
// not a regular file, is owned by another user, may be read by others or is too large; a FIFO
// or a device must neither block nor abort the process.
TEST(Crypto, KeyFilesThatAreRefused) {
  ZRX_Crypto::set_log_sink(&collect);
  const ZRX_Key_Settings k = random_key();
  const std::string good = key_text(k);
  const std::string dir = temp_path("");
  std::remove(dir.c_str());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* says;
  };
  const std::string fifo = dir + "/fifo", open_mode = dir + "/0644", big = dir + "/big", other = dir + "/other";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(open_mode) << good;
  chmod(open_mode.c_str(), 0644);
  std::ofstream(big) << good << std::string(ZRX_Crypto::MAX_KEY_FILE, '#') << "\n";
  chmod(big.c_str(), 0600);
  std::ofstream(other) << good;
  chmod(other.c_str(), 0600);
  const bool can_chown = chown(other.c_str(), 65534, 65534) == 0;  // only as root
  std::vector<Case> cases = {
      {"fifo", fifo, "not a regular file"},        {"device", "/dev/zero", "not a regular file"},
      {"folder", dir, "not a regular file"},       {"readable by others", open_mode, "mode must be 0600"},
      {"too large", big, "larger than 512 bytes"}, {"missing", dir + "/none", "is missing"},
  };
  if (can_chown) cases.push_back({"other owner", other, "owned by another user"});
  for (const auto& c : cases) {
    logged().clear();
    EXPECT_EQ(ZRX_Crypto::load_key_file(c.path), -1) << c.name;
    ASSERT_EQ(logged().size(), 1u) << c.name;
    EXPECT_NE(logged()[0].find(c.says), std::string::npos) << logged()[0];
    EXPECT_EQ(logged()[0].find(hex(k.key, 16)), std::string::npos) << c.name;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  ZRX_Crypto::set_log_sink(nullptr);
}

// The environment's key file is tried again on each use until it can be read (a key installed
// after start is taken up), each distinct problem told once; a held key makes the process
// non-dumpable until it is dropped.
TEST(Crypto, EnvironmentKeyFileIsRetriedAndHeldKeyIsNotDumped) {
  ZRX_Crypto::set_log_sink(&collect);
  logged().clear();
  ZRX_Crypto::clear();
  const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  std::string path = temp_path(".key");
  Removed removed{path};
  std::remove(path.c_str());
  setenv(ZRX_Crypto::KEY_FILE_ENV, path.c_str(), 1);
  ZRX_Crypto::clear();
  uint8_t plain[4] = {1, 2, 3, 4}, cipher[32];
  uint32_t len = 0;
  EXPECT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), -1);
  EXPECT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), -1);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_NE(logged()[0].find("is missing"), std::string::npos) << logged()[0];

  { std::ofstream(path) << "key=00\n"; }
  chmod(path.c_str(), 0600);
  EXPECT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), -1);
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_NE(logged()[1].find("malformed"), std::string::npos) << logged()[1];

  const ZRX_Key_Settings k = random_key();
  std::ofstream(path) << key_text(k);
  EXPECT_EQ(ZRX_Crypto::encrypt(cipher, len, plain, 4), 0);
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  ZRX_Crypto::clear();
  unsetenv(ZRX_Crypto::KEY_FILE_ENV);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
  ZRX_Crypto::set_log_sink(nullptr);
}

// Loading a key leaves no copy of its hexadecimal text on the heap (the file's text is read
// into a buffer that is cleansed, and parsed in place).
TEST(Crypto, KeyTextLeavesNoCopyOnTheHeap) {
  std::string path = temp_path(".key");
  Removed removed{path};
  const ZRX_Key_Settings k = random_key();
  char key_hex[33], iv_hex[33];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(key_hex + 2 * i, 3, "%02x", k.key[i]);
    std::snprintf(iv_hex + 2 * i, 3, "%02x", k.iv[i]);
  }
  {
    char text[100];
    const int n = std::snprintf(text, sizeof text, "key=%s\niv=%s\n", key_hex, iv_hex);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, size_t(n)), n);
    ::close(fd);
    std::memset(text, 0, sizeof text);
  }
  ASSERT_EQ(ZRX_Crypto::load_key_file(path), 0);
  // Every heap region of the process, searched for either text.
  std::ifstream maps("/proc/self/maps");
  int found = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("[heap]") == std::string::npos) continue;
    unsigned long from = 0, to = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx", &from, &to), 2);
    const char* p = reinterpret_cast<const char*>(from);
    for (const char* needle : {key_hex, iv_hex}) found += memmem(p, to - from, needle, 32) != nullptr;
  }
  EXPECT_EQ(found, 0);
  ZRX_Crypto::clear();
}
