#include "zrx/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

constexpr uint32_t kDigest = 20;

struct KeyState {
  std::mutex lock;
  std::shared_ptr<const ZRX_Key_Settings> settings;  // shared: a caller may still hold the old key
  bool env_tried = false;
};

KeyState& state() {
  static KeyState s;
  return s;
}

// The key of this call; on first use without a configured key, the key file of the environment.
std::shared_ptr<const ZRX_Key_Settings> current_key() {
  KeyState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.settings && !s.env_tried) {
    s.env_tried = true;
    const char* path = std::getenv(ZRX_Crypto::KEY_FILE_ENV);
    if (path && *path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      ZRX_Key_Settings k;
      if (in && ZRX_Crypto::parse_key_text(text.str(), k) == 0) s.settings = std::make_shared<ZRX_Key_Settings>(k);
      OPENSSL_cleanse(&k, sizeof k);
    }
  }
  return s.settings;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool sha1(const uint8_t* data, size_t n, uint8_t* md) {
  unsigned int len = 0;
  return EVP_Digest(data, n, md, &len, EVP_sha1(), nullptr) == 1 && len == kDigest;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex16(const std::string& text, uint8_t* out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

int ZRX_Crypto::parse_key_text(const std::string& text, ZRX_Key_Settings& out) {
  bool have_key = false, have_iv = false;
  ZRX_Key_Settings k{};
  std::istringstream lines(text);
  std::string line;
  int rc = 0;
  while (rc == 0 && std::getline(lines, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      rc = -1;
      break;
    }
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (name == "key" && !have_key && parse_hex16(value, k.key))
      have_key = true;
    else if (name == "iv" && !have_iv && parse_hex16(value, k.iv))
      have_iv = true;
    else
      rc = -1;
    OPENSSL_cleanse(&value[0], value.size());
  }
  OPENSSL_cleanse(&line[0], line.size());
  if (rc == 0 && have_key && have_iv) out = k;
  OPENSSL_cleanse(&k, sizeof k);
  return rc == 0 && have_key && have_iv ? 0 : -1;
}

int ZRX_Crypto::load_key_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return -1;
  std::stringstream text;
  text << in.rdbuf();
  ZRX_Key_Settings k;
  std::string s = text.str();
  int rc = parse_key_text(s, k);
  OPENSSL_cleanse(&s[0], s.size());
  if (rc == 0) configure(k);
  OPENSSL_cleanse(&k, sizeof k);
  return rc;
}

void ZRX_Crypto::configure(const ZRX_Key_Settings& settings) {
  auto k = std::make_shared<ZRX_Key_Settings>(settings);
  std::lock_guard<std::mutex> g(state().lock);
  state().settings = std::move(k);
  state().env_tried = true;
}

void ZRX_Crypto::clear() {
  std::lock_guard<std::mutex> g(state().lock);
  state().settings.reset();
  state().env_tried = false;
}

bool ZRX_Crypto::configured() { return current_key() != nullptr; }

int ZRX_Crypto::encrypt(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len) {
  auto k = current_key();
  if (!k || !out || (!in && in_len)) return -1;
  uint8_t md[kDigest];
  if (!sha1(in, in_len, md)) return -1;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0, n3 = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k->key, k->iv) != 1) return -1;
  if (in_len && EVP_EncryptUpdate(ctx.get(), out, &n1, in, static_cast<int>(in_len)) != 1) return -1;
  if (EVP_EncryptUpdate(ctx.get(), out + n1, &n2, md, kDigest) != 1) return -1;
  if (EVP_EncryptFinal_ex(ctx.get(), out + n1 + n2, &n3) != 1) return -1;
  out_len = static_cast<uint32_t>(n1 + n2 + n3);
  return 0;
}

int ZRX_Crypto::decrypt(uint32_t& out_len, const uint8_t* in, uint8_t* out, uint32_t in_len) {
  auto k = current_key();
  if (!k || !in || !out || in_len == 0 || in_len > 0x7FFFFFF0u) return -1;
  std::vector<uint8_t> plain;
  try {
    plain.assign(in_len + kDigest, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k->key, k->iv) != 1) return -1;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, in, static_cast<int>(in_len)) != 1) return -1;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) != 1) return -1;
  uint32_t total = static_cast<uint32_t>(n1 + n2);
  if (total <= kDigest) return -1;
  uint32_t body = total - kDigest;
  uint8_t md[kDigest];
  if (!sha1(plain.data(), body, md) || CRYPTO_memcmp(md, plain.data() + body, kDigest) != 0) return -1;
  std::memcpy(out, plain.data(), body);
  out_len = body;
  return 0;
}
