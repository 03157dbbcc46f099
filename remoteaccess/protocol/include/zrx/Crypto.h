// AES-128-CBC over the plaintext followed by its SHA-1, through OpenSSL EVP.
//
// Key and initialisation vector are settings that every party must share. They are
// read on first use from the key file named by ZRX_KEY_FILE, unless the caller
// configured them first (configure or load_key_file); while the file is missing,
// unreadable or malformed, one line says so and the next use tries again. The file
// holds two lines "key=<32 hex digits>" and "iv=<32 hex digits>" ('#' starts a
// comment). It must be a regular file of at most 512 bytes, owned by the current user
// or root, that no one else may read or write (mode 0600 or stricter). There is no
// built-in key: without one, enciphering and deciphering fail with -1.
//
// While a key is held the process is not dumpable (no core file, no ptrace by peers of
// the same user), and every copy of the key's text is cleansed once parsed.
#pragma once

#include <cstdint>
#include <string>

struct ZRX_Key_Settings {
  uint8_t key[16];
  uint8_t iv[16];
};

class ZRX_Crypto {
 public:
  virtual ~ZRX_Crypto() = default;

  static constexpr const char* KEY_FILE_ENV = "ZRX_KEY_FILE";

  // Ciphertext size for n plaintext bytes (plaintext + 20-byte digest, padded).
  static constexpr uint32_t cipher_size(uint32_t n) { return ((n + 20) / 16) * 16 + 16; }

  // out must hold cipher_size(in_len) bytes. 0 and out_len, or -1.
  static int encrypt(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len);
  // out must hold in_len bytes. 0 and the plaintext length (digest removed), or -1
  // (no key, bad padding, 20 bytes or less, digest mismatch).
  static int decrypt(uint32_t& out_len, const uint8_t* in, uint8_t* out, uint32_t in_len);

  // Sets key and IV for this process; replaces any earlier setting.
  static void configure(const ZRX_Key_Settings& settings);
  // Reads a key file; 0, or -1 when it cannot be read, is refused (type, owner, mode,
  // size) or is malformed (nothing changes then; one line says why).
  static int load_key_file(const std::string& path);
  // Where the key file's problems are told, one line each (never the key); by default
  // standard error. Null restores the default.
  using Log_Sink = void (*)(const char* line);
  static void set_log_sink(Log_Sink sink);
  // Largest key file accepted, in bytes.
  static constexpr size_t MAX_KEY_FILE = 512;
  // Parses key-file text into settings; 0 or -1.
  static int parse_key_text(const std::string& text, ZRX_Key_Settings& out);
  // Forgets the key; the next use reads the environment's key file again.
  static void clear();
  static bool configured();
};
