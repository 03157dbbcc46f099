// Fuzz target: the bytes are read as a stored body (a damaged store row must read as some text,
// never past its bytes or the dictionary), and kept as a body and read back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  (void)veltroy::unpackBody(bytes, size);
  const std::string body(bytes, size);
  const std::string stored = veltroy::packBody(body);
  if (veltroy::unpackBody(stored.data(), stored.size()) != body) abort();
  return 0;
}
