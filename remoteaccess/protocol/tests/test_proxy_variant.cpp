// The proxy service's build of the frame writer: every frame is enciphered.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace zrxtest;

// This write_frame takes no cipher flag, so a caller cannot ask for a plain frame.
TEST(ProxyVariant, FramesAreAlwaysEnciphered) {
  ZRX_Crypto::configure(random_key());
  ZRX_Message_KVR_PROXY_Login_Res m;
  m.result = static_cast<uint32_t>(-121);
  ZRX_Archive_Msg ar;
  ZRX_ByteStream frame;
  int n = ar.write_frame(m, frame);
  ASSERT_GT(n, 0);
  // A body of 32 bytes and the header make 52, enciphered 80, so the frame has 88 bytes.
  EXPECT_EQ(uint32_t(n), 8 + ZRX_Crypto::cipher_size(m.body_size() + 20));
  EXPECT_NE(std::string(reinterpret_cast<char*>(frame.data()) + 8, 4), "QZVR");
  std::unique_ptr<ZRX_Message> out;
  ASSERT_GT(ar.decode_frame(frame.data(), uint32_t(n), out), 0);
  EXPECT_EQ(dynamic_cast<ZRX_Message_KVR_PROXY_Login_Res&>(*out).result_code(), -121);

  SocketPair sp;
  FdChannel a(sp.fd[0]), b(sp.fd[1]);
  ASSERT_EQ(ar.write_to_socket(m, &a, 1000), n);
  ZRX_Archive_Msg reader;
  EXPECT_GT(reader.recv_frame(&b, out, 1000), 0);
  // Clearing the key is not enough for this case: the variable naming a key file is removed too,
  // leaving no key to find.
  ZRX_Crypto::clear();
  unsetenv(ZRX_Crypto::KEY_FILE_ENV);
  EXPECT_EQ(ar.write_to_socket(m, &a, 1000), -1) << "no key, no frame";
}
