#include "zrx/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDigest = 20;

// Cleansed before it is freed: the key never lingers in freed heap memory.
struct KeyDeleter {
  void operator()(ZRX_Key_Settings* k) const {
    OPENSSL_cleanse(k, sizeof *k);
    delete k;
  }
};
std::shared_ptr<const ZRX_Key_Settings> hold(const ZRX_Key_Settings& k) {
  return std::shared_ptr<const ZRX_Key_Settings>(new ZRX_Key_Settings(k), KeyDeleter());
}

void stderr_sink(const char* line) { std::fprintf(stderr, "%s\n", line); }

struct KeyState {
  std::mutex lock;
  std::shared_ptr<const ZRX_Key_Settings> settings;  // shared: a caller may still hold the old key
  bool configured_by_caller = false;
  std::string last_problem;  // the environment key file's last problem, told once
  int dumpable_before = -1;  // the process's dumpable flag before a key was held
  std::atomic<ZRX_Crypto::Log_Sink> sink{&stderr_sink};
};

KeyState& state() {
  static KeyState& s = *new KeyState;  // never destroyed: frames may be sealed up to the process's end
  return s;
}

void log_line(const std::string& line) { state().sink.load()(line.c_str()); }

// A held key keeps the process out of core dumps and away from ptrace of its peers; the
// flag it had comes back when the key is dropped. Called with the lock held.
void set_held(KeyState& s, std::shared_ptr<const ZRX_Key_Settings> k) {
  if (k && s.dumpable_before < 0) {
    s.dumpable_before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  } else if (!k && s.dumpable_before >= 0) {
    prctl(PR_SET_DUMPABLE, s.dumpable_before, 0, 0, 0);
    s.dumpable_before = -1;
  }
  s.settings = std::move(k);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex16(const char* text, size_t n, uint8_t* out) {
  if (n != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// [b, e) without surrounding blanks.
void trim(const char* text, size_t& b, size_t& e) {
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
}

// Parses the text in place: no copy of a line, a name or a value is made, so nothing of the
// key's text is left behind on the heap.
int parse_key_bytes(const char* text, size_t size, ZRX_Key_Settings& out) {
  bool have_key = false, have_iv = false;
  ZRX_Key_Settings k{};
  int rc = 0;
  for (size_t at = 0; rc == 0 && at < size;) {
    size_t end = at;
    while (end < size && text[end] != '\n') ++end;
    size_t b = at, e = end;
    at = end + 1;
    for (size_t i = b; i < e; ++i)
      if (text[i] == '#') {
        e = i;
        break;
      }
    trim(text, b, e);
    if (b == e) continue;
    size_t eq = b;
    while (eq < e && text[eq] != '=') ++eq;
    if (eq == e) {
      rc = -1;
      break;
    }
    size_t nb = b, ne = eq, vb = eq + 1, ve = e;
    trim(text, nb, ne);
    trim(text, vb, ve);
    const size_t nlen = ne - nb;
    if (nlen == 3 && std::memcmp(text + nb, "key", 3) == 0 && !have_key && parse_hex16(text + vb, ve - vb, k.key))
      have_key = true;
    else if (nlen == 2 && std::memcmp(text + nb, "iv", 2) == 0 && !have_iv && parse_hex16(text + vb, ve - vb, k.iv))
      have_iv = true;
    else
      rc = -1;
  }
  if (rc == 0 && have_key && have_iv) out = k;
  OPENSSL_cleanse(&k, sizeof k);
  return rc == 0 && have_key && have_iv ? 0 : -1;
}

// Reads and checks a key file into `out`; on failure `problem` says why (never the key).
// The file is opened without blocking and checked before any byte is read, so that a FIFO or
// a device never stalls the caller (who may hold the key lock) and never sizes a buffer.
int read_key_file(const std::string& path, ZRX_Key_Settings& out, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = std::string(errno == ENOENT ? "is missing" : "cannot be opened: ") +
              (errno == ENOENT ? "" : std::strerror(errno));
    return -1;
  }
  struct stat st {};
  int rc = -1;
  char text[ZRX_Crypto::MAX_KEY_FILE + 1];
  ssize_t got = 0;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    problem = "is owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    problem = "may be read or written by others (mode must be 0600 or stricter)";
  } else if (st.st_size > off_t(ZRX_Crypto::MAX_KEY_FILE)) {
    problem = "is larger than " + std::to_string(ZRX_Crypto::MAX_KEY_FILE) + " bytes";
  } else {
    size_t held = 0;
    while (held < sizeof text) {
      got = ::read(fd, text + held, sizeof text - held);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      held += size_t(got);
    }
    if (got < 0)
      problem = std::string("cannot be read: ") + std::strerror(errno);
    else if (held > ZRX_Crypto::MAX_KEY_FILE)
      problem = "is larger than " + std::to_string(ZRX_Crypto::MAX_KEY_FILE) + " bytes";
    else if (parse_key_bytes(text, held, out) != 0)
      problem = "is malformed (it needs the lines key=<32 hex digits> and iv=<32 hex digits>)";
    else
      rc = 0;
  }
  OPENSSL_cleanse(text, sizeof text);
  ::close(fd);
  return rc;
}

// The key of this call; without a key the caller configured, the environment's key file,
// tried again on every use until it can be read.
std::shared_ptr<const ZRX_Key_Settings> current_key() {
  KeyState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.settings && !s.configured_by_caller) {
    const char* path = std::getenv(ZRX_Crypto::KEY_FILE_ENV);
    if (path && *path) {
      ZRX_Key_Settings k;
      std::string problem;
      if (read_key_file(path, k, problem) == 0) {
        set_held(s, hold(k));
        s.last_problem.clear();
      } else if (problem != s.last_problem) {
        log_line(std::string("zrx: key file ") + path + " (" + ZRX_Crypto::KEY_FILE_ENV + ") " + problem);
        s.last_problem = problem;
      }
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

}  // namespace

int ZRX_Crypto::parse_key_text(const std::string& text, ZRX_Key_Settings& out) {
  return parse_key_bytes(text.data(), text.size(), out);
}

int ZRX_Crypto::load_key_file(const std::string& path) {
  ZRX_Key_Settings k;
  std::string problem;
  int rc = read_key_file(path, k, problem);
  if (rc == 0)
    configure(k);
  else
    log_line("zrx: key file " + path + " " + problem);
  OPENSSL_cleanse(&k, sizeof k);
  return rc;
}

void ZRX_Crypto::set_log_sink(Log_Sink sink) { state().sink = sink ? sink : &stderr_sink; }

void ZRX_Crypto::configure(const ZRX_Key_Settings& settings) {
  auto k = hold(settings);
  std::lock_guard<std::mutex> g(state().lock);
  set_held(state(), std::move(k));
  state().configured_by_caller = true;
}

void ZRX_Crypto::clear() {
  std::lock_guard<std::mutex> g(state().lock);
  set_held(state(), nullptr);
  state().configured_by_caller = false;
  state().last_problem.clear();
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
