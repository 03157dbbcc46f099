// Feeds the relay bind's reading of the relay's answer: the input is a message part (header +
// body) that the harness enciphers and frames as the relay would, so the cipher, the factory and
// the answer reader are all reached.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzFrame.h"
#include "zrx/ArchiveMsg.h"
#include "zrx/Connection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrx_fuzz_use_test_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::vector<uint8_t> frame = zrx_fuzz_framed(data, size);
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> in;
  if (ar.decode_frame(frame.data(), static_cast<uint32_t>(frame.size()), in) < 0) return 0;
  const int rc = ZRX_TNProxy::readBindAnswer(in.get());
  // Only a bind response is ever read as bound or refused.
  if (rc != -27 && dynamic_cast<ZRX_Message_TN_Bind_Res*>(in.get()) == nullptr) __builtin_trap();
  return 0;
}
