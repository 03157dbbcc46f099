// Feeds decode_frame. The first byte picks the form:
//   bit 0 clear: the rest is a whole frame (bit 1 set: read as on a peer connection,
//                else plain frames are inspected too);
//   bit 0 set:   the rest is a message part (header + body) that is enciphered with the
//                test key and framed first, so the parser behind the cipher is reached.
// Whatever decodes must write back exactly its body size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzFrame.h"
#include "zrx/ArchiveMsg.h"
#include "zrx/Crypto.h"
#include "zrx/Wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrx_fuzz_use_test_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> out;
  if (mode & 1) {
    const std::vector<uint8_t> frame = zrx_fuzz_framed(data, size);
    ar.decode_frame(frame.data(), static_cast<uint32_t>(frame.size()), out);
  } else {
    ar.decode_frame(data, static_cast<uint32_t>(size), out,
                    (mode & 2) ? ZRX_Plain_Policy::peer_data : ZRX_Plain_Policy::accept_all);
  }
  if (out) {
    std::vector<uint8_t> again(out->body_size() + 20);
    ZRX_Archive_Msg writer;
    int rc = writer.write_message(again.data(), static_cast<uint32_t>(again.size()), *out);
    if (rc != static_cast<int>(again.size())) __builtin_trap();
  }
  return 0;
}
