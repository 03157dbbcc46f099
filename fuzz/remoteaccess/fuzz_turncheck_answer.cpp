// Feeds the firewall check's reading of the check server's answers: the input is a message part
// (header + body) that the harness enciphers and frames as the server would, so the cipher, the
// factory and the two answer readers are all reached.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzFrame.h"
#include "zrx/ArchiveMsg.h"
#include "zrx/ProxyClient.h"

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
  uint32_t bytes = 0;
  std::u16string addr;
  uint16_t port = 0;
  const int rc = ZRX_PR_Proxy_S::readTurnCheckAnswer(in.get(), &bytes, &addr, &port);
  if (rc == 0 && (bytes == 0 || bytes > ZRX_PR_Proxy_S::CHECK_MAX_TEST_BYTES)) __builtin_trap();
  ZRX_Peer_Info own;
  bool repeat = false;
  ZRX_PR_Proxy_S::readByteAnswer(in.get(), own, &repeat);
  if (own.is_fw > 1) __builtin_trap();
  return 0;
}
