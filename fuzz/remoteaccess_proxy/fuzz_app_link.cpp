// Feeds the proxy service's application-link dispatch with what an application could send.
// Input as for the frame decoder's target (its corpus seeds this one): the first byte picks
// the form, bit 0 set: the rest is a message part that is enciphered with the test key and
// framed; clear: the rest is a whole frame. Whatever decodes goes through the handler table
// of a connection that has not logged in; a log-in is pointed at a closed loopback port so
// nothing leaves the machine.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "AppHandler.h"
#include "zrx/ArchiveMsg.h"
#include "zrx/Crypto.h"
#include "zrx/Wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ZRX_Key_Settings k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = static_cast<uint8_t>(0x10 + i);
    k.iv[i] = static_cast<uint8_t>(0xA0 + i);
  }
  ZRX_Crypto::configure(k);
  if (!std::freopen("/dev/null", "w", stdout)) return 0;  // the handlers print a line per request
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> message;
  if (mode & 1) {
    std::vector<uint8_t> frame(8 + ZRX_Crypto::cipher_size(static_cast<uint32_t>(size)));
    uint32_t n = 0;
    if (ZRX_Crypto::encrypt(frame.data() + 8, n, data, static_cast<uint32_t>(size)) != 0) __builtin_trap();
    zrx_put_be32(frame.data(), 4 + n);
    zrx_put_be32(frame.data() + 4, n);
    ar.decode_frame(frame.data(), static_cast<uint32_t>(frame.size()), message);
  } else {
    ar.decode_frame(data, static_cast<uint32_t>(size), message);
  }
  if (!message) return 0;
  if (message->category() == ZRX_CAT_KVR_PROXY && message->msg_id() == 3 && message->kind() == ZRX_KIND_REQ) {
    auto& login = static_cast<ZRX_Message_KVR_PROXY_Login_Req&>(*message);
    login.presence_domain = u"127.0.0.1";
    login.presence_port = 1;
  }
  ZRX_App_Handler handler;
  std::unique_ptr<ZRX_Message> response;
  handler.handle_msg(response, *message);
  return 0;
}
